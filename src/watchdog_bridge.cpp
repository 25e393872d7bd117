// The local automation bridge: listener, head checks, connection handling and the three commands.
#include "watchdog_bridge.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <set>
#include <thread>

#include "automation_approval.hpp"
#include "host/file_handle.hpp"
#include "host/text.hpp"
#include "src/http_intake.hpp"
#include "src/http_wire.hpp"

namespace vorn {

using host::Json;
using Clock = std::chrono::steady_clock;

struct BridgeReplyChannel {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<Json> value;
  bool closed = false;  // the app ends: no reply will come
};

namespace {

// Made per answer: connection threads may still answer while the process exits.
Json rejected_body() { return Json{{"error", {{"code", "REQUEST_REJECTED"}}}}; }

// The token withheld from the environment at start-up.
std::mutex& withheld_mutex() {
  static std::mutex m;
  return m;
}
std::optional<std::string>& withheld_token() {
  static std::optional<std::string> token;
  return token;
}

bool emit_request(WatchdogBridgeShared& shared, const Json& request) {
  std::shared_lock lock(shared.emitter_mutex);
  if (!shared.emitter) return false;
  try {
    return shared.emitter(request);
  } catch (...) {
    return false;
  }
}

void write_response(int fd, int status, const Json& body) {
  host::http::send_text(fd, bridge_response(status, body), kBridgeRequestTime);
}

// Joins the connection threads that have finished (under the connections' lock; a finished thread
// never takes it again, so the join only waits for the thread's own exit).
void join_finished(WatchdogBridgeShared& shared) {
  for (auto it = shared.connections.begin(); it != shared.connections.end();) {
    if (!it->done) {
      ++it;
      continue;
    }
    it->thread.join();
    it = shared.connections.erase(it);
  }
}

// A request whose head passed its checks, handed to a thread of its own.
struct CheckedHead {
  host::http::Arrival arrival;
  BridgeRequest request;
  std::uint64_t body_length = 0;
  std::optional<std::string> approval;
};

// The rest of one request's life: its body and approval, the page's answer (the fd closes with it).
void serve_connection(CheckedHead& head, WatchdogBridgeShared& shared, BridgeConnection& self) {
  const int fd = head.arrival.fd.get();
  if (!set_socket_timeout(fd, SO_RCVTIMEO, kBridgeRequestTime) || !set_socket_timeout(fd, SO_SNDTIMEO, kBridgeRequestTime)) {
    write_response(fd, 500, rejected_body());
    return;
  }
  BridgeRequest& request = head.request;
  std::string_view after_head = std::string_view(head.arrival.bytes).substr(head.arrival.head_length);
  if (int status = finish_bridge_request(fd, after_head, head.body_length, head.approval,
                                         head.arrival.accepted + kBridgeRequestTime, request);
      status != 0) {
    write_response(fd, status, rejected_body());
    return;
  }
  auto body = parse_bridge_body(request.body);
  if (!body) {
    write_response(fd, 400, rejected_body());
    return;
  }

  const std::string id = shared.draw();
  auto channel = std::make_shared<BridgeReplyChannel>();
  {
    if (auto held = shared.replies_mutex.acquire(kBridgeLockFailed)) shared.awaiting[id] = channel;
  }
  Json lease;
  {
    auto held = shared.slot_mutex.acquire(kBridgeLockFailed);
    if (held && shared.slot) lease = shared.slot->lease;
  }
  Json event = {{"id", id}, {"lease", lease}, {"action", request.service}, {"body", std::move(*body)}};
  std::optional<Json> answer;
  if (emit_request(shared, event)) {
    bool ending;
    {
      std::lock_guard lock(shared.connections_mutex);
      ending = shared.ending;
      if (!ending) self.waiting = channel;
    }
    std::unique_lock wait(channel->mu);
    if (!ending)
      channel->cv.wait_for(wait, shared.reply_wait, [&] { return channel->value.has_value() || channel->closed; });
    answer = std::move(channel->value);
  }
  {
    if (auto held = shared.replies_mutex.acquire(kBridgeLockFailed)) shared.awaiting.erase(id);
  }
  if (!answer) {
    write_response(fd, 503, Json{{"error", {{"code", "WATCHDOG_UNAVAILABLE"}}}});
    return;
  }
  int status = answer->is_object() && answer->contains("error") ? 422 : 200;
  write_response(fd, status, *answer);
}

// Answers a connection on the intake's thread and ends it: a short answer into a fresh socket.
void refuse(host::http::Arrival& arrival, int status, const Json& body) {
  host::http::send_text(arrival.fd.get(), bridge_response(status, body), std::chrono::milliseconds(0));
  host::http::close_gently(arrival.fd.release());
}

// On the intake's thread, for each whole head: its checks, then a serving place or 503 BUSY. Only a
// request that showed the token takes one of the places.
void on_head(host::http::Arrival arrival, const std::shared_ptr<WatchdogBridgeShared>& shared, const std::string& token,
             const std::shared_ptr<std::atomic<int>>& serving) {
  auto head = std::make_shared<CheckedHead>();
  std::string_view text = std::string_view(arrival.bytes).substr(0, arrival.head_length);
  if (int status = parse_bridge_head(text, token, head->request, head->body_length, head->approval); status != 0)
    return refuse(arrival, status, rejected_body());
  head->arrival = std::move(arrival);
  if (serving->fetch_add(1) < kBridgeConnectionLimit) {
    std::lock_guard lock(shared->connections_mutex);
    join_finished(*shared);
    BridgeConnection& self = shared->connections.emplace_back();
    self.fd = head->arrival.fd.get();
    try {
      // The thread takes the lock before it touches its entry, so it finds the entry whole.
      self.thread = std::thread([head, shared, serving, &self] {
        pthread_setname_np(pthread_self(), "bridge-conn");
        serve_connection(*head, *shared, self);
        int fd;
        {
          std::lock_guard lock(shared->connections_mutex);
          fd = head->arrival.fd.release();
          self.fd = -1;  // closed below: the end of the app no longer cuts it
        }
        host::http::close_gently(fd);
        serving->fetch_sub(1);
        std::lock_guard lock(shared->connections_mutex);
        self.done = true;
        shared->connection_done.notify_all();
      });
      return;
    } catch (const std::system_error&) {
      // No thread to serve it: it is answered as if the bridge were busy.
      shared->connections.pop_back();
    }
  }
  serving->fetch_sub(1);
  refuse(head->arrival, 503, Json{{"error", {{"code", "WATCHDOG_BUSY"}}}});
}

host::Result<std::uint16_t> configured_port() {
  auto text = host::environment_text(kBridgePortVariable);
  if (!text) return kBridgeDefaultPort;
  auto port = host::parse_decimal(*text, 65535);
  if (!port || *port == 0) return host::make_error("Invalid Watchdog port");
  return static_cast<std::uint16_t>(*port);
}

host::Result<host::FileHandle> bind_listener(std::uint16_t port) {
  host::FileHandle fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return host::make_error("Watchdog API port is unavailable");
  // Connections closed by the bridge leave the port in TIME_WAIT; without this a restart right after
  // traffic could not bind again. It never lets two listeners share the port.
  int one = 1;
  ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd.get(), SOMAXCONN) != 0)
    return host::make_error("Watchdog API port is unavailable");
  return fd;
}

}  // namespace

// --- Commands ---------------------------------------------------------------------------------------

void withhold_bridge_token_from_children() {
  const char* v = std::getenv(kBridgeTokenVariable);
  std::lock_guard lock(withheld_mutex());
  withheld_token() = v ? std::optional<std::string>(v) : std::nullopt;
  ::unsetenv(kBridgeTokenVariable);
}

std::optional<std::string> bridge_token_variable() {
  if (const char* v = std::getenv(kBridgeTokenVariable)) {
    if (!host::is_valid_utf8(v)) return std::nullopt;
    return std::string(v);
  }
  std::lock_guard lock(withheld_mutex());
  auto& token = withheld_token();
  if (!token || !host::is_valid_utf8(*token)) return std::nullopt;
  return token;
}

host::Result<Json> start_watchdog_bridge(WatchdogBridgeState& state, BridgeEmitter emitter) {
  auto raw = bridge_token_variable();
  if (!raw || raw->find_first_of("\r\n") != std::string::npos) return Json();
  std::string token(host::trim_white_space(*raw));
  if (token.empty()) return Json();
  auto port = configured_port();
  if (!port) return port.failure();

  WatchdogBridgeShared& shared = *state.shared;
  {
    std::unique_lock lock(shared.emitter_mutex);
    shared.emitter = std::move(emitter);
  }
  {
    std::lock_guard lock(shared.connections_mutex);
    shared.ending = false;  // the app goes on after all
  }
  auto held = shared.slot_mutex.acquire(kBridgeLockFailed);
  if (!held) return held.failure();
  std::string lease = shared.draw();
  if (shared.slot) {
    shared.slot->lease = lease;
    return Json(lease);
  }
  auto listener = bind_listener(*port);
  if (!listener) return listener.failure();
  host::http::IntakeOptions options;
  options.max_waiting = kBridgeWaitingLimit;
  options.max_head_bytes = kBridgeHeadLimit;
  options.bare_lf = false;
  options.head_timeout = kBridgeRequestTime;
  options.too_large_status = 413;
  auto intake = host::http::Intake::start(
      std::move(*listener), options,
      // Weak: the shared state holds the intake.
      [weak = std::weak_ptr<WatchdogBridgeShared>(state.shared), token,
       serving = std::make_shared<std::atomic<int>>(0)](host::http::Arrival arrival) {
        if (auto shared = weak.lock()) on_head(std::move(arrival), shared, token, serving);
      },
      [](int status, bool) { return bridge_response(status, rejected_body()); });
  if (!intake) return host::make_error("Bridge initialization failed");
  shared.slot = WatchdogBridgeShared::Running{std::shared_ptr<host::http::Intake>(std::move(*intake)), lease};
  return Json(lease);
}

void stop_watchdog_bridge(WatchdogBridgeState& state, const std::optional<std::string>& lease) {
  WatchdogBridgeShared& shared = *state.shared;
  auto held = shared.slot_mutex.acquire(kBridgeLockFailed);
  if (!held || !shared.slot || !lease || *lease != shared.slot->lease) return;
  shared.slot->intake->stop();  // the listener is closed here, so a start right after binds again
  shared.slot.reset();
  std::lock_guard lock(shared.connections_mutex);
  join_finished(shared);
}

void reply_watchdog_bridge(WatchdogBridgeState& state, const std::string& id, Json body) {
  WatchdogBridgeShared& shared = *state.shared;
  std::shared_ptr<BridgeReplyChannel> channel;
  {
    auto held = shared.replies_mutex.acquire(kBridgeLockFailed);
    if (!held) return;
    auto it = shared.awaiting.find(id);
    if (it == shared.awaiting.end()) return;
    channel = std::move(it->second);
    shared.awaiting.erase(it);
  }
  std::lock_guard lock(channel->mu);
  channel->value = std::move(body);
  channel->cv.notify_all();
}

void detach_watchdog_bridge(WatchdogBridgeState& state) {
  WatchdogBridgeShared& shared = *state.shared;
  {
    auto held = shared.slot_mutex.acquire(kBridgeLockFailed);
    if (held && shared.slot) {
      shared.slot->intake->stop();
      shared.slot.reset();
    }
  }
  {
    std::unique_lock lock(shared.emitter_mutex);
    shared.emitter = nullptr;
  }
  // No connection thread starts from here on. Those waiting for the page answer 503 now; reads are cut
  // (a request still arriving is refused anyway); a response being written gets the request time, then
  // its socket is cut too.
  std::unique_lock lock(shared.connections_mutex);
  shared.ending = true;
  for (BridgeConnection& c : shared.connections) {
    if (c.fd >= 0) ::shutdown(c.fd, SHUT_RD);
    if (c.waiting) {
      std::lock_guard wake(c.waiting->mu);
      c.waiting->closed = true;
      c.waiting->cv.notify_all();
    }
  }
  auto all_done = [&] {
    return std::all_of(shared.connections.begin(), shared.connections.end(), [](const BridgeConnection& c) { return c.done; });
  };
  if (!shared.connection_done.wait_for(lock, kBridgeRequestTime, all_done)) {
    for (BridgeConnection& c : shared.connections)
      if (c.fd >= 0) ::shutdown(c.fd, SHUT_RDWR);
    shared.connection_done.wait(lock, all_done);
  }
  join_finished(shared);
}

void register_watchdog_bridge_commands(host::CommandTable& table) {
  table.add("watchdog_bridge_start", host::RunOn::EventThread, [](host::CommandCall& call, const host::Args&) -> host::Result<Json> {
    auto state = host::state_of<WatchdogBridgeState>(call);
    if (!state) return state.failure();
    host::App* app = call.app;
    return start_watchdog_bridge(**state, [app](const Json& request) {
      app->emit(kWatchdogApiEvent, request);
      return true;
    });
  });
  table.add("watchdog_bridge_stop", host::RunOn::EventThread, [](host::CommandCall& call, const host::Args& args) -> host::Result<Json> {
    auto state = host::state_of<WatchdogBridgeState>(call);
    if (!state) return state.failure();
    auto lease = args.get<std::optional<std::string>>("lease");
    if (!lease) return lease.failure();
    stop_watchdog_bridge(**state, *lease);
    return Json();
  });
  table.add("watchdog_bridge_reply", host::RunOn::EventThread, [](host::CommandCall& call, const host::Args& args) -> host::Result<Json> {
    auto state = host::state_of<WatchdogBridgeState>(call);
    if (!state) return state.failure();
    auto id = args.get<std::string>("id");
    if (!id) return id.failure();
    auto body = args.get<std::optional<Json>>("body");
    if (!body) return body.failure();
    reply_watchdog_bridge(**state, *id, body->value_or(Json()));
    return Json();
  });
}

}  // namespace vorn
