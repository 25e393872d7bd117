// Save files through the organize engine: inventories (categories, review piles, left-out folders,
// unreadable links, checks and exact copies), plans (scope, layout, refusals), transfers to several
// folders with every copy checked, pause and continue, the engine killed mid-transfer and continued, a
// destination that fills up, a destination that is replaced while away or renamed away mid-transfer
// (nothing written where it was, no partial file left after it returns, dates kept), saves to a cloud archive album
// (counted on the service's receipt; a revoked device or an unreachable service needs attention), and
// preserve marks.
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/mount.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <thread>

#include "common/batch_runner.hpp"
#include "sidecars/engine_checks.hpp"
#include "sidecars/quillan_standin.hpp"
#include "sidecars/sidecar_process.hpp"
#include "support/shell_command.hpp"
#include "support/temp_dir.hpp"

namespace organize_save_test {

using Json = nlohmann::json;
namespace fs = std::filesystem;
using test_support::error_of;
using test_support::ok_payload;
using test_support::SidecarProcess;
using test_support::TempDir;

// Missing parent folders are made first, and a file already at the path is replaced, so a test can
// lay out a whole tree with bare calls.
void put_file(const fs::path& path, const std::string& bytes) {
  fs::create_directories(path.parent_path());
  // The stream is a temporary that is destroyed at the end of this statement, so the bytes are
  // flushed and the file closed before the caller starts or asks the engine.
  std::ofstream(path, std::ios::binary) << bytes;
}

using test_support::bytes_of;

// `size` bytes that differ for every `seed`.
std::string content(std::size_t seed, std::size_t size) {
  // The bytes depend on the seed and size alone, so tests keep no copies of what they wrote: they
  // call this again with the same arguments and compare.
  std::string s(size, '\0');
  // The odd multiplier gives distinct seeds distinct starting states, and the added 1 lets seed 0
  // start at 1: an all-zero state would stay zero through the shifts below and fill the file with
  // zero bytes.
  std::uint64_t x = seed * 0x9E3779B97F4A7C15ull + 1;
  for (auto& c : s) {
    x ^= x << 13, x ^= x >> 7, x ^= x << 17;
    // Only the low 8 bits of the 64-bit state go into the file; the full state carries on to the
    // next byte.
    c = static_cast<char>(x);
  }
  return s;
}

// `count` photos in folders of 100, each of `size` bytes; their relative paths.
std::vector<std::string> many_photos(const fs::path& root, std::size_t count, std::size_t size) {
  std::vector<std::string> rels;
  for (std::size_t i = 0; i < count; ++i) {
    // The index picks the folder, the name and the content seed: 1999 gives roll19/photo1999.jpg
    // with the bytes of seed 1999. Checks that find a file on disk read the seed back from its
    // name.
    std::string rel = "roll" + std::to_string(i / 100) + "/photo" + std::to_string(i) + ".jpg";
    put_file(root / rel, content(i, size));
    rels.push_back(rel);
  }
  return rels;
}

// Every regular file under `dir` by relative path, with temporary copies listed apart.
struct Tree {
  // Whole contents are held in memory, so two trees, or a tree and freshly generated bytes, can be
  // compared directly.
  std::map<std::string, std::string> files;
  std::vector<std::string> temporary;
};
// The folder must exist, as the iterator throws otherwise; tests that expect a folder to be absent
// ask fs::exists instead.
Tree read_tree(const fs::path& dir) {
  Tree t;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    if (!e.is_regular_file()) continue;
    std::string rel = fs::relative(e.path(), dir).string();
    // The engine's own rule for unfinished names decides here, so a partial copy cannot be counted
    // as a saved file and a change of the naming scheme needs no change in the tests.
    if (sidecar::is_pending_output_name(e.path().filename().string()))
      t.temporary.push_back(rel);
    else
      t.files[rel] = bytes_of(e.path());
  }
  return t;
}

// For commands that are expected to succeed. Tests that expect a refusal use p.call with error_of,
// which gives them the message to search.
Json payload(SidecarProcess& p, const std::string& command, const Json& args) { return ok_payload(p.call(command, args)); }

// Asks for a record until `done` holds (the engine's own state, never a fixed wait).
Json until(SidecarProcess& p, const std::string& command, const Json& args, const std::function<bool(const Json&)>& done,
           int seconds = 180) {
  // The last record is kept outside the loop so that a timeout can still print it and hand it
  // back.
  Json last;
  // Twenty polls of 50 ms make a second, so the default of 180 seconds is 3600 polls; the time the
  // calls take comes on top.
  for (int i = 0; i < seconds * 20; ++i) {
    last = payload(p, command, args);
    if (done(last)) return last;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // This failure does not end the test: the caller gets the last record and its own checks then
  // show which field was wrong. The dump is cut to 2000 characters because records can be long.
  ADD_FAILURE() << command << " never got there: " << last.dump().substr(0, 2000);
  return last;
}

// An inventory of `root`, walked and checked.
Json inventory(SidecarProcess& p, const fs::path& root) {
  // The start command answers while the walk is still under way, so the record it returns is used
  // only for its id and its running status.
  Json inv = payload(p, "catalog_start_save_inventory", {{"rootPath", root.string()}})["inventory"];
  EXPECT_EQ(inv["status"], "running");
  // Two phases must end: the walk, shown by the status, and the check of the files, shown by the
  // enrichment. Waiting for the first alone would let a test plan or look for copies before the
  // hashes are there.
  return until(p, "catalog_get_save_inventory", {{"inventoryId", inv["id"]}}, [](const Json& r) {
    const Json& i = r["inventory"];
    // The contains test comes first because the enrichment can be absent from a record, and
    // indexing a const Json with a missing key is undefined.
    return i["status"] != "running" && i.contains("enrichment") && i["enrichment"]["status"] != "running";
  })["inventory"];
}

// The folder is made and inspected, and the identity found is returned beside the path. A plan
// needs both: with an identity that does not match the folder, preparation is refused.
Json destination(SidecarProcess& p, const fs::path& dir) {
  fs::create_directories(dir);
  Json d = payload(p, "catalog_inspect_save_folder", {{"path", dir.string()}});
  EXPECT_EQ(d["availability"], "available");
  return {{"path", dir.string()}, {"directoryIdentity", d["directoryIdentity"]}};
}

// Returns at the first status other than running, which may be completed, paused or attention, so
// callers check which one they got.
Json finished(SidecarProcess& p, const std::string& id) {
  return until(p, "catalog_get_save_transfer", {{"id", id}}, [](const Json& j) { return j["status"] != "running"; });
}

Json category(const Json& inv, const std::string& kind) {
  for (const auto& c : inv["categories"])
    if (c["category"] == kind) return c;
  // For a kind the inventory does not list, the caller gets null; reading a count from that gives
  // null again, so the comparison fails as a normal expectation instead of crashing.
  return nullptr;
}

// Lays out one file for each rule of the walk, checks the totals, then uses the same inventory for
// paging, labels and exact copies. The layout and the numbers below depend on each other, so a
// file added here changes several of them.
TEST(OrganizeSave, InventoryFindsMediaLeavesAppFoldersOutAndChecksEveryFile) {
  TempDir data("save-data"), src("save-src");
  put_file(src.path() / "DCIM/IMG_20190712_101010.jpg", content(1, 30000));
  put_file(src.path() / "DCIM/sub/copy.jpg", content(1, 30000));  // same bytes, deeper folder
  put_file(src.path() / "DCIM/icon.png", content(2, 500));         // tiny image
  put_file(src.path() / "Pictures/Screenshot_2020-01-01.png", content(3, 40000));
  put_file(src.path() / "WhatsApp/Media/IMG-20190101-WA0001.jpg", content(4, 40000));
  put_file(src.path() / "Movies/clip.mp4", content(5, 5000));
  put_file(src.path() / "Music/song.flac", content(6, 7000));
  put_file(src.path() / "Docs/letter.pdf", content(7, 900));
  put_file(src.path() / "Docs/setup.exe", content(8, 100));  // not media or a document
  put_file(src.path() / "project/node_modules/pkg/logo.png", content(9, 30000));
  put_file(src.path() / ".git/objects/x.jpg", content(10, 30000));
  // If the link were followed, song.flac would be found twice. It is expected among the unreadable
  // entries instead, with a code that names the reason.
  fs::create_symlink(src.path() / "Music", src.path() / "link-to-music");

  auto p = test_support::start_engine("vorn-organize-sidecar", data.str());
  Json inv = inventory(*p, src.path());
  EXPECT_EQ(inv["status"], "complete");
  // Eight are the five images, the video, the song and the letter. The installer, the two files in
  // skipped folders and the link are not in this number.
  EXPECT_EQ(inv["filesSeen"], 8);
  struct Expect {
    const char* kind;
    int count;
    int bytes;
  };
  // The image bytes add up to 140500: the two identical photos count in full, because copies are
  // left out by a plan and not by the inventory.
  for (const auto& e : {Expect{"image", 5, 30000 + 30000 + 500 + 40000 + 40000}, Expect{"video", 1, 5000},
                        Expect{"audio", 1, 7000}, Expect{"document", 1, 900}}) {
    SCOPED_TRACE(e.kind);
    EXPECT_EQ(category(inv, e.kind)["count"], e.count);
    EXPECT_EQ(category(inv, e.kind)["bytes"], e.bytes);
  }
  std::map<std::string, int> piles;
  // Counts are added up by reason, so the check holds however many entries the engine uses to
  // report one reason.
  for (const auto& r : inv["reviewPile"]) piles[r["reason"]] += r["count"].get<int>();
  // The 500-byte icon is the tiny image; the other two are known by their file name or folder. The
  // plain photos and the files of other kinds are in no pile.
  EXPECT_EQ(piles, (std::map<std::string, int>{{"screenshot", 1}, {"tiny-image", 1}, {"whatsapp", 1}}));
  const Json& cov = inv["coverage"];
  EXPECT_EQ(cov["skippedDirectoryCount"], 2);  // node_modules and .git, not counted unreadable
  // Fatal, because the next line indexes the first sample.
  ASSERT_EQ(cov["unreadableCount"], 1);
  EXPECT_EQ(cov["unreadableSamples"][0]["code"], "SYMLINK_NOT_FOLLOWED");
  // Complete with nothing pending matters for the search for copies further down, which expects
  // zero unchecked files.
  EXPECT_EQ(inv["enrichment"]["status"], "complete");
  EXPECT_EQ(inv["enrichment"]["hashed"], 8);
  EXPECT_EQ(inv["enrichment"]["pending"], 0);

  auto page = payload(*p, "catalog_list_save_inventory_files", {{"inventoryId", inv["id"]}, {"offset", 2}, {"limit", 3}});  // in byte order of the paths
  ASSERT_EQ(page["files"].size(), 3u);
  // Upper case sorts before lower case in byte order, so the list starts with
  // DCIM/IMG_20190712_101010.jpg, DCIM/icon.png and DCIM/sub/copy.jpg; offset 2 lands on the
  // third.
  EXPECT_EQ(page["files"][0]["relativePath"], "DCIM/sub/copy.jpg");

  // The spaces around the label must be trimmed, while the apostrophe and the inner space stay.
  // The duplicate sample below shows this label as the name of the source.
  auto labelled = payload(*p, "catalog_set_save_inventory_label", {{"inventoryId", inv["id"]}, {"label", "  Mum's phone "}});
  EXPECT_EQ(labelled["inventory"]["label"], "Mum's phone");

  // Exact copies within this source and against a second one: of copies in organised folders, the oldest
  // (here also in the fewest folders) is the keeper.
  TempDir other("save-src2");
  // Seed 1 and the same size make this the third file with these bytes, now three folders deep in
  // another source.
  put_file(other.path() / "a/b/c/same.jpg", content(1, 30000));
  Json inv2 = inventory(*p, other.path());
  auto dup = payload(*p, "catalog_find_save_duplicates", {{"inventoryIds", {inv["id"], inv2["id"]}}});
  EXPECT_EQ(dup["uncheckedFiles"], 0);
  // Of three identical files one is the keeper, which leaves two duplicates of 30000 bytes each,
  // 60000 together. They form one group, hence one sample.
  EXPECT_EQ(dup["duplicateCount"], 2);
  EXPECT_EQ(dup["duplicateBytes"], 60000);
  ASSERT_EQ(dup["samples"].size(), 1u);
  // A relative path alone would not say which of the two sources holds the keeper, so the label
  // goes with it.
  EXPECT_EQ(dup["samples"][0]["keeper"], (Json{{"relativePath", "DCIM/IMG_20190712_101010.jpg"}, {"sourceLabel", "Mum's phone"}}));
  auto listed = payload(*p, "catalog_list_save_inventories", {{"offset", 0}, {"limit", 20}});
  EXPECT_EQ(listed["inventories"].size(), 2u);

  // An unknown id is answered with a null inventory and no error, unlike a root folder that does
  // not exist, which the next check expects to be refused with a reason.
  EXPECT_EQ(payload(*p, "catalog_get_save_inventory", {{"inventoryId", "inventory-unknown"}})["inventory"], nullptr);
  EXPECT_NE(error_of(p->call("catalog_start_save_inventory", {{"rootPath", (src.path() / "nowhere").string()}})).find("not available"),
            std::string::npos);
}

// Identical songs in one source: the album's track, and stray copies of it in an old backup folder and
// among favourites, older and in fewer folders. Save files keeps the copy Clean Up keeps, the one in the
// folders of its artist and album (it had read no tags, and kept the oldest stray copy): in its count of
// copies, in the files a plan leaves out and in what it saves, also for files checked before their tags
// were kept.
TEST(OrganizeSave, OfIdenticalFilesTheCopySavedIsTheOneCleanUpKeeps) {
  // The tags have to be real ones inside a real FLAC file, so the test is skipped where ffmpeg
  // cannot make it.
  if (!test_support::has_program("ffmpeg")) GTEST_SKIP() << "needs ffmpeg";
  TempDir data("save-data"), src("save-src"), out("save-out");
  // The artist and album folders in this path match the tags written below; that match is what the
  // expected reason refers to.
  const std::string album = "Music/Night Owls/Long Way Home/01 - Lanterns.flac";
  const fs::path original = src.path() / album;
  fs::create_directories(original.parent_path());
  const std::string make = "ffmpeg -hide_banner -loglevel error -y -f lavfi -i sine=f=330:d=2 -metadata artist='Night Owls'"
                           " -metadata album='Long Way Home' -metadata title=Lanterns '" + original.string() + "'";
  // Fatal, since the two stray copies are made from this file.
  ASSERT_EQ(std::system(make.c_str()), 0) << make;
  for (const char* stray : {"Backup 2023/Lanterns.flac", "Favourites/Lanterns.flac"}) {
    fs::create_directories((src.path() / stray).parent_path());
    fs::copy_file(original, src.path() / stray);
    // The strays are a day older and one folder deep, against three for the album's track. Age and
    // depth both speak for them, so the album copy can win only through its tags and folders.
    fs::last_write_time(src.path() / stray, fs::last_write_time(original) - std::chrono::hours(24));
  }
  // Clean Up's groups, the duplicate search and the list of files a plan leaves out must all give
  // this same sentence.
  const std::string kept_because = "Kept: in the folders of its artist or album.";
  Json inv_id;
  {
    auto p = test_support::start_engine("vorn-organize-sidecar", data.str());
    // This scan asks Clean Up for its choice first; the saves further down are held to the same
    // keeper.
    Json scanned = payload(*p, "scan_folder", {{"paths", {src.str()}}, {"includeAllFiles", true}, {"maxFiles", 1000},
                                               {"categories", {{"dedupe", true}}}});
    ASSERT_EQ(scanned["clusters"].size(), 1u) << scanned["clusters"];
    const Json& group = scanned["clusters"][0];
    // The keeper is given as an index into the members of the group, so it is turned into a path
    // before comparing.
    EXPECT_EQ(group["members"][group["recommendedKeepIndex"].get<std::size_t>()]["path"], original.string()) << "Clean Up's keeper";
    EXPECT_EQ(group["recommendedKeepReason"], kept_because);
    // Only the id leaves this block. The later engines find the inventory again in the shared data
    // folder.
    inv_id = inventory(*p, src.path())["id"];
  }
  // Runs the whole route with one engine: count of copies, plan, transfer and the files on disk.
  // Each call takes its own output folder, so files from an earlier run cannot satisfy a later
  // one.
  auto saves_kept = [&](SidecarProcess& p, const char* dir) {
    SCOPED_TRACE(dir);
    auto dup = payload(p, "catalog_find_save_duplicates", {{"inventoryIds", {inv_id}}});
    EXPECT_EQ(dup["duplicateCount"], 2);
    ASSERT_EQ(dup["samples"].size(), 1u);
    EXPECT_EQ(dup["samples"][0]["keeper"]["relativePath"], album);
    EXPECT_EQ(dup["samples"][0]["reason"], kept_because);
    Json plan = payload(p, "catalog_prepare_save_transfer", {{"inventoryId", inv_id}, {"categories", {"audio"}},
                                                             {"omissionsAcknowledged", false}, {"skipExactCopies", true},
                                                             {"destinations", Json::array({destination(p, out.path() / dir)})}});
    // Of the three identical songs one is selected and two are left out, and both of those must
    // name the album's track as their keeper.
    EXPECT_EQ(plan["selectedCount"], 1);
    ASSERT_EQ(plan["skippedExactCopies"]["files"].size(), 2u) << plan["skippedExactCopies"];
    for (const auto& f : plan["skippedExactCopies"]["files"]) {
      EXPECT_EQ(f["keeperPath"], album);
      EXPECT_EQ(f["reason"], kept_because);
    }
    Json job = finished(p, payload(p, "catalog_start_save_transfer", {{"planId", plan["id"]}, {"confirmed", true}})["id"]);
    EXPECT_EQ(job["status"], "completed") << job.dump();
    std::set<std::string> saved;
    for (const auto& [rel, bytes] : read_tree(out.path() / dir).files) saved.insert(rel);
    // Comparing the whole set shows that the track was saved under its album path and that neither
    // stray copy came along.
    EXPECT_EQ(saved, std::set<std::string>{album});
  };
  {
    auto p = test_support::start_engine("vorn-organize-sidecar", data.str());
    saves_kept(*p, "d1");
  }
  // A store whose files were checked before their tags were kept: they are read from the source.
  sqlite3* db = nullptr;
  // The store is opened directly, after the engine of the block above has gone out of scope, and
  // closed again before the next one starts.
  ASSERT_EQ(sqlite3_open((data.path() / "vorn-test/catalog/saves.sqlite3").c_str(), &db), SQLITE_OK);
  EXPECT_EQ(sqlite3_exec(db, "UPDATE inventory_files SET header = NULL", nullptr, nullptr, nullptr), SQLITE_OK);
  // One row for each of the three songs. Without this check a renamed store or an empty table
  // would let the rest pass without testing the older state.
  EXPECT_EQ(sqlite3_changes(db), 3);
  sqlite3_close(db);
  auto p = test_support::start_engine("vorn-organize-sidecar", data.str());
  saves_kept(*p, "d2");
}

// A backup left out all 27 .oga songs of a library the catalog measured and played as audio, and the
// only sign was a count of "other file types left out". Every format the suite reads as media is saved
// with its kind; a ".ts" file is a video when its bytes are a transport stream, program text otherwise.
TEST(OrganizeSave, InventorySavesEveryFormatTheSuiteReadsWithItsKind) {
  TempDir data("save-data"), src("save-formats");
  // A fatal assertion inside a lambda leaves only the lambda, so after a failed command the test
  // goes on and the counts below fail as well.
  auto ffmpeg = [](const std::string& args) {
    const std::string cmd = "ffmpeg -hide_banner -loglevel error -y " + args;
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
  };
  fs::create_directories(src.path() / "Music");
  fs::create_directories(src.path() / "Videos");
  // Paths go through the shell inside a command line, hence the quoting.
  const auto at = [&](const char* rel) { return test_support::quoted((src.path() / rel).string()); };
  // One command writes two files from the same tone: in ffmpeg, codec options apply to the output
  // that follows them, so the first is Vorbis and the second AAC.
  ffmpeg("-f lavfi -i sine=f=440:d=1 -c:a libvorbis " + at("Music/song.oga") + " -c:a aac " + at("Music/book.m4b"));
  // The extension makes ffmpeg write a real transport stream, which is what must set this file
  // apart from the program text with the same extension.
  ffmpeg("-f lavfi -i testsrc=size=64x48:d=0.5 -c:v mpeg2video " + at("Videos/clip.ts"));
  put_file(src.path() / "Code/index.ts", "export const answer: number = 42;\n");  // program text, not a recording
  put_file(src.path() / "Code/setup.exe", content(1, 100));
  put_file(src.path() / "Photos/scan.jp2", content(2, 30000));  // a picture the organiser analyses

  auto p = test_support::start_engine("vorn-organize-sidecar", data.str());
  Json inv = inventory(*p, src.path());
  ASSERT_EQ(inv["status"], "complete");
  EXPECT_EQ(category(inv, "audio")["count"], 2) << inv["categories"];
  // One video, not two: clip.ts counts and Code/index.ts does not, although both end in .ts.
  EXPECT_EQ(category(inv, "video")["count"], 1) << inv["categories"];
  EXPECT_EQ(category(inv, "image")["count"], 1) << inv["categories"];
  EXPECT_EQ(inv["coverage"]["unreadableCount"], 0);
  const Json page = payload(*p, "catalog_list_save_inventory_files", {{"inventoryId", inv["id"]}, {"offset", 0}, {"limit", 50}});
  std::set<std::string> listed;
  for (const auto& f : page["files"]) listed.insert(f["relativePath"].get<std::string>());
  // The four media files and nothing else: neither the program text nor the installer is listed.
  EXPECT_EQ(listed, (std::set<std::string>{"Music/book.m4b", "Music/song.oga", "Photos/scan.jp2", "Videos/clip.ts"}));

  TempDir dest("save-formats-dest");
  Json plan = payload(*p, "catalog_prepare_save_transfer", {{"inventoryId", inv["id"]}, {"categories", {"audio"}},
                                                            {"omissionsAcknowledged", false},
                                                            {"destinations", {destination(*p, dest.path() / "music")}}});
  EXPECT_EQ(plan["selectedCount"], 2);
  // The video and the picture are left out as well, because only audio was chosen, but they do not
  // count here: this number is for files whose type is not saved at all.
  EXPECT_EQ(plan["coverage"]["filteredFileCount"], 2);  // the program text and the installer
}

// Cuts the check of one inventory off twice, first by killing the engine and then by a cancel, and
// expects both to leave it pending, so that a later check can finish the work.
TEST(OrganizeSave, AnInventoryCheckCutByACrashOrACancelIsContinued) {
  TempDir data("save-data"), src("save-src");
  put_file(src.path() / "a.jpg", content(1, 5000));
  put_file(src.path() / "b.mp3", content(2, 5000));
  // A large sparse video keeps the check busy long enough to be cut off.
  fs::path big = src.path() / "big.mp4";
  put_file(big, "");
  // This makes 3 GiB that take almost no disk space, yet a hash of the file still has to read all
  // of it.
  fs::resize_file(big, 3ull << 30);
  // Gives null when the record has no enrichment yet, so a comparison fails cleanly instead of
  // reading a missing key.
  auto enrichment = [](SidecarProcess& p, const Json& id) {
    return payload(p, "catalog_get_save_inventory", {{"inventoryId", id}})["inventory"].value("enrichment", Json());
  };
  Json id;
  {
    auto p = test_support::start_engine("vorn-organize-sidecar", data.str());
    id = payload(*p, "catalog_start_save_inventory", {{"rootPath", src.str()}})["inventory"]["id"];
    // The kill has to land while files are being checked, so the test waits for the enrichment
    // itself to be running, not merely for the walk to start.
    until(*p, "catalog_get_save_inventory", {{"inventoryId", id}}, [](const Json& r) {
      return r["inventory"].contains("enrichment") && r["inventory"]["enrichment"]["status"] == "running";
    });
    ::kill(p->child().pid(), SIGKILL);
  }
  // A new engine on the same data folder has only what the killed one had stored.
  auto p = test_support::start_engine("vorn-organize-sidecar", data.str());
  Json e = enrichment(*p, id);
  EXPECT_EQ(e["status"], "pending") << "a check cut off by a crash is not left running";
  EXPECT_GE(e["pending"].get<int>(), 1);
  // A pending check does not resume by itself here; this command starts it, and its answer already
  // shows it running.
  EXPECT_EQ(payload(*p, "catalog_check_save_inventory_files", {{"inventoryId", id}})["inventory"]["enrichment"]["status"], "running");
  payload(*p, "catalog_cancel_save_inventory", {{"inventoryId", id}});
  // Read straight after the cancel has answered, without polling: by then the check must already
  // be back to pending.
  e = enrichment(*p, id);
  EXPECT_EQ(e["status"], "pending");
  EXPECT_EQ(e["unreadable"], 0) << "a file cut off midway is still to be checked, not unreadable";
  payload(*p, "catalog_check_save_inventory_files", {{"inventoryId", id}});
  e = until(*p, "catalog_get_save_inventory", {{"inventoryId", id}}, [](const Json& r) {
    return r["inventory"]["enrichment"]["status"] != "running";
  })["inventory"]["enrichment"];
  // The three are a.jpg, b.mp3 and the large video. Comparing the whole object also shows that the
  // two interruptions left no file counted as changed or unreadable.
  EXPECT_EQ(e, (Json{{"status", "complete"}, {"hashed", 3}, {"changed", 0}, {"unreadable", 0}, {"pending", 0}}));
}

// First runs three valid plans through to the saved files, then changes a valid request in one way
// at a time to see each refusal.
TEST(OrganizeSave, PlansFollowScopeLayoutAndExactCopiesAndRefuseUnsafeChoices) {
  TempDir data("save-data"), src("save-src"), out("save-out");
  put_file(src.path() / "DCIM/IMG_20190712_101010.jpg", content(1, 30000));
  put_file(src.path() / "DCIM/old/again/IMG_20190712_101010.jpg", content(1, 30000));  // exact copy, deeper
  put_file(src.path() / "Camera/photo.jpg", content(2, 30000));                       // no date
  put_file(src.path() / "Pictures/Screenshot_1.png", content(3, 30000));
  put_file(src.path() / "Movies/VID_20200105_120000.mp4", content(4, 3000));
  put_file(src.path() / "Music/album/song.flac", content(5, 3000));
  auto p = test_support::start_engine("vorn-organize-sidecar", data.str());
  Json inv = inventory(*p, src.path());
  Json dest = destination(*p, out.path() / "d1");
  // A complete, valid request. Cases and refusals copy it and replace single keys, so whatever
  // differs in the result comes from those keys.
  Json base = {{"inventoryId", inv["id"]},
               {"categories", {"image", "video", "audio", "document"}},
               {"omissionsAcknowledged", false},
               {"destinations", Json::array({dest})}};

  struct Case {
    const char* name;
    Json extra;
    int count;
    std::set<std::string> targets;  // saved paths below the destination
  };
  // Six files go in. The second case starts from the four images and loses the exact copy and the
  // screenshot, leaving two. The third sorts by the date in the name: two files of one name meet
  // in 2019-07, so one gets " (2)"; undated images go to Undated, and the song keeps its path
  // under Other files.
  const Case cases[] = {
      {"mirror keeps every file", Json::object(), 6,
       {"DCIM/IMG_20190712_101010.jpg", "DCIM/old/again/IMG_20190712_101010.jpg", "Camera/photo.jpg",
        "Pictures/Screenshot_1.png", "Movies/VID_20200105_120000.mp4", "Music/album/song.flac"}},
      {"exact copies and screenshots left out, photos only",
       {{"skipExactCopies", true}, {"excludeReviewReasons", {"screenshot"}}, {"categories", {"image"}}}, 2,
       {"DCIM/IMG_20190712_101010.jpg", "Camera/photo.jpg"}},
      {"year and month, into a named collection",
       {{"layout", "year-month"}, {"collectionName", "Rescued - phone"}}, 6,
       {"Rescued - phone/2019/2019-07/IMG_20190712_101010.jpg", "Rescued - phone/2019/2019-07/IMG_20190712_101010 (2).jpg",
        "Rescued - phone/Undated/photo.jpg", "Rescued - phone/Undated/Screenshot_1.png",
        "Rescued - phone/2020/2020-01/VID_20200105_120000.mp4", "Rescued - phone/Other files/Music/album/song.flac"}},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case saves to a folder of its own, case0 to case2, so the sets of saved paths cannot
    // mix.
    Json dir = destination(*p, out.path() / ("case" + std::to_string(n++)));
    Json args = base;
    args["destinations"] = Json::array({dir});
    // Keys of the case replace those of the base, as with the categories in the second case, or
    // are added to it.
    for (auto& [k, v] : c.extra.items()) args[k] = v;
    Json plan = payload(*p, "catalog_prepare_save_transfer", args);
    EXPECT_EQ(plan["selectedCount"], c.count);
    if (c.extra.contains("skipExactCopies")) {
      // One file of 30000 bytes: the deeper of the two identical photos. The plan must name it
      // together with the copy that stands in for it.
      EXPECT_EQ(plan["skippedExactCopies"]["count"], 1);
      EXPECT_EQ(plan["skippedExactCopies"]["bytes"], 30000);
      EXPECT_EQ(plan["skippedExactCopies"]["files"],
                (Json{{{"relativePath", "DCIM/old/again/IMG_20190712_101010.jpg"}, {"keeperPath", "DCIM/IMG_20190712_101010.jpg"},
                       {"reason", "Kept: in an organised folder, not a loose one."}}}));
    }
    // A transfer is started from a prepared plan and an explicit confirmation; the answer is the
    // job, whose id is then polled.
    Json job = payload(*p, "catalog_start_save_transfer", {{"planId", plan["id"]}, {"confirmed", true}});
    job = finished(*p, job["id"]);
    EXPECT_EQ(job["status"], "completed") << job.dump();
    EXPECT_EQ(job["verifiedFiles"], c.count);
    Tree t = read_tree(dir["path"].get<std::string>());
    std::set<std::string> saved;
    for (const auto& [rel, bytes] : t.files) saved.insert(rel);
    // Equality of the sets catches both a missing file and one saved under an unexpected name.
    EXPECT_EQ(saved, c.targets);
    EXPECT_TRUE(t.temporary.empty());
  }
  EXPECT_EQ(bytes_of(src.path() / "DCIM/IMG_20190712_101010.jpg"), content(1, 30000)) << "sources are untouched";

  // Refusals, each with its reason.
  Json stale = dest;
  // The path is still right and only the identity is wrong, as if another folder had taken its
  // place since the inspection.
  stale["directoryIdentity"] = "0000";
  Json nine = Json::array();
  // All nine are real, inspected folders, so nothing but their number can be the reason for the
  // refusal.
  for (int i = 0; i < 9; ++i) nine.push_back(destination(*p, out.path() / ("n" + std::to_string(i))));
  struct Refusal {
    const char* name;
    Json change;
    const char* says;
  };
  // The words in the last column are fragments of the expected message. They tie each refusal to
  // its own cause; a check for just any error could pass for the wrong reason.
  const Refusal refusals[] = {
      {"a folder that is not the one inspected", {{"destinations", Json::array({stale})}}, "unavailable or changed"},
      {"nine destinations", {{"destinations", nine}}, "1 to 8"},
      {"the same folder twice", {{"destinations", {dest, dest}}}, "chosen twice"},
      {"a folder inside the source", {{"destinations", Json::array({destination(*p, src.path() / "Backup")})}}, "inside the source"},
      {"no category", {{"categories", Json::array()}}, "at least one"},
      {"a collection name with a slash", {{"collectionName", "a/b"}}, "slash"},
  };
  for (const auto& r : refusals) {
    SCOPED_TRACE(r.name);
    Json args = base;
    for (auto& [k, v] : r.change.items()) args[k] = v;
    EXPECT_NE(error_of(p->call("catalog_prepare_save_transfer", args)).find(r.says), std::string::npos);
  }
  // The unchanged base still gives a plan, which shows that the refusals above came from the
  // changes. Starting that plan without confirmation is then refused too.
  Json plan = payload(*p, "catalog_prepare_save_transfer", base);
  EXPECT_NE(error_of(p->call("catalog_start_save_transfer", {{"planId", plan["id"]}, {"confirmed", false}})).find("Confirm"),
            std::string::npos);
}

// Takes one transfer through two pauses and two continues and compares every saved byte at the
// end, so a file lost, doubled or cut short at a pause would show.
TEST(OrganizeSave, TwoThousandFilesToThreeFoldersAllCheckedWithPauseAndContinue) {
  TempDir data("save-data"), src("save-src"), out("save-out");
  auto rels = many_photos(src.path(), 2000, 3000);
  auto p = test_support::start_engine("vorn-organize-sidecar", data.str());
  Json inv = inventory(*p, src.path());
  ASSERT_EQ(inv["filesSeen"], 2000);
  Json dests = {destination(*p, out.path() / "a"), destination(*p, out.path() / "b"), destination(*p, out.path() / "c")};
  Json plan = payload(*p, "catalog_prepare_save_transfer", {{"inventoryId", inv["id"]}, {"categories", {"image"}},
                                                            {"omissionsAcknowledged", false}, {"destinations", dests}});
  Json job = payload(*p, "catalog_start_save_transfer", {{"planId", plan["id"]}, {"confirmed", true}});
  std::string id = job["id"];
  // Copies are counted per destination: 2000 files to three folders make 6000.
  EXPECT_EQ(job["totalCopies"], 6000);
  // The pause follows the start directly, so that it arrives long before the 2000 files are done.
  payload(*p, "catalog_pause_save_transfer", {{"id", id}});
  job = finished(*p, id);
  EXPECT_EQ(job["status"], "paused");
  EXPECT_LT(job["verifiedFiles"].get<int>(), 2000) << "a pause stops before the end";
  // Verified and pending files together make up the whole, so the pause left no file failed or
  // uncounted.
  EXPECT_EQ(job["verifiedFiles"].get<int>() + job["pendingFiles"].get<int>(), 2000);
  // Continued at once after a second pause, before that pause has finished its files: it runs on.
  payload(*p, "catalog_start_save_transfer", {{"planId", id}, {"confirmed", true}});
  payload(*p, "catalog_pause_save_transfer", {{"id", id}});
  // To continue, the id of the transfer itself is passed as planId. The answer must be running
  // although the pause just before may still be winding down.
  EXPECT_EQ(payload(*p, "catalog_start_save_transfer", {{"planId", id}, {"confirmed", true}})["status"], "running");
  job = finished(*p, id);
  EXPECT_EQ(job["status"], "completed") << job.dump().substr(0, 1000);
  EXPECT_EQ(job["verifiedFiles"], 2000);
  EXPECT_EQ(job["verifiedCopies"], 6000);
  EXPECT_EQ(job["failedCopies"], 0);
  // Bytes count once per file and not per copy: 2000 files of 3000 bytes are 6000000, whatever the
  // number of folders.
  EXPECT_EQ(job["verifiedBytes"], 2000 * 3000);
  for (const auto& d : dests) {
    Tree t = read_tree(d["path"].get<std::string>());
    EXPECT_TRUE(t.temporary.empty());
    ASSERT_EQ(t.files.size(), 2000u);
    // The position in the list is also the content seed, so the expected bytes are generated anew
    // for each file.
    for (std::size_t i = 0; i < rels.size(); ++i) ASSERT_EQ(t.files[rels[i]], content(i, 3000)) << rels[i];
  }
  auto attempts = payload(*p, "catalog_list_save_attempts", {{"id", id}, {"offset", 0}, {"limit", 50}});
  // The list is paged: there are far more attempts than 50, and the limit must cut it off there.
  ASSERT_EQ(attempts.size(), 50u);
  EXPECT_EQ(attempts[0]["status"], "verified");
  EXPECT_TRUE(attempts[0]["verifiedAt"].is_number());
  // The saved collection is searchable in the catalog.
  auto found = payload(*p, "catalog_search_files", {{"rootPath", dests[1]["path"]}, {"search", "photo1999"}, {"offset", 0}, {"limit", 50}});
  // The indexes run from 0 to 1999, so exactly one name contains photo1999. The search is limited
  // to the second destination; the source and the other folders hold the same name.
  EXPECT_EQ(found["count"], 1);
  auto jobs = payload(*p, "catalog_list_save_transfers", {{"limit", 20}, {"query", src.path().filename().string()}});
  // The pauses and continues belong to one transfer; had a continue made a new one, the total
  // would be higher.
  EXPECT_EQ(jobs["total"], 1);
}

// Kills the engine in the middle of a transfer, looks at the folders as they were left, and
// continues with a new engine on the same data folder.
TEST(OrganizeSave, EngineKilledMidTransferContinuesWithEveryFileCheckedOnce) {
  TempDir data("save-data"), src("save-src"), out("save-out");
  auto rels = many_photos(src.path(), 600, 256 * 1024);
  std::string id;
  Json dests;
  {
    auto p = test_support::start_engine("vorn-organize-sidecar", data.str());
    Json inv = inventory(*p, src.path());
    dests = {destination(*p, out.path() / "a"), destination(*p, out.path() / "b")};
    Json plan = payload(*p, "catalog_prepare_save_transfer", {{"inventoryId", inv["id"]}, {"categories", {"image"}},
                                                              {"omissionsAcknowledged", false}, {"destinations", dests}});
    id = payload(*p, "catalog_start_save_transfer", {{"planId", plan["id"]}, {"confirmed", true}})["id"];
    // Forty of 1200 copies are enough to have finished files in the folders while most of the work
    // is still ahead.
    Json job = until(*p, "catalog_get_save_transfer", {{"id", id}}, [](const Json& j) { return j["verifiedCopies"] >= 40; });
    ASSERT_EQ(job["status"], "running") << "the transfer must still run when the engine is killed";
    ::kill(p->child().pid(), SIGKILL);
  }
  // No file stands under its final name unless it is whole.
  for (const auto& d : dests)
    for (const auto& [rel, bytes] : read_tree(d["path"].get<std::string>()).files)
      ASSERT_EQ(bytes, content(std::stoul(rel.substr(rel.find("photo") + 5)), 256 * 1024)) << rel;

  auto p = test_support::start_engine("vorn-organize-sidecar", data.str());
  Json job = payload(*p, "catalog_get_save_transfer", {{"id", id}});
  // The stored state must not say running when no engine is working on it. The transfer waits as
  // paused, with a reason, until it is continued.
  EXPECT_EQ(job["status"], "paused");
  EXPECT_NE(job.value("error", "").find("app closed"), std::string::npos);
  payload(*p, "catalog_start_save_transfer", {{"planId", id}, {"confirmed", true}});
  job = finished(*p, id);
  EXPECT_EQ(job["status"], "completed") << job.dump().substr(0, 1000);
  // 600 files to two folders. Copies verified before the kill are part of this total and are not
  // added a second time.
  EXPECT_EQ(job["verifiedCopies"], 1200);
  for (const auto& d : dests) {
    Tree t = read_tree(d["path"].get<std::string>());
    // Copies that were cut off by the kill leave temporary files; by the end of the continued run
    // they must be gone.
    EXPECT_TRUE(t.temporary.empty()) << t.temporary.size() << " temporary files left";
    ASSERT_EQ(t.files.size(), 600u) << "one copy per file, none twice";
    for (std::size_t i = 0; i < rels.size(); ++i) ASSERT_EQ(t.files[rels[i]], content(i, 256 * 1024));
  }
  auto artifacts = payload(*p, "catalog_list_save_artifacts", {{"id", id}, {"offset", 0}, {"limit", 50}});
  EXPECT_GT(artifacts["total"].get<int>(), 0);
  // A search with rfind from position 0 can match only at the start, so 0 means that the path
  // begins with the output folder.
  for (const auto& a : artifacts["artifacts"])
    EXPECT_EQ(a["path"].get<std::string>().rfind(out.str(), 0), 0u) << "only copies' temporary names, never a source";
}

// Brings two kinds of failure into one transfer, a drive that fills up and a source file that is
// gone, and checks that they are reported per copy without holding up the rest.
TEST(OrganizeSave, FullDestinationAndVanishedSourceNeedAttentionWithTheFilesListed) {
  TempDir data("save-data"), src("save-src"), out("save-out");
  fs::path small = out.path() / "small";
  fs::create_directories(small);
  // Mounting needs privileges that many test environments lack, so the test is skipped there and
  // not failed.
  if (::mount("tmpfs", small.c_str(), "tmpfs", 0, "size=1m") != 0) GTEST_SKIP() << "cannot mount a small file system here";
  // Unmounts in a destructor because a fatal assertion returns early. It is declared after the
  // temporary folders, so it runs before they go, and the lazy unmount works even while something
  // still uses the mount.
  struct Unmount {
    fs::path dir;
    ~Unmount() { ::umount2(dir.c_str(), MNT_DETACH); }
  } unmount{small};
  auto rels = many_photos(src.path(), 24, 100 * 1024);  // 2.4 MB: does not fit in 1 MB
  auto p = test_support::start_engine("vorn-organize-sidecar", data.str());
  Json inv = inventory(*p, src.path());
  Json dests = {destination(*p, out.path() / "big"), destination(*p, small)};
  Json plan = payload(*p, "catalog_prepare_save_transfer", {{"inventoryId", inv["id"]}, {"categories", {"image"}},
                                                            {"omissionsAcknowledged", false}, {"destinations", dests}});
  // Removed after the plan was made: the file is part of the transfer but can no longer be read.
  fs::remove(src.path() / rels[5]);
  Json job = finished(*p, payload(*p, "catalog_start_save_transfer", {{"planId", plan["id"]}, {"confirmed", true}})["id"]);
  EXPECT_EQ(job["status"], "attention");
  // Each file is in exactly one of the three states. With none pending, the check that follows, a
  // full drive is a failure of its files and not a reason to leave them waiting.
  EXPECT_EQ(job["verifiedFiles"].get<int>() + job["failedFiles"].get<int>() + job["pendingFiles"].get<int>(), 24);
  EXPECT_EQ(job["pendingFiles"], 0);

  auto attempts = payload(*p, "catalog_list_save_attempts", {{"id", job["id"]}, {"offset", 0}, {"limit", 50}});
  std::map<std::string, int> failed_by_code;
  std::set<std::string> failed_on_big;
  for (const auto& a : attempts) {
    if (a["status"] != "failed") continue;
    EXPECT_FALSE(a["error"].get<std::string>().empty());
    // Sorted by the word "space" in the message, which separates copies that did not fit from
    // those that failed for another cause.
    failed_by_code[a["error"].get<std::string>().find("space") != std::string::npos ? "full" : "other"]++;
    // Destinations are numbered in the order given, so d1 is the roomy folder.
    if (a["destinationId"] == "d1") failed_on_big.insert(a["relativePath"]);
  }
  EXPECT_EQ(failed_on_big, std::set<std::string>{rels[5]}) << "only the vanished file fails on the roomy folder";
  EXPECT_GT(failed_by_code["full"], 0);
  // The count on the job must agree with the failed attempts listed. The page of 50 is large
  // enough for the 48 copies, so none is cut off.
  EXPECT_EQ(job["failedCopies"], failed_by_code["full"] + failed_by_code["other"]);
  // What stands under a final name on the full drive is whole.
  Tree t = read_tree(small);
  EXPECT_TRUE(t.temporary.empty());
  // The seed is read back from the name: in roll0/photo7.jpg the number starts five characters
  // after the start of "photo", and stoul stops at the dot, giving 7.
  for (const auto& [rel, bytes] : t.files)
    if (rel.find("photo") != std::string::npos) EXPECT_EQ(bytes, content(std::stoul(rel.substr(rel.find("photo") + 5)), 100 * 1024));
  // All 24 photos except the one removed: the full drive did not stop copies to the other folder.
  EXPECT_EQ(read_tree(out.path() / "big").files.size(), 23u);
}

// Swaps the destination for another folder between plan and start, then puts the right one back,
// with names that are not valid text along the way.
TEST(OrganizeSave, ADestinationReplacedWhileAwayPausesUntilTheSameFolderReturns) {
  TempDir data("save-data"), src("save-src"), out("save-out");
  // A source folder and a file whose names are not UTF-8 travel as tokens and are saved byte for byte.
  fs::path source = src.path() / "drive\xff";
  // These 29 and the one on the next line make the 30 files expected at the end.
  many_photos(source, 29, 2000);
  put_file(source / "caf\xe9.jpg", content(99, 2000));
  auto p = test_support::start_engine("vorn-organize-sidecar", data.str());
  // JSON text must be UTF-8, so the byte 0xFF travels as %FF behind a prefix. The inventory helper
  // passes a plain path, which is why the start and the wait are written out here.
  Json inv = payload(*p, "catalog_start_save_inventory", {{"rootPath", "vorn-path:" + src.str() + "/drive%FF"}})["inventory"];
  inv = until(*p, "catalog_get_save_inventory", {{"inventoryId", inv["id"]}}, [](const Json& r) {
    return r["inventory"].contains("enrichment") && r["inventory"]["enrichment"]["status"] == "complete";
  })["inventory"];
  Json dests = Json::array({destination(*p, out.path() / "drive")});
  Json plan = payload(*p, "catalog_prepare_save_transfer", {{"inventoryId", inv["id"]}, {"categories", {"image"}},
                                                            {"omissionsAcknowledged", false}, {"destinations", dests}});
  // The drive goes away and another folder takes its place under the same path.
  fs::rename(out.path() / "drive", out.path() / "away");
  // Same path, but a newly made directory, so it is not the one whose identity went into the plan.
  fs::create_directories(out.path() / "drive");
  Json job = finished(*p, payload(*p, "catalog_start_save_transfer", {{"planId", plan["id"]}, {"confirmed", true}})["id"]);
  // Paused and not attention: no copy has failed, and the transfer only waits for its folder.
  EXPECT_EQ(job["status"], "paused");
  EXPECT_NE(job.value("error", "").find("unavailable"), std::string::npos);
  EXPECT_TRUE(fs::is_empty(out.path() / "drive")) << "nothing is written to the stranger";
  fs::remove(out.path() / "drive");
  // A rename moves the directory itself, so the one that was inspected stands at its path again.
  fs::rename(out.path() / "away", out.path() / "drive");
  job = finished(*p, payload(*p, "catalog_start_save_transfer", {{"planId", job["id"]}, {"confirmed", true}})["id"]);
  EXPECT_EQ(job["status"], "completed");
  EXPECT_EQ(job["verifiedFiles"], 30);
  // The plan keeps the token form, so the name can be shown and sent back without losing the byte.
  EXPECT_EQ(job["plan"]["sourceRoot"], "vorn-path:" + src.str() + "/drive%FF");
  EXPECT_EQ(bytes_of(out.path() / "drive" / "caf\xe9.jpg"), content(99, 2000));
}

// Covers the end of a save that cannot go on: pause, a disk that is gone, a different disk at its
// mount point, and finally a stop.
TEST(OrganizeSave, APausedSaveCanBeStoppedAndAnotherDiskAtItsPlaceIsNeverWrittenTo) {
  TempDir data("save-data"), src("save-src"), out("save-out");
  // 400 files of 256 KiB are 100 MiB, which fit in the 256 MiB file system, so a lack of space
  // cannot be what stops this transfer.
  many_photos(src.path(), 400, 256 * 1024);
  const fs::path disk = out.path() / "disk", kept = out.path() / "kept";
  fs::create_directories(disk);
  if (::mount("tmpfs", disk.c_str(), "tmpfs", 0, "size=256m") != 0) GTEST_SKIP() << "cannot mount a file system here";
  // The test itself unmounts the first disk and mounts another at the same place; this detaches
  // whichever is there at the end.
  struct Unmount {
    fs::path dir;
    ~Unmount() { ::umount2(dir.c_str(), MNT_DETACH); }
  } unmount{disk};
  auto p = test_support::start_engine("vorn-organize-sidecar", data.str());
  Json inv = inventory(*p, src.path());
  Json dests = {destination(*p, kept), destination(*p, disk)};
  Json plan = payload(*p, "catalog_prepare_save_transfer", {{"inventoryId", inv["id"]}, {"categories", {"image"}},
                                                            {"omissionsAcknowledged", false}, {"destinations", dests}});
  std::string id = payload(*p, "catalog_start_save_transfer", {{"planId", plan["id"]}, {"confirmed", true}})["id"];
  // Twenty of 800 copies: some files are saved, and the transfer is still running when the stop is
  // tried.
  until(*p, "catalog_get_save_transfer", {{"id", id}}, [](const Json& j) { return j["verifiedCopies"] >= 20; });
  // A running save is paused before it can be stopped.
  EXPECT_NE(error_of(p->call("catalog_stop_save_transfer", {{"id", id}})).find("Pause it"), std::string::npos);
  payload(*p, "catalog_pause_save_transfer", {{"id", id}});
  Json job = finished(*p, id);
  ASSERT_EQ(job["status"], "paused");
  // A snapshot of the folder that stays connected, compared again after the stop.
  const Tree saved = read_tree(kept);
  ASSERT_FALSE(saved.files.empty());

  // The disk goes: its empty mount point stays, and the save waits for it to come back.
  ASSERT_EQ(::umount2(disk.c_str(), MNT_DETACH), 0);
  job = finished(*p, payload(*p, "catalog_start_save_transfer", {{"planId", id}, {"confirmed", true}})["id"]);
  // The bare directory under the mount point exists and could be written to, so the existence of
  // the path alone is not enough to go on.
  EXPECT_EQ(job["status"], "paused");
  EXPECT_NE(job.value("error", "").find("Reconnect it"), std::string::npos) << job.value("error", "");
  // This key tells the two situations apart: it is absent while the disk is merely gone and lists
  // the path once another disk stands there.
  EXPECT_FALSE(job.contains("changedDestinations"));
  // A fresh disk mounted at the same place is not the one the copies went to: nothing is written to it,
  // and it is named for a new save.
  ASSERT_EQ(::mount("tmpfs", disk.c_str(), "tmpfs", 0, "size=256m"), 0);
  job = finished(*p, payload(*p, "catalog_start_save_transfer", {{"planId", id}, {"confirmed", true}})["id"]);
  EXPECT_EQ(job["status"], "paused");
  EXPECT_NE(job.value("error", "").find("Another disk is now at " + disk.string()), std::string::npos) << job.value("error", "");
  EXPECT_EQ(job["changedDestinations"], Json::array({disk.string()}));
  EXPECT_TRUE(fs::is_empty(disk));

  // Stopped: it ends, what was copied and checked stays as it was, and it is not continued.
  const int verified = job["verifiedCopies"];
  job = payload(*p, "catalog_stop_save_transfer", {{"id", id}});
  EXPECT_EQ(job["status"], "stopped");
  EXPECT_EQ(job["verifiedCopies"], verified);
  // This folder was available during both attempts to continue, yet it equals the snapshot from
  // the pause: while one destination is missing or replaced, the other gets nothing more either.
  EXPECT_EQ(read_tree(kept).files, saved.files);
  EXPECT_NE(error_of(p->call("catalog_start_save_transfer", {{"planId", id}, {"confirmed", true}})).find("stopped"), std::string::npos);
  // Asked again after the refused start, to show that the attempt did not change the stopped
  // state.
  EXPECT_EQ(payload(*p, "catalog_get_save_transfer", {{"id", id}})["status"], "stopped");
  EXPECT_TRUE(fs::is_empty(disk));
}

// Renames the destination while files are being written to it, which stands for an unplugged
// drive, then continues once without it and once after it is back.
TEST(OrganizeSave, ADestinationRenamedAwayMidTransferGetsNothingMoreAndContinuesWhenItReturns) {
  TempDir data("save-data"), src("save-src"), out("save-out");
  auto rels = many_photos(src.path(), 600, 128 * 1024);
  // Files dated 5 April 2020: their copies keep that date (the access time too, until the copy is read
  // back on a later run or by the catalog).
  const struct timespec dated[2] = {{1586131200, 0}, {1586044800, 123456789}};
  // The first time is the access time and the second the modification time. Its odd nanoseconds
  // are there to catch a copy that keeps whole seconds only. The dates are set before the
  // inventory reads the files.
  for (const auto& rel : rels) ASSERT_EQ(::utimensat(AT_FDCWD, (src.path() / rel).c_str(), dated, 0), 0);
  fs::path pull = out.path() / "pull", away = out.path() / "away";
  // A check file that an earlier save could not remove (its drive went away between writing and removing
  // it) goes at the next check; a file of the user's that only shares the start of its name stays.
  const fs::path stale_check = pull / ".vorn-write-check-00000000deadbeefdeadbeefdeadbeef";
  // Same start as the check file above, but followed by words where that one has 32 hexadecimal
  // digits.
  const fs::path users_file = pull / ".vorn-write-check-notes.txt";
  put_file(stale_check, "Vorn Suite checks that it can save here.\n");
  put_file(users_file, std::string(4096, 'n'));
  auto p = test_support::start_engine("vorn-organize-sidecar", data.str());
  Json inv = inventory(*p, src.path());
  Json plan = payload(*p, "catalog_prepare_save_transfer", {{"inventoryId", inv["id"]}, {"categories", {"image"}},
                                                            {"omissionsAcknowledged", false}, {"destinations", Json::array({destination(*p, pull)})}});
  std::string id = payload(*p, "catalog_start_save_transfer", {{"planId", plan["id"]}, {"confirmed", true}})["id"];
  // Waits for real progress, so the rename hits a transfer that has saved files and is busy with
  // more.
  Json job = until(*p, "catalog_get_save_transfer", {{"id", id}}, [](const Json& j) { return j["verifiedCopies"] >= 20; });
  ASSERT_EQ(job["status"], "running") << "the drive must go while the transfer runs";
  fs::rename(pull, away);  // the drive is unplugged
  job = finished(*p, id);
  EXPECT_EQ(job["status"], "paused");
  EXPECT_NE(job.value("error", "").find("unavailable"), std::string::npos) << job.value("error", "");
  // Creating missing parent folders, as a copy routine might do, would bring this path back on the
  // wrong disk and fail here.
  EXPECT_FALSE(fs::exists(pull)) << "nothing is written where the drive was";
  // Continuing while it is away makes nothing there either.
  job = finished(*p, payload(*p, "catalog_start_save_transfer", {{"planId", id}, {"confirmed", true}})["id"]);
  EXPECT_EQ(job["status"], "paused");
  EXPECT_FALSE(fs::exists(pull));

  fs::rename(away, pull);  // plugged in again
  job = finished(*p, payload(*p, "catalog_start_save_transfer", {{"planId", id}, {"confirmed", true}})["id"]);
  EXPECT_EQ(job["status"], "completed") << job.dump().substr(0, 1000);
  // The old check file was inside the folder when it was renamed, so it went away and came back
  // with it.
  EXPECT_FALSE(fs::exists(stale_check));
  ASSERT_EQ(bytes_of(users_file), std::string(4096, 'n'));
  // Removed once it has been checked, so the tree should hold nothing but the 600 photos and the
  // count below stays simple.
  fs::remove(users_file);
  Tree t = read_tree(pull);
  // The message is built only when the check fails, and then the list has at least one entry, so
  // taking its front is valid.
  EXPECT_TRUE(t.temporary.empty()) << t.temporary.size() << " partial files left, the first " << t.temporary.front();
  ASSERT_EQ(t.files.size(), 600u) << "no check file is left";
  for (std::size_t i = 0; i < rels.size(); ++i) {
    ASSERT_EQ(t.files[rels[i]], content(i, 128 * 1024)) << rels[i];
    struct stat st{};
    ASSERT_EQ(::stat((pull / rels[i]).c_str(), &st), 0);
    // Seconds and nanoseconds are compared separately, for files copied before the drive went away
    // and after it came back alike.
    ASSERT_EQ(st.st_mtim.tv_sec, dated[1].tv_sec) << rels[i];
    ASSERT_EQ(st.st_mtim.tv_nsec, dated[1].tv_nsec) << rels[i];
  }
}

// Indexes four small files, marks three of them, and then checks filters, counts and marks while
// the files are online and after their folder is gone.
TEST(OrganizeSave, PreserveMarksFilterCountAndStayWithOfflineFiles) {
  TempDir data("save-data"), lib("save-lib");
  put_file(lib.path() / "a/one.jpg", "1");
  put_file(lib.path() / "a/two.JPG", "22");
  put_file(lib.path() / "b/song.mp3", "333");
  put_file(lib.path() / "b/notes.txt", "4444");
  auto p = test_support::start_engine("vorn-organize-sidecar", data.str());
  // All files are asked for, so the text file is indexed along with the media and the total is
  // four.
  payload(*p, "catalog_index_walk", {{"paths", {lib.str()}}, {"includeAllFiles", true}, {"recursive", true}, {"maxFiles", 100}});
  // Adds the paging that the calls below share, so that each case gives only its filters.
  auto list = [&](const Json& args) {
    Json a = args;
    a["limit"] = 100;
    a["offset"] = 0;
    return payload(*p, "catalog_list_preserve_items", a);
  };
  Json all = list(Json::object());
  ASSERT_EQ(all["total"], 4);
  EXPECT_EQ(all["counts"], (Json{{"undecided", 4}, {"preserved", 0}, {"skipped", 0}}));
  std::map<std::string, Json> ids;
  // Marks are set by id, while the cases are easier to read by name; the four names differ, so the
  // name can serve as key.
  for (const auto& i : all["items"]) ids[i["name"]] = i["id"];
  payload(*p, "catalog_set_preserve_mark", {{"fileIds", {ids["one.jpg"], ids["song.mp3"]}}, {"status", "preserved"}});
  payload(*p, "catalog_set_preserve_mark", {{"fileIds", {ids["notes.txt"]}}, {"status", "skipped"}});

  struct Case {
    const char* name;
    Json args;
    std::set<std::string> names;
  };
  // After the marks above, two.JPG is the only undecided file. The last case searches for a
  // percent sign, a wildcard in an SQL LIKE pattern: no name or path here should contain it, so a
  // result would mean that it was not taken literally.
  const Case cases[] = {
      {"preserved", {{"status", "preserved"}}, {"one.jpg", "song.mp3"}},
      {"undecided", {{"status", "undecided"}}, {"two.JPG"}},
      {"search in the path", {{"search", "/b/"}}, {"song.mp3", "notes.txt"}},
      {"extensions, any case", {{"extensions", {"jpg"}}}, {"one.jpg", "two.JPG"}},
      {"filters together", {{"status", "preserved"}, {"extensions", {"jpg"}}}, {"one.jpg"}},
      {"a search that matches nothing", {{"search", "%"}}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Json r = list(c.args);
    std::set<std::string> names;
    for (const auto& i : r["items"]) names.insert(i["name"]);
    EXPECT_EQ(names, c.names);
    // The total follows the filters, unlike the counts checked next, which describe the whole
    // library.
    EXPECT_EQ(r["total"], c.names.size());
    EXPECT_EQ(r["counts"], (Json{{"undecided", 1}, {"preserved", 2}, {"skipped", 1}})) << "counts ignore the filters";
  }
  // The drive goes away: its rows keep their marks and read as offline.
  fs::rename(lib.path(), lib.str() + "-unplugged");
  Json offline = list({{"status", "preserved"}});
  ASSERT_EQ(offline["items"].size(), 2u);
  EXPECT_EQ(offline["items"][0]["online"], false);
  // Marking works on an offline file too: two.JPG joins the two preserved before, which makes
  // three.
  payload(*p, "catalog_set_preserve_mark", {{"fileIds", {ids["two.JPG"]}}, {"status", "preserved"}});
  EXPECT_EQ(list({{"status", "preserved"}})["total"], 3);
  // The folder gets its own name back, so the temporary folder is again where its owner expects
  // it.
  fs::rename(lib.str() + "-unplugged", lib.path());
  EXPECT_NE(error_of(p->call("catalog_set_preserve_mark", {{"fileIds", {ids["one.jpg"]}}, {"status", "maybe"}})).find("status"),
            std::string::npos);
}


// Pairs the engine with the stand-in service; the credential.
Json connect_album_service(SidecarProcess& p, test_support::QuillanStandin& service) {
  // The engine starts the pairing and gets a user code; the approval on the service side is
  // matched to the engine by that code.
  Json started = payload(p, "quillan_start_pairing", {{"serverUrl", service.url()}});
  service.control("approve", {{"userCode", started["userCode"]}});
  // One poll is enough because the approval has already been given; polled earlier, the status
  // could not yet be approved.
  Json approved = payload(p, "quillan_poll_pairing", Json::object());
  EXPECT_EQ(approved["status"], "approved");
  return approved["credential"];
}

// The album's stored files as "folder/name" -> size.
std::map<std::string, std::int64_t> album_files(SidecarProcess& p, const std::string& album) {
  // Files stored twice under one name would fall together into one key here, so checks against
  // sending twice count the originals in the service's own state.
  std::map<std::string, std::int64_t> out;
  Json listed = payload(p, "quillan_list_originals", {{"collectionId", album}});
  for (const auto& o : listed["originals"])
    out[o["folderPath"].get<std::string>() + "/" + o["name"].get<std::string>()] = o["sizeBytes"];
  return out;
}

// Follows one album through five situations: not connected, saved beside a folder, continued,
// revoked and paired again, and unreachable. Later totals build on earlier ones, as the service
// keeps its files throughout.
TEST(OrganizeSave, SavesToACloudAlbumCountOnlyConfirmedFilesAndResendNothingConfirmed) {
  TempDir data("save-data"), src("save-src"), out("save-out"), service_data("save-service");
  test_support::QuillanStandin service(service_data.str());
  const std::vector<std::string> rels = {"DCIM/a.jpg", "DCIM/b.jpg", "Docs/letter.pdf", "Music/song.flac"};
  // The sizes are 20000, 21000, 22000 and 23000 bytes, all different, so the comparison by name
  // and size further down would notice two files swapped.
  for (std::size_t i = 0; i < rels.size(); ++i) put_file(src.path() / rels[i], content(40 + i, 20000 + i * 1000));
  auto p = test_support::start_engine("vorn-organize-sidecar", data.str());
  Json inv = inventory(*p, src.path());
  const std::string source_name = src.path().filename().string();
  Json base = {{"inventoryId", inv["id"]}, {"categories", {"image", "video", "audio", "document"}}, {"omissionsAcknowledged", false}};
  // The album goes in a key of its own beside the list of folders, so a plan can have folders, an
  // album or both.
  auto plan_with = [&](const Json& destinations, const std::string& album) {
    Json args = base;
    args["destinations"] = destinations;
    args["quillan"] = {{"collectionId", album}, {"title", "Family"}};
    return args;
  };

  // Not connected: an album is refused; without an album an empty destination list is too.
  EXPECT_NE(error_of(p->call("catalog_prepare_save_transfer", plan_with(Json::array(), "alb_x"))).find("not connected"), std::string::npos);
  // Without the album key the rule of 1 to 8 folders applies, and an empty list is refused for
  // that reason.
  Json no_album = base;
  no_album["destinations"] = Json::array();
  EXPECT_NE(error_of(p->call("catalog_prepare_save_transfer", no_album)).find("1 to 8"), std::string::npos);

  Json credential = connect_album_service(*p, service);
  std::string album = payload(*p, "quillan_create_album", {{"title", "Family"}})["id"];
  // A different file already has one of the names in the folder: that copy fails, the album takes all.
  put_file(out.path() / "d1/DCIM/b.jpg", "mine");
  Json plan = payload(*p, "catalog_prepare_save_transfer", plan_with(Json::array({destination(*p, out.path() / "d1")}), album));
  ASSERT_EQ(plan["destinations"].size(), 2u);
  // The album is numbered after the folders, here d2. Its root is the name of the source folder,
  // under which the files are stored.
  EXPECT_EQ(plan["destinations"][1], (Json{{"id", "d2"}, {"kind", "quillan"}, {"rootPath", source_name}, {"label", "Family"}, {"collectionId", album}}));
  Json job = finished(*p, payload(*p, "catalog_start_save_transfer", {{"planId", plan["id"]}, {"confirmed", true}})["id"]);
  EXPECT_EQ(job["status"], "attention") << job.dump();
  EXPECT_EQ(job["totalCopies"], 8);
  // Four files to two places make eight copies, and only b.jpg in the folder fails. The failure
  // there does not keep the same file out of the album.
  EXPECT_EQ(job["verifiedCopies"], 7);
  std::map<std::string, std::int64_t> want;
  for (std::size_t i = 0; i < rels.size(); ++i) want[source_name + "/" + rels[i]] = static_cast<std::int64_t>(20000 + i * 1000);
  EXPECT_EQ(album_files(*p, album), want);
  struct stat st{};
  ASSERT_EQ(::stat((src.path() / rels[0]).c_str(), &st), 0);
  Json stored = service.state();
  // The service keeps milliseconds, so the nanoseconds are cut down: 1586044800 s and 123456789 ns
  // would be 1586044800123.
  for (const auto& o : stored["originals"])  // each file goes with its date
    if (o["name"] == "a.jpg") EXPECT_EQ(o["modifiedAt"], static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1000000);

  // Continued once the name is free: the folder copy is made, and nothing confirmed is sent again.
  fs::remove(out.path() / "d1/DCIM/b.jpg");
  job = finished(*p, payload(*p, "catalog_start_save_transfer", {{"planId", job["id"]}, {"confirmed", true}})["id"]);
  EXPECT_EQ(job["status"], "completed") << job.dump();
  EXPECT_EQ(job["verifiedFiles"], 4);
  // Still four originals after the second run: the file missing in the folder was copied there
  // without going to the album again.
  EXPECT_EQ(service.state()["originals"].size(), 4u);
  EXPECT_EQ(read_tree(out.path() / "d1").files.size(), 4u);

  // A device revoked after the plan: every file of the album fails with the reconnect sentence (none
  // is skipped), the transfer needs attention, and continuing after pairing again sends them.
  Json album_only = payload(*p, "catalog_prepare_save_transfer", plan_with(Json::array(), album));
  // Revoked between plan and start, so the connection is lost only when the transfer tries to
  // send.
  service.control("revoke");
  job = finished(*p, payload(*p, "catalog_start_save_transfer", {{"planId", album_only["id"]}, {"confirmed", true}})["id"]);
  const std::string reconnect = "This computer was disconnected from Quillan. Connect it again to continue.";
  EXPECT_EQ(job["status"], "attention");
  EXPECT_EQ(job["error"], reconnect);
  // All four files were tried or marked as failed one by one, so each has an attempt with the
  // sentence that tells the user what to do.
  EXPECT_EQ(job["failedCopies"], 4);
  for (const auto& a : payload(*p, "catalog_list_save_attempts", {{"id", job["id"]}, {"offset", 0}, {"limit", 10}}))
    EXPECT_EQ(a["error"], reconnect);
  // Pairing again is all that is needed; the same transfer is then continued, without a new plan.
  connect_album_service(*p, service);
  job = finished(*p, payload(*p, "catalog_start_save_transfer", {{"planId", job["id"]}, {"confirmed", true}})["id"]);
  EXPECT_EQ(job["status"], "completed") << job.dump();
  // Four from the first transfer and four from this one. What is confirmed counts within its own
  // transfer, so a new transfer to the same album sends its files again.
  EXPECT_EQ(service.state()["originals"].size(), 8u);

  // An unreachable service: each file is an attempt error with its reason, never a silent skip.
  Json offline = payload(*p, "catalog_prepare_save_transfer", plan_with(Json::array({destination(*p, out.path() / "d3")}), album));
  // Stopped only after the plan has been made, so that the failure falls into the transfer and not
  // into its preparation.
  service.stop();
  job = finished(*p, payload(*p, "catalog_start_save_transfer", {{"planId", offline["id"]}, {"confirmed", true}})["id"]);
  EXPECT_EQ(job["status"], "attention");
  // The four folder copies succeed although the album cannot be reached, and the four album copies
  // fail: one destination does not drag the other down.
  EXPECT_EQ(job["verifiedCopies"], 4);
  EXPECT_EQ(job["failedCopies"], 4);
  for (const auto& a : payload(*p, "catalog_list_save_attempts", {{"id", job["id"]}, {"offset", 0}, {"limit", 10}}))
    if (a["destinationId"] == "d2") {
      // The wording depends on how the connection fails, so only the presence of a reason is
      // checked.
      EXPECT_FALSE(a["error"].get<std::string>().empty());
    }
}

}  // namespace organize_save_test
