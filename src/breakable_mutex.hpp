// A mutex that breaks for good when a holder leaves it by an exception: the data it guards may be
// half-changed, so every later holder is told and decides what to do without it.
#pragma once

#include <atomic>
#include <exception>
#include <mutex>

class BreakableMutex {
 public:
  bool broken() const { return broken_.load(); }

 private:
  friend class BreakableLock;
  std::mutex mu_;
  std::atomic<bool> broken_{false};
};

// Holds a BreakableMutex for one scope. A scope left by an exception breaks the mutex.
class BreakableLock {
 public:
  explicit BreakableLock(BreakableMutex& m) : m_(m), lock_(m.mu_), exceptions_(std::uncaught_exceptions()) {}
  ~BreakableLock() {
    if (std::uncaught_exceptions() > exceptions_) m_.broken_.store(true);
  }
  BreakableLock(const BreakableLock&) = delete;
  BreakableLock& operator=(const BreakableLock&) = delete;

  // Whether the mutex was broken when this lock took it (or is broken now).
  bool broken() const { return m_.broken_.load(); }

 private:
  BreakableMutex& m_;
  std::lock_guard<std::mutex> lock_;
  int exceptions_;
};
