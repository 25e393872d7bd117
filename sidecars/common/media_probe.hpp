// Reading a media file's container, streams and chapters in-process with libavformat: the same document
// ffprobe gives with -show_format -show_streams -show_chapters ({format: {format_name, duration, size,
// bit_rate, tags}, streams: [{index, codec_type, codec_name, bit_rate, duration, disposition:
// {attached_pic}, avg_frame_rate, r_frame_rate, tags; video: width, height, pix_fmt, field_order; audio: channels,
// sample_rate}], chapters: [{id, start_time, end_time, tags}]}, numbers that ffprobe writes as text
// written as text), without starting a process per file (which costs more than converting a short one).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "picture_header.hpp"
#include "protocol.hpp"
#include "regular_file.hpp"

namespace sidecar {

// The readers (demuxers) a user's file may be read with: media containers and streams that hold their
// own samples. Readers that follow names written in the file (playlists, lists of files to join,
// numbered picture sequences, composition lists) are not among them, so that a file cannot make an
// engine read another file the user did not choose; the list is given to the library in process and
// to every ffmpeg child that reads such a file.
extern const char* const kMediaDemuxers;

// What a file holding a playlist (or another list of media files) is told it is.
inline constexpr const char* kPlaylistSentence = "This file is a playlist, not a recording";

// Reads of a checked file for libavformat (an AVIOContext's read and seek, with this as its opaque):
// at offsets of the descriptor, never past the size fstat gave at the check.
struct BoundedRead {
  int fd;
  std::int64_t size;
  std::int64_t at = 0;
  static int read(void* opaque, std::uint8_t* buf, int n);
  static std::int64_t seek(void* opaque, std::int64_t offset, int whence);
};

// A user's media file, opened once and checked: a regular file (not a pipe, a device or a folder),
// with content (a file of the system such as /proc/self/pagemap, which says it is empty and reads for
// ever, is refused), whose content one of kMediaDemuxers reads. What is read afterwards is read
// through this descriptor, never by the name again (which may by then name something else), and no
// further than the size the check saw.
class MediaSource {
 public:
  // Throws CommandError "Could not read <path>: <why>." ("This file is a playlist, not a recording:
  // <path>." for a playlist), or "Probe cancelled." when `cancel` fires.
  explicit MediaSource(const std::string& path, const CancelToken* cancel = nullptr);
  const std::string& path() const { return path_; }
  int fd() const { return file_->fd(); }
  std::uint64_t size() const { return size_; }
  // The reader of its content ("mov", "mp3", "matroska", ...).
  const std::string& demuxer() const { return demuxer_; }
  // The arguments that make an ffmpeg child read the file through its descriptor, given to it as
  // kChildInputFd (ChildOptions::input_fd = fd()): "-f <demuxer> -format_whitelist ... -i <fd>".
  // Options of the input (-ss, -t) go before them.
  std::vector<std::string> input_args() const;

 private:
  std::string path_;
  std::shared_ptr<RegularFile> file_;
  std::uint64_t size_ = 0;
  std::string demuxer_;
};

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

// The cover picture of a checked source (its first video stream, when that is a picture attached to
// the file) as its own header declares it, read without decoding it: a reader of the file decodes the
// cover to learn its format, so what that holds is known before anything reads the file. None when
// the source has no cover or the cover's format is not one whose header is read here.
struct DeclaredCover {
  std::uint64_t width = 0, height = 0;
  // More pixels than a picture may have (kMaxPicturePixels), or than the decoders take: no reader
  // decodes it, and an output that would carry it cannot be written with it.
  bool too_large = false;
  // The memory its decoding holds at once: a frame of 8-bit samples with transparency.
  std::uint64_t decode_bytes() const { return width * height * 4; }
};
std::optional<DeclaredCover> declared_cover(const MediaSource& source, const CancelToken* cancel = nullptr);

}  // namespace sidecar
