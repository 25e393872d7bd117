// Runs the items of a batch (one output each: a conversion, a resize) on a fixed number of slots, with
// coalesced progress, pause and resume (items wait; a slot's child process group is stopped and
// continued), cancellation through the command's cancel token, and one result record per item.
// Outputs are written under a temporary name beside the final one and renamed only when they are
// complete (PendingOutput), so a kill at any moment leaves no partial file under a final name.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "pending_output.hpp"
#include "protocol.hpp"

namespace sidecar {

enum class ItemStatus { Completed, Failed, Skipped, Cancelled, NotStarted };

// What a job answers for its item.
struct ItemOutcome {
  ItemStatus status = ItemStatus::Completed;
  std::string detail;
  Json data;  // the job's own fields for its record
};

struct BatchRecord {
  std::size_t index = 0;
  ItemStatus status = ItemStatus::NotStarted;
  std::string detail;
  Json data;
  std::size_t slot = 0;
  std::int64_t duration_ms = 0;  // running time, pauses excluded
};

struct SlotState {
  std::size_t slot = 0;
  std::optional<std::size_t> item;  // the item it works on
  pid_t pid = -1;                    // its child process, when it runs one
  pid_t thread = -1;                 // the engine's own thread doing the work, when it works in-process
  double fraction = 0;               // of that item
};

struct BatchProgress {
  std::size_t total = 0, finished = 0, completed = 0, failed = 0, skipped = 0, cancelled = 0;
  double fraction = 0;  // of the whole batch, counting the running items' parts
  bool paused = false;
  std::vector<SlotState> slots;
};

class BatchRunner;

// One item as its job sees it.
class BatchItem {
 public:
  std::size_t index() const { return index_; }
  std::size_t slot() const { return slot_; }
  // The item's own progress, 0..1.
  void progress(double fraction);
  const CancelToken* cancel_token() const;
  bool cancelled() const;
  // Blocks while the batch is paused; in-process work calls it between steps. True when cancelled.
  bool wait_while_paused();
  // The child process the item runs now (the leader of its own process group), -1 when it ended:
  // a pause stops that group and a resume continues it.
  void attach_process(pid_t pid);
  // The item's work runs in the calling thread of this process (between steps it calls
  // wait_while_paused); `done` when that work is over. Its processor use is then the slot's.
  void working_in_process(bool done = false);

 private:
  friend class BatchRunner;
  BatchItem(BatchRunner& runner, std::size_t index, std::size_t slot) : runner_(runner), index_(index), slot_(slot) {}
  BatchRunner& runner_;
  std::size_t index_, slot_;
};

struct BatchOptions {
  std::size_t slots = 1;
  // Progress is reported at most once per interval while something changed, and once at the end.
  std::chrono::milliseconds progress_interval{250};
  std::function<void(const BatchProgress&)> on_progress;
  // Each finished item's record, one at a time, as it finishes.
  std::function<void(const BatchRecord&)> on_record;
  const CancelToken* cancel = nullptr;
  // While it runs the batch can be paused and resumed by this name (see pause_group).
  std::string group;
};

class BatchRunner {
 public:
  using Job = std::function<ItemOutcome(BatchItem&)>;
  explicit BatchRunner(BatchOptions options) : options_(std::move(options)) {}
  BatchRunner(const BatchRunner&) = delete;
  BatchRunner& operator=(const BatchRunner&) = delete;

  // Runs job(item) for items 0 .. count - 1, at most `slots` at once, in order of index, and
  // returns the records by index. Items not started before a cancel are NotStarted; a job that
  // throws fails its item with the exception's text; a failure after a cancel counts as cancelled.
  std::vector<BatchRecord> run(std::size_t count, const Job& job);

  // False when the batch is not running or already in that state.
  bool pause();
  bool resume();
  bool paused() const;
  BatchProgress snapshot() const;

  // Pause or resume every running batch of the group; answers how many changed.
  static std::size_t pause_group(const std::string& group);
  static std::size_t resume_group(const std::string& group);

 private:
  friend class BatchItem;
  void signal_slots(int sig);  // with mu_ held
  BatchProgress snapshot_locked() const;
  std::int64_t paused_ms() const;  // time spent paused so far

  BatchOptions options_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool running_ = false;
  bool paused_ = false;
  bool dirty_ = false;
  std::chrono::steady_clock::time_point pause_since_{};
  std::int64_t paused_total_ms_ = 0;
  std::size_t total_ = 0;
  std::vector<SlotState> slots_;
  std::vector<BatchRecord> records_;
  std::size_t finished_ = 0;
  std::size_t counts_[5] = {0, 0, 0, 0, 0};
};

// pause_conversion, resume_conversion and cancel_conversion {reason} over the runs of `group` (the
// batch group and cancel group the run command was added with).
void add_run_controls(Server& server, const std::string& group);

}  // namespace sidecar
