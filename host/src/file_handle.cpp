// File descriptors owned by value, and opening a file for reading without blocking on special files.
#include "host/file_handle.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <deque>
#include <vector>

namespace host {

// Owns descriptors so that each is closed once, opens paths for reading, and finds the absolute
// path and the bytes behind an open descriptor. open_for_reading tries the whole path in one call
// and goes folder by folder only when it is too long; resolved_path likewise asks the kernel
// first, then walks the components itself and reopens the result to compare it. Reads take their
// position as an argument and leave the descriptor's own offset alone.
FileHandle::~FileHandle() {
  if (fd_ >= 0) ::close(fd_);
}

FileHandle& FileHandle::operator=(FileHandle&& other) noexcept {
  if (this != &other) {
    // Without the self check, a self-move would close the descriptor and then keep its number.
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.release();
  }
  return *this;
}

// O_NONBLOCK lets the open of a FIFO with no writer return at once, O_NOCTTY keeps a terminal from
// becoming the controlling one, and O_CLOEXEC keeps the descriptor out of programs started later.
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
  // Splitting loses the final slash, so it is remembered here: "a/b/" must open a folder, which
  // O_DIRECTORY enforces on the last step.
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
  // c_str() would end at the NUL and open a different, shorter path.
  if (path.find('\0') != std::string::npos) return {FileHandle(), EINVAL};
  if (path.empty()) return {FileHandle(), ENOENT};
  int fd = open_retrying(AT_FDCWD, path.c_str(), kReadFlags);
  if (fd >= 0) return {FileHandle(fd), 0};
  int err = errno;
  // One overlong name in a short path gives the same error; walking would not help there, so that
  // error is returned.
  if (err == ENAMETOOLONG && path.size() >= PATH_MAX) return open_long_path(path);
  return {FileHandle(), err};
}

// realpath() at any length: each component is looked at through the handle of its folder, links are
// read and spliced into what is left, ".." steps back to the folder's parent.
static std::optional<std::string> resolve_by_components(const std::string& path) {
  if (path.empty() || path[0] != '/') return std::nullopt;
  auto split = [](std::string_view text, std::deque<std::string>& into, bool front) {
    std::vector<std::string> parts;
    for (std::size_t pos = 0; pos <= text.size();) {
      std::size_t slash = std::min(text.find('/', pos), text.size());
      if (slash > pos) parts.emplace_back(text.substr(pos, slash - pos));
      pos = slash + 1;
    }
    if (front)
      into.insert(into.begin(), parts.begin(), parts.end());
    else
      into.insert(into.end(), parts.begin(), parts.end());
  };
  std::deque<std::string> todo;
  split(path, todo, false);
  std::vector<std::string> done;
  FileHandle dir(open_retrying(AT_FDCWD, "/", O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!dir.valid()) return std::nullopt;
  int links = 0;
  while (!todo.empty()) {
    std::string part = std::move(todo.front());
    todo.pop_front();
    if (part == ".") continue;
    if (part == "..") {
      if (done.empty()) continue;
      done.pop_back();
      dir = FileHandle(open_retrying(dir.get(), "..", O_PATH | O_DIRECTORY | O_CLOEXEC));
      if (!dir.valid()) return std::nullopt;
      continue;
    }
    struct stat st {};
    if (::fstatat(dir.get(), part.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
    if (S_ISLNK(st.st_mode)) {
      if (++links > 40) return std::nullopt;  // as the kernel's own loop limit
      // One byte more than the reported size: a 7-byte target leaves the 8-byte buffer unfilled,
      // while a full buffer may hold a cut target and is refused.
      std::string target(static_cast<std::size_t>(st.st_size > 0 ? st.st_size : 256) + 1, '\0');
      ssize_t n = ::readlinkat(dir.get(), part.c_str(), target.data(), target.size());
      if (n < 0 || static_cast<std::size_t>(n) >= target.size()) return std::nullopt;  // changed meanwhile
      target.resize(static_cast<std::size_t>(n));
      split(target, todo, true);
      if (!target.empty() && target[0] == '/') {
        done.clear();
        dir = FileHandle(open_retrying(AT_FDCWD, "/", O_PATH | O_DIRECTORY | O_CLOEXEC));
        if (!dir.valid()) return std::nullopt;
      }
      continue;
    }
    if (!todo.empty()) {
      // Only a part with more behind it has to be a folder. O_NOFOLLOW makes the open fail if a
      // link took its place after the fstatat.
      dir = FileHandle(open_retrying(dir.get(), part.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (!dir.valid()) return std::nullopt;
    }
    done.push_back(std::move(part));
  }
  std::string out;
  for (const auto& part : done) out += "/" + part;
  return out.empty() ? "/" : out;
}

std::optional<std::string> resolved_path(int fd, const std::string& path) {
  std::string link = "/proc/self/fd/" + std::to_string(fd);
  std::string buf(PATH_MAX, '\0');
  ssize_t n = ::readlink(link.c_str(), buf.data(), buf.size());
  if (n >= 0 && static_cast<std::size_t>(n) < buf.size()) {
    buf.resize(static_cast<std::size_t>(n));
    return buf;
  }
  // The kernel names no path past its limit: resolve the one the handle came from, and make sure it
  // leads to this very file (not to one put there since).
  auto resolved = resolve_by_components(path);
  if (!resolved) return std::nullopt;
  OpenResult again = open_for_reading(*resolved);
  struct stat mine {}, theirs {};
  // Both files are still open here, so neither inode number can have passed to another file.
  if (!again.handle.valid() || ::fstat(fd, &mine) != 0 || ::fstat(again.handle.get(), &theirs) != 0 ||
      mine.st_dev != theirs.st_dev || mine.st_ino != theirs.st_ino)
    return std::nullopt;
  return resolved;
}

// got is valid even when an errno is returned; 0 with got below len means the file ended first.
int read_file_at(int fd, std::uint8_t* to, std::size_t len, std::uint64_t at, std::size_t& got) {
  got = 0;
  while (got < len) {
    ssize_t n = ::pread(fd, to + got, len - got, static_cast<off_t>(at + got));
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  return 0;
}

// size is a first guess, not a limit: with 100, a 70-byte file ends on the short read and data
// shrinks to 70, while a longer one is found by the probe and the buffer grows.
int read_whole_file(int fd, std::size_t size, std::vector<std::uint8_t>& data) {
  data.assign(size, 0);
  std::size_t done = 0;
  for (;;) {
    std::size_t n = 0;
    if (done == data.size()) {
      // Full as sized: a small read says whether the file grew, before the buffer does.
      std::uint8_t probe[65536];
      if (int err = read_file_at(fd, probe, sizeof probe, done, n); err != 0) return err;
      if (n == 0) break;
      data.resize(std::max<std::size_t>(data.size() + data.size() / 2, done + 4 * sizeof probe));
      std::copy(probe, probe + n, data.begin() + static_cast<std::ptrdiff_t>(done));
      done += n;
      continue;
    }
    if (int err = read_file_at(fd, data.data() + done, data.size() - done, done, n); err != 0) return err;
    done += n;
    if (done < data.size()) break;  // a short read is the end
  }
  data.resize(done);
  return 0;
}

int FileHandle::close_checked() {
  // Releasing first keeps the destructor from closing the same number again, even when close
  // reports an error.
  int fd = release();
  return fd >= 0 && ::close(fd) != 0 ? errno : 0;
}

}  // namespace host
