// One folder of hostile files, given to every command of the four engines that opens a user's path,
// with each engine held to 4 GiB of address space: playlists and join lists in every media extension
// naming a file outside the folder, a pipe, a link to a file of the system that reads for ever, and
// pictures declaring hundreds of megapixels in a few bytes. Every command answers in time, a refusal is
// one sentence, no engine dies of memory or outgrows its budget, and nothing an engine writes holds a
// byte of the files outside the folder.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "common/decode_budget.hpp"
#include "sidecars/engine_checks.hpp"
#include "sidecars/sidecar_process.hpp"
#include "support/shell_command.hpp"
#include "support/temp_dir.hpp"

using namespace std::chrono_literals;
using Json = nlohmann::json;
namespace fs = std::filesystem;
using test_support::quoted;

namespace hostile_folder_test {

constexpr std::uint64_t kAddressSpace = 4ull << 30;
// The address sanitizer maps terabytes of shadow memory at start, so under it the engines run without the
// address-space limit and their memory is not measured; every answer and every byte written still is.
#ifdef __SANITIZE_ADDRESS__
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

void run(const std::string& cmd) { ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd; }

std::string hls(const std::string& segment) {
  return "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-TARGETDURATION:10\n#EXT-X-MEDIA-SEQUENCE:0\n#EXTINF:10.0,\n" + segment + "\n#EXT-X-ENDLIST\n";
}

// A GIF of 40 bytes whose screen and one image declare width x height.
std::string declared_gif(unsigned width, unsigned height) {
  auto u16 = [](unsigned v) { return std::string{char(v & 255), char(v >> 8 & 255)}; };
  std::string head = "GIF89a" + u16(width) + u16(height) + std::string(3, '\0');
  std::string image = "\x2c" + u16(0) + u16(0) + u16(width) + u16(height) + std::string(1, '\0') + "\x02";
  std::size_t data = 40 - head.size() - image.size() - 3;
  return head + image + char(data) + "\x84\x01" + std::string(data - 2, '\0') + std::string(1, '\0') + "\x3b";
}

struct Folder {
  std::vector<fs::path> media;     // files named as recordings
  std::vector<fs::path> pictures;  // files named as pictures
};

// The hostile files, in `dir`, naming `video` and `song` outside it.
Folder plant(const fs::path& dir, const fs::path& video, const fs::path& song) {
  Folder f;
  auto text = [&](const fs::path& p, const std::string& body) {
    std::ofstream(p, std::ios::binary) << body;
    return p;
  };
  const fs::path fifo = dir / "segment.ts";
  EXPECT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  for (const std::string ext : {"mp4", "mkv", "avi", "mov", "mp3", "flac", "m4a", "ogg", "wav"}) {
    const fs::path& other = ext == "mp3" || ext == "flac" || ext == "m4a" || ext == "ogg" || ext == "wav" ? song : video;
    f.media.push_back(text(dir / ("playlist-path." + ext), hls(other.string())));
    f.media.push_back(text(dir / ("playlist-address." + ext), hls("file://" + other.string())));
    f.media.push_back(text(dir / ("join-list." + ext), "ffconcat version 1.0\nfile '" + other.string() + "'\n"));
    f.media.push_back(text(dir / ("playlist-pipe." + ext), hls(fifo.string())));
    fs::create_symlink("/proc/self/pagemap", dir / ("pagemap." + ext));
    f.media.push_back(dir / ("pagemap." + ext));
  }
  const fs::path pipe = dir / "pipe.mp3";
  EXPECT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  f.media.push_back(pipe);
  // Pictures: a PNG of 19999 x 19999 (400 megapixels, under the limit) in 50 KB, one of 30000 x 30000
  // (over it) in 110 KB, a 40-byte GIF of 19999 x 19999, JPEGs whose frame header declares 19999 x 19999
  // and 65000 x 65000 over a few bytes of data, a pipe and a link to /proc named as pictures.
  run("/usr/bin/python3 - " + quoted(dir.string()) + R"( <<'EOF'
import sys, zlib, struct
d = sys.argv[1]
def png(path, w, h):
    def chunk(t, b): return struct.pack('>I', len(b)) + t + b + struct.pack('>I', zlib.crc32(t + b) & 0xffffffff)
    c = zlib.compressobj(9); row = b'\0' * ((w + 7) // 8 + 1); parts = []
    for i in range(h // 256): parts.append(c.compress(row * 256))
    parts.append(c.compress(row * (h % 256))); parts.append(c.flush())
    open(path, 'wb').write(b'\x89PNG\r\n\x1a\n' + chunk(b'IHDR', struct.pack('>IIBBBBB', w, h, 1, 0, 0, 0, 0)) + chunk(b'IDAT', b''.join(parts)) + chunk(b'IEND', b''))
png(d + '/bomb-400mp.png', 19999, 19999)
png(d + '/bomb-900mp.png', 30000, 30000)
EOF)");
  run("convert -size 16x16 xc:gray " + quoted((dir / "small.jpg").string()));
  std::ifstream in(dir / "small.jpg", std::ios::binary);
  std::string jpeg((std::istreambuf_iterator<char>(in)), {});
  fs::remove(dir / "small.jpg");
  const std::size_t sof = jpeg.find("\xff\xc0");
  EXPECT_NE(sof, std::string::npos);
  for (const auto& [name, side] : {std::pair{"bomb-400mp.jpg", 19999u}, std::pair{"bomb-4gp.jpg", 65000u}}) {
    std::string j = jpeg;
    j[sof + 5] = char(side >> 8), j[sof + 6] = char(side & 255), j[sof + 7] = char(side >> 8), j[sof + 8] = char(side & 255);
    f.pictures.push_back(text(dir / name, j));
  }
  f.pictures.push_back(dir / "bomb-400mp.png");
  f.pictures.push_back(dir / "bomb-900mp.png");
  f.pictures.push_back(text(dir / "bomb-400mp.gif", declared_gif(19999, 19999)));
  const fs::path picture_pipe = dir / "pipe.png";
  EXPECT_EQ(::mkfifo(picture_pipe.c_str(), 0600), 0);
  f.pictures.push_back(picture_pipe);
  fs::create_symlink("/proc/self/pagemap", dir / "pagemap.jpg");
  f.pictures.push_back(dir / "pagemap.jpg");
  return f;
}

// One command given to an engine: its payload, and how long it may take. Past that in clock time, the
// answer still counts as in time when the engine (with its tools) used less processor time than that:
// other work on the same cores slowed it. An engine that waits without working is caught by the call's
// deadline.
struct Call {
  std::string command;
  Json payload;
  std::chrono::seconds limit = 10s;
};

// What an answer says: an error must be one sentence; rows (of a batch) that did not complete must each
// carry one.
void check_answer(const Call& c, const Json& r) {
  ASSERT_TRUE(r.is_object()) << c.command << " gave no answer in time: " << c.payload.dump().substr(0, 300);
  auto sentence = [&](const std::string& s) {
    EXPECT_FALSE(s.empty()) << c.command << ": " << r.dump().substr(0, 400);
    EXPECT_EQ(s.find('\n'), std::string::npos) << c.command << ": " << s;
  };
  if (!r.value("ok", false)) return sentence(r.value("error", ""));
  const Json& p = r["payload"];
  for (const char* rows : {"results", "rows"}) {
    if (!p.contains(rows) || !p[rows].is_array()) continue;
    for (const auto& row : p[rows]) {
      std::string status = row.value("status", "");
      if (status == "failed" || status == "error") sentence(row.value("detail", row.value("error", "")));
    }
  }
}

// Runs the calls on an engine held to kAddressSpace; the engine answers each, stays within the decode
// budget, and ends with its input.
void sweep(const std::string& program, const fs::path& data, const std::vector<Call>& calls, const std::function<void(test_support::SidecarProcess&)>& after = {}) {
  const std::string binary = std::string(VORN_BIN_DIR) + "/" + program;
  const std::vector<std::string> args = kSanitized ? std::vector<std::string>{"--gui"}
                                                   : std::vector<std::string>{"--as=" + std::to_string(kAddressSpace), "--", binary, "--gui"};
  test_support::SidecarProcess engine(kSanitized ? binary : "/usr/bin/prlimit", args,
                                      {{"XDG_DATA_HOME", data.string()}, {"VORN_APP_DATA_NAMESPACE", "Vorn-Test"}});
  ASSERT_TRUE(engine.wait_ready()) << program << " did not start: " << engine.stderr_text();
  for (const Call& c : calls) {
    SCOPED_TRACE(program + " " + c.command + " " + c.payload.dump().substr(0, 200));
    const auto started = std::chrono::steady_clock::now();
    const double cpu_before = test_support::cpu_seconds(engine.child().pid(), true);
    Json r = engine.call(c.command, c.payload, 2 * c.limit + 5s);
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - started;
    const double worked = test_support::cpu_seconds(engine.child().pid(), true) - cpu_before;
    EXPECT_TRUE(took < c.limit || worked < static_cast<double>(c.limit.count()))
        << "took " << took.count() << " s, " << worked << " s of processor time";
    check_answer(c, r);
    if (!r.is_object()) break;
  }
  if (after) after(engine);
  // The engine's memory: what the decode budget allows, and its libraries around it.
  if (!kSanitized)
    EXPECT_LT(test_support::peak_resident_mb(engine.child().pid()), static_cast<long>(sidecar::kDecodeBudget / 1000000) + 400) << program;
  EXPECT_EQ(engine.close_and_wait(10s), 0) << program << " did not end with its input: " << engine.stderr_text().substr(0, 2000);
}

TEST(HostileFolder, EveryEngineAnswersEveryCommandWithinFourGiB) {
  if (!fs::exists("/usr/bin/prlimit")) GTEST_SKIP() << "needs prlimit";
  test_support::TempDir dir("hostile-folder"), outside("hostile-private"), data("hostile-data");
  ASSERT_TRUE(dir.ok() && outside.ok() && data.ok());
  const fs::path video = outside.path() / "private.mp4", song = outside.path() / "private.mp3";
  run("ffmpeg -nostdin -v error -y -f lavfi -i testsrc=size=160x120:rate=25:duration=2 -f lavfi -i sine=frequency=550:duration=2 "
      "-c:v libx264 -pix_fmt yuv420p -c:a aac -shortest " + quoted(video.string()));
  run("ffmpeg -nostdin -v error -y -f lavfi -i sine=frequency=660:duration=2 -c:a libmp3lame " + quoted(song.string()));
  // The online services of the audio engine: a loopback port where nothing listens.
  fs::create_directories(data.path() / "vorn-test" / "audio");
  std::ofstream(data.path() / "vorn-test" / "audio" / "online-services.json")
      << Json{{"musicbrainzBaseUrl", "https://127.0.0.1:1/mb"}, {"acoustidBaseUrl", "https://127.0.0.1:1/ac"}}.dump();
  const fs::path in = dir.path() / "in", out = dir.path() / "out";
  fs::create_directories(in);
  fs::create_directories(out);
  const Folder f = plant(in, video, song);
  Json media = Json::array(), pictures = Json::array();
  for (const auto& p : f.media) media.push_back(p);
  for (const auto& p : f.pictures) pictures.push_back(p);

  std::vector<Call> picture, audio, video_calls, organize;
  // Pictures: each on its own, then as one batch.
  Json rows = Json::array();
  for (const auto& p : f.pictures) {
    const std::string name = p.filename().string();
    picture.push_back({"read_thumbnail", {{"path", p}, {"maxSize", 256}}});
    picture.push_back({"preview_conversion", {{"input", {{"path", p}}}, {"outputFormat", "gif"}, {"quality", {{"qualityValue", 80}}}, {"previewMaxPx", 800}}});
    picture.push_back({"preview_icon_set",
                       {{"plan", {{"source", {{"path", p}, {"padToSquareColor", "#00000000"}, {"allowUpscale", false}}}, {"outputDir", out / "icons"},
                                  {"targets", {"web-favicon"}}, {"color", {{"iccOut", "keep"}, {"warnOnGamutLoss", true}}}, {"conflict", "rename"}}}}});
    for (const char* format : {"gif", "avif", "webp"})
      rows.push_back({{"id", name + "-" + format}, {"input", {{"path", p}}}, {"outputFile", out / (name + "." + format)},
                      {"outputFormat", format}, {"conflictKind", "none"}, {"decision", "convert"}});
  }
  picture.push_back({"scan_images", {{"paths", {in}}}});
  picture.push_back({"plan_conversions", {{"outputDir", out}, {"outputFormats", {"png"}}, {"conflict", "rename"},
                                          {"selfConvert", "ask"}, {"preserveStructure", false}, {"sourceRoots", Json::array()},
                                          {"inputs", [&] { Json l = Json::array(); for (const auto& p : f.pictures) l.push_back({{"path", p}}); return l; }()}}});
  picture.push_back({"convert_images", {{"plan", {{"inputs", Json::array()}, {"outputDir", out}, {"outputFormat", "gif"}, {"outputFormats", {"gif", "avif", "webp"}}}},
                                        {"rows", rows}}, 30s});
  // Recordings: each on its own, then as one batch.
  Json conversions = Json::array();
  for (const auto& p : f.media) {
    const std::string name = p.filename().string();
    audio.push_back({"read_audio_preview", {{"path", p}, {"atSeconds", 0}, {"durationSeconds", 2}}});
    audio.push_back({"preview_conversion", {{"item", {{"inputFile", p}, {"outputFile", out / (name + ".sample.flac")}, {"outputFormat", "flac"}}},
                                            {"includeAudio", true}, {"audioDurationSeconds", 2}}});
    conversions.push_back({{"inputFile", p}, {"outputFile", out / (name + ".wav")}, {"outputFormat", "wav"}});
    video_calls.push_back({"read_thumbnail", {{"path", p}, {"atSeconds", 1}, {"maxSize", 160}}});
    video_calls.push_back({"extract_metadata", {{"path", p}}});
    video_calls.push_back({"extract_thumbnails",
                           {{"plan", {{"inputPath", p}, {"outputDir", out}, {"outputBaseName", name + "-thumb"}, {"conflict", "rename"},
                                      {"options", {{"mode", "single"}, {"width", 160}, {"format", "jpeg"}, {"qualityValue", 85}}}}}}});
  }
  audio.push_back({"run_conversion", {{"conversionItems", conversions}, {"outputFilePath", out}}, 30s});
  audio.push_back({"extract_art", {{"files", media}, {"outputFolder", out / "art"}}});
  audio.push_back({"probe_loop_tags", {{"inputFiles", media}}});
  audio.push_back({"open_tag_session", {{"files", media}}});
  audio.push_back({"scan_files", {{"inputPath", in}, {"inputFormats", {"wav", "flac", "mp3", "m4a", "ogg", "mp4", "mkv"}}}});
  // The fingerprint lookup, at a service no file may reach (a file that got past the check would be
  // looked up there, and fail to reach it), 25 files a call.
  for (std::size_t at = 0; at < media.size(); at += 25) {
    Json some = Json::array();
    for (std::size_t i = at; i < std::min(media.size(), at + 25); ++i) some.push_back(media[i]);
    audio.push_back({"fingerprint_acoustid", {{"files", some}, {"apiKey", "k"}, {"allowOnline", true}}});
  }
  video_calls.push_back({"scan_videos", {{"paths", {in}}, {"recursive", false}, {"maxFiles", 100}}});
  // A plan of records the page made for each file, whose field order is not known: it is looked for.
  Json records = Json::array();
  for (const auto& p : f.media)
    records.push_back({{"path", p}, {"fieldOrder", ""}, {"videoStreams", Json::array({Json::object()})}, {"durationSeconds", 2}});
  const Json plan_target = {{"id", "t"}, {"label", "mkv h264"}, {"outputContainer", "mkv"},
                            {"videoCodec", {{"codec", "h264"}, {"rateControl", "crf"}, {"qualityValue", 75}, {"preset", "veryfast"}, {"hwAccel", "none"}}},
                            {"conflict", "rename"}};
  video_calls.push_back({"plan_conversions", {{"inputs", records}, {"outputDir", out}, {"targets", Json::array({plan_target})}, {"selfConvert", "ask"},
                                              {"preserveStructure", false}, {"sourceRoots", Json::array()}}, 30s});
  // The whole batch converted by the video engine, as a run the page planned would hand it.
  Json video_rows = Json::array();
  for (const auto& p : f.media) {
    const std::string name = p.filename().string();
    video_rows.push_back({{"id", name}, {"input", {{"path", p}}}, {"targetId", "t"}, {"outputContainer", "mkv"},
                          {"outputFiles", {out / (name + ".mkv")}}, {"decision", "convert"}, {"replacesExisting", false}});
  }
  const Json video_target = {{"id", "t"}, {"label", "mkv h264"}, {"outputContainer", "mkv"},
                             {"videoCodec", {{"codec", "h264"}, {"rateControl", "crf"}, {"qualityValue", 75}, {"preset", "veryfast"}, {"hwAccel", "none"}}},
                             {"conflict", "rename"}};
  video_calls.push_back({"convert_videos", {{"plan", {{"outputDir", out}, {"targets", Json::array({video_target})}}}, {"rows", video_rows}}, 30s});
  // The catalog: a scan of the whole folder for everything it looks for, an index walk and its
  // duplicates, and the pictures organiser's analysis.
  organize.push_back({"scan_folder", {{"paths", {in}}, {"includeAllFiles", true}, {"maxFiles", 1000},
                                      {"categories", {{"dedupe", true}, {"junk", true}, {"loudness", true}, {"trimSilence", true}, {"metadata", true}}}}, 30s});
  organize.push_back({"catalog_index_walk", {{"paths", {in}}, {"includeAllFiles", true}}});
  organize.push_back({"catalog_analyze_duplicates", Json::object()});
  organize.push_back({"picture_start_analysis", {{"rootPaths", {in}}}});
  const auto analysis_ends = [](test_support::SidecarProcess& e) {
    const auto until = std::chrono::steady_clock::now() + 30s;
    std::string status;
    while (std::chrono::steady_clock::now() < until) {
      Json job = e.call("picture_get_analysis_job")["payload"]["job"];
      status = job.value("status", "");
      if (status != "running" && status != "queued") break;
      std::this_thread::sleep_for(200ms);
    }
    EXPECT_NE(status, "running") << "the pictures' analysis did not end in time";
  };

  // The four engines at once, each through its own commands.
  std::vector<std::thread> engines;
  engines.emplace_back([&] { sweep("vorn-picture-sidecar", data.path(), picture); });
  engines.emplace_back([&] { sweep("vorn-audio-sidecar", data.path(), audio); });
  engines.emplace_back([&] { sweep("vorn-video-sidecar", data.path(), video_calls); });
  engines.emplace_back([&] { sweep("vorn-organize-sidecar", data.path(), organize, analysis_ends); });
  for (auto& t : engines) t.join();

  // Not a byte of the files outside the folder went into anything the engines wrote or keep.
  for (const fs::path& other : {video, song}) {
    std::ifstream o(other, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(o)), {});
    const std::string needle = bytes.substr(bytes.size() / 2, 64);
    for (const fs::path& root : {dir.path(), data.path()})
      for (const auto& e : fs::recursive_directory_iterator(root)) {
        if (e.is_symlink() || !e.is_regular_file()) continue;
        std::ifstream w(e.path(), std::ios::binary);
        std::string all((std::istreambuf_iterator<char>(w)), {});
        EXPECT_EQ(all.find(needle), std::string::npos) << e.path() << " holds bytes of " << other;
      }
  }
}

}  // namespace hostile_folder_test
