// Approvals of changing automation requests: "v1=" and the lower-case hex HMAC-SHA-256, under a
// 32-byte key, of "<METHOD>\n<path>\n<body>", and the compare of secrets in constant time. A library
// of its own below the shell and the engines: the shell links it (its automation bridge checks
// approvals, its AI connection signs them) and so do the sidecar programs (their automation API checks
// them). Plain functions without state; any thread.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "host/result.hpp"

namespace host {

using ApprovalKey = std::array<std::uint8_t, 32>;

inline constexpr const char* kApprovalKeyInvalid = "APPROVAL_KEY_INVALID";

// Bytes as text: two lower-case hexadecimal digits per byte, first byte first, no separators.
std::string hex_lower(std::string_view bytes);
std::string hex_lower(const std::uint8_t* bytes, std::size_t size);

// The 32 bytes of a key written as exactly 64 hexadecimal digits (either case); none otherwise.
std::optional<ApprovalKey> decode_hex_key(std::string_view text);

// "<METHOD>\n<path>\n<body>": the method with "a" to "z" upper-cased, no line end after the body.
std::string approval_message(std::string_view method, std::string_view path, std::string_view body);

// The approval of one request under `key`; empty only when the MAC itself cannot be made.
std::string sign_approval(const ApprovalKey& key, std::string_view method, std::string_view path,
                          std::string_view body);

// The approval of one request under `key_text` (64 hexadecimal digits); fails with
// "APPROVAL_KEY_INVALID" on any other key text.
Result<std::string> approval_signature(std::string_view key_text, std::string_view method,
                                             std::string_view path, std::string_view body);

// Whether two secrets are equal, in a time that depends only on their lengths (never on where they
// differ).
bool same_secret(std::string_view a, std::string_view b);

}  // namespace host
