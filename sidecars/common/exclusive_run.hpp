// One run at a time: an engine's "running" flag held for a scope, refused while another holds it.
#pragma once

#include <mutex>
#include <string>

#include "protocol.hpp"

namespace sidecar {

class ExclusiveRun {
 public:
  // Sets `flag` (guarded by `mu`), or throws CommandError{busy} when it is already set.
  ExclusiveRun(std::mutex& mu, bool& flag, const std::string& busy) : mu_(mu), flag_(flag) {
    std::lock_guard lock(mu_);
    if (flag_) throw CommandError{busy};
    flag_ = true;
  }
  ~ExclusiveRun() {
    std::lock_guard lock(mu_);
    flag_ = false;
  }
  ExclusiveRun(const ExclusiveRun&) = delete;
  ExclusiveRun& operator=(const ExclusiveRun&) = delete;

 private:
  std::mutex& mu_;
  bool& flag_;
};

}  // namespace sidecar
