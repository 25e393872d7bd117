#include "video/targets.hpp"

#include <algorithm>
#include <cmath>
#include <map>
#include <mutex>

#include "common/child_process.hpp"
#include "common/ffmpeg_driver.hpp"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavfilter/avfilter.h>
#include <libavformat/avformat.h>
}

#include "vorn_generated/formats.hpp"

namespace video {

using sidecar::CommandError;
using sidecar::Json;
using sidecar::Payload;

namespace {

const vorn::formats::Module& module() {
  static const vorn::formats::Module& m = *vorn::formats::find_module("video");
  return m;
}

// The largest frame side any of the encoders here accepts.
constexpr int kMaxSide = 16384;

double number(const Json& obj, const char* key, double fallback) {
  if (!obj.is_object() || !obj.contains(key) || !obj[key].is_number()) return fallback;
  double v = obj[key].get<double>();
  return std::isfinite(v) ? v : fallback;
}

std::string text(const Json& obj, const char* key, const std::string& fallback) {
  if (!obj.is_object() || !obj.contains(key) || !obj[key].is_string()) return fallback;
  return obj[key].get<std::string>();
}

bool flag(const Json& obj, const char* key, bool fallback) {
  if (!obj.is_object() || !obj.contains(key) || !obj[key].is_boolean()) return fallback;
  return obj[key].get<bool>();
}

std::string fmt(double v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.3f", v);
  return buf;
}

// Quality 0..100 onto an encoder scale from `worst` (quality 0) to `best` (quality 100).
int scale_quality(double q, double worst, double best) {
  q = std::clamp(std::round(q), 0.0, 100.0);
  return static_cast<int>(std::lround(worst + (best - worst) * q / 100.0));
}

const std::vector<std::string> kX26xPresets = {"ultrafast", "superfast", "veryfast", "faster", "fast",
                                                "medium",    "slow",      "slower",   "veryslow", "placebo"};

// The position of a preset name on the x264 scale (0 fastest .. 9 slowest), medium when unknown.
int preset_rank(const std::string& preset) {
  auto it = std::find(kX26xPresets.begin(), kX26xPresets.end(), preset);
  return it == kX26xPresets.end() ? 5 : static_cast<int>(it - kX26xPresets.begin());
}

bool hardware_name(const std::string& enc) {
  for (const char* mark : {"_nvenc", "_qsv", "_vaapi", "_amf"})
    if (enc.find(mark) != std::string::npos) return true;
  return false;
}

std::string scale_flags(const Json& resize) {
  std::string f = text(resize, "filter", "lanczos");
  static const std::vector<std::string> known = {"lanczos", "bicubic", "bilinear", "spline", "neighbor", "area", "gauss"};
  return std::find(known.begin(), known.end(), f) != known.end() ? f : "lanczos";
}

// The resize filters of a target; empty when the frame keeps its size.
std::vector<std::string> resize_filters(const Json& resize) {
  std::string mode = text(resize, "mode", "none");
  bool no_up = flag(resize, "noUpscale", true);
  std::string flags = ":flags=" + scale_flags(resize);
  int w = static_cast<int>(number(resize, "width", 0)), h = static_cast<int>(number(resize, "height", 0));
  w = std::clamp(w, 0, kMaxSide);
  h = std::clamp(h, 0, kMaxSide);
  std::vector<std::string> out;
  auto box = [&](int bw, int bh) {
    // fit inside bw x bh, keeping the aspect; not past the source size with noUpscale
    std::string W = std::to_string(bw), H = std::to_string(bh);
    if (no_up) {
      W = "'min(" + W + ",iw)'";
      H = "'min(" + H + ",ih)'";
    }
    out.push_back("scale=" + W + ":" + H + ":force_original_aspect_ratio=decrease" + flags);
  };
  if (mode == "fit" && (w > 0 || h > 0)) {
    box(w > 0 ? w : kMaxSide, h > 0 ? h : kMaxSide);
  } else if (mode == "fill" && w > 0 && h > 0) {
    out.push_back("scale=" + std::to_string(w) + ":" + std::to_string(h) + ":force_original_aspect_ratio=increase" + flags);
    out.push_back("crop=" + std::to_string(w) + ":" + std::to_string(h));
  } else if (mode == "stretch" && w > 0 && h > 0) {
    out.push_back("scale=" + std::to_string(w) + ":" + std::to_string(h) + flags);
    out.push_back("setsar=1");
  } else if (mode == "exact" && w > 0 && h > 0) {
    // the whole picture inside the exact frame, the rest filled with the pad colour
    std::string color = text(resize, "padColor", "#000000");
    bool valid = color.size() == 7 && color[0] == '#' &&
                 std::all_of(color.begin() + 1, color.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); });
    out.push_back("scale=" + std::to_string(w) + ":" + std::to_string(h) + ":force_original_aspect_ratio=decrease" + flags);
    out.push_back("pad=" + std::to_string(w) + ":" + std::to_string(h) + ":(ow-iw)/2:(oh-ih)/2:color=0x" +
                  (valid ? color.substr(1) : std::string("000000")));
    out.push_back("setsar=1");
  } else if (mode == "percent") {
    double p = std::clamp(number(resize, "percent", 100), 1.0, 1000.0);
    if (!(no_up && p >= 100) && p != 100)
      out.push_back("scale=trunc(iw*" + fmt(p / 100) + "/2)*2:trunc(ih*" + fmt(p / 100) + "/2)*2" + flags);
  } else if (mode == "preset") {
    static const std::map<std::string, std::pair<int, int>> presets = {
        {"4k", {3840, 2160}}, {"2k", {2560, 1440}}, {"1080p", {1920, 1080}}, {"720p", {1280, 720}}, {"480p", {854, 480}}, {"360p", {640, 360}}};
    auto it = presets.find(text(resize, "preset", "1080p"));
    if (it == presets.end()) it = presets.find("1080p");
    box(it->second.first, it->second.second);
  }
  std::string aspect = text(resize, "aspect", "auto");
  auto colon = aspect.find(':');
  if (colon != std::string::npos) {
    try {
      double a = std::stod(aspect.substr(0, colon)), b = std::stod(aspect.substr(colon + 1));
      if (a > 0 && b > 0 && a / b < 100 && b / a < 100) out.push_back("setdar=" + fmt(a / b));
    } catch (...) {
    }
  }
  return out;
}

// Maps the streams a {tracks: [{index}]} record chooses, or every stream of the kind (`all`).
void map_tracks(std::vector<std::string>& args, const Json& record, const std::string& all) {
  const Json tracks = record.value("tracks", Json::array());
  bool any = false;
  if (tracks.is_array())
    for (const auto& t : tracks) {
      double index = number(t, "index", -1);
      if (index >= 0 && index < 1000) {
        args.insert(args.end(), {"-map", "0:" + std::to_string(static_cast<int>(index)) + "?"});
        any = true;
      }
    }
  if (!any) args.insert(args.end(), {"-map", all});
}

// Whether a muxer takes a codec (by the name a probe reports) as it is.
bool muxer_holds(const std::string& muxer, const std::string& codec) {
  const AVOutputFormat* format = av_guess_format(muxer.c_str(), nullptr, nullptr);
  const AVCodecDescriptor* d = avcodec_descriptor_get_by_name(codec.c_str());
  return format && d && avformat_query_codec(format, d->id, FF_COMPLIANCE_NORMAL) == 1;
}

// The encoder that writes an audio codec again, or empty when there is none to use.
std::string audio_encoder_of(const std::string& codec) {
  static const std::map<std::string, std::string> encoders = {{"aac", "aac"},        {"opus", "libopus"}, {"mp3", "libmp3lame"},
                                                              {"vorbis", "libvorbis"}, {"flac", "flac"},  {"ac3", "ac3"},
                                                              {"eac3", "eac3"},       {"alac", "alac"}};
  auto it = encoders.find(codec);
  return it == encoders.end() ? std::string() : it->second;
}

}  // namespace

vorn::formats::Names codecs_for_container(const std::string& container) {
  const auto* f = vorn::formats::find_format(module(), container);
  return f ? f->codecs : vorn::formats::Names();
}

bool is_container(const std::string& id) { return vorn::formats::find_format(module(), id) != nullptr; }

std::string container_extension(const std::string& container) {
  const auto* f = vorn::formats::find_format(module(), container);
  return f ? std::string(f->extension) : container;
}

std::string container_muxer(const std::string& container) {
  const auto* f = vorn::formats::find_format(module(), container);
  return f ? std::string(f->muxer) : container;
}

std::string codec_label(const std::string& codec) {
  for (const auto& c : module().codecs)
    if (c.id == codec) return std::string(c.label);
  return codec;
}

bool ten_bit_output(const Target& target, bool source_ten_bit) {
  const std::string& c = target.codec;
  if (target.container == "gif" || target.container == "webp") return false;
  if (c == "prores") return true;
  if (c == "ffv1") return source_ten_bit;
  return (c == "hevc" || c == "av1" || c == "vp9") && source_ten_bit && flag(target.raw.value("metadata", Json::object()), "preserveHdr", true);
}

bool can_tone_map() { return avfilter_get_by_name("zscale") && avfilter_get_by_name("tonemap"); }

std::string probe_codec_name(const std::string& codec) {
  for (const auto& c : module().codecs)
    if (c.id == codec) return std::string(c.codec);
  return codec;
}

std::vector<std::string> software_encoders(const std::string& codec) {
  static const std::map<std::string, std::vector<std::string>> table = {
      {"h264", {"libx264"}},  {"hevc", {"libx265"}},          {"av1", {"libsvtav1", "libaom-av1", "librav1e"}},
      {"vp9", {"libvpx-vp9"}}, {"vp8", {"libvpx"}},           {"prores", {"prores_ks", "prores"}},
      {"dnxhr", {"dnxhd"}},   {"mpeg2", {"mpeg2video"}},      {"mjpeg", {"mjpeg"}},
      {"ffv1", {"ffv1"}},     {"theora", {"libtheora"}},      {"h263", {"h263"}},
      {"gif", {"gif"}},
  };
  auto it = table.find(codec);
  return it == table.end() ? std::vector<std::string>{} : it->second;
}

SourceInfo source_info(const Json& probe) {
  SourceInfo info;
  const Json& format = probe.contains("format") && probe["format"].is_object() ? probe["format"] : Json::object();
  auto seconds = [](const Json& holder) {
    if (!holder.is_object() || !holder.contains("duration") || !holder["duration"].is_string()) return 0.0;
    double d = std::strtod(holder["duration"].get_ref<const std::string&>().c_str(), nullptr);
    return std::isfinite(d) && d > 0 ? d : 0.0;
  };
  info.duration = seconds(format);
  if (format.contains("tags") && format["tags"].is_object())
    for (auto it = format["tags"].begin(); it != format["tags"].end(); ++it)
      if (it.key().rfind("com.apple.quicktime.", 0) == 0) info.quicktime_keys = true;
  bool video = false;
  for (const auto& s : probe.value("streams", Json::array())) {
    if (!s.is_object()) continue;
    std::string type = s.value("codec_type", "");
    bool cover = s.contains("disposition") && s["disposition"].is_object() && s["disposition"].value("attached_pic", 0) == 1;
    if (type == "video" && !cover && !video) {
      video = true;
      info.width = s.value("width", 0);
      info.height = s.value("height", 0);
      std::string rate = s.value("avg_frame_rate", "0/0");
      auto slash = rate.find('/');
      double num = std::strtod(rate.c_str(), nullptr), den = slash == std::string::npos ? 1 : std::strtod(rate.c_str() + slash + 1, nullptr);
      info.fps = den > 0 && std::isfinite(num / den) ? num / den : 0;
      info.field_order = s.value("field_order", "");
      std::string pix = s.value("pix_fmt", "");
      info.ten_bit = pix.find("10") != std::string::npos || pix.find("12") != std::string::npos;
      info.transfer = s.value("color_transfer", "");
      if (info.duration <= 0) info.duration = seconds(s);
    } else if (type == "audio") {
      ++info.audio_streams;
      info.audio_tracks.emplace_back(s.value("index", -1), s.value("codec_name", ""));
    } else if (type == "subtitle") {
      ++info.subtitle_streams;
      info.subtitle_codecs.push_back(s.value("codec_name", ""));
    } else if (type == "attachment" || cover) {
      ++info.attachments;
    }
  }
  if (!video) info.width = info.height = -1;
  return info;
}

std::string detect_field_order(const std::string& ffmpeg, const sidecar::MediaSource& input, const sidecar::CancelToken* cancel) {
  // Each analysed frame's verdict on standard output (the filter's multi-frame one, which looks at
  // the frames around it as well).
  std::vector<std::string> argv = {ffmpeg, "-hide_banner", "-nostdin", "-nostats", "-loglevel", "error"};
  for (auto& a : input.input_args()) argv.push_back(std::move(a));
  argv.insert(argv.end(), {"-map", "0:v:0", "-frames:v", "120", "-an", "-sn", "-dn",
                           "-filter:v", "idet,metadata=mode=print:key=lavfi.idet.multiple.current_frame:file=-", "-f", "null", "-"});
  sidecar::ChildOptions o;
  o.timeout = std::chrono::seconds(60);
  o.cancel = cancel;
  o.max_output = 1 << 20;
  o.input_fd = input.fd();
  auto r = sidecar::run_child(argv, o);
  if (!r.ok()) return {};
  int tff = 0, bff = 0, progressive = 0;
  static const std::string key = "lavfi.idet.multiple.current_frame=";
  for (std::size_t at = r.out.find(key); at != std::string::npos; at = r.out.find(key, at + key.size())) {
    std::size_t from = at + key.size(), end = r.out.find('\n', from);
    std::string verdict = r.out.substr(from, end == std::string::npos ? std::string::npos : end - from);
    while (!verdict.empty() && (verdict.back() == '\r' || verdict.back() == ' ')) verdict.pop_back();
    if (verdict == "tff") ++tff;
    else if (verdict == "bff") ++bff;
    else if (verdict == "progressive") ++progressive;
  }
  const int fields = tff + bff;
  if (fields + progressive < 5) return {};
  if (fields > progressive * 2) return tff >= bff ? "tt" : "bb";
  return "progressive";
}

std::string deinterlace_note(const SourceInfo& source) {
  std::string order = source.field_order == "tt" || source.field_order == "tb" ? "top field first" : "bottom field first";
  return std::string(source.field_order_detected ? "The video looks interlaced (" : "The video is interlaced (") + order +
         "): it is deinterlaced, as the output is progressive.";
}

std::optional<std::string> unusable_source(const SourceInfo& info) {
  if (info.width < 0) return "The source holds no video stream.";
  if (info.width == 0 || info.height == 0) return "The source's video stream has no frame size; the file looks damaged.";
  if (info.width > kMaxSide || info.height > kMaxSide)
    return "The video is " + std::to_string(info.width) + " x " + std::to_string(info.height) + " pixels, larger than the " +
           std::to_string(kMaxSide) + "-pixel sides the encoders accept.";
  if (info.duration <= 0) return "The source has no duration (it is empty or damaged).";
  return std::nullopt;
}

Target read_target(const Json& raw) {
  if (!raw.is_object()) throw CommandError{"Invalid payload: every target must be an object."};
  Payload p(raw);
  Target t;
  t.raw = raw;
  t.id = p.text("id");
  t.label = p.optional_text("label").value_or("");
  t.container = p.text("outputContainer");
  t.keep_audio_codecs = flag(raw, "sameAsInput", false);
  if (!is_container(t.container)) p.refuse("outputContainer", "a video container (mp4, mkv, webm, mov, avi, flv, ts, 3gp, wmv, ogv, gif, webp)");
  const Json& vc = p.raw("videoCodec");
  std::string codec = text(vc, "codec", "h264");
  if (codec == "h265") codec = "hevc";
  const auto allowed = codecs_for_container(t.container);
  if (t.container == "webp") {
    // Animated WebP has no codec of the table: it is made by the clip encoder whatever the codec says.
    t.codec = "webp";
  } else if (std::find(allowed.begin(), allowed.end(), codec) != allowed.end()) {
    t.codec = codec;
  } else {
    t.codec = t.container == "webm" ? "vp9" : std::string(allowed.front());
    t.note = "The " + t.container + " container cannot carry " + codec + "; " + t.codec + " is used instead.";
  }
  const Json& trim = p.raw("trim");
  std::string mode = text(trim, "mode", "none");
  if (mode != "none") {
    t.trim_start = std::max(0.0, number(trim, "startSeconds", 0));
    t.trim_end = std::max(0.0, number(trim, "endSeconds", 0));
    if (t.trim_end > 0 && t.trim_end <= t.trim_start)
      throw CommandError{"Target " + t.id + ": the trim ends before it starts."};
  }
  return t;
}

std::optional<Target> same_container_target(const Target& base, const std::string& container) {
  const auto allowed = codecs_for_container(container);
  if (allowed.empty()) return std::nullopt;
  Target t = base;
  t.id = base.id + "-same-" + container;
  t.container = container;
  t.note.clear();
  std::string wanted = text(base.raw.value("videoCodec", Json()), "codec", base.codec);
  if (wanted == "h265") wanted = "hevc";
  t.codec = std::find(allowed.begin(), allowed.end(), wanted) != allowed.end() ? wanted : std::string(allowed.front());
  std::string upper = container;
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  t.label = upper + " compressed";
  t.raw["id"] = t.id;
  t.raw["label"] = t.label;
  t.raw["sameAsInput"] = true;  // read back with the plan's targets
  t.keep_audio_codecs = true;
  t.raw["outputContainer"] = container;
  t.raw["videoCodec"]["codec"] = t.codec;
  return t;
}

namespace {

// What every step of an encode's arguments reads: the target and its sections, the source, the pass.
struct EncodeCtx {
  const Target& target;
  const SourceInfo& source;
  const Json vc, resize, audio, subs, meta;
  const std::string& codec;
  const std::string& box;
  bool animated;  // a GIF or WebP picture: no audio, no encoder choice, no rate control
  int pass;
  double fps;  // the source's rate, or 30 when it gives none that makes sense

  EncodeCtx(const Target& t, const SourceInfo& s, int p)
      : target(t),
        source(s),
        vc(t.raw.value("videoCodec", Json::object())),
        resize(t.raw.value("resize", Json::object())),
        audio(t.raw.value("audio", Json::object())),
        subs(t.raw.value("subtitles", Json::object())),
        meta(t.raw.value("metadata", Json::object())),
        codec(t.codec),
        box(t.container),
        animated(t.container == "gif" || t.container == "webp"),
        pass(p),
        fps(s.fps > 0 && s.fps < 1000 ? s.fps : 30) {}
};

// Input and trim: where reading starts, how it seeks there and how long the output runs.
void trim_input_args(EncodeArgs& e, const EncodeCtx& x, const std::vector<std::string>& input) {
  // A seek before the input, which decodes from the key frame before it and drops what precedes the
  // start, so the cut is frame-exact; a fast cut seeks after the input key frame.
  double start = std::min(x.target.trim_start, x.source.duration);
  double end = x.target.trim_end > 0 ? std::min(x.target.trim_end, x.source.duration) : x.source.duration;
  e.output_seconds = std::max(0.0, end - start);
  auto& a = e.args;
  bool accurate = flag(x.target.raw.value("trim", Json()), "frameAccurate", true);
  if (start > 0) a.insert(a.end(), {"-ss", fmt(start)});
  if (!accurate && start > 0) a.push_back("-noaccurate_seek");
  a.insert(a.end(), input.begin(), input.end());
  if (x.target.trim_end > 0) a.insert(a.end(), {"-t", fmt(e.output_seconds)});
}

// Encoder: which encoder writes the video, a proven hardware one when asked for ("auto" takes one when
// there is one), else the codec's preferred software one; the animated pictures' own.
std::string choose_encoder(const EncodeCtx& x, const std::vector<std::string>& hardware) {
  const std::string& c = x.codec;
  std::string hw = text(x.vc, "hwAccel", "auto");
  std::string encoder;
  if (!x.animated && hw != "none" && hw != "off" && hw != "software") {
    for (const auto& h : hardware) {
      bool of_codec = h.rfind(c == "mpeg2" ? "mpeg2_" : c + "_", 0) == 0;
      bool vendor = hw == "auto" || h.find("_" + hw) != std::string::npos ||
                    (hw == "nvidia" && h.find("_nvenc") != std::string::npos) || (hw == "intel" && h.find("_qsv") != std::string::npos);
      if (of_codec && vendor) {
        encoder = h;
        break;
      }
    }
  }
  if (encoder.empty() && !x.animated) {
    auto soft = software_encoders(c);
    encoder = soft.empty() ? c : soft.front();
  }
  if (x.box == "webp") encoder = "libwebp_anim";
  if (x.box == "gif") encoder = "gif";
  return encoder;
}

// The pixel format the encoder is given: what the codec takes, in 10 bits where the output keeps them.
std::string encode_pixel_format(const EncodeCtx& x) {
  const std::string& c = x.codec;
  if (c == "prores") return "yuv422p10le";
  if (c == "dnxhr") return "yuv422p";
  if (c == "mjpeg") return "yuvj420p";
  if (ten_bit_output(x.target, x.source.ten_bit)) return "yuv420p10le";
  return "yuv420p";
}

// The video filters: deinterlacing, the resize, the GIF palette or the tone map, the frame sizes the
// codec takes and the pixel format; `tone_mapped` tells whether HDR was tone-mapped to SDR.
std::vector<std::string> encode_video_filters(const EncodeCtx& x, const std::string& encoder, bool& tone_mapped) {
  std::vector<std::string> filters = resize_filters(x.resize);
  // Every output is progressive: an interlaced source is deinterlaced first, at its own frame rate
  // (one frame a frame), or its two fields would show as combs on every moving edge. Frames the
  // stream marks interlaced are deinterlaced (a stream may mix them with progressive ones); a source
  // found interlaced only by looking at its frames has all of them deinterlaced, in the field order
  // found.
  const SourceInfo& source = x.source;
  if (source.interlaced()) {
    std::string parity = !source.field_order_detected ? "auto" : source.field_order == "bb" ? "bff" : "tff";
    filters.insert(filters.begin(), "bwdif=mode=send_frame:parity=" + parity + ":deint=" + (source.field_order_detected ? "all" : "interlaced"));
  }
  tone_mapped = false;
  if (x.animated) {
    if (x.box == "gif") {
      filters.push_back("split[a][b];[a]palettegen=stats_mode=diff[p];[b][p]paletteuse=dither=bayer");
    }
    return filters;
  }
  const std::string& c = x.codec;
  bool vaapi = encoder.find("_vaapi") != std::string::npos;
  std::string pix = encode_pixel_format(x);
  // HDR written in 8 bits is SDR: tone-mapped to BT.709 (in linear light), and tagged as such
  // below, or its old HDR tags would tell players to show 8-bit SDR samples as HDR.
  tone_mapped = source.hdr() && pix.find("10") == std::string::npos && can_tone_map();
  if (tone_mapped)
    filters.push_back("zscale=t=linear:npl=100,format=gbrpf32le,zscale=p=bt709,tonemap=tonemap=hable:desat=0,zscale=t=bt709:m=bt709:r=tv");
  if (c == "h263") {
    // H.263 takes only its fixed picture sizes: the frame goes into the nearest one, padded.
    filters.push_back("scale=352:288:force_original_aspect_ratio=decrease,pad=352:288:(ow-iw)/2:(oh-ih)/2");
  } else if (pix.find("420") != std::string::npos || c == "dnxhr") {
    filters.push_back("scale=trunc(iw/2)*2:trunc(ih/2)*2");
  }
  if (vaapi) filters.insert(filters.end(), {"format=nv12", "hwupload"});
  else filters.push_back("format=" + pix);
  return filters;
}

// Rate control: the encoder's own words for the preset and the quality (or the bitrate the quality
// gives, in the bitrate modes); returns whether the target asks for a bitrate mode.
bool encode_rate_control(std::vector<std::string>& a, const EncodeCtx& x, const std::string& encoder) {
  double q = number(x.vc, "qualityValue", 75);
  std::string rc = text(x.vc, "rateControl", "crf");
  std::string preset = text(x.vc, "preset", "medium");
  int rank = preset_rank(preset);
  // bits per pixel and frame for the bitrate modes, from the quality
  int ow = x.source.width, oh = x.source.height;
  double kbps = std::max(100.0, ow * oh * x.fps * (0.03 + 0.12 * std::clamp(q, 0.0, 100.0) / 100.0) / 1000.0);
  bool bitrate_mode = rc == "vbr" || rc == "cbr" || rc == "abr";
  std::string kb = std::to_string(static_cast<long long>(kbps)) + "k";
  if (encoder == "libx264" || encoder == "libx265") {
    a.insert(a.end(), {"-preset", kX26xPresets[static_cast<std::size_t>(rank)]});
    if (bitrate_mode) a.insert(a.end(), {"-b:v", kb});
    if (rc == "cbr") a.insert(a.end(), {"-minrate", kb, "-maxrate", kb, "-bufsize", kb});
    if (!bitrate_mode) a.insert(a.end(), {"-crf", std::to_string(scale_quality(q, 41, 17))});
    if (encoder == "libx265") a.insert(a.end(), {"-x265-params", "log-level=error", "-tag:v", "hvc1"});
  } else if (encoder == "libvpx-vp9" || encoder == "libvpx") {
    int speed = std::clamp(8 - rank, 0, 8);
    a.insert(a.end(), {"-deadline", "good", "-cpu-used", std::to_string(std::min(speed, 5)), "-row-mt", "1"});
    if (bitrate_mode) a.insert(a.end(), {"-b:v", kb});
    else a.insert(a.end(), {"-crf", std::to_string(scale_quality(q, 55, 15)), "-b:v", encoder == "libvpx" ? "20M" : "0"});
  } else if (encoder == "libsvtav1") {
    a.insert(a.end(), {"-preset", std::to_string(std::clamp(12 - rank, 2, 12))});
    if (bitrate_mode) a.insert(a.end(), {"-b:v", kb});
    else a.insert(a.end(), {"-crf", std::to_string(scale_quality(q, 55, 20))});
  } else if (encoder == "libaom-av1") {
    a.insert(a.end(), {"-cpu-used", std::to_string(std::clamp(9 - rank, 4, 8)), "-row-mt", "1"});
    if (bitrate_mode) a.insert(a.end(), {"-b:v", kb});
    else a.insert(a.end(), {"-crf", std::to_string(scale_quality(q, 55, 20)), "-b:v", "0"});
  } else if (encoder.rfind("prores", 0) == 0) {
    a.insert(a.end(), {"-profile:v", q >= 90 ? "4" : q >= 70 ? "3" : q >= 40 ? "2" : "1"});
  } else if (encoder == "dnxhd") {
    a.insert(a.end(), {"-profile:v", q >= 70 ? "dnxhr_hq" : q >= 40 ? "dnxhr_sq" : "dnxhr_lb"});
  } else if (encoder == "libtheora") {
    a.insert(a.end(), {"-q:v", std::to_string(scale_quality(q, 0, 10))});
  } else if (encoder == "mpeg2video" || encoder == "mjpeg" || encoder == "h263") {
    if (bitrate_mode) a.insert(a.end(), {"-b:v", kb});
    else a.insert(a.end(), {"-q:v", std::to_string(scale_quality(q, 31, 2))});
  } else if (encoder == "ffv1") {
    a.insert(a.end(), {"-level", "3"});
  } else if (encoder == "libwebp_anim") {
    a.insert(a.end(), {"-quality", std::to_string(scale_quality(q, 0, 100)), "-loop", "0"});
  } else if (encoder.find("_nvenc") != std::string::npos) {
    a.insert(a.end(), {"-preset", "p" + std::to_string(std::clamp(rank - 1, 1, 7))});
    if (bitrate_mode) a.insert(a.end(), {"-b:v", kb});
    else a.insert(a.end(), {"-rc", "vbr", "-cq", std::to_string(scale_quality(q, 45, 18)), "-b:v", "0"});
  } else if (encoder.find("_vaapi") != std::string::npos || encoder.find("_qsv") != std::string::npos) {
    if (bitrate_mode) a.insert(a.end(), {"-b:v", kb});
    else a.insert(a.end(), {encoder.find("_qsv") != std::string::npos ? "-global_quality" : "-qp", std::to_string(scale_quality(q, 45, 18))});
  }
  return bitrate_mode;
}

// Frame timing and passes: whether frames keep their own times, the key frame interval, whether the
// encode runs in two passes (and which pass this is) and the thread count.
void encode_timing_args(EncodeArgs& e, const EncodeCtx& x, const std::string& encoder, bool bitrate_mode, int threads, const std::string& passlog) {
  auto& a = e.args;
  const std::string& box = x.box;
  // Each frame keeps its own time (a screen recording's frames come when the screen changes): made
  // constant, the rate would repeat frames to fill the gaps. Containers without timestamps of their
  // own (AVI, ASF, Ogg) and the animated pictures take the even rate.
  if (!x.animated && (box == "mp4" || box == "mov" || box == "mkv" || box == "webm" || box == "ts" || box == "3gp" || box == "flv"))
    a.insert(a.end(), {"-fps_mode", "passthrough"});
  if (!x.animated) {
    double k = number(x.vc, "keyframeIntervalSeconds", 2);
    if (k > 0) a.insert(a.end(), {"-g", std::to_string(std::max(1L, std::lround(std::min(k, 600.0) * x.fps)))});
  }
  e.two_pass = flag(x.vc, "twoPass", false) && bitrate_mode &&
               (encoder == "libx264" || encoder == "libvpx-vp9" || encoder == "libvpx" || encoder == "libaom-av1");
  if (e.two_pass && x.pass > 0) a.insert(a.end(), {"-pass", std::to_string(x.pass), "-passlogfile", passlog});
  if (threads > 0) a.insert(a.end(), {"-threads", std::to_string(threads)});
}

// The codecs of the audio streams as they are mapped: the chosen tracks in their order, or every
// audio stream in the file's.
std::vector<std::string> mapped_audio_codecs(const EncodeCtx& x) {
  std::vector<std::string> mapped;
  const Json tracks = x.audio.value("tracks", Json::array());
  if (tracks.is_array())
    for (const auto& t : tracks)
      for (const auto& [index, codec] : x.source.audio_tracks)
        if (number(t, "index", -1) == index) mapped.push_back(codec);
  if (mapped.empty())
    for (const auto& track : x.source.audio_tracks) mapped.push_back(track.second);
  return mapped;
}

// Audio: the chosen tracks (or all), re-encoded for the container or kept in their own codecs, and
// normalized when asked; none in animated images or in a first pass.
void encode_audio_args(std::vector<std::string>& a, const EncodeCtx& x) {
  const std::string& box = x.box;
  if (x.animated || x.pass == 1) {
    a.push_back("-an");
    return;
  }
  map_tracks(a, x.audio, "0:a?");
  std::string acodec = box == "webm" ? "libopus" : box == "ogv" ? "libvorbis" : box == "avi" ? "libmp3lame" : box == "wmv" ? "wmav2" : "aac";
  bool normalize = flag(x.audio, "globalNormalize", false);
  a.insert(a.end(), {"-c:a", acodec});
  if (acodec == "libopus") a.insert(a.end(), {"-b:a", "128k"});
  // A file compressed into its own container keeps each audio track as it is (codec, language,
  // title), or in its own codec when the level is normalized; a track the container cannot hold
  // takes the container's codec above.
  if (x.target.keep_audio_codecs && box != "3gp") {
    std::vector<std::string> mapped = mapped_audio_codecs(x);
    for (std::size_t n = 0; n < mapped.size(); ++n) {
      if (!muxer_holds(container_muxer(box), mapped[n])) continue;
      std::string own = normalize ? audio_encoder_of(mapped[n]) : "copy";
      if (own.empty()) continue;
      a.insert(a.end(), {"-c:a:" + std::to_string(n), own});
      if (own == "libopus") a.insert(a.end(), {"-b:a:" + std::to_string(n), "128k"});
    }
  }
  if (box == "3gp") a.insert(a.end(), {"-ar", "16000", "-ac", "1"});
  if (normalize) a.insert(a.end(), {"-filter:a", "loudnorm=I=-16:TP=-1.5:LRA=11"});
}

// Subtitles: kept where the container carries them (copied into MKV, text ones as mov_text in MP4
// and MOV, WebVTT in WebM).
void encode_subtitle_args(std::vector<std::string>& a, const EncodeCtx& x) {
  const SourceInfo& source = x.source;
  const std::string& box = x.box;
  if (x.animated || x.pass == 1 || source.subtitle_streams <= 0) return;
  bool text_only = std::all_of(source.subtitle_codecs.begin(), source.subtitle_codecs.end(), [](const std::string& s) {
    return s == "subrip" || s == "ass" || s == "ssa" || s == "mov_text" || s == "webvtt" || s == "text";
  });
  std::string scodec = box == "mkv" ? "copy" : (box == "mp4" || box == "mov") && text_only ? "mov_text" : box == "webm" && text_only ? "webvtt" : "";
  if (!scodec.empty()) {
    map_tracks(a, x.subs, "0:s?");
    a.insert(a.end(), {"-c:s", scodec});
  }
}

// Metadata: kept or stripped, chapters, the device's identity, MKV attachments, and the MP4 and MOV
// flags (fast start, QuickTime keys).
void encode_metadata_args(std::vector<std::string>& a, const EncodeCtx& x) {
  const Json& meta = x.meta;
  const std::string& box = x.box;
  std::string mode = text(meta, "mode", "keep-all");
  if (mode == "strip-all") {
    a.insert(a.end(), {"-map_metadata", "-1", "-map_chapters", "-1"});
  } else {
    a.insert(a.end(), {"-map_metadata", "0"});
    if (!flag(meta, "keepChapters", true)) a.insert(a.end(), {"-map_chapters", "-1"});
    if (mode == "safe" || flag(meta, "stripDeviceIdentity", false))
      for (const char* tag : {"location", "location-eng", "com.apple.quicktime.location.ISO6709", "com.apple.quicktime.make",
                              "com.apple.quicktime.model", "com.apple.quicktime.software", "make", "model", "encoder"})
        a.insert(a.end(), {"-metadata", std::string(tag) + "="});
    if (box == "mkv" && flag(meta, "keepAttachments", true) && x.source.attachments > 0 && x.pass != 1)
      a.insert(a.end(), {"-map", "0:t?", "-c:t", "copy"});
  }
  if ((box == "mp4" || box == "mov") && x.pass != 1) {
    // A phone's place, make and model are QuickTime keys: kept as such keys, or the muxer drops them.
    std::string flags;
    if (x.target.raw.value("webOptimize", false)) flags += "+faststart";
    if (mode != "strip-all" && x.source.quicktime_keys) flags += "+use_metadata_tags";
    if (!flags.empty()) a.insert(a.end(), {"-movflags", flags});
  }
}

}  // namespace

EncodeArgs encode_args(const Target& target, const std::vector<std::string>& input, const SourceInfo& source, const std::string& output,
                       int threads, int pass, const std::string& passlog, const std::vector<std::string>& hardware) {
  EncodeArgs e;
  const EncodeCtx x(target, source, pass);
  auto& a = e.args;
  trim_input_args(e, x, input);
  e.encoder = choose_encoder(x, hardware);
  a.insert(a.end(), {"-map", "0:v:0"});
  bool tone_mapped = false;
  std::vector<std::string> filters = encode_video_filters(x, e.encoder, tone_mapped);
  if (!filters.empty()) {
    std::string chain;
    for (const auto& f : filters) chain += (chain.empty() ? "" : ",") + f;
    a.insert(a.end(), {"-filter:v", chain});
  }
  a.insert(a.end(), {"-c:v", e.encoder});
  if (tone_mapped) a.insert(a.end(), {"-color_primaries", "bt709", "-color_trc", "bt709", "-colorspace", "bt709"});
  bool bitrate_mode = encode_rate_control(a, x, e.encoder);
  encode_timing_args(e, x, e.encoder, bitrate_mode, threads, passlog);
  encode_audio_args(a, x);
  encode_subtitle_args(a, x);
  encode_metadata_args(a, x);
  if (pass == 1) {
    a.insert(a.end(), {"-f", "null", "-y", "/dev/null"});
  } else {
    a.insert(a.end(), {"-f", container_muxer(x.box), "-y", "file:" + output});
  }
  return e;
}

namespace {
std::mutex g_hw_mu;
std::vector<std::string> g_hw;
}  // namespace

std::vector<std::string> working_hardware_encoders() {
  std::lock_guard lock(g_hw_mu);
  return g_hw;
}

bool probe_hardware_encoder(const std::string& ffmpeg, const std::string& encoder, const std::string& render_node,
                            const sidecar::CancelToken* cancel) {
  std::vector<std::string> args;
  bool vaapi = encoder.find("_vaapi") != std::string::npos;
  if (vaapi) args.insert(args.end(), {"-vaapi_device", render_node});
  args.insert(args.end(), {"-f", "lavfi", "-i", "color=black:s=256x144:r=25:d=0.2"});
  if (vaapi) args.insert(args.end(), {"-vf", "format=nv12,hwupload"});
  args.insert(args.end(), {"-c:v", encoder, "-frames:v", "2", "-f", "null", "-"});
  sidecar::FfmpegRunOptions o;
  o.cancel = cancel;
  o.timeout = std::chrono::seconds(15);
  bool ok = sidecar::run_ffmpeg(ffmpeg, args, o).ok();
  if (ok && hardware_name(encoder)) {
    std::lock_guard lock(g_hw_mu);
    if (std::find(g_hw.begin(), g_hw.end(), encoder) == g_hw.end()) g_hw.push_back(encoder);
  }
  return ok;
}

}  // namespace video
