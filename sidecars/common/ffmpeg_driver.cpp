/*
 * Starts ffmpeg through run_child, passes each line of its standard output to a parser that
 * gathers values into one running record, and hands that record to the caller at every "progress"
 * line. Once the run is over, ffmpeg_failure turns the ChildResult into a sentence, putting how
 * the run was stopped ahead of what ffmpeg wrote.
 */
#include "ffmpeg_driver.hpp"

#include <algorithm>
#include <cstdlib>
#include <vector>

namespace sidecar {

namespace {

std::int64_t to_int(const std::string& v, std::int64_t fallback) {
  if (v.empty() || v == "N/A") return fallback;
  char* end = nullptr;
  long long n = std::strtoll(v.c_str(), &end, 10);
  // The whole text must be a number: "12kB" stops at the "k" and gives the fallback.
  return end && *end == '\0' ? static_cast<std::int64_t>(n) : fallback;
}

}  // namespace

void FfmpegProgressParser::line(const std::string& text) {
  auto eq = text.find('=');
  if (eq == std::string::npos) return;
  std::string key = text.substr(0, eq), value = text.substr(eq + 1);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\r')) value.pop_back();
  while (!value.empty() && value.front() == ' ') value.erase(0, 1);
  // out_time_us is the microsecond figure; older builds give out_time_ms, also in microseconds.
  if (key == "out_time_us" || key == "out_time_ms") {
    // An unreadable figure keeps the previous one, as the record is not reset between blocks; an
    // unknown speed drops to 0 instead.
    current_.out_time_us = to_int(value, current_.out_time_us);
  } else if (key == "total_size") {
    current_.total_size = to_int(value, current_.total_size);
  } else if (key == "speed") {
    current_.speed = value.empty() || value == "N/A" ? 0 : std::strtod(value.c_str(), nullptr);
  } else if (key == "progress") {
    current_.end = value == "end";
    if (on_block_) on_block_(current_);
  }
}

ChildResult run_ffmpeg(const std::string& ffmpeg, const std::vector<std::string>& args, const FfmpegRunOptions& options) {
  std::vector<std::string> argv = {ffmpeg, "-hide_banner", "-nostdin", "-nostats", "-loglevel", "error", "-progress", "pipe:1"};
  // The caller's arguments follow the global options. Standard output already carries the progress
  // lines, so media written there would mix with them.
  argv.insert(argv.end(), args.begin(), args.end());
  FfmpegProgressParser parser(options.on_progress);
  ChildOptions child;
  child.timeout = options.timeout;
  child.cancel = options.cancel;
  child.own_group = true;
  child.on_process = options.on_process;
  child.output_fd = options.output_fd;
  child.input_fd = options.input_fd;
  // The parser is captured by reference and lives on this stack frame, so lines may only arrive
  // while run_child is running.
  child.on_line = [&](const std::string& line) { parser.line(line); };
  return run_child(argv, child);
}

std::string ffmpeg_failure(const ChildResult& r) {
  if (!r.started) return "ffmpeg could not be started: " + r.start_error;
  if (r.cancelled) return "Cancelled.";
  if (r.timed_out) return "ffmpeg took too long and was stopped.";
  // ffmpeg writes its reason over several lines, the last often only "Error initializing output
  // stream 0:0 --": every line counts, each once, without the "[muxer @ 0x…]" address.
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < r.err.size()) {
    std::size_t end = r.err.find('\n', start);
    if (end == std::string::npos) end = r.err.size();
    std::string line = r.err.substr(start, end - start);
    start = end + 1;
    if (line.size() > 3 && line[0] == '[') {
      std::size_t at = line.find(" @ 0x"), close = line.find("] ");
      // "[mp4 @ 0x55d0] Could not write header" becomes "mp4: Could not write header". Without the
      // address, the same message from two muxers of one kind compares equal below.
      if (at != std::string::npos && close != std::string::npos && at < close) line = line.substr(1, at - 1) + ": " + line.substr(close + 2);
    }
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
    if (line.size() >= 3 && line.compare(line.size() - 3, 3, " --") == 0) line.resize(line.size() - 3);
    // Compared after trimming, against all lines kept so far; a repeated line stays at its first
    // place.
    if (line.empty() || std::find(lines.begin(), lines.end(), line) != lines.end()) continue;
    lines.push_back(line);
  }
  constexpr std::size_t kMaxLines = 8;  // the last ones: the error buffer keeps the end of a long run
  std::string reason;
  // Counted after repeats are dropped: of twelve different lines, the first four are left out.
  for (std::size_t i = lines.size() > kMaxLines ? lines.size() - kMaxLines : 0; i < lines.size(); ++i) {
    const std::string& line = lines[i];
    // A full stop is added only where the text so far lacks closing punctuation: "Invalid
    // argument" and "Conversion failed!" join as "Invalid argument. Conversion failed!".
    if (!reason.empty()) reason += std::string(".!?:").find(reason.back()) == std::string::npos ? ". " : " ";
    reason += line;
  }
  if (!reason.empty()) return reason;
  if (r.signal) return "ffmpeg was ended by signal " + std::to_string(*r.signal) + ".";
  return "ffmpeg failed with exit code " + std::to_string(r.code.value_or(-1)) + ".";
}

}  // namespace sidecar
