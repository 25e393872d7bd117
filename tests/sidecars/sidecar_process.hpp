// A sidecar program run by a test: started with arguments and extra environment, its standard output
// collected as JSON lines, commands written to it, and waits for a matching line.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "host/process.hpp"

namespace test_support {

class SidecarProcess {
 public:
  using Json = nlohmann::json;

  SidecarProcess(const std::string& program, std::vector<std::string> args,
                 std::vector<std::pair<std::string, std::string>> env = {}) {
    host::process::SpawnOptions o;
    // A program of the build by its name, any other by its absolute path.
    o.program = program.rfind('/', 0) == 0 ? program : std::string(VORN_BIN_DIR) + "/" + program;
    o.args = std::move(args);
    o.env = std::move(env);
    auto child = host::process::Child::spawn(o);
    if (!child) {
      ADD_FAILURE() << child.error();
      return;
    }
    child_ = *child;
    child_->read_output([this](host::process::OutputEvent e) {
      std::lock_guard lock(mu_);
      if (e.kind == host::process::OutputKind::Stdout) raw_.push_back(e.data);
      if (e.kind == host::process::OutputKind::Stderr) stderr_ += e.data;
      if (e.kind == host::process::OutputKind::Terminated) ended_ = true;
      cv_.notify_all();
    });
  }
  // The output handler refers to this object: wait for its last event before going.
  ~SidecarProcess() {
    if (!child_) return;
    if (!child_->try_wait()) child_->kill();
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, std::chrono::seconds(10), [&] { return ended_; });
  }

  bool ok() const { return child_ != nullptr; }
  host::process::Child& child() { return *child_; }

  bool send_raw(const std::string& text) {
    return child_ && child_->write_stdin(text, host::process::Clock::now() + std::chrono::seconds(10)).ok();
  }
  bool send(const std::string& request_id, const std::string& command, const Json& payload) {
    Json line = {{"type", "command"}, {"requestId", request_id}, {"command", command}, {"payload", payload}};
    return send_raw(line.dump() + "\n");
  }

  // The first output line (parsed) that matches, waiting up to `timeout`; null when none came.
  Json wait_for(const std::function<bool(const Json&)>& match, std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    std::unique_lock lock(mu_);
    Json found;
    cv_.wait_for(lock, timeout, [&] {
      for (const auto& line : raw_) {
        Json j = Json::parse(line, nullptr, false);
        if (!j.is_discarded() && match(j)) {
          found = j;
          return true;
        }
      }
      return ended_;
    });
    return found;
  }
  // The response to a request id.
  Json response(const std::string& request_id, std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
    return wait_for([&](const Json& j) { return j.value("type", "") == "response" && j.value("requestId", "") == request_id; },
                    timeout);
  }
  // Waits for the line the engine writes once it is up, so that a timing taken next leaves out its start.
  bool wait_ready(std::chrono::milliseconds timeout = std::chrono::seconds(60)) {
    return !wait_for([](const Json& j) { return j.value("type", "") == "ready"; }, timeout).is_null();
  }
  // Sends a command and waits for its response.
  Json call(const std::string& command, const Json& payload = Json::object(),
            std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
    std::string id = "t" + std::to_string(++counter_);
    if (!send(id, command, payload)) return Json();
    return response(id, timeout);
  }

  std::vector<std::string> lines() {
    std::lock_guard lock(mu_);
    return raw_;
  }
  std::string stderr_text() {
    std::lock_guard lock(mu_);
    return stderr_;
  }

  // Closes standard input and waits for the end; the exit code, or -1 when it did not exit by itself
  // in time.
  int close_and_wait(std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    child_->close_stdin();
    auto status = child_->wait_until(host::process::Clock::now() + timeout);
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, std::chrono::seconds(5), [&] { return ended_; });
    return status && status->code ? *status->code : -1;
  }

 private:
  std::shared_ptr<host::process::Child> child_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> raw_;
  std::string stderr_;
  bool ended_ = false;
  int counter_ = 0;
};

// An engine speaking the protocol (`--gui`) that keeps its files in `<data>/vorn-test`.
// The peak resident memory of a running process in MB (VmHWM), 0 when it cannot be read.
inline long peak_resident_mb(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6)) / 1024;
  return 0;
}

// The processor time (user and system) a running process has used so far, in seconds, with that of the
// child processes it has waited for when `with_children`; 0 when it cannot be read.
inline double cpu_seconds(pid_t pid, bool with_children = false) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), {});
  const auto close = text.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream fields(text.substr(close + 2));
  std::string field;
  unsigned long long ticks = 0;
  // Fields after the name: state is the 3rd of the line, utime the 14th and stime the 15th, the waited-for
  // children's the 16th and 17th.
  const int last = with_children ? 17 : 15;
  for (int i = 3; i <= last && fields >> field; ++i)
    if (i >= 14) ticks += std::stoull(field);
  return static_cast<double>(ticks) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// The resident memory of a running process in MB now (VmRSS), 0 when it cannot be read.
inline long resident_mb(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6)) / 1024;
  return 0;
}

inline std::unique_ptr<SidecarProcess> start_engine(const std::string& program, const std::string& data) {
  auto p = std::make_unique<SidecarProcess>(program, std::vector<std::string>{"--gui"},
                                            std::vector<std::pair<std::string, std::string>>{{"XDG_DATA_HOME", data}, {"VORN_APP_DATA_NAMESPACE", "Vorn-Test"}});
  EXPECT_TRUE(p->ok());
  return p;
}

}  // namespace test_support
