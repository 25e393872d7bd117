// The asynchronous runtime's two pools: command tasks and blocking work.
#include "host/runtime.hpp"

#include <pthread.h>

#include <condition_variable>
#include <cstdio>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace host {

struct TaskPool::Impl {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::function<void()>> queue;
  std::vector<std::thread> threads;
  std::size_t idle = 0;
  std::size_t max_threads = 1;
  bool stopping = false;
  std::string name;

  void start_thread() {
    threads.emplace_back([this] { worker(); });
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
      try {
        task();
      } catch (const std::exception& e) {
        std::fprintf(stderr, "vorn-suite-shell: task on %s failed: %s\n", name.c_str(), e.what());
      } catch (...) {
        std::fprintf(stderr, "vorn-suite-shell: task on %s failed\n", name.c_str());
      }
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

TaskPool::~TaskPool() {
  {
    std::lock_guard lock(impl_->mu);
    impl_->stopping = true;
  }
  impl_->cv.notify_all();
  for (auto& t : impl_->threads) t.join();
}

void TaskPool::submit(std::function<void()> task) {
  {
    std::lock_guard lock(impl_->mu);
    impl_->queue.push_back(std::move(task));
    // Grow while every thread is busy, up to the limit (blocking work must not starve the queue).
    if (impl_->idle < impl_->queue.size() && impl_->threads.size() < impl_->max_threads) impl_->start_thread();
  }
  impl_->cv.notify_one();
}

Runtime::Runtime()
    : async_(2, std::max(4u, std::thread::hardware_concurrency()), "vorn-async"),
      blocking_(0, 128, "vorn-blocking") {}

Runtime& Runtime::shared() {
  // Never destroyed: tasks may still run while the process ends.
  static Runtime* runtime = new Runtime();
  return *runtime;
}

void Runtime::spawn(std::function<void()> task) { async_.submit(std::move(task)); }
void Runtime::spawn_blocking(std::function<void()> task) { blocking_.submit(std::move(task)); }

}  // namespace host
