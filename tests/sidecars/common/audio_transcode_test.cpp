// Audio converted in the engine's own process against ffmpeg given the same arguments: for every output
// format the engine writes, what ffprobe reads from both files (codec, rate, channels, sample size,
// length, the container's and the stream's tags, the cover picture) must agree; damaged sources and
// arguments it cannot carry out are refused without a crash, and a cancel stops it mid-file.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/audio_transcode.hpp"
#include "common/in_process_marks.hpp"
#include "common/child_process.hpp"
#include "common/ffmpeg_driver.hpp"
#include "common/pending_output.hpp"
#include "support/shell_command.hpp"
#include "support/temp_dir.hpp"

namespace fs = std::filesystem;
using Json = nlohmann::json;
using sidecar::AudioTranscodeResult;
using Outcome = sidecar::AudioTranscodeResult::Outcome;
using test_support::quoted;
using test_support::shell;

namespace {

void run(const std::string& cmd) { ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd; }

std::vector<std::string> words(const std::string& text) {
  std::istringstream in(text);
  std::vector<std::string> out;
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

Json ffprobe(const fs::path& path) {
  Json j = Json::parse(shell("ffprobe -v error -print_format json -show_format -show_streams -show_chapters " + quoted(path.string())), nullptr, false);
  return j.is_discarded() ? Json() : j;
}

// The arguments the audio engine gives ffmpeg: input, first audio stream, the cover when kept, the
// source's tags, then `middle` (channels, filters, encoder, sample format, muxer options) and the muxer.
std::vector<std::string> engine_args(const fs::path& source, bool cover, const std::string& middle, const std::string& muxer) {
  std::vector<std::string> a = {"-filter_threads", "1", "-threads", "1", "-i", "file:" + source.string(), "-map", "0:a:0", "-threads", "1"};
  if (cover) a.insert(a.end(), {"-map", "0:v:0?", "-c:v", "copy", "-disposition:v:0", "attached_pic"});
  a.insert(a.end(), {"-map_metadata", "0"});
  for (auto& w : words(middle)) a.push_back(w);
  a.insert(a.end(), {"-f", muxer, "-y", std::string("file:") + sidecar::PendingOutput::kChildPath});
  return a;
}

struct Output {
  int fd = -1;
  explicit Output(const fs::path& p) : fd(::open(p.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644)) {}
  ~Output() {
    if (fd >= 0) ::close(fd);
  }
};

AudioTranscodeResult in_process(const std::vector<std::string>& args, const fs::path& to, sidecar::AudioTranscodeOptions o = {}) {
  Output out(to);
  o.output_fd = out.fd;
  return sidecar::transcode_audio(args, o);
}

bool by_ffmpeg(const std::vector<std::string>& args, const fs::path& to) {
  Output out(to);
  sidecar::FfmpegRunOptions o;
  o.output_fd = out.fd;
  return sidecar::run_ffmpeg(sidecar::find_program("ffmpeg"), args, o).ok();
}

// What a reader sees of one stream.
Json seen_stream(const Json& s) {
  Json v = Json::object();
  for (const char* k : {"codec_type", "codec_name", "sample_rate", "channels", "channel_layout", "sample_fmt", "bits_per_raw_sample", "width", "height"})
    if (s.contains(k)) v[k] = s[k];
  v["attached_pic"] = s.value("/disposition/attached_pic"_json_pointer, 0);
  v["default"] = s.value("/disposition/default"_json_pointer, 0);
  v["tags"] = s.value("tags", Json::object());
  return v;
}

class AudioTranscode : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new test_support::TempDir("audio-transcode");
    const fs::path d = dir_->path();
    // A tagged FLAC with a cover picture; a Vorbis file (its tags are its stream's); a lossy MP3 with a
    // chapter; a WMA file, whose sound starts after its first packets (the decoder's delay).
    run("ffmpeg -nostdin -v error -y -f lavfi -i color=c=red:s=64x48 -frames:v 1 " + quoted((d / "cover.png").string()));
    std::ofstream(d / "chapters.txt") << ";FFMETADATA1\ntitle=Record\nartist=Maker\nalbum=Album\ndate=2021\ntrack=3/9\ngenre=Test\n"
                                         "comment=A note\nLOOPSTART=4410\n[CHAPTER]\nTIMEBASE=1/1000\nSTART=0\nEND=1000\ntitle=First\n";
    run("ffmpeg -nostdin -v error -y -f lavfi -i " + quoted("sine=frequency=440:sample_rate=44100:duration=2.5") + " -i " +
        quoted((d / "cover.png").string()) + " -i " + quoted((d / "chapters.txt").string()) +
        " -map 0:a -map 1:v -map_metadata 2 -map_chapters -1 -ac 2 -c:a flac -c:v copy -disposition:v attached_pic -metadata:s:v comment='Cover (front)' " +
        quoted((d / "tagged.flac").string()));
    run("ffmpeg -nostdin -v error -y -f lavfi -i " + quoted("sine=frequency=330:sample_rate=48000:duration=2") +
        " -ac 2 -c:a libvorbis -metadata title=Song -metadata ARTIST=Band " + quoted((d / "song.ogg").string()));
    run("ffmpeg -nostdin -v error -y -f lavfi -i " + quoted("sine=frequency=550:sample_rate=32000:duration=2") + " -i " +
        quoted((d / "chapters.txt").string()) + " -map 0:a -map_chapters 1 -ac 2 -c:a libmp3lame -b:a 128k -id3v2_version 3 " +
        "-metadata title=Lossy -metadata album=Old " + quoted((d / "lossy.mp3").string()));
    run("ffmpeg -nostdin -v error -y -f lavfi -i " + quoted("sine=frequency=660:sample_rate=44100:duration=2") +
        " -c:a wmav2 -metadata title=Windows " + quoted((d / "late.wma").string()));
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  static fs::path dir() { return dir_->path(); }
  static test_support::TempDir* dir_;
};

test_support::TempDir* AudioTranscode::dir_ = nullptr;

}  // namespace

TEST_F(AudioTranscode, EveryOutputFormatReadsAsFfmpegsOwnOutputOfTheSameArguments) {
  const char* trim = "silenceremove=start_periods=1:start_threshold=-60dB:start_silence=0.05,areverse,"
                     "silenceremove=start_periods=1:start_threshold=-60dB:start_silence=0.05,areverse";
  struct Case {
    const char* name;
    const char* source;
    bool cover;
    std::string middle;
    const char* muxer;
  };
  const Case cases[] = {
      {"mp3", "tagged.flac", true, "-c:a libmp3lame -q:a 4 -id3v2_version 3", "mp3"},
      {"mp3-chapters", "lossy.mp3", true, "-c:a libmp3lame -q:a 6 -id3v2_version 3", "mp3"},
      {"mp3-cbr-mono", "song.ogg", true, "-ac 1 -c:a libmp3lame -b:a 128k -id3v2_version 3", "mp3"},
      {"flac", "tagged.flac", true, "-c:a flac -compression_level 5", "flac"},
      {"flac-from-lossy", "lossy.mp3", true, "-c:a flac -compression_level 8 -sample_fmt s16", "flac"},
      {"aiff", "tagged.flac", false, "-c:a pcm_s16be -write_id3v2 1", "aiff"},
      {"wav", "song.ogg", false, "-c:a pcm_s16le", "wav"},
      {"mp3-ogg-tags", "song.ogg", true, "-map_metadata:g 0:s:a:0 -c:a libmp3lame -q:a 4 -id3v2_version 3", "mp3"},
      {"flac-ogg-tags", "song.ogg", false, "-map_metadata:g 0:s:a:0 -c:a flac -compression_level 5", "flac"},
      {"m4a-aac", "tagged.flac", true, "-c:a aac -b:a 160k", "ipod"},
      {"m4a-alac", "tagged.flac", true, "-c:a alac", "ipod"},
      {"ogg-vorbis", "tagged.flac", false, "-c:a libvorbis -q:a 5", "ogg"},
      {"ogg-opus", "song.ogg", false, "-c:a libopus -b:a 96k", "ogg"},
      {"opus-loudness", "tagged.flac", false, "-af loudnorm=I=-16.0:TP=-1.5:LRA=11 -ar 48000 -c:a libopus -b:a 128k", "opus"},
      {"mp3-trimmed", "tagged.flac", true, std::string("-af ") + trim + " -ar 44100 -c:a libmp3lame -q:a 2 -id3v2_version 3", "mp3"},
      {"wma", "tagged.flac", false, "-c:a wmav2 -b:a 128k", "asf"},
      {"ogg-vorbis-late", "late.wma", false, "-c:a libvorbis -q:a 5", "ogg"},
      {"ac3", "lossy.mp3", false, "-c:a ac3 -b:a 192k", "ac3"},
      {"mp2", "tagged.flac", false, "-c:a mp2 -b:a 192k", "mp2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto args = engine_args(dir() / c.source, c.cover, c.middle, c.muxer);
    const fs::path mine = dir() / (std::string(c.name) + ".here"), theirs = dir() / (std::string(c.name) + ".ffmpeg");
    auto result = in_process(args, mine);
    ASSERT_TRUE(result.ok()) << result.reason;
    ASSERT_TRUE(by_ffmpeg(args, theirs));
    Json a = ffprobe(mine), b = ffprobe(theirs);
    ASSERT_TRUE(a.is_object() && a.contains("streams")) << "ffprobe cannot read the output";
    EXPECT_EQ(a["format"]["format_name"], b["format"]["format_name"]);
    EXPECT_EQ(a["format"].value("tags", Json::object()), b["format"].value("tags", Json::object()));
    ASSERT_EQ(a["streams"].size(), b["streams"].size()) << a["streams"].dump(1);
    for (std::size_t i = 0; i < a["streams"].size(); ++i) EXPECT_EQ(seen_stream(a["streams"][i]), seen_stream(b["streams"][i])) << "stream " << i;
    // The sound starts and ends where it does in ffmpeg's file (within a millisecond's rounding).
    EXPECT_NEAR(std::stod(a["format"].value("start_time", "0")), std::stod(b["format"].value("start_time", "0")), 0.002);
    EXPECT_NEAR(std::stod(a["format"].value("duration", "0")), std::stod(b["format"].value("duration", "-1")), 0.002);
    EXPECT_EQ(a.value("chapters", Json::array()), b.value("chapters", Json::array()));
  }
}

// Damaged and odd sources end in a failure the caller can hand to ffmpeg, never in a crash or a hang;
// a file whose header promises more than it holds, or with a few frames that do not decode, converts
// to what ffmpeg makes of it.
TEST_F(AudioTranscode, DamagedSourcesFailWithAReasonAndNeverCrashOrHang) {
  const fs::path d = dir() / "damaged";
  fs::create_directories(d);
  auto cut = [&](const fs::path& from, const fs::path& to, std::uintmax_t bytes) {
    std::ifstream in(from, std::ios::binary);
    std::string head(bytes, '\0');
    in.read(head.data(), static_cast<std::streamsize>(bytes));
    std::ofstream(to, std::ios::binary).write(head.data(), in.gcount());
  };
  std::ofstream(d / "noise.mp3", std::ios::binary) << std::string(4096, 'x');
  std::ofstream(d / "empty.wav").close();
  run("ffmpeg -nostdin -v error -y -f lavfi -i sine=duration=3 -c:a aac -b:a 96k " + quoted((d / "whole.m4a").string()));
  cut(d / "whole.m4a", d / "no-index.m4a", 8000);
  run("ffmpeg -nostdin -v error -y -f lavfi -i " + quoted("anoisesrc=duration=3:sample_rate=44100") + " -c:a pcm_s16le " + quoted((d / "whole.wav").string()));
  cut(d / "whole.wav", d / "short.wav", fs::file_size(d / "whole.wav") / 3);  // the header still says three seconds
  ASSERT_EQ(::mkfifo((d / "pipe.wav").c_str(), 0600), 0);
  // A constant-bitrate MP3 with three kilobytes of junk in its middle: those frames do not decode.
  run("ffmpeg -nostdin -v error -y -f lavfi -i sine=duration=4 -ac 2 -c:a libmp3lame -b:a 128k -write_xing 0 " + quoted((d / "glitch.mp3").string()));
  {
    std::fstream f(d / "glitch.mp3", std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(static_cast<std::streamoff>(fs::file_size(d / "glitch.mp3") / 2));
    std::string junk;
    for (int i = 0; i < 3000; ++i) junk += static_cast<char>((i * 7919 + 13) % 251);
    f.write(junk.data(), static_cast<std::streamsize>(junk.size()));
  }
  struct Case {
    const char* name;
    bool converts;  // to what ffmpeg makes of it
  };
  const Case cases[] = {{"noise.mp3", false}, {"empty.wav", false}, {"no-index.m4a", false}, {"pipe.wav", false}, {"cover.png", false},
                        {"short.wav", true}, {"glitch.mp3", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path out = d / (std::string(c.name) + ".flac");
    const fs::path source = fs::exists(d / c.name) ? d / c.name : dir() / c.name;
    const auto args = engine_args(source, false, "-c:a flac", "flac");
    auto result = in_process(args, out);
    if (c.converts) {
      ASSERT_TRUE(result.ok()) << result.reason;
      ASSERT_TRUE(by_ffmpeg(args, d / "theirs.flac"));
      EXPECT_EQ(ffprobe(out)["format"]["duration"], ffprobe(d / "theirs.flac")["format"]["duration"]);
    } else {
      EXPECT_EQ(result.outcome, Outcome::Failed);
      EXPECT_FALSE(result.reason.empty());
    }
  }
}

// What cannot be carried out exactly as ffmpeg would is refused before anything is written.
TEST_F(AudioTranscode, ArgumentsItCannotCarryOutAreRefusedBeforeAnythingIsWritten) {
  const std::vector<std::string> middles = {"-ss 1 -c:a flac", "-c:a nosuchencoder", "-c:a flac -frobnicate 3", "-c:a flac -b:v 1M",
                                            "-c:a copy"};
  for (const auto& middle : middles) {
    SCOPED_TRACE(middle);
    const fs::path out = dir() / "refused.flac";
    auto result = in_process(engine_args(dir() / "tagged.flac", false, middle, "flac"), out);
    EXPECT_EQ(result.outcome, Outcome::Unsupported);
    EXPECT_EQ(fs::file_size(out), 0u);
  }
  auto other_map = engine_args(dir() / "tagged.flac", false, "-c:a flac", "flac");
  other_map[7] = "0:a:1";
  EXPECT_EQ(in_process(other_map, dir() / "refused.flac").outcome, Outcome::Unsupported);
  EXPECT_EQ(in_process(engine_args(dir() / "tagged.flac", false, "-c:a flac", "nosuchmuxer"), dir() / "refused.flac").outcome, Outcome::Unsupported);
}

// A full disk stops each muxer with the system's reason (the engine then lets ffmpeg try, which words
// it), whether in the header or midway, and whatever that muxer had begun is freed.
TEST_F(AudioTranscode, AFullDiskFailsWithTheSystemsReasonInEveryMuxer) {
  struct Case {
    const char* middle;
    const char* muxer;
    bool cover;
  };
  const Case cases[] = {{"-c:a libmp3lame -q:a 4", "mp3", true}, {"-c:a libvorbis", "ogg", false}, {"-c:a libopus", "opus", false},
                        {"-c:a aac", "ipod", true},             {"-c:a flac", "flac", true},     {"-c:a pcm_s16le", "wav", false}};
  for (const auto& [middle, muxer, cover] : cases) {
    SCOPED_TRACE(muxer);
    int full = ::open("/dev/full", O_RDWR | O_CLOEXEC);
    ASSERT_GE(full, 0);
    sidecar::AudioTranscodeOptions o;
    o.output_fd = full;
    auto result = sidecar::transcode_audio(engine_args(dir() / "tagged.flac", cover, middle, muxer), o);
    ::close(full);
    EXPECT_EQ(result.outcome, Outcome::Failed);
    EXPECT_NE(result.reason.find("No space left on device"), std::string::npos) << result.reason;
  }
}

TEST_F(AudioTranscode, ACancelOrAPauseThatEndsInACancelStopsItMidFile) {
  run("ffmpeg -nostdin -v error -y -f lavfi -i " + quoted("sine=frequency=440:sample_rate=44100:duration=60") + " -ac 2 " +
      quoted((dir() / "long.wav").string()));
  const auto args = engine_args(dir() / "long.wav", false, "-c:a libmp3lame -q:a 2", "mp3");
  sidecar::CancelToken cancel;
  double last = 0;
  sidecar::AudioTranscodeOptions o;
  o.cancel = &cancel;
  o.on_progress = [&](double f) {
    last = f;
    if (f >= 0.2) cancel.cancel("test");
  };
  auto result = in_process(args, dir() / "long.mp3", o);
  EXPECT_EQ(result.outcome, Outcome::Cancelled);
  EXPECT_GE(last, 0.2);
  EXPECT_LT(last, 0.5) << "it went on after the cancel";

  int waits = 0;
  sidecar::AudioTranscodeOptions paused;
  paused.wait_while_paused = [&] { return ++waits > 50; };  // cancelled while paused, after 50 packets
  EXPECT_EQ(in_process(args, dir() / "long.mp3", paused).outcome, Outcome::Cancelled);
  EXPECT_EQ(waits, 51);
}

// The marks of in-process work: a mark taken back leaves nothing; one left by an engine that ended
// makes its file suspect for every later engine, whatever bytes its name holds; a live engine's marks
// are its own.
TEST(InProcessMarks, AFileAnEngineEndedOnStaysSuspectAndLiveMarksAreLeftAlone) {
  test_support::TempDir dir("in-process-marks");
  ASSERT_TRUE(dir.ok());
  const fs::path folder = fs::path(dir.str()) / "marks";
  const std::string odd = "/music/line\nbreak \xff\xfe name.wav", plain = "/music/plain.wav";
  {
    sidecar::InProcessMarks marks(folder);
    EXPECT_FALSE(marks.suspect(odd));
    { auto m = marks.mark(plain); }
    EXPECT_TRUE(fs::is_empty(folder));
  }
  pid_t gone = ::fork();
  if (gone == 0) ::_exit(0);
  ::waitpid(gone, nullptr, 0);
  std::ofstream(folder / (std::to_string(gone) + "-1")) << odd;
  std::ofstream(folder / (std::to_string(::getppid()) + "-1")) << plain;  // an engine still running
  for (int engine = 0; engine < 2; ++engine) {
    sidecar::InProcessMarks marks(folder);
    EXPECT_TRUE(marks.suspect(odd)) << engine;
    EXPECT_FALSE(marks.suspect(plain)) << engine;
    EXPECT_FALSE(fs::exists(folder / (std::to_string(gone) + "-1")));
    EXPECT_TRUE(fs::exists(folder / (std::to_string(::getppid()) + "-1")));
  }
}
