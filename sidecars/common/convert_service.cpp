#include "common/convert_service.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <memory>

#include "common/exclusive_run.hpp"
#include "common/output_rule.hpp"
#include "common/run_log.hpp"
#include "common/worker_stats.hpp"

namespace sidecar {

namespace {

std::uint64_t size_of(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
}

// A row's status as the result record names it: whatever did not finish counts as skipped.
const char* status_name(ItemStatus status) {
  return status == ItemStatus::Completed ? "completed" : status == ItemStatus::Failed ? "failed" : "skipped";
}

// A run kept as its record in the engine's runs folder.
class RecordStore final : public ConvertStore {
 public:
  explicit RecordStore(std::unique_ptr<RunRecord> record) : record_(std::move(record)) {}
  std::string id() const override { return record_->id(); }
  void row_done(std::size_t index, const Json&, const std::string& output) override {
    if (!output.empty()) record_->row_finished(index, output);
  }
  void close(bool cancelled, const Json& counts) override { record_->close(cancelled ? "cancelled" : "finished", counts); }

 private:
  std::unique_ptr<RunRecord> record_;
};

// A resume keeps the outputs the interrupted run recorded while they are still those files.
void keep_recorded_outputs(std::vector<ConvertRow>& rows, const ConvertRequest& request) {
  if (!request.resumed || request.dry_run) return;
  for (std::size_t i = 0; i < rows.size(); ++i)
    if (rows[i].converts && rows[i].kept.empty())
      if (auto kept = kept_output(*request.resumed, i, rows[i].output)) {
        rows[i].kept = *kept;
        rows[i].kept_detail = kKeptFromInterruptedRun;
      }
}

// Where the run is kept on disk as it runs: its rows as planned here, each finished output recorded as
// it is written, so that a run cut off by a crash is resumed without converting those again. The
// engine's own store, else the run's record in the module's runs folder; none for a dry run.
std::unique_ptr<ConvertStore> open_store(const ConvertRequest& request, const std::vector<ConvertRow>& rows, const std::string& module) {
  if (request.dry_run) return nullptr;
  if (request.store) return request.store();
  auto dir = runs_dir(module);
  if (!dir) return nullptr;
  std::unique_ptr<RunRecord> record;
  if (request.resumed) {
    record = RunRecord::resume(*dir, request.resumed->id, request.attempt_id);
  } else {
    Json kept = request.record.is_object() ? request.record : Json::object();
    kept["attemptId"] = request.attempt_id;
    kept["rows"] = Json::array();
    for (const auto& r : rows) kept["rows"].push_back(r.record);
    record = RunRecord::start(*dir, new_run_id(), std::move(kept));
  }
  if (!record) return nullptr;
  return std::make_unique<RecordStore>(std::move(record));
}

// What each row of a run came to: its result record, and what it wrote and whether it was kept from an
// earlier run, set by its slot before its record.
struct RunRows {
  explicit RunRows(std::size_t total) : results(total), outputs(total), fresh(total, 0), in_bytes(total, 0), out_bytes(total, 0) {}
  std::vector<Json> results;
  std::vector<std::string> outputs;
  std::vector<char> fresh;
  std::vector<std::uint64_t> in_bytes, out_bytes;
};

// One row on its slot: the driver answers for a row that does not convert, the output rule refuses a
// row that would write outside the run's folder or through a link, an output kept from an earlier run
// completes it as it is, and the driver encodes the rest.
ItemOutcome convert_row(ConvertDriver& driver, const std::vector<ConvertRow>& rows, bool dry, RunRows& done, BatchItem& item) {
  const std::size_t i = item.index();
  const ConvertRow& row = rows[i];
  RowOutcome o;
  if (!row.converts) {
    o = driver.encode(i, item);
  } else if (auto refused = output_refusal(row.output, row.folder)) {
    o = {ItemStatus::Failed, *refused, {}, 0, 0, driver.base(i)};
  } else if (!row.kept.empty()) {
    std::uint64_t bytes = size_of(row.kept);
    o = {ItemStatus::Completed, row.kept_detail, row.kept, 0, bytes, driver.kept(i, row.kept, bytes)};
  } else {
    o = driver.encode(i, item);
    done.fresh[i] = 1;
  }
  done.outputs[i] = o.status == ItemStatus::Completed && !dry ? o.output : std::string();
  done.in_bytes[i] = o.input_bytes;
  done.out_bytes[i] = o.output_bytes;
  return {o.status, std::move(o.detail), std::move(o.data)};
}

// The progress event of a run that reports on every progress report: the run's fraction, whether it is
// paused, the first running row, and (phased) the phase and the event's sequence number.
Json batch_progress_event(const BatchProgress& bp, const std::vector<ConvertRow>& rows, const ConvertDriver& driver, bool phased,
                          std::uint64_t& sequence) {
  const std::size_t total = rows.size();
  Json event = {{"completed", bp.finished}, {"total", total}, {"fraction", bp.fraction}, {"paused", bp.paused}};
  for (const auto& s : bp.slots)
    if (s.item) {
      event["currentInput"] = rows[*s.item].input;
      event["currentOutput"] = rows[*s.item].output;
      driver.describe(*s.item, event);
      break;
    }
  if (phased) {
    event["phase"] = bp.paused ? "paused" : bp.finished == total ? "finishing" : "encoding";
    event["sequence"] = ++sequence;
  }
  return event;
}

// A row's result record once its slot is done: the driver's record (or the row's base one) with its
// status, why it did not finish or its detail, and how long it took.
Json row_record(const BatchRecord& done, const ConvertDriver& driver) {
  Json item = done.data.is_object() ? done.data : driver.base(done.index);
  item["status"] = status_name(done.status);
  if (done.status == ItemStatus::NotStarted || done.status == ItemStatus::Cancelled) {
    item["detail"] = done.status == ItemStatus::NotStarted ? kNotStarted : kCancelledWhileConverting;
    item["notStarted"] = true;
  } else if (!done.detail.empty()) {
    item["detail"] = done.detail;
  }
  item["durationMs"] = done.duration_ms;
  return item;
}

// The run's answer before its ending is told: its rows' results counted, and the bytes of the files
// this run wrote (not those kept from an earlier run).
Json counted_answer(const RunRows& done, bool dry) {
  std::size_t completed = 0, failed = 0, skipped = 0;
  std::uint64_t bytes_in = 0, bytes_out = 0;
  for (std::size_t i = 0; i < done.results.size(); ++i) {
    std::string status = done.results[i].value("status", "skipped");
    (status == "completed" ? completed : status == "failed" ? failed : skipped) += 1;
    if (status == "completed" && done.fresh[i] && !dry) bytes_in += done.in_bytes[i], bytes_out += done.out_bytes[i];
  }
  return {{"completed", completed}, {"failed", failed},          {"skipped", skipped},         {"results", done.results},
          {"dryRun", dry},          {"totalBytesIn", bytes_in}, {"totalBytesOut", bytes_out}};
}

// The run's ending: cut off by the engine's shutdown (the app closing) as a kill would, what it
// finished recorded, the rest left to a resume and nothing saying it was cancelled or finished; else
// cancelled or finished, with the engine's own fields, and its store closed.
void end_run(Json& answer, ConvertStore* store, ConvertDriver& driver, CommandContext& ctx) {
  const Json counts = {{"completed", answer["completed"]}, {"failed", answer["failed"]}, {"skipped", answer["skipped"]}};
  if (ctx.cancelled() && ctx.cancel_token().reason() == "shutdown") {
    answer["interruptedReason"] = "shutdown";
    if (store) {
      store->leave_running();
      answer["runId"] = store->id();
    }
    return;
  }
  if (ctx.cancelled()) {
    answer["cancelled"] = true;
    answer["interruptedReason"] = "cancel";
  }
  driver.answer(answer);
  if (store) {
    store->close(ctx.cancelled(), counts);
    answer["runId"] = store->id();
  }
}

}  // namespace

Json ConvertService::run(ConvertDriver& driver, const ConvertRequest& request, CommandContext& ctx) {
  std::vector<ConvertRow> rows = driver.plan();
  ExclusiveRun exclusive(mu_, running_, busy_);
  const bool dry = request.dry_run;
  keep_recorded_outputs(rows, request);
  // Asked before the record is made: a driver that cannot run (a tool missing) leaves no record behind.
  const std::size_t slots = std::max<std::size_t>(1, std::min(driver.slots(rows), std::max<std::size_t>(rows.size(), 1)));
  std::unique_ptr<ConvertStore> store = open_store(request, rows, module_);
  const std::string log_id = request.log_id.empty() ? request.attempt_id : request.log_id;

  const std::size_t total = rows.size();
  RunRows done(total);
  std::size_t finished = 0;
  std::uint64_t sequence = 0;
  WorkerStatsMeter meter(total, [&](std::size_t i, Json& slot) {
    slot["currentFile"] = rows[i].input;
    slot["currentOutputFormat"] = rows[i].label;
    driver.describe(i, slot);
  });
  auto with_attempt = [&](Json event) {
    if (events_.phased && !request.attempt_id.empty()) event["attemptId"] = request.attempt_id;
    return event;
  };

  BatchOptions options;
  options.slots = slots;
  options.cancel = &ctx.cancel_token();
  options.group = group_;
  options.on_progress = [&](const BatchProgress& bp) {
    if (!events_.per_row) ctx.emit(events_.progress, with_attempt(batch_progress_event(bp, rows, driver, events_.phased, sequence)));
    Json stats = meter.next(bp);
    stats["paused"] = bp.paused;
    ctx.emit("worker-stats", with_attempt(std::move(stats)));
  };
  options.on_record = [&](const BatchRecord& record) {
    const std::size_t i = record.index;
    const ConvertRow& row = rows[i];
    Json item = row_record(record, driver);
    const std::string& output = done.outputs[i].empty() ? row.output : done.outputs[i];
    if (!dry) log_item(module_, {log_id, row.input, output, item["status"], item.value("detail", ""), record.duration_ms});
    driver.recorded(i, item, ctx);
    if (store) store->row_done(i, item, done.outputs[i]);
    if (events_.per_row)
      ctx.emit(events_.progress, {{"completed", ++finished}, {"total", total}, {"currentInput", row.input}, {"currentOutput", row.output}, {"item", item}});
    done.results[i] = std::move(item);
  };

  BatchRunner runner(options);
  runner.run(total, [&](BatchItem& item) { return convert_row(driver, rows, dry, done, item); });
  Json answer = counted_answer(done, dry);
  end_run(answer, store.get(), driver, ctx);
  return answer;
}

Json ConvertService::list_runs(const Json& payload) const {
  auto limit = static_cast<std::size_t>(Payload(payload).integer("limit", 20, 1, 50));
  Json runs = Json::array();
  if (auto dir = runs_dir(module_))
    for (const auto& run : sidecar::list_runs(*dir, limit)) runs.push_back(run_summary(run));
  return {{"runs", runs}};
}

StoredRun ConvertService::interrupted_run(const Json& payload) const {
  std::string id = Payload(payload).text("runId");
  auto dir = runs_dir(module_);
  auto stored = dir ? load_run(*dir, id) : std::nullopt;
  if (!stored) throw CommandError{"This run is no longer kept, so it cannot be resumed. Convert the " + noun_ + " again."};
  if (stored->state != "interrupted") throw CommandError{"This run was not interrupted; there is nothing to resume."};
  return std::move(*stored);
}

}  // namespace sidecar
