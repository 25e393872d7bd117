#include "organize/video_keyframes.hpp"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/display.h>
#include <libavutil/pixdesc.h>
}

#include <algorithm>
#include <array>
#include <bit>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <memory>
#include <mutex>
#include <optional>

#include "common/av_owners.hpp"
#include "common/media_probe.hpp"
#include "organize/near_duplicates.hpp"

namespace organize {

using sidecar::Json;

namespace {

// Lengths agree within a second, or a thousandth of the longer (a re-encode or another container can
// end a frame or an audio packet later).
constexpr double kDurationSlack = 1.0;
constexpr double kDurationShare = 0.001;
// A frame is flat when its tiny grey picture spans no more than this (of 255): compression noise
// moves a flat frame's pixels by a few steps.
constexpr double kKeyframeFlatSpread = 10;
constexpr int kMinShowing = 4;
constexpr int kMaxDisagreeing = 1;
// Packets read from a seek point to the frame wanted, at most (a long stretch between key frames).
constexpr int kMaxPackets = 4000;
constexpr double kLongest = 1e7;  // seconds
// The time the opening, or the way to one frame, may take.
constexpr std::chrono::seconds kReadLimit{60};

double slack(double a, double b) { return std::max(kDurationSlack, kDurationShare * std::max(a, b)); }

// Stops a read on the caller's cancel, or when it takes too long (a stalled network share).
struct ReadGuard {
  const sidecar::CancelToken* cancel;
  std::chrono::steady_clock::time_point deadline;
  static int check(void* opaque) {
    auto* self = static_cast<ReadGuard*>(opaque);
    return (self->cancel && self->cancel->cancelled()) || std::chrono::steady_clock::now() > self->deadline;
  }
};

using FramePtr = sidecar::AvFramePtr;

struct Decoded {
  FramePtr frame;
  bool late = false;  // the first frame decoded already came after the target
};

// Decodes on from the key frame before `from` to the frame shown at `target` (both in the stream's
// time base), or to the last frame when the stream ends first. Until a second before the target,
// frames no other frame is built from are not decoded at all.
Decoded decode_to(AVFormatContext* fmt, AVCodecContext* dec, int stream, std::int64_t from, std::int64_t target,
                  std::int64_t second) {
  if (av_seek_frame(fmt, stream, from, AVSEEK_FLAG_BACKWARD) < 0) return {};
  avcodec_flush_buffers(dec);
  sidecar::AvPacketPtr packet(av_packet_alloc());
  FramePtr frame(av_frame_alloc()), last(av_frame_alloc());
  if (!packet || !frame || !last) return {};
  bool have = false, ended = false;
  for (int packets = 0; packets < kMaxPackets;) {
    if (!ended) {
      if (av_read_frame(fmt, packet.get()) < 0) {
        ended = true;
        avcodec_send_packet(dec, nullptr);
      } else {
        bool ours = packet->stream_index == stream;
        if (ours) {
          ++packets;
          const bool early = packet->pts != AV_NOPTS_VALUE && packet->pts < target - second;
          dec->skip_frame = early ? AVDISCARD_NONREF : AVDISCARD_DEFAULT;
          avcodec_send_packet(dec, packet.get());  // a damaged packet is passed over
        }
        av_packet_unref(packet.get());
        if (!ours) continue;
      }
    }
    int rc;
    while ((rc = avcodec_receive_frame(dec, frame.get())) == 0) {
      std::int64_t at = frame->best_effort_timestamp;
      av_frame_unref(last.get());
      av_frame_move_ref(last.get(), frame.get());
      if (at == AV_NOPTS_VALUE || at >= target) return {std::move(last), !have && at != AV_NOPTS_VALUE && at > target};
      have = true;
    }
    if (rc != AVERROR(EAGAIN) || ended) break;  // the end, or a decoder that cannot go on
  }
  return {have ? std::move(last) : nullptr, false};
}

// The frame shown at `target`. Some containers (transport streams) seek only roughly and may land
// past the point asked for: then the seek starts further back, up to about a minute.
FramePtr frame_at(AVFormatContext* fmt, AVCodecContext* dec, int stream, std::int64_t target, std::int64_t second) {
  std::int64_t back = 0;
  for (int tries = 0;; ++tries) {
    Decoded found = decode_to(fmt, dec, stream, target - back, target, second);
    if (!found.late || tries == 3) return std::move(found.frame);
    back = back ? back * 4 : second;
  }
}

// The frame as shown, turned `turns` quarter turns clockwise, as 9 x 8 grey averages (0 to 255, row
// by row), from its brightness (or from its red, green and blue for a frame stored that way); nothing
// for a layout that cannot be read here.
std::optional<std::array<double, 72>> grey_9x8(const AVFrame& frame, int turns) {
  const AVPixFmtDescriptor* desc = av_pix_fmt_desc_get(static_cast<AVPixelFormat>(frame.format));
  const int w = frame.width, h = frame.height;
  if (!desc || w < 1 || h < 1 || (desc->flags & (AV_PIX_FMT_FLAG_HWACCEL | AV_PIX_FMT_FLAG_BITSTREAM | AV_PIX_FMT_FLAG_FLOAT)))
    return std::nullopt;
  // A palette frame holds indices into 256 colours stored as 0xAARRGGBB.
  const bool palette = desc->flags & AV_PIX_FMT_FLAG_PAL;
  const auto* colours = reinterpret_cast<const std::uint32_t*>(frame.data[1]);
  if (palette && !colours) return std::nullopt;
  const bool rgb = !palette && (desc->flags & AV_PIX_FMT_FLAG_RGB);
  if (rgb && desc->nb_components < 3) return std::nullopt;
  auto luma = [](double r, double g, double b) { return 0.299 * r + 0.587 * g + 0.114 * b; };
  const double top = palette ? 255.0 : static_cast<double>((1u << desc->comp[0].depth) - 1);
  std::array<double, 72> sum{}, count{};
  std::vector<std::uint32_t> line[3];
  for (auto& l : line) l.resize(static_cast<std::size_t>(w));
  const std::uint8_t* data[4] = {frame.data[0], frame.data[1], frame.data[2], frame.data[3]};
  const bool sideways = turns % 2 == 1;
  const long shown_w = sideways ? h : w, shown_h = sideways ? w : h;
  // Where a stored pixel shows.
  auto cell_of = [&](long x, long y) {
    long sx = x, sy = y;
    if (turns == 1) sx = h - 1 - y, sy = x;
    if (turns == 2) sx = w - 1 - x, sy = h - 1 - y;
    if (turns == 3) sx = y, sy = w - 1 - x;
    return static_cast<std::size_t>(sy * 8 / shown_h * 9 + sx * 9 / shown_w);
  };
  // Some hundreds of rows are plenty for eight bands.
  const int step = std::max(1, h / 256);
  for (int y = 0; y < h; y += step) {
    for (int c = 0; c < (rgb ? 3 : 1); ++c)
      av_read_image_line2(line[c].data(), data, frame.linesize, desc, 0, y, c, w, 0, 4);
    for (int x = 0; x < w; ++x) {
      double v = static_cast<double>(line[0][x]);
      if (rgb) v = luma(line[0][x], line[1][x], line[2][x]);
      if (palette) {
        std::uint32_t c = colours[line[0][x] & 0xff];
        v = luma(c >> 16 & 0xff, c >> 8 & 0xff, c & 0xff);
      }
      std::size_t cell = cell_of(x, y);
      sum[cell] += v;
      count[cell] += 1;
    }
  }
  std::array<double, 72> grey{};
  for (std::size_t i = 0; i < 72; ++i) {
    if (count[i] == 0) return std::nullopt;  // fewer than 9 x 8 pixels
    grey[i] = sum[i] / count[i] * 255.0 / top;
  }
  return grey;
}

}  // namespace

Json VideoSignature::to_json() const {
  Json list = Json::array();
  for (std::uint64_t h : hashes) {
    char text[17];
    std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(h));
    list.push_back(text);
  }
  return {{"d", duration}, {"h", list}, {"p", plain}};
}

std::optional<VideoSignature> VideoSignature::from_json(const Json& j) {
  try {
    if (!j.is_object() || !j.contains("h")) return std::nullopt;
    VideoSignature s;
    s.duration = j.at("d").get<double>();
    s.plain = j.at("p").get<std::uint32_t>();
    for (const auto& h : j.at("h")) s.hashes.push_back(std::stoull(h.get<std::string>(), nullptr, 16));
    if (s.hashes.size() != static_cast<std::size_t>(kVideoFrames)) return std::nullopt;
    return s;
  } catch (const std::exception&) {
    return std::nullopt;  // written by another version of the engine: read the file again
  }
}

std::optional<VideoSignature> video_signature(const std::string& path, const sidecar::CancelToken* cancel) {
  static std::once_flag quiet;
  std::call_once(quiet, [] { av_log_set_level(AV_LOG_QUIET); });
  // Read through the descriptor that was checked, no further than its size then, by a reader of media
  // (a playlist, a pipe or a file of the system has no signature).
  std::optional<sidecar::MediaSource> source;
  try {
    source.emplace(path, cancel);
  } catch (const sidecar::CommandError&) {
    return std::nullopt;
  }
  sidecar::BoundedRead read{source->fd(), static_cast<std::int64_t>(source->size())};
  constexpr int kIoBuffer = 32768;
  auto* buffer = static_cast<unsigned char*>(av_malloc(kIoBuffer));
  std::unique_ptr<AVIOContext, void (*)(AVIOContext*)> io(
      buffer ? avio_alloc_context(buffer, kIoBuffer, 0, &read, &sidecar::BoundedRead::read, nullptr, &sidecar::BoundedRead::seek) : nullptr,
      [](AVIOContext* c) {
        if (c) av_freep(&c->buffer);
        avio_context_free(&c);
      });
  if (!io) {
    av_free(buffer);
    return std::nullopt;
  }
  ReadGuard guard{cancel, std::chrono::steady_clock::now() + kReadLimit};
  AVFormatContext* raw = avformat_alloc_context();
  if (!raw) return std::nullopt;
  raw->pb = io.get();
  raw->interrupt_callback = {&ReadGuard::check, &guard};
  raw->format_whitelist = av_strdup(sidecar::kMediaDemuxers);
  raw->protocol_whitelist = av_strdup("file");
  // "file:" keeps a name like "http:x" a local file (the name only tells the reader its ending). On
  // failure the context is freed.
  if (avformat_open_input(&raw, ("file:" + path).c_str(), av_find_input_format(source->demuxer().c_str()), nullptr) < 0) return std::nullopt;
  std::unique_ptr<AVFormatContext, void (*)(AVFormatContext*)> fmt(raw, [](AVFormatContext* c) { avformat_close_input(&c); });
  if (avformat_find_stream_info(fmt.get(), nullptr) < 0) return std::nullopt;
  int stream = -1;
  for (unsigned i = 0; i < fmt->nb_streams && stream < 0; ++i)
    if (fmt->streams[i]->codecpar->codec_type == AVMEDIA_TYPE_VIDEO && !(fmt->streams[i]->disposition & AV_DISPOSITION_ATTACHED_PIC))
      stream = static_cast<int>(i);
  if (stream < 0) return std::nullopt;
  AVStream* st = fmt->streams[stream];
  VideoSignature sig;
  if (fmt->duration != AV_NOPTS_VALUE && fmt->duration > 0) sig.duration = static_cast<double>(fmt->duration) / AV_TIME_BASE;
  else if (st->duration != AV_NOPTS_VALUE && st->duration > 0) sig.duration = static_cast<double>(st->duration) * av_q2d(st->time_base);
  // A length of years is a damaged header, not a video.
  if (!(sig.duration > 0) || sig.duration > kLongest) return std::nullopt;

  const AVCodec* codec = avcodec_find_decoder(st->codecpar->codec_id);
  if (!codec) return std::nullopt;
  sidecar::AvCodecPtr dec(avcodec_alloc_context3(codec));
  if (!dec || avcodec_parameters_to_context(dec.get(), st->codecpar) < 0) return std::nullopt;
  dec->thread_count = 1;  // videos are read several at a time already
  // The frames end up as 9 x 8 averages: smoothing block edges changes nothing that survives.
  dec->skip_loop_filter = AVDISCARD_ALL;
  if (avcodec_open2(dec.get(), codec, nullptr) < 0) return std::nullopt;
  for (std::size_t i = 0; i < fmt->nb_streams; ++i)
    if (static_cast<int>(i) != stream) fmt->streams[i]->discard = AVDISCARD_ALL;

  // A video recorded sideways is stored sideways and shown turned: hash it as shown, like a copy
  // whose frames were turned when it was re-encoded.
  int turns = 0;
  if (const auto* matrix = reinterpret_cast<const std::int32_t*>(av_stream_get_side_data(st, AV_PKT_DATA_DISPLAYMATRIX, nullptr))) {
    const double degrees = -av_display_rotation_get(matrix);
    if (std::isfinite(degrees)) turns = static_cast<int>(((std::lround(degrees / 90) % 4) + 4) % 4);
  }
  const std::int64_t start = st->start_time != AV_NOPTS_VALUE ? st->start_time : 0;
  const std::int64_t second = av_rescale_q(AV_TIME_BASE, AV_TIME_BASE_Q, st->time_base);
  for (int k = 0; k < kVideoFrames; ++k) {
    const double at = sig.duration * (k + 1) / (kVideoFrames + 1);
    const std::int64_t target = start + av_rescale_q(std::llround(at * AV_TIME_BASE), AV_TIME_BASE_Q, st->time_base);
    guard.deadline = std::chrono::steady_clock::now() + kReadLimit;
    FramePtr frame = frame_at(fmt.get(), dec.get(), stream, target, second);
    if (cancel && cancel->cancelled()) return std::nullopt;
    auto grey = frame ? grey_9x8(*frame, turns) : std::nullopt;
    if (!grey) return std::nullopt;
    sig.hashes.push_back(gradient_hash(*grey));
    auto [lo, hi] = std::minmax_element(grey->begin(), grey->end());
    if (*hi - *lo <= kKeyframeFlatSpread) sig.plain |= 1u << k;
  }
  return sig;
}

std::optional<double> video_similarity(const VideoSignature& a, const VideoSignature& b) {
  if (std::abs(a.duration - b.duration) > slack(a.duration, b.duration)) return std::nullopt;
  if (a.hashes.size() != b.hashes.size()) return std::nullopt;
  const int frames = static_cast<int>(a.hashes.size());
  const std::uint32_t all = frames >= 32 ? ~0u : (1u << frames) - 1;
  if (std::popcount(~a.plain & all) < kMinShowing || std::popcount(~b.plain & all) < kMinShowing) return std::nullopt;
  int disagreeing = 0, compared = 0, differing = 0;
  for (int k = 0; k < frames; ++k) {
    const bool flat_a = a.plain >> k & 1u, flat_b = b.plain >> k & 1u;
    if (flat_a && flat_b) continue;
    const int bits = flat_a != flat_b ? 64 : std::popcount(a.hashes[k] ^ b.hashes[k]);
    if (bits > kPictureMaxBits) {
      ++disagreeing;
      continue;
    }
    ++compared;
    differing += bits;
  }
  if (disagreeing > kMaxDisagreeing || compared < kMinShowing) return std::nullopt;
  return 1.0 - static_cast<double>(differing) / (64.0 * compared);
}

void join_similar_videos(const std::vector<std::size_t>& videos,
                         const std::vector<std::optional<VideoSignature>>& signatures,
                         const std::function<void(std::size_t, std::size_t)>& join,
                         const std::function<bool()>& cancelled) {
  // By length: each video is compared only with the following ones whose length is close enough.
  std::vector<std::size_t> order;
  for (std::size_t i : videos)
    if (signatures[i]) order.push_back(i);
  std::sort(order.begin(), order.end(), [&](std::size_t x, std::size_t y) { return signatures[x]->duration < signatures[y]->duration; });
  for (std::size_t x = 0; x < order.size() && !cancelled(); ++x) {
    const VideoSignature& a = *signatures[order[x]];
    for (std::size_t y = x + 1; y < order.size(); ++y) {
      const VideoSignature& b = *signatures[order[y]];
      if (b.duration - a.duration > slack(a.duration, b.duration)) break;
      if (video_similarity(a, b)) join(order[x], order[y]);
    }
  }
}

}  // namespace organize
