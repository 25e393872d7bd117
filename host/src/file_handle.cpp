// File descriptors owned by value, and opening a file for reading without blocking on special files.
#include "host/file_handle.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <vector>

namespace host {

FileHandle::~FileHandle() {
  if (fd_ >= 0) ::close(fd_);
}

FileHandle& FileHandle::operator=(FileHandle&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.release();
  }
  return *this;
}

static constexpr int kReadFlags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY;

static int open_retrying(int dirfd, const char* name, int flags) {
  int fd;
  do {
    fd = ::openat(dirfd, name, flags);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// A path past the system's length limit: walk it one folder at a time (each step follows links).
static OpenResult open_long_path(const std::string& path) {
  FileHandle dir;
  int dirfd = AT_FDCWD;
  std::size_t pos = 0;
  if (!path.empty() && path[0] == '/') {
    int fd = open_retrying(AT_FDCWD, "/", O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return {FileHandle(), errno};
    dir = FileHandle(fd);
    dirfd = fd;
  }
  bool trailing_slash = !path.empty() && path.back() == '/';
  std::vector<std::string> parts;
  while (pos <= path.size()) {
    std::size_t slash = path.find('/', pos);
    if (slash == std::string::npos) slash = path.size();
    if (slash > pos) parts.emplace_back(path.substr(pos, slash - pos));
    pos = slash + 1;
  }
  if (parts.empty()) parts.emplace_back(".");
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    int fd = open_retrying(dirfd, parts[i].c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return {FileHandle(), errno};
    dir = FileHandle(fd);
    dirfd = fd;
  }
  int fd = open_retrying(dirfd, parts.back().c_str(), kReadFlags | (trailing_slash ? O_DIRECTORY : 0));
  if (fd < 0) return {FileHandle(), errno};
  return {FileHandle(fd), 0};
}

OpenResult open_for_reading(const std::string& path) {
  if (path.find('\0') != std::string::npos) return {FileHandle(), EINVAL};
  if (path.empty()) return {FileHandle(), ENOENT};
  int fd = open_retrying(AT_FDCWD, path.c_str(), kReadFlags);
  if (fd >= 0) return {FileHandle(fd), 0};
  int err = errno;
  if (err == ENAMETOOLONG && path.size() >= PATH_MAX) return open_long_path(path);
  return {FileHandle(), err};
}

int FileHandle::close_checked() {
  int fd = release();
  return fd >= 0 && ::close(fd) != 0 ? errno : 0;
}

}  // namespace host
