/*
 * Opens a path without waiting and keeps the descriptor only when fstat shows a regular file; in
 * the other cases fd_ stays -1 and why_ holds the reason. system_file and not_stored_content then
 * judge the open descriptor, not the path again. file_head chains these steps and reads the first
 * bytes with pread.
 */
#include "regular_file.hpp"

#include <errno.h>
#include <fcntl.h>
#include <sys/vfs.h>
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
    // Set only here, so a failed open or fstat leaves special() false.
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

bool RegularFile::system_file() const {
  struct statfs fs {};
  // A file whose file system can't be asked about counts as an ordinary one.
  if (fd_ < 0 || ::fstatfs(fd_, &fs) != 0) return false;
  switch (static_cast<unsigned long>(fs.f_type)) {
    case 0x9fa0UL:      // proc
    case 0x62656572UL:  // sysfs
    case 0x64626720UL:  // debugfs
    case 0x74726163UL:  // tracefs
    case 0x73636673UL:  // securityfs
    case 0x62656570UL:  // configfs
    case 0xcafe4a11UL:  // bpf
    case 0xde5e81e4UL:  // efivarfs
    case 0x6165676cUL:  // pstore
    case 0x27e0ebUL:    // cgroup
    case 0x63677270UL:  // cgroup2
      return true;
    default:
      return false;
  }
}

std::optional<std::string> not_stored_content(const RegularFile& file) {
  // Asked before the size: many kernel-made files report size 0 and would otherwise be called
  // empty. A file that failed to open also has size 0, so callers check ok() first.
  if (file.system_file()) return "it is a file of the system, not a stored file";
  if (file.size() == 0) return "it is empty";
  return std::nullopt;
}

RegularFile::~RegularFile() {
  if (fd_ >= 0) ::close(fd_);
}

std::string file_head(const std::string& path, std::size_t length) {
  RegularFile file(path, RegularFile::Reads::at_offsets);
  if (!file.ok() || not_stored_content(file)) return {};
  std::string head(length, '\0');
  std::size_t got = 0;
  // One pread may return less than asked. With length 16 and a 10-byte file, the first call gives
  // 10, the next 0, and head shrinks to 10. An error keeps what was read so far.
  while (got < length) {
    const ssize_t n = ::pread(file.fd(), head.data() + got, length - got, static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  head.resize(got);
  return head;
}

}  // namespace sidecar
