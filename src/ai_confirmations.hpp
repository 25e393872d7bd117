// App confirmations: the shell's record of a request that the user reviews in the app. One binds a
// request (method, path, media type, body) to the paired device and the current connection, lives
// 600,000 ms and is used once. At most 4 unexpired ones exist.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "ai_connection.hpp"
#include "host/json.hpp"
#include "host/result.hpp"

namespace vorn {

inline constexpr std::uint64_t kConfirmationLifeMs = 600000;
inline constexpr std::size_t kMaxConfirmations = 4;

// POST "/jobs", or POST to a path of at least 15 bytes beginning with "/service/apply-".
bool needs_app_confirmation(const std::string& method, const std::string& path);

// SHA-256 over method, 0x00, path, 0x00, mediaType, 0x00 and the compact JSON of "body" ("null" when
// absent); "INVALID_REQUEST" unless the three are texts.
host::Result<std::array<std::uint8_t, 32>> confirmation_scope_digest(const host::Json& request);

// Uses up the confirmation `id` for `request`; `generation` was captured by the caller. Fails with
// "AI_CONNECTION_FAILED", "AI_NOT_CONNECTED", "AI_CONNECTION_CANCELLED", "CLOCK_UNAVAILABLE",
// "CONFIRMATION_INVALID_OR_USED", "CONFIRMATION_EXPIRED", "CONFIRMATION_WRONG_DEVICE",
// "INVALID_REQUEST" or "CONFIRMATION_SCOPE_CHANGED". From step "removed" on the id is gone whatever
// follows.
host::Status consume_app_confirmation(AiConnectionState& state, const std::string& id, const host::Json& request,
                                      std::uint64_t generation);

// The commands' bodies.
host::Result<host::Json> ai_connection_confirmation_open(AiConnectionState& state, const host::Json& request);
host::Result<host::Json> ai_connection_confirmation_consume(AiConnectionState& state, const std::string& id,
                                                            const host::Json& request);
host::Result<host::Json> ai_connection_confirmation_cancel(AiConnectionState& state, const std::string& id);

}  // namespace vorn
