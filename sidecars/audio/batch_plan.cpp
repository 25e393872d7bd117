// Scanning sources and preparing a batch: inputs gathered and de-duplicated, one row per input and
// output format, conflicts with files on disk and inside the batch settled by the policy, findings
// and a disk-space estimate; the plan is kept under its id and read back in pages.
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <filesystem>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include "audio/convert.hpp"
#include "audio/audio_engine.hpp"
#include "audio/audio_formats.hpp"
#include "audio/toolchain.hpp"
#include "common/folder_walk.hpp"
#include "common/name_fit.hpp"
#include "common/media_probe.hpp"
#include "common/media_tools.hpp"
#include "common/worker_pool.hpp"
#include "host/text.hpp"
#include "vorn_generated/formats.hpp"

namespace audio {

namespace fs = std::filesystem;
using sidecar::CommandContext;
using sidecar::CommandError;
using sidecar::Json;
using sidecar::Payload;

namespace {

constexpr std::size_t kMaxInputs = 2'000'000;

// The extension checks of the input selection.
std::set<std::string> selection(const Payload& p) {
  auto groups = p.texts("inputFormats", true);
  std::optional<std::vector<std::string>> other;
  if (p.has("otherInputExtensions")) other = p.texts("otherInputExtensions", false);
  return input_extensions(groups, other);
}

struct Input {
  std::string path;
  std::string base;  // the folder its place below the output folder is measured from
  std::string branch;  // a folder of its own in the output folder that its place is put in ("" for none)
};

// The same file name without its extension, in the same folder: the outputs would collide.
std::string same_name_key(const std::string& path) {
  fs::path p(path);
  return path_key((p.parent_path() / p.stem()).string());
}

// Preference among same-name inputs: lossless first, then the first given.
int input_rank(const std::string& path) { return is_lossy_extension(sidecar::lower_extension(path)) ? 1 : 0; }

// The format a compress run writes for an input: its own, by its extension and, in an M4A file, by
// its codec (Apple Lossless stays lossless). `own` tells whether that is the input's own format (and
// not the stand-in taken when its own is not among those allowed).
const OutputFormat* own_format(const std::string& path, const std::string& codec, const std::vector<const OutputFormat*>& allowed, bool* own) {
  std::string ext = sidecar::lower_extension(path);
  std::string id = ext == "aif" ? "aiff" : ext == "oga" ? "ogg-vorbis" : ext == "alac" ? "m4a-alac" : ext == "asf" ? "wma" : ext == "m4b" ? "m4a" : ext;
  if ((id == "m4a" || id == "m4a-aac") && codec == "alac") id = "m4a-alac";
  if (path.size() > 9 && host::ascii_lower(path.substr(path.size() - 9)) == ".opus.ogg") id = "ogg-opus";
  const OutputFormat* f = find_format(id);
  for (const auto* a : allowed)
    if (a == f) {
      *own = true;
      return f;
    }
  *own = false;
  for (const auto* a : allowed)
    if (std::string(a->id) == "mp3") return a;
  return allowed.empty() ? nullptr : allowed.front();
}

// The output path of an input in a format. With `keep_name` the output takes the input's own file name:
// a compress rewrites a file in its own format, and the name is the same whether the compressed file
// or the original (kept when compressing saves nothing) ends up there.
std::string output_for(const Input& in, const OutputFormat& f, const fs::path& root, bool preserve, bool keep_name, bool* shortened) {
  fs::path src(in.path);
  fs::path dir = root;
  if (preserve && !in.base.empty()) {
    if (!in.branch.empty()) dir /= in.branch;
    fs::path rel = src.parent_path().lexically_relative(in.base);
    if (!rel.empty() && rel != "." && *rel.begin() != "..") dir /= rel;
  }
  if (keep_name) return (dir / sidecar::fit_name(src.stem().string(), src.extension().string(), shortened)).string();
  std::string stem = src.stem().string();
  // "song.opus.ogg" keeps "song" as its name
  for (const char* inner : {".opus", ".alac"})
    if (stem.size() > 5 && host::ascii_lower(stem.substr(stem.size() - 5)) == inner) stem.resize(stem.size() - 5);
  return (dir / sidecar::fit_name(stem, f.suffix, shortened)).string();
}

bool exists(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0;
}

// The longest folder all paths share.
std::string common_folder(const std::vector<Input>& inputs) {
  std::optional<fs::path> common;
  for (const auto& in : inputs) {
    if (!in.base.empty()) continue;
    fs::path dir = fs::path(in.path).parent_path();
    if (!common) {
      common = dir;
      continue;
    }
    fs::path shared;
    auto a = common->begin(), b = dir.begin();
    for (; a != common->end() && b != dir.end() && *a == *b; ++a, ++b) shared /= *a;
    common = shared;
  }
  return common ? common->string() : std::string();
}

// The nearest folder that exists at or above `path`.
fs::path existing_ancestor(fs::path path) {
  std::error_code ec;
  while (!path.empty() && !fs::exists(path, ec)) {
    if (path == path.parent_path()) break;
    path = path.parent_path();
  }
  return path;
}

// A rough output size: lossless outputs about the source's decoded size, lossy ones a fraction.
double estimated_bytes(const std::string& input, std::uint64_t size, const OutputFormat& f) {
  bool lossy_in = is_lossy_extension(sidecar::lower_extension(input));
  std::string id = f.id;
  if (id == "wav" || id == "aiff") return static_cast<double>(size) * (lossy_in ? 10.0 : 1.0);
  if (!f.lossy) return static_cast<double>(size) * (lossy_in ? 6.0 : 0.7);
  return static_cast<double>(size) * (lossy_in ? 1.0 : 0.15);
}

// What the plan learns of a source by reading its header: whether it can be read as audio, and the
// figures that tell how large a lossless copy of it would be.
struct SourceFacts {
  std::string problem;  // why it cannot be converted ("" when it can)
  std::string codec;
  double seconds = 0;
  int rate = 0, channels = 0;
};

SourceFacts read_source(const std::string& path, const sidecar::CancelToken* cancel) {
  SourceFacts facts;
  Json probe;
  try {
    probe = sidecar::probe_media(path, cancel);
  } catch (const CommandError&) {
    facts.problem = kDamagedSource;
    return facts;
  }
  const Json* audio = nullptr;
  if (probe.contains("streams") && probe["streams"].is_array())
    for (const auto& st : probe["streams"])
      if (st.value("codec_type", "") == "audio") {
        audio = &st;
        break;
      }
  if (!audio) {
    facts.problem = kNoAudio;
    return facts;
  }
  facts.codec = audio->value("codec_name", "");
  facts.rate = std::atoi(audio->value("sample_rate", "0").c_str());
  facts.channels = audio->value("channels", 0);
  facts.seconds = std::atof(probe.value("format", Json::object()).value("duration", "0").c_str());
  return facts;
}

// Reads every source that is there on the engine's workers; MIDI files are rendered, not read.
std::vector<SourceFacts> read_sources(const std::vector<Input>& inputs, CommandContext& ctx) {
  std::vector<SourceFacts> facts(inputs.size());
  std::atomic<std::size_t> next{0};
  auto& pool = sidecar::shared_pool();
  pool.run_all(pool.size(), [&](std::size_t) {
    for (std::size_t i = next++; i < inputs.size() && !ctx.cancelled(); i = next++) {
      struct stat st{};
      const std::string& path = inputs[i].path;
      if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size == 0 || is_midi_extension(sidecar::lower_extension(path))) continue;
      facts[i] = read_source(path, &ctx.cancel_token());
    }
  });
  return facts;
}

// The format's name as the formats vocabulary gives it ("FLAC", "OGG Vorbis", "M4A / ALAC (Lossless)"),
// never its id.
std::string format_label(const OutputFormat& f) {
  if (const auto* module = vorn::formats::find_module("audio"))
    if (const auto* format = vorn::formats::find_format(*module, f.id)) return std::string(format->label);
  std::string id = f.id;
  for (auto& c : id) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return id;
}

// Same-name inputs of one folder are one recording in several formats when their lengths agree (within
// a second; a length that cannot be read agrees with any): the best of them (lossless, then the first
// given) stays in `inputs`, the others leave it. Same-name files of different lengths are different
// recordings and all stay. The answer lists what left: [{kept, dropped: [...]}].
Json keep_one_per_recording(std::vector<Input>& inputs, std::vector<SourceFacts>& facts) {
  auto same_recording = [](const SourceFacts& a, const SourceFacts& b) {
    return a.seconds <= 0 || b.seconds <= 0 || std::fabs(a.seconds - b.seconds) <= 1.0;
  };
  std::unordered_map<std::string, std::vector<std::size_t>> by_name;  // same-name key -> indices in kept
  std::vector<Input> kept;
  std::vector<SourceFacts> kept_facts;
  std::map<std::size_t, std::vector<std::string>> dropped;
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    Input& in = inputs[i];
    auto& holders = by_name[same_name_key(in.path)];
    auto match = std::find_if(holders.begin(), holders.end(), [&](std::size_t k) { return same_recording(kept_facts[k], facts[i]); });
    if (match == holders.end()) {
      holders.push_back(kept.size());
      kept.push_back(std::move(in));
      kept_facts.push_back(std::move(facts[i]));
      continue;
    }
    const std::size_t k = *match;
    if (input_rank(in.path) < input_rank(kept[k].path)) {
      std::swap(kept[k], in);
      std::swap(kept_facts[k], facts[i]);
    }
    dropped[k].push_back(in.path);
  }
  Json groups = Json::array();
  for (auto& [index, paths] : dropped) groups.push_back({{"kept", kept[index].path}, {"dropped", paths}});
  inputs = std::move(kept);
  facts = std::move(kept_facts);
  return groups;
}

Json finding(const char* severity, const char* code, const std::string& message, const std::string& row_id = {}) {
  Json f = {{"severity", severity}, {"code", code}, {"message", message}};
  if (!row_id.empty()) f["rowId"] = row_id;
  return f;
}

// What a batch is prepared from: the inputs, where the outputs go and in which formats, and the policy.
struct BatchRequest {
  std::set<std::string> accepted;  // the extensions of the input selection
  std::vector<std::string> files, folders;
  std::string output_path;
  std::vector<const OutputFormat*> formats;
  std::string on_conflict, on_self;
  bool dedupe = true, preserve = true, same_as_input = false, omit_rows = false, skip_junk = true;
};

BatchRequest read_batch_request(const Payload& p) {
  BatchRequest r;
  r.accepted = selection(p);
  r.files = p.texts("inputFiles", false);
  r.folders = p.texts("inputFolders", false);
  r.output_path = p.text("outputPath");
  if (!fs::path(r.output_path).is_absolute()) p.refuse("outputPath", "an absolute path");
  for (const auto& id : p.texts("outputFormats", true)) {
    const OutputFormat* f = find_format(id);
    if (!f) p.refuse("outputFormats", "a list of output formats (wav, flac, aiff, m4a-alac, mp3, m4a-aac, ogg-vorbis, ogg-opus, opus, wma, ac3, mp2); \"" + id + "\" is none");
    if (std::find(r.formats.begin(), r.formats.end(), f) == r.formats.end()) r.formats.push_back(f);
  }
  if (r.formats.empty()) p.refuse("outputFormats", "a list with at least one output format");
  Payload policy = p.object("policy");
  r.on_conflict = policy.choice("onConflict", {"prompt", "rename", "overwrite", "skip"}, "prompt");
  r.on_self = policy.choice("onSelfConvert", {"prompt", "rename", "skip"}, "prompt");
  r.dedupe = policy.flag("dedupeInputs", true);
  r.preserve = policy.flag("preserveStructure", true);
  r.same_as_input = policy.flag("sameAsInput", false);
  std::string ogg_codec = policy.choice("oggCodec", {"opus", "vorbis"}, "opus");
  (void)ogg_codec;  // "ogg" inputs of the selection cover both codecs
  r.omit_rows = p.flag("omitRows", false);
  r.skip_junk = p.flag("skipJunkDirectories", true);
  return r;
}

void emit_progress(CommandContext& ctx, const char* phase, std::size_t done, std::size_t total, const std::string& current = {}) {
  Json e = {{"phase", phase}, {"completed", done}, {"total", total}};
  if (!current.empty()) e["currentInput"] = current;
  ctx.emit("prepare-batch-progress", e);
}

// The inputs: the files given, the files picked from scanned folders, then what the folders hold. Each
// keeps the folder its place below the output folder is measured from; files given on their own share
// the longest folder they have in common. What a folder's walk could not reach goes to the findings.
std::vector<Input> gather_inputs(const Payload& p, const BatchRequest& request, CommandContext& ctx, Json& findings) {
  std::vector<Input> inputs;
  for (const auto& f : request.files) {
    if (request.accepted.count(sidecar::lower_extension(f))) inputs.push_back({f, {}});
  }
  // Files picked from a scanned folder: each keeps its place below the folder, as if the folder was given.
  const Json& picked = p.raw("inputFolderFiles");
  if (!picked.is_null() && !picked.is_array()) p.refuse("inputFolderFiles", "a list of {folder, files}");
  for (const auto& group : picked) {
    if (!group.is_object()) p.refuse("inputFolderFiles", "a list of {folder, files}");
    Payload g(group);
    std::string folder = g.text("folder");
    // Groups of several folders may each keep a branch of their own, so that the same place below two
    // folders never names one output.
    std::string branch = g.optional_text("branch").value_or("");
    if (g.has("branch") && !sidecar::is_plain_folder_name(branch)) g.refuse("branch", "one folder name");
    for (const auto& f : g.texts("files", false))
      if (request.accepted.count(sidecar::lower_extension(f))) inputs.push_back({f, folder, branch});
  }
  std::size_t folder_index = 0;
  for (const auto& folder : request.folders) {
    emit_progress(ctx, "scanning-sources", folder_index++, request.folders.size(), folder);
    sidecar::WalkOptions walk;
    walk.max_files = kMaxInputs;
    walk.skip_junk = request.skip_junk;
    walk.cancel = &ctx.cancel_token();
    walk.accept = [&](const std::string& ext) { return request.accepted.count(ext) != 0; };
    auto found = sidecar::walk_paths({folder}, walk);
    if (found.cancelled) throw CommandError{"Preparing the batch was cancelled."};
    for (const auto& w : found.warnings) findings.push_back(finding("warning", "source-missing", w));
    for (auto& f : found.files) inputs.push_back({std::move(f.path), folder});
  }
  if (ctx.cancelled()) throw CommandError{"Preparing the batch was cancelled."};
  std::string shared_base = common_folder(inputs);
  for (auto& in : inputs)
    if (in.base.empty()) in.base = shared_base;
  return inputs;
}

// A row whose output is its own source, a file on disk or an earlier row's output, settled by the
// policy. True when the user is left to decide it.
bool settle_conflict(PlanRow& row, const std::string& input, const BatchRequest& request, const std::unordered_set<std::string>& taken) {
  std::string key = path_key(row.output);
  bool self = key == path_key(input);
  bool on_disk = exists(row.output);
  bool in_batch = taken.count(key) != 0;
  if (!self && !on_disk && !in_batch) return false;
  row.conflict = self ? "same-type-in-place" : on_disk ? "existing-output" : "duplicate-in-batch";
  std::string rule = self ? request.on_self : request.on_conflict;
  // Two rows of one batch never write one file: the later one takes a free name whatever the
  // policy (an output already on disk that an earlier row replaces is that row's to write).
  if (in_batch) rule = "rename";
  if (rule == "prompt") {
    row.decision = "pending";
    return true;
  }
  if (rule == "rename") {
    for (int n = 1;; ++n) {
      std::string candidate = copy_name(row.output, n);
      if (!taken.count(path_key(candidate)) && !exists(candidate) && path_key(candidate) != path_key(input)) {
        row.output = candidate;
        break;
      }
    }
    row.decision = "rename";
    row.conflict = "none";
  } else {
    row.decision = rule;
    row.conflict = "none";
  }
  return false;
}

// What a row's source tells before the run: missing, empty or unreadable (the row keeps the problem),
// lossy audio that the lossless format makes several times larger, or lossy audio encoded again.
void source_findings(PlanRow& row, bool present, const struct stat& st, const SourceFacts& fact, const OutputFormat& f, Json& findings) {
  const std::string& path = row.input;
  if (!present) findings.push_back(finding("warning", "source-missing", "The source file " + path + " is missing or unreadable.", row.id));
  else if (st.st_size == 0) findings.push_back(finding("warning", "source-empty", "The source file " + path + " is empty (0 bytes).", row.id));
  else if (!fact.problem.empty()) {
    row.problem = fact.problem;
    std::string name = fs::path(path).filename().string();
    findings.push_back(finding("warning", "source-damaged",
                               fact.problem == kNoAudio ? name + " holds no audio to convert."
                                                        : name + " is damaged or incomplete, or is not an audio file: it could not be read.",
                               row.id));
  } else if (!f.lossy && is_lossy_codec(fact.codec) && fact.seconds > 0 && fact.rate > 0 && fact.channels > 0) {
    // A lossless copy of lossy audio is written in 16 bits; FLAC and ALAC pack it to about 60 %.
    double pcm = fact.seconds * fact.rate * fact.channels * 2;
    double expected = std::string(f.id) == "wav" || std::string(f.id) == "aiff" ? pcm : pcm * 0.6;
    double times = expected / static_cast<double>(st.st_size);
    if (times >= 3) {
      char text[400];
      std::snprintf(text, sizeof text, "%s will be about %.0f times its size as %s (about %s from %s): lossy audio gains no quality in a lossless format.",
                    fs::path(path).filename().string().c_str(), times, format_label(f).c_str(),
                    size_text(expected).c_str(), size_text(static_cast<double>(st.st_size)).c_str());
      findings.push_back(finding("warning", "estimated-size-larger-than-source", text, row.id));
    }
  }
  // More channels than the format holds are mixed down (5.1 into MP3 becomes stereo).
  if (fact.problem.empty() && max_channels(f) > 0 && fact.channels > max_channels(f))
    findings.push_back(finding("warning", "channels-mixed-down",
                               fs::path(path).filename().string() + " has " + std::to_string(fact.channels) + " channels, and " + format_label(f) +
                                   " holds at most " + std::to_string(max_channels(f)) + ": they are mixed down to stereo.",
                               row.id));
  if (present && f.lossy && is_lossy_extension(sidecar::lower_extension(path)))
    findings.push_back(finding("warning", "lossy-to-lossy", "Lossy audio will be encoded again: " + fs::path(path).filename().string() + " to " + format_label(f) + ".", row.id));
}

// What the rows add up to: conflicts left to the user, and the bytes the outputs may take.
struct RowTotals {
  std::size_t pending = 0;
  double needed = 0;
};

// One row per input and output format (in a compress run, the input's own format), its conflicts
// settled and its findings told.
RowTotals plan_rows(const std::vector<Input>& inputs, const std::vector<SourceFacts>& facts, const BatchRequest& request, Plan& plan,
                    Json& findings, CommandContext& ctx) {
  RowTotals totals;
  std::unordered_set<std::string> taken;  // output keys claimed by earlier rows
  bool soundfont_missing = false;
  std::size_t row_no = 0;
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    if (i % 2000 == 0) {
      if (ctx.cancelled()) throw CommandError{"Preparing the batch was cancelled."};
      emit_progress(ctx, "planning-rows", i, inputs.size(), inputs[i].path);
    }
    const Input& in = inputs[i];
    struct stat st{};
    bool present = ::stat(in.path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
    std::string fingerprint = present ? source_fingerprint(st) : "";
    std::string ext = sidecar::lower_extension(in.path);
    std::vector<const OutputFormat*> targets = request.formats;
    bool own = false;
    if (request.same_as_input) targets = {own_format(in.path, facts[i].codec, request.formats, &own)};
    for (const OutputFormat* f : targets) {
      PlanRow row;
      row.id = "r" + std::to_string(++row_no);
      row.input = in.path;
      row.format = f->id;
      row.fingerprint = fingerprint;
      bool shortened = false;
      row.output = output_for(in, *f, request.output_path, request.preserve, own, &shortened);
      if (shortened) findings.push_back(finding("info", "name-shortened", std::string(sidecar::kNameShortened) + " " + row.output, row.id));
      if (settle_conflict(row, in.path, request, taken)) ++totals.pending;
      taken.insert(path_key(row.output));
      source_findings(row, present, st, facts[i], *f, findings);
      if (is_midi_extension(ext) && !soundfont_missing && soundfonts().empty()) soundfont_missing = true;
      if (row.decision != "skip" && present) totals.needed += estimated_bytes(in.path, static_cast<std::uint64_t>(st.st_size), *f);
      plan.rows.push_back(std::move(row));
    }
  }
  if (soundfont_missing)
    findings.push_back(finding("blocker", "midi-requires-soundfont", "MIDI files need a General MIDI soundfont (.sf2) to be rendered; none is installed."));
  return totals;
}

// The output drive: writable, and room for the outputs; and a batch large enough to be told. The
// warning about the room, or null.
Json preflight(const std::string& output_path, double needed, std::size_t rows, Json& findings, CommandContext& ctx) {
  emit_progress(ctx, "preflight", 0, 1);
  fs::path volume = existing_ancestor(output_path);
  if (::access(volume.c_str(), W_OK) != 0)
    findings.push_back(finding("blocker", "output-volume-readonly", "The output folder " + output_path + " cannot be written to."));
  Json disk_warning;
  struct statvfs vfs{};
  if (::statvfs(volume.c_str(), &vfs) == 0) {
    double free_bytes = static_cast<double>(vfs.f_bavail) * static_cast<double>(vfs.f_frsize);
    if (needed > free_bytes) {
      disk_warning = "The converted files may need about " + size_text(needed) + ", but only " + size_text(free_bytes) +
                     " is free on the output drive.";
      findings.push_back(finding("warning", "free-disk-space-low", disk_warning.get<std::string>()));
    }
  }
  if (rows > 20000)
    findings.push_back(finding("info", "batch-very-large", "The batch holds " + std::to_string(rows) + " outputs."));
  emit_progress(ctx, "preflight", 1, 1);
  return disk_warning;
}

}  // namespace

std::string copy_name(const std::string& path, int n) {
  std::size_t slash = path.find_last_of("/\\");
  std::size_t name_at = slash == std::string::npos ? 0 : slash + 1;
  std::size_t dot = path.rfind('.');
  std::string tag = "-copy(" + std::to_string(n) + ")";
  // The name is shortened before the tag where the tag would take it past the length limit.
  if (dot == std::string::npos || dot <= name_at) return path.substr(0, name_at) + sidecar::fit_name(path.substr(name_at), tag);
  std::size_t cut = dot;
  // a double extension stays whole
  for (const char* inner : {".opus", ".alac"})
    if (dot >= name_at + 5 && host::ascii_lower(path.substr(dot - 5, 5)) == inner) cut = dot - 5;
  if (cut <= name_at) cut = dot;
  return path.substr(0, name_at) + sidecar::fit_name(path.substr(name_at, cut - name_at), tag + path.substr(cut));
}

Engine& Engine::instance() {
  static Engine engine;
  return engine;
}

Json PlanRow::to_json() const {
  Json row = {{"id", id}, {"inputFile", input}, {"outputFile", output}, {"outputFormat", format},
              {"decision", decision}, {"conflictKind", conflict}};
  if (!fingerprint.empty()) row["sourceFingerprint"] = fingerprint;
  if (!encoding.is_null()) row["outputEncoding"] = encoding;
  if (!problem.empty()) row["problem"] = problem;
  return row;
}

Json Engine::scan_files(const Json& payload, CommandContext& ctx) {
  Payload p(payload);
  std::string root = p.text("inputPath");
  auto accepted = selection(p);
  if (!fs::path(root).is_absolute()) p.refuse("inputPath", "an absolute path");
  struct stat st{};
  if (::stat(root.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) throw CommandError{"The folder " + root + " does not exist or is not a folder."};
  sidecar::WalkOptions walk;
  walk.max_files = kMaxInputs;
  walk.skip_junk = p.flag("skipJunkDirectories", true);
  walk.cancel = &ctx.cancel_token();
  walk.accept = [&](const std::string& ext) { return accepted.count(ext) != 0; };
  walk.progress = [&](std::size_t found, const std::string& dir) {
    ctx.emit("scan-files-progress", {{"inputPath", root}, {"filesFound", found}, {"phase", "walking"}, {"message", dir}});
  };
  auto result = sidecar::walk_paths({root}, walk);
  if (result.cancelled) throw CommandError{"The scan was cancelled."};
  Json files = Json::array();
  for (const auto& f : result.files) files.push_back(f.path);
  ctx.emit("scan-files-progress", {{"inputPath", root}, {"filesFound", result.files.size()}, {"phase", "done"}});
  Json answer = {{"files", std::move(files)}, {"count", result.files.size()}};
  if (result.truncated) answer["truncated"] = true;
  return answer;
}

// What a batch of these files would leave out as second copies of one recording (the rule of
// prepare_batch with de-duplication on), for the source step to show before the batch is prepared. Only
// files that share a name with another in their folder are read.
Json Engine::group_same_name(const Json& payload, CommandContext& ctx) {
  Payload p(payload);
  auto paths = p.texts("paths", true);
  if (paths.size() > kMaxInputs) p.refuse("paths", "a list of at most " + std::to_string(kMaxInputs) + " files");
  std::unordered_map<std::string, std::size_t> names;
  std::unordered_set<std::string> seen;
  std::vector<Input> unique;
  for (const auto& path : paths)
    if (seen.insert(path_key(path)).second) {
      unique.push_back({path, {}});
      ++names[same_name_key(path)];
    }
  std::erase_if(unique, [&](const Input& in) { return names[same_name_key(in.path)] < 2; });
  auto facts = read_sources(unique, ctx);
  if (ctx.cancelled()) throw CommandError{"Cancelled."};
  return {{"droppedInputs", keep_one_per_recording(unique, facts)}};
}

Json Engine::list_soundfonts(const Json&, CommandContext&) {
  Json bundled = Json::array(), user = Json::array();
  for (const auto& sf : soundfonts()) (sf.bundled ? bundled : user).push_back(sf.to_json());
  return {{"bundled", bundled}, {"user", user}, {"userSoundfontsDir", user_soundfonts_dir().string()}};
}

Json Engine::prepare_batch(const Json& payload, CommandContext& ctx) {
  Payload p(payload);
  const BatchRequest request = read_batch_request(p);

  // 1. Inputs: the files given, then what the folders hold.
  Json findings = Json::array();
  std::vector<Input> inputs = gather_inputs(p, request, ctx, findings);

  // 2. Repeats by path key.
  std::unordered_set<std::string> seen;
  std::vector<Input> unique;
  unique.reserve(inputs.size());
  for (auto& in : inputs)
    if (seen.insert(path_key(in.path)).second) unique.push_back(std::move(in));

  // 3. Each source read once: a damaged one fails before the run, not in it.
  emit_progress(ctx, "planning-rows", 0, unique.size());
  auto facts = read_sources(unique, ctx);
  if (ctx.cancelled()) throw CommandError{"Preparing the batch was cancelled."};

  // With de-duplication, same-name inputs of one folder are one recording in several formats when
  // their lengths agree (within a second; a length that cannot be read agrees with any): the best of
  // them is converted. Same-name files of different lengths are different recordings: each converts,
  // the later ones under copy names.
  Json dropped_inputs = Json::array();
  if (request.dedupe) dropped_inputs = keep_one_per_recording(unique, facts);

  // 4. Rows, with their conflicts.
  auto plan = std::make_shared<Plan>();
  plan->output_root = request.output_path;
  plan->compress = request.same_as_input;
  const RowTotals totals = plan_rows(unique, facts, request, *plan, findings, ctx);

  // 5. The output drive: writable, and room for the outputs.
  Json disk_warning = preflight(request.output_path, totals.needed, plan->rows.size(), findings, ctx);

  plan->findings = findings;
  plan->pin = toolchain_pin();
  std::size_t ready = 0;
  for (const auto& r : plan->rows) ready += r.decision != "skip" ? 1 : 0;
  plans_.hold(plan);
  Json rows = Json::array();
  if (!request.omit_rows)
    for (const auto& r : plan->rows) rows.push_back(r.to_json());
  Json answer = {{"planId", plan->id},
                 {"rowCount", plan->rows.size()},
                 {"rows", std::move(rows)},
                 {"readyRowCount", ready},
                 {"pendingConflictCount", totals.pending},
                 {"findings", findings},
                 {"toolchainPin", plan->pin},
                 {"droppedInputs", dropped_inputs}};
  if (!disk_warning.is_null()) answer["diskSpaceWarning"] = disk_warning;
  return answer;
}

std::shared_ptr<Plan> Engine::plan(const std::string& id) {
  if (id.empty()) {
    if (auto newest = plans_.newest()) return newest;
    throw CommandError{"No batch has been prepared. Prepare the batch again."};
  }
  auto held = plans_.find(id);
  if (!held) throw CommandError{"The prepared batch " + id + " is no longer held. Prepare the batch again."};
  return held;
}

Json Engine::get_prepared_batch(const Json& payload, CommandContext&) {
  Payload p(payload);
  auto held = plan(p.optional_text("planId").value_or(""));
  auto page = sidecar::RowPage::of(p);
  std::lock_guard lock(mu_);  // overrides may change rows meanwhile
  return sidecar::page_rows(held->rows, page);
}

Json Engine::apply_prepared_encoding_overrides(const Json& payload, CommandContext&) {
  Payload p(payload);
  auto held = plan(p.optional_text("planId").value_or(""));
  std::string row_id = p.text("rowId");
  std::string scope = p.choice("scope", {"row", "folder", "selected", "unselected", "all", "output-format"}, "row");
  // Without an encoding member the call only counts; a null one removes the rows' own encoding.
  bool setting = p.given("encoding");
  const Json& encoding = p.raw("encoding");
  if (setting && !encoding.is_null() && !encoding.is_object()) p.refuse("encoding", "an encoding record or null");
  std::lock_guard lock(mu_);
  auto it = std::find_if(held->rows.begin(), held->rows.end(), [&](const PlanRow& r) { return r.id == row_id; });
  if (it == held->rows.end()) throw CommandError{"The prepared batch has no row " + row_id + "."};
  const std::string format = it->format;
  const std::string folder = path_key(fs::path(it->input).parent_path().string());
  if (encoding.is_object()) {
    const OutputFormat* f = find_format(format);
    encoder_args(*f, encoding, 6);  // refuses a value the format does not allow
  }
  std::size_t matching = 0, affected = 0;
  for (auto& r : held->rows) {
    if (r.format != format) continue;
    ++matching;
    bool hit = scope == "row" ? r.id == row_id
               : scope == "folder" ? path_key(fs::path(r.input).parent_path().string()) == folder
               : scope == "unselected" ? false
                                       : true;
    if (!hit) continue;
    ++affected;
    if (setting) r.encoding = encoding;
  }
  return {{"planId", held->id}, {"outputFormat", format}, {"matchingFormatCount", matching}, {"affectedCount", affected},
          {"encoding", it->encoding}};
}

}  // namespace audio
