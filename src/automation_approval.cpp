// The bridge's approval key file and its check of approvals.
#include "automation_approval.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "host/file_handle.hpp"
#include "host/text.hpp"
#include "sidecar_env.hpp"

namespace vorn {

namespace {

// A key file holds 64 digits and some white space; anything far larger is not a key file.
constexpr off_t kKeyFileLimit = 65536;

// The value of an environment variable that is set, well-formed UTF-8 and not empty.
std::optional<std::string> non_empty_env(const char* name) {
  auto v = host::environment_text(name);
  if (!v || v->empty()) return std::nullopt;
  return v;
}

std::optional<std::string> read_small_file(const std::filesystem::path& path) {
  // Opened without following a link in the last component, then checked on the handle itself: the
  // file that passed the check is the file read, whatever happens to the name meanwhile.
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return std::nullopt;
  host::FileHandle file(fd);
  struct stat st {};
  if (::fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > kKeyFileLimit) return std::nullopt;
  // A key that others may read or change, or that another user owns, approves nothing.
  if ((st.st_mode & (S_IRWXG | S_IRWXO)) != 0 || st.st_uid != ::geteuid()) return std::nullopt;
  std::string text;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(file.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
    if (text.size() > static_cast<std::size_t>(kKeyFileLimit)) return std::nullopt;
  }
  return text;
}

}  // namespace

std::optional<std::filesystem::path> approval_key_path() {
  if (auto file = non_empty_env("VORN_AUTOMATION_APPROVAL_KEY_FILE")) return std::filesystem::path(*file);
  std::filesystem::path config;
  if (auto appdata = non_empty_env("APPDATA")) {
    config = *appdata;
  } else if (auto home = host::environment_text("HOME")) {
    if (auto xdg = non_empty_env("XDG_CONFIG_HOME")) config = *xdg;
    else config = std::filesystem::path(*home) / ".config";
  } else {
    return std::nullopt;
  }
  std::string ns = default_release_channel().appDataNamespace;
  if (auto exported = non_empty_env("VORN_APP_DATA_NAMESPACE"); exported && is_valid_app_data_namespace(*exported))
    ns = *exported;
  return config / ns / kApprovalKeyFileName;
}

std::optional<host::ApprovalKey> read_approval_key(const std::filesystem::path& path) {
  auto text = read_small_file(path);
  if (!text || !host::is_valid_utf8(*text)) return std::nullopt;
  std::string_view digits = host::trim_white_space(*text);
  if (digits.size() != 64) return std::nullopt;
  for (char c : digits)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return std::nullopt;
  return host::decode_hex_key(digits);
}

bool verify_approval(const std::optional<std::string_view>& header, std::string_view method, std::string_view path,
                     std::string_view body) {
  auto where = approval_key_path();
  if (!where) return false;
  auto key = read_approval_key(*where);
  if (!key || !header) return false;
  const std::string expected = host::sign_approval(*key, method, path, body);
  if (expected.size() != 67) return false;  // the MAC itself failed
  return host::same_secret(host::trim_white_space(*header), expected);
}

}  // namespace vorn
