// Linux answers for the user's and the program's folders and for the program's own command line.
#include "host/paths.hpp"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>

namespace host::paths {
namespace fs = std::filesystem;

namespace {

// An environment variable's value when it holds an absolute path; empty otherwise.
std::string absolute_env(const char* name) {
  const char* v = std::getenv(name);
  // An empty value fails this test as well, its first character being the terminator.
  if (v == nullptr || v[0] != '/') return {};
  return v;
}

// Falls back to the password entry of the effective user when HOME is unset or relative.
Result<fs::path> home_dir() {
  if (std::string home = absolute_env("HOME"); !home.empty()) return fs::path(home);
  struct passwd pw {};
  struct passwd* found = nullptr;
  // The strings in `pw` point into this buffer, so the path is copied out before it goes.
  std::vector<char> buf(16384);
  if (getpwuid_r(geteuid(), &pw, buf.data(), buf.size(), &found) == 0 && found != nullptr &&
      found->pw_dir != nullptr && found->pw_dir[0] == '/') {
    return fs::path(found->pw_dir);
  }
  return make_error("home folder unavailable");
}

Result<fs::path> xdg_or_home(const char* variable, const char* under_home) {
  if (std::string v = absolute_env(variable); !v.empty()) return fs::path(v);
  auto home = home_dir();
  if (!home) return make_error(home.error());
  return *home / under_home;
}

// A folder that exists, is no symbolic link, belongs to this user and grants nobody else access.
bool is_private_dir(const fs::path& dir) {
  // lstat looks at the link itself, so a link to a private folder does not pass.
  struct stat st {};
  if (lstat(dir.c_str(), &st) != 0) return false;
  // Mask 077 covers the group and other bits: 0700 passes, while 0750 leaves 050 and fails.
  return S_ISDIR(st.st_mode) && st.st_uid == geteuid() && (st.st_mode & 077) == 0;
}

}  // namespace

Result<fs::path> local_data_dir() { return xdg_or_home("XDG_DATA_HOME", ".local/share"); }

// Both names give the same folder here, so data kept under one is found under the other.
Result<fs::path> data_dir() { return local_data_dir(); }

Result<fs::path> config_dir() { return xdg_or_home("XDG_CONFIG_HOME", ".config"); }

// Prefers XDG_RUNTIME_DIR if it is private to this user, else uses a folder in /tmp named after
// the user id. That one is created if needed, then inspected.
Result<fs::path> runtime_dir() {
  if (std::string v = absolute_env("XDG_RUNTIME_DIR"); !v.empty() && is_private_dir(v)) return fs::path(v);
  fs::path dir = "/tmp/vorn-" + std::to_string(geteuid());
  // EEXIST is no failure yet, as it may be the folder of an earlier run; the checks below decide.
  if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    return make_error("cannot create runtime folder " + dir.string() + ": " + std::strerror(errno));
  }
  struct stat st {};
  if (lstat(dir.c_str(), &st) != 0) {
    return make_error("cannot inspect runtime folder " + dir.string() + ": " + std::strerror(errno));
  }
  if (!S_ISDIR(st.st_mode) || st.st_uid != geteuid()) {
    return make_error("runtime folder " + dir.string() + " is not a folder of this user");
  }
  // Runs after the owner check, and tightens a folder that is already there with a wider mode.
  if ((st.st_mode & 077) != 0 && chmod(dir.c_str(), 0700) != 0) {
    return make_error("cannot make runtime folder " + dir.string() + " private: " + std::strerror(errno));
  }
  return dir;
}

// Creates each missing level with mode 0700. Parents that already exist keep their mode; only the
// last folder must belong to this user and is tightened.
Status make_private_dir(const fs::path& dir) {
  if (dir.empty()) return make_error("no folder to create");
  fs::path at;
  for (const auto& part : dir) {
    at /= part;
    if (mkdir(at.c_str(), 0700) == 0) continue;
    // Saved because the stat call below may overwrite errno.
    int err = errno;
    struct stat st {};
    if (stat(at.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;  // there already (or not ours to make)
    // EEXIST here means that something other than a folder has the name, so the text says "not a
    // directory" instead of "exists".
    return make_error("cannot create folder " + at.string() + ": " + std::strerror(err == EEXIST ? ENOTDIR : err));
  }
  struct stat st {};
  if (stat(dir.c_str(), &st) != 0) return make_error("cannot inspect folder " + dir.string() + ": " + std::strerror(errno));
  if (st.st_uid != geteuid()) return make_error("folder " + dir.string() + " belongs to another user");
  // Keeps the owner's bits and clears the rest: 0755 becomes 0700, and 0550 becomes 0500.
  if ((st.st_mode & 077) != 0 && chmod(dir.c_str(), st.st_mode & 0700) != 0)
    return make_error("cannot make folder " + dir.string() + " private: " + std::strerror(errno));
  return {};
}

Result<fs::path> executable_path() {
  std::error_code ec;
  fs::path p = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return make_error("cannot read the executable's path: " + ec.message());
  return p;
}

Result<fs::path> executable_dir() {
  auto exe = executable_path();
  if (!exe) return make_error(exe.error());
  return exe->parent_path();
}

// Resources are looked for beside the executable, wherever the program was started from.
Result<fs::path> resource_dir() { return executable_dir(); }

}  // namespace host::paths

namespace host {

// The program's own name comes first. The result is empty when the file cannot be opened.
std::vector<std::string> current_arguments() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  if (!in) return {};
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> args;
  std::size_t start = 0;
  while (start < all.size()) {
    // Each argument ends in a zero byte, and empty ones are kept: "a", two zero bytes, "b" and a
    // zero byte give "a", "" and "b".
    std::size_t end = all.find('\0', start);
    if (end == std::string::npos) end = all.size();
    args.emplace_back(all, start, end - start);
    start = end + 1;
  }
  return args;
}

}  // namespace host
