// The bodies the AI connection receives from outside: the relay service's answers and the answers of a
// sidecar's automation API. Each is one JSON document whose nesting is bounded (the value is written
// out again, by recursion, on its way to the page and to the relay), and only what the callers read
// of it is trusted. Plain functions; any thread.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

#include "host/json.hpp"
#include "host/result.hpp"

namespace vorn {

// Arrays and objects an answer may nest; a deeper answer is refused as invalid.
inline constexpr std::size_t kAiAnswerDepthLimit = 64;

// The body as one JSON document of at most kAiAnswerDepthLimit levels, or none.
std::optional<host::Json> parse_ai_answer(std::string_view body);

// The relay's answer to one call: its value for a 2xx status; else the relay's own error code (an
// "error" member of upper-case letters and "_") or "AI_CONNECTION_FAILED". A body that is not one
// bounded JSON document fails with "AI_RESPONSE_INVALID".
host::Result<host::Json> read_relay_answer(long status, std::string_view body);

// A sidecar's automation API answer: {"status", "data"}; "API_RESPONSE_INVALID" for a body that is not
// one bounded JSON document.
host::Result<host::Json> read_api_answer(long status, std::string_view body);

}  // namespace vorn
