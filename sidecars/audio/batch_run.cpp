// Running a batch: items from the page or from a prepared plan, run by the convert service on worker
// slots sized from the CPU share, and the job kept in the data folder (written new, flushed and
// renamed) so result windows, retry, restore and the jobs list survive a restart.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <sstream>

#include "common/run_log.hpp"
#include "audio/convert.hpp"
#include "audio/audio_engine.hpp"
#include "audio/audio_formats.hpp"
#include "audio/toolchain.hpp"
#include "common/app_data.hpp"
#include "common/convert_service.hpp"
#include "common/path_tokens.hpp"
#include "common/run_record.hpp"
#include "common/worker_pool.hpp"

namespace audio {

namespace fs = std::filesystem;
using sidecar::CommandContext;
using sidecar::CommandError;
using sidecar::ItemStatus;
using sidecar::Json;
using sidecar::Payload;
using Clock = std::chrono::steady_clock;
using sidecar::iso_now;

namespace {

constexpr std::size_t kWindow = 500;

std::optional<fs::path> audio_dir() {
  auto data = sidecar::app_data_dir();
  if (!data) return std::nullopt;
  return *data / "audio";
}

fs::path jobs_dir() {
  auto dir = audio_dir();
  if (!dir) throw CommandError{"The application data folder is not available (HOME is not set)."};
  return *dir / "jobs";
}

// Job ids are made here; one from the page must look like one before it names a file.
bool valid_job_id(const std::string& id) {
  if (id.size() < 5 || id.size() > 64 || id.rfind("job-", 0) != 0) return false;
  return std::all_of(id.begin(), id.end(), [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '-'; });
}

std::string new_job_id() {
  std::random_device rd;
  char buf[64];
  std::snprintf(buf, sizeof buf, "job-%lld-%08x", static_cast<long long>(std::time(nullptr)), rd());
  return buf;
}

// The log of a job's rows as each finished (beside its record, which is saved every few seconds).
fs::path rows_log(const std::string& id) { return jobs_dir() / (id + ".rows"); }

const char* const kKeptDetail = "Converted before the run was interrupted; kept as it is.";

Json read_job(const std::string& id) {
  if (!valid_job_id(id)) throw CommandError{"Unknown job: " + id + "."};
  std::ifstream in(jobs_dir() / (id + ".json"), std::ios::binary);
  if (!in) throw CommandError{"Unknown job: " + id + ". It may have been deleted."};
  std::stringstream text;
  text << in.rdbuf();
  Json job = sidecar::from_stored_text(text.str());
  if (job.is_discarded() || !job.is_object() || !job.contains("items") || !job.contains("rows"))
    throw CommandError{"The job " + id + " is damaged and cannot be read."};
  // Rows that finished after the record was last saved (a run cut off by a kill) are taken from the
  // log, while their output is still the file they wrote.
  Json& rows = job["rows"];
  for (const auto& [index, file] : sidecar::RowLog::read(rows_log(id))) {
    if (index >= rows.size() || !rows[index].is_object() || rows[index].value("status", "") == "completed" || !file.still_there()) continue;
    Json& row = rows[index];
    row["status"] = "completed";
    row["outputFile"] = file.path;
    row["outputBytes"] = file.size;
    row["detail"] = kKeptDetail;
    row.erase("notStarted");
  }
  return job;
}

void save_job(const Json& job) {
  if (auto e = sidecar::write_file_durably(jobs_dir() / (job["jobId"].get<std::string>() + ".json"), sidecar::stored_text(job)))
    throw CommandError{"The job could not be saved: " + *e};
}

// Rows of a result in window order: failed, then skipped, then completed; each by position.
std::vector<std::size_t> window_order(const Json& rows) {
  std::vector<std::size_t> order(rows.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  auto rank = [&](std::size_t i) {
    std::string s = rows[i].value("status", "");
    return s == "failed" ? 0 : s == "skipped" ? 1 : 2;
  };
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return rank(a) < rank(b); });
  return order;
}

std::size_t slots_for(double percent) {
  double cores = static_cast<double>(sidecar::WorkerPool::default_size());
  return static_cast<std::size_t>(std::max(1.0, std::round(cores * std::clamp(percent, 1.0, 100.0) / 100.0)));
}

// The run settings of a plan's rows: {outputChannelMode, outputQuality, outputEncodingByFormat,
// midiSettings, loudnessNormalize, loudnessTargetLufs, trimSilence}.
struct RunContext {
  std::string channel_mode = "source", loudness = "off", trim = "off";
  double quality = 6, lufs = -14;
  Json by_format = Json::object();
  Json midi;
};

RunContext read_context(const Payload& p) {
  RunContext c;
  c.channel_mode = p.choice("outputChannelMode", {"source", "stereo", "mono"}, "source");
  c.quality = p.number("outputQuality", 6, 1, 10);
  if (p.has("outputEncodingByFormat")) {
    c.by_format = p.raw("outputEncodingByFormat");
    if (!c.by_format.is_object()) p.refuse("outputEncodingByFormat", "an object of encodings by format");
  }
  c.midi = p.raw("midiSettings");
  c.loudness = p.choice("loudnessNormalize", {"off", "streaming", "album", "voice"}, "off");
  c.lufs = p.number("loudnessTargetLufs", c.loudness == "streaming" || c.loudness == "off" ? -14 : -16, -70, -5);
  c.trim = p.choice("trimSilence", {"off", "edges"}, "off");
  return c;
}

// An item the page built, refused in one form when a member is wrong.
RunItem item_from_page(const Json& raw, std::size_t index, const RunContext& context) {
  Payload p(raw);
  RunItem it;
  it.id = raw.is_object() && raw.contains("id") && raw["id"].is_string() ? raw["id"].get<std::string>() : "i" + std::to_string(index + 1);
  it.input = p.text("inputFile");
  it.output = p.text("outputFile");
  it.format = p.text("outputFormat");
  if (!find_format(it.format)) p.refuse("outputFormat", "an output format");
  if (!fs::path(it.output).is_absolute()) p.refuse("outputFile", "an absolute path");
  it.fingerprint = p.optional_text("sourceFingerprint").value_or("");
  // The page decided: a row it chose to overwrite replaces the file under its name; any other row
  // (renamed or free when reviewed) never writes over a file that took its name since, it takes the
  // next free "-copy(n)" name. A row without a decision is a reviewed row and overwrites.
  std::string decision = p.optional_text("decision").value_or("overwrite");
  it.replace = decision == "overwrite";
  it.rename_if_taken = !it.replace;
  it.channel_mode = p.choice("outputChannelMode", {"source", "stereo", "mono"}, context.channel_mode);
  it.loudness = p.choice("loudnessNormalize", {"off", "streaming", "album", "voice"}, context.loudness);
  it.lufs = p.number("loudnessTargetLufs", context.lufs, -70, -5);
  it.trim = p.choice("trimSilence", {"off", "edges"}, context.trim);
  it.midi = p.has("midi") ? p.raw("midi") : context.midi;
  it.encoding = p.raw("outputEncoding");
  it.quality = p.number("outputQuality", context.quality, 1, 10);
  if (it.encoding.is_null() && context.by_format.contains(it.format)) it.encoding = context.by_format[it.format];
  return it;
}

// What the page decided for one row of a prepared plan after it was prepared: its conflict decision (or
// that it was dropped, "skip"), the name it chose, and its own encoding (null: the format's again).
struct RowOverride {
  std::optional<std::string> decision;
  std::optional<std::string> output;
  std::optional<Json> encoding;
};

// "rowOverrides": [{id, decision?, outputFile?, outputEncoding?}], by row id; refused in one form when wrong.
std::map<std::string, RowOverride> read_row_overrides(const Payload& p) {
  std::map<std::string, RowOverride> out;
  const Json& raw = p.raw("rowOverrides");
  if (raw.is_null()) return out;
  if (!raw.is_array()) p.refuse("rowOverrides", "a list of row decisions");
  for (const auto& entry : raw) {
    Payload o(entry);
    if (!entry.is_object()) p.refuse("rowOverrides", "a list of row decisions");
    RowOverride r;
    std::string id = o.text("id");
    if (o.has("decision")) r.decision = o.choice("decision", {"convert", "rename", "overwrite", "skip"}, "convert");
    if (o.has("outputFile")) {
      r.output = o.text("outputFile");
      if (!fs::path(*r.output).is_absolute()) o.refuse("outputFile", "an absolute path");
    }
    if (entry.contains("outputEncoding")) {
      const Json& e = entry["outputEncoding"];
      if (!e.is_null() && !e.is_object()) o.refuse("outputEncoding", "an encoding record or null");
      r.encoding = e;
    }
    if (!out.emplace(std::move(id), std::move(r)).second) p.refuse("rowOverrides", "one decision per row");
  }
  return out;
}

// A row of a held plan as the run makes it: the plan's decision, else the page's for this row, else the
// batch-wide resolution of a row still pending; the page's name and encoding where it chose them.
RunItem item_from_plan_row(const PlanRow& row, const RunContext& context, const std::string& resolution, const RowOverride* own) {
  RunItem it;
  it.id = row.id;
  it.input = row.input;
  it.output = own && own->output ? *own->output : row.output;
  it.format = row.format;
  it.fingerprint = row.fingerprint;
  it.channel_mode = context.channel_mode;
  it.loudness = context.loudness;
  it.lufs = context.lufs;
  it.trim = context.trim;
  it.midi = context.midi;
  it.quality = context.quality;
  Json encoding = own && own->encoding ? *own->encoding : row.encoding;
  if (!encoding.is_null()) encoder_args(*find_format(row.format), encoding, context.quality);  // refuses a value the format does not allow
  it.encoding = !encoding.is_null() ? encoding : context.by_format.value(row.format, Json());
  std::string decision = own && own->decision ? *own->decision : row.decision;
  if (decision == "pending") {
    decision = resolution == "overwrite-pending" ? "overwrite" : resolution == "rename-pending" ? "rename"
             : resolution == "skip-pending"      ? "skip"
                                                 : "unresolved";
  }
  // A source is never written over: its conflict is renamed instead.
  if (decision == "overwrite" && row.conflict == "same-type-in-place" && path_key(it.output) == path_key(row.input)) decision = "rename";
  if (decision == "skip") {
    it.skip = true;
    it.skip_detail = row.decision == "pending" ? "Skipped: an output with this name exists." : "Skipped: left out of the batch.";
  } else if (decision == "unresolved") {
    it.skip = true;
    it.skip_detail = "Skipped: its name conflict was not resolved.";
  }
  it.replace = decision == "overwrite";
  it.rename_if_taken = decision == "rename" || decision == "convert";
  // A conflicting row renamed without a name of the page's takes the first copy name (or the next free one).
  if (decision == "rename" && row.decision == "pending" && !(own && own->output)) it.output = copy_name(row.output, 1);
  return it;
}

}  // namespace

struct Engine::RunSpec {
  std::string job_id;  // empty: a new job
  Json job;            // the job record being run
  std::vector<std::size_t> positions;  // which of the job's items run now
  std::size_t slots = 1;
  bool save_playable = false, dry_run = false, omit_success = false;
  std::string attempt_id;
  Json findings = Json::array();
};

Json Engine::run_conversion(const Json& payload, CommandContext& ctx) {
  Payload p(payload);
  RunSpec spec;
  spec.slots = slots_for(p.number("convertWorkerCpuPercent", 100, 1, 100));
  spec.save_playable = p.flag("savePlayableValidationFailures", false);
  spec.dry_run = p.flag("dryRun", false);
  spec.omit_success = p.flag("omitSuccessfulResultRows", false);
  spec.attempt_id = p.optional_text("attemptId").value_or("");
  std::string output_root = p.optional_text("outputFilePath").value_or("");
  RunContext context = read_context(p.object("preparedBatchRunContext"));
  bool use_plan = p.flag("usePreparedBatch", false) || !p.optional_text("planId").value_or("").empty();
  // A compress run (the page says so, or the plan was made for one) keeps only outputs smaller than their source.
  bool compress = p.flag("compress", false);
  const Json& raw_items = p.raw("conversionItems");
  if (!raw_items.is_null() && !raw_items.is_array()) p.refuse("conversionItems", "a list of conversion items");

  Json items = Json::array();
  if (use_plan && (raw_items.is_null() || raw_items.empty())) {
    auto held = plan(p.optional_text("planId").value_or(""));
    std::string resolution = p.choice("preparedBatchConflictResolution", {"rename-pending", "overwrite-pending", "skip-pending"}, "");
    auto overrides = read_row_overrides(p);
    if (output_root.empty()) output_root = held->output_root;
    std::lock_guard lock(mu_);  // overrides may change rows meanwhile
    for (const auto& row : held->rows) {
      auto own = overrides.find(row.id);
      RunItem it = item_from_plan_row(row, context, resolution, own == overrides.end() ? nullptr : &own->second);
      it.compress = compress || held->compress;
      items.push_back(it.to_json());
      if (own != overrides.end()) overrides.erase(own);
    }
    if (!overrides.empty()) throw CommandError{"The prepared batch " + held->id + " has no row " + overrides.begin()->first + ". Prepare the batch again."};
  } else {
    if (raw_items.is_null() || raw_items.empty()) p.refuse("conversionItems", "a list with at least one item, or a prepared batch");
    for (std::size_t i = 0; i < raw_items.size(); ++i) {
      RunItem it = item_from_page(raw_items[i], i, context);
      it.compress = compress;
      items.push_back(it.to_json());
    }
  }
  if (p.has("preparedToolchainPin") && p.raw("preparedToolchainPin") != toolchain_pin())
    spec.findings.push_back({{"severity", "info"}, {"code", "toolchain-changed"},
                             {"message", "FFmpeg changed since the batch was prepared; the outputs use the installed version."}});

  // The screen's operation the job belongs to: its resume is offered there only.
  bool compressing = std::any_of(items.begin(), items.end(), [](const Json& it) { return it.value("compress", false); });
  spec.job = {{"jobId", new_job_id()}, {"createdAt", iso_now()}, {"operation", compressing ? "compress" : "convert"}, {"outputPath", output_root}, {"items", std::move(items)},
              {"rows", Json::array()}, {"dryRun", spec.dry_run}, {"status", "running"}, {"attemptId", spec.attempt_id},
              {"startedNs", std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch()).count()}};
  for (std::size_t i = 0; i < spec.job["items"].size(); ++i) spec.positions.push_back(i);
  return execute(spec, ctx);
}

Json Engine::retry_failed_job(const Json& payload, CommandContext& ctx) {
  Payload p(payload);
  RunSpec spec;
  spec.job = read_job(p.text("jobId"));
  std::string scope = p.choice("scope", {"failed", "all-incomplete"}, "failed");
  spec.attempt_id = p.optional_text("attemptId").value_or("");
  // The job answers to the page's new attempt from now on (found by it should this run be cut off too).
  if (!spec.attempt_id.empty()) spec.job["attemptId"] = spec.attempt_id;
  spec.slots = slots_for(p.number("convertWorkerCpuPercent", 100, 1, 100));
  spec.save_playable = p.flag("savePlayableValidationFailures", false);
  spec.omit_success = spec.job["items"].size() >= kWindow;
  const Json& rows = spec.job["rows"];
  for (std::size_t i = 0; i < spec.job["items"].size(); ++i) {
    const Json& row = i < rows.size() ? rows[i] : Json();
    std::string status = row.is_object() ? row.value("status", "") : "";
    bool incomplete = !row.is_object() || row.value("notStarted", false) || status.empty();
    if (status == "failed" || (scope == "all-incomplete" && incomplete)) spec.positions.push_back(i);
  }
  // An unfinished row whose output the interrupted run wrote before it could record it is kept.
  std::erase_if(spec.positions, [&](std::size_t i) {
    std::string output = spec.job["items"][i].value("outputFile", "");
    if (!spec.job["rows"][i].value("notStarted", false) || !sidecar::written_since(output, spec.job.value("startedNs", std::int64_t{0}))) return false;
    Json& row = spec.job["rows"][i];
    row = {{"id", row["id"]}, {"inputFile", row["inputFile"]}, {"outputFile", output}, {"outputFormat", row["outputFormat"]},
           {"status", "completed"}, {"detail", kKeptDetail}};
    if (auto file = sidecar::finished_output(output)) row["outputBytes"] = file->size;
    return true;
  });
  if (spec.positions.empty()) throw CommandError{"This job has no " + std::string(scope == "failed" ? "failed" : "unfinished") + " files to convert again."};
  return execute(spec, ctx);
}

namespace {

// A job kept in the audio data folder while it runs: its record saved whole every few seconds and at
// the end, and each finished row's output logged beside it as it finishes.
class JobStore final : public sidecar::ConvertStore {
 public:
  JobStore(Json& job, std::mutex& job_mu, const std::vector<std::size_t>& positions)
      : job_(job), job_mu_(job_mu), positions_(positions), id_(job["jobId"].get<std::string>()), rows_(rows_log(id_)) {
    // Left "running" with this engine's id until the run ends: a record left so by an engine that is
    // gone is an interrupted run.
    job_["status"] = "running";
    job_["pid"] = static_cast<std::int64_t>(::getpid());
    job_["pidStart"] = sidecar::process_start(::getpid());
    save_job(job_);
  }
  std::string id() const override { return id_; }
  void row_done(std::size_t index, const Json&, const std::string& output) override {
    if (!output.empty()) rows_.row_finished(positions_[index], output);
    std::lock_guard lock(job_mu_);
    if (Clock::now() - last_save_ <= std::chrono::seconds(2)) return;
    try {
      save_job(job_);
    } catch (const CommandError&) {
    }
    last_save_ = Clock::now();
  }
  void close(bool, const Json&) override { save_job(job_); }
  void leave_running() override {
    std::lock_guard lock(job_mu_);
    job_["updatedAt"] = iso_now();
    save_job(job_);
  }

 private:
  Json& job_;
  std::mutex& job_mu_;
  const std::vector<std::size_t>& positions_;
  const std::string id_;
  sidecar::RowLog rows_;
  Clock::time_point last_save_ = Clock::now();
};

// The job's items at the run's positions through FFmpeg (and FluidSynth for MIDI), each output checked
// against its source before it takes its name; a full output drive stops the run.
class AudioDriver final : public sidecar::ConvertDriver {
 public:
  AudioDriver(Json& job, std::mutex& job_mu, const std::vector<std::size_t>& positions, std::size_t slots, ConvertSettings settings)
      : job_(job), job_mu_(job_mu), positions_(positions), slots_(slots), settings_(std::move(settings)) {
    for (auto pos : positions_) items_.push_back(RunItem::from_json(job_["items"][pos]));
  }

  std::vector<sidecar::ConvertRow> plan() override {
    std::vector<sidecar::ConvertRow> rows;
    for (const auto& it : items_)
      // Without an output folder a run writes next to each source.
      rows.push_back({.input = it.input,
                      .output = it.output,
                      .folder = settings_.output_folder.empty() ? fs::path(it.input).parent_path().string() : settings_.output_folder,
                      .label = it.format,
                      .converts = !it.skip});
    return rows;
  }
  std::size_t slots(const std::vector<sidecar::ConvertRow>&) override { return slots_; }

  Json base(std::size_t i) const override {
    std::lock_guard lock(job_mu_);
    return job_["rows"][positions_[i]];
  }
  const char* output_field() const override { return "outputFile"; }

  sidecar::RowOutcome encode(std::size_t i, sidecar::BatchItem& slot) override {
    sidecar::ItemOutcome o = convert_item(items_[i], settings_, slot);
    sidecar::RowOutcome out{o.status, std::move(o.detail), {}, 0, 0, std::move(o.data)};
    if (out.status == ItemStatus::Completed && !settings_.dry_run) {
      out.output = out.data.value("outputFile", "");
      out.input_bytes = out.data.value("inputBytes", std::uint64_t{0});
      out.output_bytes = out.data.value("outputBytes", std::uint64_t{0});
    }
    return out;
  }

  void recorded(std::size_t i, const Json& row, CommandContext& ctx) override {
    if (row.value("detail", "").find("no space left") != std::string::npos && !out_of_space_.exchange(true)) {
      ctx.emit("conversion-interrupted", {{"message", "The output drive is full; the remaining files were not converted."}});
      // No other file can be written either: stop the run.
      const_cast<sidecar::CancelToken&>(ctx.cancel_token()).cancel("disk-space");
    }
    std::lock_guard lock(job_mu_);
    job_["rows"][positions_[i]] = row;
  }

  // The job's end over all its rows (those of earlier runs too), and the answer's first window of them.
  void answer(Json& answer) override {
    const bool cancelled = answer.value("cancelled", false);
    Json& rows = job_["rows"];
    std::size_t completed = 0, failed = 0, skipped = 0, not_started = 0;
    std::uint64_t bytes_in = 0, bytes_out = 0;  // of the files written: what a compress saved
    for (const auto& r : rows) {
      std::string s = r.value("status", "");
      (s == "completed" ? completed : s == "failed" ? failed : skipped) += 1;
      if (r.value("notStarted", false)) ++not_started;
      if (s == "completed" && r.contains("outputBytes")) {
        bytes_in += r.value("inputBytes", std::uint64_t{0});
        bytes_out += r.value("outputBytes", std::uint64_t{0});
      }
    }
    std::string reason = out_of_space_ ? "disk-space" : cancelled ? "cancel" : "";
    job_["status"] = cancelled ? "cancelled" : "finished";
    job_["updatedAt"] = iso_now();
    // Skipped rows include those the run never started (a cancel, a full drive): counted apart as well.
    job_["summary"] = {{"totalCount", rows.size()}, {"completedCount", completed}, {"failedCount", failed},
                       {"skippedCount", skipped}, {"notStartedCount", not_started}, {"jobStartTime", job_["createdAt"]}};
    job_["totalBytesIn"] = bytes_in;
    job_["totalBytesOut"] = bytes_out;
    if (!reason.empty()) job_["interruptedReason"] = reason;

    Json window = Json::array();
    for (auto i : window_order(rows)) {
      if (window.size() >= kWindow) break;
      if (omit_success && rows[i].value("status", "") != "failed") break;
      window.push_back(rows[i]);
    }
    answer = {{"summary", job_["summary"]}, {"rows", window}, {"hasMore", window.size() < rows.size()},
              {"dryRun", settings_.dry_run}, {"cancelled", cancelled}, {"totalBytesIn", bytes_in}, {"totalBytesOut", bytes_out}};
    if (!settings_.dry_run && audio_dir()) {
      answer["resultId"] = job_["jobId"];
      answer["jobId"] = job_["jobId"];
    }
    if (!reason.empty()) answer["interruptedReason"] = reason;
    if (omit_success) {
      answer["successfulRowsOmitted"] = true;
      answer["skippedRowsOmitted"] = true;
    }
  }

  bool omit_success = false;

 private:
  Json& job_;
  std::mutex& job_mu_;
  const std::vector<std::size_t>& positions_;
  const std::size_t slots_;
  const ConvertSettings settings_;
  std::vector<RunItem> items_;
  std::atomic<bool> out_of_space_{false};
};

}  // namespace

Json Engine::execute(RunSpec& spec, CommandContext& ctx) {
  Json& job = spec.job;
  const std::string job_id = job["jobId"];
  Json& rows = job["rows"];
  const std::size_t all = job["items"].size();
  while (rows.size() < all) rows.push_back({{"id", job["items"][rows.size()]["id"]}, {"inputFile", job["items"][rows.size()]["inputFile"]},
                                            {"outputFile", job["items"][rows.size()]["outputFile"]},
                                            {"outputFormat", job["items"][rows.size()]["outputFormat"]},
                                            {"status", "skipped"}, {"detail", "Not started."}, {"notStarted", true}});
  std::optional<fs::path> data = audio_dir();
  std::mutex job_mu;

  ConvertSettings settings;
  settings.quarantine_dir = data ? *data / "quarantine" / job_id : sidecar::private_work_dir("vorn-audio-quarantine") / job_id;
  settings.scratch_dir = sidecar::private_work_dir("vorn-audio");
  settings.save_playable = spec.save_playable;
  settings.dry_run = spec.dry_run;
  settings.output_folder = job.value("outputPath", "");
  AudioDriver driver(job, job_mu, spec.positions, spec.slots, std::move(settings));
  driver.omit_success = spec.omit_success;

  sidecar::ConvertRequest request;
  request.attempt_id = spec.attempt_id;
  request.dry_run = spec.dry_run;
  request.log_id = job_id;
  // The job is the audio engine's record of the run (the jobs list, result windows and retries read it).
  request.store = [&]() -> std::unique_ptr<sidecar::ConvertStore> {
    if (!data) return nullptr;
    return std::make_unique<JobStore>(job, job_mu, spec.positions);
  };
  Json answer = convert_.run(driver, request, ctx);
  answer.erase("runId");  // the job's id is its "jobId"
  answer["findings"] = spec.findings;
  std::lock_guard lock(mu_);
  last_result_ = job;
  return answer;
}

Json Engine::get_conversion_result_window(const Json& payload, CommandContext&) {
  Payload p(payload);
  std::string id = p.text("resultId");
  auto offset = static_cast<std::size_t>(p.integer("offset", 0, 0, INT64_MAX));
  auto limit = static_cast<std::size_t>(p.integer("limit", kWindow, 1, 10000));
  Json job;
  {
    std::lock_guard lock(mu_);
    if (last_result_.is_object() && last_result_.value("jobId", "") == id) job = last_result_;
  }
  if (job.is_null()) job = read_job(id);
  const Json& rows = job["rows"];
  auto order = window_order(rows);
  Json out = Json::array();
  for (std::size_t i = offset; i < order.size() && out.size() < limit; ++i) out.push_back(rows[order[i]]);
  return {{"rows", out}, {"hasMore", offset + out.size() < order.size()}};
}

Json Engine::restore_quarantined_output(const Json& payload, CommandContext&) {
  Payload p(payload);
  std::string kept = p.text("quarantinedOutputFile");
  std::string target = p.text("outputFile");
  std::string row_id = p.text("rowId");
  auto job_id = p.optional_text("jobId");
  if (!fs::path(target).is_absolute()) p.refuse("outputFile", "an absolute path");
  // Only files this engine put in quarantine are moved, so the call cannot move any other file.
  auto dir = audio_dir();
  std::error_code ec;
  fs::path quarantine = dir ? fs::weakly_canonical(*dir / "quarantine", ec) : fs::path();
  fs::path source = fs::weakly_canonical(kept, ec);
  auto rel = source.lexically_relative(quarantine);
  if (quarantine.empty() || rel.empty() || *rel.begin() == ".." || rel.is_absolute())
    throw CommandError{"Only outputs kept in the audio quarantine can be restored."};
  if (!fs::is_regular_file(source, ec)) throw CommandError{"The kept output is gone: " + kept};
  fs::path final_path = target;
  for (int n = 1; fs::exists(final_path, ec); ++n) final_path = copy_name(target, n);
  fs::create_directories(final_path.parent_path(), ec);
  fs::rename(source, final_path, ec);
  if (ec) {
    fs::copy_file(source, final_path, ec);
    if (ec) throw CommandError{"Failed to commit output: " + ec.message()};
    fs::remove(source, ec);
  }
  std::string detail = "Restored from quarantine although it failed validation.";
  if (job_id && valid_job_id(*job_id)) {
    try {
      Json job = read_job(*job_id);
      for (auto& row : job["rows"])
        if (row.value("id", "") == row_id) {
          row["status"] = "completed";
          row["outputFile"] = final_path.string();
          row["detail"] = detail;
          row.erase("quarantinedOutputFile");
        }
      save_job(job);
      std::lock_guard lock(mu_);
      if (last_result_.is_object() && last_result_.value("jobId", "") == *job_id) last_result_ = job;
    } catch (const CommandError&) {
      // the file is back in place; the job record is best kept as it was
    }
  }
  return {{"outputFile", final_path.string()}, {"detail", detail}};
}

void remove_leftovers_of_interrupted_jobs() {
  auto dir = audio_dir();
  if (!dir) return;
  std::map<fs::path, std::set<std::int64_t>> folders;
  std::error_code ec;
  for (fs::directory_iterator it(*dir / "jobs", ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().extension() != ".json" || !valid_job_id(it->path().stem().string())) continue;
    Json job;
    try {
      job = read_job(it->path().stem().string());
    } catch (const std::exception&) {
      continue;  // a damaged record is left to the jobs list to report
    }
    if (job.value("status", "") != "running" || sidecar::engine_alive(job)) continue;
    std::int64_t pid = job.value("pid", std::int64_t{0});
    for (const auto& list : {job["items"], job["rows"]})
      for (const auto& row : list)
        if (row.is_object() && row.contains("outputFile") && row["outputFile"].is_string())
          folders[fs::path(row["outputFile"].get<std::string>()).parent_path()].insert(pid);
  }
  sidecar::remove_leftovers_of_engines(folders);
}

// The operation a job belongs to ("convert" or "compress"): as its record says, else by its items.
static std::string job_operation(const Json& job) {
  if (job.contains("operation") && job["operation"].is_string()) return job["operation"].get<std::string>();
  for (const auto& it : job.value("items", Json::array()))
    if (it.is_object() && it.value("compress", false)) return "compress";
  return "convert";
}

Json Engine::list_jobs(const Json& payload, CommandContext&) {
  auto limit = static_cast<std::size_t>(Payload(payload).integer("limit", 200, 1, 100000));
  Json jobs = Json::array();
  std::error_code ec;
  std::vector<fs::path> files;
  for (fs::directory_iterator it(jobs_dir(), ec), end; !ec && it != end; it.increment(ec))
    if (it->path().extension() == ".json" && valid_job_id(it->path().stem().string())) files.push_back(it->path());
  for (const auto& f : files) {
    try {
      Json job = read_job(f.stem().string());
      bool running = job.value("status", "") == "running";
      {
        std::lock_guard lock(mu_);
        // a job left "running" by an engine that ended is interrupted
        if (running && (!convert_.running() || job.value("pid", std::int64_t{0}) != static_cast<std::int64_t>(::getpid()))) job["status"] = "interrupted";
      }
      Json summary = job.value("summary", Json::object());
      // An interrupted job counts its rows as they stand (a summary it has is of an earlier end).
      if (summary.empty() || job.value("status", "") == "interrupted") {
        std::size_t completed = 0, failed = 0, skipped = 0;
        for (const auto& r : job["rows"]) {
          std::string s = r.value("status", "");
          (s == "completed" ? completed : s == "failed" ? failed : skipped) += 1;
        }
        summary = {{"totalCount", job["items"].size()}, {"completedCount", completed}, {"failedCount", failed},
                   {"skippedCount", skipped}, {"jobStartTime", job.value("createdAt", "")}};
      }
      std::size_t incomplete = 0;
      for (const auto& r : job["rows"]) incomplete += r.value("notStarted", false) || r.value("status", "") == "failed" ? 1 : 0;
      jobs.push_back({{"jobId", job["jobId"]}, {"attemptId", job.value("attemptId", "")}, {"createdAt", job.value("createdAt", "")}, {"updatedAt", job.value("updatedAt", "")},
                      {"state", job.value("status", "")}, {"outputPath", job.value("outputPath", "")},
                      {"summary", {{"total", summary.value("totalCount", 0)}, {"completed", summary.value("completedCount", 0)},
                                   {"failed", summary.value("failedCount", 0)}, {"skipped", summary.value("skippedCount", 0)}}},
                      {"incompleteCount", incomplete}, {"interruptedReason", job.value("interruptedReason", Json())},
                      {"operation", job_operation(job)}});
    } catch (const CommandError&) {
    }
  }
  std::sort(jobs.begin(), jobs.end(), [](const Json& a, const Json& b) { return a["createdAt"] > b["createdAt"]; });
  if (jobs.size() > limit) jobs.erase(jobs.begin() + static_cast<std::ptrdiff_t>(limit), jobs.end());
  return {{"jobs", jobs}};
}

Json Engine::delete_job(const Json& payload, CommandContext&) {
  Payload p(payload);
  std::string id = p.text("jobId");
  if (!valid_job_id(id)) throw CommandError{"Unknown job: " + id + "."};
  std::error_code ec;
  bool removed = fs::remove(jobs_dir() / (id + ".json"), ec);
  fs::remove(rows_log(id), ec);
  if (auto dir = audio_dir()) fs::remove_all(*dir / "quarantine" / id, ec);
  return {{"deleted", removed}};
}

}  // namespace audio
