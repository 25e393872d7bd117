// The audio engine's vocabulary: the input groups a scan accepts, the twelve output formats with the
// encoder, muxer and codec each stands for, and the translation of an encoding record (rate control,
// the 1-10 quality scale or a direct value) into encoder arguments.
#pragma once

#include <optional>
#include <set>
#include <string>
#include <vector>

#include "common/protocol.hpp"
#include "common/size_text.hpp"

struct stat;

namespace audio {

using sidecar::size_text;
// What a source is checked against between planning and converting: "<size>-<change time in ns>".
std::string source_fingerprint(const struct stat& st);
// LOOPSTART, LOOPLENGTH or LOOPEND in any case, with or without "_", "-" or a "custom:" prefix.
bool is_loop_tag(const std::string& key);
// "loopstart", "looplength" or "loopend" for a loop tag's key in any spelling; empty for other keys.
std::string loop_tag_name(const std::string& key);

// The lower-case extensions (without the dot) that the chosen input groups and additional extensions
// accept; refuses an unknown group with CommandError.
// The ids of every input group, in their order ("other", the additional formats, last).
std::vector<std::string> input_group_ids();
std::set<std::string> input_extensions(const std::vector<std::string>& groups,
                                       const std::optional<std::vector<std::string>>& other_extensions);
bool is_midi_extension(const std::string& ext);
// Extensions of lossy inputs (for the "lossy-to-lossy" finding).
bool is_lossy_extension(const std::string& ext);

struct OutputFormat {
  const char* id;
  const char* suffix;   // the output file's ending: ".mp3", ".opus.ogg" ...
  const char* encoder;  // ffmpeg encoder
  const char* muxer;    // ffmpeg -f
  const char* codec;    // the codec ffprobe reports for the output
  const char* demuxer;  // the reader of the output's container
  const char* mime;     // the output's media type, as a player is told it
  bool lossy;
  bool cover_art;   // keeps embedded cover art
  bool loop_tags;   // can store LOOPSTART/LOOPLENGTH tags
};

const std::vector<OutputFormat>& output_formats();
// The most channels a format's encoder takes (MP3, MP2 and WMA hold two); 0 for no limit that matters.
// A source with more is mixed down to stereo.
int max_channels(const OutputFormat& format);
// The format of an id (aliases accepted: "ogg" for ogg-vorbis, "m4a" for m4a-aac, "alac" for
// m4a-alac); nullptr when unknown.
const OutputFormat* find_format(const std::string& id);

// The encoder arguments (-c:a, rate control, quality) of a format for an item: its encoding record
// when it has one, else the 1-10 quality level. Refuses a record outside the format's domain.
std::vector<std::string> encoder_args(const OutputFormat& format, const sidecar::Json& encoding, double quality);

// The encoder arguments of a compress run, which keeps a file's format to make it smaller: those of
// `encoder_args` while they aim at no more than four fifths of the source's bitrate (`source_kbps`; 0
// when unknown), else the highest bitrate the format allows at or below that.
std::vector<std::string> compress_encoder_args(const OutputFormat& format, const sidecar::Json& encoding, double quality,
                                               double source_kbps);

}  // namespace audio
