// The converting run every engine shares: one run at a time, the run kept on disk (its record and its
// finished rows, so an interrupted run is listed and resumed without converting again what it had
// finished), the output rule checked for every row, the rows on the batch runner's slots, progress and
// worker statistics as events, one line per row in the module's log, and one result record. An engine
// supplies a driver: its rows as it planned them and how one row is encoded.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "batch_runner.hpp"
#include "protocol.hpp"
#include "run_record.hpp"

namespace sidecar {

inline constexpr const char* kKeptFromInterruptedRun = "Converted before the run was interrupted; kept as it is.";
inline constexpr const char* kNotStarted = "Not started: the run was stopped.";
inline constexpr const char* kCancelledWhileConverting = "Cancelled while converting; nothing was saved.";

// One row of a run as its engine planned it.
struct ConvertRow {
  std::string input{};
  std::string output{};  // the planned final name
  // The run's output folder, which must hold the output; empty: only a link at the output is refused.
  std::string folder{};
  std::string label{};   // the output format, shown in the worker slots
  bool converts = true;  // false: the plan skipped or refused the row; the driver answers for it alone
  // An output an earlier run made for this row, kept as it is (a resume finds its own).
  std::string kept{};
  std::string kept_detail = kKeptFromInterruptedRun;
  Json record{};  // the row as the run's record keeps it, for a resume
};

// A row's outcome as a driver answers it.
struct RowOutcome {
  ItemStatus status = ItemStatus::Completed;
  std::string detail;
  std::string output;  // the file written, under its final name
  std::uint64_t input_bytes = 0, output_bytes = 0;
  Json data;  // the row's result record in the engine's own fields (status and detail are set for it)
};

class ConvertDriver {
 public:
  virtual ~ConvertDriver() = default;
  // The rows of the run, planned once before it starts.
  virtual std::vector<ConvertRow> plan() = 0;
  // The slots to run on, once the rows and the outputs kept from an earlier run are known; asked
  // before the run's record is made, so a driver that cannot run throws here.
  virtual std::size_t slots(const std::vector<ConvertRow>& rows) = 0;
  // The row's result record before it ran (also that of a row the run never started).
  virtual Json base(std::size_t index) const = 0;
  // Encodes a row that converts, or answers for one that does not; `item` is its batch item.
  virtual RowOutcome encode(std::size_t index, BatchItem& item) = 0;
  // The record of a row whose output an earlier run made and that is kept: by default its base record
  // with the output under `output_field()` and its size as "outputBytes".
  virtual Json kept(std::size_t index, const std::string& output, std::uint64_t bytes) const {
    Json row = base(index);
    row[output_field()] = output;
    row["outputBytes"] = bytes;
    return row;
  }
  virtual const char* output_field() const { return "output"; }
  // The row's own fields in a worker slot and in a progress event while it runs.
  virtual void describe(std::size_t, Json&) const {}
  // A row's final record as the run records it (an engine may remember its output, or stop the run).
  virtual void recorded(std::size_t, const Json&, CommandContext&) {}
  // The engine's own fields of the run's answer (before the store closes the run).
  virtual void answer(Json&) {}
};

// How the engine's page hears of a run.
struct ConvertEvents {
  std::string progress = "convert-progress";
  // The progress event once per finished row carrying it as "item"; else on every progress report,
  // with the run's fraction, whether it is paused and the first running row.
  bool per_row = false;
  // Progress reports carry "phase" and a growing "sequence", and both events the run's attempt id.
  bool phased = false;
};

// Where a run is kept while it runs, so that it outlives the engine: by default its record in the
// engine's runs folder (RunRecord); an engine that keeps its runs in a shape of its own supplies its store.
class ConvertStore {
 public:
  virtual ~ConvertStore() = default;
  // The run's id ("" when it is not kept).
  virtual std::string id() const = 0;
  // A row's final record, with the file it wrote when it completed one; any one thread at a time.
  virtual void row_done(std::size_t index, const Json& record, const std::string& output) = 0;
  // The run ended, cancelled or not, with its counts {completed, failed, skipped}.
  virtual void close(bool cancelled, const Json& counts) = 0;
  // The engine is shutting down (the app closes) with the run under way: the run is left as running
  // by this engine, which reads as interrupted once the engine is gone, to be resumed.
  virtual void leave_running() {}
};

struct ConvertRequest {
  std::string attempt_id{};
  bool dry_run = false;
  Json record{};  // what the run's record keeps of the request; "rows" is added from the planned rows
  const StoredRun* resumed = nullptr;  // the interrupted run this run resumes
  // The engine's own store, opened once the run may start (after the busy check and the slots), or
  // null for the run record. Not used by a dry run.
  std::function<std::unique_ptr<ConvertStore>()> store{};
  std::string log_id{};  // the run's id in the module's log; the attempt's when empty
};

class ConvertService {
 public:
  // `module` names the engine's runs folder and log ("pictures", "video"); `group` is the batch group
  // the run is paused and resumed by; `busy` the sentence a second run is refused with; `noun` what
  // the engine converts ("pictures"), in the sentence of a resume that finds no run.
  ConvertService(std::string module, std::string group, std::string busy, std::string noun, ConvertEvents events = {})
      : module_(std::move(module)), group_(std::move(group)), busy_(std::move(busy)), noun_(std::move(noun)), events_(std::move(events)) {}

  // Runs the driver's rows and answers the result record: {completed, failed, skipped, results, dryRun,
  // totalBytesIn, totalBytesOut, cancelled?, interruptedReason?, runId?} with the engine's own fields.
  // A run stopped by the engine's shutdown is no cancel: it is kept as interrupted (its record left
  // running), and answers {..., interruptedReason: "shutdown"} without the engine's own fields.
  Json run(ConvertDriver& driver, const ConvertRequest& request, CommandContext& ctx);

  // list_runs {limit?}: {runs}, the engine's kept runs, newest first.
  Json list_runs(const Json& payload) const;
  // resume_run {runId, attemptId?}: the interrupted run's request (with the new attempt) is run again
  // by `rerun`, which skips the rows whose outputs are still the files the run recorded.
  template <class Rerun>
  Json resume_run(const Json& payload, Rerun&& rerun) const {
    StoredRun stored = interrupted_run(payload);
    Json request = stored.record["request"];
    if (auto attempt = Payload(payload).optional_text("attemptId")) request["attemptId"] = *attempt;
    return rerun(request, &stored);
  }
  // Whether a run is going on.
  bool running() const {
    std::lock_guard lock(mu_);
    return running_;
  }
  // The runs folder of the module, when the application data has one.
  std::optional<std::filesystem::path> runs_folder() const { return runs_dir(module_); }

 private:
  StoredRun interrupted_run(const Json& payload) const;

  const std::string module_, group_, busy_, noun_;
  const ConvertEvents events_;
  mutable std::mutex mu_;
  bool running_ = false;
};

}  // namespace sidecar
