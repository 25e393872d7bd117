// Hearing before converting: a short encoded sample of one item in a private temporary folder (never
// beside the source or in the output folder), a playable stretch of any file, the loop-tag probe, and
// the tool-install asks answered in their safe form on this platform.
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "audio/convert.hpp"
#include "audio/audio_engine.hpp"
#include "audio/audio_formats.hpp"
#include "audio/toolchain.hpp"
#include "common/child_process.hpp"
#include "common/ffmpeg_driver.hpp"
#include "common/folder_walk.hpp"
#include "common/media_probe.hpp"
#include "common/pending_output.hpp"
#include "common/request_gate.hpp"
#include "host/text.hpp"

namespace audio {

namespace fs = std::filesystem;
using sidecar::CommandContext;
using sidecar::CommandError;
using sidecar::Json;
using sidecar::Payload;

namespace {

constexpr double kLongestStretch = 600;  // seconds a preview may hold

// A preview takes the sound alone, but ffmpeg decodes a source's cover picture to learn its format
// (a 12000 x 12000 PNG holds 432 MB decoded): a larger cover than this is left undecoded.
const std::vector<std::string> kCoverUndecoded = {"-max_pixels", std::to_string(4096 * 4096)};

std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Previews run a few at a time (each runs ffmpeg, a conversion too); the others wait their turn, and
// their time limits count from when they start.
sidecar::RequestGate& preview_gate() {
  static sidecar::RequestGate gate(sidecar::processor_places());
  return gate;
}

// The private folder of previews: per user, readable by nobody else.
fs::path preview_dir() { return sidecar::private_work_dir("vorn-audio-preview"); }

Json bitrate_of(const Json& probe, const OutputFormat* f) {
  std::string codec;
  for (const auto& s : probe.value("streams", Json::array()))
    if (s.value("codec_type", "") == "audio") codec = s.value("codec_name", "");
  Json rate = {{"rateControl", f && !f->lossy ? "lossless" : "vbr"}, {"bitrateKbps", Json()}, {"codecName", codec}};
  if (probe.contains("format") && probe["format"].contains("bit_rate"))
    rate["bitrateKbps"] = std::round(std::stod(probe["format"]["bit_rate"].get<std::string>()) / 1000.0);
  return rate;
}

// A stretch of a file encoded as MP3 into memory.
Json stretch(const std::string& path, double at, double length, const sidecar::CancelToken* cancel) {
  // Checked once and read through that descriptor: a regular file of media, not a playlist naming
  // other files.
  sidecar::MediaSource source(path, cancel);
  std::vector<std::string> args = {"-ss", std::to_string(at)};
  if (length > 0) args.insert(args.end(), {"-t", std::to_string(length)});
  args.insert(args.end(), kCoverUndecoded.begin(), kCoverUndecoded.end());
  const auto input = source.input_args();
  args.insert(args.end(), input.begin(), input.end());
  args.insert(args.end(), {"-map", "0:a:0", "-c:a", "libmp3lame", "-q:a", "4", "-f", "mp3", "pipe:1"});
  std::vector<std::string> argv = {ffmpeg_path(), "-hide_banner", "-nostdin", "-loglevel", "error"};
  argv.insert(argv.end(), args.begin(), args.end());
  sidecar::ChildOptions o;
  o.timeout = std::chrono::seconds(55);
  o.cancel = cancel;
  o.max_output = 64u << 20;
  o.input_fd = source.fd();
  auto r = sidecar::run_child(argv, o);
  if (!r.ok()) throw CommandError{"The preview could not be made: " + sidecar::ffmpeg_failure(r)};
  return {{"base64", host::base64_encode(r.out)}, {"mimeType", "audio/mpeg"}};
}

// A source as ffmpeg can read it: a MIDI file rendered through the soundfont into a private WAV that
// lives as long as this record; any other file as it is.
struct PlayableSource {
  std::string path;
  fs::path rendered;
  PlayableSource() = default;
  PlayableSource(const PlayableSource&) = delete;
  PlayableSource& operator=(const PlayableSource&) = delete;
  ~PlayableSource() {
    std::error_code ec;
    if (!rendered.empty()) fs::remove(rendered, ec);
  }
};

// Empty on success, else why the MIDI file could not be rendered.
std::string make_playable(PlayableSource& out, const std::string& input, const Json& midi, const sidecar::CancelToken* cancel) {
  out.path = input;
  if (!is_midi_extension(sidecar::lower_extension(input))) return {};
  static std::atomic<unsigned> serial{0};
  out.rendered = preview_dir() / (std::to_string(::getpid()) + "-midi-" + std::to_string(++serial) + ".wav");
  std::string error = render_midi(input, midi, out.rendered, cancel);
  if (error.empty()) out.path = out.rendered.string();
  return error;
}

}  // namespace

Json preview_conversion(const Json& payload, CommandContext& ctx) {
  Payload p(payload);
  Payload item = p.object("item");
  double seconds = p.number("audioDurationSeconds", 3, 1, 30);
  bool include_audio = p.flag("includeAudio", true);
  std::string input = item.text("inputFile");
  std::string format = item.text("outputFormat");
  const OutputFormat* f = find_format(format);
  if (!f) item.refuse("outputFormat", "an output format");
  struct stat st{};
  if (::stat(input.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
    return {{"result", {{"status", "failed"}, {"detail", "The source file is missing or unreadable: " + input}, {"inputFile", input}}}};

  const auto place = preview_gate().enter(&ctx.cancel_token());
  PlayableSource playable;
  if (std::string error = make_playable(playable, input, item.raw("midi"), &ctx.cancel_token()); !error.empty())
    return {{"result", {{"status", "failed"}, {"detail", error}, {"inputFile", input}}}};
  Json source = Json::object();
  std::optional<sidecar::MediaSource> checked;  // read by ffmpeg through the descriptor that was checked
  try {
    checked.emplace(playable.path, &ctx.cancel_token());
    source = sidecar::probe_media(playable.path);
  } catch (const CommandError& e) {
    return {{"result", {{"status", "failed"}, {"detail", e.message}, {"inputFile", input}}}};
  }
  double duration = 0;
  if (source["format"].contains("duration")) duration = std::stod(source["format"]["duration"].get<std::string>());
  // The middle of the source is more telling than its silent start.
  double at = duration > seconds * 3 ? std::floor(duration / 2 - seconds / 2) : 0;
  // Names of this preview's own: previews of one source may run at once.
  static std::atomic<unsigned> serial{0};
  const std::string own = std::to_string(::getpid()) + "-" + std::to_string(++serial);
  fs::path sample_source = preview_dir() / (own + "-source.wav");
  std::vector<std::string> cut = {"-ss", std::to_string(at), "-t", std::to_string(seconds)};
  cut.insert(cut.end(), kCoverUndecoded.begin(), kCoverUndecoded.end());
  const auto cut_input = checked->input_args();
  cut.insert(cut.end(), cut_input.begin(), cut_input.end());
  cut.insert(cut.end(), {"-map", "0:a:0", "-map_metadata", "0", "-c:a", "pcm_s16le", "-f", "wav", "-y", "file:" + sample_source.string()});
  auto cut_run = sidecar::run_ffmpeg(ffmpeg_path(), cut, {.cancel = &ctx.cancel_token(), .timeout = std::chrono::seconds(60), .input_fd = checked->fd()});
  struct Drop {
    fs::path p;
    ~Drop() {
      std::error_code ec;
      fs::remove(p, ec);
    }
  } drop{sample_source};
  if (!cut_run.ok()) return {{"result", {{"status", "failed"}, {"detail", "The sample could not be cut: " + sidecar::ffmpeg_failure(cut_run)}, {"inputFile", input}}}};

  RunItem it = RunItem::from_json(item.raw("outputEncoding").is_null() ? Json{{"outputFormat", format}} : Json{{"outputFormat", format}, {"outputEncoding", item.raw("outputEncoding")}});
  it.id = "preview";
  it.input = sample_source.string();
  it.quality = item.number("outputQuality", 6, 1, 10);
  it.channel_mode = item.choice("outputChannelMode", {"source", "stereo", "mono"}, "source");
  it.loudness = item.choice("loudnessNormalize", {"off", "streaming", "album", "voice"}, "off");
  it.lufs = item.number("loudnessTargetLufs", -14, -70, -5);
  it.trim = item.choice("trimSilence", {"off", "edges"}, "off");
  // A compress sample aims below the bitrate of the whole source, not of the cut it is made from.
  it.compress = item.flag("compress", false);
  if (it.compress) it.source_kbps = source_kbps(source, static_cast<std::uint64_t>(st.st_size));
  it.output = (preview_dir() / (own + "-sample" + f->suffix)).string();
  // The sample is kept under one name per source and format (a newer preview takes its place), moved
  // there whole once it is read.
  const fs::path kept = preview_dir() / (std::to_string(::getpid()) + "-sample-" + std::to_string(std::hash<std::string>{}(input + format)) + f->suffix);
  struct DropOwn {
    fs::path p;
    ~DropOwn() {
      std::error_code ec;
      fs::remove(p, ec);
    }
  } drop_own{it.output};
  it.replace = true;
  ConvertSettings settings;
  settings.quarantine_dir = preview_dir() / "rejected";
  settings.scratch_dir = preview_dir();
  sidecar::BatchOptions options;
  options.cancel = &ctx.cancel_token();
  sidecar::BatchRunner runner(options);
  auto records = runner.run(1, [&](sidecar::BatchItem& slot) { return convert_item(it, settings, slot); });
  Json row = records[0].data.is_object() ? records[0].data : Json::object();
  Json result = {{"status", row.value("status", "failed") == "completed" ? "completed" : "failed"}, {"detail", row.value("detail", records[0].detail)},
                 {"inputFile", input}, {"sourceFingerprint", {{"sizeBytes", st.st_size}}}};
  if (it.compress && result["status"] == "completed") result.erase("detail");  // sizes of the cut, not of the file
  Json answer = {{"outputFile", it.output}, {"result", result}, {"sourceSizeBytes", st.st_size}, {"sourceBitrate", bitrate_of(source, nullptr)}};
  if (result["status"] == "completed") {
    std::uint64_t size = fs::file_size(it.output);
    answer["outputSizeBytes"] = size;
    answer["result"]["validation"] = {{"sourceDurationSec", duration}, {"outputSizeBytes", size}};
    Json out_probe = sidecar::probe_media(it.output);
    answer["outputBitrate"] = bitrate_of(out_probe, f);
    answer["outputBitrate"]["rateControl"] = !f->lossy ? "lossless" : it.encoding.is_object() ? it.encoding.value("rateControl", "vbr") : "vbr";
    if (include_audio) answer["audio"] = {{"base64", host::base64_encode(read_all(it.output))}, {"mimeType", f->mime}};
    std::error_code ec;
    fs::rename(it.output, kept, ec);
    if (!ec) answer["outputFile"] = kept.string();
    else drop_own.p.clear();  // left where it is, under the name the answer gives
  }
  return answer;
}

Json read_audio_preview(const Json& payload, CommandContext& ctx) {
  Payload p(payload);
  std::string path = p.text("path");
  double at = p.number("atSeconds", 0, 0, 1e7);
  double length = p.number("durationSeconds", kLongestStretch, 0.1, kLongestStretch);
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) throw CommandError{"The file is missing or unreadable: " + path};
  const auto place = preview_gate().enter(&ctx.cancel_token());
  PlayableSource playable;
  if (std::string error = make_playable(playable, path, Json(), &ctx.cancel_token()); !error.empty()) throw CommandError{error};
  return stretch(playable.path, at, length, &ctx.cancel_token());
}

namespace {

// A whole number of samples from a tag value; nullopt for anything else (signs, fractions, text).
std::optional<long long> sample_count(const Json& value) {
  if (!value.is_string()) return std::nullopt;
  const std::string text = value.get<std::string>();
  if (text.empty() || text.size() > 15) return std::nullopt;
  long long n = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + (c - '0');
  }
  return n;
}

// The loop's first sample, its length in samples and the sample rate of the first audio stream, from
// LOOPSTART with LOOPLENGTH (or LOOPEND, the sample after the loop). Left out when any is missing or
// the range is empty, so a player never loops on a guess.
void add_loop_points(const Json& probe, Json& entry) {
  std::optional<long long> start, length, end;
  auto read = [&](const Json& holder) {
    if (!holder.is_object() || !holder.contains("tags") || !holder["tags"].is_object()) return;
    for (const auto& [key, value] : holder["tags"].items()) {
      const std::string k = loop_tag_name(key);
      if (k.empty()) continue;
      auto& slot = k == "loopstart" ? start : k == "looplength" ? length : end;
      if (!slot) slot = sample_count(value);
    }
  };
  read(probe["format"]);
  long long rate = 0;
  for (const auto& s : probe["streams"]) {
    read(s);
    if (rate == 0 && s.value("codec_type", "") == "audio")
      if (auto r = sample_count(s.value("sample_rate", Json())); r) rate = *r;
  }
  if (!length && end && start && *end > *start) length = *end - *start;
  if (!start || !length || *length <= 0 || rate <= 0) return;
  entry["loopStart"] = *start;
  entry["loopLength"] = *length;
  entry["sampleRateHz"] = rate;
}

}  // namespace

Json probe_loop_tags(const Json& payload, CommandContext&) {
  Payload p(payload);
  Json results = Json::array();
  for (const auto& path : p.texts("inputFiles", true)) {
    Json entry = {{"inputFile", path}, {"sourceHasLoopTags", false}};
    try {
      Json probe = sidecar::probe_media(path);
      auto has_loop = [](const Json& holder) {
        if (!holder.is_object() || !holder.contains("tags")) return false;
        for (const auto& [k, v] : holder["tags"].items())
          if (is_loop_tag(k)) return true;
        return false;
      };
      bool found = has_loop(probe["format"]);
      for (const auto& s : probe["streams"]) found = found || has_loop(s);
      entry["sourceHasLoopTags"] = found;
      if (found) add_loop_points(probe, entry);
    } catch (const CommandError& e) {
      entry["error"] = e.message;
    }
    results.push_back(entry);
  }
  return {{"results", results}};
}

Json install_tool_from_downloads(const Json& payload, CommandContext& ctx) {
  Payload p(payload);
  std::string tool = p.text("tool");
  // Programs found in Downloads are never run or copied: on Linux the tools come from the system's
  // packages, which the package manager checks.
  static const std::map<std::string, std::string> packages = {
      {"ffmpeg", "ffmpeg"}, {"fluidsynth", "fluidsynth"}, {"cdda2wav", "cdrkit (icedax)"}, {"fpcalc", "libchromaprint-tools"},
      {"soundfont", "fluid-soundfont-gm"}, {"makemkvcon", "makemkv"}};
  auto it = packages.find(tool);
  if (it == packages.end()) p.refuse("tool", "one of ffmpeg, fluidsynth, cdda2wav, fpcalc, soundfont or makemkvcon");
  return {{"message", "On Linux " + tool + " is installed from the system's packages: install the package " + it->second +
                          " (for example with your software centre), then press Refresh. Nothing was taken from Downloads."},
          {"preflight", preflight(Json{{"includeOptional", true}}, ctx)}};
}

Json download_and_install_fluidsynth(const Json&, CommandContext&) {
  throw CommandError{"Downloading FluidSynth is offered on Windows only. On Linux install the fluidsynth package from your system's packages; Vorn Suite finds it automatically."};
}

}  // namespace audio
