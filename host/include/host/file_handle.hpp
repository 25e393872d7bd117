// Owning a file descriptor, and opening a local file for reading: the one way the schemes and the
// fs plugin hold and open files.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace host {

// An open file descriptor, closed when dropped.
class FileHandle {
 public:
  FileHandle() = default;
  explicit FileHandle(int fd) : fd_(fd) {}
  ~FileHandle();
  FileHandle(FileHandle&& other) noexcept : fd_(other.release()) {}
  FileHandle& operator=(FileHandle&& other) noexcept;
  FileHandle(const FileHandle&) = delete;
  FileHandle& operator=(const FileHandle&) = delete;
  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void reset() { *this = FileHandle(); }
  // Closes and gives the close's own errno, or 0 (a write may only fail there, e.g. on a full disk).
  int close_checked();

 private:
  int fd_ = -1;
};

// Opens `path` for reading, following links. Never blocks on a FIFO or a device (the handle is opened
// non-blocking; callers check that it is a regular file). A path holding a NUL is not passed to the
// system and fails with EINVAL; a path longer than the system's limit is opened component by component.
// Returns the handle or the errno value of the failure. Blocking file work.
struct OpenResult {
  FileHandle handle;
  int error = 0;  // errno when !handle.valid()
};
OpenResult open_for_reading(const std::string& path);

// Reads up to `len` bytes at offset `at` into `to`, retrying short reads until the end of the file;
// `got` says how many came. Leaves the handle's offset as it was. Answers 0 or an errno value.
int read_file_at(int fd, std::uint8_t* to, std::size_t len, std::uint64_t at, std::size_t& got);

// Reads a whole file from its start into `data`, sized first by `size` (its size when opened) and
// grown only when the file grew while it was read. Leaves the handle's offset as it was. Answers 0
// or an errno value. Blocking file work.
int read_whole_file(int fd, std::size_t size, std::vector<std::uint8_t>& data);

// The path of the file behind an open handle with every link followed and "."/".." folded, at any
// length: the kernel's own answer, or, where that stops at its length limit, `path` (the absolute
// path the handle was opened by) resolved one component at a time through folder handles, accepted
// only when it leads to the same file. Nothing when neither gives one. Blocking file work.
std::optional<std::string> resolved_path(int fd, const std::string& path);

}  // namespace host
