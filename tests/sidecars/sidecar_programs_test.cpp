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
#include "common/protocol.hpp"
#include "sidecars/sidecar_process.hpp"
#include "support/shell_command.hpp"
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

// The program of that name in a folder of PATH, or empty.
std::string on_path(const std::string& name) {
  std::string path = std::getenv("PATH") ? std::getenv("PATH") : "";
  for (std::size_t at = 0; at <= path.size();) {
    std::size_t end = std::min(path.find(':', at), path.size());
    fs::path candidate = fs::path(path.substr(at, end - at)) / name;
    if (end > at && ::access(candidate.c_str(), X_OK) == 0) return candidate.string();
    at = end + 1;
  }
  return {};
}

// A loopback port free now, for a sidecar's automation API to bind; 0 when none was given.
int free_api_port() {
  int probe = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  int port = 0;
  if (::bind(probe, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && ::getsockname(probe, reinterpret_cast<sockaddr*>(&addr), &len) == 0)
    port = ntohs(addr.sin_port);
  ::close(probe);
  return port;
}

// The health answer of an API-mode engine once it listens (it starts after the test asked for it;
// a sanitizer build on a loaded machine can take many seconds to start).
httplib::Result awaited_health(httplib::Client& http, const httplib::Headers& auth) {
  auto health = http.Get("/api/v1/health", auth);
  for (auto until = std::chrono::steady_clock::now() + 30s; !health && std::chrono::steady_clock::now() < until;) {
    std::this_thread::sleep_for(50ms);
    health = http.Get("/api/v1/health", auth);
  }
  return health;
}

// An engine serving its automation API for a test, with a folder of its own holding in/ and out/.
struct ApiJobsEngine {
  explicit ApiJobsEngine(const std::string& program) {
    fs::create_directories(in());
    fs::create_directories(out());
    process = std::make_unique<test_support::SidecarProcess>(
        program, std::vector<std::string>{"--api", "--port=" + std::to_string(port)},
        std::vector<std::pair<std::string, std::string>>{{"VORN_AUTOMATION_API_TOKEN", token}, {"VORN_AUTOMATION_APP_APPROVAL_KEY", key},
                                                         {"XDG_DATA_HOME", (dir.path() / "data").string()}, {"VORN_APP_DATA_NAMESPACE", "Vorn-Test"}});
    http.set_read_timeout(30, 0);
  }
  // Whether it listens.
  bool ready() { return port > 0 && dir.ok() && process->ok() && awaited_health(http, auth); }
  fs::path in() const { return dir.path() / "in"; }
  fs::path out() const { return dir.path() / "out"; }
  // The preview of `job`: the answer's body, null when it was not answered with 200.
  Json preview(const Json& job) {
    auto answer = http.Post("/api/v1/jobs/preview", auth, job.dump(), "application/json");
    EXPECT_TRUE(answer && answer->status == 200) << (answer ? answer->body : "no answer");
    return answer && answer->status == 200 ? Json::parse(answer->body) : Json();
  }

  const std::string token = std::string(64, 'c');
  const std::string key = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";
  const httplib::Headers auth = {{"Authorization", "Bearer " + token}};
  const int port = free_api_port();
  test_support::TempDir dir{"vorn-api-jobs"};
  httplib::Client http{"127.0.0.1", port};
  std::unique_ptr<test_support::SidecarProcess> process;
};

// The headers of a job start: the token, the job's id and the app's approval of the body.
httplib::Headers job_start_headers(const std::string& token, const std::string& key, const std::string& body, const std::string& id) {
  return {{"Authorization", "Bearer " + token}, {"Idempotency-Key", id}, {"X-Vorn-Approval", *host::approval_signature(key, "POST", "/api/v1/jobs", body)}};
}

// The status of a started job once it no longer runs (or after 30 s).
Json awaited_job(httplib::Client& http, const httplib::Headers& auth, const std::string& id) {
  Json status;
  for (int i = 0; i < 300; ++i) {
    auto r = http.Get("/api/v1/jobs/" + id, auth);
    if (!r) break;
    status = Json::parse(r->body);
    if (status["status"] != "running") break;
    std::this_thread::sleep_for(100ms);
  }
  return status;
}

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

  EXPECT_EQ(p.close_and_wait(), 0) << p.stderr_text();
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
  // Large enough that the walk is still going when the cancel arrives on a loaded machine (4,000 files
  // were indexed before it, once).
  constexpr int kFiles = 24000;
  for (int d = 0; d < kFiles / 100; ++d) {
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
  EXPECT_LT(cancelled["payload"]["filesIndexed"].get<int>(), kFiles);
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
  EXPECT_EQ(finished["payload"]["filesIndexed"], kFiles);
  EXPECT_TRUE(p.call("catalog_list_scans", {{"resumableOnly", true}})["payload"]["scans"].empty());
  EXPECT_EQ(p.call("catalog_list_roots")["payload"]["roots"][0]["fileCount"], kFiles);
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
  // An ffmpeg first on PATH that writes down the environment it was given, then runs the real one.
  const std::string real_ffmpeg = on_path("ffmpeg");
  ASSERT_FALSE(real_ffmpeg.empty());
  test_support::TempDir tools("vorn-fake-ffmpeg");
  {
    std::ofstream fake(tools.path() / "ffmpeg");
    fake << "#!/bin/sh\nenv > \"" << tools.path().string() << "/env.$$\"\nexec '" << real_ffmpeg << "' \"$@\"\n";
  }
  fs::permissions(tools.path() / "ffmpeg", fs::perms::owner_all);
  test_support::SidecarProcess p("vorn-video-sidecar", {"--api", "--port=" + std::to_string(port)},
                                 {{"VORN_AUTOMATION_API_TOKEN", token},
                                  {"VORN_AUTOMATION_APP_APPROVAL_KEY", key},
                                  {"VORN_AUTOMATION_TRUSTED_APP_BRIDGE", "1"},
                                  {"PATH", tools.path().string() + ":" + std::getenv("PATH")}});
  ASSERT_TRUE(p.ok());
  httplib::Client http("127.0.0.1", port);
  http.set_read_timeout(20, 0);
  httplib::Headers auth = {{"Authorization", "Bearer " + token}};
  auto health = awaited_health(http, auth);
  ASSERT_TRUE(health);
  EXPECT_EQ(health->status, 200);
  Json body = Json::parse(health->body);
  EXPECT_EQ(body["ok"], true);
  EXPECT_EQ(body["sidecar"], "vorn-video-sidecar");

  auto caps = http.Get("/api/v1/capabilities", auth);
  ASSERT_TRUE(caps);
  EXPECT_EQ(caps->status, 200);
  EXPECT_EQ(Json::parse(caps->body)["capabilities"]["containers"]["mp4"]["write"], true);
  // ffmpeg ran for the capabilities, and saw neither secret.
  int runs = 0;
  for (const auto& entry : fs::directory_iterator(tools.path())) {
    if (entry.path().filename().string().rfind("env.", 0) != 0) continue;
    ++runs;
    std::ifstream in(entry.path());
    std::string env((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(env.find("VORN_AUTOMATION_API_TOKEN"), std::string::npos) << env;
    EXPECT_EQ(env.find("VORN_AUTOMATION_APP_APPROVAL_KEY"), std::string::npos) << env;
    EXPECT_EQ(env.find(token), std::string::npos);
  }
  EXPECT_GT(runs, 0);

  std::string body_text = "{\"a\":1}";
  std::string good = *host::approval_signature(key, "POST", "/api/v1/jobs", body_text);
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
      // A valid approval passes to the job start, which then asks for the job's id.
      {"POST", "/api/v1/jobs", {{"Authorization", "Bearer " + token}, {"X-Vorn-Approval", good}}, 400},
      // Only a local client naming the loopback address, and no web page.
      {"GET", "/api/v1/health", {{"Authorization", "Bearer " + token}, {"Origin", "http://127.0.0.1"}}, 403},
      {"GET", "/api/v1/health", {{"Authorization", "Bearer " + token}, {"Host", "localhost"}}, 403},
      {"GET", "/api/v1/health", {{"Authorization", "Bearer " + token}, {"Host", "evil.example:" + std::to_string(port)}}, 403},
  };
  for (const auto& c : cases) {
    auto r = c.method == "GET" ? http.Get(c.path, c.headers) : http.Post(c.path, c.headers, body_text, "application/json");
    ASSERT_TRUE(r) << c.method << " " << c.path;
    EXPECT_EQ(r->status, c.status) << c.method << " " << c.path << " " << r->body;
    EXPECT_FALSE(Json::parse(r->body, nullptr, false).is_discarded()) << r->body;
  }

  // Connections that send nothing, or a head without the token, hold none of the serving places.
  {
    std::vector<int> idle;
    for (int i = 0; i < 24; ++i) {
      int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in to = addr;
      to.sin_port = htons(static_cast<std::uint16_t>(port));
      ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
      if (i % 2) {
        const std::string partial = "GET /api/v1/health HTTP/1.1\r\nHost: 127.0.0.1\r\n";
        ASSERT_EQ(::send(fd, partial.data(), partial.size(), MSG_NOSIGNAL), static_cast<ssize_t>(partial.size()));
      }
      idle.push_back(fd);
    }
    std::this_thread::sleep_for(200ms);
    for (int i = 0; i < 3; ++i) {
      httplib::Client fresh("127.0.0.1", port);
      fresh.set_read_timeout(2, 0);
      auto served = fresh.Get("/api/v1/health", auth);
      ASSERT_TRUE(served) << i;
      EXPECT_EQ(served->status, 200);
    }
    for (int fd : idle) ::close(fd);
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

// An engine takes command lines up to what the page sends (a batch's file list), not lines of any
// length: a longer one is answered once and dropped as it streams in, and the engine goes on.
TEST(SidecarPrograms, ACommandLinePastTheCapIsRefusedAndTheEngineGoesOn) {
  test_support::SidecarProcess p("vorn-organize-sidecar", {"--gui"});
  ASSERT_TRUE(p.ok());
  ASSERT_TRUE(p.wait_ready(20s));
  ASSERT_TRUE(p.send_raw(std::string(sidecar::kMaxCommandLine + 1, 'x') + "\n"));
  Json refused = p.wait_for([](const Json& j) { return is_response(j) && j.value("ok", true) == false; });
  ASSERT_FALSE(refused.is_null());
  EXPECT_EQ(refused["error"], "Invalid command line: longer than " + std::to_string(sidecar::kMaxCommandLine) +
                                  " bytes; it was dropped.");
  ASSERT_TRUE(p.send("after", "get_capabilities", Json::object()));
  EXPECT_FALSE(p.wait_for([](const Json& j) { return is_response(j) && j.value("requestId", "") == "after"; }).is_null());
}

// A line under the length cap can still decode to many times its size: 16.5 MB of empty objects took
// up to 1.7 GB in the engines. It is refused before decoding, under its request id, and the engine
// goes on.
TEST(SidecarPrograms, ALineOfMillionsOfTinyValuesIsRefusedUnderItsRequestId) {
  std::string bomb = "{\"type\":\"command\",\"requestId\":\"bomb\",\"command\":\"get_capabilities\",\"payload\":{\"x\":[";
  for (int i = 0; i < 5'500'000; ++i) bomb += "{},";
  bomb += "{}]}}\n";
  ASSERT_LT(bomb.size(), sidecar::kMaxCommandLine);
  for (const auto& [program, command] : {std::pair{"vorn-audio-sidecar", "preflight"}, std::pair{"vorn-picture-sidecar", "get_capabilities"},
                                         std::pair{"vorn-video-sidecar", "get_capabilities"},
                                         std::pair{"vorn-organize-sidecar", "get_capabilities"}}) {
    test_support::SidecarProcess p(program, {"--gui"});
    ASSERT_TRUE(p.ok());
    ASSERT_TRUE(p.wait_ready(20s)) << program;
    ASSERT_TRUE(p.send_raw(bomb));
    Json refused = p.response("bomb");
    ASSERT_FALSE(refused.is_null()) << program;
    EXPECT_EQ(refused["command"], "get_capabilities");
    EXPECT_EQ(refused["error"], "Invalid command line: it holds more than 2000000 values.");
    EXPECT_LT(test_support::peak_resident_mb(p.child().pid()), 600) << program;
    EXPECT_EQ(p.call(command).value("ok", false), true) << program;
  }
}

// Capability probes run under their command's cancel token: a tool that hangs is ended as soon as the
// engine stops, not after its time limit (10 s per tool).
TEST(SidecarPrograms, ACapabilityProbeEndsAtOnceWhenTheEngineStops) {
  test_support::TempDir tools("vorn-hanging-tools");
  for (const char* name : {"ffmpeg", "ffprobe"}) {
    std::ofstream(tools.path() / name) << "#!/bin/sh\nexec sleep 30\n";
    fs::permissions(tools.path() / name, fs::perms::owner_all);
  }
  for (const auto& [program, command] : {std::pair{"vorn-audio-sidecar", "preflight"},
                                         std::pair{"vorn-video-sidecar", "get_capabilities"}}) {
    test_support::SidecarProcess p(program, {"--gui"}, {{"PATH", tools.path().string() + ":/usr/bin:/bin"}});
    ASSERT_TRUE(p.ok());
    ASSERT_TRUE(p.wait_ready(20s)) << program;
    ASSERT_TRUE(p.send("probe", command, Json::object()));
    ASSERT_TRUE(p.send("again", command, Json::object()));  // waits for the first one's answer
    std::this_thread::sleep_for(300ms);
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(p.close_and_wait(), 0) << program;
    // Well within one tool's 10 s limit (a sanitizer build's exit checks take a while on a loaded machine).
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 6s) << program;
  }
}

// Conversion jobs through the audio engine's automation API: the preview lists every input with its
// outputs and never replaces a file, the start runs that preview under the caller's job id, and the
// job is followed to its results.
TEST(SidecarAutomationApi, RunsAnAudioJobFromItsPreviewToItsResults) {
  ApiJobsEngine engine("vorn-audio-sidecar");
  ASSERT_TRUE(engine.ready());
  const fs::path in = engine.in(), out = engine.out();
  auto& http = engine.http;
  const auto& auth = engine.auth;
  ASSERT_TRUE(make_media({"-f", "lavfi", "-i", "sine=frequency=440:duration=0.5"}, (in / "a.wav").string()));
  ASSERT_TRUE(make_media({"-f", "lavfi", "-i", "sine=frequency=660:duration=0.5"}, (in / "b.wav").string()));
  std::ofstream(out / "a.mp3") << "an earlier file";

  Json job = {{"inputs", {(in / "a.wav").string(), (in / "b.wav").string()}}, {"outputDirectory", out.string()},
              {"outputs", {{{"format", "mp3"}}}}};
  Json seen = engine.preview(job);
  ASSERT_FALSE(seen.is_null());
  EXPECT_EQ(seen["inputCount"], 2);
  EXPECT_EQ(seen["outputCount"], 2);
  EXPECT_EQ(seen["files"][0], Json({{"input", (in / "a.wav").string()}, {"outputs", {(out / "a-copy(1).mp3").string()}}}));
  EXPECT_EQ(seen["request"]["options"]["overwrite"], false);
  EXPECT_EQ(seen["request"]["operations"]["outputs"], Json::array({{{"format", "mp3"}}}));

  struct Refused {
    Json body;
    const char* why;
  };
  const Refused refused[] = {
      {{{"inputs", {(in / "gone.wav").string()}}, {"outputDirectory", out.string()}, {"outputs", {{{"format", "mp3"}}}}}, "gone.wav"},
      {{{"inputs", {"a.wav"}}, {"outputDirectory", out.string()}, {"outputs", {{{"format", "mp3"}}}}}, "absolute"},
      {{{"inputs", {(in / "a.wav").string(), (in / "a.wav").string()}}, {"outputDirectory", out.string()}, {"outputs", {{{"format", "mp3"}}}}}, "listed twice"},
      {{{"inputs", {(in / "a.wav").string()}}, {"outputDirectory", out.string()}, {"outputs", {{{"format", "tape"}}}}}, "tape"},
  };
  for (const auto& r : refused) {
    auto answer = http.Post("/api/v1/jobs/preview", auth, r.body.dump(), "application/json");
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 400) << answer->body;
    EXPECT_NE(answer->body.find(r.why), std::string::npos) << answer->body;
  }

  const std::string body = job.dump();
  httplib::Headers start = job_start_headers(engine.token, engine.key, body, "job_api_1");
  auto started = http.Post("/api/v1/jobs", start, body, "application/json");
  ASSERT_TRUE(started);
  ASSERT_EQ(started->status, 201) << started->body;
  EXPECT_EQ(Json::parse(started->body)["jobId"], "job_api_1");
  EXPECT_EQ(http.Get("/api/v1/jobs/nope", auth)->status, 404);

  Json status = awaited_job(http, auth, "job_api_1");
  EXPECT_EQ(status["status"], "completed") << status.dump();
  auto results = http.Get("/api/v1/jobs/job_api_1/results", auth);
  ASSERT_TRUE(results);
  ASSERT_EQ(results->status, 200) << results->body;
  EXPECT_EQ(Json::parse(results->body)["summary"]["outputs"], 2);
  EXPECT_TRUE(fs::exists(out / "a-copy(1).mp3"));
  EXPECT_TRUE(fs::exists(out / "b.mp3"));
  std::ifstream kept(out / "a.mp3");
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(kept)), {}), "an earlier file");
  // The same id again is the same job, answered once.
  auto again = http.Post("/api/v1/jobs", start, body, "application/json");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->status, 201);
}

// The picture and video engines serve conversion jobs with the same body as the audio engine: the
// preview lists every input with its outputs (a taken name gets a copy name, nothing is replaced), the
// start runs it under the caller's id, and the outputs are what the formats asked for.
TEST(SidecarAutomationApi, RunsPictureAndVideoJobsFromTheirPreviewToTheirResults) {
  struct Case {
    const char* program;
    std::vector<std::string> make;  // makes each input; "%" is its path
    const char* ext;                // the inputs' extension
    const char* format;             // the asked output format
    const char* out_ext;            // the outputs' extension
    const char* check;              // prints the output's format, "%" for its path
    const char* expected;
  };
  const Case cases[] = {
      {"vorn-picture-sidecar", {"convert", "-seed", "5", "-size", "48x32", "plasma:fractal", "%"}, "png", "webp", "webp",
       "vipsheader -f vips-loader '%'", "webpload"},
      {"vorn-video-sidecar",
       {"ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc=size=64x48:rate=10:duration=0.5", "-pix_fmt", "yuv420p", "%"},
       "mp4", "mkv", "mkv", "ffprobe -v error -show_entries format=format_name -of default=nw=1:nk=1 '%'", "matroska,webm"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.program);
    ApiJobsEngine engine(c.program);
    ASSERT_TRUE(engine.ready());
    const fs::path in = engine.in(), out = engine.out();
    auto& http = engine.http;
    const auto& auth = engine.auth;
    std::vector<std::string> inputs;
    for (const char* name : {"a", "b"}) {
      std::string path = (in / (std::string(name) + "." + c.ext)).string();
      std::string cmd;
      for (const auto& a : c.make) cmd += (a == "%" ? "'" + path + "'" : a) + " ";
      ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
      inputs.push_back(path);
    }
    const fs::path taken = out / (std::string("a.") + c.out_ext);
    std::ofstream(taken) << "an earlier file";

    Json job = {{"inputs", inputs}, {"outputDirectory", out.string()}, {"outputs", {{{"format", c.format}}}}};
    Json seen = engine.preview(job);
    ASSERT_FALSE(seen.is_null());
    EXPECT_EQ(seen["inputCount"], 2);
    EXPECT_EQ(seen["outputCount"], 2);
    const std::string first = (out / (std::string("a-copy(1).") + c.out_ext)).string(), second = (out / (std::string("b.") + c.out_ext)).string();
    EXPECT_EQ(seen["files"][0], Json({{"input", inputs[0]}, {"outputs", {first}}})) << seen.dump();
    EXPECT_EQ(seen["request"]["options"]["overwrite"], false);
    Json unknown = job;
    unknown["outputs"] = {{{"format", "tape"}}};
    auto refused = http.Post("/api/v1/jobs/preview", auth, unknown.dump(), "application/json");
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 400) << refused->body;

    const std::string body = job.dump();
    auto started = http.Post("/api/v1/jobs", job_start_headers(engine.token, engine.key, body, "job_api_1"), body, "application/json");
    ASSERT_TRUE(started);
    ASSERT_EQ(started->status, 201) << started->body;
    Json status = awaited_job(http, auth, "job_api_1");
    EXPECT_EQ(status["status"], "completed") << status.dump();
    auto results = http.Get("/api/v1/jobs/job_api_1/results", auth);
    ASSERT_TRUE(results);
    EXPECT_EQ(Json::parse(results->body)["summary"]["outputs"], 2) << results->body;
    for (const auto& made : {first, second}) {
      std::string check = c.check;
      check.replace(check.find('%'), 1, made);
      EXPECT_EQ(test_support::shell_output(check), c.expected) << made;
    }
    std::ifstream kept(taken);
    EXPECT_EQ(std::string((std::istreambuf_iterator<char>(kept)), {}), "an earlier file");
  }
}

// An engine serving its automation API ends when the program that started it is gone, even one that
// ended without a word: nothing else would stop it.
TEST(SidecarAutomationApi, EndsWhenItsStarterIsGone) {
  const int port = free_api_port();
  ASSERT_GT(port, 0);
  test_support::TempDir dir("vorn-api-orphan");
  const fs::path pid_file = dir.path() / "pid";
  const std::string cmd = "VORN_AUTOMATION_API_TOKEN=" + std::string(64, 'd') + " '" + std::string(VORN_BIN_DIR) +
                          "/vorn-audio-sidecar' --api --port=" + std::to_string(port) + " >'" + (dir.path() / "out").string() +
                          "' 2>/dev/null & echo $! > '" + pid_file.string() +
                          "'; for i in $(seq 300); do grep -q api-listening '" + (dir.path() / "out").string() +
                          "' && exit 0; sleep 0.1; done; exit 1";
  // The shell ends once the engine is up (a slow start under a loaded sanitizer build must not make the
  // engine see the orphaned state as its starting one); the engine is left behind.
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  std::ifstream in(pid_file);
  pid_t pid = 0;
  in >> pid;
  ASSERT_GT(pid, 0);
  auto ended = [pid] {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), {});
    auto close = text.rfind(')');
    return text.empty() || (close != std::string::npos && close + 2 < text.size() && (text[close + 2] == 'Z' || text[close + 2] == 'X'));
  };
  for (int i = 0; i < 100 && !ended(); ++i) std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(ended());
  if (!ended()) ::kill(pid, SIGKILL);
}
