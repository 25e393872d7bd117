// A checked copy of one file to several places: the source is read once, each block written to every
// destination under a temporary name beside its final one; each copy is flushed to the disk, dropped
// from the cache, read back and compared (SHA-256) with the bytes read from the source, and only then
// renamed to its final name. An existing final file is never replaced, and a source that changes while
// it is read fails every destination.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace sidecar {

struct CopyDestinationResult {
  std::string path;            // the final path asked for
  bool verified = false;       // the copy is in place under `path` and its bytes were read back equal
  std::string code;            // on failure: an errno name ("ENOSPC", "EACCES", ...), "EXISTS", "MISMATCH",
                               // "SOURCE_CHANGED", "SOURCE_UNREADABLE" or "UNAVAILABLE"
  std::string error;           // on failure: a sentence
  std::string temporary_path;  // the temporary name the copy was written under (removed unless a crash)
};

struct VerifiedCopyResult {
  std::string hash;  // 64 hex digits of SHA-256 of the bytes read from the source; empty when unread
  std::uint64_t bytes = 0;
  std::vector<CopyDestinationResult> destinations;  // one per destination, in the order asked
  bool all_verified() const;
};

struct VerifiedCopyOptions {
  std::size_t block_size = 1 << 20;
  // The write of one block to destination `index` (an fd open on its temporary file); ::write when
  // empty. A test may fail it (for example with ENOSPC) to stand for a full drive.
  std::function<ssize_t(std::size_t index, int fd, const void* data, std::size_t size)> write;
  // Told the temporary name of destination `index` before anything is written to it, so that a record
  // of it outlives a crash.
  std::function<void(std::size_t index, const std::string& temporary_path)> on_temporary;
  // Told the bytes read so far after each block of the source.
  std::function<void(std::uint64_t done)> on_block;
  // Per destination (in the order asked; may be shorter or empty): the folder the copy goes into, or a
  // folder above it, that must already be there. Folders below it are made as needed, the folder itself
  // never: a drive unplugged meanwhile must not come back as an empty folder on the disk under its
  // mount point. Without an entry, every missing folder is made.
  std::vector<std::string> roots;
  // Asked before folders are made at destination `index` and again before its copy is put in place:
  // whether its root is still the folder the caller means (the same device and inode, say). A
  // destination it refuses fails with code "UNAVAILABLE" and nothing more is written there.
  std::function<bool(std::size_t index)> root_ready;
};

// Copies `source` to every path of `destinations` (folders are created as needed, see `roots`). The
// copies keep the source's modification and access times. Never throws for file-system failures: each
// destination carries its own outcome.
VerifiedCopyResult verified_copy(const std::string& source, const std::vector<std::string>& destinations,
                                 const VerifiedCopyOptions& options = {});

// 64 hex digits of SHA-256 of a whole file; empty when it cannot be read. The file's pages are dropped
// from the cache first, so a copy just written is read from the disk.
std::string read_back_hash(const std::string& path, std::size_t block_size = 1 << 20);

// Room for reading a file of `expected` bytes in blocks of at most `block_size`: no bigger than the file
// (at least a page), and not cleared first. A copy of thousands of small files would otherwise ask for,
// and clear, a whole block for each.
struct ReadBuffer {
  ReadBuffer(std::size_t block_size, std::uint64_t expected);
  char* data() { return bytes.get(); }
  std::size_t size() const { return length; }
  std::unique_ptr<char[]> bytes;
  std::size_t length;
};

// The errno name of a code ("ENOSPC"); "E<number>" when it has none.
std::string errno_code(int err);

}  // namespace sidecar
