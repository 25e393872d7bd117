// Ripping with the audio engine on simulated drives (disc images in folders): the table of contents
// and disc id, lookups and cover art against a loopback HTTPS stand-in, ripping to FLAC and MP3 compared
// with the image's PCM, read errors per track, cancelling, names that try to leave the output folder,
// DVD titles, and auto-rip of two drives at once.
#include <gtest/gtest.h>
#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include "common/batch_runner.hpp"
#include "common/media_probe.hpp"
#include "sidecars/engine_checks.hpp"
#include "sidecars/sidecar_process.hpp"
#include "support/made_once.hpp"
#include "support/shell_command.hpp"
#include "support/temp_dir.hpp"
#include "support/test_certificates.hpp"

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Json = nlohmann::json;
using test_support::quoted;
using test_support::shell;

namespace {

constexpr int kSector = 2352;

// A missing file gives an empty string, so comparing it with expected content fails instead of
// throwing.
std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// `seconds` of a stereo tone as raw CD audio (a whole number of sectors for whole seconds).
void make_pcm(const fs::path& path, int frequency, double seconds) {
  // The sine source is mono and -ac 2 doubles it to stereo. One second is 44100 samples of 4
  // bytes, 176400 bytes, which is exactly 75 sectors of 2352 bytes. The path is handed to
  // made_once separately, with {out} marking its place in the command.
  std::string cmd = "ffmpeg -nostdin -v error -y -f lavfi -i " +
                    quoted("sine=frequency=" + std::to_string(frequency) + ":sample_rate=44100:duration=" + std::to_string(seconds)) +
                    " -ac 2 -af volume=-6dB -f s16le -ar 44100 {out}";
  ASSERT_TRUE(test_support::made_once(cmd, path)) << cmd;
}

// The decoded audio of each file as raw CD audio, all decoded by one ffmpeg.
std::vector<std::string> decode_all(const std::vector<fs::path>& paths) {
  std::string inputs, outputs;
  std::vector<fs::path> raws;
  // Input i and output i belong together: the second file adds its -i and then "-map 1:a:0".
  // Choosing the first audio stream leaves an embedded cover picture out of the decoding.
  for (std::size_t i = 0; i < paths.size(); ++i) {
    raws.push_back(paths[i].string() + ".decoded.raw");
    inputs += " -i " + quoted(paths[i].string());
    outputs += " -map " + std::to_string(i) + ":a:0 -f s16le -ar 44100 -ac 2 " + quoted(raws.back().string());
  }
  std::string cmd = "ffmpeg -nostdin -v error -y" + inputs + outputs;
  // A function that returns a value cannot use ASSERT, so a failed run goes on and the missing raw
  // files come back as empty strings.
  EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
  std::vector<std::string> data;
  for (const auto& raw : raws) {
    data.push_back(read_file(raw));
    // The raw files lie beside the ripped ones, so they are removed before a test lists the album
    // folder.
    fs::remove(raw);
  }
  return data;
}

// The root mean square over the 16-bit samples of both channels together. memcpy reads them
// without alignment trouble and relies on the host being little-endian, like the s16le data. A
// single odd byte at the end is ignored, and empty input gives 0 instead of a division by zero.
double rms(const std::string& pcm) {
  double sum = 0;
  std::size_t n = pcm.size() / 2;
  for (std::size_t i = 0; i < n; ++i) {
    int16_t v;
    std::memcpy(&v, pcm.data() + 2 * i, 2);
    sum += double(v) * v;
  }
  return n ? std::sqrt(sum / n) : 0;
}

// Lists regular files at any depth. A folder that does not exist gives an empty list, so "nothing
// was written" holds whether or not the folder was made.
std::vector<fs::path> files_under(const fs::path& dir) {
  std::vector<fs::path> out;
  if (!fs::exists(dir)) return out;
  for (const auto& e : fs::recursive_directory_iterator(dir))
    if (e.is_regular_file()) out.push_back(e.path());
  return out;
}

using test_support::error_of;
using test_support::ok_payload;

// A loopback stand-in for the record database and the cover-art archive.
struct Services {
  // Declared first and therefore destroyed last, after the server that was built from the
  // certificates in it.
  test_support::TempDir dir{"rip-services"};
  std::unique_ptr<httplib::SSLServer> server;
  std::thread thread;
  int port = 0;
  // Counted on the server's threads and read by the test, hence atomic. The other fields are
  // plain, so a test changes them only between calls, while no lookup is under way.
  std::atomic<int> cover_fetches{0};
  std::string release_json, cover_jpeg;

  // Makes the certificates, registers the routes, binds a port and only then starts listening. The
  // port is known when the constructor returns, so base() and configure() can be used at once.
  Services() {
    // An empty string means success here. The files must exist before the server is built from
    // them.
    EXPECT_EQ(test_support::make_test_certificates(dir.path()), "");
    EXPECT_TRUE(test_support::made_once("ffmpeg -nostdin -v error -y -f lavfi -i color=c=red:s=32x32 -frames:v 1 {out}", dir.path() / "cover.jpg"));
    cover_jpeg = read_file(dir.path() / "cover.jpg");
    server = std::make_unique<httplib::SSLServer>((dir.path() / "server.pem").c_str(), (dir.path() / "server.key").c_str());
    server->Get(R"(/ws/2/discid/(.+))", [this](const httplib::Request& req, httplib::Response& res) {
      // Knows a single disc: with no release set, or for another disc id, it answers 404 as the
      // real service does for an unknown disc.
      if (release_json.empty() || req.matches[1] != disc) {
        res.status = 404;
        res.set_content("{\"error\":\"Not Found\"}", "application/json");
        return;
      }
      res.set_content(release_json, "application/json");
    });
    server->Get(R"(/release/(.+))", [this](const httplib::Request&, httplib::Response& res) {
      // The address is built inside the handler because the port is still 0 when the route is
      // registered.
      Json images = {{"images", {{{"image", base() + "/img/front.jpg"}, {"front", true}, {"thumbnails", {{"small", base() + "/img/front.jpg"}}}}}}};
      res.set_content(images.dump(), "application/json");
    });
    server->Get("/img/front.jpg", [this](const httplib::Request&, httplib::Response& res) {
      // The count shows both that a cover was fetched once for a whole album and that a refused
      // cover was never asked for.
      ++cover_fetches;
      res.set_content(cover_jpeg, "image/jpeg");
    });
    // An allowed cover address that moves to a host outside the allow-list (the same server by name).
    server->Get("/img/moved.jpg", [this](const httplib::Request&, httplib::Response& res) {
      res.set_redirect("https://localhost:" + std::to_string(port) + "/img/front.jpg");
    });
    // The record database with a personal token: a search, and releases by id.
    auto authorised = [this](const httplib::Request& req, httplib::Response& res) {
      // The request is noted before the token is checked, so refused requests are in the list too.
      // Requests with parameters are noted with the release title alone, as in
      // "/database/search?Loopback Album".
      discogs_requests.push_back(req.path + (req.params.empty() ? "" : "?" + req.get_param_value("release_title")));
      if (req.get_header_value("Authorization") == "Discogs token=" + discogs_token) return true;
      res.status = 401;
      res.set_content("{\"message\":\"You must authenticate.\"}", "application/json");
      return false;
    };
    // The check is captured by value: it is a local of the constructor, and a reference would
    // dangle by the time a request comes in.
    server->Get("/database/search", [authorised](const httplib::Request& req, httplib::Response& res) {
      if (!authorised(req, res)) return;
      // The same two ids are answered whatever was searched for, so it is left to the engine to
      // drop the release that does not fit the disc.
      res.set_content(Json{{"results", {{{"id", 777}}, {{"id", 778}}}}}.dump(), "application/json");
    });
    server->Get(R"(/releases/(\d+))", [this, authorised](const httplib::Request& req, httplib::Response& res) {
      if (!authorised(req, res)) return;
      // The key is the number from the path as text; an id the test did not set up gives 404.
      auto it = discogs_releases.find(req.matches[1]);
      if (it == discogs_releases.end()) {
        res.status = 404;
        return;
      }
      res.set_content(it->second.dump(), "application/json");
    });
    // The system picks a free port, so several test processes can run at once. Binding before the
    // thread starts means a client can connect as soon as the constructor is done.
    port = server->bind_to_any_port("127.0.0.1");
    thread = std::thread([this] { server->listen_after_bind(); });
  }
  ~Services() {
    // Stopping makes the listening call return, after which the join can finish. Destroying a
    // thread that is still joinable would end the whole test process.
    server->stop();
    thread.join();
  }
  std::string base() const { return "https://127.0.0.1:" + std::to_string(port); }
  // The engine's services file: addresses of this stand-in, its authority, and its host for covers.
  void configure(const fs::path& data, bool allow_cover_host = true) const {
    // The engine looks below its data folder in its namespace in lower case:
    // VORN_APP_DATA_NAMESPACE is Vorn-Test, the folder vorn-test.
    fs::create_directories(data / "vorn-test" / "audio");
    // The authority file lets the engine verify this server's certificate, so the lookups run over
    // verified HTTPS and not with checking turned off.
    Json j = {{"musicbrainz", base()}, {"coverArt", base()}, {"discogs", base()}, {"caFile", (dir.path() / "ca.pem").string()}};
    // Without this entry the loopback address is not an allowed host for covers, although the
    // lookups may still use it.
    if (allow_cover_host) j["coverHosts"] = {"127.0.0.1"};
    std::ofstream(data / "vorn-test" / "audio" / "rip-services.json") << j.dump();
  }
  std::string disc;
  std::string discogs_token = "tok-123";
  std::map<std::string, Json> discogs_releases;
  std::vector<std::string> discogs_requests;
};

// Builds drives as folders and runs the engine on them. The usual order is make_disc, start,
// read_disc for the contents and disc id, plan_for on that answer, and then review_and_rip; each
// step needs what the one before it gave.
class AudioRip : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir_.ok());
    fs::create_directories(out());
  }
  fs::path data() const { return dir_.path() / "data"; }
  fs::path out() const { return dir_.path() / "out"; }
  // The folder name becomes part of the drive id: folder a is drive sim-a.
  fs::path drive(const std::string& name) const { return dir_.path() / "drives" / name; }

  // A disc of three one-second tones (440, 660 and 880 Hz) and a data track, with CD-Text.
  void make_disc(const std::string& name, Json extra = Json::object()) {
    // Writes the tones as raw audio and then the description that names them. The extra values can
    // add faults or replace the album's own entries.
    fs::create_directories(drive(name));
    int f[] = {440, 660, 880};
    Json tracks = Json::array();
    for (int i = 0; i < 3; ++i) {
      make_pcm(drive(name) / ("t" + std::to_string(i + 1) + ".raw"), f[i], 1.0);
      tracks.push_back({{"pcm", "t" + std::to_string(i + 1) + ".raw"}, {"title", "Song " + std::to_string(i + 1)}, {"performer", "The Testers"}});
    }
    // The data track has a length but no audio file. It must appear in the table of contents and
    // stay out of each rip plan.
    tracks.push_back({{"data", true}, {"sectors", 300}});
    Json disc = {{"kind", "cd"}, {"title", "Loopback Album"}, {"performer", "The Testers"}, {"tracks", tracks}};
    // Top-level keys only: a title given in extra replaces the album title, while the track titles
    // and performers stay as they are.
    disc.update(extra);
    std::ofstream(drive(name) / "disc.json") << disc.dump();
  }

  std::unique_ptr<test_support::SidecarProcess> start(const std::vector<std::string>& drives) {
    std::string list;
    // The drives are passed as one list separated by colons, so the engine reports them in the
    // order given here and a path with a colon in it would be split.
    for (const auto& d : drives) list += (list.empty() ? "" : ":") + drive(d).string();
    auto p = std::make_unique<test_support::SidecarProcess>(
        "vorn-audio-sidecar", std::vector<std::string>{"--gui"},
        std::vector<std::pair<std::string, std::string>>{{"XDG_DATA_HOME", data().string()},
                                                         {"VORN_APP_DATA_NAMESPACE", "Vorn-Test"},
                                                         {"VORN_SIMULATED_DRIVES", list},
                                                         {"VORN_RIP_POLL_MS", "150"}});
    EXPECT_TRUE(p->ok());
    return p;
  }

  // The review and then the rip of a plan; answers the rip's response.
  Json review_and_rip(test_support::SidecarProcess& p, Json plan) {
    // The preview answers a plan id that must come back with the rip, which ties the rip to the
    // outputs that were reviewed. The plan is a copy, so the caller's own stays without the id.
    auto review = ok_payload(p.call("rip_disc", {{"plan", plan}, {"previewOnly", true}}));
    plan["outputPlanId"] = review["outputPreview"]["planId"];
    return p.call("rip_disc", {{"plan", plan}}, 120s);
  }

  // Turns a table of contents into a complete plan: data tracks are skipped, titles come from
  // CD-Text, and existing files lead to renaming. Tests change single fields of it afterwards,
  // which must happen before the review.
  Json plan_for(const Json& toc, const std::string& drive_id, Json formats) {
    Json tracks = Json::array();
    for (const auto& t : toc["tracks"])
      if (!t["isDataTrack"].get<bool>())
        tracks.push_back({{"number", t["number"]}, {"include", true}, {"title", t["cdText"]["title"]}, {"artist", "The Testers"},
                          {"album", "Loopback Album"}, {"trackTotal", 3}, {"albumArtist", "The Testers"}, {"year", "2024"}});
    return {{"driveId", drive_id}, {"discId", toc["mbDiscId"]}, {"outputRoot", out().string()}, {"conflictPolicy", "rename"},
            {"tracks", tracks}, {"outputFormats", formats}, {"embedArt", false}, {"playlistFormats", {"m3u8", "cue"}},
            {"folderTemplate", "{albumArtist}/{album} ({year})"}, {"fileTemplate", "{trackNumber} - {title}"}, {"secureRipMode", true}};
  }

  test_support::TempDir dir_{"audio-rip"};
};

}  // namespace

// Checks drive detection and the contents of three drives: one with audio and data, one with known
// track offsets and one that is empty.
TEST_F(AudioRip, ReadsTheTableOfContentsAndTheLookupServicesDiscId) {
  make_disc("a");
  // The lookup service's documented example: six tracks at LBA 150 … 80489, lead-out at 95462.
  fs::create_directories(drive("b"));
  // Six track starts and the lead-out. Each length is the distance to the next start, so the first
  // track has 15363 - 150 = 15213 sectors and the last 95462 - 80489 = 14973.
  int lba[] = {150, 15363, 32314, 46592, 63414, 80489, 95462};
  Json tracks = Json::array();
  for (int i = 0; i < 6; ++i) tracks.push_back({{"sectors", lba[i + 1] - lba[i]}});
  std::ofstream(drive("b") / "disc.json") << Json{{"tracks", tracks}}.dump();
  // A drive folder without a disc.json stands for a drive with no disc in it.
  fs::create_directories(drive("empty"));
  auto p = start({"a", "b", "empty"});

  auto drives = ok_payload(p->call("detect_cd_drives", {{"refresh", true}}))["drives"];
  ASSERT_EQ(drives.size(), 3u);
  EXPECT_EQ(drives[0]["id"], "sim-a");
  EXPECT_EQ(drives[0]["mediaPresent"], true);
  EXPECT_EQ(drives[2]["mediaPresent"], false);

  auto toc = ok_payload(p->call("read_disc", {{"driveId", "sim-a"}}))["toc"];
  ASSERT_EQ(toc["tracks"].size(), 4u);
  // CD audio has 75 sectors a second, and each tone lasts one second.
  EXPECT_EQ(toc["tracks"][0]["sectors"], 75);
  EXPECT_EQ(toc["tracks"][1]["cdText"]["title"], "Song 2");
  EXPECT_EQ(toc["tracks"][3]["isDataTrack"], true);
  // The id is a 20-byte SHA-1 in Base64, which takes 28 characters with its one padding character,
  // written as "-".
  EXPECT_EQ(toc["mbDiscId"].get<std::string>().size(), 28u);

  auto known = ok_payload(p->call("read_disc", {{"driveId", "sim-b"}}))["toc"];
  EXPECT_EQ(known["mbDiscId"], "49HHV7Eb8UKF3aQiNmu1GR8vKTY-");

  EXPECT_NE(error_of(p->call("read_disc", {{"driveId", "sim-empty"}})).find("no disc"), std::string::npos);
  // Only drives the engine detected are accepted, so a device path given by the caller is refused
  // by name.
  EXPECT_NE(error_of(p->call("read_disc", {{"driveId", "/dev/sda"}})).find("Unknown drive"), std::string::npos);
  auto preflight = ok_payload(p->call("preflight", Json::object()));
  EXPECT_EQ(preflight["ripping"]["cd"], true);
  EXPECT_EQ(fs::path(preflight["ripping"]["musicFolder"].get<std::string>()).filename(), "Music");
}

// One engine goes through three situations in turn: the service knows the disc, does not know it,
// and cannot be reached. In each there must be a match with track names left to rip with.
TEST_F(AudioRip, LooksUpTheAlbumAndFallsBackToTheDiscsOwnNames) {
  make_disc("a");
  Services services;
  auto p = start({"a"});
  auto toc = ok_payload(p->call("read_disc", {{"driveId", "sim-a"}}))["toc"];
  // The disc id is known only after the disc has been read. The server answers 404 until both the
  // id and a release are set.
  services.disc = toc["mbDiscId"];
  services.release_json = Json{{"releases",
                                {{{"id", "rel-1"}, {"title", "Found Album"}, {"date", "1999-05-01"},
                                  {"artist-credit", {{{"name", "Found Artist"}, {"joinphrase", ""}}}},
                                  {"label-info", {{{"label", {{"name", "Test Label"}}}}}},
                                  {"media", {{{"position", 1}, {"discs", {{{"id", services.disc}}}},
                                              {"tracks", {{{"position", 1}, {"title", "One"}}, {{"position", 2}, {"title", "Two"}}, {{"position", 3}, {"title", "Three"}}}}}}}}}}}
                              .dump();
  // The file is written after the engine has started, and it is replaced further down, so the
  // engine has to read it for the lookup and not just at startup.
  services.configure(data());

  auto found = ok_payload(p->call("lookup_disc", {{"toc", toc}, {"includeDiscogs", false}, {"preferredArtSize", "large"}}, 60s));
  // One match from the service and one from the disc itself.
  ASSERT_EQ(found["matches"].size(), 2u) << found.dump();
  const auto& m = found["matches"][0];
  EXPECT_EQ(m["title"], "Found Album");
  EXPECT_EQ(m["artist"], "Found Artist");
  // The year is taken from the front of the full date 1999-05-01.
  EXPECT_EQ(m["year"], "1999");
  EXPECT_EQ(m["label"], "Test Label");
  EXPECT_EQ(m["tracks"][2]["title"], "Three");
  ASSERT_EQ(m["coverArt"].size(), 1u);
  EXPECT_EQ(m["coverArt"][0]["isFront"], true);
  // The disc's own match comes last, from its CD-Text.
  EXPECT_EQ(found["matches"][1]["source"], "CD-Text");
  EXPECT_EQ(found["matches"][1]["tracks"][0]["title"], "Song 1");

  // An unknown disc, and a service that cannot be reached, still leave a match to rip with.
  services.release_json.clear();
  auto unknown = ok_payload(p->call("lookup_disc", {{"toc", toc}}, 60s));
  ASSERT_EQ(unknown["matches"].size(), 1u);
  // A 404 means the disc is not known. That is an ordinary answer and must not be reported as a
  // failed lookup.
  EXPECT_FALSE(unknown.contains("lookupError"));
  std::ofstream(data() / "vorn-test" / "audio" / "rip-services.json") << Json{{"musicbrainz", "https://127.0.0.1:1"}}.dump();
  auto down = ok_payload(p->call("lookup_disc", {{"toc", toc}}, 60s));
  ASSERT_EQ(down["matches"].size(), 1u);
  EXPECT_NE(down.value("lookupError", "").find("lookup failed"), std::string::npos) << down.dump();
  // Three and not four, because the data track gets no entry in the match.
  EXPECT_EQ(down["matches"][0]["tracks"].size(), 3u);
}

// Rips one disc to two formats and checks the files against the source: FLAC byte for byte, MP3 by
// length and loudness, then the tags, the cover, the playlists and a second rip of the same album.
TEST_F(AudioRip, RipsThreeTracksToFlacBitExactAndMp3WithTagsCoverAndPlaylists) {
  make_disc("a");
  Services services;
  services.configure(data());
  auto p = start({"a"});
  auto toc = ok_payload(p->call("read_disc", {{"driveId", "sim-a"}}))["toc"];
  Json plan = plan_for(toc, "sim-a", {"flac", "mp3"});
  plan["embedArt"] = true;
  plan["selectedArtUrl"] = services.base() + "/img/front.jpg";

  auto review = ok_payload(p->call("rip_disc", {{"plan", plan}, {"previewOnly", true}}))["outputPreview"];
  ASSERT_EQ(review["rows"].size(), 8u);  // 3 tracks × 2 formats + 2 playlists
  EXPECT_EQ(review["collisionCount"], 0);
  fs::path album = out() / "The Testers" / "Loopback Album (2024)";
  EXPECT_EQ(review["rows"][0]["path"], (album / "01 - Song 1.flac").string());
  // A rip whose plan changed after the review is refused.
  Json changed = plan;
  changed["fileTemplate"] = "{title}";
  // The old plan id is sent with a changed file name template. The id stands for the plan that was
  // reviewed, so it must no longer be valid.
  changed["outputPlanId"] = review["planId"];
  EXPECT_NE(error_of(p->call("rip_disc", {{"plan", changed}})).find("review the outputs again"), std::string::npos);

  plan["outputPlanId"] = review["planId"];
  auto result = ok_payload(p->call("rip_disc", {{"plan", plan}}, 120s));
  EXPECT_EQ(result["completedTrackCount"], 3) << result.dump();
  EXPECT_EQ(result["failedTrackCount"], 0);
  EXPECT_EQ(result["albumFolder"], album.string());
  EXPECT_EQ(result["playlists"].size(), 2u);
  // Six files get the cover, but it is fetched only once.
  EXPECT_EQ(services.cover_fetches.load(), 1);
  // The rip has answered by now, so a short wait is enough to find the event for the last track.
  EXPECT_TRUE(p->wait_for([](const Json& j) { return j.value("event", "") == "rip-track-complete" && j["payload"]["track"]["number"] == 3; }, 2s)
                  .is_object());
  EXPECT_TRUE(p->wait_for([](const Json& j) {
                 return j.value("event", "") == "rip-progress" && j["payload"]["phase"] == "ripping-track" && j["payload"]["sectorsRead"] == 75;
               }, 2s).is_object());

  std::vector<fs::path> ripped;
  for (int i = 1; i <= 3; ++i) {
    fs::path flac = album / ("0" + std::to_string(i) + " - Song " + std::to_string(i) + ".flac");
    fs::path mp3 = flac;
    mp3.replace_extension(".mp3");
    ASSERT_TRUE(fs::exists(flac) && fs::exists(mp3)) << flac;
    // Pushed in pairs, so in the decoded list track i has its FLAC at 2 * (i - 1) and its MP3
    // right after: track 2 is at 2 and 3.
    ripped.push_back(flac);
    ripped.push_back(mp3);
  }
  const auto decoded = decode_all(ripped);
  ASSERT_EQ(decoded.size(), 6u);
  for (int i = 1; i <= 3; ++i) {
    std::string pcm = read_file(drive("a") / ("t" + std::to_string(i) + ".raw"));
    const fs::path& mp3 = ripped[2 * (i - 1) + 1];
    // Compared as a boolean so that a mismatch does not print 176400 bytes of audio from each
    // side.
    EXPECT_TRUE(decoded[2 * (i - 1)] == pcm) << "FLAC track " << i << " is not bit-exact";
    const std::string& lossy = decoded[2 * (i - 1) + 1];
    // MP3 adds padding at the ends, so the length may differ by 44100 * 4 * 0.06 = 10584 bytes,
    // which is 60 ms of stereo audio.
    EXPECT_NEAR(double(lossy.size()), double(pcm.size()), 44100 * 4 * 0.06);
    // Lossy audio cannot be compared byte for byte. A loudness within a tenth of the source still
    // catches silence or a wrong level.
    EXPECT_NEAR(rms(lossy), rms(pcm), rms(pcm) * 0.1);
    Json probe = Json::parse(shell("ffprobe -v error -print_format json -show_format -show_streams " + quoted(mp3.string())));
    EXPECT_EQ(probe["format"]["tags"]["title"], "Song " + std::to_string(i));
    EXPECT_EQ(probe["format"]["tags"]["album"], "Loopback Album");
    // One audio stream, and the cover, which ffprobe lists as a picture stream of its own.
    EXPECT_EQ(probe["streams"].size(), 2u) << "the cover is embedded";
  }
  std::string m3u = read_file(album / "Loopback Album.m3u8");
  EXPECT_NE(m3u.find("01 - Song 1.flac"), std::string::npos) << m3u;
  EXPECT_NE(read_file(album / "Loopback Album.cue").find("TRACK 03 AUDIO"), std::string::npos);

  // The same album again: every output is renamed, none is overwritten.
  Json again = plan;
  // The id belongs to the first review. The second rip gets a fresh one from its own review, made
  // while the first album's files are already there.
  again.erase("outputPlanId");
  again["embedArt"] = false;
  auto second = review_and_rip(*p, again);
  ASSERT_EQ(ok_payload(second)["completedTrackCount"], 3);
  EXPECT_TRUE(fs::exists(album / "01 - Song 1-copy(1).flac"));
  // Files are written under a pending name first. None of those names may remain once both rips
  // are done.
  for (const auto& f : files_under(out())) EXPECT_FALSE(sidecar::is_pending_output_name(f.filename().string())) << f;
}

// Fills templates, titles and album fields with parent folders, separators and an absolute path,
// and checks that each file still ends up directly in one folder below the output folder.
TEST_F(AudioRip, NamesFromTheDiscCannotLeaveTheOutputFolderAndCoversComeOnlyFromAllowedHosts) {
  make_disc("a");
  Services services;
  // The cover's address is the same as in the test before; only the list of allowed hosts is left
  // out.
  services.configure(data(), /*allow_cover_host=*/false);
  auto p = start({"a"});
  auto toc = ok_payload(p->call("read_disc", {{"driveId", "sim-a"}}))["toc"];
  Json plan = plan_for(toc, "sim-a", {"wav"});
  plan["playlistFormats"] = Json::array();
  // The parent parts disappear, including the one that comes from the album artist "..", and the
  // album "/etc" becomes the single folder name "_etc".
  plan["folderTemplate"] = "../{albumArtist}/../../{album}";
  plan["tracks"][0]["title"] = "../../../escape";
  plan["tracks"][1]["title"] = "a/b\\c:d";
  // Nothing is left of this title, so the separator in front of it goes as well and the file is
  // called just 03.wav.
  plan["tracks"][2]["title"] = "..";
  for (auto& t : plan["tracks"]) t["albumArtist"] = "..", t["album"] = "/etc";
  plan["embedArt"] = true;
  plan["selectedArtUrl"] = services.base() + "/img/front.jpg";
  auto result = ok_payload(review_and_rip(*p, plan));
  EXPECT_EQ(result["completedTrackCount"], 3) << result.dump();
  // A cover that is not allowed must not stop the rip: all three tracks are finished, no request
  // was made, and the reason stands in the track's detail.
  EXPECT_EQ(services.cover_fetches.load(), 0);
  EXPECT_NE(result["tracks"][0]["detail"].get<std::string>().find("not on an allowed host"), std::string::npos);
  // Looks through the whole temporary folder, because a file that had left the output folder would
  // not be found by listing that folder alone.
  auto made = files_under(dir_.path());
  std::set<std::string> names;
  for (const auto& f : made)
    if (f.extension() == ".wav") {
      EXPECT_EQ(f.parent_path(), out() / "_etc") << f;
      names.insert(f.filename().string());
    }
  // Separators and the colon become underscores and leading dots are dropped, so "../../../escape"
  // turns into "_.._.._escape".
  EXPECT_EQ(names, (std::set<std::string>{"01 - _.._.._escape.wav", "02 - a_b_c_d.wav", "03.wav"}));
}

// One unreadable sector must cost only the track it lies in; the tracks before and after it are
// still ripped.
TEST_F(AudioRip, ReportsReadErrorsPerTrackAndKeepsGoing) {
  // Sector 80 lies in track 2 (sectors 75 to 149).
  make_disc("a", {{"badSectors", {80}}});
  auto p = start({"a"});
  auto toc = ok_payload(p->call("read_disc", {{"driveId", "sim-a"}}))["toc"];
  auto result = ok_payload(review_and_rip(*p, plan_for(toc, "sim-a", {"flac"})));
  EXPECT_EQ(result["completedTrackCount"], 2);
  EXPECT_EQ(result["failedTrackCount"], 1);
  EXPECT_EQ(result["tracks"][1]["status"], "failed");
  EXPECT_NE(result["tracks"][1]["detail"].get<std::string>().find("sector 80"), std::string::npos) << result.dump();
  // A failed track lists no outputs, which agrees with the missing file checked at the end.
  EXPECT_TRUE(result["tracks"][1]["outputs"].empty());
  // The event for the failed track must say the same as the final result, since a listener may
  // follow the events alone.
  auto event = p->wait_for([](const Json& j) { return j.value("event", "") == "rip-track-complete" && j["payload"]["track"]["number"] == 2; }, 2s);
  EXPECT_EQ(event["payload"]["track"]["status"], "failed");
  fs::path album = out() / "The Testers" / "Loopback Album (2024)";
  EXPECT_TRUE(fs::exists(album / "01 - Song 1.flac"));
  EXPECT_FALSE(fs::exists(album / "02 - Song 2.flac"));
}

// Cancels while sectors are being read and checks the answer, the output folder and the scratch
// folder.
TEST_F(AudioRip, CancelMidTrackLeavesNoFinalFile) {
  make_disc("a", {{"sectorDelayMs", 20}});  // about 1.5 s a track, read twice in secure mode
  auto p = start({"a"});
  auto toc = ok_payload(p->call("read_disc", {{"driveId", "sim-a"}}))["toc"];
  Json plan = plan_for(toc, "sim-a", {"flac"});
  auto review = ok_payload(p->call("rip_disc", {{"plan", plan}, {"previewOnly", true}}));
  plan["outputPlanId"] = review["outputPreview"]["planId"];
  // send does not wait for the answer, unlike call. The rip is still running when the cancel
  // request goes out, and its reply is picked up later by the id rip-1.
  ASSERT_TRUE(p->send("rip-1", "rip_disc", {{"plan", plan}}));
  // Waits until sectors of the first track have been read, so the cancel really arrives in the
  // middle of a track and not before the start.
  auto reading = p->wait_for([](const Json& j) {
    return j.value("event", "") == "rip-progress" && j["payload"]["currentTrack"] == 1 && j["payload"]["sectorsRead"].get<int>() > 0;
  }, 20s);
  ASSERT_TRUE(reading.is_object());
  ok_payload(p->call("cancel_rip", {{"reason", "user-cancel"}}));
  // The cancelled rip still gets its own reply, apart from the one to cancel_rip.
  auto ended = p->wait_for([](const Json& j) { return j.value("requestId", "") == "rip-1"; }, 20s);
  EXPECT_EQ(ended.value("error", ""), "Rip cancelled by user.") << ended.dump();
  EXPECT_TRUE(files_under(out()).empty());
  // Nothing of the rip is left in the engine's scratch folder either.
  fs::path scratch = fs::temp_directory_path() / ("vorn-rip-" + std::to_string(::getuid()));
  // The scratch folder belongs to the user and can hold files of other engines running at the same
  // time. Only names containing this engine's process id followed by a hyphen are looked at.
  for (const auto& f : files_under(scratch))
    EXPECT_EQ(f.filename().string().find(std::to_string(p->child().pid()) + "-"), std::string::npos) << f;
}

// Starts from a valid plan and breaks one thing at a time, so that each message can be traced to a
// single change.
TEST_F(AudioRip, RefusesBadPlans) {
  make_disc("a");
  auto p = start({"a"});
  auto toc = ok_payload(p->call("read_disc", {{"driveId", "sim-a"}}))["toc"];
  Json base = plan_for(toc, "sim-a", {"flac"});
  struct Case {
    const char* what;
    std::function<void(Json&)> change;
    const char* error;
  } cases[] = {
      {"relative root", [](Json& j) { j["outputRoot"] = "music"; }, "outputRoot"},
      {"unknown format", [](Json& j) { j["outputFormats"] = {"tape"}; }, "outputFormats"},
      {"bad playlist", [](Json& j) { j["playlistFormats"] = {"xspf"}; }, "playlistFormats"},
      {"no track included", [](Json& j) { for (auto& t : j["tracks"]) t["include"] = false; }, "at least one track"},
      {"repeated track", [](Json& j) { j["tracks"][1]["number"] = 1; }, "distinct"},
      {"unknown drive", [](Json& j) { j["driveId"] = "sim-zz"; }, "Unknown drive"},
  };
  for (auto& c : cases) {
    // A fresh copy for each case, so one case's change does not carry into the next.
    Json plan = base;
    c.change(plan);
    // Most faults are found by the preview already. An unknown drive is not, so that case goes on
    // to a real rip.
    auto r = p->call("rip_disc", {{"plan", plan}, {"previewOnly", std::string(c.what) != "unknown drive"}});
    if (std::string(c.what) == "unknown drive") {
      // The preview accepts the unknown drive, so its plan id can be used to get past the review
      // check; otherwise the rip would complain about the missing review and not about the drive.
      auto review = ok_payload(p->call("rip_disc", {{"plan", plan}, {"previewOnly", true}}));
      plan["outputPlanId"] = review["outputPreview"]["planId"];
      r = p->call("rip_disc", {{"plan", plan}});
    }
    EXPECT_NE(error_of(r).find(c.error), std::string::npos) << c.what << ": " << r.dump();
  }
  // A rip without its review, and one for another disc.
  EXPECT_NE(error_of(p->call("rip_disc", {{"plan", base}})).find("review"), std::string::npos);
  Json other = base;
  // The disc id in the plan is compared with the disc that was read, so a disc changed since then
  // is not ripped under the wrong names.
  other["discId"] = "not-this-disc";
  EXPECT_NE(error_of(review_and_rip(*p, other)).find("not the one that was read"), std::string::npos);
  EXPECT_NE(error_of(p->call("lookup_disc", {{"toc", {{"tracks", "x"}}}})).find("toc"), std::string::npos);
}

// Rips chosen titles of a simulated DVD, where one title is good, one is a playlist in disguise
// and one does not exist.
TEST_F(AudioRip, ProbesAndRipsDvdTitlesOfASimulatedDisc) {
  fs::create_directories(drive("dvd"));
  std::string cmd = "ffmpeg -nostdin -v error -y -f lavfi -i testsrc=s=64x48:d=1 -f lavfi -i sine=d=1 -shortest " +
                    quoted((drive("dvd") / "main.mkv").string());
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  // Two titles share one video file. The stated lengths are only descriptions: the file itself
  // lasts one second, so the test does not compare them.
  Json disc = {{"kind", "dvd"}, {"label", "MY_MOVIE"},
               {"dvdTitles", {{{"name", "Feature"}, {"durationSeconds", 5400}, {"chapterCount", 12}, {"isMainFeature", true}, {"source", "main.mkv"}},
                              {{"name", "Extras"}, {"durationSeconds", 60}, {"chapterCount", 1}, {"source", "main.mkv"}},
                              {{"name", "Trailer"}, {"durationSeconds", 30}, {"chapterCount", 1}, {"source", "trailer.mkv"}}}}};
  std::ofstream(drive("dvd") / "disc.json") << disc.dump();
  // A title whose file is a playlist naming a video elsewhere: it is refused, and nothing of that
  // video is copied.
  const fs::path elsewhere = dir_.path() / "elsewhere.mkv";
  // A real video that could be copied, so the file count below would show it if the playlist had
  // been followed.
  ASSERT_EQ(std::system(("ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=s=64x48:d=1 " + quoted(elsewhere.string())).c_str()), 0);
  // The name says Matroska but the content is an HLS playlist. ffmpeg also goes by a file's
  // content when it picks a reader, so the extension alone would not keep the video it names out
  // of the output.
  std::ofstream(drive("dvd") / "trailer.mkv") << "#EXTM3U\n#EXT-X-TARGETDURATION:10\n#EXTINF:10.0,\n" << elsewhere.string() << "\n#EXT-X-ENDLIST\n";
  auto p = start({"dvd"});
  EXPECT_EQ(ok_payload(p->call("detect_cd_drives", Json::object()))["drives"][0]["mediaType"], "dvd");
  auto info = ok_payload(p->call("probe_dvd", {{"driveId", "sim-dvd"}}))["info"];
  EXPECT_EQ(info["label"], "MY_MOVIE");
  ASSERT_EQ(info["titles"].size(), 3u);
  EXPECT_EQ(info["titles"][0]["isMainFeature"], true);
  // Titles are counted from 1: 1 is the feature, 3 the trailer whose file is a playlist, and 9
  // does not exist. The last two make up the failed count, and the parent part of the folder
  // template is dropped.
  auto result = ok_payload(p->call("rip_dvd", {{"plan", {{"driveId", "sim-dvd"}, {"outputRoot", out().string()}, {"titleIndices", {1, 3, 9}},
                                                         {"folderTemplate", "../{discLabel}"}}}}, 60s));
  EXPECT_EQ(result["outputFolder"], (out() / "MY_MOVIE").string());
  EXPECT_EQ(result["completedCount"], 1);
  EXPECT_EQ(result["failedCount"], 2);
  // Results follow the requested order, so index 1 is the trailer and not the disc's second title.
  EXPECT_NE(result["titles"][1].value("error", "").find(sidecar::kPlaylistSentence), std::string::npos) << result["titles"][1];
  std::size_t files = 0;
  for (const auto& e : fs::recursive_directory_iterator(out())) files += e.is_regular_file();
  EXPECT_EQ(files, 1u) << "the feature alone";
  fs::path mkv = result["titles"][0]["outputFile"].get<std::string>();
  Json probe = Json::parse(shell("ffprobe -v error -print_format json -show_format " + quoted(mkv.string())));
  EXPECT_NE(probe["format"]["format_name"].get<std::string>().find("matroska"), std::string::npos);
  EXPECT_TRUE(p->wait_for([](const Json& j) { return j.value("event", "") == "dvd-rip-progress"; }, 2s).is_object());
}

// Starts the automatic mode with two audio discs and a data disc, waits until all three are done
// and out, and then checks the files, the queue of unmatched albums and stopping.
TEST_F(AudioRip, AutoRipsTwoDrivesAtOnceAndQueuesUnmatchedAlbums) {
  // With 3 ms a sector the 225 audio sectors take at least 675 ms, long enough for both drives to
  // be seen ripping together.
  make_disc("one", {{"sectorDelayMs", 3}});
  make_disc("two", {{"sectorDelayMs", 3}, {"title", "Second Album"}});
  // The third drive holds a data disc, whose folder is copied and not ripped. The nested folder
  // shows that the structure is kept.
  fs::create_directories(drive("data") / "files" / "docs");
  std::ofstream(drive("data") / "files" / "docs" / "readme.txt") << "hello";
  std::ofstream(drive("data") / "disc.json") << Json{{"kind", "data"}, {"dataFolder", "files"}}.dump();
  // The lookup service is unreachable: both albums are ripped with their own names and queued.
  fs::create_directories(data() / "vorn-test" / "audio");
  std::ofstream(data() / "vorn-test" / "audio" / "rip-services.json") << Json{{"musicbrainz", "https://127.0.0.1:1"}}.dump();
  auto p = start({"one", "two", "data"});

  auto idle = ok_payload(p->call("get_batch_rip_status", Json::object()));
  EXPECT_EQ(idle["running"], false);
  // Each kind of disc has its setting here: the formats and templates for audio, copy for data. Up
  // to three drives may work at once, one for each drive of this test.
  Json config = {{"outputRoot", out().string()}, {"conflictPolicy", "rename"}, {"outputFormats", {"flac"}}, {"embedArt", false},
                 {"playlistFormats", {"m3u8"}}, {"folderTemplate", "{albumArtist}/{album}"}, {"fileTemplate", "{trackNumber} - {title}"},
                 {"secureRipMode", false}, {"autoEject", true}, {"dataDiscMode", "copy"}, {"dvdMode", "rip-main"},
                 {"dvdFolderTemplate", "{discLabel}"}, {"maxConcurrent", 3}};
  ok_payload(p->call("start_batch_rip", {{"config", config}}));
  // There is one automatic run per engine; a second start is refused and leaves the first going.
  EXPECT_NE(error_of(p->call("start_batch_rip", {{"config", config}})).find("already running"), std::string::npos);

  // Both audio discs are worked on at the same time.
  auto both = p->wait_for([](const Json& j) {
    // Other messages have no drives list, so they are turned away before the payload is read.
    if (j.value("event", "") != "batch-rip-update") return false;
    int ripping = 0;
    for (const auto& d : j["payload"]["drives"]) ripping += d["status"] == "ripping" ? 1 : 0;
    return ripping == 2;
  }, 30s);
  EXPECT_TRUE(both.is_object());
  Json state;
  // Polls for at most 200 times 100 ms, about 20 seconds. The last state is kept, so after a
  // timeout the checks below show what was still missing.
  for (int i = 0; i < 200; ++i) {
    state = ok_payload(p->call("get_batch_rip_status", Json::object()));
    // A drive reads idle a moment after its disc is out.
    bool idle = std::all_of(state["drives"].begin(), state["drives"].end(), [](const Json& d) { return d["status"] == "idle"; });
    // Ejecting a simulated disc leaves a file named disc.json.ejected, which marks that drive as
    // finished. All three discs and the two queue entries are awaited together because the drives
    // finish in no fixed order.
    if (state["unmatchedQueue"].size() == 2 && fs::exists(drive("one") / "disc.json.ejected") && fs::exists(drive("two") / "disc.json.ejected") &&
        fs::exists(drive("data") / "disc.json.ejected") && idle)
      break;
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(state["concurrency"], 3);
  ASSERT_EQ(state["unmatchedQueue"].size(), 2u) << state.dump();
  // One file for each audio track; the playlist is not counted among them.
  EXPECT_EQ(state["unmatchedQueue"][0]["files"].size(), 3u);
  EXPECT_NE(state["unmatchedQueue"][0]["reason"].get<std::string>().find("lookup failed"), std::string::npos);
  EXPECT_TRUE(fs::exists(out() / "The Testers" / "Loopback Album" / "01 - Song 1.flac"));
  EXPECT_TRUE(fs::exists(out() / "The Testers" / "Second Album" / "03 - Song 3.flac"));
  // Data discs go into a folder of their own under the output folder, named after the source
  // folder.
  EXPECT_EQ(read_file(out() / "Data discs" / "files" / "docs" / "readme.txt"), "hello");
  for (const auto& d : state["drives"]) EXPECT_TRUE(d["status"] == "idle") << d.dump();

  std::string id = state["unmatchedQueue"][0]["id"];
  ok_payload(p->call("dismiss_unmatched_rip", {{"id", id}}));
  // The id was removed by the first call, so a second one must say there is no such album.
  EXPECT_NE(error_of(p->call("dismiss_unmatched_rip", {{"id", id}})).find("No album"), std::string::npos);
  ok_payload(p->call("stop_batch_rip", Json::object(), 30s));
  EXPECT_EQ(ok_payload(p->call("get_batch_rip_status", Json::object()))["running"], false);
}

// A data disc's files are copied into files of their own: links standing at their names in the
// output folder (one to a file outside, one leading nowhere) are replaced, never written through.
TEST_F(AudioRip, ADataDiscsFilesReplaceLinksAtTheirNamesInsteadOfWritingThroughThem) {
  // Two files on the disc, one for each kind of link placed in their way below.
  fs::create_directories(drive("data") / "files");
  std::ofstream(drive("data") / "files" / "readme.txt") << "hello";
  std::ofstream(drive("data") / "files" / "notes.txt") << "notes";
  std::ofstream(drive("data") / "disc.json") << Json{{"kind", "data"}, {"dataFolder", "files"}}.dump();
  const fs::path copied = out() / "Data discs" / "files", victim = dir_.path() / "victim.txt", nowhere = dir_.path() / "nowhere.txt";
  std::ofstream(victim) << "precious";
  fs::create_directories(copied);
  // The first link leads to a file with content, which writing through it would overwrite. The
  // second leads to nothing, and opening it for writing would create the file it names.
  fs::create_symlink(victim, copied / "readme.txt");
  fs::create_symlink(nowhere, copied / "notes.txt");
  auto p = start({"data"});
  // With the overwrite policy the copies must use the names that are already taken. Under rename
  // they could go beside the links and the test would show nothing.
  Json config = {{"outputRoot", out().string()}, {"conflictPolicy", "overwrite"}, {"outputFormats", {"flac"}}, {"dataDiscMode", "copy"},
                 {"autoEject", true}, {"maxConcurrent", 1}};
  ok_payload(p->call("start_batch_rip", {{"config", config}}));
  // The disc is ejected once the copy is done, so the marker file ends the wait; the limit is
  // about 20 seconds.
  for (int i = 0; i < 200 && !fs::exists(drive("data") / "disc.json.ejected"); ++i) std::this_thread::sleep_for(100ms);
  ok_payload(p->call("stop_batch_rip", Json::object(), 30s));
  EXPECT_EQ(read_file(victim), "precious");
  // Looks at the path itself, so even a link left there would count as something having been
  // created.
  EXPECT_FALSE(fs::exists(fs::symlink_status(nowhere)));
  for (const auto& [name, bytes] : {std::pair<std::string, std::string>{"readme.txt", "hello"}, {"notes.txt", "notes"}}) {
    // symlink_status does not follow links, so a link to a file with the right content would still
    // fail here.
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(copied / name))) << name;
    EXPECT_EQ(read_file(copied / name), bytes);
  }
}

// An audio disc with a fault puts its drive into an error state and stays inside. After the fault
// is gone and the error is acknowledged, the rip runs again and the disc comes out.
TEST_F(AudioRip, AutoRipMarksADriveInErrorAndRetriesAfterAcknowledge) {
  // Sector 10 lies in the first track, which covers sectors 0 to 74.
  make_disc("a", {{"badSectors", {10}}});
  fs::create_directories(data() / "vorn-test" / "audio");
  std::ofstream(data() / "vorn-test" / "audio" / "rip-services.json") << Json{{"musicbrainz", "https://127.0.0.1:1"}}.dump();
  auto p = start({"a"});
  // Templates, playlists and the conflict policy are left out, so the start also has to work with
  // the engine's own values for them.
  Json config = {{"outputRoot", out().string()}, {"outputFormats", {"wav"}}, {"secureRipMode", false}, {"autoEject", true}, {"maxConcurrent", 1}};
  ok_payload(p->call("start_batch_rip", {{"config", config}}));
  auto error = p->wait_for([](const Json& j) {
    // The list of drives may still be empty in the first updates, so that is checked before the
    // first entry is read.
    return j.value("event", "") == "batch-rip-update" && !j["payload"]["drives"].empty() && j["payload"]["drives"][0]["status"] == "error";
  }, 30s);
  ASSERT_TRUE(error.is_object());
  EXPECT_NE(error["payload"]["drives"][0]["error"].get<std::string>().find("could not be ripped"), std::string::npos);
  EXPECT_TRUE(fs::exists(drive("a") / "disc.json")) << "a disc with failures is not ejected";
  // The disc is mended and acknowledged without ejecting: the whole disc is ripped again.
  Json disc = Json::parse(read_file(drive("a") / "disc.json"));
  // Only the fault is removed; the tones and titles stay, so the same disc can now be read to its
  // end.
  disc.erase("badSectors");
  std::ofstream(drive("a") / "disc.json") << disc.dump();
  // Acknowledging without ejecting leaves the disc in the drive, and that makes the engine try it
  // again. The ejection awaited below then comes from autoEject after a rip without errors.
  ok_payload(p->call("acknowledge_batch_rip_drive", {{"driveId", "sim-a"}, {"eject", false}}));
  for (int i = 0; i < 200 && !fs::exists(drive("a") / "disc.json.ejected"); ++i) std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(fs::exists(drive("a") / "disc.json.ejected"));
  ok_payload(p->call("stop_batch_rip", Json::object(), 30s));
}

// Covers the second lookup service in four steps: not asked, found by a search, reached through a
// link from the first service, and refused or never asked because of the token.
TEST_F(AudioRip, AsksDiscogsWithThePersonalTokenOnlyWhenToldAndKeepsReleasesThatFitTheDisc) {
  make_disc("a");
  Services services;
  // Release 777 lists the disc's three tracks (after a heading), 778 has four and does not fit; 900 is
  // the second disc of a set the database links to.
  Json three = {{"type_", "heading"}, {"title", "Side A"}};
  // The heading must not be counted as a track, or this release would have four entries for a disc
  // with three audio tracks. Two artists, two pictures and a guest on the last track give the
  // checks below something to tell apart.
  services.discogs_releases["777"] = {{"id", 777}, {"title", "Loopback Album"}, {"year", 2003}, {"genres", {"Electronic"}},
                                      {"artists", {{{"name", "The Testers"}, {"join", "&"}}, {{"name", "Friends"}, {"join", ""}}}},
                                      {"labels", {{{"name", "Disc Label"}}}},
                                      {"images", {{{"type", "secondary"}, {"uri", "https://i.discogs.com/b.jpg"}},
                                                  {{"type", "primary"}, {"uri", "https://i.discogs.com/a.jpg"}, {"uri150", "https://i.discogs.com/a150.jpg"}}}},
                                      {"tracklist", {three, {{"position", "1"}, {"title", "Eins"}}, {{"position", "2"}, {"title", "Zwei"}},
                                                     {{"position", "3"}, {"title", "Drei"}, {"artists", {{{"name", "Guest"}}}}}}}};
  services.discogs_releases["778"] = {{"id", 778}, {"title", "Other"}, {"tracklist", {{{"title", "a"}}, {{"title", "b"}}, {{"title", "c"}}, {{"title", "d"}}}}};
  // The number before the hyphen in a position is the disc of the set. Disc 2 has three tracks and
  // fits, although the release as a whole lists four.
  services.discogs_releases["900"] = {{"id", 900}, {"title", "Box Set"},
                                      {"tracklist", {{{"position", "1-1"}, {"title", "x"}}, {{"position", "2-1"}, {"title", "Two One"}},
                                                     {{"position", "2-2"}, {"title", "Two Two"}}, {{"position", "2-3"}, {"title", "Two Three"}}}}};
  services.configure(data());
  auto p = start({"a"});
  auto toc = ok_payload(p->call("read_disc", {{"driveId", "sim-a"}}))["toc"];

  // Not asked: no request reaches the service, even with a token.
  auto plain = ok_payload(p->call("lookup_disc", {{"toc", toc}, {"includeDiscogs", false}, {"discogsToken", "tok-123"}}, 60s));
  // The disc's CD-Text alone gives the single match.
  EXPECT_EQ(plain["matches"].size(), 1u);
  EXPECT_TRUE(services.discogs_requests.empty());

  // The database does not know the disc: a search by its CD-Text finds 777 (778 does not fit).
  auto found = ok_payload(p->call("lookup_disc", {{"toc", toc}, {"includeDiscogs", true}, {"discogsToken", "tok-123"}}, 60s));
  // Release 777 and the disc's own CD-Text; 778 with its four tracks has been dropped.
  ASSERT_EQ(found["matches"].size(), 2u) << found.dump();
  const auto& m = found["matches"][0];
  EXPECT_EQ(m["source"], "Discogs");
  // The join text stands between the two names with a space on either side.
  EXPECT_EQ(m["artist"], "The Testers & Friends");
  EXPECT_EQ(m["year"], "2003");
  EXPECT_EQ(m["genre"], "Electronic");
  EXPECT_EQ(m["label"], "Disc Label");
  EXPECT_EQ(m["tracks"][0]["title"], "Eins");
  // An artist given on the track itself wins over the album's artists.
  EXPECT_EQ(m["tracks"][2]["artist"], "Guest");
  // The pictures keep their order, so the primary one comes second and is marked as the front by
  // its type, not by its place.
  EXPECT_EQ(m["coverArt"][1], (Json{{"url", "https://i.discogs.com/a.jpg"}, {"isFront", true}, {"thumbnailUrl", "https://i.discogs.com/a150.jpg"}}));
  EXPECT_EQ(found["matches"][1]["source"], "CD-Text");
  // The first request is the search, made with the album title from CD-Text.
  EXPECT_EQ(services.discogs_requests.front(), "/database/search?Loopback Album");

  // A release the database links to is taken as it is, this disc's part of the set.
  services.disc = toc["mbDiscId"];
  // The first medium lists no disc and the second lists this one, which tells the engine to take
  // disc 2 of the linked release.
  services.release_json = Json{{"releases", {{{"id", "rel-2"}, {"title", "Box Set"},
                                              {"relations", {{{"type", "discogs"}, {"url", {{"resource", "https://www.discogs.com/release/900-Box-Set"}}}}}},
                                              {"media", {{{"position", 1}, {"discs", Json::array()}, {"tracks", Json::array()}},
                                                         {{"position", 2}, {"discs", {{{"id", services.disc}}}}, {"tracks", {{{"position", 1}, {"title", "A"}}}}}}}}}}}
                                 .dump();
  // Cleared so that the list afterwards shows the requests of the next lookup alone.
  services.discogs_requests.clear();
  auto linked = ok_payload(p->call("lookup_disc", {{"toc", toc}, {"includeDiscogs", true}, {"discogsToken", "tok-123"}}, 60s));
  // The first service's own match comes first, then the linked release, then CD-Text.
  ASSERT_EQ(linked["matches"].size(), 3u) << linked.dump();
  EXPECT_EQ(linked["matches"][1]["title"], "Box Set");
  // The entries are those of disc 2 only: x at 1-1 is left out, and the third track is the one at
  // 2-3.
  EXPECT_EQ(linked["matches"][1]["tracks"][2]["title"], "Two Three");
  // Exactly one request: the link leads straight to the release and no search is made.
  EXPECT_EQ(services.discogs_requests, std::vector<std::string>{"/releases/900"});

  // A refused token is reported without the token; one that could change the request is never sent.
  services.release_json.clear();
  // With no release known the engine goes back to searching, and the server answers 401 to the
  // wrong token. The lookup as a whole still succeeds with the CD-Text match.
  auto refused = ok_payload(p->call("lookup_disc", {{"toc", toc}, {"includeDiscogs", true}, {"discogsToken", "wrong-token"}}, 60s));
  EXPECT_EQ(refused["matches"].size(), 1u);
  EXPECT_NE(refused.value("lookupError", "").find("refused the personal access token"), std::string::npos) << refused.dump();
  // Searches the whole reply and not only the error text, so the token may not turn up in any
  // field.
  EXPECT_EQ(refused.dump().find("wrong-token"), std::string::npos);
  services.discogs_requests.clear();
  // A carriage return and line feed inside the token would end the header line and start another
  // one. The engine must refuse such a token before it sends anything, which the emptied request
  // list shows.
  auto injected = ok_payload(p->call("lookup_disc", {{"toc", toc}, {"includeDiscogs", true}, {"discogsToken", "tok\r\nX-Evil: 1"}}, 60s));
  EXPECT_TRUE(services.discogs_requests.empty());
  EXPECT_NE(injected.value("lookupError", "").find("Discogs was not asked"), std::string::npos);
}

// The first address is allowed and the one it redirects to is not, so the host has to be checked
// again at each redirect and not just for the address in the plan.
TEST_F(AudioRip, ACoverThatRedirectsOutsideTheAllowListIsNotFetched) {
  make_disc("a");
  Services services;
  services.configure(data());
  auto p = start({"a"});
  auto toc = ok_payload(p->call("read_disc", {{"driveId", "sim-a"}}))["toc"];
  Json plan = plan_for(toc, "sim-a", {"wav"});
  plan["playlistFormats"] = Json::array();
  plan["embedArt"] = true;
  plan["selectedArtUrl"] = services.base() + "/img/moved.jpg";
  auto result = ok_payload(review_and_rip(*p, plan));
  // The missing cover costs no track; the reason is given in the detail of the finished tracks.
  EXPECT_EQ(result["completedTrackCount"], 3) << result.dump();
  EXPECT_EQ(services.cover_fetches.load(), 0);
  EXPECT_NE(result["tracks"][0]["detail"].get<std::string>().find("not allowed"), std::string::npos) << result.dump();
}
