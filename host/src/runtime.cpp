// The asynchronous runtime's two pools: command tasks and blocking work.
#include "host/runtime.hpp"

#include <pthread.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "host/log.hpp"

namespace host {

namespace {

// How long an ending pool waits for its running tasks.
constexpr std::chrono::seconds kShutdownWait{5};

// Runs one task; an exception is reported and goes no further.
void run_reported(const std::function<void()>& task, const std::string& where) {
  try {
    task();
  } catch (const std::exception& e) {
    log::diagnostic(log::Level::Error, "task on " + where + " failed: " + e.what());
  } catch (...) {
    log::diagnostic(log::Level::Error, "task on " + where + " failed");
  }
}

}  // namespace

struct TaskPool::Impl {
  std::mutex mu;
  std::condition_variable cv;
  std::condition_variable ended;
  std::deque<std::function<void()>> queue;
  std::vector<std::thread> threads;
  std::size_t idle = 0;
  std::size_t max_threads = 1;
  std::size_t live = 0;  // threads that have not returned yet
  bool stopping = false;
  bool joined = false;
  std::string name;

  void start_thread() {
    ++live;
    threads.emplace_back([this] {
      worker();
      std::lock_guard lock(mu);
      --live;
      ended.notify_all();
    });
    std::string short_name = name.substr(0, 15);
    pthread_setname_np(threads.back().native_handle(), short_name.c_str());
  }

  void worker() {
    std::unique_lock lock(mu);
    for (;;) {
      ++idle;
      cv.wait(lock, [this] { return stopping || !queue.empty(); });
      --idle;
      if (queue.empty()) return;  // stopping and drained
      auto task = std::move(queue.front());
      queue.pop_front();
      lock.unlock();
      run_reported(task, name);
      task = nullptr;  // what the task held goes before the next one starts
      lock.lock();
    }
  }
};

TaskPool::TaskPool(std::size_t min_threads, std::size_t max_threads, const char* name) : impl_(std::make_unique<Impl>()) {
  impl_->name = name;
  impl_->max_threads = max_threads < 1 ? 1 : max_threads;
  std::lock_guard lock(impl_->mu);
  for (std::size_t i = 0; i < min_threads && i < impl_->max_threads; ++i) impl_->start_thread();
}

TaskPool::~TaskPool() { shutdown(); }

void TaskPool::shutdown() {
  if (!impl_) return;
  bool all_ended;
  std::deque<std::function<void()>> dropped;  // released outside the lock
  {
    std::unique_lock lock(impl_->mu);
    if (impl_->joined) return;
    impl_->stopping = true;  // no thread starts after this, so the list is final
    impl_->cv.notify_all();
    all_ended = impl_->ended.wait_for(lock, kShutdownWait, [&] { return impl_->live == 0; });
    impl_->joined = true;
    dropped.swap(impl_->queue);  // submitted while the last threads ended
  }
  if (all_ended) {
    for (auto& t : impl_->threads) t.join();
    return;
  }
  // A task that waits for something that will never come (the event loop has ended) must not hold
  // the program's end: its thread is left to the process, with the pool's state it uses.
  log::diagnostic(log::Level::Warn, "a task on " + impl_->name + " was still running when its app ended");
  for (auto& t : impl_->threads) t.detach();
  (void)impl_.release();
}

void TaskPool::submit(std::function<void()> task) {
  if (!impl_) return;
  {
    std::lock_guard lock(impl_->mu);
    if (impl_->stopping) {
      // The pool is ending: a task still finds a thread while one drains the queue, never afterwards.
      if (impl_->joined || impl_->threads.empty()) return;
      impl_->queue.push_back(std::move(task));
      return;
    }
    impl_->queue.push_back(std::move(task));
    // Grow while every thread is busy, up to the limit (blocking work must not starve the queue).
    if (impl_->idle < impl_->queue.size() && impl_->threads.size() < impl_->max_threads) impl_->start_thread();
  }
  impl_->cv.notify_one();
}

Runtime::Runtime()
    : async_(2, std::max(4u, std::thread::hardware_concurrency()), "host-async"),
      blocking_(0, 128, "host-blocking") {}

Runtime::~Runtime() { shutdown(); }

void Runtime::spawn(std::function<void()> task) { async_.submit(std::move(task)); }
void Runtime::spawn_blocking(std::function<void()> task) { blocking_.submit(std::move(task)); }

void Runtime::shutdown() {
  // Async tasks may hand work to the blocking pool: they end first.
  async_.shutdown();
  blocking_.shutdown();
}

namespace {
void on_own_thread(std::function<void()> task) {
  std::thread([task = std::move(task)] { run_reported(task, "its own thread"); }).detach();
}
}  // namespace

void run_blocking(Runtime* runtime, std::function<void()> task) {
  if (runtime) runtime->spawn_blocking(std::move(task));
  else on_own_thread(std::move(task));
}

void run_task(Runtime* runtime, std::function<void()> task) {
  if (runtime) runtime->spawn(std::move(task));
  else on_own_thread(std::move(task));
}

}  // namespace host
