#include "media_probe.hpp"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/avutil.h>
#include <libavutil/dict.h>
#include <libavutil/error.h>
}

#include <cstdio>
#include <memory>
#include <mutex>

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

}  // namespace

Json probe_media(const std::string& path, const char* container) {
  static std::once_flag quiet;
  std::call_once(quiet, [] { av_log_set_level(AV_LOG_QUIET); });
  AVFormatContext* raw = nullptr;
  const AVInputFormat* demuxer = container ? av_find_input_format(container) : nullptr;
  // "file:" keeps a name like "http:x" or "-" a local file.
  int rc = avformat_open_input(&raw, ("file:" + path).c_str(), demuxer, nullptr);
  if (rc < 0) throw CommandError{"Could not read " + path + ": " + av_error_text(rc)};
  std::unique_ptr<AVFormatContext, void (*)(AVFormatContext*)> ctx(raw, [](AVFormatContext* c) { avformat_close_input(&c); });
  rc = avformat_find_stream_info(ctx.get(), nullptr);
  if (rc < 0) throw CommandError{"Could not read " + path + ": " + av_error_text(rc)};

  Json format = {{"format_name", ctx->iformat ? ctx->iformat->name : ""}, {"nb_streams", ctx->nb_streams}};
  if (ctx->duration != AV_NOPTS_VALUE && ctx->duration > 0)
    format["duration"] = seconds_text(static_cast<double>(ctx->duration) / AV_TIME_BASE);
  if (ctx->bit_rate > 0) format["bit_rate"] = std::to_string(ctx->bit_rate);
  Json tags = tags_of(ctx->metadata);
  if (!tags.empty()) format["tags"] = tags;

  Json streams = Json::array();
  for (unsigned i = 0; i < ctx->nb_streams; ++i) {
    const AVStream* st = ctx->streams[i];
    const AVCodecParameters* par = st->codecpar;
    const char* type = av_get_media_type_string(par->codec_type);
    Json s = {{"index", i},
              {"codec_type", type ? type : "unknown"},
              {"codec_name", avcodec_get_name(par->codec_id)},
              {"disposition", {{"attached_pic", (st->disposition & AV_DISPOSITION_ATTACHED_PIC) ? 1 : 0}}}};
    if (par->codec_type == AVMEDIA_TYPE_AUDIO) {
      s["channels"] = par->ch_layout.nb_channels;
      s["sample_rate"] = std::to_string(par->sample_rate);
    }
    if (st->duration != AV_NOPTS_VALUE && st->duration > 0)
      s["duration"] = seconds_text(static_cast<double>(st->duration) * av_q2d(st->time_base));
    Json stream_tags = tags_of(st->metadata);
    if (!stream_tags.empty()) s["tags"] = stream_tags;
    streams.push_back(std::move(s));
  }
  return {{"format", format}, {"streams", streams}};
}

}  // namespace sidecar
