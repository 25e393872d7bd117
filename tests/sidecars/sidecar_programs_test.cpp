// The picture, video and organize sidecars as the front end and the automation API run them: real
// engines (libvips, ffprobe, SQLite) on files made at test time.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "common/api_server.hpp"
#include "sidecars/sidecar_process.hpp"
#include "support/temp_dir.hpp"

using namespace std::chrono_literals;
using Json = nlohmann::json;
namespace fs = std::filesystem;

namespace {

// Runs ffmpeg to make a media file; true when it did.
bool make_media(const std::vector<std::string>& args, const std::string& out) {
  std::string cmd = "ffmpeg -nostdin -v error -y";
  for (const auto& a : args) cmd += " '" + a + "'";
  cmd += " '" + out + "'";
  return std::system(cmd.c_str()) == 0 && fs::exists(out);
}

bool is_response(const Json& j) { return j.value("type", "") == "response"; }

}  // namespace

TEST(VideoSidecar, ReportsWhatFfmpegCanDoAndProbesAClip) {
  test_support::TempDir dir("video-sidecar");
  ASSERT_TRUE(dir.ok());
  fs::create_directories(dir / "clips/sub");
  ASSERT_TRUE(make_media({"-f", "lavfi", "-i", "testsrc=size=64x48:rate=10:duration=1", "-f", "lavfi", "-i",
                          "sine=frequency=440:sample_rate=44100:duration=1", "-c:v", "mpeg4", "-c:a", "aac", "-shortest"},
                         dir / "clips/sub/clip.mp4"));
  std::ofstream(dir / "clips/broken.mkv") << "not a video";
  std::ofstream(dir / "clips/readme.txt") << "text";

  test_support::SidecarProcess p("vorn-video-sidecar", {"--gui"});
  ASSERT_TRUE(p.ok());
  auto caps = p.call("get_capabilities");
  ASSERT_EQ(caps["ok"], true) << caps.dump();
  EXPECT_EQ(caps["payload"]["containers"]["mp4"], (Json{{"read", true}, {"write", true}}));
  EXPECT_EQ(caps["payload"]["containers"]["mkv"]["write"], true);
  EXPECT_EQ(caps["payload"]["containers"].size(), 12u);
  EXPECT_EQ(caps["payload"]["videoCodecs"].size(), 13u);
  auto soft = caps["payload"]["videoCodecs"]["mjpeg"]["softwareEncoders"];
  EXPECT_NE(std::find(soft.begin(), soft.end(), "mjpeg"), soft.end()) << soft.dump();
  EXPECT_TRUE(caps["payload"]["hwAccels"].is_array());

  auto scan = p.call("scan_videos", {{"paths", {dir / "clips"}}, {"recursive", true}, {"maxFiles", 50000}});
  ASSERT_EQ(scan["ok"], true) << scan.dump();
  const Json& files = scan["payload"]["files"];
  ASSERT_EQ(files.size(), 1u) << scan.dump();
  const Json& clip = files[0];
  EXPECT_EQ(clip["path"], dir / "clips/sub/clip.mp4");
  EXPECT_EQ(clip["container"], "mp4");
  EXPECT_EQ(clip["bytes"], fs::file_size(dir / "clips/sub/clip.mp4"));
  EXPECT_NEAR(clip["durationSeconds"].get<double>(), 1.0, 0.1);
  ASSERT_EQ(clip["videoStreams"].size(), 1u);
  EXPECT_EQ(clip["videoStreams"][0]["width"], 64);
  EXPECT_EQ(clip["videoStreams"][0]["height"], 48);
  EXPECT_EQ(clip["videoStreams"][0]["codec"], "mpeg4");
  ASSERT_EQ(clip["audioStreams"].size(), 1u);
  EXPECT_EQ(clip["audioStreams"][0]["sampleRate"], 44100);
  EXPECT_TRUE(clip["subtitleStreams"].empty());
  ASSERT_EQ(scan["payload"]["skipped"].size(), 1u);
  EXPECT_EQ(scan["payload"]["skipped"][0]["path"], dir / "clips/broken.mkv");
  EXPECT_NE(scan["payload"]["skipped"][0]["reason"].get<std::string>().find("Could not read"), std::string::npos);

  // A tool probing one file, and a container filter.
  auto one = p.call("scan_videos", {{"paths", {dir / "clips/sub/clip.mp4"}}, {"recursive", false}, {"maxFiles", 1},
                                    {"probeMetadata", true}});
  ASSERT_EQ(one["ok"], true) << one.dump();
  EXPECT_EQ(one["payload"]["files"][0]["formatName"].get<std::string>().find("mp4") != std::string::npos, true);
  auto mkv_only = p.call("scan_videos", {{"paths", {dir / "clips"}}, {"containers", {"mkv"}}});
  EXPECT_TRUE(mkv_only["payload"]["files"].empty());
  auto bad = p.call("scan_videos", {{"paths", "/not/a/list"}});
  EXPECT_EQ(bad["error"], "Invalid payload: \"paths\" must be a list of texts.");

  EXPECT_EQ(p.close_and_wait(), 0);
}

TEST(PictureSidecar, ReportsItsFormatsAndMakesPreviewsWithLibvips) {
  test_support::TempDir dir("picture-sidecar");
  ASSERT_TRUE(dir.ok());
  ASSERT_TRUE(make_media({"-f", "lavfi", "-i", "testsrc=size=320x240", "-frames:v", "1"}, dir / "photo.png"));
  ASSERT_TRUE(make_media({"-f", "lavfi", "-i", "color=c=red@0.5:s=40x20,format=rgba", "-frames:v", "1"}, dir / "alpha.png"));
  std::ofstream(dir / "fake.jpg") << "not a picture";

  test_support::SidecarProcess p("vorn-picture-sidecar", {"--gui"});
  ASSERT_TRUE(p.ok());
  auto caps = p.call("get_capabilities");
  ASSERT_EQ(caps["ok"], true) << caps.dump();
  EXPECT_EQ(caps["payload"]["appName"], "Vorn Picture");
  EXPECT_EQ(caps["payload"]["formats"].size(), 16u);
  for (const char* id : {"jpeg", "png", "webp", "tiff", "gif"})
    EXPECT_EQ(caps["payload"]["formats"][id], (Json{{"read", true}, {"write", true}})) << id;
  EXPECT_EQ(caps["payload"]["formats"]["svg"]["write"], false);
  EXPECT_TRUE(caps["payload"]["optional"]["resvg"].is_boolean());

  struct Case {
    std::string file;
    int max_size;
    std::string mime, magic;
    int width, height;
  };
  const Case cases[] = {
      {"photo.png", 100, "image/jpeg", "/9j/", 100, 75},  // shrunk, no alpha: JPEG
      {"photo.png", 4096, "image/jpeg", "/9j/", 320, 240},  // never enlarged
      {"alpha.png", 10, "image/png", "iVBORw0KGgo", 10, 5},  // transparency kept: PNG
  };
  for (const auto& c : cases) {
    auto r = p.call("read_thumbnail", {{"path", dir / c.file}, {"maxSize", c.max_size}});
    ASSERT_EQ(r["ok"], true) << r.dump();
    EXPECT_EQ(r["payload"]["mimeType"], c.mime) << c.file;
    EXPECT_EQ(r["payload"]["base64"].get<std::string>().rfind(c.magic, 0), 0u) << c.file;
    EXPECT_EQ(r["payload"]["width"], c.width) << c.file;
    EXPECT_EQ(r["payload"]["height"], c.height) << c.file;
  }
  auto fake = p.call("read_thumbnail", {{"path", dir / "fake.jpg"}});
  EXPECT_EQ(fake["ok"], false);
  EXPECT_EQ(fake["error"].get<std::string>().rfind("Could not read " + (dir / "fake.jpg"), 0), 0u) << fake.dump();
  auto relative = p.call("read_thumbnail", {{"path", "photo.png"}});
  EXPECT_EQ(relative["error"], "Invalid payload: \"path\" must be an absolute path.");

  EXPECT_EQ(p.close_and_wait(), 0);
}

TEST(OrganizeSidecar, IndexesSourcesIntoItsCatalogAndKeepsThemAcrossRuns) {
  test_support::TempDir data("organize-data");
  test_support::TempDir lib("organize-library");
  ASSERT_TRUE(data.ok() && lib.ok());
  for (const char* rel : {"music/a.mp3", "music/deep/b.MP3", "photos/c.jpg", "node_modules/d.mp3", "notes.txt"}) {
    fs::create_directories(fs::path(lib / rel).parent_path());
    std::ofstream(lib / rel) << "content of " << rel;
  }
  std::vector<std::pair<std::string, std::string>> env = {{"XDG_DATA_HOME", data.str()},
                                                          {"VORN_APP_DATA_NAMESPACE", "Vorn-Suite-Test"}};
  Json walk = {{"paths", {lib.str()}}, {"recursive", true}, {"maxFiles", 100000}, {"extensions", {"mp3", ".JPG"}}};
  {
    test_support::SidecarProcess p("vorn-organize-sidecar", {"--gui"}, env);
    ASSERT_TRUE(p.ok());
    auto empty = p.call("catalog_list_roots");
    ASSERT_EQ(empty["ok"], true) << empty.dump();
    EXPECT_TRUE(empty["payload"]["roots"].empty());

    auto reg = p.call("catalog_register_root", {{"rootPath", lib.str() + "/"}, {"label", " My library "}});
    ASSERT_EQ(reg["ok"], true) << reg.dump();
    EXPECT_EQ(reg["payload"]["root"]["id"], lib.str());
    EXPECT_EQ(reg["payload"]["root"]["label"], "My library");
    EXPECT_TRUE(reg["payload"]["root"]["lastScanAt"].is_null());

    auto indexed = p.call("catalog_index_walk", walk);
    ASSERT_EQ(indexed["ok"], true) << indexed.dump();
    EXPECT_EQ(indexed["payload"]["filesIndexed"], 3);
    EXPECT_EQ(indexed["payload"]["filesIndexedByRoot"], (Json{{lib.str(), 3}}));
    EXPECT_EQ(indexed["payload"]["cancelled"], false);
    EXPECT_EQ(indexed["payload"]["truncated"], false);
    std::vector<std::string> phases;
    for (const auto& line : p.lines()) {
      Json j = Json::parse(line);
      if (j["type"] == "event" && j["event"] == "scan-progress") phases.push_back(j["payload"]["phase"]);
    }
    EXPECT_EQ(phases.front(), "search");
    EXPECT_EQ(phases.back(), "done");

    auto none = p.call("catalog_index_walk", {{"paths", {lib.str()}}});
    EXPECT_EQ(none["error"], "Select at least one extension, or turn on Include every file.");
    auto relative = p.call("catalog_register_root", {{"rootPath", "music"}});
    EXPECT_EQ(relative["error"], "A catalog source must be an absolute folder path: music");
    EXPECT_EQ(p.call("cancel_scan", {{"reason", "user requested"}})["payload"], (Json{{"cancelled", false}}));
    EXPECT_EQ(p.close_and_wait(), 0);
  }
  EXPECT_TRUE(fs::exists(data / "vorn-suite-test/catalog/catalog.sqlite3"));

  // A later run finds the catalog as it was left, and a new walk forgets a deleted file.
  fs::remove(lib / "music/a.mp3");
  test_support::SidecarProcess p("vorn-organize-sidecar", {"--gui"}, env);
  auto roots = p.call("catalog_list_roots");
  ASSERT_EQ(roots["payload"]["roots"].size(), 1u) << roots.dump();
  EXPECT_EQ(roots["payload"]["roots"][0]["fileCount"], 3);
  EXPECT_EQ(roots["payload"]["roots"][0]["online"], true);
  EXPECT_TRUE(roots["payload"]["roots"][0]["lastScanAt"].is_number());
  auto again = p.call("catalog_index_walk", walk);
  EXPECT_EQ(again["payload"]["filesIndexed"], 2);
  EXPECT_EQ(p.call("catalog_list_roots")["payload"]["roots"][0]["fileCount"], 2);
  EXPECT_TRUE(p.call("catalog_list_scans", {{"resumableOnly", true}})["payload"]["scans"].empty());
  EXPECT_EQ(p.call("catalog_remove_root", {{"rootPath", lib.str()}})["payload"], (Json{{"removed", true}}));
  EXPECT_TRUE(p.call("catalog_list_roots")["payload"]["roots"].empty());
}

TEST(OrganizeSidecar, ACancelledIndexWalkKeepsItsCheckpointAndCanBeContinued) {
  test_support::TempDir data("organize-data");
  test_support::TempDir lib("organize-big");
  ASSERT_TRUE(data.ok() && lib.ok());
  for (int d = 0; d < 40; ++d) {
    fs::create_directories(lib / ("d" + std::to_string(d)));
    for (int f = 0; f < 100; ++f) std::ofstream(lib / ("d" + std::to_string(d) + "/f" + std::to_string(f) + ".bin")) << d << f;
  }
  test_support::SidecarProcess p("vorn-organize-sidecar", {"--gui"},
                                 {{"XDG_DATA_HOME", data.str()}, {"VORN_APP_DATA_NAMESPACE", "Vorn-Suite-Test"}});
  Json walk = {{"paths", {lib.str()}}, {"includeAllFiles", true}};
  ASSERT_TRUE(p.send("w1", "catalog_index_walk", walk));
  // Cancel once the walk has begun (its first progress event).
  p.wait_for([](const Json& j) { return j.value("event", "") == "scan-progress"; });
  ASSERT_TRUE(p.send("c1", "cancel_scan", {{"reason", "user requested"}}));
  auto cancelled = p.response("w1");
  ASSERT_EQ(cancelled["ok"], true) << cancelled.dump();
  EXPECT_EQ(cancelled["payload"]["cancelled"], true) << cancelled.dump();
  EXPECT_LT(cancelled["payload"]["filesIndexed"].get<int>(), 4000);
  EXPECT_EQ(p.response("c1")["payload"], (Json{{"cancelled", true}}));
  std::int64_t scan_id = cancelled["payload"]["scanId"];

  auto resumable = p.call("catalog_list_scans", {{"resumableOnly", true}});
  ASSERT_EQ(resumable["payload"]["scans"].size(), 1u) << resumable.dump();
  EXPECT_EQ(resumable["payload"]["scans"][0]["id"], scan_id);
  EXPECT_EQ(resumable["payload"]["scans"][0]["phase"], "catalog-index");
  EXPECT_EQ(resumable["payload"]["scans"][0]["rootPaths"], Json::array({lib.str()}));

  walk["continueScanId"] = scan_id;
  auto finished = p.call("catalog_index_walk", walk);
  ASSERT_EQ(finished["ok"], true) << finished.dump();
  EXPECT_EQ(finished["payload"]["cancelled"], false);
  EXPECT_EQ(finished["payload"]["filesIndexed"], 4000);
  EXPECT_TRUE(p.call("catalog_list_scans", {{"resumableOnly", true}})["payload"]["scans"].empty());
  EXPECT_EQ(p.call("catalog_list_roots")["payload"]["roots"][0]["fileCount"], 4000);
}

TEST(SidecarAutomationApi, DemandsTheTokenAndSignedApprovalsAndAnswersHealthAndCapabilities) {
  // A free loopback port for the sidecar to bind.
  int probe = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(probe, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  socklen_t len = sizeof addr;
  ::getsockname(probe, reinterpret_cast<sockaddr*>(&addr), &len);
  int port = ntohs(addr.sin_port);
  ::close(probe);

  const std::string token(64, 'a');
  const std::string key = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";
  test_support::SidecarProcess p("vorn-video-sidecar", {"--api", "--port=" + std::to_string(port)},
                                 {{"VORN_AUTOMATION_API_TOKEN", token},
                                  {"VORN_AUTOMATION_APP_APPROVAL_KEY", key},
                                  {"VORN_AUTOMATION_TRUSTED_APP_BRIDGE", "1"}});
  ASSERT_TRUE(p.ok());
  httplib::Client http("127.0.0.1", port);
  http.set_read_timeout(20, 0);
  httplib::Headers auth = {{"Authorization", "Bearer " + token}};
  auto health = http.Get("/api/v1/health", auth);
  for (int i = 0; i < 100 && !health; ++i) {
    std::this_thread::sleep_for(50ms);
    health = http.Get("/api/v1/health", auth);
  }
  ASSERT_TRUE(health);
  EXPECT_EQ(health->status, 200);
  Json body = Json::parse(health->body);
  EXPECT_EQ(body["ok"], true);
  EXPECT_EQ(body["sidecar"], "vorn-video-sidecar");

  auto caps = http.Get("/api/v1/capabilities", auth);
  ASSERT_TRUE(caps);
  EXPECT_EQ(caps->status, 200);
  EXPECT_EQ(Json::parse(caps->body)["capabilities"]["containers"]["mp4"]["write"], true);

  std::string body_text = "{\"a\":1}";
  std::string good = *sidecar::approval_signature(key, "POST", "/api/v1/jobs", body_text);
  struct Case {
    std::string method, path;
    httplib::Headers headers;
    int status;
  };
  const Case cases[] = {
      {"GET", "/api/v1/health", {}, 401},
      {"GET", "/api/v1/health", {{"Authorization", "Bearer " + std::string(64, 'b')}}, 401},
      {"GET", "/api/v1/health", {{"Authorization", token}}, 401},
      {"POST", "/api/v1/health", auth, 405},
      {"GET", "/api/v1/nothing", auth, 404},
      {"POST", "/api/v1/jobs", auth, 403},
      {"POST", "/api/v1/jobs", {{"Authorization", "Bearer " + token}, {"X-Vorn-Approval", good + "0"}}, 403},
      {"POST", "/api/v1/service/apply-tags", {{"Authorization", "Bearer " + token}, {"X-Vorn-Approval", good}}, 403},
      // A valid approval passes; job commands are not served yet.
      {"POST", "/api/v1/jobs", {{"Authorization", "Bearer " + token}, {"X-Vorn-Approval", good}}, 404},
  };
  for (const auto& c : cases) {
    auto r = c.method == "GET" ? http.Get(c.path, c.headers) : http.Post(c.path, c.headers, body_text, "application/json");
    ASSERT_TRUE(r) << c.method << " " << c.path;
    EXPECT_EQ(r->status, c.status) << c.method << " " << c.path << " " << r->body;
    EXPECT_FALSE(Json::parse(r->body, nullptr, false).is_discarded()) << r->body;
  }

  ::kill(p.child().pid(), SIGTERM);
  auto status = p.child().wait_until(host::process::Clock::now() + 10s);
  ASSERT_TRUE(status);
  EXPECT_EQ(status->code, 0);

  // Without a token the API does not start.
  test_support::SidecarProcess bare("vorn-video-sidecar", {"--api", "--port=" + std::to_string(port)},
                                    {{"VORN_AUTOMATION_API_TOKEN", ""}});
  auto refused = bare.child().wait_until(host::process::Clock::now() + 10s);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->code, 2);
}
