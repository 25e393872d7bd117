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

}  // namespace

Json ConvertService::run(ConvertDriver& driver, const ConvertRequest& request, CommandContext& ctx) {
  std::vector<ConvertRow> rows = driver.plan();
  ExclusiveRun exclusive(mu_, running_, busy_);
  const bool dry = request.dry_run;

  // A resume keeps the outputs the interrupted run recorded while they are still those files.
  if (request.resumed && !dry)
    for (std::size_t i = 0; i < rows.size(); ++i)
      if (rows[i].converts && rows[i].kept.empty())
        if (auto kept = kept_output(*request.resumed, i, rows[i].output)) {
          rows[i].kept = *kept;
          rows[i].kept_detail = kKeptFromInterruptedRun;
        }
  // Asked before the record is made: a driver that cannot run (a tool missing) leaves no record behind.
  const std::size_t slots = std::max<std::size_t>(1, std::min(driver.slots(rows), std::max<std::size_t>(rows.size(), 1)));

  // The run is kept on disk as it runs: its rows as planned here, each finished output recorded as it
  // is written, so that a run cut off by a crash is resumed without converting those again.
  std::unique_ptr<ConvertStore> store;
  if (!dry) {
    if (request.store) {
      store = request.store();
    } else if (auto dir = runs_dir(module_)) {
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
      if (record) store = std::make_unique<RecordStore>(std::move(record));
    }
  }
  const std::string log_id = request.log_id.empty() ? request.attempt_id : request.log_id;

  const std::size_t total = rows.size();
  std::vector<Json> results(total);
  // What each row wrote and whether it was kept from an earlier run, set by its slot before its record.
  std::vector<std::string> outputs(total);
  std::vector<char> fresh(total, 0);
  std::vector<std::uint64_t> in_bytes(total, 0), out_bytes(total, 0);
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
    if (!events_.per_row) {
      Json event = {{"completed", bp.finished}, {"total", total}, {"fraction", bp.fraction}, {"paused", bp.paused}};
      for (const auto& s : bp.slots)
        if (s.item) {
          event["currentInput"] = rows[*s.item].input;
          event["currentOutput"] = rows[*s.item].output;
          driver.describe(*s.item, event);
          break;
        }
      if (events_.phased) {
        event["phase"] = bp.paused ? "paused" : bp.finished == total ? "finishing" : "encoding";
        event["sequence"] = ++sequence;
      }
      ctx.emit(events_.progress, with_attempt(std::move(event)));
    }
    Json stats = meter.next(bp);
    stats["paused"] = bp.paused;
    ctx.emit("worker-stats", with_attempt(std::move(stats)));
  };
  options.on_record = [&](const BatchRecord& done) {
    const std::size_t i = done.index;
    const ConvertRow& row = rows[i];
    Json item = done.data.is_object() ? done.data : driver.base(i);
    item["status"] = status_name(done.status);
    if (done.status == ItemStatus::NotStarted || done.status == ItemStatus::Cancelled) {
      item["detail"] = done.status == ItemStatus::NotStarted ? kNotStarted : kCancelledWhileConverting;
      item["notStarted"] = true;
    } else if (!done.detail.empty()) {
      item["detail"] = done.detail;
    }
    item["durationMs"] = done.duration_ms;
    const std::string& output = outputs[i].empty() ? row.output : outputs[i];
    if (!dry) log_item(module_, {log_id, row.input, output, item["status"], item.value("detail", ""), done.duration_ms});
    driver.recorded(i, item, ctx);
    if (store) store->row_done(i, item, outputs[i]);
    if (events_.per_row)
      ctx.emit(events_.progress, {{"completed", ++finished}, {"total", total}, {"currentInput", row.input}, {"currentOutput", row.output}, {"item", item}});
    results[i] = std::move(item);
  };

  BatchRunner runner(options);
  runner.run(total, [&](BatchItem& item) -> ItemOutcome {
    const std::size_t i = item.index();
    const ConvertRow& row = rows[i];
    RowOutcome o;
    if (!row.converts) {
      o = driver.encode(i, item);
    } else if (auto refused = output_refusal(row.output, row.folder)) {
      // One rule for every engine: no row writes outside the run's output folder or through a link.
      o = {ItemStatus::Failed, *refused, {}, 0, 0, driver.base(i)};
    } else if (!row.kept.empty()) {
      std::uint64_t bytes = size_of(row.kept);
      o = {ItemStatus::Completed, row.kept_detail, row.kept, 0, bytes, driver.kept(i, row.kept, bytes)};
    } else {
      o = driver.encode(i, item);
      fresh[i] = 1;
    }
    outputs[i] = o.status == ItemStatus::Completed && !dry ? o.output : std::string();
    in_bytes[i] = o.input_bytes;
    out_bytes[i] = o.output_bytes;
    return {o.status, std::move(o.detail), std::move(o.data)};
  });

  std::size_t completed = 0, failed = 0, skipped = 0;
  std::uint64_t bytes_in = 0, bytes_out = 0;  // of the files this run wrote
  for (std::size_t i = 0; i < total; ++i) {
    std::string status = results[i].value("status", "skipped");
    (status == "completed" ? completed : status == "failed" ? failed : skipped) += 1;
    if (status == "completed" && fresh[i] && !dry) bytes_in += in_bytes[i], bytes_out += out_bytes[i];
  }
  Json answer = {{"completed", completed}, {"failed", failed},          {"skipped", skipped},         {"results", results},
                 {"dryRun", dry},          {"totalBytesIn", bytes_in}, {"totalBytesOut", bytes_out}};
  // The engine shutting down (the app closing) cuts the run off as a kill would: what it finished is
  // recorded, the rest is left to a resume, and nothing says it was cancelled or finished.
  if (ctx.cancelled() && ctx.cancel_token().reason() == "shutdown") {
    answer["interruptedReason"] = "shutdown";
    if (store) {
      store->leave_running();
      answer["runId"] = store->id();
    }
    return answer;
  }
  if (ctx.cancelled()) {
    answer["cancelled"] = true;
    answer["interruptedReason"] = "cancel";
  }
  driver.answer(answer);
  if (store) {
    store->close(ctx.cancelled(), {{"completed", completed}, {"failed", failed}, {"skipped", skipped}});
    answer["runId"] = store->id();
  }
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
