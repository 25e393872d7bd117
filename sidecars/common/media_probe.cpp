#include "media_probe.hpp"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/avstring.h>
#include <libavutil/avutil.h>
#include <libavutil/dict.h>
#include <libavutil/error.h>
#include <libavutil/imgutils.h>
#include <libavutil/pixdesc.h>
}

#include <errno.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdint>
#include <cstring>
#include <cstdio>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "child_process.hpp"
#include "regular_file.hpp"

namespace sidecar {

namespace {

std::string av_error_text(int code) {
  char buf[AV_ERROR_MAX_STRING_SIZE] = {0};
  av_strerror(code, buf, sizeof buf);
  return buf;
}

Json tags_of(const AVDictionary* dict) {
  Json tags = Json::object();
  const AVDictionaryEntry* e = nullptr;
  while ((e = av_dict_get(dict, "", e, AV_DICT_IGNORE_SUFFIX))) tags[e->key] = e->value;
  return tags;
}

std::string seconds_text(double s) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.6f", s);
  return buf;
}

// "30000/1001", as ffprobe writes a rate ("0/0" when unknown).
std::string rate_text(AVRational r) { return std::to_string(r.num) + "/" + std::to_string(r.den); }

// What stops a read: the caller's cancel, or the time a read of one file may take (a file on a
// stalled network share).
struct Interrupt {
  const CancelToken* cancel;
  std::chrono::steady_clock::time_point deadline;
  bool timed_out = false;
  static int check(void* opaque) {
    auto* self = static_cast<Interrupt*>(opaque);
    if (self->cancel && self->cancel->cancelled()) return 1;
    if (std::chrono::steady_clock::now() > self->deadline) self->timed_out = true;
    return self->timed_out ? 1 : 0;
  }
};

constexpr std::chrono::seconds kReadLimit{60};

// How far into a WAV file its plain reading below looks: the header, and the first samples, where
// libavformat's WAV reader looks for a compressed stream carried as samples (S/PDIF).
constexpr std::size_t kWavHeadRoom = 4096, kWavSampleLook = 65536;
constexpr std::int64_t kMaxCoverPixels = 4096 * 4096;

std::uint32_t le32(const unsigned char* p) {
  return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 | static_cast<std::uint32_t>(p[2]) << 16 |
         static_cast<std::uint32_t>(p[3]) << 24;
}
std::uint16_t le16(const unsigned char* p) { return static_cast<std::uint16_t>(p[0] | p[1] << 8); }

// Whether `n` bytes of a WAV file's samples hold a compressed stream written as samples, as a CD or
// DVD image's AC-3, E-AC-3 or DTS track is: two frames of it in a row (a frame's sync word, and the
// next one where the frame's header says it ends), in either byte order; for DTS packed in 14 bits,
// its longer sync word alone. libavformat takes such samples for that stream (its WAV reader searches
// for them): read as plain samples the file would be given the wrong codec and length.
bool carries_compressed_audio(const unsigned char* data, std::size_t n) {
  n &= ~std::size_t{1};
  if (n < 16) return false;
  // Whether a stream starts at `at`, the bytes read as big-endian words (flip 0), or swapped (flip 1:
  // 16-bit little-endian samples).
  auto starts_at = [&](std::size_t at, std::size_t flip) {
    if (at + 6 > n) return false;
    auto b = [&](std::size_t i) -> unsigned { return data[i ^ flip]; };
    auto ac3_frame_bytes = [&](std::size_t at) -> std::size_t {  // 0 when no frame starts here
      if (at + 6 > n || b(at) != 0x0B || b(at + 1) != 0x77) return 0;
      const unsigned bsid = b(at + 5) >> 3;
      if (bsid > 10 && bsid <= 16) return ((static_cast<std::size_t>(b(at + 2) & 0x07) << 8 | b(at + 3)) + 1) * 2;  // E-AC-3
      if (bsid > 10) return 0;
      const unsigned fscod = b(at + 4) >> 6, code = b(at + 4) & 0x3F;
      if (fscod == 3 || code > 37) return 0;
      static const unsigned kbps[] = {32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 384, 448, 512, 576, 640};
      const std::size_t rate = kbps[code / 2];
      return (fscod == 0 ? 2 * rate : fscod == 2 ? 3 * rate : 320 * rate / 147 + (code & 1)) * 2;
    };
    auto dts_frame_bytes = [&](std::size_t at) -> std::size_t {
      if (at + 8 > n || b(at) != 0x7F || b(at + 1) != 0xFE || b(at + 2) != 0x80 || b(at + 3) != 0x01) return 0;
      const std::size_t bytes = (static_cast<std::size_t>(b(at + 5) & 0x03) << 12 | static_cast<std::size_t>(b(at + 6)) << 4 | b(at + 7) >> 4) + 1;
      return bytes >= 96 ? bytes : 0;
    };
    const unsigned first = b(at);
    if (first == 0x0B) {
      const std::size_t frame = ac3_frame_bytes(at);
      return frame > 0 && ac3_frame_bytes(at + frame) > 0;
    }
    if (first == 0x7F) {
      const std::size_t frame = dts_frame_bytes(at);
      return frame > 0 && dts_frame_bytes(at + frame) > 0;
    }
    // DTS in 14-bit words
    return first == 0x1F && b(at + 1) == 0xFF && b(at + 2) == 0xE8 && b(at + 3) == 0x00 && b(at + 4) == 0x07 && (b(at + 5) & 0xF0) == 0xF0;
  };
  // Every frame begins with one of three bytes: the samples are searched for them eight bytes at a
  // time (a short WAV is read whole, and most bytes of sound are none of them); each one found is
  // looked at as a start in either byte order.
  auto check_byte = [&](std::size_t p) {
    const unsigned c = data[p];
    return (c == 0x0B || c == 0x7F || c == 0x1F) && (starts_at(p, 0) || starts_at(p ^ 1, 1));
  };
  constexpr std::uint64_t kOnes = 0x0101010101010101ull, kHighs = 0x8080808080808080ull;
  auto holds = [&](std::uint64_t word, unsigned c) {  // some byte of the word may be c (never misses one)
    const std::uint64_t x = word ^ (kOnes * c);
    return ((x - kOnes) & ~x & kHighs) != 0;
  };
  std::size_t p = 0;
  for (; p + 8 <= n; p += 8) {
    std::uint64_t word;
    std::memcpy(&word, data + p, 8);
    if (!holds(word, 0x0B) && !holds(word, 0x7F) && !holds(word, 0x1F)) continue;
    for (std::size_t i = p; i < p + 8; ++i)
      if (check_byte(i)) return true;
  }
  for (; p < n; ++p)
    if (check_byte(p)) return true;
  return false;
}

// A WAV file of plain samples and nothing more (a format chunk of 16 bytes, or 18 without an
// extension, for 8, 16, 24, 32 or 64-bit integer or 32 or 64-bit float samples, then the samples to
// the end of the file) read as libavformat's WAV reader reads it, field for field, from its first
// bytes: starting that reader costs more than all the rest of reading a short sample. Nothing when
// the file is anything else (other chunks, which may carry tags; a header whose numbers disagree; a
// length the reader would have to work out otherwise): then the reader itself reads it.
std::optional<PlainWav> plain_wav(const RegularFile& file) {
  const std::uint64_t size = file.size();
  if (size < 44) return std::nullopt;
  // One buffer a thread: an allocation of this size a file costs more than the reading.
  thread_local std::unique_ptr<unsigned char[]> buffer(new unsigned char[kWavHeadRoom + kWavSampleLook]);
  const std::size_t have = static_cast<std::size_t>(std::min<std::uint64_t>(size, kWavHeadRoom + kWavSampleLook));
  if (::pread(file.fd(), buffer.get(), have, 0) != static_cast<ssize_t>(have)) return std::nullopt;
  const unsigned char* b = buffer.get();
  if (std::memcmp(b, "RIFF", 4) != 0 || std::memcmp(b + 8, "WAVE", 4) != 0) return std::nullopt;
  std::size_t at = 12;
  const unsigned char* fmt = nullptr;
  std::uint64_t data_at = 0, data_size = 0;
  while (at + 8 <= std::min(have, kWavHeadRoom)) {
    const unsigned char* tag = b + at;
    const std::uint32_t length = le32(b + at + 4);
    at += 8;
    if (std::memcmp(tag, "fmt ", 4) == 0 && !fmt && (length == 16 || length == 18) && at + length <= have) {
      fmt = b + at;
      if (length == 18 && le16(fmt + 16) != 0) return std::nullopt;
      at += length;
    } else if (std::memcmp(tag, "data", 4) == 0 && fmt && length > 0 && length != 0xFFFFFFFFu && at + length == size) {
      data_at = at;
      data_size = length;
      break;
    } else {
      return std::nullopt;
    }
  }
  if (!fmt || data_size == 0) return std::nullopt;
  const std::uint16_t format_tag = le16(fmt), channels = le16(fmt + 2), block_align = le16(fmt + 12), bits = le16(fmt + 14);
  const std::uint32_t sample_rate = le32(fmt + 4), byte_rate = le32(fmt + 8);
  AVCodecID codec = AV_CODEC_ID_NONE;
  if (format_tag == 1)
    codec = bits == 8 ? AV_CODEC_ID_PCM_U8 : bits == 16 ? AV_CODEC_ID_PCM_S16LE : bits == 24 ? AV_CODEC_ID_PCM_S24LE
          : bits == 32 ? AV_CODEC_ID_PCM_S32LE : bits == 64 ? AV_CODEC_ID_PCM_S64LE : AV_CODEC_ID_NONE;
  else if (format_tag == 3)
    codec = bits == 32 ? AV_CODEC_ID_PCM_F32LE : bits == 64 ? AV_CODEC_ID_PCM_F64LE : AV_CODEC_ID_NONE;
  if (codec == AV_CODEC_ID_NONE || channels == 0 || sample_rate == 0 || sample_rate > INT32_MAX ||
      block_align != channels * (bits / 8) || byte_rate != static_cast<std::uint64_t>(sample_rate) * block_align ||
      static_cast<std::uint64_t>(byte_rate) * 8 > INT32_MAX)
    return std::nullopt;
  // Samples that begin like an S/PDIF burst (its sync words, as they lie in the file) are left to the
  // reader, which may take them for the compressed stream they carry.
  static const unsigned char kSpdifSync[] = {0x72, 0xF8, 0x1F, 0x4E};
  const unsigned char* look_end = b + std::min<std::size_t>(have, static_cast<std::size_t>(data_at) + kWavSampleLook);
  for (const unsigned char* p = b + data_at; p + sizeof kSpdifSync <= look_end; ++p) {
    p = static_cast<const unsigned char*>(std::memchr(p, kSpdifSync[0], static_cast<std::size_t>(look_end - p)));
    if (!p || p + sizeof kSpdifSync > look_end) break;
    if (std::memcmp(p, kSpdifSync, sizeof kSpdifSync) == 0) return std::nullopt;
  }
  if (bits == 16 && carries_compressed_audio(b + data_at, static_cast<std::size_t>(look_end - (b + data_at)))) return std::nullopt;
  const std::int64_t sample_count = static_cast<std::int64_t>(data_size * 8 / (static_cast<std::uint64_t>(channels) * bits));
  if (sample_count <= 0) return std::nullopt;
  const AVRational time_base{1, static_cast<int>(sample_rate)};
  const std::int64_t duration = av_rescale_q(sample_count, time_base, AV_TIME_BASE_Q);
  if (duration <= 0) return std::nullopt;
  PlainWav wav;
  wav.codec = avcodec_get_name(codec);
  wav.channels = channels;
  wav.sample_rate = sample_rate;
  wav.size = size;
  wav.duration = static_cast<double>(duration) / AV_TIME_BASE;
  wav.stream_duration = static_cast<double>(sample_count) * av_q2d(time_base);
  const double bit_rate = static_cast<double>(size) * 8.0 * AV_TIME_BASE / static_cast<double>(duration);
  if (bit_rate >= 1 && bit_rate <= static_cast<double>(INT64_MAX)) wav.bit_rate = static_cast<std::int64_t>(bit_rate);
  wav.stream_bit_rate = static_cast<std::uint64_t>(byte_rate) * 8;
  return wav;
}

// The document ffprobe gives of a plain WAV.
Json wav_document(const PlainWav& wav) {
  Json format = {{"format_name", "wav"}, {"nb_streams", 1}, {"duration", seconds_text(wav.duration)}, {"size", std::to_string(wav.size)}};
  if (wav.bit_rate > 0) format["bit_rate"] = std::to_string(wav.bit_rate);
  Json stream = {{"index", 0},
                 {"codec_type", "audio"},
                 {"codec_name", wav.codec},
                 {"disposition", {{"attached_pic", 0}}},
                 {"channels", wav.channels},
                 {"sample_rate", std::to_string(wav.sample_rate)},
                 {"avg_frame_rate", "0/0"},
                 {"r_frame_rate", "0/0"},
                 {"bit_rate", std::to_string(wav.stream_bit_rate)},
                 {"duration", seconds_text(wav.stream_duration)}};
  return Json{{"format", std::move(format)}, {"streams", Json::array({std::move(stream)})}, {"chapters", Json::array()}};
}

// The container whose signature the file starts with, or null.
const char* container_by_signature(const RegularFile& file) {
  char head[12] = {};
  if (::pread(file.fd(), head, sizeof head, 0) != static_cast<ssize_t>(sizeof head)) return nullptr;
  auto at = [&](std::size_t offset, const char* text) { return std::memcmp(head + offset, text, std::strlen(text)) == 0; };
  if (at(0, "RIFF") && at(8, "WAVE")) return "wav";
  if (at(0, "fLaC")) return "flac";
  if (at(0, "OggS")) return "ogg";
  if (at(0, "FORM") && (at(8, "AIFF") || at(8, "AIFC"))) return "aiff";
  return nullptr;
}


// --- a user's file, read through the descriptor that was checked ---------------------------------------

struct BoundedIo {
  BoundedRead read;
  AVIOContext* io = nullptr;
  BoundedIo(int fd, std::uint64_t size) : read{fd, static_cast<std::int64_t>(size)} {
    constexpr int kBuffer = 32768;
    auto* buffer = static_cast<unsigned char*>(av_malloc(kBuffer));
    if (buffer) io = avio_alloc_context(buffer, kBuffer, 0, &read, &BoundedRead::read, nullptr, &BoundedRead::seek);
    if (!io) av_free(buffer);
  }
  ~BoundedIo() {
    if (io) av_freep(&io->buffer);
    avio_context_free(&io);
  }
  BoundedIo(const BoundedIo&) = delete;
  BoundedIo& operator=(const BoundedIo&) = delete;
};

// Readers that follow the names a file holds: told apart from other refused content by a sentence.
bool is_playlist_reader(const char* name) {
  return av_match_list(name, "hls,dash,concat,webm_dash_manifest,imf", ',') > 0;
}

// The first of a reader's names ("mov" of "mov,mp4,m4a,3gp,3g2,mj2"), which -f takes.
std::string first_name(const char* names) {
  std::string all = names ? names : "";
  return all.substr(0, all.find(','));
}

}  // namespace

int BoundedRead::read(void* opaque, std::uint8_t* buf, int n) {
  auto* self = static_cast<BoundedRead*>(opaque);
  if (self->at >= self->size) return AVERROR_EOF;
  const std::size_t want = static_cast<std::size_t>(std::min<std::int64_t>(n, self->size - self->at));
  for (;;) {
    ssize_t got = ::pread(self->fd, buf, want, static_cast<off_t>(self->at));
    if (got > 0) {
      self->at += got;
      return static_cast<int>(got);
    }
    if (got == 0) return AVERROR_EOF;
    if (errno != EINTR) return AVERROR(errno);
  }
}

std::int64_t BoundedRead::seek(void* opaque, std::int64_t offset, int whence) {
  auto* self = static_cast<BoundedRead*>(opaque);
  whence &= ~AVSEEK_FORCE;
  if (whence == AVSEEK_SIZE) return self->size;
  std::int64_t to = whence == SEEK_SET ? offset : whence == SEEK_CUR ? self->at + offset : whence == SEEK_END ? self->size + offset : -1;
  if (to < 0) return AVERROR(EINVAL);
  self->at = to;
  return to;
}

const char* const kMediaDemuxers =
    "aac,ac3,aiff,amr,amrnb,amrwb,ape,apng,asf,au,av1,avi,caf,dsf,dts,dtshd,dv,eac3,flac,flv,live_flv,gif,gsm,h261,h263,h264,"
    "hevc,iff,ivf,loas,m4v,matroska,mjpeg,mlp,mov,mp3,mpc,mpc8,mpeg,mpegts,mpegvideo,mxf,nut,nuv,obu,ogg,oma,qcp,rm,shn,"
    "spdif,tak,truehd,tta,vc1,voc,w64,wav,wsd,wtv,wv,xwma,yuv4mpegpipe,bmp_pipe,gif_pipe,jpeg_pipe,png_pipe,tiff_pipe,"
    "webp_pipe";

MediaSource::MediaSource(const std::string& path, const CancelToken* cancel) : path_(path) {
  static std::once_flag quiet;
  std::call_once(quiet, [] { av_log_set_level(AV_LOG_QUIET); });
  file_ = std::make_shared<RegularFile>(path, RegularFile::Reads::at_offsets);
  if (!file_->ok()) throw CommandError{"Could not read " + path + ": " + file_->why() + "."};
  size_ = file_->size();
  if (auto why = not_stored_content(*file_)) throw CommandError{"Could not read " + path + ": " + *why + "."};
  BoundedIo in(file_->fd(), size_);
  if (!in.io) throw CommandError{"Could not read " + path + ": out of memory"};
  const AVInputFormat* format = nullptr;
  // The name lets the reader be told by the file's ending too, as when the program opens it.
  int rc = av_probe_input_buffer2(in.io, &format, ("file:" + path).c_str(), nullptr, 0, 0);
  if (cancel && cancel->cancelled()) throw CommandError{"Probe cancelled."};
  if (rc < 0 || !format) throw CommandError{"Could not read " + path + ": " + av_error_text(rc < 0 ? rc : AVERROR_INVALIDDATA)};
  if (std::string_view(format->name) == "image2") {
    // The image-sequence reader claims a picture by its name alone (a photo whose first kilobytes do not
    // show it whole scores lower by content); the picture is read by the reader its bytes call for.
    BoundedIo again(file_->fd(), size_);
    const AVInputFormat* by_content = nullptr;
    if (again.io && av_probe_input_buffer2(again.io, &by_content, "", nullptr, 0, 0) >= 0 && by_content) format = by_content;
  }
  if (is_playlist_reader(format->name)) throw CommandError{std::string(kPlaylistSentence) + ": " + path + "."};
  if (av_match_list(format->name, kMediaDemuxers, ',') <= 0)
    throw CommandError{"Could not read " + path + ": its content (" + std::string(format->long_name ? format->long_name : format->name) +
                       ") is not a recording this program reads."};
  demuxer_ = first_name(format->name);
}

std::vector<std::string> MediaSource::input_args() const {
  return {"-f", demuxer_, "-format_whitelist", kMediaDemuxers, "-protocol_whitelist", "file",
          "-i", "file:/dev/fd/" + std::to_string(kChildInputFd)};
}

std::optional<DeclaredCover> declared_cover(const MediaSource& source, const CancelToken* cancel) {
  static std::once_flag quiet;
  std::call_once(quiet, [] { av_log_set_level(AV_LOG_QUIET); });
  BoundedIo in(source.fd(), source.size());
  Interrupt interrupt{cancel, std::chrono::steady_clock::now() + kReadLimit};
  AVFormatContext* raw = avformat_alloc_context();
  if (!raw || !in.io) {
    avformat_free_context(raw);
    return std::nullopt;
  }
  raw->pb = in.io;
  raw->interrupt_callback = {&Interrupt::check, &interrupt};
  raw->format_whitelist = av_strdup(kMediaDemuxers);
  raw->protocol_whitelist = av_strdup("file");
  // Opening reads the container's header, which holds an attached picture's bytes; nothing is decoded.
  if (avformat_open_input(&raw, ("file:" + source.path()).c_str(), av_find_input_format(source.demuxer().c_str()), nullptr) < 0)
    return std::nullopt;  // `raw` is freed on failure; the conversion tells what is wrong with the file
  std::unique_ptr<AVFormatContext, void (*)(AVFormatContext*)> ctx(raw, [](AVFormatContext* c) { avformat_close_input(&c); });
  for (unsigned i = 0; i < ctx->nb_streams; ++i) {
    const AVStream* st = ctx->streams[i];
    if (st->codecpar->codec_type != AVMEDIA_TYPE_VIDEO) continue;
    if (!(st->disposition & AV_DISPOSITION_ATTACHED_PIC) || !st->attached_pic.data || st->attached_pic.size <= 0) return std::nullopt;
    auto header = read_picture_header(std::string_view(reinterpret_cast<const char*>(st->attached_pic.data),
                                                       static_cast<std::size_t>(st->attached_pic.size)));
    if (!header) return std::nullopt;
    DeclaredCover cover{header->width, header->height};
    // The decoders' own limit is on a side's length and on the frame's size in bytes.
    cover.too_large = pixel_limit_problem("", header->width, header->height).has_value() || header->width > INT_MAX ||
                      header->height > INT_MAX ||
                      av_image_check_size(static_cast<unsigned>(header->width), static_cast<unsigned>(header->height), 0, nullptr) < 0;
    return cover;
  }
  return std::nullopt;
}

namespace {

using FormatContext = std::unique_ptr<AVFormatContext, void (*)(AVFormatContext*)>;

// Why a read of `path` failed: the caller's cancel, the time limit, or libavformat's own words.
CommandError probe_failure(const std::string& path, const CancelToken* cancel, const Interrupt& interrupt, int rc) {
  if (cancel && cancel->cancelled()) return CommandError{"Probe cancelled."};
  if (interrupt.timed_out) return CommandError{"Reading " + path + " did not finish in time."};
  return CommandError{"Could not read " + path + ": " + av_error_text(rc)};
}

// The file opened by its reader (`demuxer`, or a guess when null), read through `in` and stopped by
// `interrupt`: only readers of media, and no other file opened on the file's word.
FormatContext open_probe_context(const std::string& path, const AVInputFormat* demuxer, BoundedIo& in, Interrupt& interrupt,
                                 const CancelToken* cancel) {
  AVFormatContext* raw = avformat_alloc_context();
  if (!raw || !in.io) {
    avformat_free_context(raw);
    throw CommandError{"Could not read " + path + ": out of memory"};
  }
  raw->pb = in.io;
  raw->interrupt_callback = {&Interrupt::check, &interrupt};
  raw->format_whitelist = av_strdup(kMediaDemuxers);
  raw->protocol_whitelist = av_strdup("file");
  // "file:" keeps a name like "http:x" or "-" a local file (the name only tells the reader its ending).
  // On failure the context is freed.
  int rc = avformat_open_input(&raw, ("file:" + path).c_str(), demuxer, nullptr);
  if (rc < 0) throw probe_failure(path, cancel, interrupt, rc);
  return FormatContext(raw, [](AVFormatContext* c) { avformat_close_input(&c); });
}

// Whether the file is a WAV of plain samples, every stream of it PCM.
bool plain_wav_streams(const AVFormatContext* ctx) {
  return ctx->iformat && std::strcmp(ctx->iformat->name, "wav") == 0 && ctx->nb_streams > 0 &&
         std::all_of(ctx->streams, ctx->streams + ctx->nb_streams, [](const AVStream* st) {
           return st->codecpar->codec_id >= AV_CODEC_ID_PCM_S16LE && st->codecpar->codec_id < AV_CODEC_ID_ADPCM_IMA_QT;
         });
}

// Whether a plain WAV's 16-bit samples carry a compressed stream: that is for the stream search to find.
bool wav_carries_stream(const AVFormatContext* ctx, int fd) {
  if (!std::any_of(ctx->streams, ctx->streams + ctx->nb_streams,
                   [](const AVStream* st) { return st->codecpar->codec_id == AV_CODEC_ID_PCM_S16LE; }))
    return false;
  std::vector<unsigned char> head(kWavHeadRoom + kWavSampleLook);
  const ssize_t got = ::pread(fd, head.data(), head.size(), 0);
  return got > 0 && carries_compressed_audio(head.data(), static_cast<std::size_t>(got));
}

// Whether every stream's header gives its length.
bool header_lengths_known(const AVFormatContext* ctx) {
  return std::all_of(ctx->streams, ctx->streams + ctx->nb_streams, [](const AVStream* st) {
    return st->duration != AV_NOPTS_VALUE && st->duration > 0 && st->time_base.num > 0 && st->time_base.den > 0;
  });
}

// A plain WAV's length and bit rate from its header, worked out as the stream search works them out
// from the stream.
void lengths_from_header(AVFormatContext* ctx) {
  std::int64_t longest = 0;
  for (unsigned i = 0; i < ctx->nb_streams; ++i)
    longest = std::max(longest, av_rescale_q(ctx->streams[i]->duration, ctx->streams[i]->time_base, AV_TIME_BASE_Q));
  ctx->duration = longest;
  std::int64_t bytes = ctx->pb ? avio_size(ctx->pb) : -1;
  if (bytes > 0) {
    double bit_rate = static_cast<double>(bytes) * 8.0 * AV_TIME_BASE / static_cast<double>(longest);
    if (bit_rate >= 0 && bit_rate <= static_cast<double>(INT64_MAX)) ctx->bit_rate = static_cast<std::int64_t>(bit_rate);
  }
}

// The stream search; returns libavformat's code. It decodes a cover picture to learn its size: one
// larger than a cover's usual size (a 12000 x 12000 PNG is half a gigabyte decoded) is left
// undecoded, its size unknown.
int search_streams(AVFormatContext* ctx) {
  std::vector<AVDictionary*> options(ctx->nb_streams, nullptr);
  for (unsigned i = 0; i < ctx->nb_streams; ++i)
    if (ctx->streams[i]->disposition & AV_DISPOSITION_ATTACHED_PIC) av_dict_set_int(&options[i], "max_pixels", kMaxCoverPixels, 0);
  int rc = avformat_find_stream_info(ctx, options.empty() ? nullptr : options.data());
  for (AVDictionary*& d : options) av_dict_free(&d);
  return rc;
}

// A carried stream's length, which the search works out from the header's sample rate as if it were
// samples (a third of a 448 kb/s AC-3 track's): its frames are counted instead, when every one is timed.
void count_carried_frames(AVFormatContext* ctx, const std::string& path, const CancelToken* cancel, const Interrupt& interrupt) {
  std::vector<std::int64_t> lengths(ctx->nb_streams, 0);
  bool every_frame_timed = true;
  std::unique_ptr<AVPacket, void (*)(AVPacket*)> packet(av_packet_alloc(), [](AVPacket* p) { av_packet_free(&p); });
  if (!packet) throw CommandError{"Could not read " + path + ": out of memory"};
  while (av_read_frame(ctx, packet.get()) >= 0) {
    if (packet->duration > 0 && packet->stream_index >= 0 && static_cast<unsigned>(packet->stream_index) < ctx->nb_streams)
      lengths[static_cast<std::size_t>(packet->stream_index)] += packet->duration;
    else every_frame_timed = false;
    av_packet_unref(packet.get());
  }
  if (cancel && cancel->cancelled()) throw CommandError{"Probe cancelled."};
  if (interrupt.timed_out) throw CommandError{"Reading " + path + " did not finish in time."};
  if (!every_frame_timed) return;
  std::int64_t longest = 0;
  for (unsigned i = 0; i < ctx->nb_streams; ++i) {
    if (lengths[i] <= 0) continue;
    ctx->streams[i]->duration = lengths[i];
    longest = std::max(longest, av_rescale_q(lengths[i], ctx->streams[i]->time_base, AV_TIME_BASE_Q));
  }
  if (longest > 0) ctx->duration = longest;
}

// What the opened file holds, its streams' codecs and lengths: from a plain WAV's header alone when it
// gives them, else by the stream search (cut short for a plain WAV, whose search reads up to a megabyte
// of samples looking for another codec inside them, which cost a conversion's check of its source more
// than a percent of the encode's processor time).
void read_stream_info(AVFormatContext* ctx, int fd, const std::string& path, const CancelToken* cancel, const Interrupt& interrupt) {
  const bool plain = plain_wav_streams(ctx);
  const bool carried = plain && wav_carries_stream(ctx, fd);
  // With the lengths in the header the search is left out altogether (opening a decoder to check the
  // codec cost more than twice the rest of reading a short sample).
  if (plain && !carried && header_lengths_known(ctx)) {
    lengths_from_header(ctx);
    return;
  }
  if (plain && !carried) ctx->probesize = 32;
  int rc = search_streams(ctx);
  if (rc < 0) throw probe_failure(path, cancel, interrupt, rc);
  if (carried) count_carried_frames(ctx, path, cancel, interrupt);
}

// The document's "format": the reader, stream count, length, size, bit rate and tags.
Json probe_format(const AVFormatContext* ctx) {
  Json format = {{"format_name", ctx->iformat ? ctx->iformat->name : ""}, {"nb_streams", ctx->nb_streams}};
  if (ctx->duration != AV_NOPTS_VALUE && ctx->duration > 0)
    format["duration"] = seconds_text(static_cast<double>(ctx->duration) / AV_TIME_BASE);
  if (ctx->pb) {
    std::int64_t size = avio_size(ctx->pb);
    if (size >= 0) format["size"] = std::to_string(size);
  }
  if (ctx->bit_rate > 0) format["bit_rate"] = std::to_string(ctx->bit_rate);
  Json tags = tags_of(ctx->metadata);
  if (!tags.empty()) format["tags"] = tags;
  return format;
}

// A video stream's picture: size, pixel format, transfer and field order, as ffprobe names them.
void probe_video_fields(const AVCodecParameters* par, Json& s) {
  s["width"] = par->width;
  s["height"] = par->height;
  if (const char* pix = av_get_pix_fmt_name(static_cast<AVPixelFormat>(par->format))) s["pix_fmt"] = pix;
  // The transfer characteristic (PQ "smpte2084" and HLG "arib-std-b67" mark HDR), as ffprobe names it;
  // left out when the stream does not say.
  if (par->color_trc != AVCOL_TRC_UNSPECIFIED)
    if (const char* trc = av_color_transfer_name(par->color_trc)) s["color_transfer"] = trc;
  // How the stream's fields lie, as ffprobe names it; left out when the stream does not say.
  switch (par->field_order) {
    case AV_FIELD_PROGRESSIVE: s["field_order"] = "progressive"; break;
    case AV_FIELD_TT: s["field_order"] = "tt"; break;
    case AV_FIELD_BB: s["field_order"] = "bb"; break;
    case AV_FIELD_TB: s["field_order"] = "tb"; break;
    case AV_FIELD_BT: s["field_order"] = "bt"; break;
    default: break;
  }
}

// One entry of the document's "streams": its kind, codec, cover mark, picture or sound, rates, length
// and tags.
Json probe_stream(const AVStream* st, unsigned i) {
  const AVCodecParameters* par = st->codecpar;
  const char* type = av_get_media_type_string(par->codec_type);
  Json s = {{"index", i},
            {"codec_type", type ? type : "unknown"},
            {"codec_name", avcodec_get_name(par->codec_id)},
            {"disposition", {{"attached_pic", (st->disposition & AV_DISPOSITION_ATTACHED_PIC) ? 1 : 0}}}};
  if (par->codec_type == AVMEDIA_TYPE_VIDEO) {
    probe_video_fields(par, s);
  } else if (par->codec_type == AVMEDIA_TYPE_AUDIO) {
    s["channels"] = par->ch_layout.nb_channels;
    s["sample_rate"] = std::to_string(par->sample_rate);
  }
  s["avg_frame_rate"] = rate_text(st->avg_frame_rate);
  s["r_frame_rate"] = rate_text(st->r_frame_rate);
  if (par->bit_rate > 0) s["bit_rate"] = std::to_string(par->bit_rate);
  if (st->duration != AV_NOPTS_VALUE && st->duration > 0)
    s["duration"] = seconds_text(static_cast<double>(st->duration) * av_q2d(st->time_base));
  Json stream_tags = tags_of(st->metadata);
  if (!stream_tags.empty()) s["tags"] = stream_tags;
  return s;
}

// The document's "chapters": each one's id, start, end and tags.
Json probe_chapters(const AVFormatContext* ctx) {
  Json chapters = Json::array();
  for (unsigned i = 0; i < ctx->nb_chapters; ++i) {
    const AVChapter* ch = ctx->chapters[i];
    Json c = {{"id", ch->id},
              {"start_time", seconds_text(static_cast<double>(ch->start) * av_q2d(ch->time_base))},
              {"end_time", seconds_text(static_cast<double>(ch->end) * av_q2d(ch->time_base))}};
    Json chapter_tags = tags_of(ch->metadata);
    if (!chapter_tags.empty()) c["tags"] = chapter_tags;
    chapters.push_back(std::move(c));
  }
  return chapters;
}

}  // namespace

Json probe_media(const std::string& path, const CancelToken* cancel, const char* container) {
  static std::once_flag quiet;
  std::call_once(quiet, [] { av_log_set_level(AV_LOG_QUIET); });
  if (container && std::strcmp(container, kContainerBySignature) == 0) {
    auto read = probe_by_signature(path, cancel);
    if (auto* plain = std::get_if<PlainWav>(&read)) return wav_document(*plain);
    return std::get<Json>(std::move(read));
  }
  // A pipe would block the open below for good, and a device never ends; the file is read through
  // the descriptor that was checked, no further than its size then.
  std::shared_ptr<RegularFile> file;
  std::optional<MediaSource> source;
  const AVInputFormat* demuxer = nullptr;
  if (container) {
    file = std::make_shared<RegularFile>(path, RegularFile::Reads::at_offsets);
    if (!file->ok()) throw CommandError{"Could not read " + path + ": " + file->why() + "."};
    if (std::strcmp(container, "wav") == 0)
      if (auto plain = plain_wav(*file)) {
        if (cancel && cancel->cancelled()) throw CommandError{"Probe cancelled."};
        return wav_document(*plain);
      }
    demuxer = av_find_input_format(container);
  } else {
    source.emplace(path, cancel);
    demuxer = av_find_input_format(source->demuxer().c_str());
  }
  const int fd = file ? file->fd() : source->fd();
  BoundedIo in(fd, file ? file->size() : source->size());
  Interrupt interrupt{cancel, std::chrono::steady_clock::now() + kReadLimit};
  FormatContext ctx = open_probe_context(path, demuxer, in, interrupt, cancel);
  read_stream_info(ctx.get(), fd, path, cancel, interrupt);
  if (cancel && cancel->cancelled()) throw CommandError{"Probe cancelled."};

  Json format = probe_format(ctx.get());
  Json streams = Json::array();
  for (unsigned i = 0; i < ctx->nb_streams; ++i) streams.push_back(probe_stream(ctx->streams[i], i));
  return {{"format", format}, {"streams", streams}, {"chapters", probe_chapters(ctx.get())}};
}

std::variant<PlainWav, Json> probe_by_signature(const std::string& path, const CancelToken* cancel) {
  // Guessing a container runs every known reader over the file's start, which costs more than
  // reading a short sample's header: the file is opened once for its signature and, when it is a
  // WAV of plain samples, its header.
  const char* named = nullptr;
  {
    RegularFile file(path, RegularFile::Reads::at_offsets);
    if (!file.ok()) throw CommandError{"Could not read " + path + ": " + file.why() + "."};
    named = container_by_signature(file);
    if (named && std::strcmp(named, "wav") == 0)
      if (auto plain = plain_wav(file)) {
        if (cancel && cancel->cancelled()) throw CommandError{"Probe cancelled."};
        return std::move(*plain);
      }
  }
  if (named) {
    try {
      return probe_media(path, cancel, named);
    } catch (const CommandError&) {
      if (cancel && cancel->cancelled()) throw;
    }
  }
  return probe_media(path, cancel);
}

}  // namespace sidecar
