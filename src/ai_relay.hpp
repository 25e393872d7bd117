// The relay service's client: the base address and its test, one POST with its limits and error
// mapping, and the pairing, poll and reply commands. Every call blocks on the network for at most the
// relay time limit (35 s); no lock of the state is held meanwhile.
#pragma once

#include <string>

#include "ai_connection.hpp"
#include "host/json.hpp"
#include "host/result.hpp"

namespace vorn {

// The configured base address with every trailing "/" removed, or "AI_SERVICE_NOT_CONFIGURED" unless
// it is an https origin: a host, an optional port, no user, query, fragment or path.
host::Result<std::string> relay_base_url(const AiConnectionSettings& settings);

// POSTs `body` (compact, members in byte order of their keys) to the base address followed by `path`
// and answers the JSON value of a 2xx answer. Fails with "AI_SERVICE_NOT_CONFIGURED",
// "AI_CONNECTION_UNAVAILABLE", "AI_RESPONSE_TOO_LARGE", "AI_RESPONSE_INVALID", the relay's own code
// (an "error" text of "A"-"Z" and "_") or "AI_CONNECTION_FAILED".
host::Result<host::Json> relay_post(const AiConnectionSettings& settings, const std::string& path,
                                    const host::Json& body);

// The commands' bodies.
host::Result<host::Json> ai_connection_review(AiConnectionState& state, const std::string& code);
host::Result<host::Json> ai_connection_approve(AiConnectionState& state);
host::Result<host::Json> ai_connection_poll(AiConnectionState& state);
host::Result<host::Json> ai_connection_reply(AiConnectionState& state, const std::string& id, const host::Json& result);

}  // namespace vorn
