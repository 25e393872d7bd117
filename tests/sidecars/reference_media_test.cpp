// Files that name other files: a playlist or a list of files to join saved under a media name, whose
// reading would make an engine read a file the user never chose (and put it in an output), a playlist
// whose segment is a pipe, and files of the system that read for ever. Every command that opens a
// user's path answers each of them at once with a sentence, writes nothing, and the engine still ends
// when its input closes.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "common/child_process.hpp"
#include "common/ffmpeg_driver.hpp"
#include "common/media_probe.hpp"
#include "sidecars/engine_checks.hpp"
#include "sidecars/sidecar_process.hpp"
#include "support/shell_command.hpp"
#include "support/temp_dir.hpp"

using namespace std::chrono_literals;
using Json = nlohmann::json;
namespace fs = std::filesystem;
using test_support::quoted;

namespace {

void make(const std::string& args, const fs::path& out) {
  const std::string cmd = "ffmpeg -nostdin -v error -y " + args + " " + quoted(out.string());
  ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
}

std::string hls(const std::string& segment) {
  return "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-TARGETDURATION:10\n#EXT-X-MEDIA-SEQUENCE:0\n#EXTINF:10.0,\n" + segment + "\n#EXT-X-ENDLIST\n";
}

// The hostile files of one media extension, in `dir`: playlists naming `other` by its absolute path and
// as a file: address, a list of files to join, a playlist whose segment is a pipe nobody writes to,
// and a link to a file of the system.
std::vector<std::pair<std::string, fs::path>> plant(const fs::path& dir, const std::string& ext, const fs::path& other) {
  std::vector<std::pair<std::string, fs::path>> out;
  auto text = [&](const std::string& kind, const std::string& body) {
    fs::path p = dir / (kind + "." + ext);
    std::ofstream(p, std::ios::binary) << body;
    out.emplace_back(kind, p);
  };
  text("playlist-path", hls(other.string()));
  text("playlist-address", hls("file://" + other.string()));
  text("join-list", "ffconcat version 1.0\nfile '" + other.string() + "'\n");
  const fs::path fifo = dir / ("segment-" + ext + ".ts");
  EXPECT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  text("playlist-pipe", hls(fifo.string()));
  const fs::path system = dir / ("pagemap." + ext);
  fs::create_symlink("/proc/self/pagemap", system);
  out.emplace_back("pagemap", system);
  return out;
}

// Whether any file under `dir` holds `needle` (a run of the other file's bytes).
bool holds_bytes(const fs::path& dir, const std::string& needle) {
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    if (e.is_symlink() || !e.is_regular_file()) continue;
    std::ifstream in(e.path(), std::ios::binary);
    std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (all.find(needle) != std::string::npos) return true;
  }
  return false;
}

struct MediaCase {
  const char* program;
  const char* command;
  const char* ext;
  std::function<Json(const fs::path& file, const fs::path& out)> payload;
  // The sentence the answer carries: the error of a refused command, or the refusal inside a row.
  std::function<std::string(const Json& response)> sentence;
  // The command reads the file as a recording, and so says what a playlist is (the tag reader reads
  // the tags of a file's own format, and follows nothing).
  bool says_playlist = true;
};

std::string answer_error(const Json& r) { return r.value("ok", true) ? "" : r.value("error", ""); }

TEST(ReferenceMedia, EveryCommandRefusesPlaylistsListsAndSystemFilesWithASentence) {
  test_support::TempDir dir("reference-media"), outside("reference-private"), data("reference-data");
  ASSERT_TRUE(dir.ok() && outside.ok() && data.ok());
  // The files the user did not choose: a video with sound and a song, outside the folder.
  const fs::path video = outside.path() / "private.mp4", song = outside.path() / "private.mp3";
  make("-f lavfi -i testsrc=size=160x120:rate=25:duration=3 -f lavfi -i sine=frequency=550:duration=3 -c:v libx264 -pix_fmt yuv420p "
       "-c:a aac -shortest", video);
  make("-f lavfi -i sine=frequency=660:duration=3 -c:a libmp3lame", song);
  const fs::path out = dir.path() / "out";
  fs::create_directory(out);

  const auto row_detail = [](const char* rows) {
    return [rows](const Json& r) -> std::string {
      if (!r.value("ok", false)) return r.value("error", "");
      const Json& payload = r["payload"];
      const Json& row = payload.contains(rows) ? payload[rows][0] : payload["result"];
      return row.value("status", "") == "completed" ? "" : row.value("detail", row.value("error", ""));
    };
  };
  const std::vector<MediaCase> cases = {
      {"vorn-video-sidecar", "read_thumbnail", "mp4",
       [](const fs::path& f, const fs::path&) { return Json{{"path", f}, {"atSeconds", 1}, {"maxSize", 160}}; }, answer_error},
      {"vorn-video-sidecar", "extract_thumbnails", "mkv",
       [](const fs::path& f, const fs::path& o) {
         return Json{{"plan", {{"inputPath", f}, {"outputDir", o}, {"outputBaseName", "thumb"}, {"conflict", "rename"},
                               {"options", {{"mode", "single"}, {"width", 160}, {"format", "jpeg"}, {"qualityValue", 85}}}}}};
       },
       answer_error},
      {"vorn-video-sidecar", "make_clip_export", "avi",
       [](const fs::path& f, const fs::path& o) {
         return Json{{"plan", {{"inputPath", f}, {"outputDir", o}, {"conflict", "rename"},
                               {"options", {{"format", "mp4"}, {"startSeconds", 0}, {"endSeconds", 2}, {"width", 80}, {"fps", 10}}}}}};
       },
       answer_error},
      {"vorn-video-sidecar", "extract_streams", "mkv",
       [](const fs::path& f, const fs::path& o) {
         return Json{{"inputPath", f}, {"outputDir", o}, {"streams", {{{"index", 1}}}}, {"conflict", "rename"}};
       },
       answer_error},
      {"vorn-video-sidecar", "scan_videos", "mp4",
       [](const fs::path& f, const fs::path&) { return Json{{"paths", {f}}, {"recursive", false}, {"maxFiles", 10}}; },
       [](const Json& r) -> std::string {
         if (!r.value("ok", false)) return r.value("error", "");
         const Json& skipped = r["payload"]["skipped"];
         return r["payload"]["files"].empty() && skipped.size() == 1 ? skipped[0].value("reason", "") : "";
       }},
      {"vorn-audio-sidecar", "read_audio_preview", "mp3",
       [](const fs::path& f, const fs::path&) { return Json{{"path", f}, {"atSeconds", 0}, {"durationSeconds", 2}}; }, answer_error},
      {"vorn-audio-sidecar", "preview_conversion", "mp3",
       [](const fs::path& f, const fs::path& o) {
         return Json{{"item", {{"inputFile", f}, {"outputFile", o / "sample.flac"}, {"outputFormat", "flac"}}}, {"includeAudio", true},
                     {"audioDurationSeconds", 2}};
       },
       row_detail("none")},
      {"vorn-audio-sidecar", "run_conversion", "mkv",
       [](const fs::path& f, const fs::path& o) {
         fs::path target = o / (f.stem().string() + "-" + f.extension().string().substr(1) + ".wav");
         return Json{{"conversionItems", {{{"inputFile", f}, {"outputFile", target}, {"outputFormat", "wav"}}}}, {"outputFilePath", o}};
       },
       row_detail("rows")},
      {"vorn-audio-sidecar", "run_conversion", "mp3",
       [](const fs::path& f, const fs::path& o) {
         fs::path target = o / (f.stem().string() + "-" + f.extension().string().substr(1) + ".ogg");
         return Json{{"conversionItems", {{{"inputFile", f}, {"outputFile", target}, {"outputFormat", "ogg-vorbis"}}}}, {"outputFilePath", o}};
       },
       row_detail("rows")},
      {"vorn-audio-sidecar", "extract_art", "mp3",
       [](const fs::path& f, const fs::path& o) { return Json{{"files", {f}}, {"outputFolder", o}}; },
       [](const Json& r) -> std::string {
         if (!r.value("ok", false)) return r.value("error", "");
         const Json& row = r["payload"]["rows"][0];
         return row.value("status", "") == "saved" ? "" : row.value("detail", "");
       },
       false},
  };
  std::map<std::string, std::unique_ptr<test_support::SidecarProcess>> engines;
  for (const MediaCase& c : cases) {
    auto& engine = engines[c.program];
    if (!engine) {
      engine = test_support::start_engine(c.program, data.str());
      ASSERT_TRUE(engine->wait_ready()) << c.program << " did not start";
    }
    const fs::path own = dir.path() / (std::string(c.command) + "-" + c.ext);
    fs::create_directory(own);
    const fs::path& other = std::string(c.program) == "vorn-audio-sidecar" && std::string(c.ext) == "mp3" ? song : video;
    for (const auto& [kind, file] : plant(own, c.ext, other)) {
      SCOPED_TRACE(std::string(c.command) + " on " + kind + "." + c.ext);
      const auto started = std::chrono::steady_clock::now();
      Json r = engine->call(c.command, c.payload(file, out), 15s);
      const auto took = std::chrono::steady_clock::now() - started;
      ASSERT_FALSE(r.is_null()) << "no answer";
      EXPECT_LT(took, 5s);
      const std::string sentence = c.sentence(r);
      EXPECT_FALSE(sentence.empty()) << r.dump().substr(0, 400);
      EXPECT_EQ(sentence.find('\n'), std::string::npos) << sentence;
      if (c.says_playlist && (kind.rfind("playlist", 0) == 0 || kind == "join-list"))
        EXPECT_NE(sentence.find(sidecar::kPlaylistSentence), std::string::npos) << sentence;
    }
  }
  for (auto& [program, engine] : engines) EXPECT_EQ(engine->close_and_wait(5s), 0) << program << " did not end with its input";
  EXPECT_TRUE(test_support::finished_files(out).empty());
  // Not a byte of the files outside the folder went into anything the engines wrote.
  std::ifstream in_video(video, std::ios::binary), in_song(song, std::ios::binary);
  std::string video_bytes((std::istreambuf_iterator<char>(in_video)), {}), song_bytes((std::istreambuf_iterator<char>(in_song)), {});
  EXPECT_FALSE(holds_bytes(dir.path(), video_bytes.substr(video_bytes.size() / 2, 64)));
  EXPECT_FALSE(holds_bytes(dir.path(), song_bytes.substr(song_bytes.size() / 2, 64)));
}

TEST(ReferenceMedia, TheProbeRefusesWhatIsNoRecordingAndReadsWhatIs) {
  test_support::TempDir dir("reference-probe");
  ASSERT_TRUE(dir.ok());
  const fs::path song = dir.path() / "song.flac";
  make("-f lavfi -i sine=frequency=440:duration=1 -c:a flac", song);
  for (const auto& [kind, file] : plant(dir.path(), "mp4", song)) {
    SCOPED_TRACE(kind);
    try {
      sidecar::probe_media(file.string());
      ADD_FAILURE() << "read as media";
    } catch (const sidecar::CommandError& e) {
      if (kind == "pagemap") EXPECT_NE(e.message.find("a file of the system"), std::string::npos) << e.message;
      else EXPECT_NE(e.message.find(sidecar::kPlaylistSentence), std::string::npos) << e.message;
    }
  }
  const fs::path empty = dir.path() / "empty.mp3";
  std::ofstream(empty).close();
  EXPECT_THROW(sidecar::probe_media(empty.string()), sidecar::CommandError);
  EXPECT_EQ(sidecar::probe_media(song.string())["format"]["format_name"], "flac");
}

// A photo is read by its content, not by the image-sequence reader its name would pick: the catalog's
// junk scan once listed every photo as damaged media to move to the trash.
TEST(ReferenceMedia, PhotosAreReadByTheirContent) {
  test_support::TempDir dir("reference-photos");
  ASSERT_TRUE(dir.ok());
  const struct { const char* name; const char* demuxer; } photos[] = {
      {"IMG_0001.jpg", "jpeg_pipe"}, {"scan.png", "png_pipe"}, {"Küste – 2024.jpeg", "jpeg_pipe"}, {"frame.bmp", "bmp_pipe"}, {"page.tiff", "tiff_pipe"}};
  for (const auto& photo : photos) {
    SCOPED_TRACE(photo.name);
    const fs::path file = dir.path() / photo.name;
    make("-f lavfi -i testsrc=size=64x48:duration=1 -frames:v 1", file);
    sidecar::MediaSource source(file.string());
    EXPECT_EQ(source.demuxer(), photo.demuxer);
    EXPECT_NO_THROW(sidecar::probe_media(file.string()));
  }
  // A camera-sized photo, whose first kilobytes do not yet show the whole picture.
  const fs::path large = dir.path() / "DSC 0042.JPG";
  ASSERT_EQ(std::system(("convert -seed 7 -size 1200x800 plasma:fractal -quality 90 " + test_support::quoted(large.string())).c_str()), 0);
  sidecar::MediaSource source(large.string());
  EXPECT_EQ(source.demuxer(), "jpeg_pipe");
}

TEST(ReferenceMedia, AChildReadsTheFileThatWasCheckedNotWhatTheNameNamesLater) {
  // The name is swapped for a pipe between the check and ffmpeg's start: ffmpeg reads through the
  // descriptor that was checked, so it reads the video and does not wait on the pipe.
  test_support::TempDir dir("reference-swap");
  ASSERT_TRUE(dir.ok());
  const fs::path clip = dir.path() / "clip.mp4", fifo = dir.path() / "pipe.mp4";
  make("-f lavfi -i testsrc=size=160x120:rate=25:duration=2 -c:v libx264 -pix_fmt yuv420p", clip);
  sidecar::MediaSource source(clip.string());
  EXPECT_EQ(source.demuxer(), "mov");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  fs::rename(fifo, clip);
  std::vector<std::string> args = source.input_args();
  args.insert(args.end(), {"-frames:v", "1", "-f", "null", "-"});
  sidecar::FfmpegRunOptions o;
  o.input_fd = source.fd();
  o.timeout = 10s;
  auto r = sidecar::run_ffmpeg(sidecar::find_program("ffmpeg"), args, o);
  EXPECT_TRUE(r.ok()) << sidecar::ffmpeg_failure(r);
  EXPECT_FALSE(r.timed_out);
}

}  // namespace
