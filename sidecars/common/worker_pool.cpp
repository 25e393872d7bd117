#include "worker_pool.hpp"

#include <sched.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <exception>
#include <fstream>
#include <future>
#include <string>
#include <memory>

namespace sidecar {

std::size_t WorkerPool::default_size() {
  // The processors this process may run on, which can be fewer than the machine has.
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  if (::sched_getaffinity(0, sizeof allowed, &allowed) == 0 && CPU_COUNT(&allowed) > 0)
    return static_cast<std::size_t>(CPU_COUNT(&allowed));
  unsigned n = std::thread::hardware_concurrency();
  return n == 0 ? 1 : n;
}

std::uint64_t available_memory_bytes() {
  std::ifstream in("/proc/meminfo");
  for (std::string line; std::getline(in, line);)
    if (line.rfind("MemAvailable:", 0) == 0) return std::strtoull(line.c_str() + 13, nullptr, 10) * 1024;  // given in KiB
  return 0;
}

WorkerPool::WorkerPool(std::size_t workers) {
  if (workers == 0) workers = 1;
  for (std::size_t i = 0; i < workers; ++i) threads_.emplace_back([this] { loop(); });
}

WorkerPool::~WorkerPool() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  for (auto& t : threads_) t.join();
}

void WorkerPool::submit(std::function<void()> task) {
  {
    std::lock_guard lock(mu_);
    queue_.push_back(std::move(task));
  }
  cv_.notify_one();
}

namespace {
// The pool the calling thread works for, if any.
thread_local const WorkerPool* t_working_for = nullptr;
}  // namespace

void WorkerPool::loop() {
  t_working_for = this;
  for (;;) {
    std::function<void()> task;
    {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
      if (queue_.empty()) return;
      task = std::move(queue_.front());
      queue_.pop_front();
    }
    try {
      task();
    } catch (...) {
    }
  }
}

void WorkerPool::run_all(std::size_t count, const std::function<void(std::size_t)>& f, std::size_t workers) {
  if (count == 0) return;
  // Asked from one of this pool's own tasks: done right here, as waiting for the pool there could
  // wait for good (every worker waiting for work queued behind it).
  if (t_working_for == this) {
    for (std::size_t i = 0; i < count; ++i) {
      try {
        f(i);
      } catch (...) {
      }
    }
    return;
  }
  // One task per worker, each taking the next index until none is left: a task per index cost a
  // queue entry, an allocation and a wake-up each, more than hashing a small file.
  struct Batch {
    std::atomic<std::size_t> next{0};
    std::mutex mu;
    std::condition_variable cv;
    std::size_t running;
  };
  auto batch = std::make_shared<Batch>();
  const std::size_t tasks = std::min(count, workers == 0 ? size() : std::min(workers, size()));
  batch->running = tasks;
  for (std::size_t t = 0; t < tasks; ++t) {
    submit([batch, count, &f] {
      for (std::size_t i; (i = batch->next++) < count;) {
        try {
          f(i);
        } catch (...) {
        }
      }
      std::lock_guard lock(batch->mu);
      if (--batch->running == 0) batch->cv.notify_all();
    });
  }
  std::unique_lock lock(batch->mu);
  batch->cv.wait(lock, [&] { return batch->running == 0; });
}

void WorkerPool::run_ordered(std::size_t count, std::size_t batch, const std::function<void(std::size_t)>& f,
                             const std::function<void(std::size_t)>& ready, std::size_t workers) {
  if (count == 0) return;
  // Set when f(i) has returned (or thrown), so the waiting side never waits for good. Only the one
  // index the caller waits for wakes it: a wake-up per index cost more than the work of a small file.
  std::unique_ptr<std::atomic<bool>[]> returned(new std::atomic<bool>[count]());
  std::atomic<std::size_t> wanted{count};
  std::mutex mu;
  std::condition_variable cv;
  auto work = std::async(std::launch::async, [&] {
    run_all(count, [&](std::size_t i) {
      struct Mark {
        std::size_t i;
        std::atomic<bool>& flag;
        std::atomic<std::size_t>& wanted;
        std::mutex& mu;
        std::condition_variable& cv;
        ~Mark() {
          flag.store(true);
          if (wanted.load() == i) {
            std::lock_guard lock(mu);
            cv.notify_one();
          }
        }
      } mark{i, returned[i], wanted, mu, cv};
      f(i);
    }, workers);
  });
  auto wait_for = [&](std::size_t i) {
    if (returned[i].load()) return;
    std::unique_lock lock(mu);
    wanted.store(i);
    cv.wait(lock, [&] { return returned[i].load(); });
  };
  for (std::size_t handed = 0; handed < count;) {
    std::size_t end = std::min(count, handed + std::max<std::size_t>(batch, 1));
    for (; handed < end; ++handed) wait_for(handed);
    while (handed < count && returned[handed].load()) ++handed;
    ready(handed);
  }
  work.get();
}

WorkerPool& shared_pool() {
  static WorkerPool pool;
  return pool;
}

void run_shares(std::size_t count, std::size_t share, const std::function<void(std::size_t, std::size_t)>& f) {
  share = std::max<std::size_t>(share, 1);
  const std::size_t shares = (count + share - 1) / share;
  if (shares == 0) return;
  // The calling thread takes shares too, so the work goes on at its own pace when the pool is busy
  // with other work; a worker that comes to it late finds nothing left and touches nothing of it.
  struct State {
    std::atomic<std::size_t> next{0};
    std::size_t left = 0;
    std::mutex mu;
    std::condition_variable cv;
    std::exception_ptr failure;
    const std::function<void(std::size_t, std::size_t)>* f = nullptr;
  };
  auto state = std::make_shared<State>();
  state->left = shares;
  state->f = &f;
  auto work = [state, shares, share, count] {
    for (std::size_t s; (s = state->next++) < shares;) {
      std::exception_ptr failure;
      try {
        (*state->f)(s * share, std::min(count, (s + 1) * share));
      } catch (...) {
        failure = std::current_exception();
      }
      std::lock_guard lock(state->mu);
      if (failure && !state->failure) state->failure = failure;
      if (--state->left == 0) state->cv.notify_all();
    }
  };
  for (std::size_t helpers = std::min(shared_pool().size(), shares - 1); helpers > 0; --helpers) shared_pool().submit(work);
  work();
  std::unique_lock lock(state->mu);
  state->cv.wait(lock, [&] { return state->left == 0; });
  if (state->failure) std::rethrow_exception(state->failure);
}

}  // namespace sidecar
