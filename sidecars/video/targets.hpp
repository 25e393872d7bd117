// Output targets: which codecs each container carries, the encoders behind each codec, and the FFmpeg
// arguments a VideoTarget asks for (codec and rate control, preset, keyframes, resize, audio,
// subtitles, metadata, fast start).
#pragma once

#include <optional>
#include <utility>
#include <string>
#include <vector>

#include "common/media_probe.hpp"
#include "common/protocol.hpp"
#include "vorn_generated/formats.hpp"

namespace video {

// The codecs a container may carry, its fallback first; empty for "webp" and for unknown text.
vorn::formats::Names codecs_for_container(const std::string& container);
bool is_container(const std::string& id);
// The container's file extension, FFmpeg muxer and the codec name ffprobe reports for a codec id.
std::string container_extension(const std::string& container);
std::string container_muxer(const std::string& container);
std::string probe_codec_name(const std::string& codec);
// The software encoders of a codec, preferred first.
std::vector<std::string> software_encoders(const std::string& codec);

// What the source gives the encoder to work with.
// Whether a transfer characteristic is one of HDR video's (PQ or HLG).
inline bool is_hdr_transfer(const std::string& transfer) { return transfer == "smpte2084" || transfer == "arib-std-b67"; }

struct SourceInfo {
  double duration = 0;  // seconds
  double fps = 0;
  int width = 0, height = 0;
  bool ten_bit = false;
  // The video's transfer characteristic as the stream tags it ("smpte2084" for PQ, "arib-std-b67"
  // for HLG, "bt709" ...), empty when untagged.
  std::string transfer;
  int audio_streams = 0, subtitle_streams = 0, attachments = 0;
  std::vector<std::string> subtitle_codecs;
  // Each audio stream's index in the file and its codec, in the file's order.
  std::vector<std::pair<int, std::string>> audio_tracks;
  // How the video's fields lie: "progressive", "tt", "bb", "tb" or "bt" as the stream says, or as
  // detected from its frames ("tt", "bb" or "progressive"); empty when neither told.
  std::string field_order;
  bool field_order_detected = false;  // told by the frames, not by the stream
  // The file carries QuickTime metadata keys (a phone's place, make and model), which an MP4 or MOV
  // holds only as such keys.
  bool quicktime_keys = false;
  bool hdr() const { return is_hdr_transfer(transfer); }
  bool interlaced() const { return field_order == "tt" || field_order == "bb" || field_order == "tb" || field_order == "bt"; }
};
// SourceInfo from a file's probe (sidecar::probe_media); a sentence when the file cannot be converted (no video stream,
// no duration, dimensions past what an encoder takes).
SourceInfo source_info(const sidecar::Json& probe);
std::optional<std::string> unusable_source(const SourceInfo& info);

// The field order a look at the first frames of a file's video finds (ffmpeg's idet): "tt" or "bb"
// when most frames that tell are interlaced, "progressive" when most are not, empty when too few tell
// or ffmpeg cannot read the file. The file is read through its checked descriptor, as every reader of
// the user's files does.
std::string detect_field_order(const std::string& ffmpeg, const sidecar::MediaSource& input, const sidecar::CancelToken* cancel);
// The sentence the review and a row's result tell of an interlaced source that is deinterlaced.
std::string deinterlace_note(const SourceInfo& source);

// A target made valid: container known, codec allowed by it (else the container's fallback, noted
// in `note`). Throws CommandError for a target that names no container or an unknown one.
struct Target {
  sidecar::Json raw;
  std::string id, label, container, codec;
  std::string note;  // why the codec was changed, or empty
  double trim_start = 0, trim_end = 0;  // seconds; end 0 = to the end
  bool keep_audio_codecs = false;       // each audio track keeps its codec where the container holds it
};
Target read_target(const sidecar::Json& raw);
// A target for an input's own container built from `base` (compress): codec kept when allowed,
// else the container's fallback, and each audio track's codec kept; nullopt for a container that
// carries no codec.
std::optional<Target> same_container_target(const Target& base, const std::string& container);

// Whether a target's video is written in 10 bits: ProRes always, FFV1 and (with HDR kept, as by
// default) H.265, AV1 and VP9 when the source is; everything else, animated pictures included, in 8.
bool ten_bit_output(const Target& target, bool source_ten_bit);
// Whether this FFmpeg can tone-map HDR video to SDR (its zscale and tonemap filters). An HDR source
// written in 8 bits is tone-mapped to BT.709 and tagged so; without these filters its samples and HDR
// colour tags are written as they are.
bool can_tone_map();
// The codec's name as people know it ("H.264", "H.265"), or its id.
std::string codec_label(const std::string& codec);

// The full argument list for one encode after the global options: inputs, filters, codecs and the
// muxer, writing `output`; `input` is the input's arguments (MediaSource::input_args). `threads` 0 leaves FFmpeg's own choice. `encoder` gives the encoder used;
// `pass` 1 or 2 with `passlog` for a two-pass run (0: single pass).
struct EncodeArgs {
  std::vector<std::string> args;
  std::string encoder;
  double output_seconds = 0;  // length of the output (trim applied)
  bool two_pass = false;      // the target asks for two passes and the encoder has them
};
EncodeArgs encode_args(const Target& target, const std::vector<std::string>& input, const SourceInfo& source,
                       const std::string& output, int threads, int pass = 0, const std::string& passlog = {},
                       const std::vector<std::string>& hardware = {});

// The hardware encoders a probe encode on this machine proved (filled by get_capabilities).
std::vector<std::string> working_hardware_encoders();
// Runs a tiny probe encode with a hardware encoder; true when it produced a frame.
bool probe_hardware_encoder(const std::string& ffmpeg, const std::string& encoder, const std::string& render_node,
                            const sidecar::CancelToken* cancel);

}  // namespace video
