// The asynchronous runtime: a task pool for async commands and a blocking pool for file work.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>

namespace host {

// A fixed set of worker threads running submitted tasks in order of submission.
// `submit` may be called from any thread; a task must not throw (exceptions are caught and dropped).
class TaskPool {
 public:
  TaskPool(std::size_t min_threads, std::size_t max_threads, const char* name);
  ~TaskPool();  // waits for queued tasks to finish
  TaskPool(const TaskPool&) = delete;
  TaskPool& operator=(const TaskPool&) = delete;

  void submit(std::function<void()> task);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The process-wide runtime, created on first use; lives until the process ends.
class Runtime {
 public:
  static Runtime& shared();

  // Runs `task` on the async pool (command tasks). Any thread.
  void spawn(std::function<void()> task);
  // Runs `task` on the blocking pool (file and process work that may wait). Any thread.
  void spawn_blocking(std::function<void()> task);

 private:
  Runtime();
  TaskPool async_;
  TaskPool blocking_;
};

}  // namespace host
