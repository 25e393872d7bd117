// The "worker-stats" record of a batch run: per slot its file and the CPU share of its child
// process since the last record, with the batch's totals, rate and remaining time.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>

#include "batch_runner.hpp"

namespace sidecar {

class WorkerStatsMeter {
 public:
  // `describe(item, slot)` adds the item's own fields (its current file) to a slot's record.
  using Describe = std::function<void(std::size_t item, Json& slot)>;
  WorkerStatsMeter(std::size_t total, Describe describe);
  // The next record for a progress snapshot.
  Json next(const BatchProgress& progress);

 private:
  std::size_t total_;
  Describe describe_;
  std::chrono::steady_clock::time_point started_, last_;
  std::map<pid_t, std::uint64_t> ticks_;
  std::uint64_t sequence_ = 0;
};

}  // namespace sidecar
