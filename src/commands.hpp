// The shell's own commands: selection by name, argument decoding, and the run on the event thread
// (synchronous commands) or on the asynchronous runtime (asynchronous commands).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "ai_connection.hpp"
#include "explorer_convert.hpp"
#include "host/app.hpp"
#include "host/invoke.hpp"
#include "host/json.hpp"
#include "host/result.hpp"
#include "watchdog_bridge.hpp"

// The cloud-archive credential as a command argument: an object with "serverUrl" and "token"
// (strings) and an optional "deviceId" (string or null), or an array of these three in order.
struct QuillanCredentialArg {
  std::string serverUrl;
  std::string token;
  std::optional<std::string> deviceId;
};

// A synchronous operation's outcome: the JSON answer, or the failure text passed to the page as is.
using SyncAnswer = host::Result<host::Json>;

// The operation behind each command; null while the feature that provides it is not built, and the
// command then counts as unknown. Synchronous operations run on the event thread to their end.
// Asynchronous ones run in a task of the runtime and answer through the responder exactly once,
// from any thread.
struct CommandOperations {
  void (*preset_library)(host::App&, host::Json request, host::Responder) = nullptr;
  void (*quillan_credential_get)(host::Responder) = nullptr;
  void (*quillan_credential_set)(QuillanCredentialArg credential, host::Responder) = nullptr;
  void (*quillan_credential_delete)(host::Responder) = nullptr;
  SyncAnswer (*explorer_convert_drain_requests)(ExplorerConvertState&, host::App&) = nullptr;
  SyncAnswer (*explorer_convert_ack_request)(std::string requestId, ExplorerConvertState&, host::App&) = nullptr;
  SyncAnswer (*explorer_convert_registration_status)(host::App&) = nullptr;
  SyncAnswer (*explorer_convert_set_registration)(bool convertEnabled, bool catalogEnabled, host::App&) = nullptr;
  SyncAnswer (*watchdog_bridge_start)(host::App&, WatchdogBridgeState&) = nullptr;
  SyncAnswer (*watchdog_bridge_stop)(WatchdogBridgeState&, std::optional<std::string> lease) = nullptr;
  SyncAnswer (*watchdog_bridge_reply)(WatchdogBridgeState&, std::string id, host::Json body) = nullptr;
  SyncAnswer (*ai_connection_info)(AiConnectionState&) = nullptr;
  void (*ai_connection_review)(AiConnectionState&, std::string code, host::Responder) = nullptr;
  void (*ai_connection_approve)(AiConnectionState&, host::Responder) = nullptr;
  void (*ai_connection_disconnect)(AiConnectionState&, host::Responder) = nullptr;
  void (*ai_connection_poll)(AiConnectionState&, host::Responder) = nullptr;
  void (*ai_connection_reply)(AiConnectionState&, std::string id, host::Json result, host::Responder) = nullptr;
  void (*ai_connection_api)(host::App&, AiConnectionState&, host::Json request, std::optional<std::uint64_t> expires,
                            host::Responder) = nullptr;
  SyncAnswer (*ai_connection_confirmation_open)(AiConnectionState&, host::Json request) = nullptr;
  SyncAnswer (*ai_connection_confirmation_consume)(AiConnectionState&, std::string id, host::Json request) = nullptr;
  SyncAnswer (*ai_connection_confirmation_cancel)(AiConnectionState&, std::string id) = nullptr;
};

// The operations built into this program.
const CommandOperations& command_operations();

// The command handler of the app. Returns false, without answering, when the name is not one of
// the shell's commands (or its feature is not built); otherwise the call is answered or failed now
// (synchronous commands) or by a runtime task (asynchronous ones), and it returns true. Called by
// the command bridge on the event thread.
bool dispatch_command(host::CommandCall& call);

// The same with the operations given (tests).
bool dispatch_command_with(host::CommandCall& call, const CommandOperations& ops);
