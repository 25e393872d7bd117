// Every engine reads the files it is handed only when they are regular files. A pipe (FIFO) with no
// writer blocks whoever opens it, and a device such as /dev/zero never ends: either would hold a command
// (and the engine, which waits for its commands before it ends) for good. The check opens the path
// without waiting (O_NONBLOCK) and looks at what was opened (fstat), so what is checked is what is read.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <optional>
#include <string>

namespace sidecar {

// A regular file opened for reading, closed with the object.
class RegularFile {
 public:
  // How the descriptor is read. A regular file's reads never wait, so the flag the open needed (not to
  // wait on a pipe) changes nothing for `pread`; a descriptor handed on to be read in turn has it
  // cleared, so that it behaves as any other.
  enum class Reads { in_turn, at_offsets };
  // Opens `path`; on failure `ok()` is false and `why()` says why ("No such file or directory", "it is
  // a folder", "it is a pipe (FIFO)", "it is a device", ...).
  explicit RegularFile(const std::string& path, Reads reads = Reads::in_turn);
  ~RegularFile();
  RegularFile(const RegularFile&) = delete;
  RegularFile& operator=(const RegularFile&) = delete;

  bool ok() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  const std::string& why() const { return why_; }
  // The path names something that is not a regular file (a folder, a pipe, a device), as opposed to
  // nothing or something this process may not open.
  bool special() const { return special_; }
  std::uint64_t size() const { return static_cast<std::uint64_t>(st_.st_size); }
  const struct stat& status() const { return st_; }
  // A file the kernel makes up as it is read (/proc, /sys, ...): its size is not what a read returns
  // (/proc/self/pagemap says it is empty and reads for ever).
  bool system_file() const;

 private:
  int fd_ = -1;
  std::string why_;
  bool special_ = false;
  struct stat st_ {};
};

// Why an open file holds no content a reader of the user's files may read to its end: a file of the
// system ("it is a file of the system, not a stored file") or an empty one ("it is empty").
std::optional<std::string> not_stored_content(const RegularFile& file);

// Up to `length` bytes from the start of `path` when it is a regular file with content, else none: the
// bytes that tell a file whose name does not (a ".ts" recording from a ".ts" program source).
std::string file_head(const std::string& path, std::size_t length);

}  // namespace sidecar
