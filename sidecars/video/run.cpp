// Running conversions: the rows of the request (or of a prepared plan) on encoder slots planned from
// the cores, each row an FFmpeg encode into a temporary name that is read back and checked, then
// renamed, progress in output time, worker statistics, pause, resume and cancel.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <filesystem>
#include <unordered_map>
#include <unordered_set>

#include "common/run_log.hpp"
#include "common/batch_runner.hpp"
#include "common/exclusive_run.hpp"
#include "common/ffmpeg_driver.hpp"
#include "common/media_probe.hpp"
#include "common/media_tools.hpp"
#include "common/output_rule.hpp"
#include "common/worker_pool.hpp"
#include "common/worker_stats.hpp"
#include "video/engine.hpp"
#include "video/targets.hpp"

namespace video {

namespace fs = std::filesystem;
using sidecar::CommandContext;
using sidecar::CommandError;
using sidecar::ItemOutcome;
using sidecar::ItemStatus;
using sidecar::Json;
using sidecar::Payload;

namespace {

constexpr const char* kBusy = "A video conversion is already running. Wait for it to finish or cancel it before starting another.";

struct RunRow {
  PlanRow row;
  std::optional<Target> target;
  std::string problem;   // why the row cannot run, or empty
  std::string skip;      // why it is skipped, or empty
  std::string kept;      // the output an earlier run made for this row, kept as it is
  bool replace = false;  // an existing file at the output may be replaced
  bool rename_if_taken = false;
  std::string folder;    // the run's output folder, which must hold the output
};

std::string tool(const char* name) {
  std::string path = sidecar::find_program(name);
  if (path.empty()) throw CommandError{std::string(name) + " not found: install FFmpeg to convert video."};
  return path;
}

Json outcome_row(const RunRow& r) {
  return {{"input", r.row.input_path()}, {"rowId", r.row.id}, {"targetId", r.row.target_id}, {"outputs", Json::array()}};
}

ItemOutcome fail(Json item, const std::string& detail) {
  item["status"] = "failed";
  item["detail"] = detail;
  return {ItemStatus::Failed, detail, std::move(item)};
}

std::string no_space_or(const std::string& detail) {
  std::string l = detail;
  for (auto& c : l) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (l.find("no space left") != std::string::npos) return "The output drive is full (no space left on device).";
  return detail;
}

// The check of a finished encode before it takes its final name.
std::optional<std::string> check_output(const Json& probe, const Target& t, double expected_seconds, double fps) {
  std::string want = t.container == "webp" ? "webp" : probe_codec_name(t.codec);
  std::string got;
  for (const auto& s : probe.value("streams", Json::array()))
    if (s.value("codec_type", "") == "video") {
      got = s.value("codec_name", "");
      break;
    }
  if (got.empty()) return "the output holds no video stream";
  if (got != want && !(want == "h263" && got == "h263p")) return "the output's codec is " + got + ", not " + want;
  if (t.container != "webp" && expected_seconds > 0) {
    double d = source_info(probe).duration;
    double tolerance = std::max(0.1, 2.0 / (fps > 0 ? fps : 25));
    if (d <= 0 || std::fabs(d - expected_seconds) > std::max(tolerance, expected_seconds * 0.02))
      return "the output lasts " + std::to_string(d) + " s instead of " + std::to_string(expected_seconds) + " s";
  }
  return std::nullopt;
}

}  // namespace

// Encoders side by side: one clip for every two cores, as the software encoders scale below linearly
// with threads (on four cores, two clips of two threads each finish sooner than the same clips one
// after another with four, and sooner than four clips of one thread, which crowd the caches), no more
// than there are clips to encode, and no more than half the free memory holds at about 256 bytes a
// pixel of the largest clip (a 1080p encode with its decoder takes about 0.5 GB).
std::int64_t encoder_count(std::int64_t cores, std::size_t clips, std::int64_t largest_pixels, std::uint64_t free_memory) {
  std::int64_t n = std::min<std::int64_t>(std::max<std::int64_t>(1, cores / 2), static_cast<std::int64_t>(std::max<std::size_t>(1, clips)));
  const std::int64_t pixels = largest_pixels > 0 ? largest_pixels : 1920 * 1080;
  if (free_memory > 0) n = std::min<std::int64_t>(n, std::max<std::uint64_t>(1, free_memory / 2 / (static_cast<std::uint64_t>(pixels) * 256)));
  return std::max<std::int64_t>(1, n);
}

// The threads of the row at `index`: the cores shared among the encoders that can still run side by
// side, so the last clips of a run, with fewer beside them, take the cores the finished ones left.
int threads_for(int cores, int encoders, std::size_t total, std::size_t index) {
  const std::size_t left = total > index ? total - index : 1;
  const std::size_t beside = std::max<std::size_t>(1, std::min<std::size_t>(static_cast<std::size_t>(std::max(1, encoders)), left));
  return static_cast<int>(std::max<std::size_t>(1, (static_cast<std::size_t>(std::max(1, cores)) + beside - 1) / beside));
}

namespace {

struct RunSettings {
  std::string ffmpeg;
  int threads = 0;        // each encoder's threads; 0: by the row (threads_for)
  int cores = 1, encoders = 1;
  std::size_t total = 0;
  bool dry_run = false;
  fs::path scratch;
  std::vector<std::string> hardware;
};

ItemOutcome encode_row(const RunRow& r, const RunSettings& s, sidecar::BatchItem& slot, std::atomic<double>* out_seconds) {
  Json item = outcome_row(r);
  if (!r.skip.empty()) {
    item["status"] = "skipped";
    item["detail"] = r.skip;
    return {ItemStatus::Skipped, r.skip, item};
  }
  if (!r.problem.empty()) return fail(item, r.problem);
  const Target& t = *r.target;
  if (!r.kept.empty()) {
    std::error_code e;
    item["status"] = "completed";
    item["detail"] = "Converted by an earlier run; kept as it is.";
    item["outputs"].push_back({{"path", r.kept}, {"container", t.container}, {"bytes", fs::file_size(r.kept, e)}});
    return {ItemStatus::Completed, {}, item};
  }
  const std::string input = r.row.input_path();
  struct stat st{};
  if (::stat(input.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return fail(item, "The source file is missing or unreadable: " + input);
  item["inputBytes"] = static_cast<std::uint64_t>(st.st_size);
  if (st.st_size == 0) return fail(item, "The source file is empty (0 bytes).");
  const std::string output = r.row.outputs.front();
  if (path_key(output) == path_key(input)) return fail(item, "The output would replace its own source; choose another folder or name.");
  if (auto refused = sidecar::output_refusal(output, r.folder)) return fail(item, *refused);
  Json probe;
  try {
    probe = sidecar::probe_media(input, slot.cancel_token());
  } catch (const CommandError& e) {
    return fail(item, "The source could not be read as video: " + e.message);
  }
  SourceInfo src = source_info(probe);
  if (auto why = unusable_source(src)) return fail(item, *why);
  // A dry run plans each output and writes nothing, not even the output's folder.
  if (s.dry_run) {
    item["status"] = "completed";
    item["detail"] = "Dry run: nothing was written.";
    item["outputs"].push_back({{"path", output}, {"container", t.container}, {"bytes", 0}});
    return {ItemStatus::Completed, {}, item};
  }
  std::error_code ec;
  fs::create_directories(fs::path(output).parent_path(), ec);
  if (ec) return fail(item, no_space_or("The output folder could not be made: " + ec.message()));

  std::optional<sidecar::PendingOutput> pending;
  try {
    pending.emplace(fs::path(output));
  } catch (const CommandError& e) {
    return fail(item, no_space_or(e.message));
  }
  sidecar::PendingOutput& out = *pending;
  const int threads = s.threads > 0 ? s.threads : threads_for(s.cores, s.encoders, s.total, slot.index());
  EncodeArgs plan = encode_args(t, input, src, sidecar::PendingOutput::kChildPath, threads, 0, {}, s.hardware);
  item["encoderUsed"] = plan.encoder;
  const double length = plan.output_seconds > 0 ? plan.output_seconds : src.duration;
  sidecar::FfmpegRunOptions run;
  run.cancel = slot.cancel_token();
  run.output_fd = out.fd();
  run.on_process = [&](pid_t pid) { slot.attach_process(pid); };
  auto encode = [&](const EncodeArgs& e, double from, double span) {
    run.on_progress = [&, from, span](const sidecar::FfmpegProgress& p) {
      if (p.out_time_us < 0) return;
      double done = std::min(length, p.out_time_us / 1e6);
      if (out_seconds) out_seconds->store(done);
      slot.progress(from + span * (length > 0 ? done / length : 0));
    };
    return sidecar::run_ffmpeg(s.ffmpeg, e.args, run);
  };
  sidecar::ChildResult result;
  if (plan.two_pass) {
    fs::path log = s.scratch / (std::to_string(::getpid()) + "-pass-" + r.row.id);
    struct Cleanup {
      fs::path log;
      ~Cleanup() {
        std::error_code e;
        for (const char* suffix : {"-0.log", "-0.log.mbtree", "-0.log.temp", "-0.log.mbtree.temp"}) fs::remove(log.string() + suffix, e);
      }
    } cleanup{log};
    result = encode(encode_args(t, input, src, sidecar::PendingOutput::kChildPath, threads, 1, log.string(), s.hardware), 0, 0.5);
    if (result.ok() && !slot.cancelled())
      result = encode(encode_args(t, input, src, sidecar::PendingOutput::kChildPath, threads, 2, log.string(), s.hardware), 0.5, 0.5);
  } else {
    result = encode(plan, 0, 1);
  }
  if (result.cancelled || slot.cancelled()) return {ItemStatus::Cancelled, "Cancelled.", item};
  if (!result.ok()) return fail(item, no_space_or("The conversion failed: " + sidecar::ffmpeg_failure(result)));

  Json made;
  try {
    made = sidecar::probe_media(out.temp().string(), slot.cancel_token());
  } catch (const CommandError& e) {
    return fail(item, "The output could not be read back: " + e.message);
  }
  if (auto why = check_output(made, t, length, src.fps)) return fail(item, "The output was rejected: " + *why + ".");
  std::optional<std::string> error = out.commit(r.replace);
  for (int n = 1; error && r.rename_if_taken && n <= 999 && *error == sidecar::PendingOutput::kTaken; ++n) {
    out.retarget(copy_name(output, n));
    error = out.commit(false);
  }
  if (error) return fail(item, no_space_or("The output could not be saved: " + *error));
  std::uint64_t bytes = fs::file_size(out.final_path(), ec);
  item["outputs"].push_back({{"path", out.final_path().string()}, {"container", t.container}, {"bytes", ec ? 0 : bytes}});
  item["status"] = "completed";
  if (!t.note.empty()) item["detail"] = t.note;
  return {ItemStatus::Completed, {}, item};
}

// The target a row names: one of the request's, or a compress target derived from one of them.
std::optional<Target> target_of(const std::map<std::string, Target>& targets, const PlanRow& row) {
  auto it = targets.find(row.target_id);
  if (it != targets.end()) return it->second;
  auto same = row.target_id.rfind("-same-");
  if (same != std::string::npos) {
    auto base = targets.find(row.target_id.substr(0, same));
    if (base != targets.end()) return same_container_target(base->second, row.target_id.substr(same + 6));
  }
  return std::nullopt;
}

// "rowOverrides": [{id, decision?, outputFile?}] over a held plan's rows, what the review changed: a
// decision ("convert" and "rename" take the row's name as it stands or as given, "overwrite" replaces
// an existing output, "skip" leaves the row out) and a name. Refused in one form when wrong.
void apply_row_overrides(const Payload& p, std::vector<PlanRow>& rows) {
  const Json& raw = p.raw("rowOverrides");
  if (raw.is_null()) return;
  if (!raw.is_array()) p.refuse("rowOverrides", "a list of row decisions");
  std::unordered_map<std::string, std::size_t> index;
  for (std::size_t i = 0; i < rows.size(); ++i) index.emplace(rows[i].id, i);
  std::unordered_set<std::string> seen;
  for (const auto& entry : raw) {
    if (!entry.is_object()) p.refuse("rowOverrides", "a list of row decisions");
    Payload o(entry);
    std::string id = o.text("id");
    if (!seen.insert(id).second) p.refuse("rowOverrides", "one decision per row");
    auto at = index.find(id);
    if (at == index.end()) throw CommandError{"The prepared plan has no row " + id + "."};
    PlanRow& row = rows[at->second];
    if (o.has("outputFile")) {
      std::string file = o.text("outputFile");
      if (!fs::path(file).is_absolute()) o.refuse("outputFile", "an absolute path");
      if (row.outputs.empty()) row.outputs.push_back(file);
      else row.outputs.front() = file;
    }
    if (!o.has("decision")) continue;
    std::string decision = o.choice("decision", {"convert", "rename", "overwrite", "skip"}, "convert");
    if (decision == "skip") {
      row.decision = "skip";
    } else if (decision == "overwrite") {
      // A row without a conflict replaces what it finds; a conflicting one is settled like a batch-wide overwrite.
      row.decision = row.conflict == "none" ? "convert" : "overwrite";
      row.replaces = row.conflict == "none";
    } else {
      row.conflict = "none";
      row.decision = "convert";
    }
  }
}

constexpr const char* kModule = "video";

// A row as it was resolved for the run, in the form a resume reads back: its decision settled.
Json resolved_row(const RunRow& r) {
  PlanRow row = r.row;
  if (!r.skip.empty()) {
    row.decision = "skip";
    row.detail = r.skip;
  } else {
    row.conflict = "none";
    row.decision = "convert";
    row.replaces = r.replace;
  }
  return row.to_json();
}

}  // namespace

Json Engine::convert_videos(const Json& payload, CommandContext& ctx) { return run_videos(payload, ctx, nullptr); }

Json Engine::list_runs(const Json& payload, CommandContext&) {
  auto limit = static_cast<std::size_t>(Payload(payload).integer("limit", 20, 1, 50));
  Json runs = Json::array();
  if (auto dir = sidecar::runs_dir(kModule))
    for (const auto& run : sidecar::list_runs(*dir, limit)) runs.push_back(sidecar::run_summary(run));
  return {{"runs", runs}};
}

Json Engine::resume_run(const Json& payload, CommandContext& ctx) {
  std::string id = Payload(payload).text("runId");
  auto dir = sidecar::runs_dir(kModule);
  auto stored = dir ? sidecar::load_run(*dir, id) : std::nullopt;
  if (!stored) throw CommandError{"This run is no longer kept, so it cannot be resumed. Convert the videos again."};
  if (stored->state != "interrupted") throw CommandError{"This run was not interrupted; there is nothing to resume."};
  // The resume answers to the page's new attempt; the record keeps it, should this run be cut off too.
  Json request = stored->record["request"];
  if (auto attempt = Payload(payload).optional_text("attemptId")) request["attemptId"] = *attempt;
  return run_videos(request, ctx, &*stored);
}

Json Engine::run_videos(const Json& payload, CommandContext& ctx, const sidecar::StoredRun* resumed) {
  Payload p(payload);
  Payload plan_p = p.object("plan");
  bool dry_run = plan_p.flag("dryRun", false);
  const std::string attempt_id = p.optional_text("attemptId").value_or("");
  auto encoders = plan_p.optional_integer("maxConcurrentEncoders", 1, 64);
  auto threads = plan_p.optional_integer("ffmpegThreadsPerEncoder", 1, 64);
  bool prepared = p.flag("usePreparedPlan", false);

  std::map<std::string, Target> targets;
  const Json& raw_targets = plan_p.raw("targets");
  if (!raw_targets.is_null() && !raw_targets.is_array()) plan_p.refuse("targets", "a list of targets");
  std::vector<PlanRow> rows;
  std::string resolution;
  std::string output_dir = plan_p.optional_text("outputDir").value_or("");
  if (!output_dir.empty() && !fs::path(output_dir).is_absolute()) plan_p.refuse("outputDir", "an absolute path");
  if (prepared) {
    auto held = plan(p.text("planId"));
    if (output_dir.empty()) output_dir = held->output_dir;
    resolution = p.choice("preparedPlanConflictResolution", {"rename", "overwrite", "skip"}, "");
    {
      std::lock_guard lock(mu_);
      rows = held->rows;
      for (const auto& t : held->targets) targets.emplace(t.value("id", ""), read_target(t));
    }
    apply_row_overrides(p, rows);
  } else {
    const Json& raw_rows = p.raw("rows");
    if (!raw_rows.is_array() || raw_rows.empty()) p.refuse("rows", "a list with at least one planned row, or a prepared plan");
    for (const auto& r : raw_rows) rows.push_back(PlanRow::from_json(r));
  }
  if (raw_targets.is_array())
    for (const auto& t : raw_targets) {
      Target target = read_target(t);
      targets[target.id] = target;
    }

  // Each row's decision, its target and its final name; no two rows share an output.
  std::vector<RunRow> run_rows;
  std::unordered_set<std::string> claimed;
  for (auto& row : rows) {
    RunRow r;
    r.row = row;
    // Without an output folder a run writes next to each source.
    r.folder = !output_dir.empty() ? output_dir : fs::path(row.input_path()).parent_path().string();
    r.target = target_of(targets, row);
    if (!r.target) r.problem = "The target " + row.target_id + " of this row is not in the request.";
    std::string policy = r.target ? r.target->raw.value("conflict", "ask") : "ask";
    std::string decision = row.decision == "skip" ? "skip" : "convert";
    if (decision != "skip" && row.pending()) {
      std::string chosen = row.decision == "rename" || row.decision == "overwrite" ? row.decision : resolution;
      if (chosen.empty()) r.skip = "Skipped: its name conflict was not resolved.";
      else if (chosen == "skip") r.skip = "Skipped: an output with this name exists.";
      else if (chosen == "overwrite" && row.conflict == "existing-output") r.replace = true;
      else {
        r.rename_if_taken = true;
        r.row.outputs.front() = copy_name(row.outputs.front(), 1);
      }
    } else if (decision == "skip") {
      r.skip = row.conflict == "same-as-input" ? "Skipped: the output would replace its source." : "Skipped: an output with this name exists.";
    } else {
      r.replace = row.replaces || policy == "overwrite";
      r.rename_if_taken = !r.replace;
    }
    {
      std::lock_guard lock(mu_);
      auto done = converted_.find(row.id);
      std::error_code e;
      if (r.skip.empty() && r.problem.empty() && done != converted_.end() && fs::file_size(done->second.first, e) == done->second.second && !e)
        r.kept = done->second.first;
    }
    if (r.skip.empty() && r.problem.empty() && r.kept.empty()) {
      // a second row naming a file already claimed in this run takes a copy name
      std::string out = r.row.outputs.front();
      for (int n = 1; claimed.count(path_key(out)) && n < 100000; ++n) out = copy_name(r.row.outputs.front(), n);
      r.row.outputs.front() = out;
      claimed.insert(path_key(out));
    }
    run_rows.push_back(std::move(r));
  }

  sidecar::ExclusiveRun exclusive(mu_, running_, kBusy);

  // The run is kept on disk as it runs: its rows as resolved here, each finished output recorded as it
  // is written, so that a run cut off by a crash is resumed without converting those again.
  std::unique_ptr<sidecar::RunRecord> record;
  if (auto dir = sidecar::runs_dir(kModule); dir && !dry_run) {
    if (resumed) {
      record = sidecar::RunRecord::resume(*dir, resumed->id, p.optional_text("attemptId").value_or(""));
      for (std::size_t i = 0; i < run_rows.size(); ++i) {
        RunRow& r = run_rows[i];
        if (r.skip.empty() && r.problem.empty() && r.kept.empty())
          if (auto kept = sidecar::kept_output(*resumed, i, r.row.outputs.front())) r.kept = *kept;
      }
    } else {
      Json plan = payload.is_object() && payload.contains("plan") && payload["plan"].is_object() ? payload["plan"] : Json::object();
      plan["targets"] = Json::array();
      for (const auto& [id, t] : targets) plan["targets"].push_back(t.raw);
      Json request = {{"attemptId", p.optional_text("attemptId").value_or("")}, {"outputDir", plan.value("outputDir", "")}, {"plan", plan}, {"rows", Json::array()}};
      for (const auto& r : run_rows) request["rows"].push_back(resolved_row(r));
      record = sidecar::RunRecord::start(*dir, sidecar::new_run_id(), std::move(request));
    }
  }

  RunSettings settings;
  settings.ffmpeg = tool("ffmpeg");
  settings.dry_run = dry_run;
  settings.hardware = working_hardware_encoders();
  settings.scratch = sidecar::private_work_dir("vorn-video");
  // Encoders and threads from the cores and the clips (unless the request says): see encoder_count.
  const auto cores = static_cast<std::int64_t>(sidecar::WorkerPool::default_size());
  std::size_t to_encode = 0;
  std::int64_t largest = 0;
  for (const auto& r : run_rows) {
    if (!r.skip.empty() || !r.problem.empty() || !r.kept.empty()) continue;
    ++to_encode;
    for (const auto& v : r.row.input.value("videoStreams", Json::array()))
      if (v.is_object()) largest = std::max<std::int64_t>(largest, std::int64_t{v.value("width", 0)} * v.value("height", 0));
  }
  std::int64_t slots = encoders ? *encoders : encoder_count(cores, to_encode, largest, sidecar::available_memory_bytes());
  settings.cores = static_cast<int>(cores);
  settings.encoders = static_cast<int>(slots);
  settings.total = run_rows.size();
  settings.threads = threads ? static_cast<int>(*threads) : encoders ? static_cast<int>(std::max<std::int64_t>(1, cores / slots)) : 0;

  const std::size_t total = run_rows.size();
  std::vector<std::atomic<double>> out_seconds(total);
  sidecar::WorkerStatsMeter meter(total, [&](std::size_t i, Json& slot) {
    slot["currentFile"] = run_rows[i].row.input_path();
    slot["currentOutputFormat"] = run_rows[i].row.target_label.empty() ? run_rows[i].row.container : run_rows[i].row.target_label;
    slot["outputSeconds"] = out_seconds[i].load();
  });
  Json results = Json::array();
  for (std::size_t i = 0; i < total; ++i) results.push_back(Json());
  sidecar::BatchOptions options;
  options.slots = static_cast<std::size_t>(std::max<std::int64_t>(1, std::min<std::int64_t>(slots, static_cast<std::int64_t>(total))));
  options.cancel = &ctx.cancel_token();
  options.group = kConvertGroup;
  options.on_progress = [&](const sidecar::BatchProgress& bp) {
    Json event = {{"completed", bp.finished}, {"total", total}, {"fraction", bp.fraction}, {"paused", bp.paused}};
    for (const auto& s : bp.slots)
      if (s.item) {
        const RunRow& r = run_rows[*s.item];
        event["currentInput"] = r.row.input_path();
        event["currentOutput"] = r.row.outputs.front();
        event["outputSeconds"] = out_seconds[*s.item].load();
        break;
      }
    ctx.emit("convert-progress", event);
    ctx.emit("worker-stats", meter.next(bp));
  };
  sidecar::RunRecord* run_record = record.get();
  options.on_record = [&](const sidecar::BatchRecord& record) {
    Json item = record.data.is_object() ? record.data : outcome_row(run_rows[record.index]);
    if (record.status == ItemStatus::NotStarted) {
      item["status"] = "skipped";
      item["detail"] = "Not started: the run was stopped.";
    } else if (record.status == ItemStatus::Cancelled) {
      item["status"] = "skipped";
      item["detail"] = "Cancelled while converting; nothing was saved.";
    } else if (!item.contains("status")) {
      item["status"] = sidecar::item_status_name(record.status);
      item["detail"] = record.detail;
    }
    item["durationMs"] = record.duration_ms;
    if (!dry_run) {
      const Json& outputs = item.contains("outputs") && item["outputs"].is_array() ? item["outputs"] : Json::array();
      std::string output = !outputs.empty() && outputs[0].is_object() ? outputs[0].value("path", "") : "";
      if (output.empty() && !run_rows[record.index].row.outputs.empty()) output = run_rows[record.index].row.outputs.front();
      sidecar::log_item("video", {attempt_id, run_rows[record.index].row.input_path(), output, item.value("status", ""),
                                  item.value("detail", ""), record.duration_ms});
    }
    if (record.status == ItemStatus::Completed && !dry_run && !item["outputs"].empty()) {
      if (run_record) run_record->row_finished(record.index, item["outputs"][0]["path"].get<std::string>());
      std::lock_guard lock(mu_);
      if (converted_.size() > 200000) converted_.clear();
      converted_[run_rows[record.index].row.id] = {item["outputs"][0]["path"].get<std::string>(), item["outputs"][0]["bytes"].get<std::uintmax_t>()};
    }
    results[record.index] = std::move(item);
  };
  sidecar::BatchRunner runner(options);
  runner.run(total, [&](sidecar::BatchItem& slot) { return encode_row(run_rows[slot.index()], settings, slot, &out_seconds[slot.index()]); });

  std::size_t completed = 0, failed = 0, skipped = 0;
  for (const auto& r : results) {
    std::string s = r.value("status", "");
    (s == "completed" ? completed : s == "failed" ? failed : skipped) += 1;
  }
  bool cancelled = ctx.cancelled();
  Json answer = {{"completed", completed}, {"failed", failed}, {"skipped", skipped}, {"dryRun", dry_run}, {"results", results},
                 {"encoders", options.slots}, {"threadsPerEncoder", settings.threads > 0 ? settings.threads : threads_for(settings.cores, settings.encoders, total, 0)}};
  if (cancelled) {
    answer["cancelled"] = true;
    answer["interruptedReason"] = "cancel";
  }
  if (record) {
    record->close(cancelled ? "cancelled" : "finished", {{"completed", completed}, {"failed", failed}, {"skipped", skipped}});
    answer["runId"] = record->id();
  }
  return answer;
}

}  // namespace video
