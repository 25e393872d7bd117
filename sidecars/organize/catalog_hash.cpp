// The catalog's content hashes: the quick hash of a file's size and ends, and the full hash of all of it.
#include <fcntl.h>
#include <unistd.h>
#include <xxhash.h>

#include <algorithm>
#include <cstdio>
#include <memory>

#include "organize/catalog.hpp"

namespace organize {

namespace {

// The quick hash reads this much at each end of a file: a page, enough to tell apart nearly all files
// of one size, and little to read when most files share their size with another.
constexpr std::size_t kEdge = 4 * 1024;

}  // namespace

std::optional<std::string> quick_hash(const std::string& path, std::uint64_t size) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  XXH3_state_t* state = XXH3_createState();
  XXH3_64bits_reset(state);
  XXH3_64bits_update(state, &size, sizeof size);
  char buf[2 * kEdge];
  auto read_at = [&](std::uint64_t offset, std::size_t want) {
    std::size_t done = 0;
    while (done < want) {
      // A file up to twice the edge is read whole, in one read.
      ssize_t n = ::pread(fd, buf, std::min(want - done, sizeof buf), static_cast<off_t>(offset + done));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      XXH3_64bits_update(state, buf, static_cast<std::size_t>(n));
      done += static_cast<std::size_t>(n);
    }
    return true;
  };
  bool ok = size <= 2 * kEdge ? read_at(0, static_cast<std::size_t>(size))
                              : read_at(0, kEdge) && read_at(size - kEdge, kEdge);
  XXH64_hash_t h = XXH3_64bits_digest(state);
  XXH3_freeState(state);
  ::close(fd);
  if (!ok) return std::nullopt;
  char text[17];
  std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(h));
  return std::string(text);
}

std::optional<std::string> full_hash(const std::string& path, const sidecar::CancelToken* cancel) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
  XXH3_state_t* state = XXH3_createState();
  XXH3_128bits_reset(state);
  // One buffer per thread, made once and never cleared: filling a new one for every file cost more
  // than reading the file.
  constexpr std::size_t kBuffer = 1 << 20;
  thread_local std::unique_ptr<char[]> buf(new char[kBuffer]);
  bool ok = true;
  for (;;) {
    ssize_t n = ::read(fd, buf.get(), kBuffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 || (cancel && cancel->cancelled())) ok = false;
    if (n <= 0 || !ok) break;
    XXH3_128bits_update(state, buf.get(), static_cast<std::size_t>(n));
  }
  XXH128_hash_t h = XXH3_128bits_digest(state);
  XXH3_freeState(state);
  ::close(fd);
  if (!ok) return std::nullopt;
  char text[33];
  std::snprintf(text, sizeof text, "%016llx%016llx", static_cast<unsigned long long>(h.high64),
                static_cast<unsigned long long>(h.low64));
  return std::string(text);
}

}  // namespace organize
