// The updater against a loopback HTTPS server with a test certificate authority and a test minisign key.
#include "plugins/updater.hpp"

#include <gtest/gtest.h>

#include "host/app.hpp"
#include "host/resources.hpp"
#include <httplib.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

#include "host/invoke.hpp"
#include "host/text.hpp"
#include "support/files.hpp"
#include "support/test_certificates.hpp"

namespace fs = std::filesystem;
using host::Json;
using namespace host::plugins;

namespace {

// The stream is a temporary that closes at the end of the statement, so the bytes are on disk
// before the next command reads the file. Binary mode keeps them as given.
void write_file(const fs::path& p, const std::string& text) {
  std::ofstream(p, std::ios::binary) << text;
}

// Runs a shell command and fails the test unless its exit status is 0. With standard input taken
// from /dev/null, a tool that prompts gets end of file instead of blocking the suite.
void run(const std::string& command) {
  ASSERT_EQ(std::system((command + " >/dev/null 2>&1 </dev/null").c_str()), 0) << command;
}

// Keys, certificates, package and server, made once for the suite in a temporary folder.
class UpdaterServer : public ::testing::Test {
 protected:
  // These members are static because SetUpTestSuite fills them once, while gtest builds a new
  // fixture object for each test.
  static inline fs::path dir;
  static inline std::unique_ptr<httplib::SSLServer> server;
  static inline std::thread thread;
  static inline int port = 0;
  static inline std::string package;
  // Each holds the base64 of a whole minisign text file, comment lines included. The first three
  // belong to one key pair; foreign_signature was made with the other pair.
  static inline std::string pubkey, signature, legacy_signature, foreign_signature;
  // Guards manifest, which the test's thread replaces while the server's handler threads read it.
  static inline std::mutex mutex;
  static inline std::string manifest;  // what /updates/latest.json answers

  static void SetUpTestSuite() {
    // The process id keeps two runs at the same time apart; the removal clears what an earlier
    // process with the same id may have left.
    dir = fs::temp_directory_path() / ("vorn-updater-test-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    auto at = [](const char* name) { return (dir / name).string(); };
    // The server below loads its certificate and key from this folder and settings() names ca.pem
    // in it, so this comes before both.
    ASSERT_EQ(test_support::make_test_certificates(dir), "");

    package = std::string("VORNPKG") + std::string(700 * 1024, 'x') + "end";  // several progress reports
    // 7 + 716800 + 3 = 716810 bytes. The file must hold the same bytes the server sends, since
    // minisign signs the file and the updater checks the download.
    write_file(dir / "package.bin", package);
    // -W makes a key without a password, so the signing commands below need no input.
    run("minisign -G -W -f -p " + at("key.pub") + " -s " + at("key.sec"));
    run("minisign -G -W -f -p " + at("other.pub") + " -s " + at("other.sec"));
    // The trusted comment given with -t is searched for literally by the test that forges it, so
    // the two texts must change together.
    run("minisign -S -s " + at("key.sec") + " -m " + at("package.bin") + " -x " + at("package.sig") +
        " -t 'file:package.bin'");
    // -l asks for the legacy form, which signs the file itself instead of its hash, so both forms
    // of one key's signature can be tested.
    run("minisign -S -l -s " + at("key.sec") + " -m " + at("package.bin") + " -x " + at("package.legacy") +
        " -t 'file:package.bin'");
    // A sound signature of the same package under the other key: what is wrong with it is the key,
    // not the file.
    run("minisign -S -s " + at("other.sec") + " -m " + at("package.bin") + " -x " + at("package.other"));
    pubkey = host::base64_encode(test_support::read_text(dir / "key.pub"));
    signature = host::base64_encode(test_support::read_text(dir / "package.sig"));
    legacy_signature = host::base64_encode(test_support::read_text(dir / "package.legacy"));
    foreign_signature = host::base64_encode(test_support::read_text(dir / "package.other"));

    server = std::make_unique<httplib::SSLServer>(at("server.pem").c_str(), at("server.key").c_str());
    // Reads manifest on each request, so serve_manifest takes effect without restarting the
    // server.
    server->Get("/updates/latest.json", [](const httplib::Request&, httplib::Response& res) {
      std::lock_guard lock(mutex);
      res.set_content(manifest, "application/json");
    });
    server->Get("/updates/broken.json", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("{not json", "application/json");
    });
    server->Get("/updates/failing.json", [](const httplib::Request&, httplib::Response& res) {
      res.status = 503;
      res.set_content("busy", "text/plain");
    });
    server->Get("/pkg/good.bin", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(package, "application/octet-stream");
    });
    // Changes one byte of a copy ("VORNPKG" becomes "VOR!PKG"). The length stays the same, so a
    // size check could not tell the two packages apart.
    server->Get("/pkg/tampered.bin", [](const httplib::Request&, httplib::Response& res) {
      std::string evil = package;
      evil[3] = '!';
      res.set_content(evil, "application/octet-stream");
    });
    // Binding before the thread starts lets the system pick a free port and makes it known to
    // url() before any test runs.
    port = server->bind_to_any_port("127.0.0.1");
    ASSERT_GT(port, 0);
    // listen_after_bind blocks until stop() is called, hence a thread of its own.
    thread = std::thread([] { server->listen_after_bind(); });
    // Waits for the server for about a second at most (500 x 2 ms), then goes on either way.
    for (int i = 0; i < 500 && !server->is_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }

  // The order matters: stop() makes the listening call return, the join waits for that, and only
  // then may the server object go. The two checks cover a setup that ended early, before the
  // server or the thread existed.
  static void TearDownTestSuite() {
    if (server) server->stop();
    if (thread.joinable()) thread.join();
    server.reset();
    fs::remove_all(dir);
  }

  // Gives a usable address only once SetUpTestSuite has bound the port; before that the port is 0.
  static std::string url(const std::string& path) { return "https://localhost:" + std::to_string(port) + path; }

  // The manifest stays in place for later requests and later tests, so a test that checks
  // latest.json serves its own first.
  static void serve_manifest(const Json& m) {
    std::lock_guard lock(mutex);
    manifest = m.dump();
  }

  // Builds a manifest with two platforms. The Windows entry names a path the server has no route
  // for, so an updater that picked the wrong platform would fail to download. sig is the base64
  // text, put in as it is.
  static Json release(const std::string& version, const std::string& package_path, const std::string& sig) {
    return Json{{"version", version},
                {"notes", "Faster previews"},
                {"pub_date", "2026-11-02T10:00:00Z"},
                {"platforms", {{"linux-x86_64", {{"url", url(package_path)}, {"signature", sig}}},
                               {"windows-x86_64", {{"url", url("/pkg/x.msi")}, {"signature", sig}}}}}};
  }

  // Settings for a 1.0.0-beta.6 install that accepts the test authority and the test key. Tests
  // aim at another route through the parameter, or change the returned copy.
  static UpdaterSettings settings(const std::string& endpoint = "/updates/latest.json") {
    UpdaterSettings s;
    s.endpoints = {url(endpoint)};
    s.pubkey = pubkey;
    s.current_version = "1.0.0-beta.6";
    s.target = "linux-x86_64";
    s.ca_file = (dir / "ca.pem").string();
    s.connect_timeout_seconds = 5;
    s.check_timeout_seconds = 10;
    s.stall_timeout_seconds = 10;
    return s;
  }
};

// The rows cover numeric order (beta.6 below beta.10, 1.9.0 below 1.10.0, where text order would
// say the opposite), a pre-release below its release, a shorter pre-release below a longer one
// with the same start, and a number below a word (alpha.1 below alpha.beta).
TEST(SemVerOrder, ReleaseVersionsCompareAsSemanticVersions) {
  // Each row: lower, higher.
  const std::pair<const char*, const char*> rows[] = {
      {"1.0.0-beta.5", "1.0.0-beta.6"}, {"1.0.0-beta.6", "1.0.0-beta.7"}, {"1.0.0-beta.6", "1.0.0-beta.10"},
      {"1.0.0-beta.10", "1.0.0"},       {"1.0.0-alpha", "1.0.0-alpha.1"}, {"1.0.0-alpha.1", "1.0.0-alpha.beta"},
      {"1.0.0-beta", "1.0.0-rc.1"},     {"0.9.9", "1.0.0-beta.6"},        {"1.0.0", "1.0.1"},
      {"1.9.0", "1.10.0"},
  };
  for (auto [lo, hi] : rows) {
    auto a = parse_release_version(lo), b = parse_release_version(hi);
    ASSERT_TRUE(a && b) << lo << " / " << hi;
    EXPECT_LT(*a, *b) << lo << " < " << hi;
  }
  // A leading "v" is accepted and dropped.
  auto v = parse_release_version("v1.0.0+build.7");
  ASSERT_TRUE(v);
  EXPECT_EQ(*v, *parse_release_version("1.0.0"));  // build metadata plays no part
  // Refused in turn: a missing patch number, an empty pre-release, a leading zero, an empty text
  // and a word.
  for (const char* bad : {"1.0", "1.0.0-", "01.0.0", "", "latest"}) EXPECT_FALSE(parse_release_version(bad)) << bad;
}

TEST_F(UpdaterServer, ANewerReleaseIsOfferedAndItsVerifiedPackageDownloadsWithProgress) {
  serve_manifest(release("1.0.0-beta.10", "/pkg/good.bin", signature));
  // The result has two layers: the outer one tells whether the check worked, the inner one whether
  // there is a newer release. Both are tested before the release is read.
  auto found = check_for_update(settings());
  ASSERT_TRUE(found) << found.error();
  ASSERT_TRUE(found->has_value());
  // Refers into found, which must therefore outlive r.
  const ReleaseInfo& r = **found;
  EXPECT_EQ(r.version, "1.0.0-beta.10");
  EXPECT_EQ(r.current_version, "1.0.0-beta.6");
  EXPECT_EQ(r.date, "2026-11-02T10:00:00Z");
  EXPECT_EQ(r.body, "Faster previews");
  EXPECT_EQ(r.download_url, url("/pkg/good.bin"));
  EXPECT_EQ(r.raw_json["platforms"].size(), 2u);

  std::vector<Json> events;
  // The callback collects the events in the order they come; the checks below rely on that order.
  auto bytes = download_release(settings(), r, [&](Json e) { events.push_back(std::move(e)); });
  ASSERT_TRUE(bytes) << bytes.error();
  EXPECT_EQ(std::string(bytes->begin(), bytes->end()), package);
  ASSERT_GE(events.size(), 3u);
  EXPECT_EQ(events.front(), (Json{{"event", "Started"}, {"data", {{"contentLength", package.size()}}}}));
  EXPECT_EQ(events.back(), (Json{{"event", "Finished"}}));
  std::size_t total = 0;
  // Skips Started and Finished. chunkLength is the size of one piece, not a running total, so the
  // pieces add up to 716810.
  for (std::size_t i = 1; i + 1 < events.size(); ++i) {
    EXPECT_EQ(events[i]["event"], "Progress");
    total += events[i]["data"]["chunkLength"].get<std::size_t>();
  }
  EXPECT_EQ(total, package.size());
  EXPECT_GT(events.size(), 3u);  // more than one progress report for 700 KiB
}

// Having nothing to offer is a success with an empty inner value, not an error. "v1.0.0-beta.6"
// equals the installed version once its "v" is dropped, and 0.9.0 is lower although it is a full
// release.
TEST_F(UpdaterServer, TheSameOrAnOlderReleaseIsNotOffered) {
  for (const char* version : {"1.0.0-beta.6", "1.0.0-beta.5", "0.9.0", "v1.0.0-beta.6"}) {
    serve_manifest(release(version, "/pkg/good.bin", signature));
    auto found = check_for_update(settings());
    ASSERT_TRUE(found) << version << ": " << found.error();
    EXPECT_FALSE(found->has_value()) << version;
  }
}

TEST_F(UpdaterServer, APackageIsRefusedUnlessItsSignatureMatchesTheConfiguredKey) {
  struct Case {
    const char* name;
    const char* path;
    std::string sig;
    const char* expect;
  };
  // Each case breaks one thing: the bytes, the key, or the form of the signature. The expected
  // texts differ, so a refusal for the wrong reason fails the test.
  const Case cases[] = {
      {"tampered package", "/pkg/tampered.bin", signature, "does not match the file"},
      {"another key", "/pkg/good.bin", foreign_signature, "not with the trusted key"},
      {"not a signature", "/pkg/good.bin", host::base64_encode("hello"), "not a minisign signature"},
  };
  for (const auto& c : cases) {
    serve_manifest(release("1.0.0", c.path, c.sig));
    auto found = check_for_update(settings());
    // The check still offers the release, since 1.0.0 is above beta.6; a bad signature comes to
    // light at the download.
    ASSERT_TRUE(found && found->has_value()) << c.name;
    std::vector<Json> events;
    auto bytes = download_release(settings(), **found, [&](Json e) { events.push_back(std::move(e)); });
    ASSERT_FALSE(bytes) << c.name;
    EXPECT_NE(bytes.error().find("signature"), std::string::npos) << bytes.error();
    EXPECT_NE(bytes.error().find(c.expect), std::string::npos) << c.name << ": " << bytes.error();
    // Started and Progress may have been sent before the refusal, but Finished must not be, or a
    // listener would take the package as complete.
    for (const auto& e : events) EXPECT_NE(e["event"], "Finished") << c.name;
  }
}

TEST_F(UpdaterServer, LegacyAndPrehashedSignaturesVerifyAndTheTrustedCommentIsChecked) {
  EXPECT_TRUE(verify_minisign(package, pubkey, signature));
  EXPECT_TRUE(verify_minisign(package, pubkey, legacy_signature));
  // The bare key line (as minisign -P takes it) is accepted too.
  std::string key_file = test_support::read_text(dir / "key.pub");
  // Drops the first line of the key file, its untrusted comment, and leaves the key.
  std::string key_line = key_file.substr(key_file.find('\n') + 1);
  key_line.erase(key_line.find_last_not_of("\r\n") + 1);
  EXPECT_TRUE(verify_minisign(package, key_line, signature));

  std::string sig_file = test_support::read_text(dir / "package.sig");
  std::string forged = sig_file;
  // Both texts are 16 characters long. The signature over the package is left intact; what no
  // longer fits is minisign's second signature, which covers the trusted comment.
  forged.replace(forged.find("file:package.bin"), 16, "file:other.bin!!");
  auto refused = verify_minisign(package, pubkey, host::base64_encode(forged));
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().find("trusted comment"), std::string::npos) << refused.error();
  EXPECT_FALSE(verify_minisign(package, "not base64 at all!", signature));
}

TEST_F(UpdaterServer, FailedChecksNameTheHttpStatusOrTheCause) {
  // No route has this path, so the server answers 404 by itself.
  auto missing = check_for_update(settings("/updates/nothing-here.json"));
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().find("HTTP status 404"), std::string::npos) << missing.error();

  auto busy = check_for_update(settings("/updates/failing.json"));
  ASSERT_FALSE(busy);
  EXPECT_NE(busy.error().find("HTTP status 503"), std::string::npos) << busy.error();

  // This answer has status 200, so the failure comes from parsing the body.
  auto broken = check_for_update(settings("/updates/broken.json"));
  ASSERT_FALSE(broken);
  EXPECT_NE(broken.error().find("valid release JSON"), std::string::npos) << broken.error();

  Json only_windows = release("1.0.0", "/pkg/good.bin", signature);
  // Leaves a valid, newer release without an entry for settings().target, which must be an error
  // and not "no update".
  only_windows["platforms"].erase("linux-x86_64");
  serve_manifest(only_windows);
  auto no_platform = check_for_update(settings());
  ASSERT_FALSE(no_platform);
  EXPECT_EQ(no_platform.error(), "the platform `linux-x86_64` was not found on the response `platforms` object");

  Json plain_http = release("1.0.0", "/pkg/good.bin", signature);
  // The version and signature are fine; the address alone makes the check fail, before any
  // download is asked for.
  plain_http["platforms"]["linux-x86_64"]["url"] = "http://localhost/pkg.bin";
  serve_manifest(plain_http);
  auto insecure = check_for_update(settings());
  ASSERT_FALSE(insecure);
  EXPECT_NE(insecure.error().find("does not use https"), std::string::npos) << insecure.error();
}

// With no ca_file the server's certificate cannot be verified, and the check must report an error
// instead of offering the release the server would send.
TEST_F(UpdaterServer, AServerOutsideTheTrustedAuthoritiesIsRefused) {
  serve_manifest(release("1.0.0", "/pkg/good.bin", signature));
  UpdaterSettings s = settings();
  s.ca_file.clear();  // the system's authorities do not know the test CA
  auto found = check_for_update(s);
  ASSERT_FALSE(found);
  EXPECT_NE(found.error().find("Network error"), std::string::npos) << found.error();
}

TEST(UpdaterSettingsTest, TheConfigurationSectionIsReadStrictly) {
  Json good = {{"endpoints", {"https://api.vornsuite.app/updates/latest.json"}}, {"pubkey", "abc"}};
  auto s = updater_settings_from_json(good, "1.0.0-beta.6");
  ASSERT_TRUE(s) << s.error();
  EXPECT_EQ(s->endpoints.size(), 1u);
  // The three refusals: an endpoint without https, an empty endpoint list, and a missing pubkey.
  EXPECT_FALSE(updater_settings_from_json({{"endpoints", {"http://x/latest.json"}}, {"pubkey", "abc"}}, "1.0.0"));
  EXPECT_FALSE(updater_settings_from_json({{"endpoints", Json::array()}, {"pubkey", "abc"}}, "1.0.0"));
  EXPECT_FALSE(updater_settings_from_json({{"endpoints", {"https://x"}}}, "1.0.0"));
  // rfind with position 0 tests the prefix. The rest is left open because it depends on the
  // machine the test is built for.
  EXPECT_EQ(updater_target().rfind("linux-", 0), 0u);
}

TEST(UpdaterSettingsTest, AStandInServiceReplacesTheConfiguredOneAndKeepsHttps) {
  // The function under test changes its argument in place, so each part starts from a new object.
  auto fresh = [] {
    UpdaterSettings s;
    s.endpoints = {"https://api.vornsuite.app/updates/latest.json"};
    s.pubkey = "shipped";
    return s;
  };
  auto untouched = fresh();
  // Empty values are accepted and change nothing.
  ASSERT_TRUE(apply_updater_stand_in(untouched, {}));
  EXPECT_EQ(untouched.endpoints, std::vector<std::string>{"https://api.vornsuite.app/updates/latest.json"});
  EXPECT_EQ(untouched.pubkey, "shipped");
  EXPECT_TRUE(untouched.ca_file.empty());

  auto seamed = fresh();
  ASSERT_TRUE(apply_updater_stand_in(seamed, {"https://127.0.0.1:4443/latest.json", "/tmp/ca.pem", "test-key"}));
  // The given endpoint replaces the whole list; it is not added to the configured one.
  EXPECT_EQ(seamed.endpoints, std::vector<std::string>{"https://127.0.0.1:4443/latest.json"});
  EXPECT_EQ(seamed.ca_file, "/tmp/ca.pem");
  EXPECT_EQ(seamed.pubkey, "test-key");

  auto refused = fresh();
  // After a refusal the key and ca_file are as before, so a refused endpoint does not leave the
  // other two values half applied.
  EXPECT_FALSE(apply_updater_stand_in(refused, {"http://127.0.0.1:4443/latest.json", "/tmp/ca.pem", "test-key"}));
  EXPECT_EQ(refused.pubkey, "shipped");
  EXPECT_TRUE(refused.ca_file.empty());
}

// Calls one command of the plugin as the bridge would and waits for its answer.
host::Outcome call_plugin(host::Plugin& plugin, const std::string& command, Json args) {
  // Shared with the responder, which may still be called after this function has timed out and
  // returned. A second answer to one call would make set_value throw.
  auto promise = std::make_shared<std::promise<host::Outcome>>();
  auto answer = promise->get_future();
  host::CommandCall call;
  call.name = command;
  call.payload = std::move(args);
  // The ids a command makes belong to this web view; the page reload test relies on the same
  // label.
  call.webview = "main";
  call.responder = host::Responder([promise](host::Outcome o) { promise->set_value(std::move(o)); });
  EXPECT_TRUE(plugin.handle(command, call));
  // A command that does not answer becomes a failed outcome after 30 seconds instead of hanging
  // the suite.
  if (answer.wait_for(std::chrono::seconds(30)) != std::future_status::ready) return {false, nullptr, "timed out"};
  return answer.get();
}

TEST_F(UpdaterServer, ThePluginOffersAnUpdateButTheLinuxBuildCannotInstallIt) {
  UpdaterPlugin plugin(settings());
  serve_manifest(release("1.0.0", "/pkg/good.bin", signature));
  auto checked = call_plugin(plugin, "check", Json::object());
  ASSERT_TRUE(checked.ok) << checked.error;
  EXPECT_EQ(checked.value["version"], "1.0.0");
  EXPECT_EQ(checked.value["currentVersion"], "1.0.0-beta.6");
  EXPECT_EQ(checked.value["body"], "Faster previews");
  ASSERT_TRUE(checked.value["rid"].is_number_unsigned());

  // The refusal does not use up the id: the download below succeeds with the same rid.
  auto installed = call_plugin(plugin, "download_and_install", {{"rid", checked.value["rid"]}});
  ASSERT_FALSE(installed.ok);
  EXPECT_EQ(installed.error, kUpdaterInstallUnsupported);

  auto downloaded = call_plugin(plugin, "download", {{"rid", checked.value["rid"]}});
  ASSERT_TRUE(downloaded.ok) << downloaded.error;
  // The download's answer is itself the id of the verified bytes. Even with both ids valid, the
  // install is refused with the same message.
  auto install = call_plugin(plugin, "install", {{"updateRid", checked.value["rid"]}, {"bytesRid", downloaded.value}});
  EXPECT_FALSE(install.ok);
  EXPECT_EQ(install.error, kUpdaterInstallUnsupported);
  // Ids that were not handed out must fail as ordinary errors.
  EXPECT_FALSE(call_plugin(plugin, "install", {{"bytesRid", 999999}}).ok);
  EXPECT_FALSE(call_plugin(plugin, "download", {{"rid", 999999}}).ok);

  serve_manifest(release("1.0.0-beta.6", "/pkg/good.bin", signature));
  auto none = call_plugin(plugin, "check", Json::object());
  ASSERT_TRUE(none.ok) << none.error;
  // "No update" reaches the page as a successful null.
  EXPECT_TRUE(none.value.is_null());

  serve_manifest(release("1.0.0", "/pkg/tampered.bin", signature));
  auto tampered = call_plugin(plugin, "check", Json::object());
  ASSERT_TRUE(tampered.ok);
  auto refused = call_plugin(plugin, "download", {{"rid", tampered.value["rid"]}});
  ASSERT_FALSE(refused.ok);
  EXPECT_NE(refused.error.find("signature"), std::string::npos);
}


TEST_F(UpdaterServer, AReloadedPageLosesItsUpdatesAndPackagesOnly) {
  UpdaterPlugin plugin(settings());
  host::Builder builder;  // the plugin keeps its ids in this app's table
  // Connects the plugin to the app, whose resource table the test can then count.
  ASSERT_TRUE(plugin.setup(builder.app()).ok());
  serve_manifest(release("1.0.0", "/pkg/good.bin", signature));
  auto checked = call_plugin(plugin, "check", Json::object());
  ASSERT_TRUE(checked.ok) << checked.error;
  auto downloaded = call_plugin(plugin, "download", {{"rid", checked.value["rid"]}});
  ASSERT_TRUE(downloaded.ok) << downloaded.error;
  // Another web view's resource stays.
  struct Token : host::Resource {
    std::string kind() const override { return "test:token"; }
  };
  auto other = builder.app().resources().add(std::make_shared<Token>(), "other");
  // The update, its downloaded package and the token of the other web view.
  EXPECT_EQ(builder.app().resources().size(), 3u);

  // Stands for a reload of "main": its two resources go, and the ids the old page held stop
  // working.
  plugin.on_page_load(builder.app(), "main");
  auto again = call_plugin(plugin, "download", {{"rid", checked.value["rid"]}});
  EXPECT_EQ(again.error, "Unknown update: check for updates again");
  // Both ids are stale here; the message is the one about the missing download.
  auto install = call_plugin(plugin, "install", {{"updateRid", checked.value["rid"]}, {"bytesRid", downloaded.value}});
  EXPECT_EQ(install.error, "No verified update download to install: download the update first");
  EXPECT_TRUE(builder.app().resources().get(other));
  // What remains is the token, so the clean-up went by owner and did not empty the table.
  EXPECT_EQ(builder.app().resources().size(), 1u);
}

}  // namespace
