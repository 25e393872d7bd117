// Load on the local automation bridge, in this process over loopback: 8 clients send signed
// "apply-run" requests back to back for a while, answered by a stand-in page on its own thread; first
// alone (the baseline), then with 100 idle connections opened at the start and held. Prints requests
// per second and the p99 latency of both runs, their ratio, and whether the bridge's thread count and this
// process's descriptor count return to their idle values (bridge listening, no connection) afterwards, and
// to none once the bridge has stopped.
// Idle connections wait in the intake with their own budget and never take one of the 8 serving places, so
// the clients are served beside them.
//
// Usage: bench_automation_bridge_load   BENCH_BRIDGE_SECONDS  length of each run (10)
#include <dirent.h>
#include <pthread.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "automation_approval.hpp"
#include "support/loopback_socket.hpp"
#include "watchdog_bridge.hpp"

using Clock = std::chrono::steady_clock;
using host::Json;
using namespace vorn;  // the shell's bridge under load

namespace {

constexpr const char* kToken = "bench-token";
constexpr const char* kKey = "5f0c6a1e9d2b4c7a8e3f1d0b6a9c2e4f7b1d3a5c8e0f2b4d6a8c0e2f4b6d8a0c";
constexpr int kClients = 8;
constexpr int kIdleConnections = 100;

std::size_t count_entries(const char* dir) {
  std::size_t n = 0;
  if (DIR* d = ::opendir(dir)) {
    while (dirent* e = ::readdir(d))
      if (e->d_name[0] != '.') ++n;
    ::closedir(d);
  }
  return n;
}
// The bridge's own threads: its intake and one per connection served (a connection's thread carries the
// intake's name until it takes its own). Other threads of the process are not counted: the web view's
// JavaScript allocator, loaded with the shell library, starts and ends one of its own at times, so a count
// of every thread could take an idle snapshot with it and call a live connection thread "idle".
std::size_t threads() {
  std::size_t n = 0;
  if (DIR* d = ::opendir("/proc/self/task")) {
    while (dirent* e = ::readdir(d)) {
      if (e->d_name[0] == '.') continue;
      std::ifstream comm(std::string("/proc/self/task/") + e->d_name + "/comm");
      std::string name;
      std::getline(comm, name);
      if (name == "http-intake" || name == "bridge-conn") ++n;
    }
    ::closedir(d);
  }
  return n;
}
std::size_t descriptors() { return count_entries("/proc/self/fd") - 1; }  // minus the listing's own

// The page: answers every request from its own thread, as the web view's event loop would.
class StandInPage {
 public:
  explicit StandInPage(WatchdogBridgeState& state) : state_(state), thread_([this] { run(); }) {}
  ~StandInPage() {
    {
      std::lock_guard lock(mu_);
      done_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }
  bool emit(const Json& request) {
    {
      std::lock_guard lock(mu_);
      queue_.push_back(request["id"].get<std::string>());
    }
    cv_.notify_one();
    return true;
  }

 private:
  void run() {
    pthread_setname_np(pthread_self(), "stand-in-page");
    std::unique_lock lock(mu_);
    for (;;) {
      cv_.wait(lock, [&] { return done_ || !queue_.empty(); });
      if (done_) return;
      std::string id = std::move(queue_.front());
      queue_.pop_front();
      lock.unlock();
      reply_watchdog_bridge(state_, id, Json{{"operationId", id}, {"status", "running"}});
      lock.lock();
    }
  }
  WatchdogBridgeState& state_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::string> queue_;
  bool done_ = false;
  std::thread thread_;
};

struct RunResult {
  std::size_t ok = 0, busy = 0, other = 0;
  std::vector<double> latencies_ms;  // of the answered (200) requests
};

RunResult load(std::uint16_t port, std::chrono::seconds length) {
  const std::string target = "/api/v1/service/apply-run";
  const std::string body = R"({"planId":"0f8e7d6c-5b4a-3928-1706-f5e4d3c2b1a0"})";
  const std::string request = "POST " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + kToken +
                              "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
                              "\r\nX-Vorn-Approval: " + host::approval_signature(kKey, "POST", target, body).value() +
                              "\r\n\r\n" + body;
  std::vector<RunResult> per(kClients);
  const auto end = Clock::now() + length;
  std::vector<std::thread> clients;
  for (int c = 0; c < kClients; ++c) {
    clients.emplace_back([&, c] {
      RunResult& r = per[c];
      while (Clock::now() < end) {
        auto t0 = Clock::now();
        int fd = test_support::connect_loopback(port);
        if (fd < 0) {
          ++r.other;
          continue;
        }
        ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
        std::string answer;
        char buf[1024];
        ssize_t n;
        while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) answer.append(buf, static_cast<std::size_t>(n));
        ::close(fd);
        if (answer.starts_with("HTTP/1.1 200 ")) {
          ++r.ok;
          r.latencies_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
        } else if (answer.starts_with("HTTP/1.1 503 ")) {
          ++r.busy;
        } else {
          ++r.other;
        }
      }
    });
  }
  for (auto& t : clients) t.join();
  RunResult all;
  for (auto& r : per) {
    all.ok += r.ok, all.busy += r.busy, all.other += r.other;
    all.latencies_ms.insert(all.latencies_ms.end(), r.latencies_ms.begin(), r.latencies_ms.end());
  }
  std::sort(all.latencies_ms.begin(), all.latencies_ms.end());
  return all;
}

double p99(const RunResult& r) {
  if (r.latencies_ms.empty()) return 0;
  return r.latencies_ms[std::min(r.latencies_ms.size() - 1, r.latencies_ms.size() * 99 / 100)];
}

void report(const char* what, const RunResult& r, double seconds) {
  std::printf("   %-38s %8.0f req/s  p99 %7.2f ms  (%zu answered, %zu busy, %zu other)\n", what, r.ok / seconds, p99(r), r.ok,
              r.busy, r.other);
}

// Waits (at most 10 s) until the counts fall back to the idle ones (or below).
bool back_to_idle(std::size_t idle_threads, std::size_t idle_fds) {
  for (int i = 0; i < 1000; ++i) {
    if (threads() <= idle_threads && descriptors() <= idle_fds) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

}  // namespace

int main() {
  // Line by line through the bench script's pipe, so a run that ends abnormally still shows how far it got.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  const char* seconds_env = std::getenv("BENCH_BRIDGE_SECONDS");
  const std::chrono::seconds length(seconds_env ? std::max(1, std::atoi(seconds_env)) : 10);
  const std::uint16_t port = test_support::free_loopback_port();
  auto dir = std::filesystem::temp_directory_path() / ("vorn-bridge-bench-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  std::ofstream(dir / "automation-approval.key") << kKey << "\n";
  // The bridge reads a key file only when no one but its owner may read it.
  std::filesystem::permissions(dir / "automation-approval.key", std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  ::setenv("VORN_AUTOMATION_APPROVAL_KEY_FILE", (dir / "automation-approval.key").c_str(), 1);
  ::setenv(kBridgeTokenVariable, kToken, 1);
  ::setenv(kBridgePortVariable, std::to_string(port).c_str(), 1);

  WatchdogBridgeState state;
  StandInPage page(state);
  auto lease = start_watchdog_bridge(state, [&](const Json& r) { return page.emit(r); });
  if (!lease.ok() || !lease->is_string()) {
    std::fprintf(stderr, "bench: the bridge did not start: %s\n", lease.ok() ? "no token" : lease.error().c_str());
    return 1;
  }
  // Idle: the intake alone, once it has named its thread.
  for (int i = 0; i < 500 && threads() < 1; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  const std::size_t idle_threads = threads(), idle_fds = descriptors();
  std::printf("   idle: %zu bridge threads, %zu descriptors (bridge listening on 127.0.0.1:%u)\n", idle_threads, idle_fds, port);

  RunResult base = load(port, length);
  bool idle_after_base = back_to_idle(idle_threads, idle_fds);

  std::vector<int> idle;
  for (int i = 0; i < kIdleConnections; ++i)
    if (int fd = test_support::connect_loopback(port); fd >= 0) idle.push_back(fd);
  RunResult loaded = load(port, length);
  const double s = static_cast<double>(length.count());
  std::printf("   8 clients, signed apply-run requests, %lld s each run:\n", static_cast<long long>(length.count()));
  report("alone (baseline)", base, s);
  report("with 100 idle connections held open", loaded, s);
  std::printf("   ratio with/without idle connections: %.2f req/s, %.2f p99\n",
              base.ok ? static_cast<double>(loaded.ok) / static_cast<double>(base.ok) : 0.0,
              p99(base) > 0 ? p99(loaded) / p99(base) : 0.0);
  std::printf("   the idle connections were opened: %zu of %d\n", idle.size(), kIdleConnections);
  for (int fd : idle) ::close(fd);
  bool idle_after_load = back_to_idle(idle_threads, idle_fds);
  std::printf("   after the runs: %zu bridge threads, %zu descriptors; back to idle: %s\n", threads(), descriptors(),
              idle_after_base && idle_after_load ? "yes" : "NO");

  // As the shell does when it ends: no connection can reach the page once it is gone, and none of the
  // bridge's threads is left running while the process exits.
  stop_watchdog_bridge(state, lease->get<std::string>());
  detach_watchdog_bridge(state);
  const bool bridge_ended = back_to_idle(0, idle_fds);
  std::filesystem::remove_all(dir);
  if (!bridge_ended) {
    // A connection thread still running would meet the process's own teardown: end here, as failed.
    std::printf("   the bridge's threads did not end after it stopped\n");
    std::fflush(stdout);
    std::_Exit(1);
  }
  return idle_after_base && idle_after_load && bridge_ended && base.ok > 0 && loaded.ok > 0 && base.other == 0 ? 0 : 1;
}
