/*
 * Works out the data folder from the environment on each call, and replaces whole files through a
 * temporary one. A replacement goes through write, fsync, commit and folder flush in that order,
 * and the first failure up to the commit ends it with a reason.
 */
#include "app_data.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <cctype>
#include <cstdlib>
#include <string>

#include "host/text.hpp"
#include "pending_output.hpp"
#include "protocol.hpp"

namespace sidecar {

std::optional<std::filesystem::path> app_data_dir() {
  std::filesystem::path root;
  const char* xdg = std::getenv("XDG_DATA_HOME");
  const char* home = std::getenv("HOME");
  if (xdg != nullptr && xdg[0] == '/') root = xdg;
  else if (home != nullptr && home[0] == '/') root = std::filesystem::path(home) / ".local" / "share";
  else return std::nullopt;
  const char* ns = std::getenv("VORN_APP_DATA_NAMESPACE");
  std::string name = ns != nullptr && ns[0] != '\0' ? ns : "Vorn-Suite";
  // A slash or a dot name could lead out of `root`, so "../x" gives "vorn-suite".
  if (name.find('/') != std::string::npos || name == "." || name == "..") name = "Vorn-Suite";
  name = host::ascii_lower(name);
  return root / name;
}

std::optional<std::string> write_file_durably(const std::filesystem::path& path, const std::string& text) {
  std::error_code ec;
  std::filesystem::create_directories(path.parent_path(), ec);
  try {
    PendingOutput temp(path, 0600);
    if (int err = write_all(temp.fd(), text.data(), text.size())) return std::string(std::strerror(err));
    // Flushed before the commit, or a crash could leave the final name on incomplete data.
    if (::fsync(temp.fd()) != 0) return std::string(std::strerror(errno));
    if (auto why = temp.commit(true)) return why;
  } catch (const CommandError& e) {
    return e.message;
  }
  sync_folder(path.parent_path());
  return std::nullopt;
}

int write_all(int fd, const void* data, std::size_t size) {
  const char* p = static_cast<const char*>(data);
  for (std::size_t done = 0; done < size;) {
    ssize_t n = ::write(fd, p + done, size - done);
    if (n < 0 && errno == EINTR) continue;
    // A write of zero bytes counts as EIO, or the loop might never end.
    if (n <= 0) return n < 0 ? errno : EIO;
    // After 4 of 10 bytes, the next write starts at p + 4 with 6 left.
    done += static_cast<std::size_t>(n);
  }
  return 0;
}

void sync_folder(const std::filesystem::path& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0) {
    ::fsync(fd);
    ::close(fd);
  }
}

}  // namespace sidecar
