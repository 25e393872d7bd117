// FFmpeg as a child process with live progress: `-progress pipe:1` makes ffmpeg write blocks of
// "key=value" lines on standard output, each block ending with "progress=continue" (or "=end"); the
// driver turns each block into one FfmpegProgress as it arrives.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "child_process.hpp"

namespace sidecar {

struct FfmpegProgress {
  std::int64_t out_time_us = -1;  // media time written so far; -1 before the first report
  std::int64_t total_size = -1;   // bytes written so far; -1 when ffmpeg did not say
  double speed = 0;               // media seconds per wall-clock second; 0 when unknown
  bool end = false;               // the last block of the run
};

// Reads the progress stream one line at a time; calls `on_block` at each block's end.
class FfmpegProgressParser {
 public:
  explicit FfmpegProgressParser(std::function<void(const FfmpegProgress&)> on_block) : on_block_(std::move(on_block)) {}
  void line(const std::string& text);

 private:
  std::function<void(const FfmpegProgress&)> on_block_;
  FfmpegProgress current_;
};

struct FfmpegRunOptions {
  const CancelToken* cancel = nullptr;
  std::function<void(const FfmpegProgress&)> on_progress;
  // The process id once ffmpeg runs (the leader of its own process group), -1 when it has ended.
  std::function<void(pid_t pid)> on_process;
  // Zero: no time limit.
  std::chrono::milliseconds timeout{0};
  // The output ffmpeg writes as "file:/dev/fd/3" (ChildOptions::output_fd), -1 when none.
  int output_fd = -1;
  // The checked input it reads as "file:/dev/fd/4" (ChildOptions::input_fd, MediaSource), -1 when none.
  int input_fd = -1;
};

// Runs `ffmpeg` with the global options that make it quiet and machine-readable (no banner, no
// standard input, errors only, progress on standard output) followed by `args`.
ChildResult run_ffmpeg(const std::string& ffmpeg, const std::vector<std::string>& args, const FfmpegRunOptions& options);

// ffmpeg's reason from its standard error, its lines (the last eight, each once) joined into one text
// a user can be shown, or a sentence about how the run ended when it wrote none.
std::string ffmpeg_failure(const ChildResult& result);

}  // namespace sidecar
