#include "organize/blank_video.hpp"

#include <algorithm>
#include <iterator>
#include <string>
#include <vector>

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
  const std::string scale = "scale=" + std::to_string(kWidth) + ":" + std::to_string(kHeight) + ",format=gray";
  constexpr double kSamples[] = {0.1, 0.3, 0.5, 0.7, 0.9};
  constexpr std::size_t kFrameBytes = kWidth * kHeight;
  auto run = [&](std::vector<std::string> argv) {
    sidecar::ChildOptions options;
    options.timeout = std::chrono::seconds(60);
    options.cancel = cancel;
    options.input_fd = source->fd();
    return sidecar::run_child(argv, options);
  };
  // A seek before an input lands on the nearest key frame: one frame decoded per sample.
  auto seek_to = [&](std::vector<std::string>& argv, double at) {
    argv.insert(argv.end(), {"-ss", std::to_string(std::max(0.0, duration * at))});
    for (auto& a : source->input_args()) argv.push_back(a);
  };
  // Every sample by one ffmpeg (a start of its own costs more than the frame it decodes): each an input
  // of its own, whose first frame is shrunk to grey, the frames written one after another.
  std::vector<std::string> frames;
  {
    std::vector<std::string> argv = {ffmpeg_program(), "-hide_banner", "-nostdin", "-loglevel", "error"};
    std::string graph, joined;
    for (std::size_t i = 0; i < std::size(kSamples); ++i) {
      seek_to(argv, kSamples[i]);
      graph += "[" + std::to_string(i) + ":v:0]trim=end_frame=1," + scale + "[f" + std::to_string(i) + "];";
      joined += "[f" + std::to_string(i) + "]";
    }
    graph += joined + "concat=n=" + std::to_string(std::size(kSamples)) + ":v=1:a=0[out]";
    argv.insert(argv.end(), {"-filter_complex", graph, "-map", "[out]", "-fps_mode", "passthrough", "-f", "rawvideo", "-"});
    auto r = run(argv);
    if (r.cancelled) return std::nullopt;
    if (r.ok() && r.out.size() == kFrameBytes * std::size(kSamples))
      for (std::size_t i = 0; i < std::size(kSamples); ++i) frames.push_back(r.out.substr(i * kFrameBytes, kFrameBytes));
  }
  // A sample that cannot be read fails the whole run: each is then read by an ffmpeg of its own, and
  // those that fail are left out.
  if (frames.empty())
    for (double at : kSamples) {
      std::vector<std::string> argv = {ffmpeg_program(), "-hide_banner", "-nostdin", "-loglevel", "error"};
      seek_to(argv, at);
      argv.insert(argv.end(), {"-map", "0:v:0", "-frames:v", "1", "-vf", scale, "-f", "rawvideo", "-"});
      auto r = run(argv);
      if (r.cancelled) return std::nullopt;
      if (r.ok() && r.out.size() == kFrameBytes) frames.push_back(std::move(r.out));
    }
  BlankFrames out{true, 0};
  int seen = 0;
  for (const auto& frame : frames) {
    ++seen;
    auto [lo, hi] = std::minmax_element(frame.begin(), frame.end(), [](char a, char b) {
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
