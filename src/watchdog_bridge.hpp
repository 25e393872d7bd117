// The local automation bridge: a small HTTP/1.1 endpoint on 127.0.0.1 through which automation
// clients on this computer reach the page's Watchdog service. Each POST to /api/v1/service/<name> is
// checked (size, time, host, bearer token, content type, and for "apply-" services the approval
// signature), handed to the page as the event "vorn-watchdog-api", and answered with the page's
// reply through `watchdog_bridge_reply`. One request per connection.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>

#include "breakable_mutex.hpp"
#include "watchdog_bridge_wire.hpp"
#include "host/command.hpp"
#include "host/json.hpp"
#include "host/result.hpp"

namespace host::http {
class Intake;
}

namespace vorn {

inline constexpr const char* kWatchdogApiEvent = "vorn-watchdog-api";
inline constexpr const char* kBridgeLockFailed = "Bridge lock failed";
inline constexpr const char* kBridgeTokenVariable = "VORN_AUTOMATION_API_TOKEN";
inline constexpr const char* kBridgePortVariable = "VORN_WATCHDOG_AUTOMATION_API_PORT";
inline constexpr std::uint16_t kBridgeDefaultPort = 47835;
// Requests served at once (a thread each); only a request whose head passed every check takes a place.
inline constexpr int kBridgeConnectionLimit = 8;
// Connections that have not yet sent a whole head; when they are this many, the oldest is closed.
inline constexpr std::size_t kBridgeWaitingLimit = 64;
inline constexpr std::chrono::milliseconds kBridgeRequestTime{3000};
inline constexpr std::chrono::milliseconds kBridgeReplyWait{110000};

// Hands one `WatchdogBridgeRequest` to the page; false when it cannot be emitted.
using BridgeEmitter = std::function<bool(const host::Json& request)>;

// One request's wait for the page's reply.
struct BridgeReplyChannel;

// A connection thread and what the app's end needs to stop it: its socket while it is in service
// and the reply it waits for.
struct BridgeConnection {
  BridgeConnection() = default;
  BridgeConnection(const BridgeConnection&) = delete;
  BridgeConnection& operator=(const BridgeConnection&) = delete;
  // Only a state dropped without the end of the app leaves a thread unjoined: it runs on unheld.
  ~BridgeConnection() {
    if (thread.joinable()) thread.detach();
  }
  std::thread thread;
  int fd = -1;
  std::shared_ptr<BridgeReplyChannel> waiting;
  bool done = false;  // nothing of the bridge is touched by the thread from then on
};

// What the bridge's threads share with the commands; each thread holds it while it runs.
struct WatchdogBridgeShared {
  struct Running {
    std::shared_ptr<host::http::Intake> intake;  // the listener and the connections still sending heads
    std::string lease;
  };
  BreakableMutex slot_mutex;
  std::optional<Running> slot;

  BreakableMutex replies_mutex;
  std::map<std::string, std::shared_ptr<BridgeReplyChannel>> awaiting;

  // Leases and request ids, "0" first; one atomic step per draw.
  std::atomic<std::uint64_t> counter{0};
  std::string draw() { return std::to_string(counter.fetch_add(1)); }

  // The way into the page, set by each start and cleared when the app ends; held shared while
  // emitting, so clearing waits for an emission under way.
  std::shared_mutex emitter_mutex;
  BridgeEmitter emitter;

  // How long a connection waits for the page (the tests shorten it).
  std::chrono::milliseconds reply_wait = kBridgeReplyWait;

  // Every connection thread, joined at the end of the app; finished ones are joined as new ones start
  // and when the bridge stops. `ending` is set by the end of the app: no request waits for the page then.
  std::mutex connections_mutex;
  std::condition_variable connection_done;
  std::list<BridgeConnection> connections;
  bool ending = false;
};

// The bridge's application state: registered empty (no bridge, nothing awaited, counter 0) before
// the setup hook runs; lives as long as the process.
struct WatchdogBridgeState {
  std::shared_ptr<WatchdogBridgeShared> shared = std::make_shared<WatchdogBridgeShared>();
};

// Takes the bearer token out of the process environment into the shell's memory, so no child
// program (web view processes, sidecars, opened programs) inherits it. Main thread, at start-up,
// before any other thread runs. Called with the variable unset, it forgets a token withheld before.
void withhold_bridge_token_from_children();
// The token variable's value as the shell was started with it: the environment's when set there,
// else the withheld one. None when neither is set or the value is not UTF-8.
std::optional<std::string> bridge_token_variable();

// `watchdog_bridge_start`: the new lease, or null when no usable token is configured. Fails with
// "Invalid Watchdog port", "Bridge lock failed", "Watchdog API port is unavailable" or "Bridge
// initialization failed". Event thread.
host::Result<host::Json> start_watchdog_bridge(WatchdogBridgeState& state, BridgeEmitter emitter);
// `watchdog_bridge_stop`: stops the running bridge when `lease` is its lease; else nothing.
void stop_watchdog_bridge(WatchdogBridgeState& state, const std::optional<std::string>& lease);
// `watchdog_bridge_reply`: hands `body` to the connection waiting under `id`; else drops it.
void reply_watchdog_bridge(WatchdogBridgeState& state, const std::string& id, host::Json body);
// At the end of the app: stops a running bridge and cuts the way into the page (waiting for an
// emission under way). Requests waiting for the page end with 503 at once, requests still being read
// are cut short, and every connection thread has ended when it returns (a response still being written
// gets the request time to finish), so none of them meets the process's teardown.
void detach_watchdog_bridge(WatchdogBridgeState& state);

// Declares `watchdog_bridge_start`, `watchdog_bridge_stop` and `watchdog_bridge_reply` (event thread).
void register_watchdog_bridge_commands(host::CommandTable& table);

}  // namespace vorn
