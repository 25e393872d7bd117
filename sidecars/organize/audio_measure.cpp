/*
 * Measures an audio file's loudness, true peak, duration and edge silence from two outputs of a
 * single FFmpeg run. Silence times arrive as metadata lines and are gathered by a callback;
 * loudness figures are parsed from the log's closing summary once the run has ended. Both meet in
 * measure_audio, which fills an AudioMeasure or sets only its error. The JSON pair stores and
 * restores that result, with null standing for a value not measured.
 */
#include "organize/audio_measure.hpp"

#include <cmath>
#include <sstream>
#include <vector>

#include "common/media_probe.hpp"
#include "common/child_process.hpp"
#include "common/ffmpeg_driver.hpp"

namespace organize {

using sidecar::Json;

namespace {

Json number_or_null(const std::optional<double>& v) { return v ? Json(*v) : Json(); }

std::optional<double> number_of(const Json& j, const char* key) {
  if (!j.is_object() || !j.contains(key) || !j[key].is_number()) return std::nullopt;
  return j[key].get<double>();
}

// The number after `label` on the first line at or after `from` that holds it.
std::optional<double> value_after(const std::string& text, const std::string& label, std::size_t from) {
  auto at = text.find(label, from);
  if (at == std::string::npos) return std::nullopt;
  // Reading a token skips the padding: "I:    -23.0 LUFS" gives "-23.0".
  std::istringstream in(text.substr(at + label.size(), 32));
  std::string token;
  in >> token;
  if (token == "-inf") return -INFINITY;
  try {
    return std::stod(token);
  } catch (...) {
    return std::nullopt;
  }
}

}  // namespace

Json AudioMeasure::to_json() const {
  Json j = {{"integrated", number_or_null(integrated)}, {"range", number_or_null(range)},
            {"truePeak", number_or_null(true_peak)},    {"duration", number_or_null(duration)},
            {"leading", number_or_null(leading)},       {"trailing", number_or_null(trailing)}};
  if (!error.empty()) j["error"] = error;
  return j;
}

AudioMeasure AudioMeasure::from_json(const Json& j) {
  AudioMeasure m;
  m.integrated = number_of(j, "integrated");
  m.range = number_of(j, "range");
  m.true_peak = number_of(j, "truePeak");
  m.duration = number_of(j, "duration");
  m.leading = number_of(j, "leading");
  m.trailing = number_of(j, "trailing");
  if (j.is_object() && j.contains("error") && j["error"].is_string()) m.error = j["error"];
  return m;
}

const std::string& ffmpeg_program() {
  // Looked up once per process, so an FFmpeg installed later is found only after a restart.
  static const std::string path = sidecar::find_program("ffmpeg");
  return path;
}

std::vector<std::string> sound_input(const sidecar::MediaSource& source) {
  // FFmpeg applies an option to the input that follows it, so the limit (4096 x 4096 pixels) must
  // come before the source's own arguments.
  std::vector<std::string> args = {"-max_pixels", "16777216"};
  for (auto& a : source.input_args()) args.push_back(std::move(a));
  return args;
}

AudioMeasure measure_audio(const std::string& path, const sidecar::CancelToken* cancel) {
  AudioMeasure m;
  if (ffmpeg_program().empty()) {
    m.error = "ffmpeg not found: measuring audio needs FFmpeg.";
    return m;
  }
  char filter[160];
  // The filtergraph and the filter's options each strip one level of escaping, which leaves
  // pipe:1, the standard output. Per-frame loudness lines go to the verbose level, out of the
  // default log.
  std::snprintf(filter, sizeof filter, "ebur128=peak=true:framelog=verbose,silencedetect=n=%gdB:d=%g,ametadata=mode=print:file=pipe\\\\:1",
                kSilenceDb, kSilenceMinSec);
  std::vector<double> starts, ends;
  sidecar::ChildOptions options;
  options.timeout = std::chrono::milliseconds(0);
  options.cancel = cancel;
  options.on_line = [&](const std::string& line) {
    auto eq = line.find('=');
    if (eq == std::string::npos) return;
    try {
      if (line.compare(0, eq, "lavfi.silence_start") == 0) starts.push_back(std::stod(line.substr(eq + 1)));
      else if (line.compare(0, eq, "lavfi.silence_end") == 0) ends.push_back(std::stod(line.substr(eq + 1)));
    } catch (...) {
    }
  };
  // Checked once (media, not a playlist naming other files) and read through that descriptor.
  std::optional<sidecar::MediaSource> source;
  try {
    source.emplace(path, cancel);
  } catch (const sidecar::CommandError& e) {
    m.error = e.message;
    return m;
  }
  options.input_fd = source->fd();
  std::vector<std::string> argv = {ffmpeg_program(), "-hide_banner", "-nostdin", "-nostats"};
  for (auto& a : sound_input(*source)) argv.push_back(a);
  argv.insert(argv.end(), {"-vn", "-sn", "-dn", "-map", "0:a:0", "-af", filter, "-f", "null", "-"});
  auto r = sidecar::run_child(argv, options);
  // Tested before ok(), so that a cancelled run is not reported as a failed measurement.
  if (r.cancelled) {
    m.error = "Cancelled.";
    return m;
  }
  if (!r.ok()) {
    m.error = "Could not measure: " + sidecar::ffmpeg_failure(r);
    return m;
  }
  // Searched from the end, as a tag echoed earlier in the log may hold the same word.
  auto summary = r.err.rfind("Summary:");
  if (summary == std::string::npos) {
    m.error = "Could not measure: ffmpeg gave no loudness summary.";
    return m;
  }
  auto integrated = value_after(r.err, "I:", summary);
  auto range = value_after(r.err, "LRA:", summary);
  // Without a "True peak:" heading the search starts at npos and finds nothing, leaving the peak
  // unset.
  auto peak = value_after(r.err, "Peak:", r.err.find("True peak:", summary));
  // Digital silence can give -inf, which is left unset here.
  if (integrated && std::isfinite(*integrated)) m.integrated = *integrated;
  if (range && std::isfinite(*range)) m.range = *range;
  if (peak && std::isfinite(*peak)) m.true_peak = *peak;
  // The duration: from the input's header, else the end of the last silence ffmpeg saw.
  auto d = r.err.find("Duration: ");
  if (d != std::string::npos) {
    int h = 0, mi = 0;
    double s = 0;
    // "00:03:25.50" gives 205.5; "N/A" does not match and leaves the duration unset.
    if (std::sscanf(r.err.c_str() + d + 10, "%d:%d:%lf", &h, &mi, &s) == 3) m.duration = h * 3600 + mi * 60 + s;
  }
  auto tail_end = value_after(r.err, "silence_end: ", r.err.rfind("silence_end: ") == std::string::npos ? r.err.size() : r.err.rfind("silence_end: "));
  if (!m.duration && tail_end) m.duration = *tail_end;
  m.leading = 0;
  m.trailing = 0;
  // Starts {0, 57.2}, ends {1.4} and a duration of 60 give 1.4 leading and 2.8 trailing. With a
  // start at 0 and no end, the whole file is silent and both equal the duration.
  if (!starts.empty() && starts.front() <= 0.01) m.leading = ends.empty() ? m.duration.value_or(0) : ends.front();
  // A silence that started and never ended runs to the end of the file.
  if (!starts.empty() && starts.size() > ends.size() && m.duration) m.trailing = std::max(0.0, *m.duration - starts.back());
  return m;
}

}  // namespace organize
