// The organize engine's cloud archive client against the loopback stand-in of the service: pairing
// (approved, expired, cancelled, an unreachable service), the checks of addresses and of the verify
// page, account and albums, a revoked device, and pulls back into a folder: paused and resumed, deep
// storage, bytes that do not match, names that would leave the folder, a file already there, a crash
// in the middle and a folder that went away; a service that sends more than it announced or drips its
// bytes, and a link planted in the destination.
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>

#include "host/text.hpp"
#include "organize/archive_client.hpp"
#include "sidecars/engine_checks.hpp"
#include "sidecars/quillan_standin.hpp"
#include "sidecars/sidecar_process.hpp"
#include "support/temp_dir.hpp"

using Json = nlohmann::json;
namespace fs = std::filesystem;

namespace {

using Engine = std::unique_ptr<test_support::SidecarProcess>;
using test_support::error_of;
using test_support::ok_payload;

Engine archive_engine(const test_support::TempDir& data) { return test_support::start_engine("vorn-organize-sidecar", data.str()); }

// Pairs the engine with the stand-in through the whole exchange; the credential it answered.
Json pair_with_service(test_support::SidecarProcess& engine, test_support::QuillanStandin& service, const std::string& email = "owner@example.test") {
  Json started = ok_payload(engine.call("quillan_start_pairing", {{"serverUrl", service.url()}}));
  EXPECT_EQ(started["status"], "pending");
  service.control("approve", {{"userCode", started["userCode"]}, {"email", email}});
  Json approved = ok_payload(engine.call("quillan_poll_pairing"));
  EXPECT_EQ(approved["status"], "approved") << approved.dump();
  return approved["credential"];
}

std::string archive_bytes(std::size_t n, unsigned seed) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + seed * 7 + (i >> 9)) & 0xFF);
  return s;
}

std::string archive_file_bytes(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Every file under `root`, relative, with its bytes.
std::map<std::string, std::string> restored_tree(const fs::path& root) {
  std::map<std::string, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(root))
    if (e.is_regular_file()) out[fs::relative(e.path(), root).string()] = archive_file_bytes(e.path());
  return out;
}

// Asks for the pull until `done` holds for it (or 60 s pass); the last answer.
Json archive_pull_until(test_support::SidecarProcess& engine, const std::string& id, const std::function<bool(const Json&)>& done) {
  Json pull;
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < until) {
    pull = ok_payload(engine.call("quillan_get_pull", {{"id", id}}));
    if (done(pull)) return pull;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ADD_FAILURE() << "the pull did not reach the state: " << pull.dump();
  return pull;
}

TEST(OrganizeArchive, PairingIsApprovedExpiresOrIsCancelledAndChecksItsAddresses) {
  test_support::TempDir data("archive-data"), service_data("archive-service");
  test_support::QuillanStandin service(service_data.str());
  auto engine = archive_engine(data);

  // Addresses: https anywhere, plain http only on this computer; nothing else reaches the network.
  for (const char* refused : {"http://example.com", "ftp://127.0.0.1", "https://user@example.com", "https://", "example.com", "https://ex ample.com"})
    EXPECT_NE(error_of(engine->call("quillan_start_pairing", {{"serverUrl", refused}})).find("https://"), std::string::npos) << refused;

  // No pairing open: idle.
  EXPECT_EQ(ok_payload(engine->call("quillan_poll_pairing"))["status"], "idle");

  // Cancelled: the service is told, and polling answers idle.
  Json first = ok_payload(engine->call("quillan_start_pairing", {{"serverUrl", "  " + service.url() + "/  "}}));
  EXPECT_EQ(first["status"], "pending");
  EXPECT_FALSE(first["userCode"].get<std::string>().empty());
  EXPECT_FALSE(first.contains("verifyUrl")) << "the stand-in's page is plain http";
  EXPECT_EQ(ok_payload(engine->call("quillan_poll_pairing"))["status"], "pending");
  ok_payload(engine->call("quillan_cancel_pairing"));
  EXPECT_EQ(ok_payload(engine->call("quillan_poll_pairing"))["status"], "idle");
  EXPECT_EQ(service.state()["pairings"][0]["status"], "cancelled");

  // Expired: once, then idle; a new pairing gets a new code.
  Json second = ok_payload(engine->call("quillan_start_pairing", {{"serverUrl", service.url()}}));
  EXPECT_NE(second["userCode"], first["userCode"]);
  service.control("expire", {{"userCode", second["userCode"]}});
  EXPECT_EQ(ok_payload(engine->call("quillan_poll_pairing"))["status"], "expired");
  EXPECT_EQ(ok_payload(engine->call("quillan_poll_pairing"))["status"], "idle");

  // The verify page is passed on only when it is on the service's own host.
  struct VerifyCase {
    std::string base;
    bool kept;
  };
  for (const VerifyCase& c : {VerifyCase{"https://127.0.0.1:9", true}, VerifyCase{"https://phish.example", false},
                              VerifyCase{"http://127.0.0.1:" + std::to_string(service.port()), false},
                              VerifyCase{"http://127.0.0.2:" + std::to_string(service.port()), false},
                              VerifyCase{"https://127.0.0.1@phish.example", false}, VerifyCase{"javascript:alert(1)//", false}}) {
    service.control("config", {{"verifyUrlBase", c.base}});
    Json p = ok_payload(engine->call("quillan_start_pairing", {{"serverUrl", service.url()}}));
    EXPECT_EQ(p["verifyUrl"].is_string(), c.kept) << c.base << " " << p.dump();
  }
  service.control("config", {{"verifyUrlBase", nullptr}});

  // Approved: the credential comes once, the engine acts for the new device at once.
  Json credential = pair_with_service(*engine, service, "family@example.test");
  EXPECT_EQ(credential["serverUrl"], service.url());
  EXPECT_EQ(credential["token"].get<std::string>().size(), 64u);
  EXPECT_TRUE(credential["deviceId"].is_string());
  Json account = ok_payload(engine->call("quillan_get_account"));
  EXPECT_EQ(account, Json({{"connected", true}, {"revoked", false}, {"serverUrl", service.url()}, {"email", "family@example.test"}}));
  EXPECT_EQ(ok_payload(engine->call("quillan_poll_pairing"))["status"], "idle");

  // A service that stops answering while a code waits: still pending, marked as retrying.
  Json third = ok_payload(engine->call("quillan_start_pairing", {{"serverUrl", service.url()}}));
  service.stop();
  Json retrying = ok_payload(engine->call("quillan_poll_pairing"));
  EXPECT_EQ(retrying["status"], "pending");
  EXPECT_EQ(retrying["retrying"], true);
  EXPECT_EQ(retrying["userCode"], third["userCode"]);

  // The token is never written to the engine's log.
  EXPECT_EQ(engine->stderr_text().find(credential["token"].get<std::string>()), std::string::npos);
}

TEST(OrganizeArchive, AccountAlbumsAndARevokedDeviceEndInReconnect) {
  test_support::TempDir data("archive-data"), service_data("archive-service");
  test_support::QuillanStandin service(service_data.str());
  auto engine = archive_engine(data);

  EXPECT_EQ(ok_payload(engine->call("quillan_get_account")), Json({{"connected", false}, {"revoked", false}}));
  EXPECT_NE(error_of(engine->call("quillan_list_albums")).find("not connected"), std::string::npos);

  struct BadSession {
    Json credential;
    std::string says;
  };
  for (const auto& c : {BadSession{{{"serverUrl", service.url()}, {"token", ""}}, "token"},
                        BadSession{{{"serverUrl", "http://example.com"}, {"token", "abc"}}, "https://"},
                        BadSession{{{"serverUrl", service.url()}}, "token"},
                        BadSession{{{"serverUrl", service.url()}, {"token", "a\nb"}}, "token"}})
    EXPECT_NE(error_of(engine->call("quillan_set_session", {{"credential", c.credential}})).find(c.says), std::string::npos) << c.credential.dump();

  Json credential = pair_with_service(*engine, service);
  EXPECT_EQ(ok_payload(engine->call("quillan_list_albums")), Json({{"albums", Json::array()}}));
  Json album = ok_payload(engine->call("quillan_create_album", {{"title", "  Family 2005-2020 "}}));
  EXPECT_EQ(album["title"], "Family 2005-2020");
  EXPECT_EQ(ok_payload(engine->call("quillan_list_albums"))["albums"], Json::array({album}));
  EXPECT_EQ(ok_payload(engine->call("quillan_list_originals", {{"collectionId", album["id"]}}))["originals"], Json::array());
  EXPECT_NE(error_of(engine->call("quillan_create_album", {{"title", "   "}})).find("title"), std::string::npos);
  EXPECT_NE(error_of(engine->call("quillan_list_originals", {{"collectionId", "alb_missing"}})).find("No such album"), std::string::npos);

  // A new run of the engine takes the stored credential back.
  engine = archive_engine(data);
  ok_payload(engine->call("quillan_set_session", {{"credential", credential}}));
  EXPECT_EQ(ok_payload(engine->call("quillan_get_account"))["connected"], true);

  // Revoked at the service: one clear state, and no call goes on trying.
  service.control("revoke");
  Json gone = ok_payload(engine->call("quillan_get_account"));
  EXPECT_EQ(gone["connected"], false);
  EXPECT_EQ(gone["revoked"], true);
  for (const auto& [command, payload] : std::vector<std::pair<std::string, Json>>{
           {"quillan_list_albums", Json::object()}, {"quillan_create_album", {{"title", "x"}}}, {"quillan_list_originals", {{"collectionId", album["id"]}}}})
    EXPECT_EQ(error_of(engine->call(command, payload)), "This computer was disconnected from Quillan. Connect it again to continue.") << command;

  // Disconnect: confirmed by the service for a live device, and the session is gone afterwards.
  pair_with_service(*engine, service);
  EXPECT_EQ(ok_payload(engine->call("quillan_disconnect"))["revoked"], true);
  EXPECT_EQ(ok_payload(engine->call("quillan_get_account")), Json({{"connected", false}, {"revoked", false}}));
  Json devices = service.state()["devices"];
  EXPECT_EQ(devices.size(), 2u);
  for (const auto& d : devices) EXPECT_EQ(d["revoked"], true);
  // Without a service to tell, disconnect still ends the session and says it was not confirmed.
  ok_payload(engine->call("quillan_set_session", {{"credential", credential}}));
  service.stop();
  EXPECT_EQ(ok_payload(engine->call("quillan_disconnect"))["revoked"], false);
}

TEST(OrganizeArchive, UploadsCountOnlyWhatTheServiceConfirmed) {
  namespace archive = organize::archive;
  test_support::TempDir data("archive-data"), service_data("archive-service"), source("archive-source");
  test_support::QuillanStandin service(service_data.str());
  auto engine = archive_engine(data);
  Json paired = pair_with_service(*engine, service);
  archive::Credential credential{paired["serverUrl"], paired["token"], paired["deviceId"].get<std::string>()};
  std::string album = ok_payload(engine->call("quillan_create_album", {{"title", "Saves"}}))["id"];
  const std::string bytes = archive_bytes(300000, 7);
  const fs::path file = source / "f.jpg";
  std::ofstream(file, std::ios::binary) << bytes;

  archive::UploadReceipt receipt = archive::upload_to_album(credential, album, file, "F\xc3\xaate 2005.jpg", "Photos/\xc3\xa9t\xc3\xa9", 1125000000000, nullptr);
  EXPECT_EQ(receipt.size, bytes.size());
  EXPECT_EQ(receipt.sha256, archive::file_sha256(file));
  Json stored = ok_payload(engine->call("quillan_list_originals", {{"collectionId", album}}))["originals"];
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0]["id"], receipt.id);
  EXPECT_EQ(stored[0]["name"], "F\xc3\xaate 2005.jpg");
  EXPECT_EQ(stored[0]["folderPath"], "Photos/\xc3\xa9t\xc3\xa9");
  EXPECT_EQ(service.state()["originals"][0]["modifiedAt"], 1125000000000);

  // Not counted: an answer whose checksum is not the one read here, an album that is gone, a
  // revoked device.
  auto failure_of = [&](const std::string& to_album) -> archive::ServiceFailure {
    try {
      archive::upload_to_album(credential, to_album, file, "f.jpg", "", 0, nullptr);
    } catch (const archive::ServiceFailure& f) {
      return f;
    }
    ADD_FAILURE() << "the upload was counted";
    return {};
  };
  service.control("config", {{"misreportUploads", true}});
  EXPECT_NE(failure_of(album).message.find("did not confirm"), std::string::npos);
  service.control("config", {{"misreportUploads", false}});
  EXPECT_NE(failure_of("alb_gone").message.find("No such album"), std::string::npos);
  service.control("revoke");
  EXPECT_TRUE(failure_of(album).revoked);
}

// An album of the stand-in with generated files; the answer of the seed (album and originals).
Json seed_archive_album(test_support::QuillanStandin& service, const std::vector<std::tuple<std::string, std::string, std::string>>& files) {
  Json list = Json::array();
  for (const auto& [name, folder, bytes] : files) list.push_back({{"name", name}, {"folderPath", folder}, {"base64", host::base64_encode(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size())}});
  return service.control("seed", {{"albumTitle", "Trips"}, {"files", list}});
}

// Each file of a pull by name: its state and the sentence it failed with, as the engine's store keeps them.
std::map<std::string, std::pair<std::string, std::string>> pull_file_states(const test_support::TempDir& data, const std::string& pull) {
  std::map<std::string, std::pair<std::string, std::string>> out;
  sqlite3* db = nullptr;
  std::string file = (data.path() / "vorn-test/catalog/archive.sqlite3").string();
  if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* s = nullptr;
    sqlite3_prepare_v2(db, "SELECT name, state, COALESCE(error, '') FROM pull_files WHERE pull_id = ?", -1, &s, nullptr);
    sqlite3_bind_text(s, 1, pull.c_str(), -1, SQLITE_TRANSIENT);
    while (sqlite3_step(s) == SQLITE_ROW)
      out[reinterpret_cast<const char*>(sqlite3_column_text(s, 0))] = {reinterpret_cast<const char*>(sqlite3_column_text(s, 1)),
                                                                       reinterpret_cast<const char*>(sqlite3_column_text(s, 2))};
    sqlite3_finalize(s);
  }
  sqlite3_close(db);
  return out;
}

// A hostile or broken service: a file announced as 10 bytes that never ends, a 2-bytes-a-second drip,
// and a link standing in the destination where a file's folder goes. Each file fails with its own
// sentence, at once or within its time limit, and nothing is written beyond the announced size or
// outside the chosen folder.
TEST(OrganizeArchive, PullsStopAtTheAnnouncedSizeWithinATimeLimitAndNeverThroughALink) {
  test_support::TempDir data("archive-data"), service_data("archive-service"), dest("archive-restore"), outside("archive-outside");
  test_support::QuillanStandin service(service_data.str());
  auto engine = std::make_unique<test_support::SidecarProcess>(
      "vorn-organize-sidecar", std::vector<std::string>{"--gui"},
      std::vector<std::pair<std::string, std::string>>{{"XDG_DATA_HOME", data.str()}, {"VORN_APP_DATA_NAMESPACE", "Vorn-Test"},
                                                       {"VORN_PULL_FILE_TIME_FLOOR_SECONDS", "2"}});
  pair_with_service(*engine, service);
  fs::create_directory_symlink(outside.path(), dest.path() / "linkdir");
  Json seeded = seed_archive_album(service, {{"endless.bin", "", archive_bytes(10, 1)},
                                             {"escape.txt", "linkdir", archive_bytes(500, 2)},
                                             {"deeper.txt", "linkdir/sub", archive_bytes(500, 3)},
                                             {"drip.bin", "", archive_bytes(100, 4)}});
  std::vector<std::string> ids;
  for (const auto& o : seeded["originals"]) ids.push_back(o["id"]);
  service.control("original", {{"id", ids[0]}, {"endless", true}});
  auto pull = [&](std::vector<std::string> which) {
    Json started = ok_payload(engine->call("quillan_start_pull", {{"collectionId", seeded["album"]["id"]}, {"originalIds", which},
                                                                  {"destinationPath", dest.str()}, {"directoryIdentity", "x"}}));
    archive_pull_until(*engine, started["id"], [](const Json& p) { return p["status"] != "running" && p["status"] != "waiting"; });
    return pull_file_states(data, started["id"]);
  };

  auto first = pull({ids[0], ids[1], ids[2]});
  EXPECT_EQ(first["endless.bin"].first, "failed");
  EXPECT_NE(first["endless.bin"].second.find("more than the 10 bytes it announced"), std::string::npos) << first["endless.bin"].second;
  Json state = service.state();
  Json originals = state.is_object() ? state.value("originals", Json::array()) : Json::array();
  EXPECT_EQ(originals.empty() ? -1 : originals[0].value("downloads", 0), 1) << "an oversized file is not fetched again";
  for (const char* linked : {"escape.txt", "deeper.txt"}) {
    EXPECT_EQ(first[linked].first, "failed") << linked;
    EXPECT_NE(first[linked].second.find("linkdir is a link"), std::string::npos) << first[linked].second;
  }
  EXPECT_TRUE(fs::is_empty(outside.path())) << "nothing is written through the planted link";
  EXPECT_TRUE(restored_tree(dest.path()).empty()) << "no part file of the oversized download stays";

  service.control("config", {{"chunkBytes", 2}, {"downloadDelayMs", 1000}});
  auto began = std::chrono::steady_clock::now();
  auto second = pull({ids[3]});
  EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(15));
  EXPECT_EQ(second["drip.bin"].first, "failed");
  EXPECT_NE(second["drip.bin"].second.find("too slowly"), std::string::npos) << second["drip.bin"].second;
  EXPECT_FALSE(fs::exists(dest.path() / "drip.bin"));
}

TEST(OrganizeArchive, PullsPauseResumeWaitForDeepStorageAndPlaceOnlyCheckedBytes) {
  test_support::TempDir data("archive-data"), service_data("archive-service"), dest("archive-restore");
  test_support::QuillanStandin service(service_data.str());
  auto engine = archive_engine(data);
  pair_with_service(*engine, service);

  const std::string big = archive_bytes(900 * 1024, 1), small = archive_bytes(5000, 2), deep = archive_bytes(70000, 3), bad = archive_bytes(40000, 4),
                    clash = archive_bytes(3000, 5), empty;
  Json seeded = seed_archive_album(service, {{"beach.jpg", "2005/Summer trip", big},
                                     {"notes.txt", "", small},
                                     {"old.mov", "1999", deep},
                                     {"broken.jpg", "2005", bad},
                                     {"clash.txt", "", clash},
                                     {"empty.txt", "", empty},
                                     {"escape.txt", "../../outside", small},
                                     {"..", "", small}});
  std::string album = seeded["album"]["id"];
  std::vector<std::string> ids;
  for (const auto& o : seeded["originals"]) ids.push_back(o["id"]);
  service.control("original", {{"id", ids[2]}, {"storage", "deep"}});
  service.control("original", {{"id", ids[3]}, {"corrupt", true}});
  service.control("config", {{"downloadDelayMs", 40}, {"chunkBytes", 16384}, {"retryAfterMs", 300}});
  // A file of the same name with other bytes is already in the folder: it stays as it was.
  std::ofstream(dest / "clash.txt", std::ios::binary) << "mine";

  Json listed = ok_payload(engine->call("quillan_list_originals", {{"collectionId", album}}))["originals"];
  ASSERT_EQ(listed.size(), 8u);
  EXPECT_EQ(listed[0], Json({{"id", ids[0]}, {"name", "beach.jpg"}, {"folderPath", "2005/Summer trip"}, {"sizeBytes", big.size()}, {"status", "ready"}}));

  // Refusals before anything starts.
  Json request = {{"collectionId", album}, {"originalIds", ids}, {"destinationPath", dest.str()}, {"directoryIdentity", "folder-1"}};
  Json unknown = request;
  unknown["originalIds"] = {"orig_gone"};
  EXPECT_NE(error_of(engine->call("quillan_start_pull", unknown)).find("no longer in this album"), std::string::npos);
  Json missing_folder = request;
  missing_folder["destinationPath"] = dest / "not-there";
  EXPECT_NE(error_of(engine->call("quillan_start_pull", missing_folder)).find("unavailable"), std::string::npos);

  Json pull = ok_payload(engine->call("quillan_start_pull", request));
  std::string id = pull["id"];
  EXPECT_EQ(pull["total"], 8);
  EXPECT_EQ(pull["destinationRoot"], dest.str());

  // Paused in the middle of the large file: nothing half-written under a final name.
  auto part_size = [&] {
    std::uintmax_t n = 0;
    if (fs::exists(dest / "2005/Summer trip"))
      for (const auto& e : fs::directory_iterator(dest / "2005/Summer trip")) n = std::max(n, e.file_size());
    return n;
  };
  for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30); part_size() == 0 && std::chrono::steady_clock::now() < until;)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(ok_payload(engine->call("quillan_pause_pull", {{"id", id}}))["paused"], true);
  Json paused = ok_payload(engine->call("quillan_get_pull", {{"id", id}}));
  EXPECT_EQ(paused["status"], "paused");
  EXPECT_FALSE(fs::exists(dest / "2005/Summer trip/beach.jpg"));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(ok_payload(engine->call("quillan_get_pull", {{"id", id}})), paused);  // nothing moves while paused

  EXPECT_EQ(ok_payload(engine->call("quillan_resume_pull", {{"id", id}}))["status"], "running");
  // The file in deep storage holds the pull in "waiting" until the service brings it out.
  Json waiting = archive_pull_until(*engine, id, [](const Json& p) { return p["status"] == "waiting"; });
  EXPECT_EQ(waiting["waiting"], 1);
  service.control("original", {{"id", ids[2]}, {"storage", "hot"}});
  Json done = archive_pull_until(*engine, id, [](const Json& p) { return p["status"] != "running" && p["status"] != "waiting"; });

  // The broken download and the two unusable names fail; everything else is checked and in place.
  EXPECT_EQ(done["status"], "attention");
  EXPECT_EQ(done["verified"], 5);
  EXPECT_EQ(done["failed"], 3);
  EXPECT_EQ(done["waiting"], 0);
  std::map<std::string, std::string> want = {{"2005/Summer trip/beach.jpg", big}, {"notes.txt", small}, {"1999/old.mov", deep},
                                             {"clash.txt", "mine"}, {"clash (1).txt", clash}, {"empty.txt", empty}};
  EXPECT_EQ(restored_tree(dest.path()), want);
  EXPECT_FALSE(fs::exists(dest.path().parent_path() / "outside"));
  // The large file went on from the bytes it had, not from its start.
  Json resumed_at = service.state()["originals"][0]["rangeStarts"];
  ASSERT_TRUE(resumed_at.is_array());
  EXPECT_GT(resumed_at[0].get<std::int64_t>(), 0);

  // Resume tries the failed download again; once the service sends the right bytes it completes the
  // file, and the names that cannot be used stay failed.
  service.control("original", {{"id", ids[3]}, {"corrupt", false}});
  ok_payload(engine->call("quillan_resume_pull", {{"id", id}}));
  done = archive_pull_until(*engine, id, [](const Json& p) { return p["status"] != "running" && p["status"] != "waiting"; });
  EXPECT_EQ(done["verified"], 6);
  EXPECT_EQ(done["failed"], 2);
  want["2005/broken.jpg"] = bad;
  EXPECT_EQ(restored_tree(dest.path()), want);

  // A revoked device stops a pull (here one waiting on deep storage) with the reconnect sentence, once.
  fs::create_directories(dest / "again");
  service.control("original", {{"id", ids[0]}, {"storage", "deep"}});
  Json second = ok_payload(engine->call("quillan_start_pull", {{"collectionId", album}, {"originalIds", Json::array({ids[0]})}, {"destinationPath", dest / "again"}, {"directoryIdentity", "x"}}));
  archive_pull_until(*engine, second["id"], [](const Json& p) { return p["status"] == "waiting"; });
  service.control("revoke");
  Json stopped = archive_pull_until(*engine, second["id"], [](const Json& p) { return p["status"] != "running" && p["status"] != "waiting"; });
  EXPECT_EQ(stopped["status"], "attention");
  EXPECT_EQ(stopped["error"], "This computer was disconnected from Quillan. Connect it again to continue.");
  EXPECT_EQ(error_of(engine->call("quillan_resume_pull", {{"id", second["id"]}})), stopped["error"]);
  EXPECT_EQ(ok_payload(engine->call("quillan_get_account"))["revoked"], true);
}

TEST(OrganizeArchive, APullCutByACrashOrAnAbsentFolderGoesOnWithEachFileOnce) {
  test_support::TempDir data("archive-data"), service_data("archive-service"), dest("archive-restore");
  test_support::QuillanStandin service(service_data.str());
  auto engine = archive_engine(data);
  Json credential = pair_with_service(*engine, service);

  std::vector<std::tuple<std::string, std::string, std::string>> files;
  for (int i = 0; i < 12; ++i) files.emplace_back("photo-" + std::to_string(i) + ".jpg", i % 2 ? "odd" : "even", archive_bytes(60000 + i * 1000, 10 + i));
  Json seeded = seed_archive_album(service, files);
  std::vector<std::string> ids;
  for (const auto& o : seeded["originals"]) ids.push_back(o["id"]);
  service.control("config", {{"downloadDelayMs", 30}, {"chunkBytes", 8192}});

  Json pull = ok_payload(engine->call("quillan_start_pull", {{"collectionId", seeded["album"]["id"]}, {"originalIds", ids},
                                                              {"destinationPath", dest.str()}, {"directoryIdentity", "d"}}));
  archive_pull_until(*engine, pull["id"], [](const Json& p) { return p["verified"] >= 3; });
  ::kill(engine->child().pid(), SIGKILL);
  engine.reset();

  // The next run: the pull goes on once the session is back.
  engine = archive_engine(data);
  Json before = ok_payload(engine->call("quillan_get_pull", {{"id", pull["id"]}}));
  EXPECT_EQ(before["status"], "attention");
  EXPECT_EQ(before["error"], "This computer is not connected to Quillan. Connect it first.");
  EXPECT_LT(before["verified"], 12);
  // The folder is away (a drive unplugged): the pull waits for the user, then goes on once it is back.
  const fs::path away = dest.path().string() + "-away";
  fs::rename(dest.path(), away);
  ok_payload(engine->call("quillan_set_session", {{"credential", credential}}));
  Json unplugged = archive_pull_until(*engine, pull["id"], [](const Json& p) { return p["error"].is_string() && p["error"].get<std::string>().find("not available") != std::string::npos; });
  EXPECT_EQ(unplugged["status"], "attention");
  fs::rename(away, dest.path());
  ok_payload(engine->call("quillan_resume_pull", {{"id", pull["id"]}}));
  Json done = archive_pull_until(*engine, pull["id"], [](const Json& p) { return p["status"] == "completed"; });
  EXPECT_EQ(done["verified"], 12);
  EXPECT_EQ(done["failed"], 0);
  std::map<std::string, std::string> want;
  for (const auto& [name, folder, bytes] : files) want[folder + "/" + name] = bytes;
  EXPECT_EQ(restored_tree(dest.path()), want);  // no part file left, no second copy
}

}  // namespace
