// One file's audio converted inside the engine with libavformat, libavcodec and libavfilter, from the
// argument vector the ffmpeg program would be given for it (run_ffmpeg), so that a file costs no process
// start. The output is what that program makes of the same arguments: the first audio stream decoded,
// run through the same filter chain and an `aformat` that the encoder accepts, encoded and written by
// the same muxer, with the source's tags (and its cover picture when asked), single-threaded.
//
// Understood arguments (the ones the audio engine writes): -filter_threads, -threads, -i [file:]PATH,
// -map 0:a:0, -map 0:v:0? with -c:v copy and -disposition:v:0 attached_pic, -map_metadata 0|-1,
// -ac, -ar, -af, -sample_fmt, -c:a, -b:a, -q:a (-qscale:a), -f, -y, the output (its file is
// `output_fd`), and any other "-name value" that is an option of the encoder or of the muxer. Anything
// else answers Unsupported before a byte is written: the caller then runs the program itself.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "protocol.hpp"

namespace sidecar {

class MediaSource;

struct AudioTranscodeOptions {
  // The open output file, written from its start (it must allow seeking: several muxers go back to
  // fill in their headers). Not closed.
  int output_fd = -1;
  const CancelToken* cancel = nullptr;
  // Called between packets: blocks while the work is paused; true when it was cancelled meanwhile.
  std::function<bool()> wait_while_paused;
  // The share of the source decoded so far (0..1), when the source gives its length.
  std::function<void(double fraction)> on_progress;
  // The source as the caller checked it, read in place of the arguments' input (which then names it
  // as a child reads it, MediaSource::input_args). Null: the input the arguments name is opened.
  const MediaSource* input = nullptr;
};

struct AudioTranscodeResult {
  enum class Outcome { Done, Cancelled, Unsupported, Failed };
  Outcome outcome = Outcome::Failed;
  // For Unsupported and Failed: the argument that cannot be expressed, or the libraries' reason.
  std::string reason;
  bool ok() const { return outcome == Outcome::Done; }
};

// Any thread; each call is independent. Never throws for bad input: a damaged or unreadable source,
// a format change in the middle of the stream, a filtering, encoding or writing error all answer Failed
// with the libraries' words (what was written so far stays in the output file: the caller truncates
// it or writes it again). Packets that do not decode are left out, as ffmpeg leaves them out, unless
// they are more than a third of the source's (then Failed). Cancelled when `cancel` fires or the
// pause wait says so.
AudioTranscodeResult transcode_audio(const std::vector<std::string>& args, const AudioTranscodeOptions& options);

}  // namespace sidecar
