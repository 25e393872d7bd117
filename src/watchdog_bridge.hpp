// The local automation bridge's application state.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>

#include "host/json.hpp"

// The running bridge, the replies awaited by request id, and the counter from which leases and
// request ids are drawn. Registered empty (no bridge, nothing awaited, counter 0) before the setup
// hook runs; the window host owns it until the process ends. Any thread, each part under its lock.
struct WatchdogBridgeState {
  struct Bridge {
    std::string lease;
    bool running = false;
  };
  std::mutex bridge_mutex;
  Bridge bridge;

  // Request id -> the receiver of the page's reply body.
  std::mutex replies_mutex;
  std::map<std::string, std::function<void(host::Json)>> awaiting;

  std::atomic<std::uint64_t> counter{0};
};
