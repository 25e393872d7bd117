// The local automation bridge's approval key file (automation-approval.key) and its check of the
// approvals of changing requests (host/approval.hpp makes them; the AI connection signs with a
// key it makes for its API-mode sidecars). Plain functions without state; any thread.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "host/approval.hpp"
#include "host/result.hpp"

namespace vorn {

inline constexpr const char* kApprovalKeyFileName = "automation-approval.key";

// Where the bridge's key file lies, read from the environment at every call:
// VORN_AUTOMATION_APPROVAL_KEY_FILE when set and not empty; else <APPDATA>, or with HOME set
// <XDG_CONFIG_HOME> or <HOME>/.config, then the data namespace's folder (VORN_APP_DATA_NAMESPACE as the
// shell exported it, else the default) and automation-approval.key.
// None when neither APPDATA nor HOME is set.
std::optional<std::filesystem::path> approval_key_path();

// The key in the file at `path`: a regular file (a link, a folder or a device is refused, checked on
// the opened handle so the file checked is the file read) of this user, that no one else may read or
// write (mode 0600 or narrower), holding 64 lower-case hexadecimal digits, white space around them
// allowed. None on anything else.
std::optional<host::ApprovalKey> read_approval_key(const std::filesystem::path& path);

// Whether `header` (the X-Vorn-Approval value, none when absent) approves the request. The key file
// is read anew for every check; any failure answers false, never why. Constant time in the position
// of a difference.
bool verify_approval(const std::optional<std::string_view>& header, std::string_view method, std::string_view path,
                     std::string_view body);

}  // namespace vorn
