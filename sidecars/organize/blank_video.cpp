#include "organize/blank_video.hpp"

#include <algorithm>

#include "common/media_probe.hpp"
#include "common/child_process.hpp"
#include "organize/audio_measure.hpp"

namespace organize {

namespace {

constexpr int kWidth = 32, kHeight = 18;
// Compression noise moves a flat frame's pixels by a few steps; a picture with anything in it spans far more.
constexpr int kFlatSpread = 12;

}  // namespace

std::optional<BlankFrames> blank_frames(const std::string& path, double duration, const sidecar::CancelToken* cancel) {
  if (ffmpeg_program().empty()) return std::nullopt;
  // Checked once (media, not a playlist naming other files) and read through that descriptor.
  std::optional<sidecar::MediaSource> source;
  try {
    source.emplace(path, cancel);
  } catch (const sidecar::CommandError&) {
    return std::nullopt;
  }
  BlankFrames out{true, 0};
  int seen = 0;
  for (double at : {0.1, 0.3, 0.5, 0.7, 0.9}) {
    sidecar::ChildOptions options;
    options.timeout = std::chrono::seconds(60);
    options.cancel = cancel;
    options.input_fd = source->fd();
    // A seek before the input lands on the nearest key frame: one frame decoded per sample.
    std::vector<std::string> argv = {ffmpeg_program(), "-hide_banner", "-nostdin", "-loglevel", "error", "-ss",
                                     std::to_string(std::max(0.0, duration * at))};
    for (auto& a : source->input_args()) argv.push_back(a);
    argv.insert(argv.end(), {"-map", "0:v:0", "-frames:v", "1", "-vf",
                             "scale=" + std::to_string(kWidth) + ":" + std::to_string(kHeight) + ",format=gray", "-f", "rawvideo", "-"});
    auto r = sidecar::run_child(argv, options);
    if (r.cancelled) return std::nullopt;
    if (!r.ok() || r.out.size() != static_cast<std::size_t>(kWidth * kHeight)) continue;
    ++seen;
    auto [lo, hi] = std::minmax_element(r.out.begin(), r.out.end(), [](char a, char b) {
      return static_cast<unsigned char>(a) < static_cast<unsigned char>(b);
    });
    out.brightness = static_cast<unsigned char>(*lo);
    if (static_cast<unsigned char>(*hi) - static_cast<unsigned char>(*lo) > kFlatSpread) {
      out.blank = false;
      return out;
    }
  }
  if (seen == 0) return std::nullopt;
  return out;
}

}  // namespace organize
