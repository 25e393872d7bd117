/*
 * Converts one audio file inside this process, using the FFmpeg libraries on an ffmpeg-style
 * argument list. The arguments are first parsed into a request, and whatever the code can't carry
 * out ends as Unsupported with a reason. The source is then opened and the encoder, muxer and
 * options are looked up, but the filter graph, encoder and output header wait for the first
 * decoded frame. From there data is pulled stage by stage: packet, decoded frame, filtered frame,
 * encoded packet, output descriptor. At the end of the source the stages are flushed in that same
 * order before the trailer is written.
 */
#include "audio_transcode.hpp"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavfilter/avfilter.h>
#include <libavfilter/buffersink.h>
#include <libavfilter/buffersrc.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/error.h>
#include <libavutil/log.h>
#include <libavutil/mathematics.h>
#include <libavutil/mem.h>
#include <libavutil/opt.h>
#include <libavutil/samplefmt.h>
}

#include <errno.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "av_owners.hpp"
#include "child_process.hpp"
#include "media_probe.hpp"
#include "regular_file.hpp"

namespace sidecar {

namespace {

using Outcome = AudioTranscodeResult::Outcome;

// The return value of av_strerror can be ignored: for a code it doesn't know, it still puts a
// generic message in the buffer.
std::string av_error_text(int code) {
  char buf[AV_ERROR_MAX_STRING_SIZE] = {0};
  av_strerror(code, buf, sizeof buf);
  return buf;
}

// --- what the arguments ask for -------------------------------------------------------------------

struct Request {
  // The path with any "file:" prefix removed.
  std::string input;
  bool audio_mapped = false;
  // These three have to agree: parse() refuses a picture mapping that lacks either the copy or the
  // attached-picture disposition.
  bool cover = false, cover_copy = false, cover_attached = false;
  bool copy_metadata = true;
  bool stream_tags_to_file = false;  // -map_metadata:g 0:s:a:0: the audio stream's tags as the file's too
  // Zero here and in `rate` means nothing was asked, and the filter graph then chooses from what
  // the encoder lists.
  int channels = 0;  // -ac
  int rate = 0;      // -ar
  std::string filters;
  AVSampleFormat sample_fmt = AV_SAMPLE_FMT_NONE;
  std::string encoder, muxer;
  std::optional<double> quality;  // -q:a
  // Kept in argument order. plan_output() sets them one after another, so the last value of a
  // repeated name wins.
  std::vector<std::pair<std::string, std::string>> options;  // the rest, for the encoder or the muxer
  // Only the presence of an output name is noted; the bytes go to the descriptor in the options,
  // whatever the name says.
  bool has_output = false;
};

// Accepts whole numbers from 1 to 10,000,000 and leaves `out` alone otherwise. "48000" gives
// 48000; "48k" fails because parsing stops at the k; a number too large for long comes back as the
// largest long and fails the upper limit.
bool positive_int(const std::string& text, int& out) {
  char* end = nullptr;
  long v = std::strtol(text.c_str(), &end, 10);
  if (text.empty() || !end || *end != '\0' || v <= 0 || v > 10'000'000) return false;
  out = static_cast<int>(v);
  return true;
}

// The option's name without an audio stream specifier ("b:a" -> "b"); empty when it names other streams.
std::string audio_option(const std::string& name) {
  // The split is at the first colon, so "b:a:1" leaves the specifier "a:1" and gives an empty
  // name, as "b:v" does. A name without a colon passes unchanged.
  auto colon = name.find(':');
  if (colon == std::string::npos) return name;
  std::string spec = name.substr(colon + 1);
  return spec == "a" || spec == "a:0" ? name.substr(0, colon) : std::string();
}

// The request the arguments make, or why they make none this code can carry out.
std::optional<std::string> parse(const std::vector<std::string>& args, Request& r) {
  // Apart from -y, each option takes exactly one value, which the loop consumes by moving `i` a
  // second time. A bare word met at the top of the loop can therefore only be the output name.
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a.empty() || a[0] != '-' || a == "-") {
      if (i + 1 != args.size()) return "an argument in the middle (" + a + ")";
      r.has_output = true;
      continue;
    }
    // Has to come before the check for a missing value, as this flag has none.
    if (a == "-y") continue;
    if (i + 1 >= args.size()) return "an option without its value (" + a + ")";
    const std::string& v = args[++i];
    // The value has already been consumed, so skipping here drops option and value together.
    if (a == "-filter_threads" || a == "-threads" || a == "-threads:a") continue;  // single-threaded here anyway
    // The checked input's own options (MediaSource::input_args): the source is read as it was checked.
    if (r.input.empty() && (a == "-f" || a == "-format_whitelist" || a == "-protocol_whitelist")) continue;
    if (a == "-i") {
      if (!r.input.empty()) return "a second input";
      // The prefix test turns "file:/a/b.flac" into "/a/b.flac". A lone "file:" leaves nothing and
      // is refused, as is a name holding "://".
      r.input = v.rfind("file:", 0) == 0 ? v.substr(5) : v;
      if (r.input.empty() || r.input.find("://") != std::string::npos) return "an input that is not a file";
    } else if (a == "-map") {
      if (v == "0:a:0") r.audio_mapped = true;
      else if (v == "0:v:0?") r.cover = true;
      else return "the mapping " + v;
    } else if (a == "-c:v" || a == "-codec:v" || a == "-vcodec") {
      if (v != "copy") return "a picture encoder";
      r.cover_copy = true;
    } else if (a == "-disposition:v:0") {
      if (v != "attached_pic") return "the picture disposition " + v;
      r.cover_attached = true;
    } else if (a == "-map_metadata") {
      if (v == "0") r.copy_metadata = true;
      else if (v == "-1") r.copy_metadata = false;
      else return "the metadata mapping " + v;
    } else if (a == "-map_metadata:g") {
      if (v != "0:s:a:0") return "the metadata mapping " + v;
      r.stream_tags_to_file = true;
    } else if (a == "-ac" || a == "-ac:a") {
      // Reading the number comes first, so the limit of 64 is compared with a value that was
      // really parsed.
      if (!positive_int(v, r.channels) || r.channels > 64) return "the channel count " + v;
    } else if (a == "-ar" || a == "-ar:a") {
      if (!positive_int(v, r.rate)) return "the sample rate " + v;
    } else if (a == "-af" || a == "-filter:a") {
      // A second chain is refused instead of quietly replacing the first.
      if (!r.filters.empty()) return "a second filter chain";
      r.filters = v;
    } else if (a == "-sample_fmt" || a == "-sample_fmt:a") {
      r.sample_fmt = av_get_sample_fmt(v.c_str());
      if (r.sample_fmt == AV_SAMPLE_FMT_NONE) return "the sample format " + v;
    } else if (a == "-c:a" || a == "-codec:a" || a == "-acodec") {
      r.encoder = v;
    } else if (a == "-f") {
      // Reached only once the input is known, because an -f before -i is skipped above; this one
      // names the output's format.
      r.muxer = v;
    } else if (a == "-q:a" || a == "-qscale:a" || a == "-aq") {
      char* end = nullptr;
      double q = std::strtod(v.c_str(), &end);
      // The range is written as a negated "inside" test so that NaN, which strtod accepts and
      // which fails every comparison, is refused too.
      if (v.empty() || !end || *end != '\0' || !(q > -100 && q < 1000)) return "the quality " + v;
      r.quality = q;
    } else if (a == "-b:a" || a == "-ab") {
      // "-ab" carries no stream specifier to strip, so both spellings are stored as "b". The value
      // stays text, and a suffix as in "192k" is left to the library's option parser.
      r.options.emplace_back("b", v);
    } else {
      // Only the shape of the name is judged here; whether an encoder or muxer knows it is settled
      // in plan_output().
      std::string name = audio_option(a.substr(1));
      if (name.empty()) return "the option " + a;
      r.options.emplace_back(name, v);
    }
  }
  // "copy" is refused as an encoder because the audio path here always decodes and encodes again.
  if (r.input.empty() || !r.audio_mapped || r.encoder.empty() || r.encoder == "copy" || r.muxer.empty() || !r.has_output)
    return "an incomplete command (input, audio mapping, encoder, muxer and output are all needed)";
  // With the mapping and only "-c:v copy", the test is true against false and the request is
  // refused. Copy and disposition without the mapping are refused as well.
  if (r.cover != (r.cover_copy && r.cover_attached)) return "a picture mapping without its copy and disposition";
  return std::nullopt;
}

// --- owners of the libraries' objects --------------------------------------------------------------

struct GraphFree {
  void operator()(AVFilterGraph* g) const { avfilter_graph_free(&g); }
};
// Closing the input leaves a caller-supplied I/O context alone, which is why that context has its
// own owner.
struct InputFree {
  void operator()(AVFormatContext* c) const { avformat_close_input(&c); }
};
// Frees the context and its streams but not `pb`, which belongs to a separate Io owner.
struct OutputFree {
  void operator()(AVFormatContext* c) const { avformat_free_context(c); }
};
// The buffer is freed through the context, not through the pointer first allocated, because the
// library may have replaced it. It must go first, as freeing the context doesn't free it.
struct IoFree {
  void operator()(AVIOContext* io) const {
    if (io) av_freep(&io->buffer);
    avio_context_free(&io);
  }
};
struct InOutFree {
  void operator()(AVFilterInOut* p) const { avfilter_inout_free(&p); }
};

using Codec = AvCodecPtr;
using Frame = AvFramePtr;
using Packet = AvPacketPtr;
using Graph = std::unique_ptr<AVFilterGraph, GraphFree>;
using Io = std::unique_ptr<AVIOContext, IoFree>;

// --- the files, through their descriptors ----------------------------------------------------------

constexpr int kIoBuffer = 32768;

// Loops until the whole block is written, since write() may take only part of it. An interrupted
// call is repeated, and a write that takes nothing becomes an I/O error instead of an endless
// loop.
int fd_write(void* opaque, std::uint8_t* buf, int size) {  // the library's type: the bytes are only read
  int fd = *static_cast<int*>(opaque);
  int done = 0;
  while (done < size) {
    ssize_t n = ::write(fd, buf + done, static_cast<std::size_t>(size - done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return n < 0 ? AVERROR(errno) : AVERROR(EIO);
    done += static_cast<int>(n);
  }
  return done;
}

// Gives the muxer random access, which many formats need to go back and complete their header.
std::int64_t fd_seek(void* opaque, std::int64_t offset, int whence) {
  int fd = *static_cast<int*>(opaque);
  // A size query, not a move: the file position stays where it is.
  if (whence & AVSEEK_SIZE) {
    struct stat st{};
    return ::fstat(fd, &st) == 0 ? static_cast<std::int64_t>(st.st_size) : AVERROR(errno);
  }
  // AVSEEK_FORCE is a library hint that lseek() would not understand, so it is masked out of
  // `whence`.
  off_t at = ::lseek(fd, static_cast<off_t>(offset), whence & ~AVSEEK_FORCE);
  return at < 0 ? AVERROR(errno) : static_cast<std::int64_t>(at);
}

// The context keeps the pointer `fd`, not the number, so the int must outlive it. The buffer comes
// from av_malloc because the library may reallocate or free it; if no context is made, nobody owns
// it yet and it is freed here.
Io fd_io(int* fd) {  // an output
  auto* buffer = static_cast<unsigned char*>(av_malloc(kIoBuffer));
  if (!buffer) return nullptr;
  AVIOContext* io = avio_alloc_context(buffer, kIoBuffer, 1, fd, nullptr, fd_write, fd_seek);
  if (!io) av_free(buffer);
  return Io(io);
}

// The library polls check() during its own longer work on the input and gives up when it returns
// 1. Without a cancel token it keeps returning 0.
struct Interrupt {
  const CancelToken* cancel;
  static int check(void* opaque) {
    const auto* self = static_cast<const Interrupt*>(opaque);
    return self->cancel && self->cancel->cancelled() ? 1 : 0;
  }
};

// "a|b|c" of a list the library ends with `end`.
template <typename T, typename Text>
std::string joined(const T* list, T end, Text text) {
  // A null list gives an empty string, which later means "no restriction". The sample rates 44100,
  // 48000 and the closing 0 give "44100|48000".
  std::string out;
  for (; list && *list != end; ++list) {
    if (!out.empty()) out += '|';
    out += text(*list);
  }
  return out;
}

// Gives the library's name for a layout, such as "stereo", or an empty string when it can't be
// described.
std::string layout_text(const AVChannelLayout& layout) {
  char buf[128] = {0};
  if (av_channel_layout_describe(&layout, buf, sizeof buf) < 0) return {};
  return buf;
}

// --- the conversion ----------------------------------------------------------------------------------

class Transcoder {
 public:
  // Both arguments are kept by reference and must outlive the object. One object serves one
  // conversion: run() doesn't reset the streams, counters or timestamps it leaves behind.
  Transcoder(const Request& r, const AudioTranscodeOptions& o) : r_(r), o_(o), interrupt_{o.cancel} {}

  // The helpers return an empty optional to go on and a filled one to end the run, so the first
  // reason met becomes the result.
  AudioTranscodeResult run() {
    if (auto why = open_input()) return *why;
    if (auto why = plan_output()) return *why;
    Packet packet(av_packet_alloc());
    Frame frame(av_frame_alloc());
    if (!packet || !frame) return failed("out of memory");
    for (;;) {
      if (auto stop = stopped()) return *stop;
      int rc = av_read_frame(in_.get(), packet.get());
      if (rc == AVERROR_EOF) break;
      if (rc < 0) return failed("reading the source: " + av_error_text(rc));
      const int index = packet->stream_index;
      if (index == audio_in_->index) {
        // A packet that does not decode is left out and the rest goes on, as ffmpeg does; a source
        // that is mostly such packets fails below.
        rc = avcodec_send_packet(decoder_.get(), packet.get());
        // The decoder keeps its own reference to the data it needs, so the packet can be emptied
        // for the next read.
        av_packet_unref(packet.get());
        decode_error_ = rc < 0 && rc != AVERROR(EAGAIN) ? rc : 0;
        if (decode_error_) last_decode_error_ = decode_error_;
        if (!decode_error_)
          if (auto why = drain_decoder(frame.get())) return *why;
        // Counted after draining, because drain_decoder() may also set the error. Each packet
        // lands in one of the two counters.
        ++(decode_error_ ? packets_bad_ : packets_good_);
      } else if (cover_in_ && index == cover_in_->index) {
        if (auto why = write_cover(packet.get())) return *why;
      } else {
        av_packet_unref(packet.get());
      }
    }
    if (auto stop = stopped()) return *stop;
    // The null packet tells the decoder that the input is over, so it hands out the frames it was
    // still holding back.
    if (int rc = avcodec_send_packet(decoder_.get(), nullptr); rc < 0) return failed("decoding: " + av_error_text(rc));
    // Cleared so that an error left by the last packet isn't counted a second time for the flush.
    decode_error_ = 0;
    if (auto why = drain_decoder(frame.get())) return *why;
    if (decode_error_) ++packets_bad_;
    // Fails once more than a third of the packets are bad. One of three passes, as 3 is not more
    // than 3; two of five fail, as 6 is more than 5.
    if (packets_bad_ > 0 && packets_bad_ * 3 > packets_good_ + packets_bad_)
      return failed("decoding: " + std::to_string(packets_bad_) + " of " + std::to_string(packets_good_ + packets_bad_) +
                    " packets could not be decoded (" + av_error_text(last_decode_error_) + ")");
    // The graph is built from the first usable frame. Without one, the encoder, the output and the
    // filter source used below don't exist either.
    if (!graph_) return failed("the source holds no sound that could be decoded");
    // The null frame ends the graph's input. Each stage must be flushed and drained before the
    // next is told to end, or the sound still held in the filters would be lost.
    if (int rc = av_buffersrc_add_frame(source_, nullptr); rc < 0) return failed("filtering: " + av_error_text(rc));
    if (auto why = drain_graph()) return *why;
    if (int rc = avcodec_send_frame(encoder_.get(), nullptr); rc < 0) return failed("encoding: " + av_error_text(rc));
    if (auto why = drain_encoder()) return *why;
    if (int rc = av_write_trailer(out_.get()); rc < 0) return failed("writing the output: " + av_error_text(rc));
    // Writes are buffered, so a failed one may only show in the I/O context's error field.
    if (out_io_ && out_io_->error < 0) return failed("writing the output: " + av_error_text(out_io_->error));
    if (o_.on_progress) o_.on_progress(1.0);
    return {Outcome::Done, {}};
  }

 private:
  static AudioTranscodeResult failed(std::string why) { return {Outcome::Failed, std::move(why)}; }
  static AudioTranscodeResult unsupported(std::string why) { return {Outcome::Unsupported, std::move(why)}; }

  // An empty result means go on. The cancel token is asked first, and a true answer from the pause
  // callback also counts as a cancel.
  std::optional<AudioTranscodeResult> stopped() {
    if (o_.cancel && o_.cancel->cancelled()) return AudioTranscodeResult{Outcome::Cancelled, {}};
    if (o_.wait_while_paused && o_.wait_while_paused()) return AudioTranscodeResult{Outcome::Cancelled, {}};
    return std::nullopt;
  }

  // On success the demuxer, the chosen streams and an opened decoder are ready. The output isn't
  // touched here.
  std::optional<AudioTranscodeResult> open_input() {
    // Checked once and read through that descriptor, no further than its size then, by the reader of
    // media its content asks for (never one that opens other files on the file's word).
    // A child's name of the checked input ("/dev/fd/4") names another file in this process: the
    // source the caller checked is read instead.
    const MediaSource* source = o_.input;
    // Without a checked source the named file is opened here and held in `file_`, so its
    // descriptor lasts as long as the reader does.
    if (!source) {
      if (r_.input == "/dev/fd/" + std::to_string(kChildInputFd)) return unsupported("the checked input, which was not given");
      try {
        file_.emplace(r_.input);
      } catch (const CommandError& e) {
        return failed(e.message);
      }
      source = &*file_;
    }
    // A member, not a local, because the I/O context keeps its address for every later read and
    // seek.
    in_read_ = BoundedRead{source->fd(), static_cast<std::int64_t>(source->size())};
    if (auto* buffer = static_cast<unsigned char*>(av_malloc(kIoBuffer))) {
      in_io_.reset(avio_alloc_context(buffer, kIoBuffer, 0, &in_read_, &BoundedRead::read, nullptr, &BoundedRead::seek));
      if (!in_io_) av_free(buffer);
    }
    AVFormatContext* raw = avformat_alloc_context();
    if (!in_io_ || !raw) {
      avformat_free_context(raw);
      return failed("out of memory");
    }
    // Set before opening, so the library reads through this context instead of opening the name
    // itself.
    raw->pb = in_io_.get();
    raw->interrupt_callback = {&Interrupt::check, &interrupt_};
    // Duplicated because the format context frees these strings itself.
    raw->format_whitelist = av_strdup(kMediaDemuxers);
    raw->protocol_whitelist = av_strdup("file");
    // The name lets the container be told by its ending too, as when the program opens it.
    int rc = avformat_open_input(&raw, ("file:" + source->path()).c_str(), av_find_input_format(source->demuxer().c_str()), nullptr);
    if (rc < 0) return failed("opening the source: " + av_error_text(rc));  // `raw` is freed on failure
    in_.reset(raw);
    if ((rc = avformat_find_stream_info(in_.get(), nullptr)) < 0) return failed("reading the source's streams: " + av_error_text(rc));
    if (o_.cancel && o_.cancel->cancelled()) return AudioTranscodeResult{Outcome::Cancelled, {}};
    for (unsigned i = 0; i < in_->nb_streams; ++i) {
      AVStream* s = in_->streams[i];
      // Takes the first audio stream, and the first video stream only if a cover was asked for. A
      // missing cover is no error, as the mapping "0:v:0?" is optional.
      if (!audio_in_ && s->codecpar->codec_type == AVMEDIA_TYPE_AUDIO) audio_in_ = s;
      else if (r_.cover && !cover_in_ && s->codecpar->codec_type == AVMEDIA_TYPE_VIDEO) cover_in_ = s;
    }
    if (!audio_in_) return failed("the source has no audio stream");
    // A moving picture in place of a cover: the program copies all its frames, which is not done here.
    if (cover_in_ && !(cover_in_->disposition & AV_DISPOSITION_ATTACHED_PIC)) return unsupported("a video stream in place of a cover");
    // Lets the demuxer drop the packets of unused streams instead of delivering them.
    for (unsigned i = 0; i < in_->nb_streams; ++i)
      if (in_->streams[i] != audio_in_ && in_->streams[i] != cover_in_) in_->streams[i]->discard = AVDISCARD_ALL;
    if (in_->start_time != AV_NOPTS_VALUE) source_start_ = in_->start_time;
    // The container's duration counts microseconds: 180,500,000 gives 180.5 seconds. If neither
    // duration is known, the length stays negative and only the final progress report is made.
    if (in_->duration > 0) length_s_ = static_cast<double>(in_->duration) / AV_TIME_BASE;
    else if (audio_in_->duration > 0) length_s_ = static_cast<double>(audio_in_->duration) * av_q2d(audio_in_->time_base);

    const AVCodec* codec = avcodec_find_decoder(audio_in_->codecpar->codec_id);
    if (!codec) return failed("no decoder for the source's codec");
    decoder_.reset(avcodec_alloc_context3(codec));
    if (!decoder_) return failed("out of memory");
    if ((rc = avcodec_parameters_to_context(decoder_.get(), audio_in_->codecpar)) < 0) return failed("decoder: " + av_error_text(rc));
    // Tells the decoder the unit of the packet timestamps, which it can't learn from the codec
    // parameters.
    decoder_->pkt_timebase = audio_in_->time_base;
    decoder_->thread_count = 1;
    if ((rc = avcodec_open2(decoder_.get(), codec, nullptr)) < 0) return failed("opening the decoder: " + av_error_text(rc));
    return std::nullopt;
  }

  // Checks the encoder, the muxer and every option before a byte is written.
  std::optional<AudioTranscodeResult> plan_output() {
    encoder_codec_ = avcodec_find_encoder_by_name(r_.encoder.c_str());
    if (!encoder_codec_ || encoder_codec_->type != AVMEDIA_TYPE_AUDIO) return unsupported("the encoder " + r_.encoder);
    muxer_ = av_guess_format(r_.muxer.c_str(), nullptr, nullptr);
    if (!muxer_) return unsupported("the muxer " + r_.muxer);
    const AVClass* codec_class = avcodec_get_class();
    const AVClass* format_class = avformat_get_class();
    // The encoder is asked before the muxer, so a name known to both goes to the encoder. A name
    // neither knows ends the run before anything is written.
    for (const auto& [name, value] : r_.options) {
      auto in_class = [&name = name](const AVClass* const* c) {
        // The search runs on a class description and not on a live object, which is what the
        // fake-object flag says; no encoder has been opened yet.
        return c && *c && av_opt_find(const_cast<const AVClass**>(c), name.c_str(), nullptr, 0, AV_OPT_SEARCH_FAKE_OBJ);
      };
      if (in_class(&codec_class) || in_class(&encoder_codec_->priv_class)) av_dict_set(&encoder_opts_, name.c_str(), value.c_str(), 0);
      else if (in_class(&format_class) || in_class(&muxer_->priv_class)) av_dict_set(&muxer_opts_, name.c_str(), value.c_str(), 0);
      else return unsupported("the option -" + name);
    }
    return std::nullopt;
  }

  // The graph and the encoder, from the first decoded frame (as the program does: a decoder may learn
  // the stream's true rate and layout only then), and the output's header.
  std::optional<AudioTranscodeResult> start(const AVFrame* first) {
    // Format, rate and layout are remembered because the graph is built for them; drain_decoder()
    // compares later frames against them.
    in_format_ = static_cast<AVSampleFormat>(first->format);
    in_rate_ = first->sample_rate;
    av_channel_layout_uninit(&in_layout_);
    if (first->ch_layout.order == AV_CHANNEL_ORDER_UNSPEC || first->ch_layout.nb_channels <= 0) {
      if (first->ch_layout.nb_channels <= 0) return failed("the source gives no channel count");
      // Only a channel count is known, so the library's usual layout for it is taken, for example
      // stereo for two.
      av_channel_layout_default(&in_layout_, first->ch_layout.nb_channels);
    } else if (av_channel_layout_copy(&in_layout_, &first->ch_layout) < 0) {
      return failed("out of memory");
    }
    if (in_rate_ <= 0 || in_format_ == AV_SAMPLE_FMT_NONE) return failed("the source gives no sample rate or format");

    graph_.reset(avfilter_graph_alloc());
    if (!graph_) return failed("out of memory");
    graph_->nb_threads = 1;
    const char* format_name = av_get_sample_fmt_name(in_format_);
    // Describes the incoming frames to the graph. For 16-bit interleaved stereo at 44100 Hz this
    // is "time_base=1/44100:sample_rate=44100:sample_fmt=s16:channel_layout=stereo".
    std::string src_args = "time_base=1/" + std::to_string(in_rate_) + ":sample_rate=" + std::to_string(in_rate_) +
                           ":sample_fmt=" + (format_name ? format_name : "") + ":channel_layout=" + layout_text(in_layout_);
    int rc = avfilter_graph_create_filter(&source_, avfilter_get_by_name("abuffer"), "in", src_args.c_str(), nullptr, graph_.get());
    if (rc < 0) return failed("filter source: " + av_error_text(rc));
    if ((rc = avfilter_graph_create_filter(&sink_, avfilter_get_by_name("abuffersink"), "out", nullptr, nullptr, graph_.get())) < 0)
      return failed("filter sink: " + av_error_text(rc));

    // What the encoder takes: the asked format, rate and channels, else the encoder's own lists (the
    // graph picks from them what is nearest to the source).
    std::string fmts = r_.sample_fmt != AV_SAMPLE_FMT_NONE ? av_get_sample_fmt_name(r_.sample_fmt)
                                                           : joined(encoder_codec_->sample_fmts, AV_SAMPLE_FMT_NONE, [](AVSampleFormat f) {
                                                               const char* n = av_get_sample_fmt_name(f);
                                                               return std::string(n ? n : "");
                                                             });
    std::string rates = r_.rate > 0 ? std::to_string(r_.rate)
                                    : joined(encoder_codec_->supported_samplerates, 0, [](int v) { return std::to_string(v); });
    std::string layouts;
    if (r_.channels > 0) {
      AVChannelLayout l{};
      av_channel_layout_default(&l, r_.channels);
      layouts = layout_text(l);
      av_channel_layout_uninit(&l);
    } else {
      // The encoder's list ends with an entry of zero channels; a null list means it names no
      // layouts.
      for (const AVChannelLayout* l = encoder_codec_->ch_layouts; l && l->nb_channels; ++l) {
        if (!layouts.empty()) layouts += '|';
        layouts += layout_text(*l);
      }
    }
    std::string aformat;
    auto add = [&](const char* key, const std::string& v) {
      // An empty value is left out altogether, which leaves that property unrestricted.
      if (v.empty()) return;
      if (!aformat.empty()) aformat += ':';
      aformat.append(key).append("=").append(v);
    };
    add("sample_fmts", fmts);
    add("sample_rates", rates);
    add("channel_layouts", layouts);
    // The caller's filters run first and the format step last, so the encoder gets an accepted
    // format whatever the filters put out. "volume=0.5" with s16 at 44100 Hz and no layouts gives
    // "volume=0.5,aformat=sample_fmts=s16:sample_rates=44100".
    std::string chain = r_.filters;
    if (!aformat.empty()) {
      if (!chain.empty()) chain += ',';
      chain.append("aformat=").append(aformat);
    }
    // The parser needs at least one filter, so an empty chain becomes one that passes sound
    // through unchanged.
    if (chain.empty()) chain = "anull";

    std::unique_ptr<AVFilterInOut, InOutFree> outputs(avfilter_inout_alloc()), inputs(avfilter_inout_alloc());
    if (!outputs || !inputs) return failed("out of memory");
    // The names are seen from outside the chain: the source's output feeds the chain's open "in",
    // and the chain's "out" feeds the sink.
    outputs->name = av_strdup("in");
    outputs->filter_ctx = source_;
    inputs->name = av_strdup("out");
    inputs->filter_ctx = sink_;
    if (!outputs->name || !inputs->name) return failed("out of memory");
    // The parser takes over both lists and may change the pointers, so ownership leaves the smart
    // pointers here and whatever remains is freed by hand.
    AVFilterInOut* ins = inputs.release();
    AVFilterInOut* outs = outputs.release();
    rc = avfilter_graph_parse_ptr(graph_.get(), chain.c_str(), &ins, &outs, nullptr);
    avfilter_inout_free(&ins);
    avfilter_inout_free(&outs);
    if (rc < 0) return failed("the filter chain: " + av_error_text(rc));
    // Formats are negotiated in this step, so the sink can be asked for its format, rate and
    // layout only afterwards.
    if ((rc = avfilter_graph_config(graph_.get(), nullptr)) < 0) return failed("setting up the filters: " + av_error_text(rc));

    encoder_.reset(avcodec_alloc_context3(encoder_codec_));
    if (!encoder_) return failed("out of memory");
    // Taken from the sink and not from the request, since the graph made the final choice and its
    // frames are what the encoder will get.
    encoder_->sample_fmt = static_cast<AVSampleFormat>(av_buffersink_get_format(sink_));
    encoder_->sample_rate = av_buffersink_get_sample_rate(sink_);
    if ((rc = av_buffersink_get_ch_layout(sink_, &encoder_->ch_layout)) < 0) return failed("filter output: " + av_error_text(rc));
    encoder_->time_base = AVRational{1, encoder_->sample_rate};
    // Plain conversions keep the source's sample size (a 24-bit source stays 24-bit in FLAC).
    if (r_.filters.empty())
      encoder_->bits_per_raw_sample = std::min(decoder_->bits_per_raw_sample, av_get_bytes_per_sample(encoder_->sample_fmt) * 8);
    if (r_.quality) {
      encoder_->flags |= AV_CODEC_FLAG_QSCALE;
      // The library expects quality in its lambda unit, 118 per step: a quality of 2 becomes 236,
      // and 2.5 becomes 295.
      encoder_->global_quality = static_cast<int>(FF_QP2LAMBDA * *r_.quality);
    }
    encoder_->thread_count = 1;
    // Some containers keep the codec's header in their own header. The encoder must know this
    // before it is opened.
    if (muxer_->flags & AVFMT_GLOBALHEADER) encoder_->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    AVDictionary* opts = nullptr;
    // Opening removes the options it used from the dictionary, so a copy is passed and anything
    // left in it was not understood.
    av_dict_copy(&opts, encoder_opts_, 0);
    rc = avcodec_open2(encoder_.get(), encoder_codec_, &opts);
    const bool leftover = av_dict_count(opts) > 0;
    av_dict_free(&opts);
    if (rc < 0) return failed("opening the encoder: " + av_error_text(rc));
    if (leftover) return unsupported("an encoder option it does not take");
    // Encoders with a fixed frame size accept only full frames, except for the last. The size is
    // known after opening, and the sink then regroups samples to fit it.
    if (!(encoder_codec_->capabilities & AV_CODEC_CAP_VARIABLE_FRAME_SIZE) && encoder_->frame_size > 0)
      av_buffersink_set_frame_size(sink_, static_cast<unsigned>(encoder_->frame_size));

    AVFormatContext* oc = nullptr;
    if ((rc = avformat_alloc_output_context2(&oc, muxer_, nullptr, nullptr)) < 0 || !oc) return failed("the muxer: " + av_error_text(rc));
    out_.reset(oc);
    // Copied to a member because the I/O context keeps the address of the number.
    out_fd_ = o_.output_fd;
    out_io_ = fd_io(&out_fd_);
    if (!out_io_) return failed("out of memory");
    out_->pb = out_io_.get();
    if (r_.copy_metadata) av_dict_copy(&out_->metadata, in_->metadata, 0);
    // The file's own tags first, as ffmpeg maps them in the order given and keeps the first of a name.
    if (r_.stream_tags_to_file) av_dict_copy(&out_->metadata, audio_in_->metadata, AV_DICT_DONT_OVERWRITE);
    copy_chapters();

    audio_out_ = avformat_new_stream(out_.get(), nullptr);
    if (!audio_out_) return failed("out of memory");
    if ((rc = avcodec_parameters_from_context(audio_out_->codecpar, encoder_.get())) < 0) return failed("the output stream: " + av_error_text(rc));
    // This is only a wish: writing the header may change the stream's time base, so packets are
    // rescaled later.
    audio_out_->time_base = encoder_->time_base;
    av_dict_copy(&audio_out_->metadata, audio_in_->metadata, 0);
    // Set after the source's tags are copied, so it replaces an "encoder" tag that came from the
    // source.
    av_dict_set(&audio_out_->metadata, "encoder", (std::string(LIBAVCODEC_IDENT) + " " + encoder_codec_->name).c_str(), 0);
    audio_out_->disposition = AV_DISPOSITION_DEFAULT;
    if (cover_in_) {
      cover_out_ = avformat_new_stream(out_.get(), nullptr);
      if (!cover_out_) return failed("out of memory");
      if ((rc = avcodec_parameters_copy(cover_out_->codecpar, cover_in_->codecpar)) < 0) return failed("the cover: " + av_error_text(rc));
      // The tag belongs to the source's container and may be invalid in the new one; zero lets the
      // muxer choose.
      cover_out_->codecpar->codec_tag = 0;
      cover_out_->time_base = cover_in_->time_base;
      cover_out_->disposition = AV_DISPOSITION_ATTACHED_PIC;
      av_dict_copy(&cover_out_->metadata, cover_in_->metadata, 0);
    }
    opts = nullptr;
    av_dict_copy(&opts, muxer_opts_, 0);
    rc = avformat_write_header(out_.get(), &opts);
    const bool muxer_leftover = av_dict_count(opts) > 0;
    av_dict_free(&opts);
    if (rc < 0) return failed("writing the output's header: " + av_error_text(rc));
    if (muxer_leftover) return unsupported("a muxer option it does not take");
    // Pictures read before the first sound frame can go out now that the header exists.
    for (auto& held : held_covers_)
      if (auto why = write_cover(held.get())) return why;
    held_covers_.clear();
    return std::nullopt;
  }

  void copy_chapters() {
    if (!in_->nb_chapters || !r_.copy_metadata) return;
    // The output starts where the source's first stream does: chapters move with it.
    const std::int64_t start = source_start_;
    for (unsigned i = 0; i < in_->nb_chapters; ++i) {
      const AVChapter* from = in_->chapters[i];
      if (from->time_base.num <= 0 || from->time_base.den <= 0) continue;
      // Brings the start time into the chapter's own unit. A start of 500,000 microseconds with a
      // 1/1000 time base gives 500, so a chapter from 0 to 10000 becomes 0 to 9500.
      const std::int64_t offset = av_rescale_q(start, AV_TIME_BASE_Q, from->time_base);
      // The chapter ended before the output begins.
      if (from->end < offset) continue;
      auto* ch = static_cast<AVChapter*>(av_mallocz(sizeof(AVChapter)));
      // Running out of memory here only ends the copying; the conversion goes on with the chapters
      // added so far.
      if (!ch) return;
      ch->id = from->id;
      ch->time_base = from->time_base;
      ch->start = std::max<std::int64_t>(0, from->start - offset);
      ch->end = from->end - offset;
      av_dict_copy(&ch->metadata, from->metadata, 0);
      // The array helper counts with an int while the context uses an unsigned, hence the copy in
      // and out. If adding fails, the chapter still belongs to this code and is freed below.
      int count = static_cast<int>(out_->nb_chapters);
      if (av_dynarray_add_nofree(&out_->chapters, &count, ch) < 0) {
        av_dict_free(&ch->metadata);
        av_free(ch);
        return;
      }
      out_->nb_chapters = static_cast<unsigned>(count);
    }
  }

  std::optional<AudioTranscodeResult> write_cover(AVPacket* pkt) {
    if (!out_) {  // before the header: kept until it is written (the one picture of a cover stream)
      // At most four pictures are held, which bounds memory if the sound starts late; further ones
      // are dropped.
      if (held_covers_.size() >= 4) {
        av_packet_unref(pkt);
        return std::nullopt;
      }
      Packet copy(av_packet_alloc());
      if (!copy) return failed("out of memory");
      // Moves the data without copying it and leaves the caller's packet blank for the next read.
      av_packet_move_ref(copy.get(), pkt);
      held_covers_.push_back(std::move(copy));
      return std::nullopt;
    }
    // A picture has no time of its own: it is given the stream's start, as a copy made by ffmpeg is.
    if (pkt->pts == AV_NOPTS_VALUE) pkt->pts = 0;
    if (pkt->dts == AV_NOPTS_VALUE) pkt->dts = pkt->pts;
    av_packet_rescale_ts(pkt, cover_in_->time_base, cover_out_->time_base);
    pkt->stream_index = cover_out_->index;
    // The byte position referred to the source file and means nothing in the output.
    pkt->pos = -1;
    int rc = av_interleaved_write_frame(out_.get(), pkt);
    av_packet_unref(pkt);
    if (rc < 0) return failed("writing the cover: " + av_error_text(rc));
    return std::nullopt;
  }

  // Takes every frame the decoder has ready and pushes each through filters, encoder and muxer
  // before asking for the next, so little sound piles up between the stages.
  std::optional<AudioTranscodeResult> drain_decoder(AVFrame* frame) {
    for (;;) {
      int rc = avcodec_receive_frame(decoder_.get(), frame);
      if (rc == AVERROR(EAGAIN) || rc == AVERROR_EOF) return std::nullopt;
      if (rc < 0) {
        // Recorded and not returned: run() counts the packet as bad and decides at the end whether
        // there were too many.
        decode_error_ = last_decode_error_ = rc;
        return std::nullopt;
      }
      if (frame->nb_samples <= 0) {
        av_frame_unref(frame);
        continue;
      }
      if (!graph_) {
        if (auto why = start(frame)) {
          av_frame_unref(frame);
          return why;
        }
      } else if (frame->format != in_format_ || frame->sample_rate != in_rate_ ||
                 frame->ch_layout.nb_channels != in_layout_.nb_channels) {
        // The graph and encoder are set up for the first frame's properties and can't take
        // different ones.
        av_frame_unref(frame);
        return failed("the source changes its sample format, rate or channels midway");
      }
      // The source's own timestamps, counted from its start, in samples (rounding carried over from
      // frame to frame); where it gives none, the end of the frame before.
      const AVRational sample_tb{1, in_rate_};
      std::int64_t pts = frame->best_effort_timestamp;
      if (pts != AV_NOPTS_VALUE) {
        // With a start of 500,000 microseconds and a 1/1000 time base, 500 is subtracted: a frame
        // stamped 1500 becomes 1000, which is sample 48000 at 48000 Hz.
        pts -= av_rescale_q(source_start_, AV_TIME_BASE_Q, audio_in_->time_base);
        pts = av_rescale_delta(audio_in_->time_base, pts, sample_tb, frame->nb_samples, &rescale_last_, sample_tb);
      } else {
        pts = next_pts_;
      }
      frame->pts = pts;
      frame->time_base = sample_tb;
      next_pts_ = pts + frame->nb_samples;
      samples_in_ += frame->nb_samples;
      // The graph was told a concrete layout in start(), so a frame with an unspecified one is
      // given the same.
      if (frame->ch_layout.order == AV_CHANNEL_ORDER_UNSPEC) {
        av_channel_layout_uninit(&frame->ch_layout);
        av_channel_layout_copy(&frame->ch_layout, &in_layout_);
      }
      rc = av_buffersrc_add_frame(source_, frame);
      av_frame_unref(frame);
      if (rc < 0) return failed("filtering: " + av_error_text(rc));
      if (auto why = drain_graph()) return why;
      report_progress();
    }
  }

  // Passes on what the graph has ready. "Needs more input" and "finished" both end the loop
  // normally, so it serves in mid-stream and for the final flush.
  std::optional<AudioTranscodeResult> drain_graph() {
    if (!filtered_) filtered_.reset(av_frame_alloc());
    if (!filtered_) return failed("out of memory");
    for (;;) {
      // A pause or a cancel holds here too: at the end of the source, a filter that looks ahead
      // (loudness) hands over seconds of sound at once.
      if (auto stop = stopped()) return stop;
      int rc = av_buffersink_get_frame(sink_, filtered_.get());
      if (rc == AVERROR(EAGAIN) || rc == AVERROR_EOF) return std::nullopt;
      if (rc < 0) return failed("filtering: " + av_error_text(rc));
      if (filtered_->pts != AV_NOPTS_VALUE)
        filtered_->pts = av_rescale_q(filtered_->pts, av_buffersink_get_time_base(sink_), encoder_->time_base);
      // The encoder is emptied after each frame, which keeps it ready to accept the next one.
      rc = avcodec_send_frame(encoder_.get(), filtered_.get());
      av_frame_unref(filtered_.get());
      if (rc < 0) return failed("encoding: " + av_error_text(rc));
      if (auto why = drain_encoder()) return why;
    }
  }

  std::optional<AudioTranscodeResult> drain_encoder() {
    if (!encoded_) encoded_.reset(av_packet_alloc());
    if (!encoded_) return failed("out of memory");
    for (;;) {
      int rc = avcodec_receive_packet(encoder_.get(), encoded_.get());
      if (rc == AVERROR(EAGAIN) || rc == AVERROR_EOF) return std::nullopt;
      if (rc < 0) return failed("encoding: " + av_error_text(rc));
      // Uses the stream's time base as it stands after the header was written: if the muxer chose
      // 1/1000, a packet at sample 48000 of a 48000 Hz stream gets timestamp 1000.
      av_packet_rescale_ts(encoded_.get(), encoder_->time_base, audio_out_->time_base);
      encoded_->stream_index = audio_out_->index;
      rc = av_interleaved_write_frame(out_.get(), encoded_.get());
      av_packet_unref(encoded_.get());
      if (rc < 0) return failed("writing the output: " + av_error_text(rc));
    }
  }

  // Reports in steps of at least one percent. At 48000 Hz, 960000 samples are 20 seconds, so a
  // source of 200 seconds reports 0.1. The fraction is capped at 1, since the sound may run longer
  // than the stated length.
  void report_progress() {
    if (!o_.on_progress || !(length_s_ > 0) || in_rate_ <= 0) return;
    double fraction = static_cast<double>(std::max(next_pts_, samples_in_)) / in_rate_ / length_s_;
    if (fraction < reported_ + 0.01) return;
    reported_ = fraction;
    o_.on_progress(fraction < 1 ? fraction : 1);
  }

  const Request& r_;
  const AudioTranscodeOptions& o_;
  // The library holds this member's address, so the object must stay in place while the input is
  // open.
  Interrupt interrupt_;
  // Declared before the contexts that use them, so they are freed after them.
  std::optional<MediaSource> file_;
  BoundedRead in_read_{-1, 0};
  int out_fd_ = -1;
  Io in_io_, out_io_;
  std::unique_ptr<AVFormatContext, InputFree> in_;
  std::unique_ptr<AVFormatContext, OutputFree> out_;
  AVDictionary* encoder_opts_ = nullptr;
  AVDictionary* muxer_opts_ = nullptr;
  // Frees both dictionaries on every way out of the conversion. It keeps the addresses of the
  // pointers because the library allocates the dictionaries only when a first entry is set.
  struct DictsFree {
    AVDictionary** a;
    AVDictionary** b;
    ~DictsFree() {
      av_dict_free(a);
      av_dict_free(b);
    }
  } dicts_free_{&encoder_opts_, &muxer_opts_};
  // The four stream pointers are borrowed from the format contexts and never freed by themselves.
  AVStream* audio_in_ = nullptr;
  AVStream* cover_in_ = nullptr;
  AVStream* audio_out_ = nullptr;
  AVStream* cover_out_ = nullptr;
  Codec decoder_, encoder_;
  const AVCodec* encoder_codec_ = nullptr;
  const AVOutputFormat* muxer_ = nullptr;
  Graph graph_;
  // Both filter contexts belong to the graph and go with it.
  AVFilterContext* source_ = nullptr;
  AVFilterContext* sink_ = nullptr;
  Frame filtered_;
  Packet encoded_;
  std::vector<Packet> held_covers_;
  AVSampleFormat in_format_ = AV_SAMPLE_FMT_NONE;
  int in_rate_ = 0;
  // A layout with a custom channel map holds allocated memory, so it needs a destructor.
  struct Layout {
    AVChannelLayout l{};
    ~Layout() { av_channel_layout_uninit(&l); }
  } layout_owner_;
  AVChannelLayout& in_layout_ = layout_owner_.l;
  std::int64_t samples_in_ = 0, next_pts_ = 0;
  // Carries the rounding state from frame to frame; the "no value" start makes the first frame
  // convert directly.
  std::int64_t rescale_last_ = AV_NOPTS_VALUE;
  std::int64_t source_start_ = 0;  // the source's start time (AV_TIME_BASE): the output starts there
  int decode_error_ = 0, last_decode_error_ = 0;  // of the packet being decoded; the last one met
  std::int64_t packets_good_ = 0, packets_bad_ = 0;
  double length_s_ = -1, reported_ = 0;
};

}  // namespace

AudioTranscodeResult transcode_audio(const std::vector<std::string>& args, const AudioTranscodeOptions& options) {
  // The libraries' own messages would reach the engine's error output; the result carries the reason.
  static std::once_flag quiet;
  // The log level is global to the process, so any other use of these libraries in it falls silent
  // too.
  std::call_once(quiet, [] { av_log_set_level(AV_LOG_QUIET); });
  if (options.output_fd < 0) return {Outcome::Unsupported, "no output file"};
  Request request;
  if (auto why = parse(args, request)) return {Outcome::Unsupported, *why};
  // The request is declared before the transcoder, which keeps a reference to it.
  Transcoder t(request, options);
  AudioTranscodeResult result = t.run();
  // A cancel stops a read of the source midway (its interrupt): that failure is the cancel.
  if (!result.ok() && options.cancel && options.cancel->cancelled()) result = {Outcome::Cancelled, {}};
  return result;
}

}  // namespace sidecar
