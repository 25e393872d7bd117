// The video tools: a still frame as Base64, thumbnails (single, sprite sheet, storyboard, best frame,
// per chapter), clip exports (GIF with its own palette, animated WebP, AVIF), streams copied out
// without re-encoding, and sample encodes of targets for the preview, written to a private folder.
#include "video/clip_tools.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <fstream>
#include <future>
#include <iterator>

#include "common/batch_runner.hpp"
#include "common/ffmpeg_driver.hpp"
#include "common/media_probe.hpp"
#include "common/media_tools.hpp"
#include "common/request_gate.hpp"
#include "host/text.hpp"
#include "video/conversion_engine.hpp"
#include "video/targets.hpp"

namespace video {

namespace fs = std::filesystem;
using sidecar::CommandContext;
using sidecar::CommandError;
using sidecar::Json;
using sidecar::Payload;

namespace {

// Throws instead of returning an empty path, so the tools below can hand the result straight to
// run_ffmpeg.
std::string tool_path(const char* name) {
  std::string path = sidecar::find_program(name);
  if (path.empty()) throw CommandError{std::string(name) + " not found: install FFmpeg to use the video tools."};
  return path;
}

// Fixed notation with three decimals, for FFmpeg arguments and for messages alike: 12.3456 becomes
// "12.346".
std::string seconds_text(double v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.3f", v);
  return buf;
}

// A folder only this user can read, for files that are not outputs.
fs::path scratch_dir(const std::string& leaf) {
  fs::path dir = sidecar::private_work_dir("vorn-video") / leaf;
  // The folder outlives the request, so finding it already there is the normal case; any other
  // error ends the command.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
    throw CommandError{"A private working folder could not be made: " + std::string(std::strerror(errno)) + "."};
  return dir;
}

// A file that cannot be opened gives an empty string, not an error, so callers first make sure
// that the run writing it succeeded.
std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The whole file is held in memory and grows by a third as text (3 bytes become 4 characters), so
// this suits stills and short samples.
std::string base64_file(const fs::path& p) {
  std::string bytes = read_all(p);
  return host::base64_encode(bytes);
}

// The source a tool works on: an absolute path of a readable video.
// It is checked once (a regular file of media, not a playlist naming other files) and ffmpeg reads it
// through the descriptor that was checked: `input()` before the rest of a run's arguments, with
// `fd()` as the run's input_fd.
struct Source {
  std::string path;
  // Shared, so a copied Source uses the same checked file instead of opening the path again; a
  // run's input_fd needs the Source alive until FFmpeg ends.
  std::shared_ptr<sidecar::MediaSource> file;
  Json probe;
  SourceInfo info;
  std::vector<std::string> input() const { return file->input_args(); }
  int fd() const { return file->fd(); }
};

// Refuses a relative path first, then checks the file, then probes it. extract_streams passes
// need_video as false, because a file with only sound or subtitles still has streams to copy out.
Source open_source(const std::string& path, CommandContext& ctx, bool need_video = true) {
  if (!fs::path(path).is_absolute()) throw CommandError{"Invalid payload: the input must be an absolute path."};
  auto file = std::make_shared<sidecar::MediaSource>(path, &ctx.cancel_token());
  // `info` starts empty because it is worked out from the probe stored beside it.
  Source s{path, file, sidecar::probe_media(path, &ctx.cancel_token()), {}};
  s.info = source_info(s.probe);
  if (need_video)
    if (auto why = unusable_source(s.info)) throw CommandError{*why};
  return s;
}

// Runs ffmpeg writing `final_path` under a temporary name; the name is settled by the conflict
// policy ("rename", "overwrite" or "skip"). The path written, or nullopt when skipped.
std::optional<fs::path> write_output(const std::string& ffmpeg, std::vector<std::string> args, const fs::path& final_path,
                                     const std::string& conflict, CommandContext& ctx, int input_fd) {
  std::error_code ec;
  // Decided before a folder or temporary file is made, so a skipped output costs no FFmpeg run and
  // leaves nothing behind.
  if (conflict == "skip" && fs::exists(final_path, ec)) return std::nullopt;
  fs::create_directories(final_path.parent_path(), ec);
  if (ec) throw CommandError{"The output folder could not be made: " + ec.message()};
  sidecar::PendingOutput out(final_path);
  // The output goes last, since FFmpeg applies options to the file named after them. "-y" lets it
  // write to a file that already exists, and "file:" keeps the name from being read as another
  // protocol.
  args.insert(args.end(), {"-y", std::string("file:") + sidecar::PendingOutput::kChildPath});
  sidecar::FfmpegRunOptions o;
  o.output_fd = out.fd();
  o.input_fd = input_fd;
  o.cancel = &ctx.cancel_token();
  auto r = sidecar::run_ffmpeg(ffmpeg, args, o);
  // Tested before the exit result, because a cancelled run is not ok() either and would be
  // reported as an FFmpeg failure.
  if (r.cancelled || ctx.cancelled()) throw CommandError{"Cancelled."};
  if (!r.ok()) throw CommandError{"FFmpeg failed: " + sidecar::ffmpeg_failure(r)};
  // FFmpeg can end well without having written a frame, for example after a seek past the last
  // one. On error file_size returns its largest value, not 0, so `ec` has to be looked at too,
  // after the call.
  if (fs::file_size(out.temp(), ec) == 0 || ec) throw CommandError{"FFmpeg wrote nothing for " + final_path.filename().string() + "."};
  auto error = out.commit(conflict == "overwrite");
  // Each try builds its name from the wanted path, not from the previous try, so copy suffixes do
  // not pile up. Retries commit without replacing, whatever the policy. After 999 names the last
  // error is reported.
  for (int n = 1; error && n < 1000 && *error == sidecar::PendingOutput::kTaken; ++n) {
    out.retarget(copy_name(final_path.string(), n));
    error = out.commit(false);
  }
  if (error) throw CommandError{"The output could not be saved: " + *error};
  // May differ from the path asked for when a copy name was taken, so callers report this one.
  return out.final_path();
}

// A file name without separators (the base names the page sends).
std::string safe_base(const Payload& p, const char* key, const std::string& fallback) {
  std::string base = p.optional_text(key).value_or(fallback);
  for (auto& c : base)
    if (c == '/' || c == '\\' || c == '\0') c = '_';
  // Runs after the separators are replaced: "../clip" becomes ".._clip" and then "_clip". A name
  // of only dots and spaces finds no other character, is erased whole, and the fallback is used.
  base.erase(0, base.find_first_not_of(". "));  // no hidden or parent-looking names
  return base.empty() ? fallback : base;
}

// A relative folder is refused because it would depend on the working directory of this process.
std::string out_dir(const Payload& p) {
  std::string dir = p.text("outputDir");
  if (!fs::path(dir).is_absolute()) p.refuse("outputDir", "an absolute path");
  return dir;
}

// The encoder arguments of a still image format.
std::vector<std::string> still_args(const std::string& format, double quality) {
  // Rounded and held to 0-100 here, so the formulas below stay inside the encoders' ranges. PNG is
  // lossless and ignores the value.
  int q = static_cast<int>(std::clamp(std::round(quality), 0.0, 100.0));
  if (format == "png") return {"-c:v", "png", "-f", "image2"};
  if (format == "webp") return {"-c:v", "libwebp", "-quality", std::to_string(q), "-f", "image2"};
  // The mjpeg scale runs the other way, from 2 (best) to 31 (worst): quality 100 gives 31 - 29 =
  // 2, 85 gives 31 - 24 = 7, and 0 gives 31.
  return {"-c:v", "mjpeg", "-q:v", std::to_string(std::max(2, 31 - q * 29 / 100)), "-pix_fmt", "yuvj420p", "-f", "image2"};
}

// Any format other than png and webp means JPEG, as in the last return of still_args; a format
// added to one has to be added to the other.
std::string still_ext(const std::string& format) { return format == "png" ? "png" : format == "webp" ? "webp" : "jpg"; }

std::string scale_to_width(int width) {
  // Taking the smaller of width and `iw` avoids enlarging, and -2 derives an even height that
  // keeps the proportions: 1920x1080 at width 320 becomes 320x180. The quotes stop the comma
  // inside min() from ending the filter.
  return width > 0 ? "scale='min(" + std::to_string(width) + ",iw)':-2:flags=lanczos" : "scale=trunc(iw/2)*2:trunc(ih/2)*2";
}

}  // namespace

// Answers with one JPEG as Base64 and keeps no file. The request's fields are read before the
// gate, so a bad request is refused without waiting for a place.
Json read_thumbnail(const Json& payload, CommandContext& ctx) {
  Payload p(payload);
  std::string ffmpeg = tool_path("ffmpeg");
  const std::string path = p.text("path");
  double asked = p.number("atSeconds", 0, 0, 1e9);
  int size = static_cast<int>(p.integer("maxSize", 480, 16, 4096));
  // A page asks for a thumbnail per row: they are read a few at a time (each probes the source and runs
  // an ffmpeg that decodes it), the others waiting their turn.
  static sidecar::RequestGate gate(sidecar::processor_places());
  // Held by a local until the function returns, so the place covers the probe, the decode and the
  // reading of the result. The cancel token lets a request give up while it still waits.
  const auto place = gate.enter(&ctx.cancel_token());
  Source src = open_source(path, ctx);
  // Stays 0.05 s short of the end so that a frame is left to decode: 12 s asked of a 10 s video
  // becomes 9.95 s. The inner max keeps the upper bound from falling below 0, which std::clamp
  // does not allow.
  double at = std::clamp(asked, 0.0, std::max(0.0, src.info.duration - 0.05));
  // A name of this request's own: thumbnails of one time of one source may be read at once.
  static std::atomic<unsigned> serial{0};
  // The process id separates processes that share the folder, and the counter separates requests
  // within one process.
  fs::path file = scratch_dir("stills") / (std::to_string(::getpid()) + "-still-" + std::to_string(++serial) + ".jpg");
  // Placed before the input, -ss makes FFmpeg seek there instead of decoding and dropping
  // everything up to that time.
  std::vector<std::string> args = {"-ss", seconds_text(at)};
  for (auto& a : src.input()) args.push_back(a);
  // The frame is fitted into a square box with its proportions kept: 1920x1080 with a size of 480
  // gives 480x270.
  args.insert(args.end(), {"-frames:v", "1", "-vf",
                           "scale=" + std::to_string(size) + ":" + std::to_string(size) + ":force_original_aspect_ratio=decrease",
                           "-c:v", "mjpeg", "-q:v", "4", "-f", "image2", "-y", "file:" + file.string()});
  sidecar::FfmpegRunOptions o;
  o.cancel = &ctx.cancel_token();
  o.input_fd = src.fd();
  auto r = sidecar::run_ffmpeg(ffmpeg, args, o);
  // Set up before the first throw that follows the run, so a partial file goes away on failure
  // too. On success the answer is built, and the file read, before this destructor runs. Removal
  // errors are dropped, since a destructor must not throw.
  struct Cleanup {
    fs::path p;
    ~Cleanup() {
      std::error_code e;
      fs::remove(p, e);
    }
  } cleanup{file};
  if (!r.ok()) throw CommandError{"No frame could be read at " + seconds_text(at) + " s: " + sidecar::ffmpeg_failure(r)};
  std::error_code ec;
  if (fs::file_size(file, ec) == 0 || ec) throw CommandError{"No frame could be read at " + seconds_text(at) + " s."};
  return {{"mimeType", "image/jpeg"}, {"base64", base64_file(file)}};
}

// Each mode only decides which times or filters to use; naming, conflicts and saving go through
// write_output. An FFmpeg failure or a cancel ends the whole command, while an output skipped by
// policy does not.
Json extract_thumbnails(const Json& payload, CommandContext& ctx) {
  Payload p = Payload(payload).object("plan");
  std::string ffmpeg = tool_path("ffmpeg");
  Source src = open_source(p.text("inputPath"), ctx);
  fs::path dir = out_dir(p);
  std::string base = safe_base(p, "outputBaseName", "thumb");
  std::string conflict = p.choice("conflict", {"rename", "overwrite", "skip"}, "rename");
  Payload o = p.object("options");
  std::string mode = o.choice("mode", {"single", "sprite-sheet", "storyboard", "best-frame", "per-chapter"}, "");
  // The empty default marks a missing mode, which is refused here rather than falling through to
  // the per-chapter branch at the end.
  if (mode.empty()) o.refuse("mode", "\"single\", \"sprite-sheet\", \"storyboard\", \"best-frame\" or \"per-chapter\"");
  int width = static_cast<int>(o.integer("width", 320, 16, 7680));
  std::string format = o.choice("format", {"jpeg", "png", "webp"}, "jpeg");
  double quality = o.number("qualityValue", 85, 0, 100);
  const double duration = src.info.duration;
  Json outputs = Json::array(), warnings = Json::array();
  auto grab = [&](double at, const std::string& name, const std::string& extra_filter) {
    // The same limit as in read_thumbnail: times at or past the end move back to 0.05 s before it,
    // so callers may pass times that are slightly too late.
    std::vector<std::string> args = {"-ss", seconds_text(std::clamp(at, 0.0, std::max(0.0, duration - 0.05)))};
    for (auto& a : src.input()) args.push_back(a);
    std::string vf = extra_filter.empty() ? scale_to_width(width) : extra_filter + "," + scale_to_width(width);
    args.insert(args.end(), {"-frames:v", "1", "-vf", vf, "-an"});
    auto enc = still_args(format, quality);
    args.insert(args.end(), enc.begin(), enc.end());
    // write_output gives no path only under the "skip" policy, so the other branch always means an
    // existing file.
    if (auto path = write_output(ffmpeg, args, dir / (name + "." + still_ext(format)), conflict, ctx, src.fd())) outputs.push_back({{"path", path->string()}});
    else warnings.push_back(name + " exists and was skipped.");
  };
  // Numbers start at 1 and are padded so that names sort in time order: index 0 of "thumb" gives
  // "thumb-001".
  auto numbered = [&](std::size_t i) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "-%03zu", i + 1);
    return base + buf;
  };
  if (mode == "single") {
    Payload at = o.object("at");
    // Without a time the frame comes from the middle of the video.
    grab(at.number("value", duration / 2, 0, 1e9), base, "");
  } else if (mode == "sprite-sheet") {
    int cols = static_cast<int>(o.integer("columns", 3, 1, 20)), rows = static_cast<int>(o.integer("rows", 1, 1, 20));
    int count = cols * rows;
    // frames evenly over the whole video, laid into one grid
    std::vector<std::string> args = src.input();
    args.insert(args.end(), {"-frames:v", "1", "-an", "-vf",
                                     "fps=" + seconds_text(count / duration) + "," + scale_to_width(width) + ",tile=" + std::to_string(cols) + "x" + std::to_string(rows)});
    auto enc = still_args(format, quality);
    args.insert(args.end(), enc.begin(), enc.end());
    // Calls write_output itself instead of using grab, which seeks to a single time; a sheet has
    // to read the video from start to end.
    if (auto path = write_output(ffmpeg, args, dir / (base + "-sprite." + still_ext(format)), conflict, ctx, src.fd()))
      outputs.push_back({{"path", path->string()}});
  } else if (mode == "storyboard") {
    // As many frames as asked for, each in the middle of its equal part of the video; without a
    // count, one frame every `intervalSeconds`.
    std::size_t n;
    double step;
    if (o.has("count")) {
      n = static_cast<std::size_t>(o.integer("count", 9, 1, 500));
      step = duration / static_cast<double>(n);
    } else {
      step = o.number("intervalSeconds", 5, 0.1, 86400);
      // A started interval counts as a whole one: 12 s at every 5 s gives ceil(2.4) = 3 frames, at
      // 0, 5 and 10 s. The max keeps at least one frame.
      n = std::max<std::size_t>(1, static_cast<std::size_t>(std::ceil(duration / step)));
      if (n > 500) {
        warnings.push_back("The storyboard was limited to 500 frames.");
        // The step stays as asked, so the frames cover only the beginning of a long video: with a
        // 1 s interval the last one is at 499 s.
        n = 500;
      }
    }
    // With a count, half a step centres each frame in its part: 60 s and 4 frames give steps of 15
    // s and times 7.5, 22.5, 37.5 and 52.5 s. With an interval the first frame is at 0.
    const double offset = o.has("count") ? step / 2 : 0;
    for (std::size_t i = 0; i < n; ++i) grab(offset + static_cast<double>(i) * step, numbered(i), "");
  } else if (mode == "best-frame") {
    auto count = static_cast<std::size_t>(o.integer("count", 1, 1, 100));
    // the most representative frame of each equal part of the video
    double part = duration / static_cast<double>(count);
    for (std::size_t i = 0; i < count; ++i) {
      // -ss and -t stand before the input, so each run reads only its own part: 60 s and a count
      // of 3 give runs starting at 0, 20 and 40 s, each 20 s long.
      std::vector<std::string> args = {"-ss", seconds_text(part * static_cast<double>(i)), "-t", seconds_text(part)};
      for (auto& a : src.input()) args.push_back(a);
      // The thumbnail filter picks one frame out of a batch it holds in memory, hence the ceiling
      // of 300. A 20 s part at 25 fps has 500 frames, so the choice is made among its first 300,
      // about 12 s; -frames:v 1 stops after that pick.
      args.insert(args.end(), {"-frames:v", "1", "-an", "-vf",
                               "thumbnail=" + std::to_string(std::clamp(static_cast<int>(part * std::max(1.0, src.info.fps)), 2, 300)) + "," + scale_to_width(width)});
      auto enc = still_args(format, quality);
      args.insert(args.end(), enc.begin(), enc.end());
      // A single best frame keeps the plain base name; several are numbered.
      if (auto path = write_output(ffmpeg, args, dir / ((count == 1 ? base : numbered(i)) + "." + still_ext(format)), conflict, ctx, src.fd()))
        outputs.push_back({{"path", path->string()}});
    }
  } else {
    // 0 is the chapter's start and 1 its end: a chapter from 30 to 90 s with the default 0.5 gives
    // a frame at 60 s.
    double fraction = o.number("withinChapterFraction", 0.5, 0, 1);
    const Json chapters = src.probe.value("chapters", Json::array());
    if (chapters.empty()) warnings.push_back("The video has no chapters.");
    for (std::size_t i = 0; i < chapters.size(); ++i) {
      // The probe gives chapter times as text. Text that is not a number reads as 0.
      double s = std::strtod(chapters[i].value("start_time", "0").c_str(), nullptr);
      double e = std::strtod(chapters[i].value("end_time", "0").c_str(), nullptr);
      // A missing or earlier end counts as a chapter of no length, so the frame is taken at its
      // start.
      grab(s + std::max(0.0, e - s) * fraction, numbered(i), "");
    }
  }
  return {{"outputs", outputs}, {"warnings", warnings}};
}

// One FFmpeg run makes the clip. The three formats share the trimming, frame rate and scaling, and
// differ only in encoder arguments and in how quality is expressed.
Json make_clip_export(const Json& payload, CommandContext& ctx) {
  Payload p = Payload(payload).object("plan");
  std::string ffmpeg = tool_path("ffmpeg");
  Source src = open_source(p.text("inputPath"), ctx);
  fs::path dir = out_dir(p);
  // Named after its source unless the request names it.
  const std::string stem = fs::path(src.path).stem().string();
  std::string base = safe_base(p, "outputBaseName", stem.empty() ? "clip" : stem);
  std::string conflict = p.choice("conflict", {"rename", "overwrite", "skip"}, "rename");
  Payload o = p.object("options");
  std::string format = o.choice("format", {"gif", "webp", "avif"}, "");
  if (format.empty()) o.refuse("format", "\"gif\", \"webp\" or \"avif\"");
  double start = o.number("startSeconds", 0, 0, 1e9);
  double end = o.number("endSeconds", src.info.duration, 0, 1e9);
  // Capped before the comparison below, so a clip of 12 to 15 s in a 10 s video is refused instead
  // of giving an empty file.
  end = std::min(end, src.info.duration);
  if (end <= start) throw CommandError{"The clip ends before it starts (" + seconds_text(start) + " s to " + seconds_text(end) + " s)."};
  int width = static_cast<int>(o.integer("width", 480, 16, 3840));
  double fps = o.number("fps", 12, 1, 60);
  // 0 repeats without end. The upper limit is the largest value of the 16-bit loop field in GIF
  // and animated WebP.
  int loop = static_cast<int>(o.integer("loopCount", 0, 0, 65535));
  double quality = o.number("qualityValue", 75, 0, 100);
  int palette = static_cast<int>(o.integer("paletteSize", 256, 2, 256));
  std::string dither = o.choice("dither", {"bayer", "floyd_steinberg", "sierra2", "sierra2_4a", "none"}, "bayer");
  // The rate is reduced first, so only the frames that are kept get scaled.
  std::string frames = "fps=" + seconds_text(fps) + ",scale='min(" + std::to_string(width) + ",iw)':-2:flags=lanczos";
  // -t takes a length, not an end time: a clip from 5 to 8 s is "-ss 5.000 -t 3.000".
  std::vector<std::string> args = {"-ss", seconds_text(start), "-t", seconds_text(end - start)};
  for (auto& a : src.input()) args.push_back(a);
  args.push_back("-an");
  if (format == "gif") {
    // The frames are split in two: one copy yields a palette for this clip, the other is drawn
    // with it. The palette is ready only once the whole clip has been read, so the second copy
    // waits in memory and long or wide clips cost more. stats_mode=diff favours the colours of
    // moving areas.
    args.insert(args.end(), {"-filter_complex", "[0:v:0]" + frames + ",split[a][b];[a]palettegen=max_colors=" + std::to_string(palette) +
                                                    ":stats_mode=diff[p];[b][p]paletteuse=dither=" + dither,
                             "-loop", std::to_string(loop), "-f", "gif"});
  } else if (format == "webp") {
    args.insert(args.end(), {"-vf", frames, "-c:v", "libwebp_anim", "-quality", std::to_string(static_cast<int>(quality)),
                             "-loop", std::to_string(loop), "-f", "webp"});
  } else {
    // Which AV1 encoders exist depends on how the installed FFmpeg was built, so it is asked
    // before the arguments are chosen.
    auto lists = sidecar::ffmpeg_lists(ffmpeg, &ctx.cancel_token());
    std::string encoder;
    // libaom first: it takes the small frames clips often have
    for (const char* e : {"libaom-av1", "libsvtav1", "librav1e"})
      if (lists.encoders.count(e)) {
        encoder = e;
        break;
      }
    if (encoder.empty() || !lists.muxers.count("avif")) throw CommandError{"AVIF clips need an AV1 encoder and the AVIF writer, which this FFmpeg lacks."};
    // CRF runs opposite to quality: 100 gives 20, the default 75 gives 28.75 rounded to 29, and 0
    // gives 55.
    args.insert(args.end(), {"-vf", frames + ",format=yuv420p", "-c:v", encoder, "-crf", std::to_string(static_cast<int>(std::lround(55 - quality * 0.35)))});
    // Without a bitrate of 0, libaom treats the CRF as a limit beside a target bitrate instead of
    // encoding for constant quality.
    if (encoder == "libaom-av1") args.insert(args.end(), {"-cpu-used", "6", "-b:v", "0"});
    args.insert(args.end(), {"-loop", std::to_string(loop), "-f", "avif"});
  }
  auto path = write_output(ffmpeg, args, dir / (base + "." + format), conflict, ctx, src.fd());
  // A skip is a normal answer with a null output, not an error.
  if (!path) return {{"output", Json()}, {"skipped", true}};
  std::error_code ec;
  return {{"output", {{"path", path->string()}, {"bytes", fs::file_size(*path, ec)}}}};
}

// Each wanted stream gets its own FFmpeg run and its own entry in the answer, so one that is
// missing or cannot be copied does not stop the rest.
Json extract_streams(const Json& payload, CommandContext& ctx) {
  Payload p(payload);
  std::string ffmpeg = tool_path("ffmpeg");
  Source src = open_source(p.text("inputPath"), ctx, false);
  fs::path dir = out_dir(p);
  std::string conflict = p.choice("conflict", {"rename", "overwrite", "skip"}, "rename");
  const Json& streams = p.raw("streams");
  if (!streams.is_array() || streams.empty()) p.refuse("streams", "a list of streams, each {index}");
  std::string stem = fs::path(src.path).stem().string();
  Json outputs = Json::array();
  for (const auto& want : streams) {
    Payload w = p.item("streams", want);
    auto index = w.integer("index", -1, 0, 100000);
    // Points into src.probe, which therefore must not be changed while the stream is in use.
    const Json* stream = nullptr;
    if (src.probe.contains("streams") && src.probe["streams"].is_array())
      for (const auto& s : src.probe["streams"])
        if (s.is_object() && s.value("index", -1) == index) stream = &s;
    if (!stream) {
      outputs.push_back({{"status", "failed"}, {"detail", "The file has no stream " + std::to_string(index) + "."}});
      continue;
    }
    std::string type = stream->value("codec_type", ""), codec = stream->value("codec_name", "");
    // A container that takes the stream as it is.
    std::string ext = "mkv", muxer = "matroska";
    std::vector<std::string> codec_args = {"-c", "copy"};
    if (type == "video") {
      if (codec == "h264" || codec == "hevc" || codec == "av1" || codec == "mpeg4") ext = "mp4", muxer = "mp4";
      else if (codec == "vp8" || codec == "vp9") ext = "webm", muxer = "webm";
    } else if (type == "audio") {
      // "ipod" is FFmpeg's name for the muxer that writes M4A files.
      if (codec == "aac" || codec == "alac") ext = "m4a", muxer = "ipod";
      else if (codec == "mp3") ext = "mp3", muxer = "mp3";
      else if (codec == "flac") ext = "flac", muxer = "flac";
      else if (codec == "opus") ext = "opus", muxer = "opus";
      else if (codec == "vorbis") ext = "ogg", muxer = "ogg";
      else ext = "mka";
    } else if (type == "subtitle") {
      // The one case that converts instead of copying: mov_text, for example, exists only inside
      // MP4-type files and has to be rewritten as SRT text.
      if (codec == "subrip" || codec == "mov_text" || codec == "text") ext = "srt", muxer = "srt", codec_args = {"-c", "srt"};
      else if (codec == "ass" || codec == "ssa") ext = "ass", muxer = "ass";
      else if (codec == "webvtt") ext = "vtt", muxer = "webvtt";
      else ext = "mks";
    } else if (type == "attachment") {
      outputs.push_back({{"status", "failed"}, {"detail", "Attachments are not streams that can be copied out."}});
      continue;
    }
    // The file's own tags stay behind; the stream's (its language and title) go with it.
    std::vector<std::string> args = src.input();
    args.insert(args.end(), {"-map", "0:" + std::to_string(index), "-map_metadata", "-1", "-map_metadata:s:0", "0:s:" + std::to_string(index)});
    args.insert(args.end(), codec_args.begin(), codec_args.end());
    args.insert(args.end(), {"-f", muxer});
    try {
      // The stream's index is part of the name, so several streams of one source get separate
      // files, such as "film-stream2.m4a".
      auto path = write_output(ffmpeg, args, dir / (stem + "-stream" + std::to_string(index) + "." + ext), conflict, ctx, src.fd());
      if (path) outputs.push_back({{"status", "completed"}, {"path", path->string()}, {"index", index}});
      else outputs.push_back({{"status", "skipped"}, {"detail", "The output exists."}, {"index", index}});
    } catch (const CommandError& e) {
      // A cancel ends the whole command; any other failure is recorded for this stream and the
      // loop goes on.
      if (ctx.cancelled()) throw;
      outputs.push_back({{"status", "failed"}, {"detail", e.message}, {"index", index}});
    }
  }
  return {{"outputs", outputs}};
}

// Encodes the same short passage with each target in turn while a second thread prepares the
// source's side, then joins both into one answer. The samples stay on disk, because the answer
// refers to them by path.
Json preview_encode(const Json& payload, CommandContext& ctx) {
  Payload p = Payload(payload).object("plan");
  std::string ffmpeg = tool_path("ffmpeg");
  const Json& input = p.raw("input");
  if (!input.is_object() || !input.contains("path") || !input["path"].is_string()) p.refuse("input", "a scanned video with its path");
  Source src = open_source(input["path"].get<std::string>(), ctx);
  double length = p.number("previewSeconds", 4, 0.5, 60);
  // Moved back so that a full sample fits: 9 s asked of a 10 s video with a 4 s sample becomes 6
  // s. A 3 s video starts at 0, and the next line shortens the sample to 3 s.
  double at = std::clamp(p.number("atSeconds", 0, 0, 1e9), 0.0, std::max(0.0, src.info.duration - length));
  length = std::min(length, src.info.duration - at);
  const Json& variants = p.raw("variants");
  if (!variants.is_array() || variants.empty()) p.refuse("variants", "a list with at least one target");
  // Samples go to a private folder of their own (never the output folder); earlier ones are removed.
  fs::path stage = scratch_dir("previews");
  std::error_code ec;
  // Only entries unchanged for 30 minutes go, since a page may still be showing a newer preview
  // from its path. The error_code forms make a folder that cannot be read end the sweep, not the
  // command.
  for (fs::directory_iterator it(stage, ec), end; !ec && it != end; it.increment(ec))
    if (fs::last_write_time(it->path(), ec) < fs::file_time_type::clock::now() - std::chrono::minutes(30)) fs::remove_all(it->path(), ec);
  std::string tmpl = (stage / "preview-XXXXXX").string();
  // mkdtemp replaces the X's in the buffer itself, so `work` can be built only after this call.
  if (!::mkdtemp(tmpl.data())) throw CommandError{"A private preview folder could not be made."};
  fs::path work(tmpl);

  // Used for the source and for the finished samples. It reports failure as false instead of
  // throwing, so a missing still only leaves its fields out of the answer.
  auto still = [&](const sidecar::MediaSource& from, double when, const fs::path& to) {
    std::vector<std::string> args = {"-ss", seconds_text(when)};
    for (auto& a : from.input_args()) args.push_back(a);
    args.insert(args.end(), {"-frames:v", "1", "-vf", "scale=480:480:force_original_aspect_ratio=decrease", "-c:v", "mjpeg", "-q:v", "4",
                             "-f", "image2", "-y", "file:" + to.string()});
    sidecar::FfmpegRunOptions o;
    o.cancel = &ctx.cancel_token();
    o.input_fd = from.fd();
    std::error_code size_ec;
    return sidecar::run_ffmpeg(ffmpeg, args, o).ok() && fs::file_size(to, size_ec) > 0;
  };
  Json answer = {{"sourceAtSeconds", at}, {"warnings", Json::array()}, {"variants", Json::array()}};
  // The source's still and its sample made playable in the page (H.264 in MP4) are made while the
  // variants encode: the preview waits for the longer of the two, not for both in turn.
  auto source_side = std::async(std::launch::async, [&] {
    // Filled on the other thread and merged after get(), so `answer` is touched by one thread only
    // and needs no lock.
    Json part = Json::object();
    if (still(*src.file, at, work / "source.jpg")) {
      part["sourceThumbBase64"] = base64_file(work / "source.jpg");
      part["sourceThumbMimeType"] = "image/jpeg";
    }
    // The same start and length as the variants get, so both sides show the same passage.
    std::vector<std::string> args = {"-ss", seconds_text(at), "-t", seconds_text(length)};
    for (auto& a : src.input()) args.push_back(a);
    args.insert(args.end(), {"-map", "0:v:0", "-map", "0:a:0?",
                                     "-vf", "scale='min(854,iw)':-2", "-c:v", "libx264", "-preset", "veryfast", "-crf", "20",
                                     "-pix_fmt", "yuv420p", "-c:a", "aac", "-movflags", "+faststart", "-f", "mp4", "-y",
                                     "file:" + (work / "source.mp4").string()});
    sidecar::FfmpegRunOptions o;
    o.cancel = &ctx.cancel_token();
    o.input_fd = src.fd();
    if (sidecar::run_ffmpeg(ffmpeg, args, o).ok()) {
      part["sourcePlaybackBase64"] = base64_file(work / "source.mp4");
      part["sourcePlaybackMimeType"] = "video/mp4";
    } else {
      part["warning"] = "The source sample could not be made playable.";
    }
    return part;
  });
  // Whatever ends the variants, the source's side is waited for (it works in `work` and on `src`).
  struct Join {
    std::future<Json>& side;
    ~Join() {
      // After get() the future no longer holds a result and must not be waited on; this wait
      // matters when an exception leaves the function earlier.
      if (side.valid()) side.wait();
    }
  } join{source_side};
  auto hardware = working_hardware_encoders();
  std::size_t n = 0;
  for (const auto& raw : variants) {
    Json v = {{"warnings", Json::array()}};
    try {
      // Read inside the try, so a malformed target fails its own entry and the other variants
      // still run.
      Target t = read_target(raw);
      // Trim times count from the start of the source, not of the sample: at 6 s with a length of
      // 4 s the range is 6 to 10.
      t.trim_start = at;
      t.trim_end = at + length;
      v["label"] = t.label;
      if (!t.note.empty()) v["warnings"].push_back(t.note);
      // The counter keeps variants with the same container apart. It advances only once a target
      // has been read, so after a malformed one it no longer matches the position in the list.
      fs::path sample = work / ("variant-" + std::to_string(++n) + "." + container_extension(t.container));
      EncodeArgs e = encode_args(t, src.input(), src.info, sample.string(), 0, 0, {}, hardware);
      auto started = std::chrono::steady_clock::now();
      sidecar::FfmpegRunOptions o;
      o.cancel = &ctx.cancel_token();
      o.input_fd = src.fd();
      auto r = sidecar::run_ffmpeg(ffmpeg, e.args, o);
      if (r.cancelled || ctx.cancelled()) throw CommandError{"Preview cancelled."};
      if (!r.ok()) throw CommandError{"The sample encode failed: " + sidecar::ffmpeg_failure(r)};
      // Taken before the probe and the still, so the time covers the encode alone.
      double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();
      auto bytes = fs::file_size(sample, ec);
      SourceInfo made = source_info(sidecar::probe_media(sample.string(), &ctx.cancel_token()));
      v["status"] = "completed";
      v["encodedPath"] = sample.string();
      v["bytes"] = bytes;
      // Scales the sample's size by duration: 2,000,000 bytes for 4 s of a 600 s video suggest
      // 300,000,000 bytes. The same sample gives a bitrate of 2,000,000 * 8 / 1000 / 4 = 4000 kbps
      // below.
      v["estimatedFullBytes"] = length > 0 ? static_cast<double>(bytes) * src.info.duration / length : 0;
      v["width"] = made.width;
      v["height"] = made.height;
      v["bitrateKbps"] = length > 0 ? static_cast<double>(bytes) * 8 / 1000 / length : 0;
      v["encodeMs"] = std::lround(ms);
      v["encoderUsed"] = e.encoder;
      // The temporary MediaSource lives until the whole condition is evaluated, so its descriptor
      // is there for the run inside still().
      if (still(sidecar::MediaSource(sample.string()), 0, work / ("variant-" + std::to_string(n) + ".jpg"))) {
        v["thumbBase64"] = base64_file(work / ("variant-" + std::to_string(n) + ".jpg"));
        v["thumbMimeType"] = "image/jpeg";
      }
      // what the page's player can show as it is
      static const std::map<std::string, std::string> playable = {{"mp4", "video/mp4"}, {"webm", "video/webm"}, {"gif", "image/gif"},
                                                                  {"webp", "image/webp"}, {"ogv", "video/ogg"}};
      auto mime = playable.find(t.container);
      // The limit is 32 MiB before Base64 adds a third. A larger sample, or one in another
      // container, is still reported with its path and figures.
      if (mime != playable.end() && bytes <= (32u << 20)) {
        v["playbackBase64"] = base64_file(sample);
        v["playbackMimeType"] = mime->second;
      }
    } catch (const CommandError& e) {
      // Tells a cancel of the whole preview from the failure of one variant, which is only noted
      // in its entry.
      if (ctx.cancelled()) throw CommandError{"Preview cancelled."};
      v["status"] = "failed";
      v["detail"] = e.message;
    }
    // Failed variants are added too, so the entries keep the order of the request.
    answer["variants"].push_back(v);
  }
  // Waits for the source's side if it is still running, and rethrows here anything it threw.
  Json source = source_side.get();
  if (ctx.cancelled()) throw CommandError{"Preview cancelled."};
  if (source.contains("warning")) answer["warnings"].push_back(source["warning"]);
  // Removed once it is in the list, otherwise update() would copy it into the answer as a field of
  // its own.
  source.erase("warning");
  answer.update(source);
  return answer;
}

}  // namespace video
