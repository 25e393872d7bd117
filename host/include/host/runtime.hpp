// The asynchronous runtime: a task pool for async commands and a blocking pool for file work.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>

namespace host {

// A set of worker threads running submitted tasks in order of submission.
// `submit` may be called from any thread; a task must not throw (exceptions are caught and dropped).
class TaskPool {
 public:
  TaskPool(std::size_t min_threads, std::size_t max_threads, const char* name);
  ~TaskPool();  // shutdown()
  TaskPool(const TaskPool&) = delete;
  TaskPool& operator=(const TaskPool&) = delete;

  void submit(std::function<void()> task);
  // Runs the tasks already queued, waits for every thread to end, and drops tasks submitted from then
  // on. Idempotent; never from a thread of the pool.
  void shutdown();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The runtime of one app, owned by it. The app shuts it down before it releases anything a task may
// use (its states, plugins, resources and web views), so a task never outlives what it touches.
class Runtime {
 public:
  Runtime();
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // Runs `task` on the async pool (command tasks). Any thread.
  void spawn(std::function<void()> task);
  // Runs `task` on the blocking pool (file and process work that may wait). Any thread.
  void spawn_blocking(std::function<void()> task);
  // Finishes the queued tasks, waits for the running ones and refuses new ones (see TaskPool).
  void shutdown();

 private:
  TaskPool async_;
  TaskPool blocking_;
};

// Runs `task` on `runtime`'s blocking pool or, without a runtime (a part driven by a test on its own,
// outside any app), on a thread of its own.
void run_blocking(Runtime* runtime, std::function<void()> task);
// The same on the async pool.
void run_task(Runtime* runtime, std::function<void()> task);

}  // namespace host
