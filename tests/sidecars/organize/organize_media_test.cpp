// The organize engine's media detectors over small generated files: recordings that sound the same and
// pictures that look the same group together whatever their bytes (unrelated ones and featureless
// sounds do not), an apply acts only on near-duplicate members the engine found and that are unchanged
// since, the same video clip re-encoded groups by its frames, and videos that show nothing are junk.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "sidecars/engine_checks.hpp"
#include "sidecars/sidecar_process.hpp"
#include "support/files.hpp"
#include "support/shell_command.hpp"
#include "support/tag_fixtures.hpp"
#include "support/temp_dir.hpp"

namespace organize_media_test {

using Json = nlohmann::json;
namespace fs = std::filesystem;
using test_support::ok_payload;

void ffmpeg(const std::string& args) {
  std::string cmd = "ffmpeg -hide_banner -loglevel error -y " + args;
  ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
}

// Several ffmpeg commands (arguments as ffmpeg() takes them), in order, with those that only read one
// lavfi source of a set length written by one ffmpeg first: a start of its own costs most of a second of
// processor time. A source without an end (a still picture's, cut by -frames) would be read on for as long
// as the longest of the others, so such a command runs on its own, as does one reading files, after them.
void ffmpeg_each(const std::vector<std::string>& commands) {
  const std::string lavfi = "-f lavfi -i ";
  std::string inputs, outputs;
  std::vector<std::string> others;
  int n = 0;
  for (const auto& args : commands) {
    const bool one_source = args.rfind(lavfi, 0) == 0 && args.find(" -i ", lavfi.size() - 1) == std::string::npos &&
                            args.find("-map") == std::string::npos && args.find("-filter_complex") == std::string::npos &&
                            args.find("-frames") == std::string::npos;
    if (!one_source) {
      others.push_back(args);
      continue;
    }
    // The source is the next word, quoted or not; what follows it is the output's options and its name.
    const std::size_t from = lavfi.size();
    const std::size_t end = args[from] == '\'' ? args.find('\'', from + 1) + 1 : args.find(' ', from);
    inputs += " " + lavfi + args.substr(from, end - from);
    outputs += " -map " + std::to_string(n++) + args.substr(end);
  }
  if (n > 0) ffmpeg(inputs.substr(1) + outputs);
  for (const auto& args : others) ffmpeg(args);
}

// A still picture to make: its lavfi source (a picture source without an end), the output's options and
// its file.
struct Still {
  std::string source, options, file;
};

// Stills, written by one ffmpeg: each output takes the first frame of its source, and ffmpeg ends once
// every output has its frame. A source named twice is read once.
void ffmpeg_stills(const std::vector<Still>& stills) {
  std::map<std::string, std::size_t> input_of;
  std::string inputs, outputs;
  for (const auto& still : stills) {
    const auto [at, fresh] = input_of.emplace(still.source, input_of.size());
    if (fresh) inputs += " -f lavfi -i '" + still.source + "'";
    outputs += " -map " + std::to_string(at->second) + ":v -frames:v 1 " + still.options + " '" + still.file + "'";
  }
  if (!stills.empty()) ffmpeg(inputs.substr(1) + outputs);
}

// Two different tunes: stepped tones that change several times a second.
const std::string kTuneA = "aevalsrc=0.3*sin(2*PI*(300+150*floor(mod(t*3\\,7)))*t)+0.2*sin(2*PI*(900+80*floor(mod(t*5\\,5)))*t):d=20";
const std::string kTuneB = "aevalsrc=0.3*sin(2*PI*(500+120*floor(mod(t*2\\,6)))*t)+0.2*sin(2*PI*(700+90*floor(mod(t*7\\,4)))*t):d=20";

Json scan(test_support::SidecarProcess& p, const std::string& root, const char* detector = "dedupe") {
  return ok_payload(p.call("scan_folder", {{"paths", {root}}, {"includeAllFiles", true}, {"maxFiles", 1000},
                                           {"categories", {{detector, true}}}}, std::chrono::seconds(180)));
}

// strategy -> (member paths in order, the kept one)
std::map<std::string, std::pair<std::set<std::string>, std::string>> groups_of(const Json& clusters) {
  std::map<std::string, std::pair<std::set<std::string>, std::string>> out;
  for (const auto& c : clusters) {
    auto& g = out[c["strategy"]];
    EXPECT_TRUE(g.first.empty()) << "one group per strategy expected: " << clusters;
    for (const auto& m : c["members"]) g.first.insert(m["path"].get<std::string>());
    g.second = c["members"][c["recommendedKeepIndex"].get<std::size_t>()]["path"];
  }
  return out;
}

TEST(OrganizeMedia, SimilarSoundsAndPicturesGroupAndOnlyTheirUnchangedMembersAreActedOn) {
  test_support::TempDir data("organize-data"), lib("organize-near");
  ASSERT_TRUE(data.ok() && lib.ok());
  const std::string a = lib / "a.flac", a_mp3 = lib / "lossy/a.mp3", a_late = lib / "late/a.ogg", a_copy = lib / "a (2).flac";
  for (const char* dir : {"lossy", "late", "pics"}) fs::create_directories(lib / dir);
  const std::string m = lib / "pics/m.png", m_small = lib / "pics/m-small.jpg";
  ffmpeg_each({
      "-f lavfi -i '" + kTuneA + "' -c:a flac '" + a + "'",
      "-f lavfi -i '" + kTuneB + "' -c:a flac '" + (lib / "b.flac") + "'",
      "-f lavfi -i anoisesrc=d=20:c=pink:seed=1 -c:a flac '" + (lib / "noise1.flac") + "'",
      "-f lavfi -i anoisesrc=d=20:c=pink:seed=2 -c:a flac '" + (lib / "noise2.flac") + "'",
      // Steady tones hold too little to tell one sound from another: never grouped.
      "-f lavfi -i sine=f=440:d=10 -c:a flac '" + (lib / "tone.flac") + "'",
      "-f lavfi -i sine=f=440:d=10 -c:a libmp3lame '" + (lib / "tone.mp3") + "'",
      // Both copies of the tune by one ffmpeg; the second quieter and a second later, as a copy recorded
      // with a lead-in.
      "-i '" + a + "' -b:a 96k '" + a_mp3 + "' -af 'adelay=1000,volume=0.5' -c:a libvorbis '" + a_late + "'",
  });
  ffmpeg_stills({{"mandelbrot=size=320x240", "", m}, {"testsrc2=size=320x240", "", lib / "pics/t.png"}, {"cellauto=size=320x240:seed=3", "", lib / "pics/c.png"}});
  ffmpeg("-i '" + m + "' -vf scale=160:120 -q:v 8 '" + m_small + "'");
  fs::copy_file(a, a_copy);  // byte-identical: its own exact group, not a second near member

  auto p = test_support::start_engine("vorn-organize-sidecar", data.str());
  auto r = scan(*p, lib.str());
  EXPECT_TRUE(r["warnings"].empty()) << r["warnings"];
  auto groups = groups_of(r["clusters"]);
  using Group = std::pair<std::set<std::string>, std::string>;
  EXPECT_EQ(groups, (std::map<std::string, Group>{
                        {"exact-hash", {{a, a_copy}, a}},
                        {"audio-fingerprint", {{a, a_mp3, a_late}, a}},  // the lossless one is kept
                        {"perceptual-image-hash", {{m, m_small}, m}},    // the larger one is kept
                    }));
  for (const auto& c : r["clusters"])
    if (c["strategy"] != "exact-hash")
      for (const auto& member : c["members"]) EXPECT_GE(member["score"].get<double>(), 0.85) << c;

  // The catalog's review lists them as near duplicates.
  ok_payload(p->call("catalog_index_scan", {{"paths", {lib.str()}}, {"scanResult", r}, {"merge", false}, {"includeRename", false}}));
  auto inbox = ok_payload(p->call("catalog_list_inbox", {{"status", "open"}, {"kinds", {"perceptual_duplicate"}}}));
  std::set<std::string> flagged;
  for (const auto& item : inbox["items"]) flagged.insert(item["sourcePath"].get<std::string>());
  EXPECT_EQ(flagged, (std::set<std::string>{a_mp3, a_late, m_small}));

  // A rescan reads nothing again: an unreadable member still answers what was learnt of it.
  ::chmod(a_mp3.c_str(), 0);
  auto again = scan(*p, lib.str());
  ::chmod(a_mp3.c_str(), 0644);
  EXPECT_EQ(again["clusters"], r["clusters"]);

  Json clusters = Json::array(), actions = Json::array();
  for (const auto& c : r["clusters"]) {
    if (c["strategy"] == "exact-hash") continue;
    Json paths = Json::array();
    for (const auto& member : c["members"]) paths.push_back(member["path"]);
    clusters.push_back({{"id", c["id"]}, {"memberPaths", paths}});
    actions.push_back({{"type", "recycle-others"}, {"clusterId", c["id"]}, {"keepPath", c["members"][c["recommendedKeepIndex"].get<std::size_t>()]["path"]}});
  }
  // A group the engine never found, and a member slipped into a real one, are left alone.
  std::string audio_id;
  for (const auto& c : r["clusters"])
    if (c["strategy"] == "audio-fingerprint") audio_id = c["id"];
  clusters.push_back({{"id", "near-audio-0000000000000000"}, {"memberPaths", {lib / "b.flac", lib / "noise1.flac"}}});
  actions.push_back({{"type", "delete-others"}, {"clusterId", "near-audio-0000000000000000"}, {"keepPath", lib / "b.flac"}});
  for (auto& c : clusters)
    if (c["id"] == audio_id) c["memberPaths"].push_back(lib / "noise2.flac");
  std::ofstream(m_small, std::ios::app) << "edited";  // changed after it was found
  auto done = ok_payload(p->call("apply_dedupe", {{"actions", actions}, {"clusters", clusters}}));
  EXPECT_EQ(done["applied"], 2) << done;  // the two lossy copies of the tune
  EXPECT_EQ(done["skipped"], 2) << done;  // the edited picture, the slipped-in noise
  EXPECT_EQ(done["failed"], 1) << done;   // the forged group's keeper
  EXPECT_FALSE(fs::exists(a_mp3) || fs::exists(a_late));
  for (const std::string& kept : {a, m_small, lib / "noise1.flac", lib / "noise2.flac"}) EXPECT_TRUE(fs::exists(kept)) << kept;
  auto back = ok_payload(p->call("revert_apply_journal", {{"journalPath", done["undoJournalPath"]}}));
  EXPECT_EQ(back["reverted"], 2) << back;
  EXPECT_TRUE(fs::exists(a_mp3) && fs::exists(a_late));
}

// Photos as a camera and a phone leave them: a burst of one scene with a ball in three places was
// grouped as looking the same (alike overall, the hash differed by 4 or 5 bits), a copy stored turned
// with its orientation in EXIF must group with the upright one, and a symbolic link named before its
// target stood in for it, so that the target's byte-identical copy fell into a look-alike group of its
// own. A match needs every region to agree; a link is never taken for its target.
TEST(OrganizeMedia, BurstShotsAreNotLookAlikesAndTurnedCopiesAreWhileLinksNeverStandForTheirTarget) {
  for (const char* tool : {"convert", "exiftool"})
    if (!test_support::has_program(tool)) GTEST_SKIP() << "needs " << tool;
  test_support::TempDir data("organize-data"), lib("organize-burst");
  ASSERT_TRUE(data.ok() && lib.ok());
  const auto q = test_support::quoted;
  auto run = [](const std::string& cmd) { ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd; };
  const std::string scene = lib / "scene.png";
  run("convert -size 640x480 -seed 5 plasma:fractal " + q(scene));
  std::vector<std::string> burst;
  for (int shot = 0; shot < 3; ++shot) {
    const int x = 100 + 200 * shot;
    burst.push_back(lib / ("IMG_100" + std::to_string(shot) + ".jpg"));
    run("convert " + q(scene) + " -fill orange -draw 'circle " + std::to_string(x) + ",300 " + std::to_string(x + 25) +
        ",300' -quality 92 " + q(burst.back()));
  }
  fs::remove(scene);
  // Stored turned a quarter to the left, with EXIF saying to turn it back: it shows as the first shot.
  const std::string turned = lib / "IMG_1000 turned.jpg", smaller = lib / "IMG_1000 small.jpg";
  run("convert " + q(burst[0]) + " -rotate -90 -quality 92 " + q(turned));
  run("exiftool -q -overwrite_original -Orientation#=6 " + q(turned));
  ASSERT_EQ(test_support::shell_output("exiftool -s3 -Orientation# " + q(turned)), "6");
  run("convert " + q(burst[0]) + " -resize 50% -quality 60 " + q(smaller));
  const std::string link = lib / "A link.jpg", copy = lib / "IMG_1001 (1).jpg";
  fs::create_symlink(burst[1], link);  // named before its target
  fs::copy_file(burst[1], copy);

  auto p = test_support::start_engine("vorn-organize-sidecar", data.str());
  for (int pass = 0; pass < 2; ++pass) {  // the second from what the catalog kept
    auto r = scan(*p, lib.str());
    EXPECT_TRUE(r["warnings"].empty()) << r["warnings"];
    using Group = std::pair<std::set<std::string>, std::string>;
    EXPECT_EQ(groups_of(r["clusters"]), (std::map<std::string, Group>{
                                            {"exact-hash", {{burst[1], copy}, burst[1]}},
                                            // The shot itself is kept: the turned copy is larger by under a hundredth.
                                            {"perceptual-image-hash", {{burst[0], turned, smaller}, burst[0]}},
                                        }))
        << r["clusters"];
  }
}

// A copy with its camera data stripped was not found: a dim greyscale photo holds too little detail for
// its look to be compared, and a photo stored turned shows upright only while its EXIF says so, so once
// stripped it looked turned. Pictures whose decoded pixels are the same always group, whatever their
// metadata; alike but different dim pictures, and a copy with a few pixels changed, do not.
TEST(OrganizeMedia, PicturesWithTheSamePixelsGroupWhateverTheirCameraData) {
  for (const char* tool : {"convert", "exiftool"})
    if (!test_support::has_program(tool)) GTEST_SKIP() << "needs " << tool;
  test_support::TempDir data("organize-data"), lib("organize-stripped");
  ASSERT_TRUE(data.ok() && lib.ok());
  const auto q = test_support::quoted;
  auto run = [](const std::string& cmd) { ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd; };
  const std::string camera = " -Make=Canon '-Model=Canon EOS 5D' '-DateTimeOriginal=2019:07:12 10:10:10' ";
  // Dim greyscale photos: a plasma squeezed into a tenth of the grey scale.
  const std::string dim = lib / "IMG_2302.jpg", dim_stripped = lib / "IMG_2302-noexif.jpg", other = lib / "IMG_2303.jpg",
                    touched = lib / "IMG_2302-touched.jpg";
  run("convert -size 640x480 -seed 5 plasma:fractal -colorspace Gray +level 45%,55% -quality 92 " + q(dim));
  run("convert -size 640x480 -seed 6 plasma:fractal -colorspace Gray +level 45%,55% -quality 92 " + q(other));
  run("convert " + q(dim) + " -fill 'gray(60%)' -draw 'rectangle 300,200 302,202' -quality 92 " + q(touched));
  // A detailed greyscale photo stored turned, with EXIF saying to turn it back.
  const std::string turned = lib / "IMG_2400.jpg", turned_stripped = lib / "IMG_2400-noexif.jpg";
  run("convert -size 640x480 -seed 7 plasma:fractal -colorspace Gray -quality 92 " + q(turned));
  run("exiftool -q -overwrite_original" + camera + q(dim) + " " + q(other) + " " + q(touched));
  run("exiftool -q -overwrite_original -Orientation#=6" + camera + q(turned));
  fs::copy_file(dim, dim_stripped);
  fs::copy_file(turned, turned_stripped);
  run("exiftool -q -overwrite_original -all= " + q(dim_stripped) + " " + q(turned_stripped));
  for (const auto& stripped : {dim_stripped, turned_stripped}) ASSERT_EQ(test_support::shell_output("exiftool -s3 -Model " + q(stripped)), "");
  ASSERT_EQ(test_support::shell_output("exiftool -s3 -Orientation# " + q(turned)), "6");

  auto p = test_support::start_engine("vorn-organize-sidecar", data.str());
  for (int pass = 0; pass < 2; ++pass) {  // the second from what the catalog kept
    SCOPED_TRACE(pass);
    auto r = scan(*p, lib.str());
    EXPECT_TRUE(r["warnings"].empty()) << r["warnings"];
    std::set<std::set<std::string>> groups;
    for (const auto& c : r["clusters"]) {
      EXPECT_EQ(c["strategy"], "perceptual-image-hash") << c;
      std::set<std::string> members;
      for (const auto& m : c["members"]) {
        members.insert(m["path"].get<std::string>());
        EXPECT_EQ(m["score"], 1.0) << c;
      }
      groups.insert(members);
    }
    EXPECT_EQ(groups, (std::set<std::set<std::string>>{{dim, dim_stripped}, {turned, turned_stripped}})) << r["clusters"];
  }
}

// A GIF of `size` bytes whose screen and one image declare width x height, with an image stream that
// decodes to nothing (every pixel the background).
std::string declared_gif(unsigned width, unsigned height, std::size_t size) {
  auto u16 = [](unsigned v) { return std::string{char(v & 255), char(v >> 8 & 255)}; };
  std::string head = "GIF89a" + u16(width) + u16(height) + std::string(3, '\0');
  std::string image = "\x2c" + u16(0) + u16(0) + u16(width) + u16(height) + std::string(1, '\0') + "\x02";
  std::size_t data = size - head.size() - image.size() - 3;  // a length byte, the terminator, the trailer
  return head + image + char(data) + "\x84\x01" + std::string(data - 2, '\0') + std::string(1, '\0') + "\x3b";
}

// 35 bytes declaring 65535 x 65535 made the look-alike check decode a 17 GB canvas (GIF has no
// shrink-on-load); blank 64-byte pictures and flat colours all hashed alike and were grouped with a
// score of 1.0. Pictures over the pixel limit are named and left out; flat ones are never matched.
TEST(OrganizeMedia, PicturesTooLargeToDecodeOrFlatAreLeftOutOfLookAlikes) {
  test_support::TempDir data("organize-data"), lib("organize-bombs");
  ASSERT_TRUE(data.ok() && lib.ok());
  const std::string m = lib / "m.png", m_small = lib / "m-small.jpg", bomb = lib / "bomb.gif", bomb2 = lib / "bomb2.gif";
  // The pictures, made by one ffmpeg; the small copy is the same frame scaled (the PNG holds it losslessly).
  ffmpeg_stills({{"mandelbrot=size=320x240", "", m},
                 {"mandelbrot=size=320x240", "-vf scale=160:120 -q:v 8", m_small},
                 {"color=c=yellow:s=320x240", "", lib / "yellow.png"},
                 {"color=c=0x2040c0:s=320x240", "", lib / "blue.png"}});
  std::ofstream(bomb, std::ios::binary) << declared_gif(65535, 65535, 35);
  std::ofstream(bomb2, std::ios::binary) << declared_gif(65535, 60000, 35);
  std::ofstream(lib / "blank1.gif", std::ios::binary) << declared_gif(40, 30, 64);
  std::ofstream(lib / "blank2.gif", std::ios::binary) << declared_gif(48, 36, 64);
  ASSERT_EQ(fs::file_size(bomb), 35u);

  // Under a memory limit, so that a canvas decoded anyway ends the engine, not the machine: an
  // address-space limit, or the sanitizer's largest allocation in a sanitizer build (which reserves
  // far more address space than any limit would allow).
  rlimit saved{};
  ::getrlimit(RLIMIT_AS, &saved);
  rlimit capped = saved;
#ifndef __SANITIZE_ADDRESS__
  capped.rlim_cur = std::min<rlim_t>(saved.rlim_max, rlim_t{8} << 30);
#endif
  const char* asan = std::getenv("ASAN_OPTIONS");
  ::setrlimit(RLIMIT_AS, &capped);
  auto p = std::make_unique<test_support::SidecarProcess>(
      "vorn-organize-sidecar", std::vector<std::string>{"--gui"},
      std::vector<std::pair<std::string, std::string>>{
          {"XDG_DATA_HOME", data.str()}, {"VORN_APP_DATA_NAMESPACE", "Vorn-Test"},
          {"ASAN_OPTIONS", std::string(asan ? asan : "") + ":max_allocation_size_mb=4096:allocator_may_return_null=1"}});
  ::setrlimit(RLIMIT_AS, &saved);
  ASSERT_TRUE(p->ok());
  for (int pass = 0; pass < 2; ++pass) {  // the second from what the catalog kept
    auto r = scan(*p, lib.str());
    EXPECT_EQ(groups_of(r["clusters"]), (std::map<std::string, std::pair<std::set<std::string>, std::string>>{
                                            {"perceptual-image-hash", {{m, m_small}, m}}}))
        << r["clusters"];
    std::set<std::string> warnings(r["warnings"].begin(), r["warnings"].end());
    EXPECT_EQ(warnings, (std::set<std::string>{
                            bomb + " is too large to decode: 65535 × 65535 pixels (the limit is 400 megapixels).",
                            bomb2 + " is too large to decode: 65535 × 60000 pixels (the limit is 400 megapixels).",
                        }));
  }
  EXPECT_LT(test_support::peak_resident_mb(p->child().pid()), 1024);
}

// The largest peak resident memory (MB) of the `program` processes `parent` starts while `busy` runs,
// sampled from /proc as they run: each of its threads lists the children it started, so that only those
// are read rather than every process on the machine. A child is read only once it runs `program`: until
// its exec it shares the parent's memory (the engine starts children with CLONE_VM), and /proc gives it
// the parent's peak, which on a loaded machine was sampled as the child's.
long children_peak_mb(pid_t parent, const std::string& program, const std::function<void()>& busy) {
  std::atomic<bool> done{false};
  std::atomic<long> peak{0};
  const fs::path tasks = fs::path("/proc") / std::to_string(parent) / "task";
  std::thread sampler([&] {
    while (!done) {
      std::error_code ec;
      for (const auto& task : fs::directory_iterator(tasks, ec)) {
        std::ifstream children(task.path() / "children");
        for (long child; children >> child;) {
          std::string comm;
          std::getline(std::ifstream("/proc/" + std::to_string(child) + "/comm"), comm);
          if (comm != program) continue;
          std::ifstream status("/proc/" + std::to_string(child) + "/status");
          for (std::string line; std::getline(status, line);)
            if (line.rfind("VmHWM:", 0) == 0) peak = std::max<long>(peak, std::stol(line.substr(6)) / 1024);
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
  busy();
  done = true;
  sampler.join();
  return peak;
}

// Looking for look-alikes took about 1.6 GB per worker for a 35-byte GIF declaring a large canvas (GIF
// has no shrink-on-load), eight workers at once; a song with a 12000 x 12000 PNG cover cost more than
// 400 MB in the engine's probe and in each ffmpeg that read its sound, which never needed the picture.
// Pictures are decoded within one budget, and covers too large for a cover are not decoded at all.
TEST(OrganizeMedia, LookAlikesAndSoundsAreReadWithinOneMemoryBudget) {
  if (!test_support::has_program("vips")) GTEST_SKIP() << "needs the vips command";
  test_support::TempDir data("organize-data"), lib("organize-memory");
  ASSERT_TRUE(data.ok() && lib.ok());
  for (int i = 0; i < 6; ++i)  // each of its own size in bytes, so that none is a copy of another
    std::ofstream(lib / ("wide" + std::to_string(i) + ".gif"), std::ios::binary) << declared_gif(8000, 8000, 40 + i);
  const std::string cover = data / "cover.png", sound = data / "sound.mp3", song = lib / "song.mp3";
  // Compressed lightly: nothing decodes the picture but the check of the song below.
  ASSERT_EQ(std::system(("vips black " + test_support::quoted(cover + "[compression=1]") + " 12000 12000 --bands 3").c_str()), 0);
  ffmpeg("-f lavfi -i '" + kTuneA + "' -c:a libmp3lame -write_id3v1 0 -id3v2_version 0 '" + sound + "'");
  test_support::write_text(song, test_support::mp3_with_cover(test_support::read_text(sound), "image/png", test_support::read_text(cover)));
  ASSERT_EQ(test_support::shell_output("ffprobe -v error -select_streams v -show_entries stream=width -of csv=p=0 '" + song + "'"), "12000");

  auto p = test_support::start_engine("vorn-organize-sidecar", data.str());
  Json r;
  const long children = children_peak_mb(p->child().pid(), "ffmpeg", [&] {
    r = ok_payload(p->call("scan_folder", {{"paths", {lib.str()}}, {"includeAllFiles", true}, {"maxFiles", 1000},
                                           {"categories", {{"dedupe", true}, {"loudness", true}}}},
                           std::chrono::seconds(300)));
  });
  // The canvases decode to the same blank pixels: one group, told by decoding each in full within the budget.
  std::set<std::string> same;
  for (int i = 0; i < 6; ++i) same.insert(lib / ("wide" + std::to_string(i) + ".gif"));
  auto groups = groups_of(r["clusters"]);
  EXPECT_EQ(groups.size(), 1u) << r["clusters"];
  EXPECT_EQ(groups["perceptual-image-hash"].first, same) << r["clusters"];
  EXPECT_GT(children, 0);  // the sound was read by ffmpeg
  EXPECT_LT(children, 200) << "MB in an ffmpeg reading the song";
  EXPECT_LT(test_support::peak_resident_mb(p->child().pid()), 1600 + 300) << "MB in the engine";
}

TEST(OrganizeMedia, PicturesWithoutDetailAndSongsThatOnlyShareALoopAreNotGrouped) {
  test_support::TempDir data("organize-data"), lib("organize-unrelated");
  ASSERT_TRUE(data.ok() && lib.ok());
  // Pictures whose tiny grey version is flat, steps one way only, or along one axis only: their
  // gradient hashes are alike whatever they show.
  const char* plain[] = {
      "color=c=yellow:s=320x240",  "color=c=0x2040c0:s=320x240", "color=c=hotpink:s=320x240",
      "color=c=purple:s=320x240",  "gradients=s=320x240:c0=purple:c1=white:x0=0:y0=0:x1=319:y1=0",
      "gradients=s=320x240:c0=0x300060:c1=0xc080ff:x0=0:y0=0:x1=319:y1=0",
      "gradients=s=320x240:c0=navy:c1=orange:x0=0:y0=0:x1=0:y1=239",
      "gradients=s=320x240:c0=black:c1=pink:x0=0:y0=0:x1=319:y1=239",
  };
  // Every picture of the test, made by one ffmpeg.
  std::vector<Still> stills;
  std::size_t n = 0;
  for (const char* source : plain) {
    const std::string name = "plain-" + std::to_string(n++);
    stills.push_back({source, "", lib / (name + ".png")});
    stills.push_back({source, "-q:v 5", lib / (name + ".jpg")});
  }
  // Stripes in two colourings and two directions.
  for (const auto& [name, expr] : std::map<std::string, std::string>{
           {"stripes-pink", "if(lt(mod(X\\,64)\\,32)\\,220\\,120)':cb=140:cr=190"},
           {"stripes-blue", "if(lt(mod(X\\,64)\\,32)\\,60\\,200)':cb=200:cr=100"},
           {"bands-pink", "if(lt(mod(Y\\,60)\\,30)\\,230\\,90)':cb=140:cr=190"},
           {"bands-blue", "if(lt(mod(Y\\,60)\\,30)\\,40\\,170)':cb=200:cr=100"}})
    stills.push_back({"color=c=black:s=320x240", "-vf \"geq=lum='" + expr + "\"", lib / (name + ".png")});
  ffmpeg_stills(stills);

  // Two songs that share an eight-second loop (one ends with it, the other starts with it), and a song
  // with its re-encode.
  const std::string loop =
      "aevalsrc=0.25*sin(2*PI*(200+100*floor(mod(t*4\\,8)))*t)*exp(-8*mod(t\\,0.25))+0.15*sin(2*PI*(600+50*floor(mod(t*2\\,4)))*t):d=8";
  const std::string ends = lib / "ends-with-loop.flac", starts = lib / "starts-with-loop.flac", reencoded = lib / "ends-with-loop.mp3";
  ffmpeg_each({
      "-f lavfi -i '" + loop + "' '" + (lib / "loop.wav") + "'",
      "-f lavfi -i '" + kTuneA + "' -t 4 '" + (lib / "a.wav") + "'",
      "-f lavfi -i '" + kTuneB + "' -t 4 '" + (lib / "b.wav") + "'",
      "-i '" + (lib / "a.wav") + "' -i '" + (lib / "loop.wav") + "' -filter_complex '[0][1]concat=n=2:v=0:a=1' '" + ends + "'",
      "-i '" + (lib / "loop.wav") + "' -i '" + (lib / "b.wav") + "' -filter_complex '[0][1]concat=n=2:v=0:a=1' '" + starts + "'",
      "-i '" + ends + "' -b:a 96k '" + reencoded + "'",
  });
  for (const char* part : {"loop.wav", "a.wav", "b.wav"}) fs::remove(lib / part);

  auto p = test_support::start_engine("vorn-organize-sidecar", data.str());
  auto r = scan(*p, lib.str());
  EXPECT_TRUE(r["warnings"].empty()) << r["warnings"];
  using Group = std::pair<std::set<std::string>, std::string>;
  EXPECT_EQ(groups_of(r["clusters"]), (std::map<std::string, Group>{{"audio-fingerprint", {{ends, reencoded}, ends}}}))
      << r["clusters"];
}

TEST(OrganizeMedia, TheCopyKeptIsTheOneInTheLibrarysOrganisedFolders) {
  test_support::TempDir data("organize-data"), lib("organize-keeper");
  ASSERT_TRUE(data.ok() && lib.ok());
  struct Pair {
    std::string kept, other, source, reason;
  };
  // In each pair the other copy is older and has the shorter path.
  const Pair pairs[] = {
      {"Music/Night Owls/Long Way Home/01 - Lanterns.mp3", "From phone/Long Way Home - track 01.mp3",
       "sine=f=330:d=3 -metadata artist='Night Owls' -metadata album='Long Way Home' -metadata title=Lanterns",
       "Kept: in the folders of its artist or album."},
      {"Music/take.mp3", "Music/take (1).mp3", "sine=f=550:d=3", "Kept: its name is the original, not a copy's."},
      {"Pictures/2019/Coast/shore.png", "shore.png", "testsrc2=s=64x48 -frames:v 1", "Kept: in an organised folder, not a loose one."},
  };
  for (const auto& pair : pairs) {
    fs::create_directories(fs::path(lib / pair.kept).parent_path());
    fs::create_directories(fs::path(lib / pair.other).parent_path());
    ffmpeg("-f lavfi -i " + pair.source + " '" + (lib / pair.kept) + "'");
    fs::copy_file(lib / pair.kept, lib / pair.other);
    fs::last_write_time(lib / pair.other, fs::last_write_time(lib / pair.kept) - std::chrono::hours(24));
  }
  auto p = test_support::start_engine("vorn-organize-sidecar", data.str());
  auto r = scan(*p, lib.str());
  ASSERT_EQ(r["clusters"].size(), std::size(pairs)) << r["clusters"];
  for (const auto& pair : pairs) {
    Json found = nullptr;
    for (const auto& c : r["clusters"])
      for (const auto& m : c["members"])
        if (m["path"] == lib / pair.other) found = c;
    ASSERT_FALSE(found.is_null()) << pair.other;
    EXPECT_EQ(found["members"][found["recommendedKeepIndex"].get<std::size_t>()]["path"], lib / pair.kept) << found;
    EXPECT_EQ(found["recommendedKeepReason"], pair.reason);
  }
  // The catalog's own list of identical files keeps the same copies.
  auto listed = ok_payload(p->call("catalog_list_duplicate_groups", Json::object()));
  std::set<std::string> kept, expected;
  for (const auto& g : listed["groups"]) kept.insert(g["recommendedKeepPath"].get<std::string>());
  for (const auto& pair : pairs) expected.insert(lib / pair.kept);
  EXPECT_EQ(kept, expected) << listed;
}

// Look-alike songs as a library collects them: an album's OGG and a 192k MP3 made of it in Downloads
// (kept for its higher bit rate, as if a transcode held more than its source), an album's MP3 and a copy
// of it in Downloads with a kilobyte more of tags (kept as the largest file), and an album's MP3 with an
// identical copy plus such a look-alike (whose keeper was then also a copy to remove). And an album's
// MP3 beside a lossless original with an identical copy of its own: its identical copies go with it
// into the look-alike group rather than keeping it in a group of their own. The organised original is
// kept; a lossless copy before a lossy one; no file is kept in one group and removed in another.
TEST(OrganizeMedia, LookAlikesKeepTheOriginalAndNoFileIsBothKeptAndRemoved) {
  if (!test_support::has_program("ffmpeg")) GTEST_SKIP() << "needs ffmpeg";
  test_support::TempDir data("organize-data"), lib("organize-lookalikes");
  ASSERT_TRUE(data.ok() && lib.ok());
  const std::string album = "Music/Night Owls/Long Way Home/";
  const std::string tags = " -metadata artist='Night Owls' -metadata album='Long Way Home'";
  const std::string more_tags = " -metadata comment='" + std::string(1024, 'x') + "'";
  const std::string tunes[] = {
      kTuneA, kTuneB,
      "aevalsrc=0.3*sin(2*PI*(400+200*floor(mod(t*4\\,5)))*t)+0.2*sin(2*PI*(1100+60*floor(mod(t*3\\,6)))*t):d=20",
      "aevalsrc=0.3*sin(2*PI*(250+170*floor(mod(t*6\\,4)))*t)+0.2*sin(2*PI*(1300+70*floor(mod(t*2\\,7)))*t):d=20"};
  struct Group {
    const char* name;
    std::vector<std::string> make;                   // ffmpeg arguments, in order, with {lib} for the library
    std::set<std::string> look_alike;                // the look-alike group's members
    std::string kept, reason;                        // its keeper and why
    std::set<std::string> exact;                     // the members of an exact group beside it, if any
  };
  auto in = [&](const std::string& rel) { return std::string(lib / rel); };
  const Group groups[] = {
      {"a transcode of the album's OGG",
       {"-f lavfi -i '" + tunes[0] + "' -c:a libvorbis -b:a 128k" + tags + " '" + in(album + "03 - Elvish Theme.ogg") + "'",
        "-i '" + in(album + "03 - Elvish Theme.ogg") + "' -c:a libmp3lame -b:a 192k '" + in("Downloads/Elvish Theme.mp3") + "'"},
       {in(album + "03 - Elvish Theme.ogg"), in("Downloads/Elvish Theme.mp3")},
       in(album + "03 - Elvish Theme.ogg"), "Kept: in the folders of its artist or album.", {}},
      {"the album's MP3 with more tags",
       {"-f lavfi -i '" + tunes[1] + "' -c:a libmp3lame -b:a 128k" + tags + " '" + in(album + "01 - Battle.mp3") + "'",
        "-i '" + in(album + "01 - Battle.mp3") + "' -c copy" + more_tags + " '" + in("Downloads/battle.mp3") + "'"},
       {in(album + "01 - Battle.mp3"), in("Downloads/battle.mp3")},
       in(album + "01 - Battle.mp3"), "Kept: in the folders of its artist or album.", {}},
      {"an identical pair and a look-alike",
       {"-f lavfi -i '" + tunes[2] + "' -c:a libmp3lame -b:a 128k" + tags + " '" + in(album + "02 - Dawn.mp3") + "'",
        "-i '" + in(album + "02 - Dawn.mp3") + "' -c copy" + more_tags + " '" + in("Downloads/Dawn.mp3") + "'",
        "COPY " + in(album + "02 - Dawn.mp3") + " " + in("Backup 2023/02 - Dawn.mp3")},
       {in(album + "02 - Dawn.mp3"), in("Downloads/Dawn.mp3")},
       in(album + "02 - Dawn.mp3"), "Kept: in the folders of its artist or album.",
       {in(album + "02 - Dawn.mp3"), in("Backup 2023/02 - Dawn.mp3")}},
      {"a lossless original beside an identical pair",
       {"-f lavfi -i '" + tunes[3] + "' -c:a flac" + tags + " '" + in(album + "04 - Dusk.flac") + "'",
        "-i '" + in(album + "04 - Dusk.flac") + "' -c:a libmp3lame -b:a 320k '" + in("Music/Night Owls/Dusk.mp3") + "'",
        "COPY " + in("Music/Night Owls/Dusk.mp3") + " " + in("Backup 2023/Dusk.mp3")},
       {in(album + "04 - Dusk.flac"), in("Music/Night Owls/Dusk.mp3"), in("Backup 2023/Dusk.mp3")},
       in(album + "04 - Dusk.flac"), "Kept: the most detail (bit rate or pixels) of the group.", {}},
  };
  for (const auto& g : groups)
    for (const auto& step : g.make) {
      if (step.rfind("COPY ", 0) == 0) {
        const auto cut = step.find(" " + lib.str(), 5);
        const fs::path from = step.substr(5, cut - 5), to = step.substr(cut + 1);
        fs::create_directories(to.parent_path());
        fs::copy_file(from, to);
        continue;
      }
      fs::create_directories(fs::path(step.substr(step.rfind(" '") + 2, step.size() - step.rfind(" '") - 3)).parent_path());
      ffmpeg(step);
    }

  auto p = test_support::start_engine("vorn-organize-sidecar", data.str());
  auto r = scan(*p, lib.str());
  EXPECT_TRUE(r["warnings"].empty()) << r["warnings"];
  std::map<std::string, std::set<std::string>> kept_in, removed_in;  // path -> the groups keeping / removing it
  for (const auto& c : r["clusters"])
    for (std::size_t k = 0; k < c["members"].size(); ++k)
      (k == c["recommendedKeepIndex"].get<std::size_t>() ? kept_in : removed_in)[c["members"][k]["path"]].insert(c["id"]);
  for (const auto& [path, ids] : kept_in) EXPECT_FALSE(removed_in.count(path)) << path << " is kept and removed: " << r["clusters"];
  for (const auto& g : groups) {
    SCOPED_TRACE(g.name);
    std::set<std::string> look_alike, exact;
    for (const auto& c : r["clusters"]) {
      std::set<std::string> members;
      for (const auto& m : c["members"]) members.insert(m["path"].get<std::string>());
      if (!members.count(g.kept)) continue;
      if (c["strategy"] == "exact-hash") {
        exact = members;
        continue;
      }
      look_alike = members;
      EXPECT_EQ(c["members"][c["recommendedKeepIndex"].get<std::size_t>()]["path"], g.kept) << c;
      EXPECT_EQ(c["recommendedKeepReason"], g.reason) << c;
    }
    EXPECT_EQ(look_alike, g.look_alike);
    EXPECT_EQ(exact, g.exact);
  }
  // The copies taken into a look-alike group are removed with it, as the files found in it are.
  for (const auto& c : r["clusters"]) {
    const std::string keep = c["members"][c["recommendedKeepIndex"].get<std::size_t>()]["path"];
    if (keep != in(album + "04 - Dusk.flac")) continue;
    Json paths = Json::array();
    for (const auto& m : c["members"]) paths.push_back(m["path"]);
    auto done = ok_payload(p->call("apply_dedupe", {{"actions", {{{"type", "recycle-others"}, {"clusterId", c["id"]}, {"keepPath", keep}}}},
                                                    {"clusters", {{{"id", c["id"]}, {"memberPaths", paths}}}}}));
    EXPECT_EQ(done["applied"], 2) << done;
    EXPECT_FALSE(fs::exists(in("Music/Night Owls/Dusk.mp3")) || fs::exists(in("Backup 2023/Dusk.mp3")));
    EXPECT_TRUE(fs::exists(keep));
  }
}

TEST(OrganizeMedia, AThumbnailCacheIsOfferedAsJunkAndNothingElse) {
  test_support::TempDir data("organize-data"), lib("organize-caches");
  ASSERT_TRUE(data.ok() && lib.ok());
  for (const char* dir : {".thumbnails/normal", ".thumbnails/large", ".git/objects", "Photos"}) fs::create_directories(lib / dir);
  const std::string photo = lib / "Photos/shore.png";
  ffmpeg("-f lavfi -i testsrc2=s=320x240 -frames:v 1 '" + photo + "'");
  // The cache holds previews of the library's pictures, one a byte-identical copy.
  fs::copy_file(photo, lib / ".thumbnails/large/0a1b.png");
  ffmpeg("-i '" + photo + "' -vf scale=128:96 '" + (lib / ".thumbnails/normal/0a1b.png") + "'");
  std::ofstream(lib / ".git/objects/pack") << "not a cache";

  auto p = test_support::start_engine("vorn-organize-sidecar", data.str());
  auto r = ok_payload(p->call("scan_folder", {{"paths", {lib.str()}}, {"includeAllFiles", true}, {"maxFiles", 1000},
                                              {"categories", {{"dedupe", true}, {"junk", true}}}}, std::chrono::seconds(120)));
  std::set<std::string> junk;
  for (const auto& j : r["junk"]) {
    junk.insert(j["path"].get<std::string>());
    EXPECT_EQ(j["reasons"], Json::array({"thumbnail cache"})) << j;
    EXPECT_GE(j["confidence"].get<double>(), 0.6) << "selected by the default threshold";
  }
  EXPECT_EQ(junk, (std::set<std::string>{lib / ".thumbnails/large/0a1b.png", lib / ".thumbnails/normal/0a1b.png"}));
  EXPECT_TRUE(r["clusters"].empty()) << "a preview is no second copy of the picture: " << r["clusters"];
  ASSERT_EQ(r["files"].size(), 1u) << r["files"];

  // Applied like any junk: the cache files go, the picture stays.
  Json actions = Json::array();
  for (const auto& path : junk) actions.push_back({{"type", "recycle"}, {"path", path}});
  auto done = ok_payload(p->call("apply_junk", {{"actions", actions}}));
  EXPECT_EQ(done["applied"], 2) << done;
  EXPECT_TRUE(fs::exists(photo));
  for (const auto& path : junk) EXPECT_FALSE(fs::exists(path)) << path;
}

// A rescan takes each file's media header from the catalog only while the file is unchanged: an
// unreadable unchanged sample still answers what was read of it, a sample rewritten longer is read again.
TEST(OrganizeMedia, ARescanReadsMediaHeadersOnlyOfFilesThatChanged) {
  test_support::TempDir data("organize-data"), lib("organize-headers");
  ASSERT_TRUE(data.ok() && lib.ok());
  const std::string kept = lib / "kit/a kick.wav", grown = lib / "kit/b snare.wav", other = lib / "loops/c.wav";
  for (const char* dir : {"kit", "loops"}) fs::create_directories(lib / dir);
  ffmpeg_each({"-f lavfi -i sine=d=0.2 -c:a pcm_s16le '" + kept + "'", "-f lavfi -i sine=d=0.2 -c:a pcm_s16le '" + grown + "'",
               "-f lavfi -i sine=d=0.2 -c:a pcm_s16le '" + other + "'"});
  auto p = test_support::start_engine("vorn-organize-sidecar", data.str());
  auto junk_paths = [&] {
    std::set<std::string> paths;
    const Json r = scan(*p, lib.str(), "junk");
    for (const auto& j : r["junk"]) {
      EXPECT_EQ(j["reasons"], Json::array({"very short audio"})) << j;
      paths.insert(j["path"].get<std::string>());
    }
    return paths;
  };
  EXPECT_EQ(junk_paths(), (std::set<std::string>{kept, grown, other}));
  // Closed right after its answer (the headers are stored after it) and started again.
  p->child().close_stdin();
  EXPECT_EQ(p->child().wait().code, std::optional<int>(0));
  p = test_support::start_engine("vorn-organize-sidecar", data.str());
  ::chmod(kept.c_str(), 0);
  ffmpeg("-f lavfi -i sine=d=2 -c:a pcm_s16le '" + grown + "'");
  auto again = junk_paths();
  ::chmod(kept.c_str(), 0644);
  EXPECT_EQ(again, (std::set<std::string>{kept, other}));
}

TEST(OrganizeMedia, AVideoWhoseFramesAreAllOneFlatColourIsJunk) {
  test_support::TempDir data("organize-data"), lib("organize-blank");
  ASSERT_TRUE(data.ok() && lib.ok());
  struct Case {
    std::string name, source, detail;  // detail empty: not junk
  };
  const Case cases[] = {
      {"black.mp4", "color=c=black:s=160x120:d=3", "Every frame looked at is black."},
      {"white.avi", "color=c=white:s=160x120:d=3", "Every frame looked at is one flat colour."},
      {"fade-in.mkv", "color=c=black:s=160x120:d=2[a];testsrc2=s=160x120:d=2[b];[a][b]concat", ""},
      {"live.webm", "testsrc2=s=160x120:d=3", ""},
  };
  std::vector<std::string> commands;
  for (const auto& c : cases) commands.push_back("-f lavfi -i '" + c.source + "' '" + (lib / c.name) + "'");
  ffmpeg_each(commands);
  auto p = test_support::start_engine("vorn-organize-sidecar", data.str());
  auto r = scan(*p, lib.str(), "junk");
  for (const auto& c : cases) {
    Json found = nullptr;
    for (const auto& j : r["junk"])
      if (j["path"] == lib / c.name) found = j;
    if (c.detail.empty()) {
      EXPECT_TRUE(found.is_null()) << found;
      continue;
    }
    ASSERT_FALSE(found.is_null()) << c.name << r["junk"];
    EXPECT_EQ(found["reasons"], Json::array({"blank-frame video"}));
    EXPECT_EQ(found["detail"], c.detail);
    EXPECT_GE(found["confidence"].get<double>(), 0.6) << "selected by the default threshold";
  }
  // What was seen is kept: a rescan answers the same without decoding again.
  for (const auto& c : cases) ::chmod((lib / c.name).c_str(), 0);
  auto again = scan(*p, lib.str(), "junk");
  for (const auto& c : cases) ::chmod((lib / c.name).c_str(), 0644);
  // (Each file's status change time is the chmod's now.)
  auto unchanged_part = [](Json list) {
    for (auto& j : list) j.erase("changedNs");
    return list;
  };
  EXPECT_EQ(unchanged_part(again["junk"]), unchanged_part(r["junk"]));
}

TEST(OrganizeMedia, TheSameClipReencodedGroupsByItsFramesAndOtherVideosDoNot) {
  test_support::TempDir data("organize-data"), lib("organize-clips");
  ASSERT_TRUE(data.ok() && lib.ok());
  const std::string source = lib / "clip.mp4";
  // A zoom into the Mandelbrot set: the picture changes all through the clip. Ten frames a second are
  // plenty for frames sampled through the clip (the zoom is paced by frames: end_pts keeps its speed).
  ffmpeg("-f lavfi -i mandelbrot=size=480x360:rate=10:end_pts=160 -t 9 -c:v libx264 -pix_fmt yuv420p '" + source + "'");
  struct Clip {
    std::string name, args;  // args: how it is made from the source, or a source of its own
    bool same;               // grouped with the source
  };
  const Clip clips[] = {
      {"small.mp4", "-i '" + source + "' -vf scale=240:180 -c:v libx264 -crf 35", true},
      {"other-codec.avi", "-i '" + source + "' -vf scale=320:240 -c:v mpeg4 -q:v 8", true},
      // VP9 at its real-time speed: this machine's VP8 encoder takes most of a minute over the clip.
      {"other-container.webm", "-i '" + source + "' -c:v libvpx-vp9 -b:v 300k -deadline realtime -cpu-used 8 -s 320x240", true},
      // A transport stream seeks only roughly.
      {"broadcast.m2ts", "-i '" + source + "' -vf scale=320:240 -c:v mpeg2video -q:v 4 -f mpegts", true},
      // Stored sideways it shows another picture, unless the file says to turn it upright.
      {"sideways.mp4", "-i '" + source + "' -vf scale=240:180,transpose=clock -c:v libx264", false},
      {"upright.mp4", "-i '" + (lib / "sideways.mp4") + "' -c copy -metadata:s:v:0 rotate=90", true},
      // Frames stored as red, green and blue, or as indices into a palette.
      {"rgb.mkv", "-i '" + source + "' -vf scale=160:120 -c:v png -pix_fmt rgb24", true},
      {"palette.mkv", "-i '" + source + "' -vf scale=160:120 -c:v png -pix_fmt pal8", true},
      {"cut-short.mp4", "-i '" + source + "' -t 6 -c:v libx264", false},
      // A still picture looks alike everywhere: only the lengths tell these two apart.
      {"bars.mp4", "-f lavfi -i smptehdbars=s=320x240:d=9 -c:v libx264", false},
      {"bars-short.mp4", "-f lavfi -i smptehdbars=s=320x240:d=6 -c:v libx264", false},
      {"other-clip.mp4", "-f lavfi -i testsrc2=size=480x360:rate=25:d=9 -c:v libx264 -pix_fmt yuv420p", false},
      // All black: frames that show nothing match any other such video, so neither is grouped.
      {"black.mp4", "-f lavfi -i color=c=black:s=320x240:d=9 -c:v libx264", false},
      {"black.mkv", "-f lavfi -i color=c=black:s=160x120:d=9 -c:v mpeg4", false},
  };
  std::set<std::string> same = {source};
  // Every clip made from the source is one output of a single ffmpeg reading it once.
  const std::string from_source = "-i '" + source + "' ";
  std::string outputs;
  std::vector<std::string> commands;
  for (const auto& c : clips) {
    if (c.args.rfind(from_source, 0) == 0) outputs += " " + c.args.substr(from_source.size()) + " '" + (lib / c.name) + "'";
    else commands.push_back(c.args + " '" + (lib / c.name) + "'");
    if (c.same) same.insert(lib / c.name);
  }
  ffmpeg(from_source + outputs.substr(1));
  ffmpeg_each(commands);
  // Damaged: the first half of a copy, and bytes that are no video at all.
  fs::copy_file(lib / "other-container.webm", lib / "half.webm");
  fs::resize_file(lib / "half.webm", fs::file_size(lib / "half.webm") / 2);
  std::ofstream(lib / "noise.mp4") << std::string(4096, '\x5a');

  auto p = test_support::start_engine("vorn-organize-sidecar", data.str());
  auto r = scan(*p, lib.str());
  EXPECT_TRUE(r["warnings"].empty()) << r["warnings"];
  using Group = std::pair<std::set<std::string>, std::string>;
  EXPECT_EQ(groups_of(r["clusters"]), (std::map<std::string, Group>{{"video-keyframe-hash", {same, source}}}))
      << r["clusters"];  // the largest frame is kept
  for (const auto& c : r["clusters"]) {
    EXPECT_EQ(c["kind"], "video");
    for (const auto& member : c["members"]) EXPECT_GE(member["score"].get<double>(), 0.85) << c;
  }

  // A rescan decodes nothing again: unreadable videos still answer what was learnt of them.
  for (const auto& c : clips) ::chmod((lib / c.name).c_str(), 0);
  auto again = scan(*p, lib.str());
  for (const auto& c : clips) ::chmod((lib / c.name).c_str(), 0644);
  EXPECT_EQ(again["clusters"], r["clusters"]);
}

}  // namespace organize_media_test
