// The in-process probe against ffprobe's own answer for the same file: the fields the engines read,
// for a clip with video, audio, subtitles, tags and chapters; and the refusals of what is not media.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "common/media_probe.hpp"
#include "support/shell_command.hpp"
#include "support/temp_dir.hpp"

namespace fs = std::filesystem;
using sidecar::Json;
using test_support::quoted;

namespace {

double number(const Json& holder, const char* key) {
  return holder.contains(key) && holder[key].is_string() ? std::stod(holder[key].get<std::string>()) : -1;
}

TEST(MediaProbe, ReadsWhatFfprobeReadsOfStreamsTagsAndChapters) {
  test_support::TempDir dir("media-probe");
  ASSERT_TRUE(dir.ok());
  const fs::path meta = dir.path() / "meta.txt", subs = dir.path() / "subs.srt", clip = dir.path() / "clip with 'quote'.mkv";
  std::ofstream(meta) << ";FFMETADATA1\ntitle=Probe clip\n[CHAPTER]\nTIMEBASE=1/1000\nSTART=0\nEND=1200\ntitle=Opening\n"
                         "[CHAPTER]\nTIMEBASE=1/1000\nSTART=1200\nEND=2000\ntitle=Close\n";
  std::ofstream(subs) << "1\n00:00:00,500 --> 00:00:01,500\nHello\n";
  std::string cmd = "ffmpeg -nostdin -v error -y -f lavfi -i testsrc=size=176x144:rate=30000/1001:duration=2 -f lavfi -i "
                    "sine=frequency=440:sample_rate=44100:duration=2 -i " + quoted(subs.string()) + " -i " + quoted(meta.string()) +
                    " -map 0 -map 1 -map 2 -map_metadata 3 -map_chapters 3 -c:v libx264 -pix_fmt yuv420p -c:a flac -ac 2 -c:s srt"
                    " -metadata:s:a:0 language=fre -metadata:s:s:0 title=Words " + quoted(clip.string());
  ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;

  Json want = Json::parse(test_support::shell("ffprobe -v error -print_format json -show_format -show_streams -show_chapters " +
                                              quoted(clip.string())));
  Json got = sidecar::probe_media(clip.string());

  EXPECT_EQ(got["format"]["format_name"], want["format"]["format_name"]);
  EXPECT_NEAR(number(got["format"], "duration"), number(want["format"], "duration"), 1e-3);
  EXPECT_EQ(got["format"]["size"], want["format"]["size"]);
  EXPECT_EQ(got["format"]["tags"].value("title", ""), "Probe clip");

  ASSERT_EQ(got["streams"].size(), 3u);
  ASSERT_EQ(want["streams"].size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    const Json &g = got["streams"][i], &w = want["streams"][i];
    for (const char* key : {"index", "codec_type", "codec_name", "width", "height", "pix_fmt", "avg_frame_rate", "r_frame_rate", "channels",
                            "sample_rate"})
      EXPECT_EQ(g.value(key, Json()), w.value(key, Json())) << "stream " << i << " " << key;
    EXPECT_EQ(g["disposition"]["attached_pic"], w["disposition"]["attached_pic"]) << "stream " << i;
    EXPECT_EQ(g.value("tags", Json::object()).value("language", ""), w.value("tags", Json::object()).value("language", "")) << "stream " << i;
    EXPECT_EQ(g.value("tags", Json::object()).value("title", ""), w.value("tags", Json::object()).value("title", "")) << "stream " << i;
  }
  EXPECT_EQ(got["streams"][0]["avg_frame_rate"], "30000/1001");
  EXPECT_EQ(got["streams"][1]["tags"]["language"], "fre");

  ASSERT_EQ(got["chapters"].size(), 2u);
  ASSERT_EQ(want["chapters"].size(), 2u);
  for (std::size_t i = 0; i < 2; ++i) {
    for (const char* key : {"start_time", "end_time"})
      EXPECT_NEAR(number(got["chapters"][i], key), number(want["chapters"][i], key), 1e-6) << "chapter " << i << " " << key;
    EXPECT_EQ(got["chapters"][i]["tags"]["title"], want["chapters"][i]["tags"]["title"]);
  }
  EXPECT_NEAR(number(got["chapters"][1], "start_time"), 1.2, 1e-6);
}

// Plain WAV files are read from their header alone when it gives their length; what comes out is still
// ffprobe's answer, field for field, for the sample formats, channel layouts and tags such files carry,
// and for a header written without its length (a recording streamed to a pipe).
TEST(MediaProbe, ReadsPlainWavFilesAsFfprobeDoes) {
  test_support::TempDir dir("media-probe-wav");
  ASSERT_TRUE(dir.ok());
  struct Case {
    const char* name;
    std::string args;
  };
  const Case cases[] = {
      {"mono16.wav", "-f lavfi -i sine=frequency=440:sample_rate=44100:duration=0.05 -c:a pcm_s16le"},
      {"stereo24 tagged.wav", "-f lavfi -i sine=sample_rate=48000:duration=1.3 -ac 2 -c:a pcm_s24le -metadata title=Kick"
                              " -metadata artist=Someone"},
      {"float.wav", "-f lavfi -i sine=sample_rate=96000:duration=0.7 -c:a pcm_f32le"},
      {"eight.wav", "-f lavfi -i sine=sample_rate=8000:duration=2.25 -c:a pcm_u8"},
      {"six.wav", "-f lavfi -i sine=sample_rate=44100:duration=0.4 -ac 6 -c:a pcm_s16le"},
  };
  for (const auto& c : cases) {
    const fs::path wav = dir.path() / c.name;
    std::string cmd = "ffmpeg -nostdin -v error -y " + c.args + " " + quoted(wav.string());
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
  }
  const fs::path piped = dir.path() / "piped.wav";
  std::string cmd = "ffmpeg -nostdin -v error -f lavfi -i sine=duration=0.5 -c:a pcm_s16le -f wav - > " + quoted(piped.string());
  ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;

  for (const auto& entry : fs::directory_iterator(dir.path())) {
    const std::string path = entry.path().string(), name = entry.path().filename().string();
    Json want = Json::parse(test_support::shell("ffprobe -v error -print_format json -show_format -show_streams " + quoted(path)));
    Json got = sidecar::probe_media(path);
    for (const char* key : {"format_name", "duration", "size", "bit_rate", "nb_streams"})
      EXPECT_EQ(got["format"].value(key, Json()), want["format"].value(key, Json())) << name << " " << key;
    EXPECT_EQ(got["format"].value("tags", Json::object()), want["format"].value("tags", Json::object())) << name;
    ASSERT_EQ(got["streams"].size(), want["streams"].size()) << name;
    for (std::size_t i = 0; i < got["streams"].size(); ++i)
      for (const char* key : {"codec_type", "codec_name", "channels", "sample_rate", "bit_rate", "duration", "avg_frame_rate",
                              "r_frame_rate"})
        EXPECT_EQ(got["streams"][i].value(key, Json()), want["streams"][i].value(key, Json())) << name << " " << key;
  }
}

// A WAV file made byte by byte: a format chunk of `fmt_size` bytes for `channels` × `bits` samples
// at `rate` (format tag 1 integer, 3 float), the chunks in `before` ahead of the samples, `samples`
// as the data chunk (`data_size` as its stated length when not 0), then the bytes of `after`.
std::string wav_bytes(std::uint16_t tag, std::uint16_t channels, std::uint32_t rate, std::uint16_t bits, const std::string& samples,
                      const std::string& before = {}, const std::string& after = {}, std::uint32_t fmt_size = 16,
                      std::uint32_t data_size = 0) {
  auto le = [](std::uint64_t v, int bytes) {
    std::string out;
    for (int i = 0; i < bytes; ++i) out += static_cast<char>(v >> (8 * i) & 0xff);
    return out;
  };
  const std::uint32_t block = channels * bits / 8u;
  std::string fmt = "fmt " + le(fmt_size, 4) + le(tag, 2) + le(channels, 2) + le(rate, 4) + le(rate * block, 4) + le(block, 2) +
                    le(bits, 2) + std::string(fmt_size - 16, '\0');
  std::string body = "WAVE" + fmt + before + "data" + le(data_size ? data_size : samples.size(), 4) + samples + after;
  return "RIFF" + le(body.size(), 4) + body;
}

// Samples of a sound that is not silence, `count` bytes of them.
std::string sample_bytes(std::size_t count) {
  std::string out(count, '\0');
  for (std::size_t i = 0; i < count; ++i) out[i] = static_cast<char>((i * 37 + i / 5) & 0xff);
  return out;
}

// WAV files with nothing but their format and samples are read from their first bytes when the reader
// is named (as Discover names it from the signature); the answer is libavformat's, and ffprobe's, for
// every sample format such a file holds. Files with more in them (tags after the samples, chunks
// before them, a pad byte, samples that carry a compressed stream, a length past the end) get the
// same answer as before.
TEST(MediaProbe, ReadsWavFilesByteForByteAsLibavformatDoes) {
  test_support::TempDir dir("media-probe-wav-bytes");
  ASSERT_TRUE(dir.ok());
  const fs::path spdif_raw = dir.path() / "spdif.raw";
  std::string cmd = "ffmpeg -nostdin -v error -y -f lavfi -i sine=sample_rate=48000:duration=0.3 -ac 2 -c:a ac3 -f spdif " +
                    quoted(spdif_raw.string());
  ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
  std::ifstream raw(spdif_raw, std::ios::binary);
  const std::string spdif((std::istreambuf_iterator<char>(raw)), {});
  ASSERT_GT(spdif.size(), 1000u);
  fs::remove(spdif_raw);
  const std::string title = std::string("INAM") + '\x06' + std::string(3, '\0') + "Kick!" + '\0';
  const std::string list = "LIST" + std::string(1, static_cast<char>(4 + title.size())) + std::string(3, '\0') + "INFO" + title;
  const std::string junk = "JUNK" + std::string(1, '\x04') + std::string(3, '\0') + "abcd";
  struct Case {
    const char* name;
    std::string bytes;
  };
  const Case cases[] = {
      {"s16 mono.wav", wav_bytes(1, 1, 44100, 16, sample_bytes(1764))},
      {"u8 stereo.wav", wav_bytes(1, 2, 22050, 8, sample_bytes(4000))},
      {"s24 stereo.wav", wav_bytes(1, 2, 48000, 24, sample_bytes(6 * 4801))},
      {"s32 mono.wav", wav_bytes(1, 1, 8000, 32, sample_bytes(4 * 999))},
      {"s64 mono.wav", wav_bytes(1, 1, 11025, 64, sample_bytes(8 * 300))},
      {"f32 stereo.wav", wav_bytes(3, 2, 44100, 32, sample_bytes(8 * 2205))},
      {"f64 mono.wav", wav_bytes(3, 1, 96000, 64, sample_bytes(8 * 777))},
      {"format of 18.wav", wav_bytes(1, 2, 32000, 16, sample_bytes(4 * 1000), {}, {}, 18)},
      {"tagged after.wav", wav_bytes(1, 1, 44100, 16, sample_bytes(2000), {}, list)},
      {"junk before.wav", wav_bytes(1, 1, 44100, 16, sample_bytes(2000), junk)},
      {"odd with pad.wav", wav_bytes(1, 1, 8000, 8, sample_bytes(1001), {}, std::string(1, '\0'))},
      {"cut short.wav", wav_bytes(1, 2, 44100, 16, sample_bytes(4000), {}, {}, 16, 40000)},
      {"spdif.wav", wav_bytes(1, 2, 48000, 16, spdif)},
  };
  for (const auto& c : cases) {
    const fs::path path = dir.path() / c.name;
    std::ofstream(path, std::ios::binary) << c.bytes;
    const Json named = sidecar::probe_media(path.string(), nullptr, "wav"), guessed = sidecar::probe_media(path.string());
    EXPECT_EQ(named, guessed) << c.name;
    const Json want = Json::parse(test_support::shell("ffprobe -v error -print_format json -show_format -show_streams " +
                                                      quoted(path.string())));
    for (const char* key : {"format_name", "duration", "size", "bit_rate", "nb_streams"})
      EXPECT_EQ(named["format"].value(key, Json()), want["format"].value(key, Json())) << c.name << " " << key;
    EXPECT_EQ(named["format"].value("tags", Json::object()), want["format"].value("tags", Json::object())) << c.name;
    ASSERT_EQ(named["streams"].size(), want["streams"].size()) << c.name;
    for (std::size_t i = 0; i < named["streams"].size(); ++i)
      for (const char* key : {"codec_type", "codec_name", "channels", "sample_rate", "bit_rate", "duration", "avg_frame_rate",
                              "r_frame_rate"})
        EXPECT_EQ(named["streams"][i].value(key, Json()), want["streams"][i].value(key, Json())) << c.name << " " << key;
  }
  EXPECT_EQ(sidecar::probe_media((dir.path() / "tagged after.wav").string(), nullptr, "wav")["format"]["tags"]["title"], "Kick!");
  EXPECT_EQ(sidecar::probe_media((dir.path() / "spdif.wav").string(), nullptr, "wav")["streams"][0]["codec_name"], "ac3");
}

// A compressed stream written as a WAV's 16-bit samples (a CD or DVD image's AC-3, E-AC-3 or DTS
// track, in either byte order) is read as that stream, with the length of its frames, not the one the
// header's sample rate gives its bytes (a third of it for 448 kb/s AC-3), however the probe is asked.
TEST(MediaProbe, AStreamCarriedAsAWavsSamplesIsReadWithItsOwnLength) {
  test_support::TempDir dir("media-probe-carried");
  ASSERT_TRUE(dir.ok());
  struct Case {
    const char* name;
    const char* codec;
    const char* encode;
    const char* samples;  // how the stream's bytes are taken as samples: as they are, or swapped
  };
  const Case cases[] = {{"ac3", "ac3", "-ar 48000 -c:a ac3 -b:a 448k -f ac3", "s16le"},
                        {"ac3 swapped", "ac3", "-ar 48000 -c:a ac3 -b:a 448k -f ac3", "s16be"},
                        {"eac3", "eac3", "-ar 48000 -c:a eac3 -b:a 384k -f eac3", "s16le"},
                        {"dts swapped", "dts", "-ar 44100 -c:a dts -strict -2 -b:a 768k -f dts", "s16be"}};
  for (const auto& c : cases) {
    const fs::path raw = dir.path() / (std::string(c.name) + ".raw"), wav = dir.path() / (std::string(c.name) + ".wav");
    const std::string make = "ffmpeg -nostdin -v error -y -f lavfi -i sine=f=440:duration=3 -ac 2 " + std::string(c.encode) + " " +
                             quoted(raw.string()) + " && ffmpeg -nostdin -v error -y -f " + c.samples + " -ar 44100 -ac 2 -i " +
                             quoted(raw.string()) + " -c:a pcm_s16le " + quoted(wav.string());
    ASSERT_EQ(std::system(make.c_str()), 0) << make;
    for (const char* container : {"wav", static_cast<const char*>(nullptr), sidecar::kContainerBySignature}) {
      const Json probed = sidecar::probe_media(wav.string(), nullptr, container);
      const std::string how = std::string(c.name) + " read as " + (container ? container : "guessed");
      ASSERT_EQ(probed["streams"].size(), 1u) << how;
      EXPECT_EQ(probed["streams"][0]["codec_name"], c.codec) << how;
      EXPECT_NEAR(number(probed["format"], "duration"), 3.0, 0.1) << how;
      EXPECT_NEAR(number(probed["streams"][0], "duration"), 3.0, 0.1) << how;
    }
  }
}

TEST(MediaProbe, RefusesWhatIsNotMediaWithTheFileNamedAndStopsWhenCancelled) {
  test_support::TempDir dir("media-probe-bad");
  ASSERT_TRUE(dir.ok());
  std::ofstream(dir.path() / "empty.mp4").close();
  std::ofstream(dir.path() / "text.mkv") << "not a video, only words\n";
  fs::create_directory(dir.path() / "folder.mp4");
  for (const char* name : {"missing.mp4", "empty.mp4", "text.mkv", "folder.mp4"}) {
    std::string path = (dir.path() / name).string();
    try {
      sidecar::probe_media(path);
      ADD_FAILURE() << name << " was read as media";
    } catch (const sidecar::CommandError& e) {
      EXPECT_EQ(e.message.rfind("Could not read " + path + ": ", 0), 0u) << e.message;
      EXPECT_GT(e.message.size(), ("Could not read " + path + ": ").size()) << "a reason follows";
    }
  }

  const fs::path clip = dir.path() / "ok.mkv";
  ASSERT_EQ(std::system(("ffmpeg -nostdin -v error -y -f lavfi -i testsrc=duration=1 " + quoted(clip.string())).c_str()), 0);
  sidecar::CancelToken cancelled;
  cancelled.cancel();
  try {
    sidecar::probe_media(clip.string(), &cancelled);
    ADD_FAILURE() << "a cancelled probe answered";
  } catch (const sidecar::CommandError& e) {
    EXPECT_EQ(e.message, "Probe cancelled.");
  }
  EXPECT_EQ(sidecar::probe_media(clip.string())["streams"].size(), 1u);
}

}  // namespace
