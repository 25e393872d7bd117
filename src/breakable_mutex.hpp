// A mutex that remembers an abnormal end of its holder: a holder left by an exception may have left
// the data it guards half-changed, so the mutex stays broken for the life of the process and every
// later acquisition fails with the caller's error instead of reading that data.
#pragma once

#include <atomic>
#include <exception>
#include <mutex>
#include <utility>

#include "host/result.hpp"

namespace vorn {

class BreakableMutex {
 public:
  // Holds the mutex until it ends; an end while an exception unwinds through the holder breaks it.
  class Hold {
   public:
    Hold(Hold&& o) noexcept : m_(std::exchange(o.m_, nullptr)), exceptions_(o.exceptions_) {}
    Hold& operator=(Hold&&) = delete;
    ~Hold() {
      if (!m_) return;
      if (std::uncaught_exceptions() > exceptions_) m_->broken_.store(true);
      m_->mutex_.unlock();
    }

   private:
    friend class BreakableMutex;
    explicit Hold(BreakableMutex* m) : m_(m), exceptions_(std::uncaught_exceptions()) {}
    BreakableMutex* m_;
    int exceptions_;
  };

  // Waits for the mutex; a broken one is released at once and fails with `broken_error`.
  host::Result<Hold> acquire(const char* broken_error) {
    mutex_.lock();
    if (broken_.load()) {
      mutex_.unlock();
      return host::make_error(broken_error);
    }
    return Hold(this);
  }
  bool broken() const { return broken_.load(); }

 private:
  std::mutex mutex_;
  std::atomic<bool> broken_{false};
};

}  // namespace vorn
