// Reading a media file's container, streams and chapters in-process with libavformat: the same document
// ffprobe gives with -show_format -show_streams -show_chapters ({format: {format_name, duration, size,
// bit_rate, tags}, streams: [{index, codec_type, codec_name, bit_rate, duration, disposition:
// {attached_pic}, avg_frame_rate, r_frame_rate, tags; video: width, height, pix_fmt, field_order; audio: channels,
// sample_rate}], chapters: [{id, start_time, end_time, tags}]}, numbers that ffprobe writes as text
// written as text), without starting a process per file (which costs more than converting a short one).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "protocol.hpp"

namespace sidecar {

// Throws CommandError "Could not read <path>: <reason>" when the file cannot be opened as media (also
// when it is no regular file: a folder, a pipe or a device), and
// "Probe cancelled." when `cancel` fires while the file is read. `container`, when given, names the
// demuxer (a file the engine wrote itself): the guessing of the container, which runs every known
// reader over the file's start, is left out; a "wav" of plain samples and nothing more is read from its
// header here, as that reader would read it.
// With `kContainerBySignature` the demuxer is the one the file's first bytes name beyond doubt (RIFF
// WAVE, FLAC, Ogg, AIFF), and guessed when they name none or that reader does not take the file.
inline constexpr const char* kContainerBySignature = "by-signature";
Json probe_media(const std::string& path, const CancelToken* cancel = nullptr, const char* container = nullptr);

// A WAV of plain samples and nothing more, as probe_media reads it without libavformat: its
// document's figures, for a caller that needs a few of them from many files.
struct PlainWav {
  std::string codec;  // pcm_s16le, ...
  int channels = 0;
  std::uint32_t sample_rate = 0;
  std::uint64_t size = 0;  // bytes
  double duration = 0;  // seconds, whole microseconds as the document writes them
  double stream_duration = 0;  // seconds (the document writes them to the microsecond)
  std::int64_t bit_rate = 0;  // the file's, 0 when it has none
  std::uint64_t stream_bit_rate = 0;
};
// probe_media with kContainerBySignature, with a plain WAV's figures in place of its document; throws
// as probe_media does.
std::variant<PlainWav, Json> probe_by_signature(const std::string& path, const CancelToken* cancel = nullptr);

}  // namespace sidecar
