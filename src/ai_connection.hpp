// The AI connection's application state and records.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>

// The pairing under review, kept between review and approval.
struct PendingPairing {
  std::string code;
  std::string claim;
};

// The paired device; its token goes with every device call to the relay.
struct PairedDevice {
  std::string deviceId;
  std::string deviceToken;
};

// A sidecar program running in API mode, kept under its program name.
struct ApiSidecar {
  std::int64_t pid = 0;
  std::uint16_t port = 0;
  std::string apiToken;
  std::string approvalKey;
};

// One open app confirmation, kept under its id.
struct AppConfirmation {
  std::string deviceId;
  std::uint64_t generation = 0;
  std::array<std::uint8_t, 32> digest{};
  std::uint64_t expiresAt = 0;  // milliseconds since the UNIX epoch
};

// Registered empty (generation 0) before the setup hook runs; the window host owns it until the
// process ends. Whole operations take `operation_mutex` first, then the part locks they need.
struct AiConnectionState {
  std::mutex operation_mutex;

  std::mutex pending_mutex;
  std::optional<PendingPairing> pending;

  std::mutex device_mutex;
  std::optional<PairedDevice> device;

  std::mutex sidecars_mutex;
  std::map<std::string, ApiSidecar> sidecars;

  std::mutex confirmations_mutex;
  std::map<std::string, AppConfirmation> confirmations;

  std::atomic<std::uint64_t> generation{0};  // incremented by every disconnect
};
