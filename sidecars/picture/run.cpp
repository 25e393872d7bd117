// convert_images: the rows of a kept plan or of the request, run in process on the batch runner, one
// libvips pipeline per slot, each output written under a temporary name and renamed when whole.
#include <sys/stat.h>
#include <vips/vips.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <thread>

#include "common/run_log.hpp"
#include "common/batch_runner.hpp"
#include "common/output_rule.hpp"
#include "common/worker_pool.hpp"
#include "picture/picture_engine.hpp"

namespace picture {

using sidecar::CommandContext;
using sidecar::CommandError;
using sidecar::ItemOutcome;
using sidecar::ItemStatus;
using sidecar::Json;
namespace fs = std::filesystem;

namespace {

std::uint64_t size_of(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
}

// A row sent by the page (inline shape).
PlanRow row_from_json(const Json& j, std::size_t index) {
  if (!j.is_object() || !j.contains("input") || !j["input"].is_object() || !j["input"].contains("path") ||
      !j["input"]["path"].is_string() || !j.contains("outputFile") || !j["outputFile"].is_string() ||
      !j.contains("outputFormat") || !j["outputFormat"].is_string())
    throw CommandError{"Invalid payload: \"rows[" + std::to_string(index) +
                       "]\" must be a plan row with input.path, outputFile and outputFormat."};
  PlanRow row;
  row.id = j.value("id", "r" + std::to_string(index + 1));
  row.input = j["input"];
  row.input_path = j["input"]["path"];
  row.output = j["outputFile"];
  row.format = j["outputFormat"];
  row.conflict = j.value("conflictKind", "none");
  row.decision = j.value("decision", "convert");
  if (j.contains("quality") && j["quality"].is_object()) row.quality = j["quality"];
  row.replaces = j.value("replacesExisting", false);
  if (row.input_path.empty() || row.input_path.front() != '/' || row.output.empty() || row.output.front() != '/')
    throw CommandError{"Invalid payload: \"rows[" + std::to_string(index) + "]\" must name absolute paths."};
  return row;
}

}  // namespace

Json Engine::convert_images(const Json& payload, CommandContext& ctx) {
  sidecar::Payload req(payload);
  sidecar::Payload plan_req = req.object("plan");
  const Json& plan_json = req.raw("plan");
  std::vector<PlanRow> rows;
  if (req.flag("usePreparedPlan", false)) {
    auto kept = plan(req.text("planId"));
    std::string policy = req.choice("preparedPlanConflictResolution", {"rename", "overwrite", "skip", ""}, "");
    std::lock_guard lock(mu_);
    if (!policy.empty()) {
      // The caller's policy decides what still waits.
      std::map<std::string, bool> taken;
      for (const auto& r : kept->rows)
        if (r.decision == "convert") taken[r.output] = true;
      for (auto& r : kept->rows) {
        if (r.decision == "convert" || r.decision == "skip") continue;
        if (policy == "rename") rename_to_free(r, taken), r.decision = "convert";
        else if (policy == "overwrite") r.decision = "convert", r.replaces = true;
        else r.decision = "skip";
        if (r.decision == "convert") taken[r.output] = true;
      }
    }
    rows = kept->rows;
  } else {
    const Json& list = req.raw("rows");
    if (!list.is_array()) req.refuse("rows", "a list of plan rows");
    for (std::size_t i = 0; i < list.size(); ++i) rows.push_back(row_from_json(list[i], i));
  }
  std::string output_dir = plan_req.optional_text("outputDir").value_or("");
  bool enforce = plan_req.object("rename").flag("enforceOutputDir", true);
  bool dry = plan_req.flag("dryRun", false);
  const std::string attempt_id = req.optional_text("attemptId").value_or("");
  plan_req.choice("conflict", {"ask", "rename", "overwrite", "skip"}, "rename");
  auto max_encoders = plan_req.optional_integer("maxConcurrentEncoders", 1, 64);
  auto threads_per = plan_req.optional_integer("ffmpegThreadsPerEncoder", 1, 64);
  const Json& by_format = plan_req.raw("qualityByFormat");
  const Json& first_quality = plan_req.raw("quality");
  std::string first_format = plan_req.optional_text("outputFormat").value_or("");

  // Settings per output format, read once (a bad record fails the command before anything runs).
  std::map<std::string, EncodeSettings> settings;
  for (const auto& r : rows) {
    if (settings.count(r.format)) continue;
    Json enc = by_format.is_object() && by_format.contains(r.format) ? by_format[r.format]
               : r.format == first_format                           ? first_quality
                                                                    : Json();
    settings[r.format] = read_settings(plan_json, r.format, enc);
  }

  // No two rows of one run write one file: a later row aimed at a name an earlier row claims takes a
  // free name instead, and may no longer replace anything (its overwrite was meant for a file on disk,
  // not for another output of this run). No row ever replaces its own source.
  {
    std::map<std::string, bool> claimed;
    for (auto& r : rows) {
      if (r.decision != "convert") continue;
      std::string key = fs::path(r.output).lexically_normal().string();
      if (key == fs::path(r.input_path).lexically_normal().string()) r.replaces = false;
      if (claimed.count(key)) {
        r.replaces = false;
        rename_to_free(r, claimed);
        key = fs::path(r.output).lexically_normal().string();
      }
      claimed[key] = true;
    }
  }

  {
    std::lock_guard lock(mu_);
    if (running_) throw CommandError{"A conversion is already running."};
    running_ = true;
  }
  struct Release {
    Engine* e;
    int concurrency;
    ~Release() {
      vips_concurrency_set(concurrency);
      std::lock_guard lock(e->mu_);
      e->running_ = false;
    }
  } release{this, vips_concurrency_get()};

  std::size_t cores = sidecar::WorkerPool::default_size();
  std::size_t slots = max_encoders ? static_cast<std::size_t>(*max_encoders) : cores;
  slots = std::max<std::size_t>(1, std::min(slots, std::max<std::size_t>(rows.size(), 1)));
  // Each slot's pipeline gets its share of the processors unless told otherwise.
  vips_concurrency_set(threads_per ? static_cast<int>(*threads_per) : static_cast<int>(std::max<std::size_t>(1, cores / slots)));

  const std::size_t total = rows.size();
  std::vector<Json> results(total);
  std::atomic<std::size_t> finished{0};
  std::atomic<std::uint64_t> bytes_in{0}, bytes_out{0};
  std::mutex emit_mu;
  std::uint64_t stats_seq = 0;
  auto started = std::chrono::steady_clock::now();

  sidecar::BatchOptions options;
  options.slots = slots;
  options.cancel = &ctx.cancel_token();
  options.group = kConvertGroup;
  options.on_progress = [&](const sidecar::BatchProgress& bp) {
    Json slot_list = Json::array();
    std::size_t active = 0;
    for (const auto& s : bp.slots) {
      Json slot = {{"slot", s.slot}, {"pid", Json()}};
      if (s.item) {
        ++active;
        slot["currentFile"] = rows[*s.item].input_path;
        slot["currentOutputFormat"] = rows[*s.item].format;
      }
      slot_list.push_back(slot);
    }
    double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    double fps = elapsed > 0 ? static_cast<double>(bp.finished) / elapsed : 0;
    ctx.emit("worker-stats", {{"workerSlotCount", bp.slots.size()}, {"activeWorkerCount", active},
                              {"taskWorkerCount", active}, {"completedCount", bp.finished}, {"totalCount", total},
                              {"filesPerSecond", fps}, {"etaSeconds", fps > 0 ? (total - bp.finished) / fps : 0},
                              {"paused", bp.paused}, {"slots", slot_list}, {"sequence", ++stats_seq}});
  };
  options.on_record = [&](const sidecar::BatchRecord& record) {
    const PlanRow& row = rows[record.index];
    Json item = record.data.is_object() ? record.data : Json::object();
    item["input"] = row.input_path;
    std::string status = record.status == ItemStatus::Completed ? "completed"
                         : record.status == ItemStatus::Failed  ? "failed"
                                                                : "skipped";
    item["status"] = status;
    if (record.status == ItemStatus::NotStarted) item["detail"] = "Not started: the run was stopped.";
    else if (record.status == ItemStatus::Cancelled) item["detail"] = "Cancelled while converting; nothing was saved.";
    else if (!record.detail.empty()) item["detail"] = record.detail;
    item["durationMs"] = record.duration_ms;
    if (!dry) sidecar::log_item("pictures", {attempt_id, row.input_path, row.output, status, item.value("detail", ""), record.duration_ms});
    std::lock_guard lock(emit_mu);
    results[record.index] = item;
    ctx.emit("convert-progress", {{"completed", ++finished}, {"total", total}, {"currentInput", row.input_path},
                                  {"currentOutput", row.output}, {"item", item}});
  };

  sidecar::BatchRunner runner(options);
  runner.run(total, [&](sidecar::BatchItem& item) -> ItemOutcome {
    const PlanRow& row = rows[item.index()];
    std::uint64_t in_bytes = size_of(row.input_path);
    Json data = {{"output", row.output}, {"inputBytes", in_bytes}};
    if (row.decision != "convert")
      return {ItemStatus::Skipped, row.detail.empty() ? "Skipped: the conflict was not decided." : row.detail, data};
    // The run's output folder holds every output when enforced: a row sent by the page cannot write elsewhere.
    if (auto refused = sidecar::output_refusal(row.output, enforce ? output_dir : std::string()))
      return {ItemStatus::Failed, *refused, data};
    if (dry) return {ItemStatus::Completed, "Dry run: nothing was written.", data};
    if (item.wait_while_paused()) return {ItemStatus::Cancelled, "", data};
    std::error_code ec;
    fs::create_directories(fs::path(row.output).parent_path(), ec);
    if (ec) return {ItemStatus::Failed, "Cannot make the output folder: " + ec.message() + ".", data};
    const EncodeSettings& s = settings.at(row.format);
    EncodeSettings own = s;
    if (row.quality.is_object()) own = read_settings(plan_json, row.format, row.quality);
    std::optional<sidecar::PendingOutput> pending;
    try {
      pending.emplace(row.output);
    } catch (const CommandError& e) {
      return {ItemStatus::Failed, e.message, data};
    }
    sidecar::PendingOutput& out = *pending;
    // Between steps: a pause holds the item there, a cancel ends it.
    auto stop = [&] { return item.wait_while_paused(); };
    // Written into the file made above, whatever its name points to meanwhile.
    try {
      read_shared_errors();  // forgets what an earlier row of this slot read
      try {
        encode_file(row.input_path, out.in_process_path(), own, stop);
      } catch (const CommandError&) {
        // A reason read from libvips's one error buffer while other slots decode may be theirs: the
        // row runs again alone, and what that run says is its own.
        if (slots < 2 || item.cancelled() || !read_shared_errors()) throw;
        DecodeShare alone = DecodeShare::alone(stop);
        if (!alone.held()) throw CommandError{"Cancelled."};
        vips_error_clear();
        encode_file(row.input_path, out.in_process_path(), own, stop);
      }
    } catch (const PictureFailure& e) {
      if (item.cancelled()) return {ItemStatus::Cancelled, "", data};
      if (!e.technical.empty()) data["technicalDetail"] = e.technical;
      return {ItemStatus::Failed, e.message, data};
    } catch (const CommandError& e) {
      if (item.cancelled()) return {ItemStatus::Cancelled, "", data};
      return {ItemStatus::Failed, e.message, data};
    }
    if (item.cancelled()) return {ItemStatus::Cancelled, "", data};
    auto problem = out.commit(row.replaces);
    // A name taken on disk since the plan was made: the output takes the next free "-copy(n)" name.
    for (int n = 1; problem && *problem == sidecar::PendingOutput::kTaken && !row.replaces && n < 10000; ++n) {
      out.retarget(copy_name(row.output, n));
      problem = out.commit(false);
      if (!problem) data["output"] = out.final_path().string();
    }
    if (problem) return {ItemStatus::Failed, "Could not save " + row.output + ": " + *problem + ".", data};
    std::uint64_t out_bytes = size_of(out.final_path().string());
    bytes_in += in_bytes;
    bytes_out += out_bytes;
    data["outputBytes"] = out_bytes;
    return {ItemStatus::Completed, "", data};
  });

  std::size_t completed = 0, failed = 0, skipped = 0;
  for (const auto& r : results) {
    std::string st = r.value("status", "skipped");
    (st == "completed" ? completed : st == "failed" ? failed : skipped)++;
  }
  Json answer = {{"completed", completed}, {"failed", failed}, {"skipped", skipped}, {"results", results},
                 {"dryRun", dry}, {"totalBytesIn", bytes_in.load()}, {"totalBytesOut", bytes_out.load()}};
  if (ctx.cancelled()) {
    answer["cancelled"] = true;
    answer["interruptedReason"] = "cancel";
  }
  return answer;
}

}  // namespace picture
