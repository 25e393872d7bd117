#include "organize/media_fact.hpp"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <optional>
#include <variant>

#include "common/av_owners.hpp"

#include "common/media_probe.hpp"
#include "host/text.hpp"

namespace organize {

using sidecar::CommandError;
using sidecar::Json;

namespace {

// How long the check of a file's end may read (a file on a stalled network share).
constexpr std::chrono::seconds kEndCheckLimit{30};
// How much of a file's end is decoded, and how far short of its header's length it may stop.
constexpr double kEndCheckSeconds = 3.0, kEndSlackSeconds = 1.0;

struct EndCheckStop {
  const sidecar::CancelToken* cancel;
  std::chrono::steady_clock::time_point deadline;
  static int check(void* opaque) {
    auto* self = static_cast<EndCheckStop*>(opaque);
    return (self->cancel && self->cancel->cancelled()) || std::chrono::steady_clock::now() > self->deadline ? 1 : 0;
  }
};

std::string clock_text(double seconds) {
  long s = static_cast<long>(std::max(0.0, seconds));
  char text[32];
  std::snprintf(text, sizeof text, "%ld:%02ld", s / 60, s % 60);
  return text;
}

std::uint32_t le32_at(const unsigned char* p) { return p[0] | p[1] << 8 | p[2] << 16 | static_cast<std::uint32_t>(p[3]) << 24; }

// A RIFF WAVE file whose data chunk says it holds more bytes than the file has: the seconds there are
// and the seconds the header gives. The reader takes the length from the bytes present, so the cut
// is seen here. Nothing for a header that gives no size (0 or all ones, as a stream writes it).
std::optional<std::pair<double, double>> wav_cut_short(int fd, std::uint64_t size) {
  unsigned char head[12];
  if (::pread(fd, head, sizeof head, 0) != static_cast<ssize_t>(sizeof head) || std::memcmp(head, "RIFF", 4) != 0 ||
      std::memcmp(head + 8, "WAVE", 4) != 0)
    return std::nullopt;
  std::uint64_t at = 12;
  std::uint32_t byte_rate = 0;
  for (int chunks = 0; chunks < 64 && at + 8 <= size; ++chunks) {
    unsigned char chunk[20];  // its id and size, and for "fmt " the byte rate at 8 bytes into its data
    const ssize_t got = ::pread(fd, chunk, sizeof chunk, static_cast<off_t>(at));
    if (got < 8) return std::nullopt;
    const std::uint32_t length = le32_at(chunk + 4);
    if (std::memcmp(chunk, "fmt ", 4) == 0 && got >= 20) byte_rate = le32_at(chunk + 8 + 8);
    if (std::memcmp(chunk, "data", 4) == 0) {
      if (byte_rate == 0 || length == 0 || length == 0xffffffffu) return std::nullopt;
      const std::uint64_t present = size - (at + 8);
      if (present >= length) return std::nullopt;
      return std::make_pair(static_cast<double>(present) / byte_rate, static_cast<double>(length) / byte_rate);
    }
    at += 8 + length + (length & 1);
  }
  return std::nullopt;
}

}  // namespace

Json media_fact(const Json& p) {
  Json fact = {{"audio", false}, {"video", false}};
  Json tags = Json::object();
  auto add_tags = [&](const Json& t) {
    if (!t.is_object()) return;
    for (const auto& [k, v] : t.items())
      if (v.is_string() && !tags.contains(host::ascii_lower(k))) tags[host::ascii_lower(k)] = v;
  };
  const Json& format = p.contains("format") ? p["format"] : Json::object();
  if (format.contains("tags")) add_tags(format["tags"]);
  auto as_number = [](const Json& v) -> std::optional<double> {
    try {
      if (v.is_string()) return std::stod(v.get<std::string>());
      if (v.is_number()) return v.get<double>();
    } catch (...) {
    }
    return std::nullopt;
  };
  if (format.contains("duration"))
    if (auto d = as_number(format["duration"])) fact["duration"] = *d;
  if (format.contains("bit_rate"))
    if (auto b = as_number(format["bit_rate"])) fact["bitRate"] = static_cast<std::int64_t>(*b);
  for (const auto& s : p.value("streams", Json::array())) {
    std::string type = s.value("codec_type", "");
    bool cover = s.contains("disposition") && s["disposition"].value("attached_pic", 0) == 1;
    if (type == "audio" && !fact["audio"].get<bool>()) {
      fact["audio"] = true;
      fact["codec"] = s.value("codec_name", "");
      if (s.contains("bit_rate"))
        if (auto b = as_number(s["bit_rate"])) fact["audioBitRate"] = static_cast<std::int64_t>(*b);
      if (s.contains("tags")) add_tags(s["tags"]);
      if (!fact.contains("bitRate") && s.contains("bit_rate"))
        if (auto b = as_number(s["bit_rate"])) fact["bitRate"] = static_cast<std::int64_t>(*b);
    } else if (type == "video" && !cover) {
      fact["video"] = true;
      fact["width"] = s.value("width", 0);
      fact["height"] = s.value("height", 0);
    }
  }
  fact["tags"] = tags;
  return fact;
}

Json probe_fact(const std::string& path, const sidecar::CancelToken* cancel) {
  try {
    auto read = sidecar::probe_by_signature(path, cancel);
    // A WAV of plain samples (a folder of samples holds thousands) has no tags and one stream: its
    // fact is made from its header's figures, as its document would give them.
    // Its members go in in their order, each at the end of the object (no temporaries, no search).
    if (const auto* wav = std::get_if<sidecar::PlainWav>(&read)) {
      Json fact = Json::object();
      auto& members = fact.get_ref<Json::object_t&>();
      members.emplace_hint(members.end(), "audio", true);
      members.emplace_hint(members.end(), "audioBitRate", static_cast<std::int64_t>(wav->stream_bit_rate));
      members.emplace_hint(members.end(), "bitRate", wav->bit_rate > 0 ? wav->bit_rate : static_cast<std::int64_t>(wav->stream_bit_rate));
      members.emplace_hint(members.end(), "codec", wav->codec);
      members.emplace_hint(members.end(), "duration", wav->duration);
      members.emplace_hint(members.end(), "tags", Json::object());
      members.emplace_hint(members.end(), "video", false);
      return fact;
    }
    return media_fact(std::get<Json>(read));
  } catch (const CommandError& e) {
    return {{"error", e.message}};
  }
}

std::optional<std::string> audio_damage(const std::string& path, const sidecar::CancelToken* cancel) {
  std::optional<sidecar::MediaSource> source;
  try {
    source.emplace(path, cancel);
  } catch (const CommandError& e) {
    if (cancel && cancel->cancelled()) return std::nullopt;
    return e.message;
  }
  if (source->demuxer() == "wav")
    if (auto cut = wav_cut_short(source->fd(), source->size()); cut && cut->first < cut->second - kEndSlackSeconds)
      return "The sound stops at " + clock_text(cut->first) + " of the " + clock_text(cut->second) + " its header gives: the file is cut short.";
  sidecar::BoundedRead read{source->fd(), static_cast<std::int64_t>(source->size())};
  constexpr int kBuffer = 32768;
  auto* buffer = static_cast<unsigned char*>(av_malloc(kBuffer));
  AVIOContext* io = buffer ? avio_alloc_context(buffer, kBuffer, 0, &read, &sidecar::BoundedRead::read, nullptr, &sidecar::BoundedRead::seek) : nullptr;
  if (!io) {
    av_free(buffer);
    return std::nullopt;
  }
  std::unique_ptr<AVIOContext, void (*)(AVIOContext*)> io_owner(io, [](AVIOContext* c) {
    av_freep(&c->buffer);
    avio_context_free(&c);
  });
  EndCheckStop stop{cancel, std::chrono::steady_clock::now() + kEndCheckLimit};
  AVFormatContext* raw = avformat_alloc_context();
  if (!raw) return std::nullopt;
  raw->pb = io;
  raw->interrupt_callback = {&EndCheckStop::check, &stop};
  raw->format_whitelist = av_strdup(sidecar::kMediaDemuxers);
  raw->protocol_whitelist = av_strdup("file");
  // On failure the context is freed; a file MediaSource took is one its reader opens.
  int rc = avformat_open_input(&raw, ("file:" + path).c_str(), av_find_input_format(source->demuxer().c_str()), nullptr);
  if (rc < 0) {
    if (EndCheckStop::check(&stop)) return std::nullopt;
    char why[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(rc, why, sizeof why);
    return std::string("Its header could not be read (") + why + ").";  // an MP4 whose index was never written
  }
  std::unique_ptr<AVFormatContext, void (*)(AVFormatContext*)> ctx(raw, [](AVFormatContext* c) { avformat_close_input(&c); });
  // The length the reader's header gives (FLAC's sample count, a WAV's data size, an MP4's track
  // length, an MP3's frame count); a length worked out from the bit rate is no promise to hold it to.
  int index = -1;
  for (unsigned i = 0; i < ctx->nb_streams && index < 0; ++i)
    if (ctx->streams[i]->codecpar->codec_type == AVMEDIA_TYPE_AUDIO && !(ctx->streams[i]->disposition & AV_DISPOSITION_ATTACHED_PIC))
      index = static_cast<int>(i);
  if (index < 0) return std::nullopt;
  AVStream* st = ctx->streams[index];
  if (st->duration == AV_NOPTS_VALUE || st->duration <= 0 || st->time_base.num <= 0 || st->time_base.den <= 0) return std::nullopt;
  const std::int64_t start = st->start_time == AV_NOPTS_VALUE ? 0 : st->start_time, end = start + st->duration;
  const AVCodec* codec = avcodec_find_decoder(st->codecpar->codec_id);
  if (!codec) return std::nullopt;
  sidecar::AvCodecPtr dec(avcodec_alloc_context3(codec));
  sidecar::AvFramePtr frame(av_frame_alloc());
  sidecar::AvPacketPtr packet(av_packet_alloc());
  if (!dec || !frame || !packet || avcodec_parameters_to_context(dec.get(), st->codecpar) < 0) return std::nullopt;
  dec->pkt_timebase = st->time_base;
  if (avcodec_open2(dec.get(), codec, nullptr) < 0) return std::nullopt;
  const std::int64_t tail = av_rescale_q(static_cast<std::int64_t>(kEndCheckSeconds * AV_TIME_BASE), AV_TIME_BASE_Q, st->time_base);
  // A seek the reader cannot make leaves it where it is, after the header: the file is read from there.
  if (end - tail > start) (void)av_seek_frame(ctx.get(), index, end - tail, AVSEEK_FLAG_BACKWARD);
  std::int64_t reached = AV_NOPTS_VALUE;
  auto take_frames = [&] {
    while (avcodec_receive_frame(dec.get(), frame.get()) == 0) {
      std::int64_t pts = frame->best_effort_timestamp != AV_NOPTS_VALUE ? frame->best_effort_timestamp : frame->pts;
      if (pts != AV_NOPTS_VALUE && frame->sample_rate > 0) {
        std::int64_t stop_at = pts + av_rescale_q(frame->nb_samples, AVRational{1, frame->sample_rate}, st->time_base);
        reached = reached == AV_NOPTS_VALUE ? stop_at : std::max(reached, stop_at);
      }
      av_frame_unref(frame.get());
    }
  };
  while (av_read_frame(ctx.get(), packet.get()) >= 0) {
    if (packet->stream_index == index) {
      (void)avcodec_send_packet(dec.get(), packet.get());  // a frame that does not decode adds no sound
      take_frames();
    }
    av_packet_unref(packet.get());
  }
  if (EndCheckStop::check(&stop)) return std::nullopt;  // cancelled or out of time: no verdict
  (void)avcodec_send_packet(dec.get(), nullptr);
  take_frames();
  const double stated = static_cast<double>(st->duration) * av_q2d(st->time_base);
  if (reached == AV_NOPTS_VALUE) return "No sound could be decoded from the end of its " + clock_text(stated) + ".";
  const double heard = static_cast<double>(reached - start) * av_q2d(st->time_base);
  if (heard >= stated - kEndSlackSeconds) return std::nullopt;
  return "The sound stops at " + clock_text(heard) + " of the " + clock_text(stated) + " its header gives: the file is cut short.";
}

}  // namespace organize
