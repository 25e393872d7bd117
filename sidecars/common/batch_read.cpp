#include "common/batch_read.hpp"

#include <fcntl.h>
#include <liburing.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>

namespace sidecar {

namespace {

std::atomic<bool> ring_wanted{true};

bool read_fully(int fd, char* to, std::size_t want, std::uint64_t offset) {
  std::size_t done = 0;
  while (done < want) {
    ssize_t n = ::pread(fd, to + done, want - done, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

void read_one(PieceRead& p) {
  const int fd = open_for_reading(p.dir_fd, p.name);
  if (fd < 0) return;
  p.ok = read_fully(fd, p.to, p.first, 0) && (p.second == 0 || read_fully(fd, p.to + p.first, p.second, p.second_at));
  ::close(fd);
}

// What each submission of a file is, in the low bits of its tag (the file's place in the rest).
enum Step : std::uint64_t { kOpen, kFirst, kSecond, kClose };

// A thread's ring, with a slot for each file of a submission.
class Ring {
 public:
  Ring() {
    io_uring_params params{};
    params.flags = IORING_SETUP_SUBMIT_ALL | IORING_SETUP_COOP_TASKRUN | IORING_SETUP_SINGLE_ISSUER;
    if (io_uring_queue_init_params(kPieceBatch * 4, &ring_, &params) != 0) {
      params = io_uring_params{};
      if (io_uring_queue_init_params(kPieceBatch * 4, &ring_, &params) != 0) return;
    }
    if (io_uring_register_files_sparse(&ring_, kPieceBatch) != 0) {
      io_uring_queue_exit(&ring_);
      return;
    }
    // A file not in memory yet is read by one kernel worker at a time, as a thread reading it itself
    // would: the engine's threads, not the ring, decide how many reads a disk sees at once.
    unsigned workers[2] = {1, 1};
    io_uring_register_iowq_max_workers(&ring_, workers);
    ready_ = true;
  }
  ~Ring() {
    if (ready_) io_uring_queue_exit(&ring_);
  }
  Ring(const Ring&) = delete;
  Ring& operator=(const Ring&) = delete;

  bool ready() const { return ready_; }

  // Reads up to kPieceBatch files, marking those read whole. False when the ring itself failed (it is
  // then not used again by this thread).
  bool read(std::span<PieceRead> part) {
    unsigned queued = 0;
    for (std::size_t k = 0; k < part.size(); ++k) {
      PieceRead& p = part[k];
      const auto slot = static_cast<unsigned>(k);
      io_uring_sqe* sqe = io_uring_get_sqe(&ring_);
      io_uring_prep_openat_direct(sqe, p.dir_fd, p.name, O_RDONLY | (keep_access_times_ ? O_NOATIME : 0), 0, slot);
      sqe->flags |= IOSQE_IO_LINK;  // nothing more for a file that did not open
      io_uring_sqe_set_data64(sqe, k << 2 | kOpen);
      sqe = io_uring_get_sqe(&ring_);
      io_uring_prep_read(sqe, static_cast<int>(slot), p.to, p.first, 0);
      sqe->flags |= IOSQE_FIXED_FILE | IOSQE_IO_HARDLINK;  // the slot is closed even after a short read
      io_uring_sqe_set_data64(sqe, k << 2 | kFirst);
      queued += 2;
      if (p.second) {
        sqe = io_uring_get_sqe(&ring_);
        io_uring_prep_read(sqe, static_cast<int>(slot), p.to + p.first, p.second, p.second_at);
        sqe->flags |= IOSQE_FIXED_FILE | IOSQE_IO_HARDLINK;
        io_uring_sqe_set_data64(sqe, k << 2 | kSecond);
        ++queued;
      }
      sqe = io_uring_get_sqe(&ring_);
      io_uring_prep_close_direct(sqe, slot);
      io_uring_sqe_set_data64(sqe, k << 2 | kClose);
      ++queued;
    }
    // What each file's steps gave, counted as they arrive in full. Every step answers, a step after a
    // failed open too (cancelled), and all are awaited: a slot is free again only once closed.
    std::uint8_t whole[kPieceBatch] = {};
    bool unsupported = true;
    const bool ran = run(queued, [&](std::uint64_t tag, int res) {
      const std::size_t k = tag >> 2;
      switch (static_cast<Step>(tag & 3)) {
        case kOpen:
          if (res == 0) ++whole[k];
          // Files of another owner: opened plainly from now on (this one is read again, plainly).
          if (res == -EPERM) keep_access_times_ = false;
          if (res != -EINVAL && res != -EOPNOTSUPP) unsupported = false;
          break;
        case kFirst:
          if (res >= 0 && static_cast<std::uint32_t>(res) == part[k].first) ++whole[k];
          break;
        case kSecond:
          if (res >= 0 && static_cast<std::uint32_t>(res) == part[k].second) ++whole[k];
          break;
        case kClose:
          break;
      }
    });
    if (!ran) return false;
    // A kernel that has the ring but not these steps refuses every open alike.
    if (unsupported && !part.empty()) return broken();
    for (std::size_t k = 0; k < part.size(); ++k) part[k].ok = whole[k] == (part[k].second ? 3 : 2);
    return true;
  }

 private:
  // Submits the `queued` steps and hands each answer (its tag and result) to `answer`, once all are in.
  template <typename Answer>
  bool run(unsigned queued, Answer&& answer) {
    int submitted = io_uring_submit_and_wait(&ring_, queued);
    while (submitted == -EINTR) submitted = io_uring_submit_and_wait(&ring_, queued);
    if (submitted < 0) return broken();
    for (unsigned seen = 0; seen < queued;) {
      io_uring_cqe* cqe = nullptr;
      const int rc = io_uring_wait_cqe(&ring_, &cqe);
      if (rc == -EINTR) continue;
      if (rc < 0) return broken();
      answer(io_uring_cqe_get_data64(cqe), cqe->res);
      io_uring_cqe_seen(&ring_, cqe);
      ++seen;
    }
    return true;
  }

  bool broken() {
    io_uring_queue_exit(&ring_);
    ready_ = false;
    return false;
  }

  io_uring ring_{};
  bool ready_ = false;
  bool keep_access_times_ = true;  // opens without moving access times (O_NOATIME)
};

Ring& thread_ring() {
  thread_local Ring ring;
  return ring;
}

}  // namespace

int open_for_reading(int dir_fd, const char* name) {
  int fd = ::openat(dir_fd, name, O_RDONLY | O_CLOEXEC | O_NOATIME);
  if (fd < 0 && errno == EPERM) fd = ::openat(dir_fd, name, O_RDONLY | O_CLOEXEC);
  return fd;
}

std::size_t read_pieces(std::span<PieceRead> batch) {
  for (auto& p : batch) p.ok = false;
  if (ring_wanted.load(std::memory_order_relaxed)) {
    Ring& ring = thread_ring();
    for (std::size_t at = 0; at < batch.size() && ring.ready(); at += kPieceBatch)
      ring.read(batch.subspan(at, std::min(kPieceBatch, batch.size() - at)));
  }
  std::size_t by_ring = 0;
  for (auto& p : batch)
    if (p.ok) ++by_ring;
    else read_one(p);
  return by_ring;
}

bool use_read_ring(bool on) { return ring_wanted.exchange(on); }

}  // namespace sidecar
