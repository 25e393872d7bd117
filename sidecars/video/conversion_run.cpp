// Running conversions: the rows of the request (or of a prepared plan) on encoder slots planned from
// the cores, each row an FFmpeg encode into a temporary name that is read back and checked, then
// renamed, progress in output time, worker statistics, pause, resume and cancel.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <filesystem>
#include <memory>
#include <optional>
#include <unordered_map>
#include <unordered_set>

#include "common/convert_service.hpp"
#include "common/encoder_plan.hpp"
#include "common/ffmpeg_driver.hpp"
#include "common/media_probe.hpp"
#include "common/media_tools.hpp"
#include "common/worker_pool.hpp"
#include "host/text.hpp"
#include "video/conversion_engine.hpp"
#include "video/targets.hpp"

namespace video {

namespace fs = std::filesystem;
using sidecar::CommandContext;
using sidecar::CommandError;
using sidecar::ItemStatus;
using sidecar::Json;
using sidecar::Payload;

namespace {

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

// A number a scanned input gives (absent, null or of another kind: 0).
double number_in(const Json& o, const char* key) {
  auto it = o.find(key);
  return it != o.end() && it->is_number() ? it->get<double>() : 0.0;
}

sidecar::RowOutcome fail(Json item, const std::string& detail) { return {ItemStatus::Failed, detail, {}, 0, 0, std::move(item)}; }

std::string no_space_or(const std::string& detail) {
  std::string l = host::ascii_lower(detail);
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

// Encoders side by side: one clip for every core, as the software encoders scale below linearly with
// threads (on four cores, eight 1080p clips four at a time on one thread each finish about a sixth
// sooner as H.264, and about a third sooner as VP9, than two at a time on two threads each), no more
// than there are clips to encode, and no more than half the free memory holds at about 256 bytes a
// pixel of the largest clip (a 1080p encode with its decoder takes about 0.5 GB).
std::int64_t encoder_count(std::int64_t cores, std::size_t clips, std::int64_t largest_pixels, std::uint64_t free_memory) {
  std::int64_t n = std::min<std::int64_t>(std::max<std::int64_t>(1, cores), static_cast<std::int64_t>(std::max<std::size_t>(1, clips)));
  const std::int64_t pixels = largest_pixels > 0 ? largest_pixels : 1920 * 1080;
  if (free_memory > 0) n = std::min<std::int64_t>(n, std::max<std::uint64_t>(1, free_memory / 2 / (static_cast<std::uint64_t>(pixels) * 256)));
  return std::max<std::int64_t>(1, n);
}

namespace {

struct RunSettings {
  std::string ffmpeg;
  int threads = 1;        // each encoder's (0: FFmpeg's own choice)
  bool dry_run = false;
  fs::path scratch;
  std::vector<std::string> hardware;
};

sidecar::RowOutcome encode_row(const RunRow& r, const RunSettings& s, sidecar::BatchItem& slot, std::atomic<double>* out_seconds) {
  Json item = outcome_row(r);
  if (!r.skip.empty()) return {ItemStatus::Skipped, r.skip, {}, 0, 0, item};
  if (!r.problem.empty()) return fail(item, r.problem);
  const Target& t = *r.target;
  const std::string input = r.row.input_path();
  struct stat st{};
  if (::stat(input.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return fail(item, "The source file is missing or unreadable: " + input);
  const auto input_bytes = static_cast<std::uint64_t>(st.st_size);
  item["inputBytes"] = input_bytes;
  if (st.st_size == 0) return fail(item, "The source file is empty (0 bytes).");
  const std::string output = r.row.outputs.front();
  if (path_key(output) == path_key(input)) return fail(item, "The output would replace its own source; choose another folder or name.");
  Json probe;
  // Checked once (a regular file of media, not a playlist naming other files); ffmpeg reads it through
  // the descriptor that was checked.
  std::optional<sidecar::MediaSource> checked;
  try {
    checked.emplace(input, slot.cancel_token());
    probe = sidecar::probe_media(input, slot.cancel_token());
  } catch (const CommandError& e) {
    return fail(item, "The source could not be read as video: " + e.message);
  }
  SourceInfo src = source_info(probe);
  if (auto why = unusable_source(src)) return fail(item, *why);
  // A dry run plans each output and writes nothing, not even the output's folder.
  if (s.dry_run) {
    item["outputs"].push_back({{"path", output}, {"container", t.container}, {"bytes", 0}});
    return {ItemStatus::Completed, "Dry run: nothing was written.", {}, 0, 0, item};
  }
  // A stream that does not say how its fields lie is looked at: interlaced frames are deinterlaced.
  if (src.field_order.empty()) {
    src.field_order = detect_field_order(s.ffmpeg, *checked, slot.cancel_token());
    src.field_order_detected = !src.field_order.empty();
    if (slot.cancelled()) return {ItemStatus::Cancelled, "Cancelled.", {}, 0, 0, item};
  }
  std::string detail = t.note;
  if (src.interlaced()) {
    detail += (detail.empty() ? "" : " ") + deinterlace_note(src);
    item["deinterlaced"] = true;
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
  const int threads = s.threads;
  EncodeArgs plan = encode_args(t, checked->input_args(), src, sidecar::PendingOutput::kChildPath, threads, 0, {}, s.hardware);
  item["encoderUsed"] = plan.encoder;
  const double length = plan.output_seconds > 0 ? plan.output_seconds : src.duration;
  sidecar::FfmpegRunOptions run;
  run.cancel = slot.cancel_token();
  run.output_fd = out.fd();
  run.input_fd = checked->fd();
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
    result = encode(encode_args(t, checked->input_args(), src, sidecar::PendingOutput::kChildPath, threads, 1, log.string(), s.hardware), 0, 0.5);
    if (result.ok() && !slot.cancelled())
      result = encode(encode_args(t, checked->input_args(), src, sidecar::PendingOutput::kChildPath, threads, 2, log.string(), s.hardware), 0.5, 0.5);
  } else {
    result = encode(plan, 0, 1);
  }
  if (result.cancelled || slot.cancelled()) return {ItemStatus::Cancelled, "Cancelled.", {}, 0, 0, item};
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
  if (ec) bytes = 0;
  item["outputs"].push_back({{"path", out.final_path().string()}, {"container", t.container}, {"bytes", bytes}});
  return {ItemStatus::Completed, detail, out.final_path().string(), input_bytes, bytes, item};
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

namespace {

// A run's rows through FFmpeg: encoders and threads planned from the cores and the clips still to
// encode (unless the request says), progress in output time, each finished output remembered by its
// row id so that a retry of the row keeps it.
class VideoDriver final : public sidecar::ConvertDriver {
 public:
  VideoDriver(std::vector<RunRow> rows, bool dry_run, std::optional<std::int64_t> encoders, std::optional<std::int64_t> threads,
              std::mutex& mu, std::map<std::string, std::pair<std::string, std::uintmax_t>>& converted)
      : rows_(std::move(rows)), out_seconds_(rows_.size()), encoders_(encoders), threads_(threads), mu_(mu), converted_(converted) {
    settings_.dry_run = dry_run;
  }

  std::vector<sidecar::ConvertRow> plan() override {
    std::vector<sidecar::ConvertRow> out;
    for (const auto& r : rows_)
      out.push_back({.input = r.row.input_path(),
                     .output = r.row.outputs.empty() ? std::string() : r.row.outputs.front(),
                     .folder = r.folder,
                     .label = r.row.target_label.empty() ? r.row.container : r.row.target_label,
                     .converts = r.skip.empty() && r.problem.empty(),
                     .kept = r.kept,
                     .kept_detail = "Converted by an earlier run; kept as it is.",
                     .record = resolved_row(r)});
    return out;
  }

  std::size_t slots(const std::vector<sidecar::ConvertRow>& rows) override {
    settings_.ffmpeg = tool("ffmpeg");
    settings_.hardware = working_hardware_encoders();
    settings_.scratch = sidecar::private_work_dir("vorn-video");
    // Encoders and threads from the cores and the clips (unless the request says): no more encoders
    // than the memory holds (encoder_count), and no plan that leaves cores idle long enough to lose to
    // the clips one after another (plan_encoders, over each clip's weight in the order they start).
    const auto cores = static_cast<std::int64_t>(sidecar::WorkerPool::default_size());
    std::size_t to_encode = 0;
    std::int64_t largest = 0;
    std::vector<double> weights;
    for (std::size_t i = 0; i < rows.size(); ++i) {
      if (!rows[i].converts || !rows[i].kept.empty()) continue;
      ++to_encode;
      const Json& input = rows_[i].row.input;
      std::int64_t pixels = 0;
      double fps = 0, kbps = 0;
      for (const auto& v : input.value("videoStreams", Json::array())) {
        if (!v.is_object()) continue;
        const auto side = [&](const char* key) { return static_cast<std::int64_t>(std::clamp(number_in(v, key), 0.0, 1e6)); };
        const std::int64_t px = side("width") * side("height");
        if (px <= pixels) continue;
        pixels = px;
        fps = number_in(v, "fps");
        kbps = number_in(v, "bitRateKbps");
      }
      if (kbps <= 0) kbps = number_in(input, "bitRateKbps");
      largest = std::max(largest, pixels);
      weights.push_back(sidecar::clip_weight(number_in(input, "durationSeconds"), pixels, fps, kbps * 1000));
    }
    const std::int64_t most = encoder_count(cores, to_encode, largest, sidecar::available_memory_bytes());
    std::int64_t slots;
    if (encoders_) {
      slots = *encoders_;
      settings_.threads = threads_ ? static_cast<int>(*threads_) : static_cast<int>(std::max<std::int64_t>(1, cores / slots));
    } else if (threads_) {
      slots = most;
      settings_.threads = static_cast<int>(*threads_);
    } else {
      const sidecar::EncoderPlan plan = sidecar::plan_encoders(std::move(weights), cores, most);
      slots = plan.encoders;
      settings_.threads = plan.threads;
    }
    used_slots_ = static_cast<std::size_t>(std::max<std::int64_t>(1, std::min<std::int64_t>(slots, static_cast<std::int64_t>(rows.size()))));
    return used_slots_;
  }

  Json base(std::size_t i) const override { return outcome_row(rows_[i]); }

  Json kept(std::size_t i, const std::string& output, std::uint64_t bytes) const override {
    Json item = outcome_row(rows_[i]);
    item["outputs"].push_back({{"path", output}, {"container", rows_[i].target->container}, {"bytes", bytes}});
    return item;
  }

  sidecar::RowOutcome encode(std::size_t i, sidecar::BatchItem& slot) override {
    return encode_row(rows_[i], settings_, slot, &out_seconds_[i]);
  }

  void describe(std::size_t i, Json& fields) const override { fields["outputSeconds"] = out_seconds_[i].load(); }

  void recorded(std::size_t i, const Json& item, CommandContext&) override {
    if (settings_.dry_run || item["status"] != "completed" || !item.contains("outputs") || item["outputs"].empty()) return;
    std::lock_guard lock(mu_);
    if (converted_.size() > 200000) converted_.clear();
    converted_[rows_[i].row.id] = {item["outputs"][0]["path"].get<std::string>(), item["outputs"][0]["bytes"].get<std::uintmax_t>()};
  }

  void answer(Json& answer) override {
    answer["encoders"] = used_slots_;
    answer["threadsPerEncoder"] = settings_.threads;  // 0: the encoder's own threading, over every core
  }

 private:
  std::vector<RunRow> rows_;
  mutable std::vector<std::atomic<double>> out_seconds_;
  std::optional<std::int64_t> encoders_, threads_;
  RunSettings settings_;
  std::size_t used_slots_ = 1;
  std::mutex& mu_;
  std::map<std::string, std::pair<std::string, std::uintmax_t>>& converted_;
};

}  // namespace

Json Engine::convert_videos(const Json& payload, CommandContext& ctx) { return run_videos(payload, ctx, nullptr); }

Json Engine::list_runs(const Json& payload, CommandContext&) { return convert_.list_runs(payload); }

Json Engine::resume_run(const Json& payload, CommandContext& ctx) {
  return convert_.resume_run(payload, [&](const Json& request, const sidecar::StoredRun* stored) { return run_videos(request, ctx, stored); });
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

  VideoDriver driver(std::move(run_rows), dry_run, encoders, threads, mu_, converted_);
  sidecar::ConvertRequest request;
  request.attempt_id = attempt_id;
  request.dry_run = dry_run;
  // What a resume reads back: the plan with every target its rows name.
  Json plan = p.raw("plan").is_object() ? p.raw("plan") : Json::object();
  plan["targets"] = Json::array();
  for (const auto& [id, t] : targets) plan["targets"].push_back(t.raw);
  request.record = {{"outputDir", plan.value("outputDir", "")}, {"plan", plan}};
  request.resumed = resumed;
  return convert_.run(driver, request, ctx);
}

}  // namespace video
