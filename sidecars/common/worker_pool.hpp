// A fixed pool of worker threads, one per processor, for the media work of a command (probing files,
// hashing). Tasks run in submission order; `run_all` waits for a batch.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <type_traits>
#include <vector>

namespace sidecar {

class WorkerPool {
 public:
  explicit WorkerPool(std::size_t workers = default_size());
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // The number of processors the process may run on, at least 1.
  static std::size_t default_size();
  std::size_t size() const { return threads_.size(); }

  void submit(std::function<void()> task);
  // Runs f(0) .. f(count - 1) on the pool and waits until all have returned (on the calling thread,
  // one after another, when that is one of the pool's own). Exceptions are the callee's business: a
  // task that throws is ended quietly. At most `workers` of the pool's threads take part (0: all of
  // them).
  void run_all(std::size_t count, const std::function<void(std::size_t)>& f, std::size_t workers = 0);
  // Runs f(0) .. f(count - 1) on the pool like run_all while the calling thread takes the results in
  // order: ready(n) is called whenever the first n have returned, n growing by at least `batch` (or
  // to count) each time, the last call with n = count. When ready throws, the pool's tasks are waited
  // for before the exception leaves. `workers` as for run_all: fewer leave the caller a processor
  // for work of its own in `ready`.
  void run_ordered(std::size_t count, std::size_t batch, const std::function<void(std::size_t)>& f,
                   const std::function<void(std::size_t)>& ready, std::size_t workers = 0);

 private:
  void loop();
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

// The memory the system could give without swapping, in bytes; 0 when it cannot be read.
std::uint64_t available_memory_bytes();

// The process's one pool.
WorkerPool& shared_pool();

// Runs f(begin, end) over 0 .. count - 1 in shares of `share` indexes, on the calling thread and the
// shared pool's workers that are free, and waits; the first exception a share throws is thrown here.
void run_shares(std::size_t count, std::size_t share, const std::function<void(std::size_t, std::size_t)>& f);

// Lets go of `value` on the shared pool: freeing what lists every file of a library (an answer) takes
// about as long as writing it, and the caller need not wait for that.
template <class T>
void release_on_pool(T&& value) {
  static_assert(!std::is_lvalue_reference_v<T>, "hand the value over (std::move), or it is copied first");
  auto held = std::make_shared<std::decay_t<T>>(std::forward<T>(value));
  shared_pool().submit([held]() mutable { held.reset(); });
}

}  // namespace sidecar
