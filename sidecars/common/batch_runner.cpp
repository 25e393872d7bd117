/*
 * Runs a batch's items on a pool of worker threads, giving each running item a numbered slot whose
 * state (item, child process, progress) pause, progress reports and cancellation all work from.
 * That state is guarded by one mutex, mu_, and a condition variable holds items back during a
 * pause. A job reports through its BatchItem, which writes into the runner's slot. Pause and
 * resume reach runners by group name through a global table that lists a runner only while run()
 * is working. A separate ticker thread turns changes into progress reports.
 */
#include "batch_runner.hpp"

#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <map>
#include <set>
#include <thread>

#include "worker_pool.hpp"

namespace sidecar {

namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;

// Taken before a runner's mu_ (pause_group calls pause with it held), so it must not be requested
// while mu_ is held. The pointers are not owned: run() removes its entry before it returns.
std::mutex g_groups_mu;
std::multimap<std::string, BatchRunner*> g_groups;

}  // namespace

// --- items -------------------------------------------------------------------------------------------

void BatchItem::progress(double fraction) {
  // Written as a negation so that NaN, which fails every comparison, also becomes 0.
  if (!(fraction >= 0)) fraction = 0;
  if (fraction > 1) fraction = 1;
  std::lock_guard lock(runner_.mu_);
  runner_.slots_[slot_].fraction = fraction;
  runner_.dirty_ = true;
}

const CancelToken* BatchItem::cancel_token() const { return runner_.options_.cancel; }

// Also evaluated inside the pause wait, with mu_ held, so it must not take that mutex.
bool BatchItem::cancelled() const { return runner_.options_.cancel && runner_.options_.cancel->cancelled(); }

bool BatchItem::wait_while_paused() {
  std::unique_lock lock(runner_.mu_);
  // A cancel ends the wait even when the batch stays paused.
  runner_.cv_.wait(lock, [&] { return !runner_.paused_ || cancelled(); });
  return cancelled();
}

void BatchItem::attach_process(pid_t pid) {
  // Storing the pid and checking paused_ under one lock leaves no gap: a pause either finds the
  // pid in the slot or is already visible here.
  std::lock_guard lock(runner_.mu_);
  runner_.slots_[slot_].pid = pid;
  // A process started during a pause waits with the rest.
  if (pid > 0 && runner_.paused_) ::kill(-pid, SIGSTOP);
  runner_.dirty_ = true;
}

void BatchItem::working_in_process(bool done) {
  std::lock_guard lock(runner_.mu_);
  // Records the calling thread, so it must be called from the thread that does the work.
  runner_.slots_[slot_].thread = done ? -1 : static_cast<pid_t>(::gettid());
  runner_.dirty_ = true;
}

// --- the runner --------------------------------------------------------------------------------------

void BatchRunner::signal_slots(int sig) {
  // A negative pid signals the whole process group. The check for a positive pid matters: an idle
  // slot holds -1, which negated would address process 1.
  for (const auto& s : slots_)
    if (s.pid > 0) ::kill(-s.pid, sig);
}

bool BatchRunner::pause() {
  std::lock_guard lock(mu_);
  if (!running_ || paused_) return false;
  paused_ = true;
  pause_since_ = std::chrono::steady_clock::now();
  signal_slots(SIGSTOP);
  dirty_ = true;
  cv_.notify_all();
  return true;
}

bool BatchRunner::resume() {
  std::lock_guard lock(mu_);
  if (!running_ || !paused_) return false;
  paused_ = false;
  paused_total_ms_ += std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - pause_since_).count();
  signal_slots(SIGCONT);
  dirty_ = true;
  cv_.notify_all();
  return true;
}

bool BatchRunner::paused() const {
  std::lock_guard lock(mu_);
  return paused_;
}

std::int64_t BatchRunner::paused_ms() const {
  std::lock_guard lock(mu_);
  // Includes a pause still under way: 200 ms from earlier pauses and 50 ms of the current one give
  // 250. It takes mu_, so callers must not hold it.
  auto total = paused_total_ms_;
  if (paused_) total += std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - pause_since_).count();
  return total;
}

BatchProgress BatchRunner::snapshot() const {
  std::lock_guard lock(mu_);
  return snapshot_locked();
}

BatchProgress BatchRunner::snapshot_locked() const {
  BatchProgress p;
  p.total = total_;
  p.finished = finished_;
  p.completed = counts_[static_cast<int>(ItemStatus::Completed)];
  p.failed = counts_[static_cast<int>(ItemStatus::Failed)];
  p.skipped = counts_[static_cast<int>(ItemStatus::Skipped)];
  p.cancelled = counts_[static_cast<int>(ItemStatus::Cancelled)];
  p.paused = paused_;
  p.slots = slots_;
  // Running items count by their fraction: with 4 items, 1 finished and two at 0.5 and 0.25, the
  // result is 1.75 / 4 = 0.4375. An empty batch counts as complete.
  double done = static_cast<double>(finished_);
  for (const auto& s : slots_)
    if (s.item) done += s.fraction;
  p.fraction = total_ == 0 ? 1.0 : std::min(1.0, done / static_cast<double>(total_));
  return p;
}

std::size_t BatchRunner::pause_group(const std::string& group) {
  std::lock_guard lock(g_groups_mu);
  std::size_t n = 0;
  for (auto [it, end] = g_groups.equal_range(group); it != end; ++it) n += it->second->pause() ? 1 : 0;
  return n;
}

std::size_t BatchRunner::resume_group(const std::string& group) {
  std::lock_guard lock(g_groups_mu);
  std::size_t n = 0;
  for (auto [it, end] = g_groups.equal_range(group); it != end; ++it) n += it->second->resume() ? 1 : 0;
  return n;
}

std::vector<BatchRecord> BatchRunner::run(std::size_t count, const Job& job) {
  // No more slots than items, but at least one: 8 slots for 3 items give 3, and an empty batch
  // gives 1.
  const std::size_t slot_count = std::max<std::size_t>(1, std::min(options_.slots, std::max<std::size_t>(count, 1)));
  {
    std::lock_guard lock(mu_);
    running_ = true;
    paused_ = false;
    total_ = count;
    finished_ = 0;
    std::fill(std::begin(counts_), std::end(counts_), 0);
    slots_.assign(slot_count, {});
    for (std::size_t i = 0; i < slot_count; ++i) slots_[i].slot = i;
    records_.assign(count, {});
    for (std::size_t i = 0; i < count; ++i) records_[i].index = i;
  }
  // Listed only after the state above is reset, so that a group pause finds running_ set and is
  // not wiped by the reset.
  if (!options_.group.empty()) {
    std::lock_guard lock(g_groups_mu);
    g_groups.emplace(options_.group, this);
  }
  std::size_t wake_hook = static_cast<std::size_t>(-1);
  auto* token = const_cast<CancelToken*>(options_.cancel);
  // Taking mu_ keeps the wake-up from falling between a paused item's check for cancellation and
  // its going to sleep.
  if (token) wake_hook = token->add_hook([this] {
    std::lock_guard lock(mu_);
    cv_.notify_all();
  });

  // Coalesced progress from a thread of its own, so a slow reader never holds up a slot.
  std::atomic<bool> ticking{true};
  std::mutex tick_mu;
  std::condition_variable tick_cv;
  std::thread ticker;
  if (options_.on_progress) {
    ticker = std::thread([&] {
      std::unique_lock tick_lock(tick_mu);
      while (ticking.load()) {
        tick_cv.wait_for(tick_lock, options_.progress_interval);
        if (!ticking.load()) break;
        BatchProgress p;
        {
          std::lock_guard lock(mu_);
          if (!dirty_) continue;
          dirty_ = false;
          p = snapshot_locked();
        }
        // Called without mu_, so the callback can query or pause the runner and does not block the
        // items.
        options_.on_progress(p);
      }
    });
  }

  std::mutex free_mu;
  std::vector<std::size_t> free_slots;
  // Filled from the highest down, since slots are taken from the back: slot 0 goes first.
  for (std::size_t i = slot_count; i-- > 0;) free_slots.push_back(i);
  std::mutex record_mu;  // records are reported one at a time

  WorkerPool pool(slot_count);
  pool.run_all(count, [&](std::size_t index) {
    std::size_t slot;
    {
      std::lock_guard lock(free_mu);
      // Relies on the pool running at most slot_count jobs at once; otherwise the list could be
      // empty here.
      slot = free_slots.back();
      free_slots.pop_back();
    }
    BatchItem item(*this, index, slot);
    BatchRecord record;
    record.index = index;
    record.slot = slot;
    if (!item.wait_while_paused()) {
      {
        std::lock_guard lock(mu_);
        slots_[slot].item = index;
        slots_[slot].fraction = 0;
        dirty_ = true;
      }
      auto began = Clock::now();
      auto paused_before = paused_ms();
      ItemOutcome outcome;
      try {
        outcome = job(item);
      } catch (const CommandError& e) {
        outcome = {ItemStatus::Failed, e.message, {}};
      } catch (const std::exception& e) {
        outcome = {ItemStatus::Failed, e.what(), {}};
      }
      // Only failures are relabelled: an item that completed despite the cancel stays Completed.
      if (outcome.status == ItemStatus::Failed && item.cancelled()) outcome.status = ItemStatus::Cancelled;
      record.status = outcome.status;
      record.detail = std::move(outcome.detail);
      record.data = std::move(outcome.data);
      // Pauses during the job are subtracted: 900 ms elapsed with 300 ms paused is recorded as
      // 600.
      record.duration_ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - began).count() -
                           (paused_ms() - paused_before);
    } else {
      record.status = ItemStatus::NotStarted;
      record.detail = "Cancelled before it started.";
    }
    {
      // The slot is cleared before it goes back on the free list, or this could wipe the next
      // item's state. Clearing it and raising finished_ under one lock keeps a snapshot from
      // counting the item twice or not at all.
      std::lock_guard lock(mu_);
      slots_[slot].item.reset();
      slots_[slot].pid = -1;
      slots_[slot].thread = -1;
      slots_[slot].fraction = 0;
      ++finished_;
      // NotStarted items are counted as finished too, though the progress has no separate figure
      // for them.
      ++counts_[static_cast<int>(record.status)];
      records_[index] = record;
      dirty_ = true;
    }
    {
      std::lock_guard lock(free_mu);
      free_slots.push_back(slot);
    }
    if (options_.on_record) {
      // Records arrive in order of finishing, not of index, and a slow callback delays the other
      // workers' reports.
      std::lock_guard lock(record_mu);
      options_.on_record(record);
    }
  });

  if (token) token->remove_hook(wake_hook);
  if (!options_.group.empty()) {
    std::lock_guard lock(g_groups_mu);
    for (auto [it, end] = g_groups.equal_range(options_.group); it != end; ++it)
      if (it->second == this) {
        g_groups.erase(it);
        break;
      }
  }
  BatchProgress last;
  std::vector<BatchRecord> records;
  {
    std::lock_guard lock(mu_);
    running_ = false;
    paused_ = false;
    last = snapshot_locked();
    records.swap(records_);
  }
  if (ticker.joinable()) {
    {
      // The ticker holds tick_mu except while waiting, so the flag cannot change between its check
      // and its wait, which would lose the notification.
      std::lock_guard tick_lock(tick_mu);
      ticking.store(false);
    }
    tick_cv.notify_all();
    ticker.join();
  }
  // Sent after the ticker has been joined, so this last report never overlaps or precedes an
  // earlier one.
  if (options_.on_progress) options_.on_progress(last);
  return records;
}

void add_run_controls(Server& server, const std::string& group) {
  server.add("pause_conversion", [group](const Json&, CommandContext&) -> Json {
    if (BatchRunner::pause_group(group) == 0) throw CommandError{"No conversion is running, or it is already paused."};
    return {{"paused", true}};
  });
  server.add("resume_conversion", [group](const Json&, CommandContext&) -> Json {
    if (BatchRunner::resume_group(group) == 0) throw CommandError{"No paused conversion to resume."};
    return {{"resumed", true}};
  });
  // Cancels through the server's cancel groups, not the table of runners. With nothing to cancel
  // it answers false, where pause and resume raise an error.
  server.add("cancel_conversion", [&server, group](const Json& p, CommandContext&) -> Json {
    std::string reason = Payload(p).optional_text("reason").value_or("user-cancel");
    return {{"cancelled", server.cancel_group(group, reason) > 0}};
  });
}

}  // namespace sidecar
