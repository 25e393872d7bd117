// Approvals of changing automation requests: "v1=" and the lower-case hex HMAC-SHA-256, under a
// 32-byte key, of "<METHOD>\n<path>\n<body>". The local automation bridge checks them with the key
// file automation-approval.key; the AI connection signs with a key it makes for its API-mode sidecars.
// Plain functions without state; any thread.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "host/result.hpp"

using ApprovalKey = std::array<std::uint8_t, 32>;

inline constexpr const char* kApprovalKeyFileName = "automation-approval.key";
inline constexpr const char* kApprovalKeyInvalid = "APPROVAL_KEY_INVALID";

// Bytes as text: two lower-case hexadecimal digits per byte, first byte first, no separators.
std::string hex_lower(std::string_view bytes);
std::string hex_lower(const std::uint8_t* bytes, std::size_t size);

// The 32 bytes of a key written as exactly 64 hexadecimal digits (either case); none otherwise.
std::optional<ApprovalKey> decode_hex_key(std::string_view text);

// "<METHOD>\n<path>\n<body>": the method with "a" to "z" upper-cased, no line end after the body.
std::string approval_message(std::string_view method, std::string_view path, std::string_view body);

// The approval of one request under `key_text` (64 hexadecimal digits); fails with
// "APPROVAL_KEY_INVALID" on any other key text.
host::Result<std::string> approval_signature(std::string_view key_text, std::string_view method,
                                             std::string_view path, std::string_view body);

// Where the bridge's key file lies, read from the environment at every call:
// VORN_AUTOMATION_APPROVAL_KEY_FILE when set and not empty; else <APPDATA>, or with HOME set
// <XDG_CONFIG_HOME> or <HOME>/.config, then the data namespace's folder (VORN_APP_DATA_NAMESPACE as the
// shell exported it, else the default) and automation-approval.key.
// None when neither APPDATA nor HOME is set.
std::optional<std::filesystem::path> approval_key_path();

// The key in the file at `path`: a regular file (a link, a folder or a device is refused, checked on
// the opened handle so the file checked is the file read) holding 64 lower-case hexadecimal digits,
// white space around them allowed. None on anything else.
std::optional<ApprovalKey> read_approval_key(const std::filesystem::path& path);

// Whether two secrets are equal, in a time that depends only on their lengths (never on where they
// differ).
bool same_secret(std::string_view a, std::string_view b);

// Whether `header` (the X-Vorn-Approval value, none when absent) approves the request. The key file
// is read anew for every check; any failure answers false, never why. Constant time in the position
// of a difference.
bool verify_approval(const std::optional<std::string_view>& header, std::string_view method, std::string_view path,
                     std::string_view body);
