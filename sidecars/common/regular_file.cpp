#include "regular_file.hpp"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstring>

namespace sidecar {

namespace {

std::string kind_of(mode_t mode) {
  if (S_ISDIR(mode)) return "it is a folder";
  if (S_ISFIFO(mode)) return "it is a pipe (FIFO)";
  if (S_ISCHR(mode) || S_ISBLK(mode)) return "it is a device";
  if (S_ISSOCK(mode)) return "it is a socket";
  return "it is not a regular file";
}

}  // namespace

RegularFile::RegularFile(const std::string& path, Reads reads) {
  if (path.empty()) {
    why_ = "no file was named";
    return;
  }
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) {
    why_ = std::strerror(errno);
    return;
  }
  if (::fstat(fd, &st_) != 0) {
    why_ = std::strerror(errno);
    ::close(fd);
    return;
  }
  if (!S_ISREG(st_.st_mode)) {
    why_ = kind_of(st_.st_mode);
    special_ = true;
    ::close(fd);
    return;
  }
  if (reads == Reads::in_turn) {
    int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  }
  fd_ = fd;
}

RegularFile::~RegularFile() {
  if (fd_ >= 0) ::close(fd_);
}

std::optional<std::string> not_regular_file(const std::string& path) {
  RegularFile file(path, RegularFile::Reads::at_offsets);
  if (file.ok()) return std::nullopt;
  return file.why();
}

}  // namespace sidecar
