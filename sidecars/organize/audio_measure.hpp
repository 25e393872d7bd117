// Loudness (EBU R128 through FFmpeg's ebur128 filter: integrated loudness, loudness range, true peak)
// and edge silence (FFmpeg's silencedetect: how long a file starts and ends quiet) of one audio file,
// measured in one decoding pass.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "common/media_probe.hpp"
#include "common/protocol.hpp"

namespace organize {

// Quieter than this (dBFS) counts as silence, for at least kSilenceMinSec seconds.
inline constexpr double kSilenceDb = -50;
inline constexpr double kSilenceMinSec = 0.5;

struct AudioMeasure {
  std::optional<double> integrated, range, true_peak;  // LUFS, LU, dBTP
  std::optional<double> duration, leading, trailing;   // seconds
  std::string error;                                   // empty when measured
  sidecar::Json to_json() const;
  static AudioMeasure from_json(const sidecar::Json& j);
};

// Throws nothing: a failure is in `error` ("ffmpeg not found" when FFmpeg is missing).
AudioMeasure measure_audio(const std::string& path, const sidecar::CancelToken* cancel);

// The ffmpeg program, or empty when it is missing.
const std::string& ffmpeg_program();

// The ffmpeg arguments of a checked source as an input read for its sound alone. Opening a file decodes
// the pictures in it (a cover) to learn their size; a picture larger than a cover's usual size (a 12000 x
// 12000 PNG cover is half a gigabyte decoded) is left undecoded, as the sound needs none.
std::vector<std::string> sound_input(const sidecar::MediaSource& source);

}  // namespace organize
