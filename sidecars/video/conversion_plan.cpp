// Planning: one row per input and target, output names from the target's template below the output
// folder (the structure rebuilt from the selected folders), conflicts with the disk, with the source
// itself and inside the batch, findings; the plan kept under its id, paged and decided on.
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <unordered_set>

#include "common/child_process.hpp"
#include "common/name_fit.hpp"
#include "common/path_tokens.hpp"
#include "common/worker_pool.hpp"
#include "host/path_containment.hpp"
#include "video/conversion_engine.hpp"
#include "video/targets.hpp"

namespace video {

namespace fs = std::filesystem;
using sidecar::CommandContext;
using sidecar::CommandError;
using sidecar::Json;
using sidecar::Payload;

namespace {

// The sources whose frames a plan looks at for interlacing when their stream does not say.
constexpr std::size_t kFieldOrderLooks = 200;

bool exists(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0;
}

// The output file name of an input from the target's template; path separators in the result are
// replaced, so a template never leaves the output folder.
std::string output_name(const Json& target, const fs::path& input, const std::string& container) {
  const Json rename = target.value("rename", Json::object());
  std::string tmpl = rename.is_object() && rename.contains("template") && rename["template"].is_string()
                         ? rename["template"].get<std::string>() : "{filename}.{ext}";
  std::string ext = container_extension(container);  // always lower case
  std::string name;
  for (std::size_t i = 0; i < tmpl.size();) {
    if (tmpl.compare(i, 10, "{filename}") == 0) {
      name += input.stem().string();
      i += 10;
    } else if (tmpl.compare(i, 5, "{ext}") == 0) {
      name += ext;
      i += 5;
    } else {
      name += tmpl[i++];
    }
  }
  for (auto& c : name)
    if (c == '/' || c == '\\' || c == '\0') c = '_';
  if (name.empty() || name == "." || name == ".." || name.find_first_not_of(". ") == std::string::npos)
    name = input.stem().string() + "." + ext;
  return name;
}

std::size_t pending_count(const Plan& plan) {
  return static_cast<std::size_t>(std::count_if(plan.rows.begin(), plan.rows.end(), [](const PlanRow& r) { return r.pending(); }));
}
std::size_t ready_count(const Plan& plan) {
  return static_cast<std::size_t>(
      std::count_if(plan.rows.begin(), plan.rows.end(), [](const PlanRow& r) { return r.decision == "convert" && r.conflict == "none"; }));
}

// Renames a row's outputs to the first copy names free on disk and in `taken` (not its source).
void rename_row(PlanRow& row, std::unordered_set<std::string>& taken) {
  for (auto& out : row.outputs) {
    std::string base = out;
    for (int n = 1; n < 100000; ++n) {
      std::string candidate = copy_name(base, n);
      std::string key = path_key(candidate);
      if (!taken.count(key) && !exists(candidate) && key != path_key(row.input_path())) {
        taken.insert(key);
        out = candidate;
        break;
      }
    }
  }
  row.conflict = "none";
  row.decision = "convert";
  row.detail.clear();
}

std::unordered_set<std::string> taken_outputs(const Plan& plan) {
  std::unordered_set<std::string> taken;
  for (const auto& r : plan.rows)
    for (const auto& o : r.outputs) taken.insert(path_key(o));
  return taken;
}

}  // namespace

std::string copy_name(const std::string& path, int n) {
  std::size_t slash = path.find_last_of("/\\");
  std::size_t dot = path.rfind('.');
  std::string tag = "-copy(" + std::to_string(n) + ")";
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return path + tag;
  return path.substr(0, dot) + tag + path.substr(dot);
}

std::string PlanRow::input_path() const { return input.is_object() ? input.value("path", "") : ""; }

Json PlanRow::to_json() const {
  Json j = {{"id", id}, {"input", input}, {"targetId", target_id}, {"targetLabel", target_label}, {"outputContainer", container},
            {"outputFiles", outputs}, {"conflictKind", conflict}, {"decision", decision}};
  if (!detail.empty()) j["detail"] = detail;
  if (replaces) j["replacesExisting"] = true;
  return j;
}

PlanRow PlanRow::from_json(const Json& raw) {
  Payload p(raw);
  PlanRow r;
  r.id = p.text("id");
  r.input = p.raw("input");
  if (!r.input.is_object() || r.input_path().empty()) p.refuse("input", "a scanned video with its path");
  r.target_id = p.text("targetId");
  r.target_label = p.optional_text("targetLabel").value_or("");
  r.container = p.optional_text("outputContainer").value_or("");
  r.outputs = p.texts("outputFiles", true);
  for (const auto& o : r.outputs)
    if (!fs::path(o).is_absolute()) p.refuse("outputFiles", "a list of absolute paths");
  r.conflict = p.choice("conflictKind", {"none", "existing-output", "same-as-input", "duplicate-in-batch"}, "none");
  r.decision = p.choice("decision", {"convert", "skip", "pending", "overwrite", "rename"}, "convert");
  r.detail = p.optional_text("detail").value_or("");
  r.replaces = p.flag("replacesExisting", false);
  return r;
}

void ScannedVideos::hold(std::vector<Json>& files) {
  std::lock_guard lock(mu_);
  Scan scan{"video-scan-" + std::to_string(::getpid()) + "-" + std::to_string(++next_), {}};
  scan.records.reserve(files.size());
  for (std::size_t i = 0; i < files.size(); ++i) {
    files[i]["recordId"] = scan.id + "/" + std::to_string(i);
    scan.records.push_back(sidecar::stored_text(files[i]));
  }
  held_ += scan.records.size();
  scans_.push_back(std::move(scan));
  while (scans_.size() > 1 && held_ > kMaxRecords) {
    held_ -= scans_.front().records.size();
    scans_.pop_front();
  }
}

Json ScannedVideos::find(const std::string& record_id) const {
  auto slash = record_id.rfind('/');
  if (slash == std::string::npos || slash + 1 >= record_id.size()) return nullptr;
  std::size_t index = 0;
  for (std::size_t i = slash + 1; i < record_id.size(); ++i) {
    if (record_id[i] < '0' || record_id[i] > '9' || index > 100000000) return nullptr;
    index = index * 10 + static_cast<std::size_t>(record_id[i] - '0');
  }
  std::lock_guard lock(mu_);
  for (const auto& scan : scans_)
    if (record_id.compare(0, slash, scan.id) == 0 && slash == scan.id.size())
      return index < scan.records.size() ? sidecar::from_stored_text(scan.records[index]) : Json(nullptr);
  return nullptr;
}

ScannedVideos& scanned_videos() {
  static ScannedVideos store;
  return store;
}

Engine& Engine::instance() {
  static Engine engine;
  return engine;
}

std::shared_ptr<Plan> Engine::plan(const std::string& id) {
  auto held = plans_.find(id);
  if (!held) throw CommandError{"The prepared plan " + id + " is no longer held. Plan the conversion again."};
  return held;
}

namespace {

// What a plan request asks, read and checked field by field.
struct PlanRequest {
  Json inputs;  // scanned videos, record ids resolved
  std::vector<Target> targets;
  std::string output_dir;
  std::string self_policy;
  bool preserve = false;
  std::vector<std::string> roots;
  std::vector<std::string> branches;
  bool omit = false;
  bool same_as_input = false;
};

// An input is a scanned video, or the record id a scan gave it (large batches send ids).
Json resolve_inputs(const Json& given, bool same_as_input) {
  Json inputs = Json::array();
  for (const auto& input : given) {
    if (!input.is_string()) {
      inputs.push_back(input);
      continue;
    }
    Json record = scanned_videos().find(input.get<std::string>());
    if (record.is_null())
      throw CommandError{"The scanned video " + input.get<std::string>() + " is no longer held. Scan the sources again."};
    if (same_as_input) record["videoStreams"] = Json::array();  // as the page sends a compress plan's inputs
    inputs.push_back(std::move(record));
  }
  return inputs;
}

PlanRequest read_plan_request(const Json& payload) {
  Payload p(payload);
  PlanRequest r;
  const Json& given_inputs = p.raw("inputs");
  if (!given_inputs.is_array()) p.refuse("inputs", "a list of scanned videos");
  const Json& raw_targets = p.raw("targets");
  if (!raw_targets.is_array() || raw_targets.empty()) p.refuse("targets", "a list with at least one target");
  r.output_dir = p.optional_text("outputDir").value_or("");
  if (!r.output_dir.empty() && !fs::path(r.output_dir).is_absolute()) p.refuse("outputDir", "an absolute path");
  r.self_policy = p.choice("selfConvert", {"ask", "rename", "skip"}, "ask");
  r.preserve = p.flag("preserveStructure", false);
  r.roots = p.texts("sourceRoots", false);
  // A branch of its own in the output folder for each source root, so that one place below two roots
  // never names one output.
  r.branches = p.texts("sourceBranches", false);
  if (!r.branches.empty() && r.branches.size() != r.roots.size()) p.refuse("sourceBranches", "one folder name per source root");
  for (const auto& b : r.branches)
    if (!sidecar::is_plain_folder_name(b)) p.refuse("sourceBranches", "one folder name per source root");
  r.omit = p.flag("omitRows", false);
  r.same_as_input = p.flag("sameAsInput", false);
  r.inputs = resolve_inputs(given_inputs, r.same_as_input);
  for (const auto& t : raw_targets) r.targets.push_back(read_target(t));
  return r;
}

// Interlaced sources, told in the review: those whose stream says so, and, up to a number, those
// whose stream does not say and whose frames look interlaced (the rest are looked at when they run).
std::map<std::string, SourceInfo> interlaced_sources(const Json& inputs, CommandContext& ctx) {
  std::map<std::string, SourceInfo> interlaced;
  std::vector<std::pair<std::string, SourceInfo>> unknown;
  for (const auto& input : inputs) {
    if (!input.is_object() || !input.contains("path") || !input["path"].is_string() || !input.contains("fieldOrder") ||
        !input["fieldOrder"].is_string())
      continue;
    SourceInfo info;
    info.field_order = input["fieldOrder"].get<std::string>();
    if (info.interlaced()) interlaced.emplace(path_key(input["path"].get<std::string>()), info);
    else if (info.field_order.empty() && unknown.size() < kFieldOrderLooks) unknown.emplace_back(input["path"].get<std::string>(), info);
  }
  std::string ffmpeg = unknown.empty() ? std::string() : sidecar::find_program("ffmpeg");
  if (ffmpeg.empty()) return interlaced;
  sidecar::shared_pool().run_all(unknown.size(), [&](std::size_t i) {
    if (ctx.cancelled()) return;
    // A record the page made may name anything: only a file that is checked to be media is looked
    // at, through the descriptor that was checked (the run refuses the rest).
    std::optional<sidecar::MediaSource> source;
    try {
      source.emplace(unknown[i].first, &ctx.cancel_token());
    } catch (const CommandError&) {
      return;
    }
    unknown[i].second.field_order = detect_field_order(ffmpeg, *source, &ctx.cancel_token());
    unknown[i].second.field_order_detected = true;
  });
  for (auto& [path, info] : unknown)
    if (info.interlaced()) interlaced.emplace(path_key(path), info);
  return interlaced;
}

// The folder an input's outputs go to: its own folder without an output folder; else the output
// folder, and with the structure kept, the input's folder below the deepest selected folder that
// holds it (in that folder's branch, when roots have branches).
fs::path output_folder_of(const fs::path& src, const PlanRequest& r) {
  if (r.output_dir.empty()) return src.parent_path();
  fs::path dir(r.output_dir);
  if (!r.preserve) return dir;
  fs::path best;
  std::string branch;
  for (std::size_t i = 0; i < r.roots.size(); ++i)
    if (host::lies_below(src, r.roots[i]) && fs::path(r.roots[i]).lexically_normal().string().size() > best.string().size()) {
      best = fs::path(r.roots[i]).lexically_normal();
      branch = i < r.branches.size() ? r.branches[i] : std::string();
    }
  if (best.empty()) return dir;
  if (!branch.empty()) dir /= branch;
  fs::path rel = src.parent_path().lexically_normal().lexically_relative(best);
  if (!rel.empty() && rel != "." && *rel.begin() != "..") dir /= rel;
  return dir;
}

// What the review says of a source whatever its targets: no video, no length, interlaced.
void add_source_findings(const Json& input, const std::string& path, bool same_as_input, const std::map<std::string, SourceInfo>& interlaced, Json& findings) {
  const Json& vs = input.value("videoStreams", Json::array());
  if (!same_as_input && vs.is_array() && vs.empty())
    findings.push_back({{"severity", "warning"}, {"code", "no-video-stream"}, {"message", "No video stream was found in " + path + "."}, {"path", path}});
  if (input.value("durationSeconds", 1.0) <= 0)
    findings.push_back({{"severity", "warning"}, {"code", "zero-duration"}, {"message", path + " reports no duration; it may be damaged."}, {"path", path}});
  if (auto it = interlaced.find(path_key(path)); it != interlaced.end())
    findings.push_back({{"severity", "info"}, {"code", "interlaced-source"},
                        {"message", fs::path(path).filename().string() + ": " + deinterlace_note(it->second)}, {"path", path}});
}

// The targets of one input: every target, or in a compress its own container's form of the first.
std::vector<Target> targets_of(const Json& input, const PlanRequest& r) {
  if (!r.same_as_input) return r.targets;
  std::string own = input.value("container", "");
  if (!is_container(own)) return {};
  if (auto t = same_container_target(r.targets.front(), own)) return {*t};
  return {};
}

// Styled subtitles (ASS, SSA) and the fonts they name keep their look only in MKV: elsewhere the
// text alone is kept (MP4, MOV, WebM) or nothing of them.
bool has_styled_subtitles(const Json& input) {
  const Json subs = input.value("subtitleStreams", Json::array());
  if (!subs.is_array()) return false;
  for (const auto& sub : subs)
    if (sub.is_object() && (sub.value("codec", "") == "ass" || sub.value("codec", "") == "ssa")) return true;
  return false;
}

void note_styling_lost(const std::string& path, const Target& t, Json& findings) {
  bool text_kept = t.container == "mp4" || t.container == "mov" || t.container == "webm";
  std::string upper = t.container;
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  findings.push_back({{"severity", "warning"}, {"code", "subtitle-styling-lost"},
                      {"message", fs::path(path).filename().string() + ": " + upper + " cannot hold styled (ASS) subtitles or their fonts; " +
                                      (text_kept ? "only the subtitles' text is kept." : "the subtitles are left out.")},
                      {"path", path}});
}

// HDR written in 8 bits: tone-mapped to SDR where this FFmpeg can, else kept as it is, tags and all.
void note_hdr_into_eight_bits(const Json& input, const std::string& path, const Target& t, const std::string& row_id, Json& findings) {
  auto text_of = [&](const char* key) {
    auto it = input.find(key);
    return it != input.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  const std::string transfer = text_of("colorTransfer"), pixels = text_of("pixelFormat");
  // An HDR source without its pixel format told is taken as the 10 bits HDR video has.
  const bool ten_bit = pixels.empty() || pixels.find("10") != std::string::npos || pixels.find("12") != std::string::npos;
  if (!is_hdr_transfer(transfer) || t.container == "gif" || t.container == "webp" || ten_bit_output(t, ten_bit)) return;
  const std::string name = fs::path(path).filename().string(), codec = codec_label(t.codec);
  findings.push_back({{"severity", "warning"}, {"code", "hdr-signalling-changed"},
                      {"message", can_tone_map()
                                      ? name + " is HDR video: its " + codec + " output is 8-bit SDR, so its colours are tone-mapped to BT.709 and tagged as such."
                                      : name + " is HDR video: its " + codec + " output is 8-bit, and this FFmpeg cannot tone-map it to SDR; it keeps the HDR colour tags."},
                      {"path", path}, {"rowId", row_id}});
}

// A row's conflict and what its policies decide: writing over its own source, over another row of
// the batch, or over a file on the disk. Outputs a row will write are added to `taken`.
void settle_conflict(PlanRow& row, const Target& t, const std::string& source, const std::string& self_policy, std::unordered_set<std::string>& taken) {
  std::string key = path_key(row.outputs.front());
  std::string policy = t.raw.value("conflict", "ask");
  if (policy != "rename" && policy != "overwrite" && policy != "skip") policy = "ask";
  if (key == path_key(source)) {
    row.conflict = "same-as-input";
    if (self_policy == "rename") rename_row(row, taken);
    else if (self_policy == "skip") row.decision = "skip";
  } else if (taken.count(key)) {
    // Two rows never write one file: the later one takes a copy name under every policy but "ask"
    // (a "skip" is for a file already on the disk, not for one a source of this batch writes).
    row.conflict = "duplicate-in-batch";
    if (policy != "ask") rename_row(row, taken);
  } else if (exists(row.outputs.front())) {
    row.conflict = "existing-output";
    if (policy == "rename") rename_row(row, taken);
    else if (policy == "skip") row.decision = "skip";
    else if (policy == "overwrite") {
      row.conflict = "none";
      row.replaces = true;
    }
  }
  // A skipped row writes nothing: a later row on its name meets the file on the disk, not this row.
  if (row.decision != "skip")
    for (const auto& o : row.outputs) taken.insert(path_key(o));
}

}  // namespace

Json Engine::plan_conversions(const Json& payload, CommandContext& ctx) {
  const PlanRequest r = read_plan_request(payload);
  const std::map<std::string, SourceInfo> interlaced = interlaced_sources(r.inputs, ctx);
  Json warnings = Json::array(), findings = Json::array();
  for (const auto& t : r.targets)
    if (!t.note.empty()) warnings.push_back(t.note);

  auto plan = std::make_shared<Plan>();
  plan->output_dir = r.output_dir;
  const std::uint64_t number = plans_.reserve();
  // row ids are unique across plans, so a row named again by a later run is the same row
  const std::string row_prefix = "p" + std::to_string(number) + "-row-";
  std::map<std::string, Json> used_targets;
  std::unordered_set<std::string> taken;
  std::unordered_set<std::string> seen_inputs;
  fs::path out_root(r.output_dir);
  // A folder job whose output folder lies inside a selected folder skips what it wrote there before.
  bool output_inside_source = false;
  for (const auto& root : r.roots)
    if (!r.output_dir.empty() && host::lies_below(out_root, root)) output_inside_source = true;
  const std::size_t total = r.inputs.size() * std::max<std::size_t>(1, r.same_as_input ? 1 : r.targets.size());
  std::size_t row_no = 0, done = 0;
  for (const auto& input : r.inputs) {
    if (ctx.cancelled()) throw CommandError{"Planning was cancelled."};
    if (!input.is_object() || !input.contains("path") || !input["path"].is_string() || !fs::path(input["path"].get<std::string>()).is_absolute())
      throw CommandError{"Invalid payload: every input must be a scanned video with an absolute \"path\"."};
    const std::string path = input["path"];
    if (!seen_inputs.insert(path_key(path)).second) continue;
    if (output_inside_source && host::lies_below(path, out_root)) {
      warnings.push_back("Skipped " + path + ": it lies in the output folder.");
      continue;
    }
    if (done % 200 == 0) ctx.emit("plan-progress", {{"phase", "planning"}, {"completed", done}, {"total", total}, {"currentInput", path}});
    add_source_findings(input, path, r.same_as_input, interlaced, findings);
    const std::vector<Target> row_targets = targets_of(input, r);
    if (row_targets.empty()) continue;
    fs::path src(path);
    const fs::path dir = output_folder_of(src, r);
    const bool styled = has_styled_subtitles(input);
    for (const auto& t : row_targets) {
      ++done;
      if (styled && t.container != "mkv") note_styling_lost(path, t, findings);
      used_targets[t.id] = t.raw;
      PlanRow row;
      row.id = row_prefix + std::to_string(++row_no);
      note_hdr_into_eight_bits(input, path, t, row.id, findings);
      row.input = input;
      row.target_id = t.id;
      row.target_label = t.label;
      row.container = t.container;
      row.outputs = {(dir / output_name(t.raw, src, t.container)).string()};
      if (!t.note.empty()) row.detail = t.note;
      settle_conflict(row, t, path, r.self_policy, taken);
      plan->rows.push_back(std::move(row));
    }
  }
  ctx.emit("plan-progress", {{"phase", "finalizing"}, {"completed", done}, {"total", std::max(done, total)}});
  for (const auto& [id, raw] : used_targets) plan->targets.push_back(raw);
  plans_.hold(plan, number);
  Json rows = Json::array();
  if (!r.omit)
    for (const auto& row : plan->rows) rows.push_back(row.to_json());
  return {{"planId", plan->id}, {"rows", rows}, {"rowCount", plan->rows.size()}, {"rowsOmitted", r.omit},
          {"readyRowCount", ready_count(*plan)}, {"pendingConflictCount", pending_count(*plan)},
          {"warnings", warnings}, {"preflightFindings", findings}};
}

Json Engine::get_prepared_plan(const Json& payload, CommandContext&) {
  Payload p(payload);
  auto held = plan(p.text("planId"));
  auto page = sidecar::RowPage::of(p);
  std::lock_guard lock(mu_);
  Json answer = sidecar::page_rows(held->rows, page);
  answer["rowCount"] = held->rows.size();
  return answer;
}

Json Engine::resolve_conflicts(const Json& payload, CommandContext&) {
  Payload p(payload);
  auto held = plan(p.text("planId"));
  auto row_id = p.optional_text("rowId");
  std::string resolution = p.choice("resolution", {"rename", "overwrite", "skip"}, "");
  if (resolution.empty()) p.refuse("resolution", "\"rename\", \"overwrite\" or \"skip\"");
  std::lock_guard lock(mu_);
  auto taken = taken_outputs(*held);
  bool found = false;
  for (auto& row : held->rows) {
    if (row_id && row.id != *row_id) continue;
    found = true;
    if (!row.pending()) continue;
    if (resolution == "skip") {
      row.decision = "skip";
    } else if (resolution == "rename" || row.conflict == "duplicate-in-batch") {
      // overwriting a file another row of the batch writes would lose one of them: renamed instead
      rename_row(row, taken);
    } else if (row.conflict == "same-as-input") {
      // a source is never written over by its own output
      if (row_id) throw CommandError{"A video cannot be overwritten by its own conversion. Choose rename or skip."};
    } else {
      row.conflict = "none";
      row.decision = "convert";
      row.replaces = true;
    }
  }
  if (row_id && !found) throw CommandError{"The prepared plan has no row " + *row_id + "."};
  return {{"pendingConflictCount", pending_count(*held)}, {"readyRowCount", ready_count(*held)}, {"rowCount", held->rows.size()}};
}

}  // namespace video
