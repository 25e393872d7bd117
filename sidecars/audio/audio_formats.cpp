/*
 * Translates format ids, file extensions and quality settings into the terms ffmpeg works with.
 * Input groups come from the generated vocabulary, while output formats are a fixed table that
 * find_format searches. An entry of that table, together with an encoding record, goes through
 * encoder_args to become encoder arguments. Compress runs build on that result: they estimate the
 * bitrate it aims at and replace it when it is too high for the source.
 */
#include "audio/audio_formats.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>

#include <sys/stat.h>

#include "host/text.hpp"
#include "vorn_generated/formats.hpp"

namespace audio {

using sidecar::CommandError;
using sidecar::Json;

namespace {

// The input groups of the formats vocabulary (config/formats.json); "other" holds the additional formats.
const vorn::formats::InputGroup* input_group(const std::string& id) {
  // `g` has to stay a reference, since its address is returned and a copy would end with the loop.
  for (const auto& g : vorn::formats::find_module("audio")->input_groups)
    if (g.id == id) return &g;
  return nullptr;
}

// Whole numbers print without decimals and others with one, so 192 gives "192" and 0.1 gives
// "0.1". One decimal is enough for the finest step encoder_args uses.
std::string fmt(double v) {
  char buf[32];
  if (v == std::floor(v)) std::snprintf(buf, sizeof buf, "%.0f", v);
  else std::snprintf(buf, sizeof buf, "%.1f", v);
  return buf;
}

// The allowed bitrates of list-domain formats.
const std::vector<int>* bitrate_list(const std::string& id, const std::string& rate_control) {
  static const std::vector<int> mp3 = {32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320};
  static const std::vector<int> mp2 = {32, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 384};
  static const std::vector<int> ac3 = {96, 112, 128, 160, 192, 224, 256, 320, 384, 448, 512, 576, 640};
  static const std::vector<int> wma = {32, 48, 64, 80, 96, 112, 128, 160, 192, 256, 320};
  // MP3 has a list only at a constant bitrate; its VBR mode is handled by quality in encoder_args.
  // The other three use their list whatever the rate control.
  if (id == "mp3" && rate_control == "cbr") return &mp3;
  if (id == "mp2") return &mp2;
  if (id == "ac3") return &ac3;
  if (id == "wma") return &wma;
  return nullptr;
}

// The list value that a 1-10 quality level stands for: level 1 the lowest, level 10 the highest.
int from_list(const std::vector<int>& values, double level) {
  // Spreads levels evenly over list positions, not over bitrates. For MP3's 14 values, level 6
  // gives 5/9 * 13 = 7.2, so position 7, which is 112. The clamp keeps the position inside the
  // list.
  double t = (std::clamp(level, 1.0, 10.0) - 1) / 9;
  return values[static_cast<std::size_t>(std::lround(t * static_cast<double>(values.size() - 1)))];
}

// Straight line from `at1` at level 1 to `at10` at level 10; on the scale -1 to 8, level 6 gives
// 4.
double on_scale(double level, double at1, double at10) { return at1 + (std::clamp(level, 1.0, 10.0) - 1) / 9 * (at10 - at1); }

[[noreturn]] void invalid_value(const std::string& name, double v, const std::string& rule) {
  throw CommandError{fmt(v) + " is not a valid " + name + " value. " + rule};
}

}  // namespace

// Built from size and modification time, not content, so a file that is merely touched gets a new
// fingerprint.
std::string source_fingerprint(const struct stat& st) {
  return std::to_string(st.st_size) + "-" + std::to_string(st.st_mtim.tv_sec * 1'000'000'000LL + st.st_mtim.tv_nsec);
}

// The prefix goes first, then case and separators: "custom:LOOP_START" becomes "loopstart". Other
// characters stay and prevent a match.
std::string loop_tag_name(const std::string& key) {
  std::string k;
  for (char c : host::ascii_lower(key.rfind("custom:", 0) == 0 ? key.substr(7) : key))
    if (c != '_' && c != '-') k += c;
  return k == "loopstart" || k == "looplength" || k == "loopend" ? k : std::string();
}

bool is_loop_tag(const std::string& key) { return !loop_tag_name(key).empty(); }

std::vector<std::string> input_group_ids() {
  std::vector<std::string> ids;
  for (const auto& g : vorn::formats::find_module("audio")->input_groups) ids.emplace_back(g.id);
  return ids;
}

std::set<std::string> input_extensions(const std::vector<std::string>& groups,
                                       const std::optional<std::vector<std::string>>& other_extensions) {
  std::set<std::string> out;
  for (const auto& g : groups) {
    const auto* group = input_group(g);
    if (!group) {
      std::string ids;
      for (const auto& known : input_group_ids()) ids += (ids.empty() ? "" : ", ") + known;
      throw CommandError{"Invalid payload: \"inputFormats\" must list input groups (" + ids + "); \"" + g + "\" is none."};
    }
    // The additional formats are the page's own list when it sends one.
    if (g == "other" && other_extensions) continue;
    for (auto e : group->extensions) out.emplace(e);
  }
  // Runs whether or not "other" was chosen, so the page's list counts on its own. Each entry is
  // normalised on a copy: ".OPUS" becomes "opus", and one that is empty or contains a slash is
  // dropped.
  if (other_extensions)
    for (auto e : *other_extensions) {
      e = host::ascii_lower(e);
      while (!e.empty() && e.front() == '.') e.erase(0, 1);
      if (!e.empty() && e.find('/') == std::string::npos) out.insert(e);
    }
  return out;
}

bool is_midi_extension(const std::string& ext) { return ext == "mid" || ext == "midi"; }

bool is_lossy_extension(const std::string& ext) { return vorn::formats::is_lossy_audio_extension(ext); }

// Rows are filled by position, so their values must follow the field order of OutputFormat; the
// three flags are lossy, cover art and loop tags. The double endings keep ALAC apart from AAC, and
// Opus in Ogg apart from Vorbis, when one source is converted to both. The table is static, so
// pointers from find_format stay valid.
const std::vector<OutputFormat>& output_formats() {
  // AIFF is big-endian PCM by definition.
  static const std::vector<OutputFormat> table = {
      {"wav", ".wav", "pcm_s16le", "wav", "pcm_s16le", "wav", "audio/wav", false, false, false},
      {"flac", ".flac", "flac", "flac", "flac", "flac", "audio/flac", false, true, true},
      {"aiff", ".aiff", "pcm_s16be", "aiff", "pcm_s16be", "aiff", "audio/aiff", false, false, true},
      {"m4a-alac", ".alac.m4a", "alac", "ipod", "alac", "mov", "audio/mp4", false, true, false},
      {"mp3", ".mp3", "libmp3lame", "mp3", "mp3", "mp3", "audio/mpeg", true, true, true},
      {"m4a-aac", ".m4a", "aac", "ipod", "aac", "mov", "audio/mp4", true, true, false},
      {"ogg-vorbis", ".ogg", "libvorbis", "ogg", "vorbis", "ogg", "audio/ogg", true, false, true},
      {"ogg-opus", ".opus.ogg", "libopus", "ogg", "opus", "ogg", "audio/ogg", true, false, true},
      {"opus", ".opus", "libopus", "opus", "opus", "ogg", "audio/ogg", true, false, true},
      {"wma", ".wma", "wmav2", "asf", "wmav2", "asf", "audio/x-ms-wma", true, false, false},
      {"ac3", ".ac3", "ac3", "ac3", "ac3", "ac3", "audio/ac3", true, false, false},
      {"mp2", ".mp2", "mp2", "mp2", "mp2", "mp3", "audio/mpeg", true, false, false},
  };
  return table;
}

int max_channels(const OutputFormat& format) {
  const std::string id = format.id;
  return id == "mp3" || id == "mp2" || id == "wma" ? 2 : 0;
}

// Lower-cases before comparing, so ids in the table must be lower case to be found.
const OutputFormat* find_format(const std::string& raw) {
  std::string id = host::ascii_lower(raw);
  if (id == "ogg" || id == "vorbis") id = "ogg-vorbis";
  else if (id == "m4a" || id == "aac") id = "m4a-aac";
  else if (id == "alac") id = "m4a-alac";
  for (const auto& f : output_formats())
    if (id == f.id) return &f;
  return nullptr;
}

// Reads the record first, then settles level and rate control, then takes the branch of the
// format. Record fields of the wrong type are ignored in favour of defaults, and the record's own
// level wins over `quality`.
std::vector<std::string> encoder_args(const OutputFormat& format, const Json& encoding, double quality) {
  const std::string id = format.id;
  std::vector<std::string> args = {"-c:a", format.encoder};
  bool direct = false;
  std::string rate_control;
  double level = quality, value = 0;
  if (encoding.is_object()) {
    if (auto it = encoding.find("qualityLevel"); it != encoding.end() && it->is_number()) level = it->get<double>();
    if (auto it = encoding.find("useDirectValue"); it != encoding.end() && it->is_boolean()) direct = it->get<bool>();
    if (auto it = encoding.find("rateControl"); it != encoding.end() && it->is_string()) rate_control = it->get<std::string>();
    // `direct` must already be read here, because the else belongs to this test: asking for a
    // direct value without giving a number is refused, even for formats with nothing to tune.
    if (auto it = encoding.find("directValue"); it != encoding.end() && it->is_number()) value = it->get<double>();
    else if (direct) throw CommandError{"The " + id + " encoding has no direct value."};
  }
  // Must come before the clamp, which would let NaN through.
  if (!std::isfinite(level)) level = 6;
  level = std::clamp(level, 1.0, 10.0);
  // A missing or unknown rate control falls back to the format's default. Only MP3 and AAC choose
  // their arguments by it.
  if (rate_control != "vbr" && rate_control != "cbr") rate_control = id == "mp3" || id == "flac" || id == "ogg-vorbis" ? "vbr" : "cbr";
  // Accepts values on a grid counted from `lo`: with 32 to 512 in steps of 8, 96 passes and 100
  // does not (k = 8.5). The tolerance absorbs the binary rounding of steps such as 0.1.
  auto range = [&](double lo, double hi, double step, const std::string& noun) {
    double k = (value - lo) / step;
    if (!(value >= lo - 1e-6 && value <= hi + 1e-6) || std::fabs(k - std::round(k)) > 1e-6)
      invalid_value(id + " " + noun, value, "Use " + fmt(lo) + " to " + fmt(hi) + ".");
  };
  auto kbps = [&](double v) { args.insert(args.end(), {"-b:a", fmt(v) + "k"}); };

  if (id == "wav" || id == "aiff" || id == "m4a-alac") return args;  // nothing to tune
  if (id == "flac") {
    if (direct) range(0, 12, 1, "compression level");
    // FLAC is lossless, so the level trades encoding effort for size, not sound. Level 6 gives
    // 4.4, rounded to 4; only a direct value can go above 8.
    double level_value = direct ? value : std::round(on_scale(level, 0, 8));
    args.insert(args.end(), {"-compression_level", fmt(level_value)});
    return args;
  }
  // Has to precede the MP3 branch below, which assumes that constant bitrate was dealt with here.
  if (const auto* list = bitrate_list(id, rate_control)) {
    if (direct && std::find(list->begin(), list->end(), static_cast<int>(value)) == list->end())
      invalid_value(id + " bitrate", value, "Use one of the listed bitrates.");
    kbps(direct ? value : from_list(*list, level));
    return args;
  }
  if (id == "mp3") {  // VBR: the LAME quality 0 (best) to 9
    if (direct) range(0, 9, 1, "VBR quality");
    // LAME's scale runs backwards, so level 10 becomes 0 and level 1 becomes 9.
    args.insert(args.end(), {"-q:a", fmt(direct ? value : std::round(10 - level))});
    return args;
  }
  if (id == "m4a-aac") {
    if (rate_control == "vbr") {
      if (direct) range(0.1, 10, 0.1, "VBR quality");
      // Levels span only 0.1 to 2, though a direct value may reach 10. Multiplying and dividing by
      // 10 rounds to one decimal: level 6 gives 1.16, so 1.2.
      args.insert(args.end(), {"-q:a", fmt(direct ? value : std::round(on_scale(level, 0.1, 2) * 10) / 10)});
    } else {
      if (direct) range(32, 512, 8, "bitrate");
      kbps(direct ? value : std::round(on_scale(level, 96, 384) / 8) * 8);
    }
    return args;
  }
  if (id == "ogg-vorbis") {
    if (direct) range(-1, 10, 0.1, "quality");
    args.insert(args.end(), {"-q:a", fmt(direct ? value : std::round(on_scale(level, -1, 8) * 10) / 10)});
    return args;
  }
  // ogg-opus and opus: a bitrate
  if (direct) range(16, 512, 8, "bitrate");
  // Rounds to the nearest multiple of 8, the same grid that direct values must lie on: level 6
  // gives 156.4, so 160.
  kbps(direct ? value : std::round(on_scale(level, 32, 256) / 8) * 8);
  return args;
}

namespace {

// The average bitrate (kbps) that an encoder's arguments aim at: the bitrate they give, else the usual
// average of their quality (LAME's V0..V9, Vorbis -1..10); 0 when it cannot be told.
double aimed_kbps(const OutputFormat& format, const std::vector<std::string>& args) {
  const std::string id = format.id;
  for (std::size_t i = 0; i + 1 < args.size(); ++i) {
    // atof stops at the "k", so "192k" reads as 192.
    if (args[i] == "-b:a") return std::atof(args[i + 1].c_str());
    if (args[i] != "-q:a") continue;
    double q = std::atof(args[i + 1].c_str());
    if (id == "mp3") {
      static const double lame_v[] = {245, 225, 190, 175, 165, 130, 115, 100, 85, 65};
      return lame_v[std::clamp(static_cast<int>(std::lround(q)), 0, 9)];
    }
    if (id == "ogg-vorbis") {
      static const double vorbis[] = {45, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 500};  // q -1..10
      double at = std::clamp(q, -1.0, 10.0) + 1;
      auto lo = static_cast<std::size_t>(std::floor(at));
      // Interpolates between neighbouring whole qualities: q 3.5 lies halfway between 112 and 128
      // and gives 120. The top entry is returned directly because it has no neighbour above.
      return lo >= 11 ? vorbis[11] : vorbis[lo] + (at - static_cast<double>(lo)) * (vorbis[lo + 1] - vorbis[lo]);
    }
  }
  return 0;
}

}  // namespace

std::vector<std::string> compress_encoder_args(const OutputFormat& format, const Json& encoding, double quality, double source_kbps) {
  auto args = encoder_args(format, encoding, quality);
  // Written as a negated comparison so that NaN, like 0, counts as an unknown source bitrate.
  if (!format.lossy || !(source_kbps > 0)) return args;
  const double ceiling = source_kbps * 0.8;
  double aimed = aimed_kbps(format, args);
  // An estimate of 0, as for AAC in VBR mode, cannot be shown to fit, so it goes on to the fixed
  // bitrate below.
  if (aimed > 0 && aimed <= ceiling) return args;
  const std::string id = format.id;
  int kbps = 0;
  // Asks for "cbr" whatever the record says, so MP3 gets its list even when VBR was chosen.
  if (const auto* list = bitrate_list(id, "cbr")) {
    // Starting from the lowest entry gives a result even when the ceiling lies below the whole
    // list. The loop keeps the last value that fits, so lists must ascend: a 128 kbps source has a
    // ceiling of 102.4, which gives MP3 96.
    kbps = list->front();
    for (int v : *list)
      if (v <= ceiling) kbps = v;
  } else {
    // Opus, AAC and Vorbis take any bitrate; in steps of 8 from their lowest sensible one.
    int lowest = id == "m4a-aac" ? 32 : id == "ogg-vorbis" ? 48 : 16;
    // The cast rounds down to stay under the ceiling: 125 kbps gives 100, then 96. Only the lowest
    // bitrate may exceed it.
    kbps = std::max(lowest, static_cast<int>(ceiling / 8) * 8);
  }
  // Replaces the earlier arguments entirely, so no quality option is left beside the bitrate.
  return {"-c:a", format.encoder, "-b:a", std::to_string(kbps) + "k"};
}

}  // namespace audio
