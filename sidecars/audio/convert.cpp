#include "audio/convert.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <cmath>
#include <cstring>
#include <fstream>
#include <set>

#include "audio/audio_engine.hpp"
#include "audio/audio_formats.hpp"
#include "audio/toolchain.hpp"
#include "common/app_data.hpp"
#include "common/audio_transcode.hpp"
#include "common/in_process_marks.hpp"
#include "common/kept_original.hpp"
#include "common/child_process.hpp"
#include "common/decode_budget.hpp"
#include "common/folder_walk.hpp"
#include "common/ffmpeg_driver.hpp"
#include "common/media_probe.hpp"
#include "common/media_tools.hpp"
#include "common/output_rule.hpp"
#include "common/regular_file.hpp"
#include "common/tag_file.hpp"
#include "host/text.hpp"

namespace audio {

namespace fs = std::filesystem;
using sidecar::ItemOutcome;
using sidecar::ItemStatus;
using sidecar::Json;

namespace {

// The tags of a probe: the container's and the first audio stream's, keys in lower case.
std::map<std::string, std::string> tags_of(const Json& probe) {
  std::map<std::string, std::string> tags;
  auto add = [&](const Json& holder) {
    if (!holder.is_object() || !holder.contains("tags") || !holder["tags"].is_object()) return;
    for (const auto& [k, v] : holder["tags"].items())
      if (v.is_string()) tags[host::ascii_lower(k)] = v.get<std::string>();
  };
  if (probe.contains("format")) add(probe["format"]);
  if (probe.contains("streams") && probe["streams"].is_array())
    for (const auto& s : probe["streams"])
      if (s.value("codec_type", "") == "audio") {
        add(s);
        break;
      }
  return tags;
}

const Json* audio_stream(const Json& probe) {
  if (!probe.contains("streams") || !probe["streams"].is_array()) return nullptr;
  for (const auto& s : probe["streams"])
    if (s.value("codec_type", "") == "audio") return &s;
  return nullptr;
}

// Ogg outputs hold a cover as a picture block among their comments, written after the conversion.
bool keeps_picture_block(const OutputFormat& f) { return std::string(f.muxer) == "ogg" || std::string(f.muxer) == "opus"; }

bool has_cover(const Json& probe) {
  if (!probe.contains("streams") || !probe["streams"].is_array()) return false;
  for (const auto& s : probe["streams"])
    if (s.value("codec_type", "") == "video" && s.contains("disposition") && s["disposition"].value("attached_pic", 0) == 1)
      return true;
  return false;
}

double duration_of(const Json& probe) {
  auto parse = [](const Json& holder) -> double {
    if (!holder.is_object() || !holder.contains("duration") || !holder["duration"].is_string()) return -1;
    return std::strtod(holder["duration"].get_ref<const std::string&>().c_str(), nullptr);
  };
  double d = probe.contains("format") ? parse(probe["format"]) : -1;
  if (d <= 0)
    if (const Json* s = audio_stream(probe)) d = parse(*s);
  return d;
}

// The tags each format keeps; the rest are dropped by the format itself, not lost.
const std::set<std::string>& kept_tags(const std::string& format) {
  static const std::set<std::string> none, riff = {"title", "artist", "album", "date", "genre", "comment"},
                                           all = {"title", "artist", "album", "album_artist", "date", "genre",
                                                  "track", "disc", "composer", "comment"};
  if (format == "ac3" || format == "mp2") return none;
  if (format == "wav") return riff;
  return all;
}

Json check(const char* name, bool ok, const std::string& detail = {}) {
  Json c = {{"name", name}, {"ok", ok}};
  if (!detail.empty()) c["detail"] = detail;
  return c;
}

std::string fmt_seconds(double s) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.2f s", s);
  return buf;
}

std::string no_space_or(const std::string& detail) {
  std::string l = host::ascii_lower(detail);
  if (l.find("no space left") != std::string::npos || l.find("enospc") != std::string::npos)
    return "Failed to commit output: no space left on device (ENOSPC).";
  return detail;
}

// A regular file that starts as a SoundFont does: a RIFF file of form "sfbk".
bool is_soundfont(const std::string& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  std::ifstream in(path, std::ios::binary);
  char head[12] = {0};
  return in.read(head, sizeof head) && std::memcmp(head, "RIFF", 4) == 0 && std::memcmp(head + 8, "sfbk", 4) == 0;
}

ItemOutcome failed(Json row, const std::string& detail) {
  row["status"] = "failed";
  row["detail"] = detail;
  return {ItemStatus::Failed, detail, std::move(row)};
}

// A row whose source could not be read: a sentence about the file, the tool's words behind it.
ItemOutcome damaged(Json row, const std::string& sentence, const std::string& technical) {
  row["technicalDetail"] = technical;
  return failed(std::move(row), sentence);
}

// Whether ffmpeg's last words say that it could not read or decode its input.
bool decoder_failure(const std::string& words) {
  const std::string l = host::ascii_lower(words);
  for (const char* sign : {"invalid data", "error while decoding", "decod", "corrupt", "header missing", "moov atom", "end of file",
                           "could not find codec", "invalid frame", "truncat"})
    if (l.find(sign) != std::string::npos) return true;
  return false;
}

// The marks of conversions under way in this engine (see InProcessMarks), in the audio folder of the
// application data.
sidecar::InProcessMarks& in_process_marks() {
  static sidecar::InProcessMarks marks = [] {
    auto data = sidecar::app_data_dir();
    return sidecar::InProcessMarks(data ? *data / "audio" / "in-process" : fs::path());
  }();
  return marks;
}


}  // namespace

bool is_lossy_codec(const std::string& codec) {
  static const std::set<std::string> lossy = {"mp1", "mp2", "mp3", "mp3float", "aac", "aac_latm", "vorbis", "opus", "wmav1", "wmav2",
                                              "wmapro", "wmavoice", "ac3", "eac3", "dts", "amr_nb", "amr_wb", "cook", "ra_144",
                                              "ra_288", "sipr", "atrac3", "atrac3p", "musepack7", "musepack8", "speex", "nellymoser",
                                              "gsm", "gsm_ms", "qdm2", "qdmc"};
  return lossy.count(codec) != 0 || codec.rfind("adpcm_", 0) == 0;
}

double source_kbps(const Json& probe, std::uint64_t bytes) {
  if (const Json* s = audio_stream(probe))
    if (s->contains("bit_rate") && (*s)["bit_rate"].is_string()) {
      double rate = std::atof((*s)["bit_rate"].get_ref<const std::string&>().c_str());
      if (rate > 0) return rate / 1000;
    }
  double d = duration_of(probe);
  return d > 0 ? static_cast<double>(bytes) * 8 / d / 1000 : 0;
}

Json RunItem::to_json() const {
  Json j = {{"id", id}, {"inputFile", input}, {"outputFile", output}, {"outputFormat", format}, {"replace", replace},
            {"renameIfTaken", rename_if_taken}, {"quality", quality}, {"outputChannelMode", channel_mode},
            {"loudnessNormalize", loudness}, {"loudnessTargetLufs", lufs}, {"trimSilence", trim}};
  if (!fingerprint.empty()) j["sourceFingerprint"] = fingerprint;
  if (skip) j["skip"] = skip_detail;
  if (!encoding.is_null()) j["outputEncoding"] = encoding;
  if (!midi.is_null()) j["midi"] = midi;
  if (compress) j["compress"] = true;
  if (source_kbps > 0) j["sourceKbps"] = source_kbps;
  return j;
}

RunItem RunItem::from_json(const Json& j) {
  RunItem it;
  it.id = j.value("id", "");
  it.input = j.value("inputFile", "");
  it.output = j.value("outputFile", "");
  it.format = j.value("outputFormat", "");
  it.fingerprint = j.value("sourceFingerprint", "");
  it.replace = j.value("replace", false);
  it.rename_if_taken = j.value("renameIfTaken", false);
  if (j.contains("skip")) {
    it.skip = true;
    it.skip_detail = j.value("skip", "");
  }
  it.encoding = j.value("outputEncoding", Json());
  it.quality = j.value("quality", 6.0);
  it.channel_mode = j.value("outputChannelMode", "source");
  it.loudness = j.value("loudnessNormalize", "off");
  it.lufs = j.value("loudnessTargetLufs", -14.0);
  it.trim = j.value("trimSilence", "off");
  it.midi = j.value("midi", Json());
  it.compress = j.value("compress", false);
  it.source_kbps = j.value("sourceKbps", 0.0);
  return it;
}

Json validate_output(const Json& source, const Json& output, const std::string& format, std::uint64_t output_bytes,
                     bool trimmed) {
  const OutputFormat* f = find_format(format);
  Json checks = Json::array();
  checks.push_back(check("file-size-positive", output_bytes > 0, output_bytes > 0 ? "" : "0 bytes"));
  const Json* stream = audio_stream(output);
  checks.push_back(check("decodable-header", stream != nullptr, stream ? "" : "no audio stream could be read"));
  std::string codec = stream ? stream->value("codec_name", "") : "";
  bool codec_ok = f && codec == f->codec;
  checks.push_back(check("codec-matches-format", codec_ok, codec_ok ? "" : "expected " + std::string(f ? f->codec : "?") + ", found " + (codec.empty() ? "none" : codec)));

  double in = duration_of(source), out = duration_of(output);
  if (trimmed) {
    checks.push_back(check("duration-within-tolerance", out > 0 && (in <= 0 || out <= in + 0.1), "silence trimmed"));
  } else if (in > 0) {
    double tolerance = std::max(0.15, in * 0.01);
    bool ok = out > 0 && std::fabs(out - in) <= tolerance;
    checks.push_back(check("duration-within-tolerance", ok, ok ? "" : "source " + fmt_seconds(in) + ", output " + fmt_seconds(out)));
  } else {
    checks.push_back(check("duration-within-tolerance", out > 0, "the source gives no duration"));
  }

  auto in_tags = tags_of(source), out_tags = tags_of(output);
  const auto& keepable = kept_tags(format);
  std::vector<std::string> dropped;
  for (const auto& [k, v] : in_tags)
    if (keepable.count(k) && !v.empty() && !out_tags.count(k)) dropped.push_back(k);
  std::string drop_text;
  for (const auto& d : dropped) drop_text += (drop_text.empty() ? "" : ", ") + d;
  checks.push_back(check("metadata-policy-respected", dropped.empty(), dropped.empty() ? "" : "unexpected drops: " + drop_text));

  bool had_loop = false, kept_loop = true;
  for (const auto& [k, v] : in_tags)
    if (is_loop_tag(k)) {
      had_loop = true;
      if (f && f->loop_tags && !out_tags.count(k)) kept_loop = false;
    }
  checks.push_back(check("loop-tags-survived", kept_loop, !had_loop ? "" : kept_loop ? (f && f->loop_tags ? "" : "the format stores no loop tags") : "loop tags missing"));

  bool cover_in = has_cover(source), cover_out = has_cover(output);
  const bool keeps_cover = f && (f->cover_art || keeps_picture_block(*f));
  bool cover_ok = !cover_in || !keeps_cover || cover_out;
  checks.push_back(check("cover-art-policy-respected", cover_ok,
                         !cover_in ? "" : cover_ok ? (keeps_cover ? "" : "stripped-by-policy") : "stripped-unexpected"));
  bool ok = true;
  for (const auto& c : checks) ok = ok && c["ok"].get<bool>();
  return {{"ok", ok}, {"checks", checks}};
}

// How an output's tags compare with its source's: each named field the source holds, kept or dropped
// (by the format, which has no place for it, or unexpectedly), and what became of the cover and the loop
// tags. The results show it as badges.
static Json metadata_diff(const Json& source, const Json& output, const std::string& format) {
  static const std::set<std::string> named = {"title", "artist", "album", "album_artist", "date", "genre", "track", "disc", "composer", "comment"};
  const OutputFormat* f = find_format(format);
  auto in_tags = tags_of(source), out_tags = tags_of(output);
  const auto& keepable = kept_tags(format);
  Json entries = Json::array();
  std::size_t by_policy = 0;
  bool unexpected = false;
  for (const auto& [k, v] : in_tags) {
    if (v.empty() || !named.count(k)) continue;
    std::string status = out_tags.count(k) ? "kept" : keepable.count(k) ? "dropped-unexpected" : "dropped-by-policy";
    if (status == "dropped-by-policy") ++by_policy;
    unexpected = unexpected || status == "dropped-unexpected";
    entries.push_back({{"field", k}, {"status", status}});
  }
  const bool cover_in = has_cover(source), cover_out = has_cover(output);
  const bool keeps_cover = f && (f->cover_art || keeps_picture_block(*f));
  std::string cover = !cover_in ? "none" : !keeps_cover ? "stripped-by-policy" : cover_out ? "kept" : "stripped-unexpected";
  bool had_loop = false, lost_loop = false;
  for (const auto& [k, v] : in_tags)
    if (is_loop_tag(k)) {
      had_loop = true;
      lost_loop = lost_loop || !out_tags.count(k);
    }
  std::string loop = !had_loop ? "none" : !lost_loop ? "kept" : f && f->loop_tags ? "dropped-unexpected" : "dropped-by-policy";
  return {{"hasUnexpectedLoss", unexpected}, {"entries", entries}, {"summary", {{"dropped", by_policy}, {"transformed", 0}}},
          {"coverArt", cover}, {"loop", loop}};
}

std::string render_midi(const std::string& input, const Json& midi, const fs::path& wav, const sidecar::CancelToken* cancel,
                        const std::function<void(pid_t)>& on_process) {
  std::string fluidsynth = sidecar::find_program("fluidsynth");
  if (fluidsynth.empty()) return "MIDI rendering needs FluidSynth, which is not installed.";
  std::string font = midi.is_object() ? midi.value("soundfontPath", "") : "";
  if (font.empty()) {
    auto fonts = soundfonts();
    if (fonts.empty()) return "MIDI rendering needs a General MIDI soundfont (.sf2); none is installed.";
    font = fonts.front().path;
  }
  // FluidSynth renders silence, and ends well, when it cannot load the soundfont: a missing or
  // damaged one is a failure, not a silent output.
  if (!is_soundfont(font)) return "The soundfont is missing or is not a SoundFont (.sf2) file: " + font;
  double gain = midi.is_object() && midi.contains("gain") && midi["gain"].is_number() ? midi["gain"].get<double>() : 0.5;
  // FluidSynth reads the file that was checked, through its descriptor: a name swapped for a pipe or
  // another file after the check is not what it reads.
  sidecar::RegularFile source(input);
  if (auto why = source.ok() ? sidecar::not_stored_content(source) : source.why()) return "Could not read " + input + ": " + *why + ".";
  sidecar::ChildOptions o;
  o.timeout = std::chrono::minutes(30);
  o.cancel = cancel;
  o.own_group = true;
  o.on_process = on_process;
  o.input_fd = source.fd();
  auto r = sidecar::run_child({fluidsynth, "-ni", "-q", "-g", std::to_string(std::clamp(gain, 0.0, 10.0)), "-r", "44100", "-F", wav.string(), font,
                               "/dev/fd/" + std::to_string(sidecar::kChildInputFd)},
                              o);
  if (!r.ok()) return "MIDI rendering failed: " + sidecar::ffmpeg_failure(r);
  return {};
}

namespace {

// The checks of a source before anything is written: a regular file that holds bytes, unchanged since
// the batch was prepared, not the output itself, and an output the folder's rules allow. `st` is the
// source's status; the row gets its size.
std::optional<ItemOutcome> refuse_source(const RunItem& item, const ConvertSettings& settings, struct stat& st, Json& row) {
  if (::stat(item.input.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
    return failed(row, "The source file is missing or unreadable: " + item.input);
  row["inputBytes"] = static_cast<std::uint64_t>(st.st_size);
  if (st.st_size == 0) return failed(row, "The source file is empty (0 bytes).");
  if (!item.fingerprint.empty() && item.fingerprint != source_fingerprint(st))
    return failed(row, "The source file changed after the batch was prepared. Prepare the batch again.");
  if (path_key(item.output) == path_key(item.input))
    return failed(row, "The output would replace its own source; choose another output folder or format.");
  const std::string folder = settings.output_folder.empty() ? fs::path(item.input).parent_path().string() : settings.output_folder;
  if (auto refused = sidecar::output_refusal(item.output, folder)) return failed(row, *refused);
  return std::nullopt;
}

// The probe of the source: taken at once when the conversion's arguments depend on it, or beside the
// encoder when only the output's validation needs it. Its duration is known as soon as it is taken, for
// the progress of the conversion; whatever the path, the probe is waited for before this goes.
class SourceProbe {
 public:
  explicit SourceProbe(std::string path) : path_(std::move(path)) {}
  SourceProbe(const SourceProbe&) = delete;
  SourceProbe& operator=(const SourceProbe&) = delete;
  ~SourceProbe() {
    if (pending_.valid()) pending_.wait();
  }

  // Throws CommandError when the source cannot be read.
  Json take() {
    Json doc = sidecar::probe_media(path_);
    duration_ = duration_of(doc);
    return doc;
  }
  void start() { pending_ = std::async(std::launch::async, [this] { return take(); }); }
  bool started() const { return pending_.valid(); }
  // The probe started beside the encoder; throws as take() does.
  Json result() { return pending_.get(); }
  double duration() const { return duration_.load(); }

 private:
  std::string path_;
  std::atomic<double> duration_{-1};
  std::future<Json> pending_;
};

// The filter arguments: the channel layout asked for, silence trimmed at the edges, loudness brought to
// its target, and the sample rate loudness leaves. `source_stream` is the source's audio stream when it
// was probed before the conversion (nullptr when it was not).
std::vector<std::string> filter_args(const RunItem& item, const OutputFormat& f, const Json* source_stream) {
  std::vector<std::string> args;
  std::vector<std::string> filters;
  const bool opus_out = std::string(f.id) == "opus" || std::string(f.id) == "ogg-opus";
  if (source_stream) {
    // The source's channel count is known: the mix-down comes first, with its layout named, so that
    // loudness is measured on what is written (a mix-down after loudnorm changes the level). Stereo
    // caps more channels at two and leaves mono as it is.
    int channels = source_stream->value("channels", 0);
    if (item.channel_mode == "mono" && channels != 1) filters.push_back("aformat=channel_layouts=mono");
    // A format that holds two channels at most takes more as a stereo mix-down (the review says so).
    const bool capped = max_channels(f) == 2 && channels > 2 && item.channel_mode != "mono";
    if ((item.channel_mode == "stereo" && channels > 2) || capped) filters.push_back("aformat=channel_layouts=stereo");
    if (opus_out && channels > 2 && item.channel_mode != "mono" && item.channel_mode != "stereo")
      filters.push_back("aformat=channel_layouts=3.0|quad|5.0|5.1|6.1|7.1");
  } else if (item.channel_mode == "mono") {
    args.insert(args.end(), {"-ac", "1"});
  }
  if (item.trim == "edges") {
    const char* edge = "silenceremove=start_periods=1:start_threshold=-60dB:start_silence=0.05";
    filters.insert(filters.end(), {edge, "areverse", edge, "areverse"});
  }
  if (item.loudness != "off") {
    char buf[96];
    std::snprintf(buf, sizeof buf, "loudnorm=I=%.1f:TP=-1.5:LRA=11", std::clamp(item.lufs, -70.0, -5.0));
    filters.push_back(buf);
  }
  if (!filters.empty()) {
    std::string chain;
    for (const auto& x : filters) chain += (chain.empty() ? "" : ",") + x;
    args.insert(args.end(), {"-af", chain});
    // loudnorm works at 192 kHz: back to the source's rate (Opus only takes 48 kHz)
    int rate = source_stream ? std::atoi(source_stream->value("sample_rate", "44100").c_str()) : 44100;
    if (opus_out) rate = 48000;
    else if (rate > 48000 && f.lossy) rate = 48000;
    args.insert(args.end(), {"-ar", std::to_string(rate > 0 ? rate : 44100)});
  }
  return args;
}

// The arguments that embed the source's cover picture in the output.
const std::vector<std::string> kCoverArgs = {"-map", "0:v:0?", "-c:v", "copy", "-disposition:v:0", "attached_pic"};

// The converter's arguments (ffmpeg's, which are also carried out in this process).
struct ConversionArgs {
  std::vector<std::string> args;
  std::size_t cover_at = 0;  // where kCoverArgs stand, when the format keeps a cover
};

// The arguments that convert the checked source into the format: its audio (and cover, when the format
// keeps one) and tags mapped, the filters, the encoder and the output's container. `source` is the
// source's probe when it was taken first (`probe_first`). Throws CommandError when the item's encoding
// is not one the format allows.
ConversionArgs conversion_args(const RunItem& item, const OutputFormat& f, const sidecar::MediaSource& checked, const Json& source,
                               bool probe_first, std::uint64_t source_bytes) {
  ConversionArgs conversion;
  std::vector<std::string>& args = conversion.args;
  // One thread for decoding, filtering and encoding: the batch runs one file per core already, and
  // each further thread is only started, switched to and ended for nothing.
  args = {"-filter_threads", "1", "-threads", "1"};
  const auto input = checked.input_args();
  args.insert(args.end(), input.begin(), input.end());
  args.insert(args.end(), {"-map", "0:a:0", "-threads", "1"});
  // Embedded cover art, when the source has one and the format keeps it.
  conversion.cover_at = args.size();
  if (f.cover_art) args.insert(args.end(), kCoverArgs.begin(), kCoverArgs.end());
  args.insert(args.end(), {"-map_metadata", "0"});
  // An Ogg file keeps its tags on its stream (Vorbis comments), not on the file: they become the
  // output's own tags, which the formats that tag the file (MP3, FLAC, M4A...) write.
  if (checked.demuxer() == "ogg") args.insert(args.end(), {"-map_metadata:g", "0:s:a:0"});
  const auto filters = filter_args(item, f, probe_first ? audio_stream(source) : nullptr);
  args.insert(args.end(), filters.begin(), filters.end());
  auto enc = item.compress ? compress_encoder_args(f, item.encoding, item.quality, item.source_kbps > 0 ? item.source_kbps : source_kbps(source, source_bytes))
                           : encoder_args(f, item.encoding, item.quality);
  args.insert(args.end(), enc.begin(), enc.end());
  // A lossy source has no bit depth to keep: its floating-point samples would make a 24-bit file
  // several times the size for nothing, so lossless outputs of it are written in 16 bits.
  if (std::string(f.id) == "flac" || std::string(f.id) == "m4a-alac") {
    const Json* in = audio_stream(source);
    if (in && is_lossy_codec(in->value("codec_name", ""))) args.insert(args.end(), {"-sample_fmt", std::string(f.id) == "flac" ? "s16" : "s16p"});
  }
  if (std::string(f.id) == "aiff") args.insert(args.end(), {"-write_id3v2", "1"});
  if (std::string(f.id) == "mp3") args.insert(args.end(), {"-id3v2_version", "3"});
  args.insert(args.end(), {"-f", f.muxer, "-y", std::string("file:") + sidecar::PendingOutput::kChildPath});
  return conversion;
}

enum class InProcess { Converted, Cancelled, LeftToFfmpeg };

// The conversion carried out in this process with ffmpeg's arguments: starting ffmpeg costs about as
// much processor time as converting a short file. Whatever it cannot do, or fails at, is left to ffmpeg
// from the start (what the attempt wrote goes), so that a damaged file is judged, and its failure
// worded, by ffmpeg's own account. A source that was being converted here when an engine ended (a
// library that fails on it takes the engine with it) is left to ffmpeg for good.
InProcess convert_in_process(const RunItem& item, const std::vector<std::string>& args, const sidecar::MediaSource& checked,
                             sidecar::PendingOutput& out, sidecar::BatchItem& slot) {
  if (in_process_marks().suspect(item.input)) return InProcess::LeftToFfmpeg;
  const auto mark = in_process_marks().mark(item.input);
  sidecar::AudioTranscodeOptions here;
  here.output_fd = out.fd();
  here.input = &checked;
  here.cancel = slot.cancel_token();
  here.wait_while_paused = [&] { return slot.wait_while_paused(); };
  here.on_progress = [&](double fraction) { slot.progress(fraction); };
  slot.working_in_process();
  const auto converted = sidecar::transcode_audio(args, here);
  slot.working_in_process(true);
  if (converted.outcome == sidecar::AudioTranscodeResult::Outcome::Cancelled || slot.cancelled()) return InProcess::Cancelled;
  if (converted.ok()) return InProcess::Converted;
  // What the attempt wrote goes (ffmpeg also truncates the file when it opens it).
  [[maybe_unused]] int emptied = ::ftruncate(out.fd(), 0);
  ::lseek(out.fd(), 0, SEEK_SET);
  slot.progress(0);
  return InProcess::LeftToFfmpeg;
}

// The source's probe without its cover picture.
void drop_cover_stream(Json& source) {
  auto& streams = source["streams"];
  streams.erase(std::remove_if(streams.begin(), streams.end(), [](const Json& s) {
                  return s.value("codec_type", "") == "video" && s.contains("disposition") && s["disposition"].value("attached_pic", 0) == 1;
                }), streams.end());
}

// An output that failed its checks (and is not kept as playable) is moved aside: the row fails, as a
// damaged source when the output came out short of the source's length.
ItemOutcome reject_output(const RunItem& item, const ConvertSettings& settings, const Json& validation, const Json& source,
                          const Json& probe, bool trimmed, sidecar::PendingOutput& out, Json row) {
  std::string failed_checks;
  for (const auto& c : validation["checks"])
    if (!c["ok"].get<bool>()) failed_checks += (failed_checks.empty() ? "" : ", ") + c["name"].get<std::string>();
  fs::path kept = settings.quarantine_dir / (item.id + "-" + fs::path(item.output).filename().string());
  if (!out.move_to(kept)) row["quarantinedOutputFile"] = kept.string();
  std::string gate = "Output rejected by validation gate: " + failed_checks + ".";
  // ffmpeg read the source to its end and wrote all it read: an output well short of the length the
  // source's header gives means the source itself ends early.
  double in_length = duration_of(source), out_length = duration_of(probe);
  if (failed_checks == "duration-within-tolerance" && !trimmed && out_length > 0 && out_length < in_length) {
    char sentence[200];
    std::snprintf(sentence, sizeof sentence, "This file is damaged or incomplete: only %.1f s of its %.1f s could be read.", out_length, in_length);
    return damaged(row, sentence, gate);
  }
  return failed(row, gate);
}

// A compress that made no smaller file keeps the source as it is: the output goes, and the original is
// copied into the output folder unless it already lies there (the rule every engine shares).
ItemOutcome keep_original(const RunItem& item, std::uint64_t source_bytes, std::uint64_t bytes, sidecar::PendingOutput& out, Json row) {
  out.discard();
  row["status"] = "skipped";
  const std::string reason = "compressing it gave no smaller file (" + size_text(static_cast<double>(source_bytes)) + " before, " +
                             size_text(static_cast<double>(bytes)) + " after).";
  sidecar::KeptOriginal kept = sidecar::keep_original(item.input, item.output, reason, copy_name);
  if (!kept.copy.empty()) row["outputFile"] = kept.copy;
  row["detail"] = kept.detail;
  return {ItemStatus::Skipped, kept.detail, row};
}

// The output written: its tags carried over from the source, checked against the source, and committed
// under its name (a free copy name when it was taken meanwhile and the row renames), unless a check
// rejects it or a compress gained nothing.
ItemOutcome finish_output(const RunItem& item, const ConvertSettings& settings, const OutputFormat& f, const Json& source,
                          std::uint64_t source_bytes, bool midi, bool trimmed, const std::string& cover_dropped, sidecar::PendingOutput& out, Json row) {
  // The source's tags as the tag library reads them, written again over those the conversion
  // copied: several values of a field stay several fields (the conversion joins them into one text),
  // comments and lyrics go to the output format's own fields, and an Ogg output gets the cover as a
  // picture block (which the conversion cannot write). A source the tag library cannot read keeps
  // what the conversion wrote.
  if (!midi) {
    try {
      sidecar::tags::carry_tags(item.input, out.in_process_path(), out.final_path(), keeps_picture_block(f) && cover_dropped.empty());
    } catch (const sidecar::tags::TagError&) {
    }
  }

  std::error_code ec;
  std::uint64_t bytes = fs::file_size(out.temp(), ec);
  Json probe;
  try {
    probe = sidecar::probe_media(out.temp().string(), nullptr, f.demuxer);
  } catch (const sidecar::CommandError&) {
    probe = Json::object();
  }
  Json validation = validate_output(source, probe, f.id, bytes, trimmed);
  row["validation"] = validation;
  row["metadataDiff"] = metadata_diff(source, probe, f.id);
  row["outputBytes"] = bytes;
  bool playable = validation["checks"][0]["ok"].get<bool>() && validation["checks"][1]["ok"].get<bool>();
  bool keep = validation["ok"].get<bool>() || (settings.save_playable && playable);
  if (!keep) return reject_output(item, settings, validation, source, probe, trimmed, out, std::move(row));

  // A compress that made no smaller file keeps the source as it is (a MIDI file, rendered, never is).
  if (item.compress && bytes >= source_bytes) return keep_original(item, source_bytes, bytes, out, std::move(row));
  std::optional<std::string> error = out.commit(item.replace);
  // A name taken after planning gets the next free copy name.
  for (int n = 1; error && item.rename_if_taken && n <= 999 && *error == sidecar::PendingOutput::kTaken; ++n) {
    out.retarget(copy_name(item.output, n));
    error = out.commit(false);
  }
  if (error) return failed(row, no_space_or("Failed to commit output: " + *error));
  row["outputFile"] = out.final_path().string();
  row["status"] = "completed";
  std::string detail;
  if (item.compress) detail = size_text(static_cast<double>(source_bytes)) + " → " + size_text(static_cast<double>(bytes)) + " (" + std::to_string((source_bytes - bytes) * 100 / source_bytes) + "% smaller).";
  if (!validation["ok"].get<bool>()) detail = "Saved although it failed a check (playable outputs are kept).";
  if (!cover_dropped.empty()) detail = cover_dropped + (detail.empty() ? "" : " " + detail);
  if (!detail.empty()) row["detail"] = detail;
  return {ItemStatus::Completed, {}, row};
}

}  // namespace

namespace {

// A file made for the conversion alone (a MIDI file's rendering), removed when the item ends.
struct ScratchFile {
  fs::path path;
  ScratchFile() = default;
  ScratchFile(const ScratchFile&) = delete;
  ScratchFile& operator=(const ScratchFile&) = delete;
  ~ScratchFile() {
    std::error_code e;
    if (!path.empty()) fs::remove(path, e);
  }
};

// MIDI is rendered by FluidSynth into a private temporary file first (`scratch`), which is what the
// conversion decodes; returns the error sentence when rendering failed, else empty.
std::string render_midi_source(const RunItem& item, const ConvertSettings& settings, sidecar::BatchItem& slot, ScratchFile& scratch) {
  std::error_code ec;
  fs::create_directories(settings.scratch_dir, ec);
  scratch.path = settings.scratch_dir / (std::to_string(::getpid()) + "-" + item.id + ".wav");
  sidecar::BatchItem* s = &slot;
  return render_midi(item.input, item.midi, scratch.path, slot.cancel_token(), [s](pid_t pid) { s->attach_process(pid); });
}

// Whether the source's cover picture may be decoded: a reader of the source decodes it to learn its
// format (the in-process conversion and ffmpeg both do, whatever the output keeps), so the memory that
// holds is taken from the engines' decode budget first (`share`), read from the picture's header. A
// cover larger than a picture may be, or than the decoders take, is decoded by nobody and left out of
// the output (`dropped` says so). False when the item was cancelled waiting for the budget.
bool reserve_cover(const sidecar::MediaSource& checked, const OutputFormat& f, sidecar::BatchItem& slot,
                   std::optional<sidecar::DecodeShare>& share, std::string& dropped) {
  const std::optional<sidecar::DeclaredCover> cover = sidecar::declared_cover(checked, slot.cancel_token());
  if (cover && cover->too_large) {
    if (f.cover_art || keeps_picture_block(f))
      dropped = "The cover picture in the source is too large to decode (" + std::to_string(cover->width) + " × " +
                std::to_string(cover->height) + " pixels), so the file was converted without it.";
  } else if (cover) {
    sidecar::BatchItem* s = &slot;
    share.emplace(std::min(cover->decode_bytes(), sidecar::kDecodeBudget), [s] { return s->cancelled(); });
    if (!share->held()) return false;
  }
  return true;
}

// Whether the source is probed before the conversion, its arguments depending on it, rather than
// beside the encoder (its answer then needed only to validate the output): loudness works at 192 kHz
// and goes back to the source's rate, and a stereo cap depends on how many channels there are.
bool probe_before_converting(const RunItem& item, const OutputFormat& f) {
  // Stereo needs the source's channel count too: a mix-down to a layout left open ("mono or stereo")
  // fails to negotiate beside the trim and loudness filters.
  // A compress aims below the source's bitrate, so it needs that first as well.
  // So does a lossless output, whose sample size follows the source's codec.
  bool lossless_out = std::string(f.id) == "flac" || std::string(f.id) == "m4a-alac";
  // Opus takes more than two channels only in the layouts of Vorbis: another one (5.1 with side
  // channels, as AC-3 and DTS give it) is set to the nearest of them, which needs the channel count.
  const bool opus_out = std::string(f.id) == "opus" || std::string(f.id) == "ogg-opus";
  // A format of two channels at most mixes a source of more down to stereo, which needs the count too.
  return item.loudness != "off" || item.channel_mode == "stereo" || item.compress || lossless_out || opus_out ||
         (max_channels(f) == 2 && item.channel_mode != "mono");
}

// The source's probe, taken now (`now`) or the one started beside the encoder: nothing when it is
// read and holds sound, else the row's outcome (a source that cannot be read is damaged).
std::optional<ItemOutcome> read_source_probe(SourceProbe& probe, bool now, Json& source, const Json& row) {
  try {
    source = now ? probe.take() : probe.result();
  } catch (const sidecar::CommandError& e) {
    return damaged(row, kDamagedSource, e.message);
  }
  if (!audio_stream(source)) return failed(row, kNoAudio);
  return std::nullopt;
}

// The arguments without the cover picture's.
void remove_cover_args(ConversionArgs& conversion) {
  const auto at = conversion.args.begin() + static_cast<std::ptrdiff_t>(conversion.cover_at);
  conversion.args.erase(at, at + static_cast<std::ptrdiff_t>(kCoverArgs.size()));
}

// How ffmpeg is run for the item: into the output, from the checked source, its process the slot's,
// and its progress measured against the source's length once the probe knows it.
sidecar::FfmpegRunOptions ffmpeg_options(sidecar::PendingOutput& out, const sidecar::MediaSource& checked, sidecar::BatchItem& slot,
                                         const SourceProbe& source_probe) {
  sidecar::FfmpegRunOptions run;
  sidecar::BatchItem* s = &slot;
  const SourceProbe* probe = &source_probe;
  run.output_fd = out.fd();
  run.input_fd = checked.fd();
  run.cancel = slot.cancel_token();
  run.on_process = [s](pid_t pid) { s->attach_process(pid); };
  run.on_progress = [s, probe](const sidecar::FfmpegProgress& p) {
    double d = probe->duration();
    if (d > 0 && p.out_time_us >= 0) s->progress(p.out_time_us / 1e6 / d);
  };
  return run;
}

// The conversion carried out: in this process first, and by ffmpeg whatever that could not do;
// nothing when the item was cancelled.
std::optional<sidecar::ChildResult> carry_out_conversion(const RunItem& item, const std::vector<std::string>& args, const sidecar::MediaSource& checked,
                                                   sidecar::PendingOutput& out, sidecar::BatchItem& slot, const sidecar::FfmpegRunOptions& run) {
  sidecar::ChildResult result;
  const InProcess here = convert_in_process(item, args, checked, out, slot);
  if (here == InProcess::Cancelled) return std::nullopt;
  if (here == InProcess::Converted) {
    result.started = true;
    result.code = 0;
  } else {
    result = sidecar::run_ffmpeg(ffmpeg_path(), args, run);
  }
  if (result.cancelled || slot.cancelled()) return std::nullopt;
  return result;
}

// A damaged cover picture (no picture a reader could decode) fails every output that would carry it:
// the sound is converted again without it, and `cover_dropped` says so when that worked. False when
// the item was cancelled.
bool convert_without_cover(ConversionArgs& conversion, const sidecar::FfmpegRunOptions& run, sidecar::BatchItem& slot,
                           sidecar::ChildResult& result, std::string& cover_dropped) {
  remove_cover_args(conversion);
  auto again = sidecar::run_ffmpeg(ffmpeg_path(), conversion.args, run);
  if (again.cancelled || slot.cancelled()) return false;
  if (again.ok()) {
    result = std::move(again);
    cover_dropped = "The cover picture in the source is damaged, so the file was converted without it.";
  }
  return true;
}

// The row of an item that is not converted: one planned as skipped, or a dry run's, which plans the
// output and stops there (it writes no file and makes no folder).
ItemOutcome unconverted(const RunItem& item, Json row) {
  if (item.skip) {
    row["status"] = "skipped";
    row["detail"] = item.skip_detail;
    return {ItemStatus::Skipped, item.skip_detail, row};
  }
  row["status"] = "completed";
  row["detail"] = "Dry run: nothing was written.";
  return {ItemStatus::Completed, {}, row};
}

// A source read for the conversion: the file decoded (the source, or a MIDI file's rendering),
// checked once and read through the descriptor that was checked; the source's own size; whether it is MIDI.
struct CheckedSource {
  const std::string& decode_from;
  const sidecar::MediaSource& checked;
  std::uint64_t bytes;
  bool midi;
};

// A conversion's failure: a decoder that failed on the source marks it damaged.
ItemOutcome conversion_failure(const sidecar::ChildResult& result, const Json& row) {
  std::string words = sidecar::ffmpeg_failure(result);
  if (decoder_failure(words)) return damaged(row, kDamagedSource, words);
  return failed(row, no_space_or("The conversion failed: " + words));
}

// The checked source converted into the output: its cover reserved or left out, its probe taken first
// or beside the encoder, the conversion carried out (again without a damaged cover), and the output
// finished.
ItemOutcome convert_checked(const RunItem& item, const ConvertSettings& settings, const OutputFormat& f, const CheckedSource& src,
                            sidecar::BatchItem& slot, Json row) {
  std::optional<sidecar::DecodeShare> cover_share;
  std::string cover_dropped;
  if (!reserve_cover(src.checked, f, slot, cover_share, cover_dropped)) return {ItemStatus::Cancelled, "Cancelled.", row};

  SourceProbe source_probe(src.decode_from);
  Json source;
  bool probe_first = probe_before_converting(item, f);
  if (probe_first) {
    if (auto refused = read_source_probe(source_probe, true, source, row)) return std::move(*refused);
  } else {
    source_probe.start();
  }

  ConversionArgs conversion;
  try {
    conversion = conversion_args(item, f, src.checked, source, probe_first, src.bytes);
  } catch (const sidecar::CommandError& e) {
    return failed(row, e.message);
  }
  if (!cover_dropped.empty() && f.cover_art) remove_cover_args(conversion);

  std::optional<sidecar::PendingOutput> pending;
  try {
    pending.emplace(fs::path(item.output));
  } catch (const sidecar::CommandError& e) {
    return failed(row, no_space_or(e.message));
  }
  sidecar::PendingOutput& out = *pending;
  const sidecar::FfmpegRunOptions run = ffmpeg_options(out, src.checked, slot, source_probe);
  std::optional<sidecar::ChildResult> result = carry_out_conversion(item, conversion.args, src.checked, out, slot, run);
  if (!result) return {ItemStatus::Cancelled, "Cancelled.", row};
  if (source_probe.started())
    if (auto refused = read_source_probe(source_probe, false, source, row)) return std::move(*refused);
  if (!result->ok() && f.cover_art && cover_dropped.empty() && has_cover(source))
    if (!convert_without_cover(conversion, run, slot, *result, cover_dropped)) return {ItemStatus::Cancelled, "Cancelled.", row};
  // Nothing below decodes the cover (the output's check reads a small one only).
  cover_share.reset();
  // The output is checked against the source without its picture.
  if (!cover_dropped.empty()) drop_cover_stream(source);
  if (!result->ok()) return conversion_failure(*result, row);
  return finish_output(item, settings, f, source, src.bytes, src.midi, item.trim == "edges", cover_dropped, out, std::move(row));
}

}  // namespace

ItemOutcome convert_item(const RunItem& item, const ConvertSettings& settings, sidecar::BatchItem& slot) {
  Json row = {{"id", item.id}, {"inputFile", item.input}, {"outputFile", item.output}, {"outputFormat", item.format}};
  if (item.skip) return unconverted(item, std::move(row));
  const OutputFormat* f = find_format(item.format);
  if (!f) return failed(row, "Unsupported output format: " + item.format + ".");
  struct stat st{};
  if (auto refused = refuse_source(item, settings, st, row)) return std::move(*refused);
  if (settings.dry_run) return unconverted(item, std::move(row));
  fs::path target(item.output);
  std::error_code ec;
  fs::create_directories(target.parent_path(), ec);
  if (ec) return failed(row, no_space_or("Failed to create output directory: " + target.parent_path().string() + ": " + ec.message()));

  bool midi = is_midi_extension(sidecar::lower_extension(item.input));
  std::string decode_from = item.input;
  ScratchFile rendered;
  if (midi) {
    std::string error = render_midi_source(item, settings, slot, rendered);
    if (!error.empty()) return failed(row, error);
    decode_from = rendered.path.string();
  }

  // The source is checked once (a regular file holding media, not a playlist naming other files) and
  // read by ffmpeg through the descriptor that was checked.
  std::optional<sidecar::MediaSource> checked;
  try {
    checked.emplace(decode_from, slot.cancel_token());
  } catch (const sidecar::CommandError& e) {
    return failed(row, e.message);
  }
  return convert_checked(item, settings, *f, {decode_from, *checked, static_cast<std::uint64_t>(st.st_size), midi}, slot, std::move(row));
}

}  // namespace audio
