// The AI connection: pairing with the relay service, the assistant's commands and answers, app
// confirmations and calls to the sidecars' automation API. This file holds the application state with
// its locks and generation counter, the operations the parts share, and the command registration.
//
// Lock order: `operation` first, then at most one of the four data locks at a time. A lock whose holder
// ended by an exception stays broken for the life of the process; acquiring it then fails with
// "AI_CONNECTION_FAILED". Nothing of the state is written to disk: every start begins unpaired.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "breakable_mutex.hpp"
#include "host/command.hpp"
#include "host/json.hpp"
#include "host/result.hpp"

namespace host {
struct AppConfig;
namespace process {
class Child;
}
}  // namespace host

namespace vorn {

inline constexpr const char* kAiConnectionFailed = "AI_CONNECTION_FAILED";

// A value behind its own breakable mutex.
template <class T>
struct Guarded {
  BreakableMutex mutex;
  T value{};
};

// The pairing under review, kept between review and approval.
struct PendingPairing {
  std::string code;   // as the user entered it
  std::string claim;  // from the relay service's review answer
};

// The paired device. The token leaves the shell only inside request bodies to the relay service.
struct PairedDevice {
  std::string deviceId;
  std::string deviceToken;
};

// What an API-mode sidecar's output reader reports to the calls that wait for it.
struct ApiSidecarSignal {
  std::mutex mutex;
  std::condition_variable changed;
  bool listening = false;  // the program reported that it listens on its port
  bool ended = false;
};

// A sidecar program running in API mode, kept under its program name.
struct ApiSidecar {
  std::shared_ptr<host::process::Child> child;
  std::int64_t pid = 0;
  std::uint16_t port = 0;
  std::string apiToken;     // 64 lowercase hex digits
  std::string approvalKey;  // 64 lowercase hex digits, drawn apart from the token
  std::shared_ptr<ApiSidecarSignal> signal;
};
using ApiSidecarMap = Guarded<std::map<std::string, ApiSidecar>>;

// One open app confirmation, kept under its id.
struct AppConfirmation {
  std::string deviceId;
  std::uint64_t generation = 0;
  std::array<std::uint8_t, 32> digest{};
  std::uint64_t expiresAt = 0;  // milliseconds since the UNIX epoch
};

// Milliseconds since the UNIX epoch, or "CLOCK_UNAVAILABLE".
using AiClock = std::function<host::Result<std::uint64_t>()>;
host::Result<std::uint64_t> system_clock_ms();

// Where the relay service and the sidecar programs are, and the limits of the calls.
struct AiConnectionSettings {
  std::string relay_base_url;  // an HTTPS origin; the configuration's "aiConnection.relayBaseUrl"
  std::string ca_file;         // extra trusted authorities (tests); empty: the system's
  std::chrono::milliseconds relay_timeout{35000};
  std::chrono::milliseconds api_timeout{35000};
  std::string program_dir;  // where the sidecar programs are; empty: the executable's folder
  AiClock clock = system_clock_ms;
};

// The relay service's address in the shipped build.
inline constexpr const char* kDefaultRelayBaseUrl = "https://relay.vornsuite.app";

// The settings of the configuration: the relay base address from the section "aiConnection" (member
// "relayBaseUrl", a text), else the shipped one.
AiConnectionSettings ai_connection_settings(const host::AppConfig& config);

// Registered empty (nothing paired, generation 0) before the setup hook runs; the window host owns it
// until the process ends, and its end ends the API-mode sidecars still registered.
struct AiConnectionState {
  explicit AiConnectionState(AiConnectionSettings s = {}) : settings(std::move(s)) {}
  ~AiConnectionState();
  AiConnectionState(const AiConnectionState&) = delete;
  AiConnectionState& operator=(const AiConnectionState&) = delete;

  const AiConnectionSettings settings;
  BreakableMutex operation;
  Guarded<std::optional<PendingPairing>> pending_pairing;
  Guarded<std::optional<PairedDevice>> device;
  // Shared with the sidecars' output readers, which may outlive a call.
  std::shared_ptr<ApiSidecarMap> api_sidecars = std::make_shared<ApiSidecarMap>();
  Guarded<std::map<std::string, AppConfirmation>> confirmations;
  std::atomic<std::uint64_t> generation{0};  // incremented by every reset
};

// --- Operations the parts share ------------------------------------------------------------------

// A copy of the paired device; "AI_NOT_CONNECTED" or "AI_CONNECTION_FAILED". Takes only `device`.
host::Result<PairedDevice> paired_device(AiConnectionState& state);

// Holds `device` unless a reset happened since `generation` was captured (then false).
host::Result<bool> commit_paired_device(AiConnectionState& state, std::uint64_t generation, PairedDevice device);

// Forgets the pairing, the pending review, the confirmations and the API-mode sidecars (ending their
// process groups) and answers the device that was held.
host::Result<std::optional<PairedDevice>> reset_connection(AiConnectionState& state);

// {"configured", "connected", "connectorUrl"}; never fails.
host::Json ai_connection_info(AiConnectionState& state);

// Resets and, when a device was paired, revokes it at the relay service. Blocks on the network.
host::Result<host::Json> ai_connection_disconnect(AiConnectionState& state);

// Ends an API-mode sidecar's whole process group and waits for it; never fails.
void kill_process_tree(host::process::Child& child);

// Declares the ten commands of the AI connection.
void register_ai_connection_commands(host::CommandTable& table);

}  // namespace vorn
