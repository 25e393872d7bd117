// Reading the first bytes (and the last) of many small files. Reading a file's ends takes four system
// calls (open, two reads, close), and on a virtual machine each costs about a microsecond before it
// does any work: more than the reading itself. Where the kernel offers a submission ring (io_uring),
// each thread hands a whole batch to the kernel at once: every file opened by its name within its
// folder into a slot of the ring's own (no descriptor of this process), its pieces read and the slot
// closed, one submission for them all. Where the ring cannot be had, and for any file whose batch
// read fell short (gone, unreadable, changed, shorter than asked), the file is read as before, one
// call at a time, so that what comes back is the same whichever way it was read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace sidecar {

// One file's pieces: `first` bytes from its start, then (when `second` is not 0) `second` bytes from
// `second_at`, one after the other into `to`.
struct PieceRead {
  int dir_fd = -1;            // the folder `name` is within (AT_FDCWD: `name` is a path of its own)
  const char* name = nullptr;
  char* to = nullptr;
  std::uint32_t first = 0;
  std::uint64_t second_at = 0;
  std::uint32_t second = 0;
  bool ok = false;            // set: every byte asked for was read
};

// Reads each file's pieces and sets its `ok`. Opens without moving access times where this process
// may (the files' owner), plainly elsewhere. Returns how many the ring read (the rest, if any, were
// read one call at a time).
std::size_t read_pieces(std::span<PieceRead> batch);

// Opens `name` (within `dir_fd`) for reading, without moving its access time where this process may;
// -1 with errno set when it cannot.
int open_for_reading(int dir_fd, const char* name);

// The most files a submission carries; a longer batch goes in several.
constexpr std::size_t kPieceBatch = 64;

// Whether batches go through the ring (for tests, which read the same files both ways). Returns the
// setting before.
bool use_read_ring(bool on);

}  // namespace sidecar
