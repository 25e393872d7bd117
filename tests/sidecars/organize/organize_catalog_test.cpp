// The organize engine's catalog over generated folders: exact duplicates (size, quick hash, full hash),
// second names of one file, vanished and re-written files, rescans that read only what changed, file
// search, and a damaged catalog file set aside.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "sidecars/sidecar_process.hpp"
#include "support/temp_dir.hpp"

using Json = nlohmann::json;
namespace fs = std::filesystem;

namespace {

std::unique_ptr<test_support::SidecarProcess> organize(const test_support::TempDir& data) {
  return test_support::start_engine("vorn-organize-sidecar", data.str());
}

void write(const std::string& path, const std::string& bytes) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

// 200 KB whose first and last 64 KiB are fixed and whose middle byte is `middle`: two such files share
// size and quick hash and differ only in full.
std::string body(char middle) {
  std::string s(200 * 1000, 'a');
  s[100 * 1000] = middle;
  return s;
}

std::int64_t mtime_ns(const std::string& path) {
  struct stat st{};
  ::stat(path.c_str(), &st);
  return static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
}

void set_mtime_ns(const std::string& path, std::int64_t ns) {
  timespec times[2] = {{ns / 1000000000, ns % 1000000000}, {ns / 1000000000, ns % 1000000000}};
  ::utimensat(AT_FDCWD, path.c_str(), times, 0);
}

Json payload_of(const Json& response) {
  EXPECT_EQ(response["ok"], true) << response.dump();
  return response["payload"];
}

std::set<std::string> group_paths(const Json& groups, const std::string& member) {
  for (const auto& g : groups)
    for (const auto& p : g["paths"])
      if (p == member) return g["paths"].get<std::set<std::string>>();
  return {};
}

TEST(OrganizeCatalog, FindsByteIdenticalFilesOncePerFileAndSetsGroupsAside) {
  test_support::TempDir data("organize-data"), lib("organize-dupes");
  ASSERT_TRUE(data.ok() && lib.ok());
  const std::string bad_name = lib / std::string("c/copy-\xff\xfe.bin");  // not UTF-8
  const std::string bad_name_shown = "vorn-path:" + (lib / "c/copy-%FF%FE.bin");  // the reversible form
  write(lib / "a/x.bin", body('x'));
  write(lib / "b/x-copy.bin", body('x'));
  write(bad_name, body('x'));
  write(lib / "b/near.bin", body('y'));   // same size and edges, other middle
  write(lib / "b/longer.bin", body('x') + "!");
  write(lib / "e/y1.txt", "small twin");
  write(lib / "e/y2.txt", "small twin");
  write(lib / "e/empty1", "");
  write(lib / "e/empty2", "");
  write(lib / "gone/x-again.bin", body('x'));
  write(lib / "touched/t.bin", body('t'));
  write(lib / "touched/t-copy.bin", body('t'));
  fs::create_hard_link(lib / "a/x.bin", lib / "a/xx-hardlink.bin");
  fs::create_symlink(lib / "a/x.bin", lib / "z-link.bin");
  fs::create_directories(lib / "loop");
  fs::create_directory_symlink(lib.path(), lib / "loop/back-to-top");

  auto p = organize(data);
  auto indexed = payload_of(p->call("catalog_index_walk", {{"paths", {lib.str()}}, {"includeAllFiles", true}}));
  EXPECT_EQ(indexed["filesIndexed"], 14) << indexed.dump();  // the folder link is not followed
  fs::remove(lib / "gone/x-again.bin");  // vanishes between the index and the analysis
  // Rewritten with the same bytes after the index: another file for the catalog, so no copy of its twin.
  fs::last_write_time(lib / "touched/t.bin", fs::last_write_time(lib / "touched/t.bin") + std::chrono::seconds(5));

  auto analysed = payload_of(p->call("catalog_analyze_duplicates"));
  EXPECT_EQ(analysed["cancelled"], false);
  EXPECT_EQ(analysed["warnings"], Json::array({"Changed or gone since it was indexed: " + (lib / "gone/x-again.bin"),
                                                "Changed or gone since it was indexed: " + (lib / "touched/t.bin")}));
  fs::remove_all(lib / "touched");  // out of the way of what follows
  auto groups = analysed["groups"];
  ASSERT_EQ(groups.size(), 2u) << groups.dump();
  // The second names of a/x.bin (hard link, file link) are one file with it, not copies.
  EXPECT_EQ(group_paths(groups, lib / "a/x.bin"), (std::set<std::string>{lib / "a/x.bin", lib / "b/x-copy.bin", bad_name_shown}));
  EXPECT_EQ(group_paths(groups, lib / "e/y1.txt"), (std::set<std::string>{lib / "e/y1.txt", lib / "e/y2.txt"}));
  EXPECT_EQ(analysed["totalReclaimableBytes"], 2 * 200000 + 10);
  for (const auto& g : groups) {
    EXPECT_EQ(g["fileCount"], g["paths"].size());
    EXPECT_EQ(g["fullHash"].get<std::string>().size(), 32u);
  }
  EXPECT_EQ(payload_of(p->call("catalog_list_duplicate_groups"))["groups"], groups) << "the listing reads what the analysis kept";

  // Setting a group aside, listing it, restoring it; bad hashes are refused.
  std::string small_hash;
  for (const auto& g : groups)
    if (g["sizeBytes"] == 10) small_hash = g["fullHash"];
  payload_of(p->call("catalog_ignore_duplicate", {{"fullHash", small_hash}, {"reason", "Ignored from cross-drive panel"}}));
  auto listed = payload_of(p->call("catalog_list_duplicate_groups"));
  EXPECT_EQ(listed["groups"].size(), 1u);
  EXPECT_EQ(listed["totalReclaimableBytes"], 2 * 200000);
  EXPECT_EQ(payload_of(p->call("catalog_list_ignored_duplicates"))["groups"],
            Json::array({{{"fullHash", small_hash}, {"reason", "Ignored from cross-drive panel"}}}));
  EXPECT_EQ(payload_of(p->call("catalog_unignore_duplicate", {{"fullHash", small_hash}}))["restored"], true);
  EXPECT_EQ(payload_of(p->call("catalog_list_duplicate_groups"))["groups"].size(), 2u);
  EXPECT_TRUE(payload_of(p->call("catalog_list_ignored_duplicates"))["groups"].empty());

  // Analyses of the unchanged catalog answer as the one before them (the name that is not UTF-8 as
  // its token too), until a group is set aside.
  payload_of(p->call("catalog_index_walk", {{"paths", {lib.str()}}, {"includeAllFiles", true}}));
  auto settled = payload_of(p->call("catalog_analyze_duplicates"));
  for (int round = 0; round < 2; ++round) {
    auto again = payload_of(p->call("catalog_analyze_duplicates"));
    EXPECT_EQ(again, settled) << round;
    EXPECT_EQ(again["filesHashed"], 0);
    EXPECT_TRUE(group_paths(again["groups"], lib / "a/x.bin").count(bad_name_shown)) << again.dump();
  }
  payload_of(p->call("catalog_ignore_duplicate", {{"fullHash", small_hash}}));
  EXPECT_EQ(payload_of(p->call("catalog_analyze_duplicates"))["groups"].size(), 1u);
  for (const char* bad : {"xyz", "0123456789ABCDEF0123456789ABCDEF", "' OR 1=1 --"}) {
    auto refused = p->call("catalog_ignore_duplicate", {{"fullHash", bad}});
    EXPECT_EQ(refused["error"], "Invalid payload: \"fullHash\" must be 32 lower-case hex digits.") << bad;
  }
}

// The quick hash reads 4 KiB at each end: files up to two edges long are read whole (in pieces past
// one edge), longer ones at their ends only, so that copies of every length are found and files that
// differ only between their ends are told apart by their full hash.
TEST(OrganizeCatalog, FindsCopiesOfEveryLengthAroundTheQuickHashEdges) {
  test_support::TempDir data("organize-data"), lib("organize-edges");
  ASSERT_TRUE(data.ok() && lib.ok());
  std::set<std::set<std::string>> expected;
  for (std::size_t size : {std::size_t{1}, std::size_t{4096}, std::size_t{6000}, std::size_t{8192}, std::size_t{8193}, std::size_t{100000}}) {
    std::string bytes(size, 'm');
    const std::string n = std::to_string(size);
    write(lib / (n + "-a.wav"), bytes);
    write(lib / (n + "-b.wav"), bytes);
    expected.insert({lib / (n + "-a.wav"), lib / (n + "-b.wav")});
    if (size > 2) {
      bytes[size / 2] = 'x';  // same size and ends, another middle
      write(lib / (n + "-other.wav"), bytes);
    }
  }
  auto p = organize(data);
  EXPECT_EQ(payload_of(p->call("catalog_index_walk", {{"paths", {lib.str()}}, {"includeAllFiles", true}}))["filesIndexed"], 17);
  auto analysed = payload_of(p->call("catalog_analyze_duplicates"));
  std::set<std::set<std::string>> found;
  for (const auto& g : analysed["groups"]) found.insert(g["paths"].get<std::set<std::string>>());
  EXPECT_EQ(found, expected);
}

// A file indexed alone of its size is not read; once a walk of another source finds a file of that
// size, the analysis reads both and finds the copy.
TEST(OrganizeCatalog, AFileAloneOfItsSizeIsReadOnceAnotherOfItsSizeIsIndexed) {
  test_support::TempDir data("organize-data"), one("organize-alone-1"), two("organize-alone-2");
  ASSERT_TRUE(data.ok() && one.ok() && two.ok());
  write(one / "song.wav", body('x'));
  write(one / "other.wav", "short");
  auto p = organize(data);
  payload_of(p->call("catalog_index_walk", {{"paths", {one.str()}}, {"includeAllFiles", true}}));
  EXPECT_TRUE(payload_of(p->call("catalog_analyze_duplicates"))["groups"].empty());
  write(two / "copy.wav", body('x'));
  payload_of(p->call("catalog_index_walk", {{"paths", {two.str()}}, {"includeAllFiles", true}}));
  auto both = payload_of(p->call("catalog_analyze_duplicates"));
  EXPECT_EQ(both["filesHashed"], 2);
  EXPECT_EQ(group_paths(both["groups"], one / "song.wav"), (std::set<std::string>{one / "song.wav", two / "copy.wav"}));

  // The detector scan of both sources, on a catalog that indexed the first one alone, finds it too.
  test_support::TempDir data2("organize-data");
  ASSERT_TRUE(data2.ok());
  auto q = organize(data2);
  payload_of(q->call("catalog_index_walk", {{"paths", {one.str()}}, {"includeAllFiles", true}}));
  Json scan = {{"paths", {one.str(), two.str()}}, {"includeAllFiles", true}, {"categories", {{"dedupe", true}}}};
  auto clusters = payload_of(q->call("scan_folder", scan))["clusters"];
  ASSERT_EQ(clusters.size(), 1u) << clusters.dump();
  EXPECT_EQ(clusters[0]["members"].size(), 2u);
}

TEST(OrganizeCatalog, ARescanReadsOnlyFilesWhoseSizeTimeOrIdentityChanged) {
  test_support::TempDir data("organize-data"), lib("organize-rescan");
  ASSERT_TRUE(data.ok() && lib.ok());
  write(lib / "one.bin", body('x'));
  write(lib / "two.bin", body('x'));
  write(lib / "three.bin", body('x'));
  Json walk = {{"paths", {lib.str()}}, {"includeAllFiles", true}};
  auto p = organize(data);
  payload_of(p->call("catalog_index_walk", walk));
  EXPECT_EQ(payload_of(p->call("catalog_analyze_duplicates"))["filesHashed"], 3);

  // Rewritten in place with the same size and time: the catalog does not look, so the old hash stays.
  std::int64_t before = mtime_ns(lib / "two.bin");
  { std::fstream(lib / "two.bin", std::ios::in | std::ios::out | std::ios::binary).seekp(100000).put('q'); }
  set_mtime_ns(lib / "two.bin", before);
  payload_of(p->call("catalog_index_walk", walk));
  auto unchanged = payload_of(p->call("catalog_analyze_duplicates"));
  EXPECT_EQ(unchanged["filesHashed"], 0);
  EXPECT_EQ(unchanged["groups"][0]["fileCount"], 3);

  // A new time, or the same name on a new file (new inode, old time), is read again.
  set_mtime_ns(lib / "two.bin", before + 1000000000);
  std::int64_t three_time = mtime_ns(lib / "three.bin");
  write(lib / "three.new", body('z'));  // made before the old one goes, so its inode differs
  set_mtime_ns(lib / "three.new", three_time);
  fs::rename(lib / "three.new", lib / "three.bin");
  payload_of(p->call("catalog_index_walk", walk));
  auto changed = payload_of(p->call("catalog_analyze_duplicates"));
  EXPECT_EQ(changed["filesHashed"], 2) << "one.bin kept its hash";
  EXPECT_TRUE(changed["groups"].empty()) << changed.dump();
}

// Runs `sql` on a catalog file made by the test.
void make_catalog(const fs::path& file, const std::string& sql) {
  fs::create_directories(file.parent_path());
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
  char* err = nullptr;
  EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err), SQLITE_OK) << (err ? err : "");
  sqlite3_free(err);
  sqlite3_close(db);
}

// Each indexed path with its quick hash ("" when none was read), as the catalog file holds them.
std::map<std::string, std::string> quick_hashes(const fs::path& file) {
  std::map<std::string, std::string> out;
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* q = nullptr;
    if (sqlite3_prepare_v2(db, "SELECT path, quick_hash FROM files", -1, &q, nullptr) == SQLITE_OK)
      while (sqlite3_step(q) == SQLITE_ROW)
        out[reinterpret_cast<const char*>(sqlite3_column_text(q, 0))] =
            sqlite3_column_text(q, 1) ? reinterpret_cast<const char*>(sqlite3_column_text(q, 1)) : "";
    sqlite3_finalize(q);
  }
  sqlite3_close(db);
  return out;
}

// The quick hash a catalog keeps is XXH3-64 of the size (8 bytes, little-endian) followed by the
// bytes read: the whole file up to two 4 KiB edges, else its first and last 4 KiB. Catalogs written
// before keep matching the hashes read now, so it is checked against xxhsum over those bytes.
TEST(OrganizeCatalog, StoresTheQuickHashOfTheSizeAndTheFileEnds) {
  if (std::system("command -v xxhsum > /dev/null") != 0) GTEST_SKIP() << "xxhsum is not installed";
  test_support::TempDir data("organize-data"), lib("organize-quick"), made("organize-quick-made");
  ASSERT_TRUE(data.ok() && lib.ok() && made.ok());
  const fs::path file = fs::path(data.path()) / "vorn-test/catalog/catalog.sqlite3";
  std::map<std::string, std::string> expected;
  for (std::size_t size : {std::size_t{5}, std::size_t{8192}, std::size_t{8193}, std::size_t{70001}}) {
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(i * 7 + i / 251);
    const std::string n = std::to_string(size);
    write(lib / (n + "-a.wav"), bytes);
    write(lib / (n + "-b.wav"), bytes);  // a second of the size, so that the walk reads the hash
    std::string hashed(8, '\0');
    for (int b = 0; b < 8; ++b) hashed[b] = static_cast<char>(static_cast<std::uint64_t>(size) >> (8 * b));
    hashed += size <= 8192 ? bytes : bytes.substr(0, 4096) + bytes.substr(size - 4096);
    write(made / n, hashed);
    FILE* out = ::popen(("xxhsum -H3 '" + (made / n) + "'").c_str(), "r");
    ASSERT_NE(out, nullptr);
    char line[512] = {};
    ASSERT_NE(std::fgets(line, sizeof line, out), nullptr);
    ::pclose(out);
    const std::string text = line;
    const std::string hex = text.substr(text.rfind('=') + 2, 16);
    expected[lib / (n + "-a.wav")] = hex;
    expected[lib / (n + "-b.wav")] = hex;
  }
  auto p = organize(data);
  payload_of(p->call("catalog_index_walk", {{"paths", {lib.str()}}, {"includeAllFiles", true}}));
  payload_of(p->call("catalog_list_roots"));  // the first walk's rows are in
  EXPECT_EQ(quick_hashes(file), expected);
}

// Walks of the same unchanged files skip counting sizes, which holds only while every file whose size
// is shared has its quick hash: a new file of a lone file's size still has the walk read the lone one,
// and rows read from the catalog file (which a stopped walk may have left without a needed hash) are
// checked again.
TEST(OrganizeCatalog, AnUnchangedRescanStillReadsTheQuickHashASizeNowNeeds) {
  test_support::TempDir data("organize-data"), lib("organize-settled");
  ASSERT_TRUE(data.ok() && lib.ok());
  const fs::path file = fs::path(data.path()) / "vorn-test/catalog/catalog.sqlite3";
  write(lib / "song.wav", body('x'));
  write(lib / "other.wav", "short");
  Json walk = {{"paths", {lib.str()}}, {"includeAllFiles", true}};
  {
    auto p = organize(data);
    for (int i = 0; i < 3; ++i) payload_of(p->call("catalog_index_walk", walk));
    EXPECT_EQ(quick_hashes(file), (std::map<std::string, std::string>{{lib / "other.wav", ""}, {lib / "song.wav", ""}}));
    write(lib / "copy.wav", body('x'));
    payload_of(p->call("catalog_index_walk", walk));
    auto hashes = quick_hashes(file);
    EXPECT_NE(hashes[lib / "song.wav"], "") << "the lone file's hash, needed now, was not read by the walk";
    EXPECT_EQ(hashes[lib / "song.wav"], hashes[lib / "copy.wav"]);
    EXPECT_EQ(hashes[lib / "other.wav"], "");
    EXPECT_EQ(p->close_and_wait(), 0);
  }
  // A catalog whose file lost a needed hash (as a stopped walk leaves it): the next engine's walk of
  // the same unchanged files reads it.
  make_catalog(file, "UPDATE files SET quick_hash = '' WHERE path = '" + (lib / "song.wav") + "'");
  auto p = organize(data);
  payload_of(p->call("catalog_index_walk", walk));
  payload_of(p->call("catalog_index_walk", walk));
  auto hashes = quick_hashes(file);
  EXPECT_NE(hashes[lib / "song.wav"], "");
  EXPECT_EQ(hashes[lib / "song.wav"], hashes[lib / "copy.wav"]);
}

// The bytes a process has written so far (to files and pipes), 0 when unknown.
long long bytes_written(pid_t pid) {
  std::ifstream io("/proc/" + std::to_string(pid) + "/io");
  std::string key;
  long long value = 0;
  while (io >> key >> value)
    if (key == "wchar:") return value;
  return 0;
}

// A first walk adds each file's row once: it used to copy every page a row touched to a statement
// journal first (about 16 KiB a row here, a gigabyte for 100,000 files; about 1 KiB now). A path already indexed under
// another source (one source inside another) still moves to the source walked last.
TEST(OrganizeCatalog, AFirstWalkWritesEachRowOnceAndNestedSourcesTakeTheirFiles) {
  test_support::TempDir data("organize-data"), lib("organize-first");
  ASSERT_TRUE(data.ok() && lib.ok());
  constexpr int kFiles = 3000;
  // Long names make deep index trees, as 100,000 files do: a row then touches enough pages that the
  // journal no longer fits in memory.
  const std::string name(200, 'n');
  for (int i = 0; i < kFiles; ++i)
    write(lib / ("d" + std::to_string(i / 100) + "/" + name + std::to_string(i) + ".bin"), std::to_string(i % 1500));
  auto p = organize(data);
  payload_of(p->call("catalog_list_roots"));  // the catalog open before counting
  const long long before = bytes_written(p->child().pid());
  auto walked = payload_of(p->call("catalog_index_walk", {{"paths", {lib.str()}}, {"includeAllFiles", true}, {"maxFiles", 5000000}}));
  EXPECT_EQ(walked["filesIndexed"], kFiles);
  payload_of(p->call("catalog_list_roots"));  // a first walk answers before its rows are in: this waits for them
  const long long written = bytes_written(p->child().pid()) - before;
  EXPECT_GT(written, 0);
  EXPECT_LT(written, kFiles * 4096LL) << "bytes written for " << kFiles << " rows";
  // The rows went into the catalog's log; the engine copies them into its file meanwhile, not only
  // as it closes.
  const fs::path file = fs::path(data.path()) / "vorn-test/catalog/catalog.sqlite3";
  for (int i = 0; i < 1000 && fs::file_size(file) < kFiles * 200u; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_GE(fs::file_size(file), kFiles * 200u) << "the rows are in the catalog file";

  const std::string sub = lib / "d7";
  auto nested = payload_of(p->call("catalog_index_walk", {{"paths", {sub}}, {"includeAllFiles", true}}));
  EXPECT_EQ(nested["filesIndexedByRoot"][sub], 100);
  std::map<std::string, std::int64_t> counts;
  const Json roots = payload_of(p->call("catalog_list_roots"))["roots"];
  for (const auto& root : roots)
    counts[root["rootPath"].get<std::string>()] = root["fileCount"].get<std::int64_t>();
  EXPECT_EQ(counts[sub], 100);
  // Every file was indexed once, under one source or the other: 1,500 contents, each twice.
  auto groups = payload_of(p->call("catalog_analyze_duplicates"))["groups"];
  EXPECT_EQ(groups.size(), 1500u);
}

// A first walk (into an empty catalog) answers once its quick hashes are read and writes its rows after;
// the analysis after it works from the walk's files. Its groups are the ones the catalog lists, and
// whatever is asked after it finds the rows and hashes in. A command that changes the catalog in
// between sends the analysis to the catalog.
TEST(OrganizeCatalog, AnAnalysisAfterAFirstWalkAnswersAsTheCatalogListsIt) {
  test_support::TempDir data("organize-data"), learn("organize-data"), changed("organize-data"), lib("organize-first-groups");
  ASSERT_TRUE(data.ok() && learn.ok() && changed.ok() && lib.ok());
  write(lib / "a/x.bin", body('x'));
  fs::create_hard_link(lib / "a/x.bin", lib / "a/x-link.bin");  // a second name, not a copy
  write(lib / "b/x2.bin", body('x'));
  fs::create_symlink(lib / "b/x2.bin", lib / "b/l.bin");  // a link with a shorter name than its file
  write(lib / "c/x3.bin", body('x'));
  write(lib / "b/near.bin", body('y'));  // same size and ends as the copies
  write(lib / "p/1.txt", "pair one");
  write(lib / "q/1.txt", "pair one");
  write(lib / "p/2.txt", "pair two");
  write(lib / "q/2.txt", "pair two");
  write(lib / "alone.bin", std::string(5000, 'z'));
  // The copy in a folder of things to sort later is the older one; the source itself lies under a
  // temporary folder, which does not make every copy in it loose.
  write(lib / "Odd/song.bin", std::string(3000, 's'));
  set_mtime_ns(lib / "Odd/song.bin", mtime_ns(lib / "Odd/song.bin") - 60'000'000'000);
  write(lib / "Albums/song.bin", std::string(3000, 's'));
  // Enough other files that the first walk's rows are still being written when the analysis answers.
  for (int i = 0; i < 3000; ++i) write(lib / ("many/" + std::to_string(i) + ".txt"), std::to_string(i));
  const Json walk = {{"paths", {lib.str()}}, {"includeAllFiles", true}};
  // The second pair's hash, learnt in another catalog, is set aside before this one's first walk.
  std::string pair_hash;
  {
    auto other = organize(learn);
    payload_of(other->call("catalog_index_walk", walk));
    const std::string second_pair = lib / "p/2.txt";
    const Json learnt = payload_of(other->call("catalog_analyze_duplicates"));
    for (const auto& g : learnt["groups"])
      for (const auto& path : g["paths"])
        if (path == second_pair) pair_hash = g["fullHash"];
  }
  ASSERT_EQ(pair_hash.size(), 32u);

  auto p = organize(data);
  payload_of(p->call("catalog_ignore_duplicate", {{"fullHash", pair_hash}}));
  EXPECT_EQ(payload_of(p->call("catalog_index_walk", walk))["filesIndexed"], 3013);
  auto analysed = payload_of(p->call("catalog_analyze_duplicates"));
  EXPECT_EQ(analysed["filesHashed"], 12);  // six names of the same size and ends, both pairs and the songs
  ASSERT_EQ(analysed["groups"].size(), 3u) << analysed.dump();
  for (const auto& g : analysed["groups"])
    if (g["paths"][0] == lib / "Albums/song.bin") {
      EXPECT_EQ(g["recommendedKeepPath"], lib / "Albums/song.bin");
      EXPECT_EQ(g["recommendedKeepReason"], "Kept: in an organised folder, not a loose one.");
    }
  const auto copies = group_paths(analysed["groups"], lib / "b/x2.bin");
  EXPECT_EQ(copies.size(), 3u);
  EXPECT_TRUE(copies.count(lib / "a/x.bin") + copies.count(lib / "a/x-link.bin") == 1) << "one name of the linked file";
  EXPECT_TRUE(copies.count(lib / "b/x2.bin")) << "the file, not the link to it";
  for (const auto& g : analysed["groups"])
    if (g["paths"].size() == 3u) {
      bool linked = false;
      for (const auto& l : g["links"])
        if (l["path"] == lib / "b/l.bin") {
          linked = true;
          EXPECT_EQ(l["linkKind"], "symbolic link") << l;
          EXPECT_EQ(l["linkOf"], lib / "b/x2.bin") << l;
        }
      EXPECT_TRUE(linked) << g;
    }
  EXPECT_EQ(group_paths(analysed["groups"], lib / "p/1.txt"), (std::set<std::string>{lib / "p/1.txt", lib / "q/1.txt"}));
  EXPECT_EQ(analysed["totalReclaimableBytes"], 2 * 200000 + 8 + 3000);
  auto listed = payload_of(p->call("catalog_list_duplicate_groups"));
  EXPECT_EQ(listed["groups"], analysed["groups"]);
  EXPECT_EQ(listed["totalReclaimableBytes"], analysed["totalReclaimableBytes"]);
  auto again = payload_of(p->call("catalog_analyze_duplicates"));
  EXPECT_EQ(again["filesHashed"], 0) << "the hashes were stored";
  EXPECT_EQ(again["groups"], analysed["groups"]);

  auto q = organize(changed);
  payload_of(q->call("catalog_index_walk", walk));
  EXPECT_EQ(payload_of(q->call("catalog_remove_root", {{"rootPath", lib.str()}}))["removed"], true);
  auto after_removal = payload_of(q->call("catalog_analyze_duplicates"));
  EXPECT_TRUE(after_removal["groups"].empty()) << after_removal.dump();
}

// An engine whose input ends right after a first scan (the window closed) writes the walk's rows and
// the analysis's hashes before it goes: the next engine finds the catalog whole.
TEST(OrganizeCatalog, AnEngineClosedRightAfterAFirstScanLeavesItsCatalogWhole) {
  test_support::TempDir data("organize-data"), lib("organize-closed");
  ASSERT_TRUE(data.ok() && lib.ok());
  // Files of sizes no other has (sparse, nothing to read) make an analysis that ends long before the
  // walk's rows are in; long names make the rows slow to write.
  constexpr int kFiles = 20000;
  const std::string name(120, 'n');
  for (int i = 0; i < kFiles; ++i) {
    const std::string path = lib / ("d" + std::to_string(i / 500) + "/" + name + std::to_string(i));
    write(path, "");
    ASSERT_EQ(::truncate(path.c_str(), 1000000 + i), 0);
  }
  write(lib / "x.bin", body('x'));
  write(lib / "y.bin", body('x'));
  const Json walk = {{"paths", {lib.str()}}, {"includeAllFiles", true}};
  {
    auto p = organize(data);
    payload_of(p->call("catalog_index_walk", walk));
    EXPECT_EQ(payload_of(p->call("catalog_analyze_duplicates"))["groups"].size(), 1u);
    p->child().close_stdin();
    EXPECT_EQ(p->child().wait().code, std::optional<int>(0));
  }
  auto again = organize(data);
  const Json roots = payload_of(again->call("catalog_list_roots"))["roots"];
  ASSERT_EQ(roots.size(), 1u);
  EXPECT_EQ(roots[0]["fileCount"], kFiles + 2);
  auto analysed = payload_of(again->call("catalog_analyze_duplicates"));
  EXPECT_EQ(analysed["filesHashed"], 0) << "the full hashes were stored";
  EXPECT_EQ(group_paths(analysed["groups"], lib / "x.bin"), (std::set<std::string>{lib / "x.bin", lib / "y.bin"}));
}

// The file indexes a catalog file holds, of those a rescan and the duplicate analysis read by.
std::set<std::string> file_indexes(const fs::path& file) {
  std::set<std::string> names;
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* q = nullptr;
    sqlite3_prepare_v2(db, "SELECT name FROM sqlite_master WHERE type = 'index' AND name IN ('files_root', 'files_hash')", -1, &q, nullptr);
    while (q && sqlite3_step(q) == SQLITE_ROW) names.insert(reinterpret_cast<const char*>(sqlite3_column_text(q, 0)));
    sqlite3_finalize(q);
  }
  sqlite3_close(db);
  return names;
}

// A first walk into an empty catalog writes its rows without the indexes a rescan and the analysis
// read by, and builds them at its end: an engine killed in between leaves rows without them, which
// the next engine makes as it opens the catalog.
TEST(OrganizeCatalog, RowsAFirstWalkLeftWithoutTheirIndexesGetThemWhenTheCatalogOpens) {
  test_support::TempDir data("organize-data"), lib("organize-killed-walk");
  ASSERT_TRUE(data.ok() && lib.ok());
  write(lib / "x.bin", body('x'));
  write(lib / "y.bin", body('x'));
  write(lib / "z.bin", body('z'));
  for (int i = 0; i < 50; ++i) write(lib / ("more/" + std::to_string(i) + ".txt"), std::to_string(i));
  const fs::path file = fs::path(data.path()) / "vorn-test/catalog/catalog.sqlite3";
  const Json walk = {{"paths", {lib.str()}}, {"includeAllFiles", true}};
  {
    auto p = organize(data);
    EXPECT_EQ(payload_of(p->call("catalog_index_walk", walk))["filesIndexed"], 53);
    EXPECT_EQ(file_indexes(file), (std::set<std::string>{"files_hash", "files_root"})) << "built at the walk's end";
    EXPECT_EQ(p->close_and_wait(), 0);
  }
  make_catalog(file, "DROP INDEX files_root; DROP INDEX files_hash;");
  auto again = organize(data);
  payload_of(again->call("catalog_list_roots"));
  EXPECT_EQ(file_indexes(file), (std::set<std::string>{"files_hash", "files_root"}));
  EXPECT_EQ(payload_of(again->call("catalog_index_walk", walk))["filesIndexed"], 53);
  const Json roots = payload_of(again->call("catalog_list_roots"))["roots"];
  ASSERT_EQ(roots.size(), 1u);
  EXPECT_EQ(roots[0]["fileCount"], 53);
  auto analysed = payload_of(again->call("catalog_analyze_duplicates"));
  EXPECT_EQ(analysed["groups"].size(), 1u) << analysed.dump();
  EXPECT_EQ(group_paths(analysed["groups"], lib / "x.bin"), (std::set<std::string>{lib / "x.bin", lib / "y.bin"}));
}

// The rows of a catalog's files as another connection sees them now (committed, whether in the file
// or still only in its log), read without copying the log into the file.
long long committed_rows(const fs::path& file) {
  long long rows = -1;
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* q = nullptr;
    if (sqlite3_prepare_v2(db, "SELECT COUNT(*) FROM files", -1, &q, nullptr) == SQLITE_OK && sqlite3_step(q) == SQLITE_ROW)
      rows = sqlite3_column_int64(q, 0);
    sqlite3_finalize(q);
  }
  sqlite3_close(db);
  return rows;
}

// A first walk writes its rows in blocks, each committed to the catalog's log, and has the log copied
// into the file only once they are all in: an engine killed after some blocks leaves rows that live in
// the log alone, without their indexes. The next engine reads them, makes the indexes, and a walk
// brings the rest in.
TEST(OrganizeCatalog, AFirstWalkKilledWhileWritingItsRowsIsTakenUpByTheNextEngine) {
  test_support::TempDir data("organize-data"), lib("organize-killed-rows");
  ASSERT_TRUE(data.ok() && lib.ok());
  // Sparse files, two of each size (their quick hashes read, the rows written as they are): more
  // blocks than one.
  constexpr int kFiles = 70000;
  for (int i = 0; i < kFiles; ++i) {
    const std::string path = lib / ("d" + std::to_string(i / 1000) + "/" + std::string(60, 'n') + std::to_string(i));
    write(path, "");
    ASSERT_EQ(::truncate(path.c_str(), 1000000 + i / 2), 0);
  }
  const fs::path file = fs::path(data.path()) / "vorn-test/catalog/catalog.sqlite3";
  const Json walk = {{"paths", {lib.str()}}, {"includeAllFiles", true}};
  long long left = 0;
  {
    auto p = organize(data);
    EXPECT_EQ(payload_of(p->call("catalog_index_walk", walk))["filesIndexed"], kFiles);
    // Killed once the first block is in.
    for (int i = 0; i < 50000 && (left = committed_rows(file)) <= 0; ++i) std::this_thread::sleep_for(std::chrono::microseconds(200));
    ::kill(p->child().pid(), SIGKILL);
    p->child().wait();
  }
  left = committed_rows(file);
  ASSERT_GT(left, 0);
  ASSERT_LT(left, kFiles) << "the engine was killed after its rows were all in";
  EXPECT_TRUE(file_indexes(file).empty()) << "built only once the rows are in";

  auto again = organize(data);
  payload_of(again->call("catalog_list_roots"));
  EXPECT_EQ(file_indexes(file), (std::set<std::string>{"files_hash", "files_root"}));
  EXPECT_EQ(committed_rows(file), left);
  EXPECT_EQ(payload_of(again->call("catalog_index_walk", walk))["filesIndexed"], kFiles);
  const Json roots = payload_of(again->call("catalog_list_roots"))["roots"];
  ASSERT_EQ(roots.size(), 1u);
  EXPECT_EQ(roots[0]["fileCount"], kFiles);
  EXPECT_EQ(committed_rows(file), kFiles);
}

// A second analysis of an unchanged catalog answers without reading, until files change through this
// engine or another one sharing the catalog.
TEST(OrganizeCatalog, AnAnalysisStandsUntilAnEngineChangesTheIndexedFiles) {
  test_support::TempDir data("organize-data"), lib("organize-settled");
  ASSERT_TRUE(data.ok() && lib.ok());
  write(lib / "a.bin", body('x'));
  write(lib / "b.bin", body('x'));
  Json walk = {{"paths", {lib.str()}}, {"includeAllFiles", true}};
  auto p = organize(data);
  payload_of(p->call("catalog_index_walk", walk));
  EXPECT_EQ(payload_of(p->call("catalog_analyze_duplicates"))["filesHashed"], 2);
  auto again = payload_of(p->call("catalog_analyze_duplicates"));
  EXPECT_EQ(again["filesHashed"], 0);
  EXPECT_EQ(group_paths(again["groups"], lib / "a.bin"), (std::set<std::string>{lib / "a.bin", lib / "b.bin"}));

  // Another engine indexes a third copy: this one sees it at its next analysis.
  write(lib / "c.bin", body('x'));
  {
    auto other = organize(data);
    payload_of(other->call("catalog_index_walk", walk));
  }
  auto third = payload_of(p->call("catalog_analyze_duplicates"));
  EXPECT_EQ(third["filesHashed"], 1);
  EXPECT_EQ(group_paths(third["groups"], lib / "a.bin"), (std::set<std::string>{lib / "a.bin", lib / "b.bin", lib / "c.bin"}));

  // A copy removed and a fourth one added, seen by this engine's own walk.
  fs::remove(lib / "b.bin");
  write(lib / "d.bin", body('x'));
  payload_of(p->call("catalog_index_walk", walk));
  auto moved = payload_of(p->call("catalog_analyze_duplicates"));
  EXPECT_EQ(moved["filesHashed"], 1);
  EXPECT_EQ(group_paths(moved["groups"], lib / "a.bin"), (std::set<std::string>{lib / "a.bin", lib / "c.bin", lib / "d.bin"}));
}

// Every indexed row as the catalog file holds it (but for when it was indexed), one text a row.
std::vector<std::string> file_rows(const fs::path& file) {
  std::vector<std::string> out;
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* q = nullptr;
    if (sqlite3_prepare_v2(db, "SELECT path || '|' || size || '|' || mtime_ns || '|' || device || '|' || inode || '|' ||"
                               " quick_hash || '|' || IFNULL(full_hash, '-') FROM files ORDER BY path", -1, &q, nullptr) == SQLITE_OK)
      while (sqlite3_step(q) == SQLITE_ROW) out.push_back(reinterpret_cast<const char*>(sqlite3_column_text(q, 0)));
    sqlite3_finalize(q);
  }
  sqlite3_close(db);
  return out;
}

// An engine started on a catalog rescans it as the engine that made it would have: the same groups
// and answer, the same rows, whatever changed in between (nothing; a new time or size; a file
// replaced by a link to a copy; a group set aside by another engine).
TEST(OrganizeCatalog, ARescanByANewEngineAnswersAsTheRunningEngineDoes) {
  struct Case {
    const char* name;
    std::function<void(const fs::path& lib, const std::vector<test_support::SidecarProcess*>& others)> change;
    std::size_t files_hashed;
  };
  const Case cases[] = {
      {"nothing changed", [](const fs::path&, const auto&) {}, 0},
      {"a copy rewritten in place, same size, new time",
       [](const fs::path& lib, const auto&) {
         const std::int64_t was = mtime_ns(lib / "d.bin");
         { std::fstream(lib / "d.bin", std::ios::in | std::ios::out | std::ios::binary).seekp(100000).put('x'); }
         set_mtime_ns(lib / "d.bin", was + 1000000000);
       },
       1},
      {"a copy grown, same time",
       [](const fs::path& lib, const auto&) {
         const std::int64_t was = mtime_ns(lib / "b.bin");
         { std::ofstream(lib / "b.bin", std::ios::app | std::ios::binary) << "more"; }
         set_mtime_ns(lib / "b.bin", was);
       },
       0},
      {"a copy replaced by a link to another",
       [](const fs::path& lib, const auto&) {
         fs::remove(lib / "c.bin");
         fs::create_symlink(lib / "a.bin", lib / "c.bin");
       },
       1},  // the name is a's now: a new row, read again
      {"a group set aside by another engine",
       [](const fs::path&, const auto& others) {
         for (auto* other : others) {
           auto groups = payload_of(other->call("catalog_list_duplicate_groups"))["groups"];
           ASSERT_EQ(groups.size(), 1u) << groups.dump();
           payload_of(other->call("catalog_ignore_duplicate", {{"fullHash", groups[0]["fullHash"]}}));
         }
       },
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test_support::TempDir running_data("organize-data"), fresh_data("organize-data"), lib("organize-restart");
    ASSERT_TRUE(running_data.ok() && fresh_data.ok() && lib.ok());
    write(lib / "a.bin", body('x'));
    write(lib / "b.bin", body('x'));
    write(lib / "c.bin", body('x'));
    write(lib / "d.bin", body('y'));  // a's size and quick hash, another file
    write(lib / "e.txt", "alone");
    const Json walk = {{"paths", {lib.str()}}, {"includeAllFiles", true}};
    const fs::path fresh_file = fs::path(fresh_data.path()) / "vorn-test/catalog/catalog.sqlite3";
    const fs::path running_file = fs::path(running_data.path()) / "vorn-test/catalog/catalog.sqlite3";
    auto running = organize(running_data);
    payload_of(running->call("catalog_index_walk", walk));
    EXPECT_EQ(payload_of(running->call("catalog_analyze_duplicates"))["filesHashed"], 4);
    Json first;
    {
      auto before = organize(fresh_data);
      payload_of(before->call("catalog_index_walk", walk));
      first = payload_of(before->call("catalog_analyze_duplicates"));
      first["filesHashed"] = 0;
      // What it leaves is the first walk's files (as the changed cases find it), or once it walked
      // again the rows of that walk.
      if (std::string(c.name) == "nothing changed") {
        payload_of(before->call("catalog_index_walk", walk));
        EXPECT_EQ(payload_of(before->call("catalog_analyze_duplicates")), first);
      }
      EXPECT_EQ(before->close_and_wait(), 0);
    }
    {
      auto other_running = organize(running_data), other_fresh = organize(fresh_data);
      c.change(lib.path(), {other_running.get(), other_fresh.get()});
      EXPECT_EQ(other_running->close_and_wait(), 0);
      EXPECT_EQ(other_fresh->close_and_wait(), 0);
    }
    const Json running_walk = payload_of(running->call("catalog_index_walk", walk));
    const Json running_answer = payload_of(running->call("catalog_analyze_duplicates"));
    payload_of(running->call("catalog_list_roots"));  // its hashes are in
    auto fresh = organize(fresh_data);
    const Json fresh_walk = payload_of(fresh->call("catalog_index_walk", walk));
    const Json fresh_answer = payload_of(fresh->call("catalog_analyze_duplicates"));
    payload_of(fresh->call("catalog_list_roots"));
    EXPECT_EQ(fresh_walk["filesIndexed"], running_walk["filesIndexed"]);
    EXPECT_EQ(fresh_answer, running_answer);
    EXPECT_EQ(fresh_answer["filesHashed"], c.files_hashed) << fresh_answer.dump();
    EXPECT_EQ(file_rows(fresh_file), file_rows(running_file));
    if (std::string(c.name) == "nothing changed") EXPECT_EQ(fresh_answer, first);
    else EXPECT_NE(fresh_answer["groups"], first["groups"]) << fresh_answer.dump();
  }
}

// What an engine leaves for the next one stands only while no one changes the files: a row changed
// by another program is seen by the next walk as it is seen without what was left.
TEST(OrganizeCatalog, WhatAnEngineLeftForTheNextIsDroppedOnceAnotherProgramChangesTheCatalog) {
  test_support::TempDir data("organize-data"), lib("organize-outside");
  ASSERT_TRUE(data.ok() && lib.ok());
  write(lib / "a.bin", body('x'));
  write(lib / "b.bin", body('x'));
  const Json walk = {{"paths", {lib.str()}}, {"includeAllFiles", true}};
  const fs::path file = fs::path(data.path()) / "vorn-test/catalog/catalog.sqlite3";
  Json first;
  {
    auto p = organize(data);
    payload_of(p->call("catalog_index_walk", walk));
    first = payload_of(p->call("catalog_analyze_duplicates"));
    EXPECT_EQ(first["filesHashed"], 2);
    EXPECT_EQ(p->close_and_wait(), 0);
  }
  // Another program gives one row another time and drops the other's full hash.
  make_catalog(file, "UPDATE files SET mtime_ns = 1 WHERE path = '" + (lib / "a.bin") +
                         "'; UPDATE files SET full_hash = NULL WHERE path = '" + (lib / "b.bin") + "';");
  auto p = organize(data);
  payload_of(p->call("catalog_index_walk", walk));
  const Json again = payload_of(p->call("catalog_analyze_duplicates"));
  EXPECT_EQ(again["filesHashed"], 2) << again.dump();
  EXPECT_TRUE(again["warnings"].empty()) << again.dump();
  EXPECT_EQ(again["groups"], first["groups"]);
  payload_of(p->call("catalog_list_roots"));
  for (const auto& row : file_rows(file)) EXPECT_EQ(row.find("|1|"), std::string::npos) << row;
}

// What an engine leaves beside the catalog for the next one (its walk's rows, its analysis's answer) is
// taken only as it was left: a file altered or gone, or an answer kept inside the catalog by an older
// version, gives the same answer and rows as the engine that made them.
TEST(OrganizeCatalog, WhatAnEngineLeftBesideTheCatalogIsTakenOnlyAsItWasLeft) {
  auto read_all = [](const fs::path& f) {
    std::ifstream in(f, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  auto replace_in = [&](const fs::path& f, const std::string& from, const std::string& to) {
    std::string bytes = read_all(f);
    const auto at = bytes.find(from);
    ASSERT_NE(at, std::string::npos) << f;
    bytes.replace(at, from.size(), to);
    std::ofstream(f, std::ios::binary | std::ios::trunc) << bytes;
  };
  struct Case {
    const char* name;
    std::function<void(const fs::path& catalog)> change;
  };
  const Case cases[] = {
      {"as it was left", [](const fs::path&) {}},
      {"the answer altered, its length kept", [&](const fs::path& catalog) { replace_in(catalog.string() + ".answer", "b.bin", "q.bin"); }},
      {"the rows altered, their length kept", [&](const fs::path& catalog) { replace_in(catalog.string() + ".rows", "a.bin", "z.bin"); }},
      {"both gone",
       [](const fs::path& catalog) {
         fs::remove(catalog.string() + ".answer");
         fs::remove(catalog.string() + ".rows");
       }},
      {"the answer kept inside the catalog by an older version",
       [&](const fs::path& catalog) {
         std::string answer = read_all(catalog.string() + ".answer");
         fs::remove(catalog.string() + ".answer");
         std::string quoted;
         for (char c : answer) quoted += c == '\'' ? std::string("''") : std::string(1, c);
         make_catalog(catalog, "UPDATE catalog_state SET answer = '" + quoted + "'");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test_support::TempDir data("organize-data"), lib("organize-beside");
    ASSERT_TRUE(data.ok() && lib.ok());
    write(lib / "a.bin", body('x'));
    write(lib / "b.bin", body('x'));
    write(lib / "c.txt", "alone");
    const Json walk = {{"paths", {lib.str()}}, {"includeAllFiles", true}};
    const fs::path catalog = fs::path(data.path()) / "vorn-test/catalog/catalog.sqlite3";
    Json first;
    {
      auto p = organize(data);
      payload_of(p->call("catalog_index_walk", walk));
      first = payload_of(p->call("catalog_analyze_duplicates"));
      ASSERT_EQ(first["filesHashed"], 2);
      first["filesHashed"] = 0;
      payload_of(p->call("catalog_index_walk", walk));  // rows of a walk that found the catalog filled
      EXPECT_EQ(payload_of(p->call("catalog_analyze_duplicates")), first);
      EXPECT_EQ(p->close_and_wait(), 0);
    }
    ASSERT_TRUE(fs::exists(catalog.string() + ".answer") && fs::exists(catalog.string() + ".rows"));
    const auto rows = file_rows(catalog);
    c.change(catalog);
    auto p = organize(data);
    EXPECT_EQ(payload_of(p->call("catalog_index_walk", walk))["filesIndexed"], 3);
    EXPECT_EQ(payload_of(p->call("catalog_analyze_duplicates")), first);
    payload_of(p->call("catalog_list_roots"));
    EXPECT_EQ(file_rows(catalog), rows);
  }
}

TEST(OrganizeCatalog, SearchesFileNamesUnderAFolderInPages) {
  test_support::TempDir data("organize-data"), lib("organize-search");
  ASSERT_TRUE(data.ok() && lib.ok());
  for (const char* rel : {"a/Holiday-1.jpg", "a/holiday-2.jpg", "a/deep/HOLIDAY-3.jpg", "a/100%_done.txt", "a/holidays/x.txt",
                          "a2/holiday-9.jpg"})
    write(lib / rel, rel);
  auto p = organize(data);
  payload_of(p->call("catalog_index_walk", {{"paths", {lib / "a", lib / "a2"}}, {"includeAllFiles", true}}));
  struct Case {
    std::string root, search;
    int offset, limit;
    std::vector<std::string> names;
    int count;
  };
  const Case cases[] = {
      {lib / "a", "holiday", 0, 50, {"Holiday-1.jpg", "HOLIDAY-3.jpg", "holiday-2.jpg"}, 3},  // names only, any case, by path
      {lib / "a", "", 0, 2, {"100%_done.txt", "Holiday-1.jpg"}, 5},                           // a page of everything
      {lib / "a", "", 4, 50, {"x.txt"}, 5},
      {lib / "a", "%", 0, 50, {"100%_done.txt"}, 1},  // "%" and "_" are plain characters
      {lib / "a", "_", 0, 50, {"100%_done.txt"}, 1},
      {lib / "a/", "holiday-9", 0, 50, {}, 0},        // a2 is a sibling, not under a
      {lib / "none", "", 0, 50, {}, 0},
  };
  for (const auto& c : cases) {
    auto found = payload_of(p->call("catalog_search_files", {{"rootPath", c.root}, {"search", c.search}, {"offset", c.offset}, {"limit", c.limit}}));
    std::vector<std::string> names;
    for (const auto& f : found["files"]) names.push_back(f["name"]);
    EXPECT_EQ(names, c.names) << c.root << " / " << c.search;
    EXPECT_EQ(found["count"], c.count) << c.root << " / " << c.search;
  }
  auto one = payload_of(p->call("catalog_search_files", {{"rootPath", lib / "a"}, {"search", "x.txt"}}))["files"][0];
  EXPECT_EQ(one["path"], lib / "a/holidays/x.txt");
  EXPECT_EQ(one["dir"], lib / "a/holidays");
  EXPECT_EQ(one["sizeBytes"], std::string("a/holidays/x.txt").size());
  EXPECT_EQ(p->call("catalog_search_files", {{"rootPath", "photos"}})["error"],
            "Choose a folder to search (an absolute path): photos");
}

TEST(OrganizeCatalog, ADamagedCatalogFileIsSetAsideAndANewOneStarted) {
  test_support::TempDir data("organize-data"), lib("organize-damaged");
  ASSERT_TRUE(data.ok() && lib.ok());
  const fs::path file = fs::path(data.path()) / "vorn-test/catalog/catalog.sqlite3";
  const std::string junk(8192, '\x5a');
  write(file.string(), junk);
  auto p = organize(data);
  auto caps = payload_of(p->call("get_capabilities"));
  ASSERT_TRUE(caps.contains("catalogNotice")) << caps.dump();
  std::string notice = caps["catalogNotice"];
  EXPECT_NE(notice.find("The catalog file was damaged"), std::string::npos) << notice;
  EXPECT_NE(p->stderr_text().find("damaged"), std::string::npos);
  // The old bytes are kept, named in the notice; the new catalog works.
  std::string aside;
  for (const auto& e : fs::directory_iterator(file.parent_path()))
    if (e.path().filename().string().rfind("catalog.sqlite3.damaged-", 0) == 0) aside = e.path().string();
  ASSERT_FALSE(aside.empty());
  EXPECT_NE(notice.find(aside), std::string::npos);
  std::ifstream in(aside, std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), junk);
  write(lib / "f.txt", "x");
  EXPECT_EQ(payload_of(p->call("catalog_index_walk", {{"paths", {lib.str()}}, {"includeAllFiles", true}}))["filesIndexed"], 1);
  EXPECT_EQ(payload_of(p->call("catalog_list_roots"))["roots"].size(), 1u);
  EXPECT_EQ(p->close_and_wait(), 0);

  // Reopened, the new catalog is sound: no second notice, its contents kept.
  auto again = organize(data);
  EXPECT_FALSE(payload_of(again->call("get_capabilities")).contains("catalogNotice"));
  EXPECT_EQ(payload_of(again->call("catalog_list_roots"))["roots"][0]["fileCount"], 1);
}

TEST(OrganizeCatalog, BringsAnOlderCatalogForwardAndRefusesANewerOne) {
  test_support::TempDir data("organize-data"), lib("organize-old");
  ASSERT_TRUE(data.ok() && lib.ok());
  const fs::path file = fs::path(data.path()) / "vorn-test/catalog/catalog.sqlite3";
  write(lib / "a.bin", body('x'));
  write(lib / "b.bin", body('x'));
  // The first catalog format: no version number, no file identity, no full hashes.
  make_catalog(file, "CREATE TABLE roots(id TEXT PRIMARY KEY, label TEXT NOT NULL, root_path TEXT NOT NULL,"
                     " registered_at INTEGER NOT NULL, last_seen_at INTEGER NOT NULL, file_count INTEGER NOT NULL DEFAULT 0,"
                     " last_scan_at INTEGER);"
                     "CREATE TABLE files(path TEXT PRIMARY KEY, root_id TEXT NOT NULL REFERENCES roots(id)"
                     " ON DELETE CASCADE, size INTEGER NOT NULL, mtime_ns INTEGER NOT NULL, quick_hash TEXT NOT NULL,"
                     " indexed_at INTEGER NOT NULL);"
                     "CREATE TABLE scans(id INTEGER PRIMARY KEY AUTOINCREMENT, root_paths TEXT NOT NULL,"
                     " phase TEXT NOT NULL, status TEXT NOT NULL, files_seen INTEGER NOT NULL DEFAULT 0, last_dir TEXT,"
                     " owner_pid INTEGER, started_at INTEGER NOT NULL, finished_at INTEGER);"
                     "INSERT INTO roots VALUES('" + lib.str() + "', 'Old library', '" + lib.str() + "', 1, 1, 2, 1);");
  {
    auto p = organize(data);
    auto roots = payload_of(p->call("catalog_list_roots"))["roots"];
    ASSERT_EQ(roots.size(), 1u);
    EXPECT_EQ(roots[0]["label"], "Old library");
    payload_of(p->call("catalog_index_walk", {{"paths", {lib.str()}}, {"includeAllFiles", true}}));
    EXPECT_EQ(payload_of(p->call("catalog_analyze_duplicates"))["groups"].size(), 1u);
    EXPECT_FALSE(payload_of(p->call("get_capabilities")).contains("catalogNotice"));
    EXPECT_EQ(p->close_and_wait(), 0);
  }

  // A catalog from a later version is left as it is.
  make_catalog(file, "PRAGMA user_version = 99");
  auto p = organize(data);
  auto refused = p->call("catalog_list_roots");
  EXPECT_EQ(refused["ok"], false);
  EXPECT_NE(refused["error"].get<std::string>().find("written by a newer version of Vorn Suite (format 99"), std::string::npos)
      << refused.dump();
  EXPECT_EQ(p->close_and_wait(), 0);
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
  sqlite3_stmt* q = nullptr;
  sqlite3_prepare_v2(db, "SELECT COUNT(*) FROM files", -1, &q, nullptr);
  ASSERT_EQ(sqlite3_step(q), SQLITE_ROW);
  EXPECT_EQ(sqlite3_column_int(q, 0), 2) << "nothing was dropped";
  sqlite3_finalize(q);
  sqlite3_close(db);
}

// Every file under `dir` (links as their target text) and its bytes.
std::map<std::string, std::string> snapshot(const fs::path& dir) {
  std::map<std::string, std::string> files;
  for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator(); ++it) {
    if (it->is_symlink()) files[it->path().string()] = "-> " + fs::read_symlink(it->path()).string();
    else if (it->is_regular_file()) {
      std::ifstream in(it->path(), std::ios::binary);
      files[it->path().string()] = std::string(std::istreambuf_iterator<char>(in), {});
    }
  }
  return files;
}

TEST(OrganizeCatalog, AppliesDuplicateDecisionsThroughAJournalAndRevertsThem) {
  test_support::TempDir data("organize-data"), lib("organize-apply");
  ASSERT_TRUE(data.ok() && lib.ok());
  for (const char* rel : {"a/keep.bin", "b/copy1.bin", "b/copy2.bin"}) write(lib / rel, body('a'));
  for (const char* rel : {"m/keep.bin", "m/copy.bin"}) write(lib / rel, body('m'));
  for (const char* rel : {"d/keep.bin", "d/copy.bin"}) write(lib / rel, body('d'));
  write(lib / "b/changed.bin", body('a'));
  write(lib / "moved/copy.bin", "already here");  // a name the move must not take over
  fs::create_symlink(lib / "a/keep.bin", lib / "b/link-to-keep.bin");
  fs::create_hard_link(lib / "a/keep.bin", lib / "b/second-name.bin");
  auto p = organize(data);
  payload_of(p->call("catalog_index_walk", {{"paths", {lib.str()}}, {"includeAllFiles", true}}));
  write(lib / "b/changed.bin", body('!'));  // edited after it was found
  const auto before = snapshot(lib.path());

  Json clusters = Json::array({
      {{"id", "c1"}, {"memberPaths", {lib / "a/keep.bin", lib / "b/copy1.bin", lib / "b/copy2.bin", lib / "b/changed.bin",
                                      lib / "b/link-to-keep.bin", lib / "b/second-name.bin"}}},
      {{"id", "c2"}, {"memberPaths", {lib / "m/keep.bin", lib / "m/copy.bin"}}},
      {{"id", "c3"}, {"memberPaths", {lib / "d/keep.bin", lib / "d/copy.bin"}}},
      {{"id", "c4"}, {"memberPaths", {lib / "d/keep.bin", lib / "d/copy.bin"}}},
  });
  Json actions = Json::array({
      {{"type", "recycle-others"}, {"clusterId", "c1"}, {"keepPath", lib / "a/keep.bin"}},
      {{"type", "move-others"}, {"clusterId", "c2"}, {"keepPath", lib / "m/keep.bin"}, {"destDir", lib / "moved"}},
      {{"type", "skip"}, {"clusterId", "c3"}},
      {{"type", "delete-others"}, {"clusterId", "c4"}, {"keepPath", lib / "elsewhere.bin"}},  // keeper not in the group
      {{"type", "delete-others"}, {"clusterId", "nope"}, {"keepPath", lib / "d/keep.bin"}},
  });
  auto applied = payload_of(p->call("apply_dedupe", {{"actions", actions}, {"clusters", clusters}}));
  EXPECT_EQ(applied["applied"], 3) << applied.dump();   // two copies to the trash, one moved
  EXPECT_EQ(applied["skipped"], 4) << applied.dump();   // the edited file, the link, the second name, c3
  EXPECT_EQ(applied["failed"], 2) << applied.dump();
  EXPECT_EQ(applied["irreversibleCount"], 0);
  EXPECT_EQ(applied["recoveryErrors"], Json::array({"Changed since it was found, left as it is: " + (lib / "b/changed.bin"),
                                                    "The file to keep is not in its group: " + (lib / "elsewhere.bin"),
                                                    "Unknown action or cluster: delete-others nope"}));
  const fs::path trash = fs::path(data.path()) / "Trash";
  EXPECT_TRUE(fs::exists(trash / "files/copy1.bin") && fs::exists(trash / "files/copy2.bin"));
  std::ifstream info(trash / "info/copy1.bin.trashinfo");
  std::string info_text((std::istreambuf_iterator<char>(info)), {});
  EXPECT_EQ(info_text.rfind("[Trash Info]\nPath=" + (lib / "b/copy1.bin") + "\nDeletionDate=", 0), 0u) << info_text;
  EXPECT_EQ(snapshot(lib / "moved"), (std::map<std::string, std::string>{{lib / "moved/copy (2).bin", body('m')},
                                                                          {lib / "moved/copy.bin", "already here"}}));
  EXPECT_TRUE(fs::exists(lib / "a/keep.bin") && fs::exists(lib / "b/changed.bin") && fs::exists(lib / "b/link-to-keep.bin"));
  EXPECT_TRUE(payload_of(p->call("catalog_search_files", {{"rootPath", lib / "b"}, {"search", "copy"}}))["files"].empty())
      << "the index forgets what went";

  // The journal puts every byte and path back, and a second revert finds nothing left to do.
  std::string journal = applied["undoJournalPath"];
  EXPECT_EQ(journal.rfind((fs::path(data.path()) / "vorn-test/catalog/journals/dedupe-").string(), 0), 0u) << journal;
  auto reverted = payload_of(p->call("revert_apply_journal", {{"journalPath", journal}}));
  EXPECT_EQ(reverted["reverted"], 3) << reverted.dump();
  EXPECT_EQ(reverted["failed"], 0) << reverted.dump();
  EXPECT_EQ(snapshot(lib.path()), before);
  EXPECT_FALSE(fs::exists(trash / "info/copy1.bin.trashinfo"));
  auto again = payload_of(p->call("revert_apply_journal", {{"journalPath", journal}}));
  EXPECT_EQ(again["reverted"], 0);
  EXPECT_EQ(again["skipped"], 3);

  // A permanent delete is counted as such; what it deleted stays deleted.
  auto deleted = payload_of(p->call("apply_dedupe", {{"actions", {{{"type", "delete-others"}, {"clusterId", "c3"}, {"keepPath", lib / "d/keep.bin"}}}},
                                                     {"clusters", clusters}}));
  EXPECT_EQ(deleted["irreversibleCount"], 1);
  EXPECT_FALSE(fs::exists(lib / "d/copy.bin"));
  EXPECT_EQ(payload_of(p->call("revert_apply_journal", {{"journalPath", deleted["undoJournalPath"]}}))["skipped"], 1);

  write(lib / "not-a-journal.jsonl", "{\"op\":\"move\",\"from\":\"/etc/passwd\",\"to\":\"/tmp/x\"}\n");
  EXPECT_EQ(p->call("revert_apply_journal", {{"journalPath", lib / "not-a-journal.jsonl"}})["error"],
            "This file is not an undo journal: " + (lib / "not-a-journal.jsonl"));
}

TEST(OrganizeCatalog, AnApplyKilledMidwayLeavesEveryFileInOnePlaceAndRevertsFully) {
  test_support::TempDir data("organize-data"), lib("organize-killed");
  ASSERT_TRUE(data.ok() && lib.ok());
  Json clusters = Json::array(), actions = Json::array();
  for (int i = 0; i < 1500; ++i) {
    std::string dir = lib / ("g" + std::to_string(i));
    std::string content = "group " + std::to_string(i) + std::string(4000, 'x');
    write(dir + "/keep.bin", content);
    write(dir + "/copy.bin", content);
    clusters.push_back({{"id", i}, {"memberPaths", {dir + "/keep.bin", dir + "/copy.bin"}}});
    actions.push_back({{"type", "move-others"}, {"clusterId", i}, {"keepPath", dir + "/keep.bin"}, {"destDir", dir + "/moved"}});
  }
  const auto before = snapshot(lib.path());
  const fs::path journals = fs::path(data.path()) / "vorn-test/catalog/journals";
  {
    auto p = organize(data);
    ASSERT_TRUE(p->send("a1", "apply_dedupe", {{"actions", actions}, {"clusters", clusters}}));
    // Killed once the first copies have moved.
    for (int i = 0; i < 2000 && !fs::exists(lib / "g2/moved/copy.bin"); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ::kill(p->child().pid(), SIGKILL);
  }
  std::vector<fs::path> found;
  for (const auto& e : fs::directory_iterator(journals))
    if (e.path().extension() == ".jsonl") found.push_back(e.path());
  ASSERT_EQ(found.size(), 1u);
  // Each file is in its old or its new place, never both, never neither.
  int moved = 0;
  for (int i = 0; i < 1500; ++i) {
    std::string dir = lib / ("g" + std::to_string(i));
    bool old_place = fs::exists(dir + "/copy.bin"), new_place = fs::exists(dir + "/moved/copy.bin");
    EXPECT_NE(old_place, new_place) << dir;
    moved += new_place;
  }
  EXPECT_GT(moved, 0);

  auto p = organize(data);
  auto reverted = payload_of(p->call("revert_apply_journal", {{"journalPath", found[0].string()}}));
  EXPECT_EQ(reverted["reverted"], moved) << reverted.dump();
  EXPECT_EQ(reverted["failed"], 0) << reverted.dump();
  EXPECT_EQ(snapshot(lib.path()), before);
}

TEST(OrganizeCatalog, AnApplyStoppedMidwayClosesItsJournalAndRevertsFully) {
  test_support::TempDir data("organize-data"), lib("organize-stopped");
  ASSERT_TRUE(data.ok() && lib.ok());
  const int n = 3000;
  Json actions = Json::array();
  for (int i = 0; i < n; ++i) {
    std::string path = lib / ("in/j" + std::to_string(i) + ".tmp");
    write(path, std::to_string(i));
    actions.push_back({{"type", "move"}, {"path", path}, {"destDir", lib / "held"}});
  }
  const auto before = snapshot(lib.path());
  auto p = organize(data);
  ASSERT_TRUE(p->send("a1", "apply_junk", {{"actions", actions}}));
  for (int i = 0; i < 5000 && !fs::exists(lib / "held/j20.tmp"); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_EQ(payload_of(p->call("cancel_scan", {{"reason", "user requested"}}))["cancelled"], true);
  auto stopped = payload_of(p->response("a1", std::chrono::seconds(60)));
  EXPECT_EQ(stopped["cancelled"], true) << stopped.dump();
  EXPECT_EQ(stopped["failed"], 0) << stopped.dump();
  const int moved = stopped["applied"];
  EXPECT_GT(moved, 0);
  EXPECT_LT(moved, n) << "stopped before the end";
  EXPECT_EQ(moved + stopped["skipped"].get<int>(), n);
  for (int i = 0; i < n; ++i) {
    std::string name = "j" + std::to_string(i) + ".tmp";
    EXPECT_NE(fs::exists(lib / ("in/" + name)), fs::exists(lib / ("held/" + name))) << name;
  }
  // The journal was closed as for a finished apply: nothing for the next start to mend.
  std::ifstream journal(stopped["undoJournalPath"].get<std::string>());
  std::string line, last;
  while (std::getline(journal, line)) last = line;
  EXPECT_TRUE(Json::parse(last, nullptr, false).contains("end")) << last;
  auto reverted = payload_of(p->call("revert_apply_journal", {{"journalPath", stopped["undoJournalPath"]}}));
  EXPECT_EQ(reverted["reverted"], moved) << reverted.dump();
  EXPECT_EQ(snapshot(lib.path()), before);
}

}  // namespace
