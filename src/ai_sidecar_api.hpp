// Calls to a sidecar's automation API for the AI connection: which program serves which media type,
// the program started in API mode on a loopback port with a token and an approval key of its own, and
// `ai_connection_api`, which checks a request, has the program started on first use, waits for its
// health answer and sends the request with the bearer token, an idempotency key and, for confirmed
// changes, a signed approval.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "ai_connection.hpp"
#include "host/json.hpp"
#include "host/result.hpp"

namespace vorn {

// The sidecar program of an assistant's "mediaType", or "UNSUPPORTED_ENGINE".
host::Result<std::string> sidecar_for_engine(const std::string& media_type);

// Starts `program` with "--api" and "--port=<N>", a fresh token and approval key in its environment,
// and registers it in `sidecars`; the program's output is read (and dropped) by a watcher that also
// notes the program's report that it listens, and removes the entry when the process ends. The caller
// holds `operation` and the map's mutex. Fails with "API_NOT_INSTALLED" or "API_START_FAILED".
host::Status start_api_sidecar(AiConnectionState& state, std::map<std::string, ApiSidecar>& sidecars,
                               const std::string& program);

// Succeeds unless the clock is before the epoch ("CLOCK_UNAVAILABLE"), a POST has no deadline
// ("COMMAND_DEADLINE_REQUIRED") or the deadline has been reached ("COMMAND_EXPIRED").
host::Status check_deadline(const AiConnectionSettings& settings, std::optional<std::uint64_t> expires, bool is_post);

// The command's body: {"status", "data"} of the sidecar's answer, or one error code.
host::Result<host::Json> ai_connection_api(AiConnectionState& state, const host::Json& request,
                                           std::optional<std::uint64_t> expires);

}  // namespace vorn
