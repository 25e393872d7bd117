// One conversion of the audio engine: the source checked against its plan, converted under a temporary
// name with live progress (in the engine's process through FFmpeg's libraries, or by the ffmpeg program
// with the same arguments when that cannot be done or fails), the output validated (seven checks) and
// then renamed to its final name, kept aside in quarantine, or dropped.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <string>

#include "common/batch_runner.hpp"
#include "common/protocol.hpp"

namespace audio {

// One output to make, as a run holds it.
struct RunItem {
  std::string id, input, output, format, fingerprint;
  bool replace = false;          // an existing file under the output name may be written over
  bool rename_if_taken = false;  // a name taken meanwhile gets the next free "-copy(n)" name
  bool skip = false;
  std::string skip_detail;
  sidecar::Json encoding;        // the encoding record, or null
  double quality = 6;
  std::string channel_mode = "source";
  std::string loudness = "off";
  double lufs = -14;
  std::string trim = "off";
  sidecar::Json midi;            // {soundfontPath, gain} or null
  bool compress = false;         // a compress run: the output must come out smaller than its source
  double source_kbps = 0;        // the bitrate a compress aims below; 0: the source's own, as probed
  sidecar::Json to_json() const;
  static RunItem from_json(const sidecar::Json& j);
};

struct ConvertSettings {
  std::filesystem::path quarantine_dir;  // where rejected outputs are kept
  std::filesystem::path scratch_dir;     // private temporary files (MIDI renders)
  bool save_playable = false;            // keep outputs that play but fail a softer check
  bool dry_run = false;
  std::string output_folder;             // the run's output folder, which must hold every output (empty: each source's folder)
};

// Renders a MIDI file through FluidSynth into the WAV file `wav`, with the soundfont and gain of
// `midi` ({soundfontPath, gain}; the first installed soundfont and 0.5 when not given). An empty text
// on success, else the reason a user reads.
std::string render_midi(const std::string& input, const sidecar::Json& midi, const std::filesystem::path& wav,
                        const sidecar::CancelToken* cancel, const std::function<void(pid_t)>& on_process = {});

// What a row says of a source that cannot be read or decoded, and of one without audio.
inline constexpr const char* kDamagedSource = "This file is damaged or incomplete, or is not an audio file, so it could not be converted.";
inline constexpr const char* kNoAudio = "This file holds no audio to convert.";

// Whether ffprobe's codec name is a lossy codec's, whose decoder hands out floating-point samples with
// no bit depth of the source behind them.
bool is_lossy_codec(const std::string& codec);

// The bitrate (kbps) of a source's audio from its probe: its stream's, else its size over its length;
// 0 when unknown.
double source_kbps(const sidecar::Json& probe, std::uint64_t bytes);

// Converts one item; the outcome's data is the result row. "no space" failures say so in their detail.
sidecar::ItemOutcome convert_item(const RunItem& item, const ConvertSettings& settings, sidecar::BatchItem& slot);

// The seven checks of an output against its source (both ffprobe documents): {ok, checks}.
sidecar::Json validate_output(const sidecar::Json& source, const sidecar::Json& output, const std::string& format,
                              std::uint64_t output_bytes, bool trimmed);

}  // namespace audio
