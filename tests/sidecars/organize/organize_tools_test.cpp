// The organize engine's detector scan, review catalog and tools over small generated folders: each
// detector's findings, rescans that read nothing again, a cancelled scan continued, inbox pages and
// plans, every apply reverted to the very bytes, crashed applies mended at start, moves to another
// file system, and file names that are not UTF-8.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>
#include <xxhash.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>

#include "common/media_probe.hpp"
#include "organize/media_fact.hpp"
#include "sidecars/engine_checks.hpp"
#include "sidecars/sidecar_process.hpp"
#include "support/made_once.hpp"
#include "support/shell_command.hpp"
#include "support/tag_fixtures.hpp"
#include "support/temp_dir.hpp"

namespace organize_tools_test {

using Json = nlohmann::json;
namespace fs = std::filesystem;
using test_support::error_of;
using test_support::ok_payload;

std::unique_ptr<test_support::SidecarProcess> engine(const test_support::TempDir& data) {
  return test_support::start_engine("vorn-organize-sidecar", data.str());
}

void put(const std::string& path, const std::string& bytes) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

// A file last written two days ago (an unfinished download given up on, not one under way).
void stale(const std::string& path) { fs::last_write_time(path, fs::file_time_type::clock::now() - std::chrono::hours(48)); }

std::string bytes_of(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// An audio file made by ffmpeg from a lavfi graph (`graph` gives mono audio), with optional tags.
void audio(const std::string& path, const std::string& graph, const std::string& codec = "flac",
           const std::string& tags = "") {
  fs::create_directories(fs::path(path).parent_path());
  std::string cmd = "ffmpeg -hide_banner -loglevel error -y -f lavfi -i '" + graph + "' " + tags + " -c:a " + codec + " {out}";
  ASSERT_TRUE(test_support::made_once(cmd, path)) << cmd;
}

// A tone of `seconds` at `amplitude` between `lead` and `trail` seconds of silence.
std::string tone(double seconds, double amplitude = 0.1) {
  return "aevalsrc=" + std::to_string(amplitude) + "*sin(2*PI*997*t):d=" + std::to_string(seconds);
}
std::string edged(double lead, double seconds, double trail, double amplitude = 0.1) {
  return "aevalsrc=0:d=" + std::to_string(lead) + "[a];" + tone(seconds, amplitude) + "[b];aevalsrc=0:d=" + std::to_string(trail) +
         "[c];[a][b][c]concat=n=3:v=0:a=1";
}

// Every file under `dir` and its bytes.
std::map<std::string, std::string> tree(const fs::path& dir) {
  std::map<std::string, std::string> files;
  for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator(); ++it)
    if (it->is_regular_file()) files[it->path().string()] = bytes_of(it->path().string());
  return files;
}

// The entry of a finding list for a path.
Json by_path(const Json& list, const std::string& path) {
  for (const auto& e : list)
    if (e.value("path", "") == path) return e;
  return nullptr;
}

const Json kAll = {{"dedupe", true}, {"junk", true}, {"loudness", true}, {"trimSilence", true}, {"metadata", true}, {"rename", true}};

Json scan(test_support::SidecarProcess& p, const std::string& root, const Json& categories = kAll) {
  return ok_payload(p.call("scan_folder", {{"paths", {root}}, {"recursive", true}, {"includeAllFiles", true},
                                           {"maxFiles", 1000}, {"categories", categories}}, std::chrono::seconds(120)));
}

TEST(OrganizeTools, AScanFindsDuplicatesJunkLoudnessEdgesAndTagsAndARescanReadsNothingAgain) {
  test_support::TempDir data("organize-data"), lib("organize-scan");
  ASSERT_TRUE(data.ok() && lib.ok());
  const std::string song = lib / "Band - Album (2001)/05 - Band - Song.flac";
  audio(song, edged(1.0, 3.0, 1.5));
  fs::create_directories(lib / "spare");
  fs::copy_file(song, lib / "spare/Song - Copy.flac");
  audio(lib / "plain.flac", tone(4));
  audio(lib / "silent.flac", "aevalsrc=0:d=2");
  audio(lib / "blip.flac", "sine=f=997:d=0.3");
  audio(lib / "tagged.mp3", "sine=f=440:d=2", "libmp3lame", "-metadata title='  Spaced  Out ' -metadata artist=Someone");
  put(lib / "junk/Thumbs.db", "thumbs");
  put(lib / "junk/empty.txt", "");
  put(lib / "junk/._resource", "fork");
  put(lib / "junk/broken.mp3", std::string(5000, '\x11'));
  put(lib / "notes.txt", "not junk");

  auto p = engine(data);
  auto r = scan(*p, lib.str());
  EXPECT_EQ(r["filesScanned"], 11);
  EXPECT_TRUE(r["warnings"].empty()) << r["warnings"];

  ASSERT_EQ(r["clusters"].size(), 1u) << r["clusters"];
  const auto& cluster = r["clusters"][0];
  EXPECT_EQ(cluster["strategy"], "exact-hash");
  EXPECT_EQ(cluster["members"][cluster["recommendedKeepIndex"].get<int>()]["path"], song) << "the copy's name gives it away";

  const std::map<std::string, std::string> junk = {
      {lib / "junk/Thumbs.db", "system thumbnail or folder settings file"},
      {lib / "junk/empty.txt", "empty file"},
      {lib / "junk/._resource", "resource-fork companion file"},
      {lib / "junk/broken.mp3", "unreadable or damaged media"},
      {lib / "silent.flac", "silent audio"},
      {lib / "blip.flac", "very short audio"},
  };
  EXPECT_EQ(r["junk"].size(), junk.size()) << r["junk"];
  for (const auto& [path, reason] : junk) {
    Json f = by_path(r["junk"], path);
    ASSERT_FALSE(f.is_null()) << path;
    EXPECT_EQ(f["reasons"][0], reason) << path;
    EXPECT_GT(f["confidence"].get<double>(), 0.5) << path;
  }

  // A 997 Hz sine at a tenth of full scale, one channel: -23 LUFS by the standard's own reference.
  Json plain = by_path(r["loudness"], lib / "plain.flac");
  EXPECT_NEAR(plain["integratedLufs"].get<double>(), -23.0, 0.5) << plain;
  EXPECT_NEAR(plain["truePeakDbtp"].get<double>(), -20.0, 0.5) << plain;
  EXPECT_TRUE(by_path(r["loudness"], lib / "silent.flac")["integratedLufs"].is_null());

  struct Edge {
    std::string path;
    double leading, trailing;
    bool trim;
  };
  for (const Edge& e : {Edge{song, 1.0, 1.5, true}, Edge{lib / "plain.flac", 0, 0, false}, Edge{lib / "silent.flac", 2.0, 2.0, false}}) {
    Json t = by_path(r["trimSilence"], e.path);
    EXPECT_NEAR(t["leadingSec"].get<double>(), e.leading, 0.1) << t;
    EXPECT_NEAR(t["trailingSec"].get<double>(), e.trailing, 0.1) << t;
    EXPECT_EQ(t["shouldTrim"], e.trim) << t;
  }

  std::map<std::string, std::string> proposed;
  const Json song_proposal = by_path(r["metadataProposals"], song);
  for (const auto& d : song_proposal["diffs"]) proposed[d["field"]] = d["proposed"];
  EXPECT_EQ(proposed, (std::map<std::string, std::string>{
                          {"title", "Song"}, {"artist", "Band"}, {"album", "Album"}, {"trackNumber", "5"}, {"year", "2001"}}));
  EXPECT_EQ(song_proposal["meanConfidence"], 0.67) << song_proposal;  // (0.8 + 0.7 + 0.5 + 0.75 + 0.6) / 5
  for (const auto& d : song_proposal["diffs"]) {
    EXPECT_TRUE(d["current"].is_null()) << d;
    // Every value of this file is a guess from its name or folder: it starts unticked in the tool.
    EXPECT_EQ(d.size(), 6u) << d;  // field, current, proposed, confidence, reason, guess
    EXPECT_EQ(d.value("guess", false), true) << d;
    EXPECT_FALSE(d["reason"].get<std::string>().empty()) << d;
  }
  EXPECT_EQ(song_proposal.size(), 4u) << song_proposal;  // path, diffs, meanConfidence, warnings
  Json spaced = by_path(r["metadataProposals"], lib / "tagged.mp3")["diffs"][0];
  EXPECT_EQ(spaced["current"], "  Spaced  Out ");
  EXPECT_EQ(spaced["proposed"], "Spaced Out");
  EXPECT_FALSE(spaced.contains("guess")) << spaced;  // a tidy of the file's own value

  // Unchanged files are not read again: an unreadable one still answers what was learnt of it.
  ::chmod((lib / "plain.flac").c_str(), 0);
  auto again = scan(*p, lib.str());
  ::chmod((lib / "plain.flac").c_str(), 0644);
  EXPECT_EQ(by_path(again["loudness"], lib / "plain.flac"), plain);
  for (const char* key : {"clusters", "junk", "loudness", "trimSilence", "metadataProposals"}) EXPECT_EQ(again[key], r[key]) << key;
}

// Album and year proposals come from each file's own folder, also when the files of several folders
// come one after another in a scan.
TEST(OrganizeTools, MetadataFromFolderNamesFollowsEachFilesOwnFolder) {
  test_support::TempDir data("organize-data"), lib("organize-folders");
  ASSERT_TRUE(data.ok() && lib.ok());
  const std::string sample = lib / "sample.wav";
  audio(sample, "sine=f=440:d=0.2", "pcm_s16le");
  const std::map<std::string, std::pair<std::string, std::string>> folders = {
      {"Band - First (1999)", {"First", "1999"}}, {"Second", {"Second", ""}}, {"Third [2004]", {"Third", "2004"}}};
  for (int k = 1; k <= 4; ++k)
    for (const auto& [folder, _] : folders) {
      fs::create_directories(lib / folder);
      fs::copy_file(sample, fs::path(lib / folder) / ("0" + std::to_string(k) + " - Band - Take.wav"));
    }
  fs::remove(sample);
  auto p = engine(data);
  const Json r = scan(*p, lib.str(), {{"metadata", true}});
  ASSERT_EQ(r["metadataProposals"].size(), 4 * folders.size()) << r["metadataProposals"];
  for (const auto& proposal : r["metadataProposals"]) {
    const std::string folder = fs::path(proposal["path"].get<std::string>()).parent_path().filename().string();
    std::map<std::string, std::string> proposed;
    for (const auto& d : proposal["diffs"]) proposed[d["field"]] = d["proposed"];
    EXPECT_EQ(proposed["album"], folders.at(folder).first) << proposal;
    EXPECT_EQ(proposed.count("year") ? proposed["year"] : "", folders.at(folder).second) << proposal;
  }
}

// A WAV of plain samples gets its header fact from its first bytes; it is the fact libavformat's own
// reading of the file gives. WAVs with more in them (the extensible format chunk of more than 16 bits
// or 2 channels, tags in a LIST chunk) are read by libavformat, and keep their tags.
TEST(OrganizeTools, APlainWavsHeaderFactIsTheOneLibavformatsReadingGives) {
  test_support::TempDir lib("organize-wav-facts");
  ASSERT_TRUE(lib.ok());
  struct Case {
    std::string graph, codec;
    bool plain;
  };
  const std::string untagged = "-map_metadata -1 -fflags +bitexact -flags:a +bitexact";
  const std::map<std::string, Case> cases = {
      {"mono16.wav", {"sine=f=440:sample_rate=44100:d=0.0333", "pcm_s16le", true}},
      {"stereo16.wav", {"sine=sample_rate=48000:d=1.3,pan=stereo|c0=c0|c1=c0", "pcm_s16le", true}},
      {"eight.wav", {"sine=sample_rate=8000:d=2.25", "pcm_u8", true}},
      {"s24.wav", {"sine=sample_rate=48000:d=1.3", "pcm_s24le", false}},
      {"float.wav", {"sine=sample_rate=96000:d=0.7", "pcm_f32le", false}},
      {"six.wav", {"sine=d=0.4,pan=5.1|c0=c0|c1=c0|c2=c0|c3=c0|c4=c0|c5=c0", "pcm_s16le", false}},
  };
  for (const auto& [name, c] : cases) audio(lib / name, c.graph, c.codec, untagged);
  audio(lib / "tagged.wav", "sine=d=0.5", "pcm_s16le", "-metadata title=Kick -metadata artist=Someone");
  for (const auto& entry : fs::directory_iterator(lib.path())) {
    const std::string path = entry.path().string(), name = entry.path().filename().string();
    EXPECT_EQ(organize::probe_fact(path, nullptr), organize::media_fact(sidecar::probe_media(path))) << name;
    EXPECT_EQ(std::holds_alternative<sidecar::PlainWav>(sidecar::probe_by_signature(path)), cases.count(name) && cases.at(name).plain) << name;
  }
  EXPECT_EQ(organize::probe_fact(lib / "tagged.wav", nullptr)["tags"]["title"], "Kick");
}

// A track number is one to three digits, then spaces and at most one of - . _ ) (at least one space in
// all) before the rest of the name; anything else is part of the title.
TEST(OrganizeTools, TrackNumbersAreTakenOnlyFromTheStartOfANameThatSetsThemApart) {
  test_support::TempDir data("organize-data"), lib("organize-numbers");
  ASSERT_TRUE(data.ok() && lib.ok());
  const std::string sample = lib / "sample.wav";
  audio(sample, "sine=f=440:d=0.2", "pcm_s16le");
  // name -> {track number proposed, title proposed}
  const std::map<std::string, std::pair<std::string, std::string>> cases = {
      {"07 - Band - Take", {"7", "Take"}}, {"07. Take", {"7", "Take"}},     {"7 Take", {"7", "Take"}},
      {"99)  Take", {"99", "Take"}},       {"5  . Take", {"5", "Take"}},    {"12 -Take", {"12", "-Take"}},
      {"10 .Take", {"10", ".Take"}},       {"3 - ", {"3", "-"}},            {"4\nTake", {"4", "Take"}},
      {"007_Take", {"", "007 Take"}},      {"1234 Take", {"", "1234 Take"}}, {"12-Take", {"", "12-Take"}},
      {"2024Take", {"", "2024Take"}},      {"05", {"", "05"}}};
  for (const auto& [name, _] : cases) fs::copy_file(sample, lib / (name + ".wav"));
  fs::remove(sample);
  auto p = engine(data);
  const Json r = scan(*p, lib.str(), {{"metadata", true}});
  ASSERT_EQ(r["metadataProposals"].size(), cases.size()) << r["metadataProposals"];
  for (const auto& proposal : r["metadataProposals"]) {
    const std::string stem = fs::path(proposal["path"].get<std::string>()).stem().string();
    std::map<std::string, std::string> proposed;
    for (const auto& d : proposal["diffs"]) proposed[d["field"]] = d["proposed"];
    ASSERT_TRUE(cases.count(stem)) << stem;
    EXPECT_EQ(proposed.count("trackNumber") ? proposed["trackNumber"] : "", cases.at(stem).first) << stem;
    EXPECT_EQ(proposed["title"], cases.at(stem).second) << stem;
  }
}

TEST(OrganizeTools, ACancelledScanIsListedAndContinuesToTheUninterruptedResult) {
  test_support::TempDir data("organize-data"), other("organize-data2"), lib("organize-cancel");
  ASSERT_TRUE(data.ok() && other.ok() && lib.ok());
  audio(lib / "t0.flac", edged(0.6, 3, 0.6));
  for (int i = 1; i < 12; ++i) fs::copy_file(lib / "t0.flac", lib / ("t" + std::to_string(i) + ".flac"));
  const Json cats = {{"dedupe", true}, {"loudness", true}, {"trimSilence", true}};
  Json whole;
  {
    auto ref = engine(other);
    whole = scan(*ref, lib.str(), cats);
  }
  auto p = engine(data);
  ASSERT_TRUE(p->send("s1", "scan_folder", {{"paths", {lib.str()}}, {"includeAllFiles", true}, {"maxFiles", 100}, {"categories", cats}}));
  p->wait_for([](const Json& j) { return j.value("event", "") == "scan-progress" && j["payload"]["phase"] == "loudness"; });
  ok_payload(p->call("cancel_scan", {{"reason", "user requested"}}));
  auto cut = ok_payload(p->response("s1", std::chrono::seconds(60)));
  ASSERT_FALSE(cut["warnings"].empty());
  EXPECT_NE(cut["warnings"].back().get<std::string>().find("cancel"), std::string::npos) << cut["warnings"];
  auto listed = ok_payload(p->call("catalog_list_scans", {{"resumableOnly", true}}))["scans"];
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0]["id"], cut["scanId"]);
  EXPECT_EQ(listed[0]["phase"], "loudness");

  auto resumed = ok_payload(p->call("scan_folder", {{"paths", {lib.str()}}, {"includeAllFiles", true}, {"maxFiles", 100},
                                                    {"categories", cats}, {"continueScanId", cut["scanId"]}},
                                    std::chrono::seconds(120)));
  for (const char* key : {"clusters", "loudness", "trimSilence", "files"}) EXPECT_EQ(resumed[key], whole[key]) << key;
  EXPECT_TRUE(ok_payload(p->call("catalog_list_scans", {{"resumableOnly", true}}))["scans"].empty());
}

TEST(OrganizeTools, TheReviewKeepsOpenFindingsPagesTheInboxAndPlansArchiveMoves) {
  test_support::TempDir data("organize-data"), lib("organize-review"), archive("organize-archive");
  ASSERT_TRUE(data.ok() && lib.ok() && archive.ok());
  put(lib / "mine/a.txt", "same");
  put(lib / "mine/b.txt", "same");
  put(lib / "theirs/keep.txt", "kept");
  put(lib / "theirs/Thumbs.db", "x");
  put(lib / "mine/old.bak", "b");
  auto p = engine(data);
  auto r = scan(*p, lib.str(), {{"dedupe", true}, {"junk", true}});
  ok_payload(p->call("catalog_index_scan", {{"paths", {lib.str()}}, {"scanResult", r}, {"merge", false}, {"includeRename", true}}));
  auto review = ok_payload(p->call("catalog_hydrate_review", {{"status", "open"}}));
  EXPECT_EQ(review["fromCatalog"], true);
  EXPECT_EQ(review["counts"], (Json{{"inbox", 3}, {"dedupe", 1}, {"junk", 2}, {"loudness", 0}, {"trimSilence", 0}, {"metadata", 0}, {"rename", 5}}));
  EXPECT_EQ(review["clusters"], r["clusters"]);
  EXPECT_EQ(review["junk"], r["junk"]);

  const auto& members = r["clusters"][0]["members"];
  const int keep_index = r["clusters"][0]["recommendedKeepIndex"];
  const std::string keep_member = members[keep_index]["path"], loser = members[1 - keep_index]["path"];
  struct Page {
    Json filter;
    std::vector<std::string> paths;
    int total;
  };
  const Page pages[] = {
      {{{"kinds", {"exact_duplicate"}}}, {loser}, 1},
      {{{"kinds", {"junk"}}}, {lib / "mine/old.bak", lib / "theirs/Thumbs.db"}, 2},
      {{{"proposedActions", {"review"}}}, {lib / "mine/old.bak"}, 1},  // a low-confidence finding is an outlier
      {{{"rootFilter", lib / "theirs"}}, {lib / "theirs/Thumbs.db"}, 1},
      {{{"limit", 1}, {"offset", 1}}, {lib / "mine/old.bak"}, 3},
  };
  std::string loser_id;
  for (const auto& page : pages) {
    Json payload = page.filter;
    payload["status"] = "open";
    auto got = ok_payload(p->call("catalog_list_inbox", payload));
    std::vector<std::string> paths;
    for (const auto& item : got["items"]) {
      paths.push_back(item["sourcePath"]);
      if (item["kind"] == "exact_duplicate") loser_id = item["id"];
    }
    EXPECT_EQ(paths, page.paths) << page.filter;
    EXPECT_EQ(got["total"], page.total) << page.filter;
  }

  // Kept files are filed by the template; a file no person rule covers goes to the outlier folder.
  Json organize = {{"archiveRoot", archive / "lib"}, {"archiveTemplate", "{person}/{mediaKind}/{name}.{ext}"},
                   {"outlierRoot", archive / "outliers"}, {"personMap", {{lib / "mine", "Ann/../x"}}}};
  auto plan = ok_payload(p->call("catalog_build_plan", {{"includeKinds", {"junk"}}, {"organize", organize}, {"includeOrganizeKeepers", true}}));
  std::map<std::string, std::pair<std::string, std::string>> rows;  // id -> (action, destination)
  for (const auto& row : plan["rows"]) rows[row["id"]] = {row["action"], row.value("destinationPath", "")};
  EXPECT_EQ(rows.at("keeper:" + keep_member), std::make_pair(std::string("move"), archive / ("lib/Ann_.._x/Documents/" + fs::path(keep_member).stem().string() + ".txt")))
      << "a person label never adds or climbs a folder level";
  EXPECT_EQ(rows.at("keeper:" + (lib / "theirs/keep.txt")), std::make_pair(std::string("review"), archive / "outliers/keep.txt"));
  EXPECT_EQ(plan["summary"]["total"], plan["rows"].size());
  EXPECT_EQ(plan["summary"]["byAction"], (Json{{"move", 1}, {"recycle", 1}, {"review", 2}}));  // junk: recycle and an outlier

  // Marked applied, a finding leaves the inbox and its cluster; a scan merged in replaces per path only.
  ok_payload(p->call("catalog_mark_applied", {{"itemIds", {loser_id}}, {"appliedPaths", {lib / "theirs/Thumbs.db"}}}));
  auto after = ok_payload(p->call("catalog_hydrate_review", {{"status", "open"}}));
  EXPECT_EQ(after["counts"]["inbox"], 1);
  EXPECT_TRUE(after["clusters"].empty());
  Json extra = {{"files", Json::array()}, {"junk", {{{"path", lib / "new.tmp"}, {"kind", "other"}, {"sizeBytes", 1}, {"confidence", 0.75}, {"reasons", {"unfinished or temporary file"}}}}}};
  ok_payload(p->call("catalog_index_scan", {{"paths", {lib.str()}}, {"scanResult", extra}, {"merge", true}, {"includeRename", false}}));
  EXPECT_EQ(ok_payload(p->call("catalog_hydrate_review", {{"status", "open"}}))["counts"]["junk"], 2);
  ok_payload(p->call("catalog_index_scan", {{"paths", {lib.str()}}, {"scanResult", extra}, {"merge", false}, {"includeRename", false}}));
  auto replaced = ok_payload(p->call("catalog_hydrate_review", {{"status", "open"}}));
  EXPECT_EQ(replaced["counts"]["junk"], 1);
  EXPECT_EQ(replaced["counts"]["rename"], 0);
  EXPECT_NE(error_of(p->call("catalog_index_scan", {{"paths", {lib.str()}}, {"scanResult", "x"}})).find("scanResult"), std::string::npos);
  // Removing the source removes its review items too.
  EXPECT_EQ(ok_payload(p->call("catalog_remove_root", {{"rootPath", lib.str()}}))["removed"], true);
  EXPECT_EQ(ok_payload(p->call("catalog_hydrate_review", {{"status", "open"}}))["fromCatalog"], false);
}

TEST(OrganizeTools, EveryApplyIsJournaledAndItsRevertGivesBackEveryByteAndPath) {
  test_support::TempDir data("organize-data"), lib("organize-apply2"), journals("organize-journals");
  ASSERT_TRUE(data.ok() && lib.ok() && journals.ok());
  audio(lib / "loud/a.flac", tone(3));
  audio(lib / "loud/b.mp3", tone(3), "libmp3lame");
  audio(lib / "edges/c.flac", edged(1.0, 2.0, 1.0));
  audio(lib / "tags/d.flac", "sine=f=440:d=1", "flac", "-metadata title=Old");
  put(lib / "junk/j1.tmp", "1");
  put(lib / "junk/j2.tmp", "2");
  put(lib / "junk/j3.tmp", "3");
  put(lib / "move/m.txt", "move me");
  auto p = engine(data);
  const auto before = tree(lib.path());
  const std::string base = journals.str();

  struct Case {
    std::string command;
    Json payload;
    std::function<void()> check;  // what the apply did
  };
  const Case cases[] = {
      {"apply_loudness", {{"plan", {{"reencode", false}, {"writeReplayGain", true}, {"target", "streaming"}, {"targetLufs", -14}, {"paths", {lib / "loud/a.flac"}}}}},
       [&] { EXPECT_NE(bytes_of(lib / "loud/a.flac"), before.at(lib / "loud/a.flac")); }},
      {"apply_loudness", {{"plan", {{"reencode", true}, {"writeReplayGain", false}, {"target", "streaming"}, {"targetLufs", -16}, {"paths", {lib / "loud/b.mp3"}}}}},
       [&] {
         // The original waits for the undo in the journal's folder, not beside the track.
         std::set<std::string> loud;
         for (const auto& f : fs::directory_iterator(lib / "loud")) loud.insert(f.path().filename().string());
         EXPECT_EQ(loud, (std::set<std::string>{"a.flac", "b.mp3"}));
         auto m = scan(*p, lib / "loud", {{"loudness", true}});
         EXPECT_NEAR(by_path(m["loudness"], lib / "loud/b.mp3")["integratedLufs"].get<double>(), -16, 1.0);
       }},
      {"apply_trim_silence", {{"plan", {{"paths", {lib / "edges/c.flac"}}}}},
       [&] {
         auto m = scan(*p, lib / "edges", {{"trimSilence", true}});
         Json t = by_path(m["trimSilence"], lib / "edges/c.trimmed.flac");
         EXPECT_EQ(t["shouldTrim"], false) << m;
       }},
      {"apply_metadata_fixes", {{"fixes", {{{"path", lib / "tags/d.flac"}, {"fields", {{"title", "New"}, {"trackNumber", "7"}, {"album", nullptr}}}}}}},
       [&] {
         auto m = scan(*p, lib / "tags", {{"metadata", true}});
         ASSERT_EQ(m["metadataProposals"].size(), 1u) << m;
         const auto& diffs = m["metadataProposals"][0]["diffs"];  // only the album, now empty, is proposed from the folder
         ASSERT_EQ(diffs.size(), 1u) << diffs;
         EXPECT_EQ(diffs[0]["field"], "album");
       }},
      {"apply_rename", {{"rows", {{{"inputPath", lib / "move/m.txt"}, {"outputPath", lib / "renamed/deep/m2.txt"}, {"changed", true}},
                                 {{"inputPath", lib / "junk/j1.tmp"}, {"outputPath", lib / "x.tmp"}, {"changed", true}, {"warning", "skip me"}}}}},
       [&] { EXPECT_EQ(bytes_of(lib / "renamed/deep/m2.txt"), "move me"); }},
      {"apply_junk", {{"actions", {{{"type", "recycle"}, {"path", lib / "junk/j1.tmp"}},
                                   {{"type", "move"}, {"path", lib / "junk/j2.tmp"}, {"destDir", lib / "held"}},
                                   {{"type", "skip"}, {"path", lib / "junk/j3.tmp"}}}}},
       [&] { EXPECT_TRUE(fs::exists(lib / "held/j2.tmp") && !fs::exists(lib / "junk/j1.tmp") && fs::exists(lib / "junk/j3.tmp")); }},
      {"catalog_apply_plan", {{"moves", {{{"sourcePath", lib / "junk/j3.tmp"}, {"destinationPath", lib / "filed/j3.tmp"}, {"itemId", "9"}},
                                         {{"sourcePath", lib / "tags/d.flac"}, {"destinationPath", lib / "loud/a.flac"}}}}},
       [&] { EXPECT_EQ(bytes_of(lib / "filed/j3.tmp"), "3"); }},
  };
  std::vector<std::string> undo;
  for (const auto& c : cases) {
    Json payload = c.payload;
    payload["journalBaseDir"] = base;
    auto done = ok_payload(p->call(c.command, payload, std::chrono::seconds(60)));
    int ok = done.contains("ok") ? done["ok"].get<int>() : done["applied"].get<int>();
    EXPECT_GE(ok, 1) << c.command << done;
    std::string journal = done["undoJournalPath"];
    EXPECT_EQ(journal.rfind(base + "/", 0), 0u) << journal;
    undo.push_back(journal);
    c.check();
  }
  EXPECT_TRUE(fs::exists(lib / "tags/d.flac")) << "a move never replaces a file";
  EXPECT_EQ(ok_payload(p->call("list_undo_journals"))["journals"].size(), undo.size());
  for (auto it = undo.rbegin(); it != undo.rend(); ++it) {
    auto back = ok_payload(p->call("revert_apply_journal", {{"journalPath", *it}}));
    EXPECT_EQ(back["failed"], 0) << *it << back;
  }
  EXPECT_EQ(tree(lib.path()), before);
  // Every apply undone: none is offered any more, and no copy kept for an undo is left behind.
  EXPECT_EQ(ok_payload(p->call("list_undo_journals"))["journals"], Json::array());
  for (const auto& f : fs::directory_iterator(base)) EXPECT_FALSE(f.is_directory()) << f.path();
}

TEST(OrganizeTools, AnApplyDoneJustBeforeTheEngineWasKilledIsOfferedForUndoAtTheNextStart) {
  test_support::TempDir data("organize-data"), lib("organize-killed-tags");
  ASSERT_TRUE(data.ok() && lib.ok());
  const std::string song = lib / "Sounds/track.flac";
  audio(song, "sine=f=440:d=1", "flac", "-metadata title=Old");
  const std::string before = bytes_of(song);
  Json applied;
  {
    auto p = engine(data);
    auto r = scan(*p, lib.str(), {{"metadata", true}});
    ok_payload(p->call("catalog_index_scan", {{"paths", {lib.str()}}, {"scanResult", r}, {"merge", false}, {"includeRename", false}}));
    ASSERT_EQ(ok_payload(p->call("catalog_hydrate_review", {{"status", "open"}}))["metadataProposals"].size(), 1u);
    applied = ok_payload(p->call("apply_metadata_fixes", {{"fixes", {{{"path", song}, {"fields", {{"album", "Sounds"}}}}}}}));
    ASSERT_EQ(applied["ok"], 1) << applied;
    ::kill(p->child().pid(), SIGKILL);  // before the page could mark anything
  }
  ASSERT_NE(bytes_of(song), before);
  auto p = engine(data);
  // The review does not offer what was written again; the tool offers its undo.
  EXPECT_EQ(ok_payload(p->call("catalog_hydrate_review", {{"status", "open"}}))["metadataProposals"], Json::array());
  auto offered = ok_payload(p->call("list_undo_journals", {{"kind", "metadata"}}))["journals"];
  ASSERT_EQ(offered.size(), 1u) << offered;
  EXPECT_EQ(offered[0]["journalPath"], applied["undoJournalPath"]);
  EXPECT_EQ(offered[0]["changes"], 1);
  EXPECT_EQ(ok_payload(p->call("list_undo_journals", {{"kind", "rename"}}))["journals"], Json::array());
  auto back = ok_payload(p->call("revert_apply_journal", {{"journalPath", offered[0]["journalPath"]}}));
  EXPECT_EQ(back["reverted"], 1) << back;
  EXPECT_EQ(bytes_of(song), before);
  EXPECT_EQ(ok_payload(p->call("catalog_hydrate_review", {{"status", "open"}}))["metadataProposals"].size(), 1u);
  EXPECT_EQ(ok_payload(p->call("list_undo_journals"))["journals"], Json::array());
}

TEST(OrganizeTools, OldUndoJournalsAndTheirCopiesArePrunedAtStart) {
  test_support::TempDir data("organize-data");
  ASSERT_TRUE(data.ok());
  const fs::path home = fs::path(data.path()) / "vorn-test/catalog/journals";
  const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  const std::int64_t day = 24LL * 3600 * 1000;
  // Two applies kept for undo: one of 40 days ago and one of yesterday, each with a copy of its file.
  for (auto [name, age] : {std::pair{"old", 40 * day}, std::pair{"recent", day}}) {
    const std::string journal = (home / (std::string(name) + ".jsonl")).string();
    put(journal, Json{{"journal", "vorn-apply-journal"}, {"kind", "metadata"}, {"createdAt", now - age}}.dump() + "\n" +
                     Json{{"op", "tags"}, {"path", "/nowhere/a.flac"}, {"before", Json::object()}, {"after", Json::object()}}.dump() + "\n" +
                     Json{{"end", true}}.dump() + "\n");
    put((home / (std::string(name) + ".files/1.flac")).string(), std::string(1000, 'x'));
    put((home / "applied" / (std::string(name) + ".json")).string(), Json{{"journal", journal}, {"kind", "metadata"}, {"createdAt", now - age}}.dump());
  }
  auto p = engine(data);
  auto offered = ok_payload(p->call("list_undo_journals"))["journals"];
  ASSERT_EQ(offered.size(), 1u) << offered;
  EXPECT_EQ(offered[0]["journalPath"], (home / "recent.jsonl").string());
  EXPECT_FALSE(fs::exists(home / "old.jsonl"));
  EXPECT_FALSE(fs::exists(home / "old.files"));
  EXPECT_TRUE(fs::exists(home / "recent.files/1.flac"));
}

TEST(OrganizeTools, RenamePlansExpandTokensStayInTheirFolderAndResolveCollisions) {
  test_support::TempDir data("organize-data"), lib("organize-rename");
  ASSERT_TRUE(data.ok() && lib.ok());
  audio(lib / "in/one.flac", "sine=d=1", "flac", "-metadata title='Ünïcode: Title' -metadata artist='AC/DC' -metadata track=3/12 -metadata date=1999-05-01");
  audio(lib / "in/two.flac", "sine=d=1", "flac", "-metadata title=Same -metadata artist=X");
  audio(lib / "in/three.flac", "sine=d=1", "flac", "-metadata title=Same -metadata artist=X");
  audio(lib / "in/bare.flac", "sine=d=1");
  put(lib / "in/Same.flac", "already here");
  auto p = engine(data);
  const std::vector<std::string> files = {lib / "in/one.flac", lib / "in/two.flac", lib / "in/three.flac", lib / "in/bare.flac"};
  struct Case {
    Json tmpl;
    bool resolve;
    std::vector<std::pair<std::string, std::string>> rows;  // output (relative to lib) or "!" + warning
    std::size_t unresolved;
  };
  const Case cases[] = {
      {{{"filenameTemplate", "{trackNumber} {title}.{ext}"}}, true,
       {{"one.flac", "in/03 Ünïcode_ Title.flac"}, {"two.flac", "!No value for {trackNumber}"}, {"three.flac", "!No value for {trackNumber}"},
        {"bare.flac", "!No value for {trackNumber}"}}, 0},
      {{{"filenameTemplate", "{title}.{ext}"}, {"folderTemplate", "{artist}/{year}"}, {"asciiOnly", true}, {"underscoreSpaces", true}, {"lowercase", true}}, true,
       {{"one.flac", "in/ac_dc/1999/unicode__title.flac"}, {"two.flac", "!No value for {year}"}, {"three.flac", "!No value for {year}"},
        {"bare.flac", "!No value for {title}"}}, 0},
      {{{"filenameTemplate", "{title}.{ext}"}}, true,
       {{"one.flac", "in/Ünïcode_ Title.flac"}, {"two.flac", "in/Same (2).flac"}, {"three.flac", "in/Same (3).flac"}, {"bare.flac", "!No value for {title}"}}, 0},
      {{{"filenameTemplate", "{title}.{ext}"}}, false,
       {{"one.flac", "in/Ünïcode_ Title.flac"}, {"two.flac", "!Another file has this name"}, {"three.flac", "!Another file has this name"},
        {"bare.flac", "!No value for {title}"}}, 1},
      {{{"filenameTemplate", "{originalName}.{ext}"}, {"outputRoot", lib / "out"}, {"folderTemplate", "../{parentDir}"}}, true,
       {{"one.flac", "out/in/one.flac"}, {"two.flac", "out/in/two.flac"}, {"three.flac", "out/in/three.flac"}, {"bare.flac", "out/in/bare.flac"}}, 0},
  };
  for (const auto& c : cases) {
    auto plan = ok_payload(p->call("plan_rename", {{"files", files}, {"template", c.tmpl}, {"autoResolveCollisions", c.resolve}}));
    ASSERT_EQ(plan["rows"].size(), c.rows.size()) << plan;
    for (std::size_t i = 0; i < c.rows.size(); ++i) {
      const auto& row = plan["rows"][i];
      const auto& [name, want] = c.rows[i];
      EXPECT_EQ(row["inputPath"], lib / ("in/" + name));
      if (want[0] == '!') EXPECT_EQ(row.value("warning", ""), want.substr(1)) << c.tmpl << row;
      else {
        EXPECT_EQ(row["outputPath"], lib / want) << c.tmpl;
        EXPECT_FALSE(row.contains("warning")) << row;
      }
    }
    EXPECT_EQ(plan["unresolvedCollisions"].size(), c.unresolved) << c.tmpl;
  }
  EXPECT_NE(error_of(p->call("plan_rename", {{"files", files}, {"template", {{"filenameTemplate", "{title}"}, {"outputRoot", "relative"}}}}))
                .find("outputRoot"),
            std::string::npos);

  // Files the system keeps in a folder are found under their names only: never renamed, even when
  // asked for by a row of a plan.
  const std::vector<std::string> system = {lib / "in/Thumbs.db", lib / "in/desktop.ini", lib / "in/.DS_Store"};
  for (const auto& f : system) put(f, "kept by the system");
  auto plan = ok_payload(p->call("plan_rename", {{"files", system}, {"template", {{"filenameTemplate", "renamed {originalName}.{ext}"}}}}));
  for (const auto& row : plan["rows"]) {
    EXPECT_EQ(row["outputPath"], row["inputPath"]) << row;
    EXPECT_FALSE(row["changed"].get<bool>() || row.contains("warning")) << row;
  }
  auto forced = ok_payload(p->call("apply_rename", {{"rows", {{{"inputPath", system[0]}, {"outputPath", lib / "in/renamed.db"}, {"changed", true}}}}}));
  EXPECT_EQ(forced["ok"], 0) << forced;
  for (const auto& f : system) EXPECT_TRUE(fs::exists(f)) << f;
}

// Two artists make one name by the same rule in every format, and a fix of a field with several
// values writes several fields.
TEST(OrganizeTools, SeveralArtistsJoinOneWayInEveryFormatAndFixesKeepThemSeveral) {
  test_support::TempDir data("organize-data"), lib("organize-multi");
  ASSERT_TRUE(data.ok() && lib.ok());
  const std::vector<std::string> two = {"Ann Ice", "Bob Snow"};
  const std::vector<std::pair<std::string, std::string>> files = {{"a.flac", "ARTIST"}, {"b.mp3", "TPE1"}, {"c.m4a", "\u00A9ART"}, {"d.opus", "ARTIST"}};
  std::vector<std::string> paths;
  for (const auto& [name, key] : files) {
    ASSERT_TRUE(test_support::make_multi_valued(lib / name, key, two)) << name;
    paths.push_back(lib / name);
  }
  auto p = engine(data);
  auto plan = ok_payload(p->call("plan_rename", {{"files", paths}, {"template", {{"filenameTemplate", "{artist} - {title}.{ext}"}}}}));
  ASSERT_EQ(plan["rows"].size(), files.size());
  for (std::size_t i = 0; i < files.size(); ++i)
    EXPECT_EQ(plan["rows"][i]["outputPath"], lib / ("Ann Ice; Bob Snow - Song" + fs::path(files[i].first).extension().string())) << plan["rows"][i];

  Json fixes = Json::array();
  for (const auto& path : paths) fixes.push_back({{"path", path}, {"fields", {{"artist", "Ann Ice; Cy Frost"}, {"title", "One; Two"}}}});
  auto applied = ok_payload(p->call("apply_metadata_fixes", {{"fixes", fixes}, {"journalBaseDir", data / "journal"}}));
  EXPECT_EQ(applied["ok"], 4) << applied;
  const std::map<std::string, std::string> title_key = {{"a.flac", "TITLE"}, {"b.mp3", "TIT2"}, {"c.m4a", "\u00A9nam"}, {"d.opus", "TITLE"}};
  for (std::size_t i = 0; i < files.size(); ++i) {
    EXPECT_EQ(test_support::mutagen_values(paths[i], files[i].second), (std::vector<std::string>{"Ann Ice", "Cy Frost"})) << files[i].first;
    EXPECT_EQ(test_support::mutagen_values(paths[i], title_key.at(files[i].first)), (std::vector<std::string>{"One; Two"})) << files[i].first;
  }
}

TEST(OrganizeTools, AfterAnApplyOrItsUndoTheCatalogListsTheFilesWhereTheyAre) {
  test_support::TempDir data("organize-data"), lib("organize-current");
  ASSERT_TRUE(data.ok() && lib.ok());
  const std::string junk = lib / "in/download.part", song = lib / "in/track.flac", named = lib / "in/Lanterns.flac";
  put(junk, "half a download");
  stale(junk);
  audio(song, tone(1.5, 0.3), "flac", "-metadata title=Lanterns -metadata artist=' Night Owls'");
  auto p = engine(data);
  auto r = scan(*p, lib.str(), {{"junk", true}, {"metadata", true}, {"rename", true}});
  ok_payload(p->call("catalog_index_scan", {{"paths", {lib.str()}}, {"scanResult", r}, {"merge", false}, {"includeRename", true}}));
  auto indexed = [&] {
    std::set<std::string> names;
    const Json found = ok_payload(p->call("catalog_search_files", {{"rootPath", lib.str()}, {"limit", 50}}));
    for (const auto& f : found["files"]) names.insert(f["path"].get<std::string>());
    return names;
  };
  // What the review lists: junk, metadata proposals and the rename candidates, by path.
  auto listed = [&](const char* list, const char* key) {
    std::set<std::string> paths;
    const Json review = ok_payload(p->call("catalog_hydrate_review", {{"status", "open"}}));
    for (const auto& e : review[list]) paths.insert(e[key].get<std::string>());
    return paths;
  };
  ASSERT_EQ(indexed(), (std::set<std::string>{junk, song}));
  ASSERT_EQ(listed("junk", "path"), std::set<std::string>{junk});
  ASSERT_EQ(listed("metadataProposals", "path"), std::set<std::string>{song});

  // A junk file trashed, as the page does it: the apply, then the finding marked applied.
  auto trashed = ok_payload(p->call("apply_junk", {{"actions", {{{"type", "recycle"}, {"path", junk}}}}}));
  ok_payload(p->call("catalog_mark_applied", {{"appliedPaths", {junk}}}));
  EXPECT_EQ(indexed(), std::set<std::string>{song});
  EXPECT_TRUE(listed("junk", "path").empty());
  // A rename: the file and its findings go by the new name.
  auto renamed = ok_payload(p->call("apply_rename", {{"rows", {{{"inputPath", song}, {"outputPath", named}, {"changed", true}}}}}));
  ASSERT_EQ(renamed["ok"], 1) << renamed;
  EXPECT_EQ(indexed(), std::set<std::string>{named});
  EXPECT_EQ(listed("metadataProposals", "path"), std::set<std::string>{named});
  EXPECT_EQ(listed("indexedFiles", "path"), std::set<std::string>{named});

  // Undone, each is back under its old name, in the catalog and in the review.
  EXPECT_EQ(ok_payload(p->call("revert_apply_journal", {{"journalPath", renamed["undoJournalPath"]}}))["reverted"], 1);
  EXPECT_EQ(indexed(), std::set<std::string>{song});
  EXPECT_EQ(listed("metadataProposals", "path"), std::set<std::string>{song});
  EXPECT_EQ(listed("indexedFiles", "path"), std::set<std::string>{song});
  EXPECT_EQ(ok_payload(p->call("revert_apply_journal", {{"journalPath", trashed["undoJournalPath"]}}))["reverted"], 1);
  EXPECT_EQ(indexed(), (std::set<std::string>{junk, song}));
  EXPECT_EQ(listed("junk", "path"), std::set<std::string>{junk});
}

TEST(OrganizeTools, DownloadsStillBeingWrittenAreNotJunkAndEmptyFoldersAreOfferedUnselected) {
  test_support::TempDir data("organize-data"), lib("organize-fresh-junk");
  ASSERT_TRUE(data.ok() && lib.ok());
  put(lib / "in/photo.jpg.crdownload", std::string(5000, 'j'));  // a download under way
  put(lib / "in/album.zip.part", "");                           // one that has only just begun
  put(lib / "in/old.crdownload", "given up");
  ASSERT_EQ(std::system(("touch -d '2 days ago' " + test_support::quoted(lib / "in/old.crdownload")).c_str()), 0);
  fs::create_directories(lib / "Empty");
  fs::create_directories(lib / "Later");
  put(lib / "Kept/a.txt", "a");
  auto p = engine(data);
  const Json r = scan(*p, lib.str(), {{"junk", true}});
  std::map<std::string, std::pair<double, std::string>> found;
  for (const auto& j : r["junk"]) found[j["path"]] = {j["confidence"].get<double>(), j["kind"].get<std::string>()};
  EXPECT_EQ(found, (std::map<std::string, std::pair<double, std::string>>{{lib / "in/old.crdownload", {0.75, "other"}},
                                                                         {lib / "Empty", {0.5, "folder"}},
                                                                         {lib / "Later", {0.5, "folder"}}}));
  // An empty folder goes to the trash and comes back; one that has been filled since is left alone.
  put(lib / "Later/new.txt", "new");
  auto done = ok_payload(p->call("apply_junk", {{"actions", {{{"type", "recycle"}, {"path", lib / "Empty"}}, {{"type", "delete"}, {"path", lib / "Later"}}}}}));
  EXPECT_EQ(done["applied"], 1) << done;
  EXPECT_EQ(done["failed"], 1) << done;
  EXPECT_FALSE(fs::exists(lib / "Empty"));
  EXPECT_EQ(bytes_of(lib / "Later/new.txt"), "new");
  EXPECT_EQ(ok_payload(p->call("revert_apply_journal", {{"journalPath", done["undoJournalPath"]}}))["reverted"], 1);
  EXPECT_TRUE(fs::is_directory(lib / "Empty"));
}

TEST(OrganizeTools, AMoveToTheTrashThatFailedIsNotInTheJournal) {
  test_support::TempDir data("organize-data"), lib("organize-locked");
  ASSERT_TRUE(data.ok() && lib.ok());
  const std::string locked = lib / "locked", file = lib / "locked/old.tmp", loose = lib / "loose.tmp";
  put(file, "stays");
  put(loose, "goes");
  // A folder that cannot be written to, even by the superuser the tests may run as.
  if (::mount(locked.c_str(), locked.c_str(), nullptr, MS_BIND, nullptr) != 0) GTEST_SKIP() << "cannot mount here";
  struct Unmount {
    std::string dir;
    ~Unmount() { ::umount2(dir.c_str(), MNT_DETACH); }
  } unmount{locked};
  ASSERT_EQ(::mount(nullptr, locked.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr), 0);
  auto p = engine(data);
  auto done = ok_payload(p->call("apply_junk", {{"actions", {{{"type", "recycle"}, {"path", file}}, {{"type", "recycle"}, {"path", loose}}}}}));
  EXPECT_EQ(done["failed"], 1) << done;
  EXPECT_EQ(done["applied"], 1) << done;
  EXPECT_EQ(bytes_of(file), "stays");
  // The journal holds the one move that happened: its undo names nothing else.
  auto offered = ok_payload(p->call("list_undo_journals"))["journals"];
  ASSERT_EQ(offered.size(), 1u) << offered;
  EXPECT_EQ(offered[0]["changes"], 1);
  auto back = ok_payload(p->call("revert_apply_journal", {{"journalPath", done["undoJournalPath"]}}));
  EXPECT_EQ(back["reverted"], 1) << back;
  EXPECT_EQ(back["skipped"], 0) << back;
  EXPECT_EQ(bytes_of(loose), "goes");
}

// Integrated loudness (LUFS) and true peak (dBTP) of a file, as FFmpeg's loudnorm measures them.
std::pair<double, double> loudness_by_ffmpeg(const std::string& path) {
  std::string out = test_support::shell("ffmpeg -hide_banner -nostats -i " + test_support::quoted(path) +
                                        " -af loudnorm=print_format=json -f null - 2>&1");
  auto j = Json::parse(out.substr(out.rfind('{')), nullptr, false);
  if (!j.is_object()) return {0, 99};
  return {std::stod(j["input_i"].get<std::string>()), std::stod(j["input_tp"].get<std::string>())};
}

TEST(OrganizeTools, AReencodeReachesTheTargetWithinOneLuAndKeepsPeaksUnderMinusOneDbtp) {
  test_support::TempDir data("organize-data"), lib("organize-loud");
  ASSERT_TRUE(data.ok() && lib.ok());
  // Quiet recordings with far higher peaks than their loudness: each needs much gain, and a limiter.
  const std::vector<std::pair<std::string, std::string>> sources = {
      {"hits.mp3", "aevalsrc=0.9*sin(2*PI*80*t)*exp(-14*mod(t\\,0.5))+0.4*random(0)*exp(-60*mod(t\\,0.5)):d=6"},
      {"square.mp3", "aevalsrc=0.25*sgn(sin(2*PI*220*t))*(0.5+0.5*sin(2*PI*0.5*t)):d=6"},
      {"noise.m4a", "anoisesrc=d=6:c=pink:a=0.05:seed=4"},
      {"hits.flac", "aevalsrc=0.9*sin(2*PI*60*t)*exp(-20*mod(t\\,0.75)):d=6"},
  };
  std::vector<std::string> paths;
  for (const auto& [name, graph] : sources) {
    paths.push_back(lib / name);
    audio(lib / name, graph, name.ends_with(".mp3") ? "libmp3lame" : name.ends_with(".m4a") ? "aac" : "flac");
  }
  auto p = engine(data);
  auto done = ok_payload(p->call("apply_loudness", {{"plan", {{"reencode", true}, {"writeReplayGain", false}, {"target", "streaming"},
                                                              {"targetLufs", -14}, {"paths", paths}}}}, std::chrono::seconds(180)));
  EXPECT_EQ(done["ok"], paths.size()) << done;
  for (const auto& path : paths) {
    auto [integrated, peak] = loudness_by_ffmpeg(path);
    EXPECT_NEAR(integrated, -14, 1.0) << path;
    EXPECT_LE(peak, -1.0) << path;
  }
}

TEST(OrganizeTools, GainTagsAreAgainstTheReplayGainReferenceWithAlbumGainWhateverTheTarget) {
  test_support::TempDir data("organize-data"), lib("organize-rg");
  ASSERT_TRUE(data.ok() && lib.ok());
  // Two tracks of one album, about 6 LU apart: one near -15.5 LUFS, one near -21.5 LUFS.
  const std::string loud = lib / "Album/01.flac", quiet = lib / "Album/02.flac";
  audio(loud, "anoisesrc=d=8:c=pink:a=0.2:seed=3,loudnorm=I=-15.5:LRA=7:TP=-2:linear=true", "flac");
  audio(quiet, "anoisesrc=d=8:c=pink:a=0.2:seed=5,loudnorm=I=-15.5:LRA=7:TP=-2:linear=true,volume=-6dB", "flac");
  const double loud_lufs = loudness_by_ffmpeg(loud).first, quiet_lufs = loudness_by_ffmpeg(quiet).first;
  ASSERT_NEAR(loud_lufs, -15.5, 1.0);
  auto p = engine(data);
  auto done = ok_payload(p->call("apply_loudness", {{"plan", {{"reencode", false}, {"writeReplayGain", true}, {"target", "streaming"},
                                                              {"targetLufs", -14}, {"paths", {loud, quiet}}}}}, std::chrono::seconds(60)));
  ASSERT_EQ(done["ok"], 2) << done;
  // Read back by ffprobe: the gains are against -18 LUFS, not the -14 LUFS target, and both tracks
  // carry the album's one gain, which lies between theirs.
  auto tags_of = [](const std::string& path) {
    auto tags = Json::parse(test_support::shell_output("ffprobe -v error -show_entries format_tags -of json " + test_support::quoted(path)),
                            nullptr, false)["format"]["tags"];
    std::map<std::string, double> gains;
    for (const auto& [k, v] : tags.items()) {
      std::string key = k;
      for (auto& c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      if (key.rfind("replaygain_", 0) == 0) gains[key] = std::stod(v.get<std::string>());
    }
    return gains;
  };
  auto a = tags_of(loud), b = tags_of(quiet);
  EXPECT_NEAR(a["replaygain_track_gain"], -18 - loud_lufs, 0.3) << done;
  EXPECT_NEAR(b["replaygain_track_gain"], -18 - quiet_lufs, 0.3) << done;
  ASSERT_TRUE(a.count("replaygain_album_gain") && b.count("replaygain_album_gain"));
  EXPECT_EQ(a["replaygain_album_gain"], b["replaygain_album_gain"]);
  EXPECT_GT(a["replaygain_album_gain"], a["replaygain_track_gain"]);
  EXPECT_LT(a["replaygain_album_gain"], b["replaygain_track_gain"]);
  EXPECT_EQ(a["replaygain_album_peak"], std::max(a["replaygain_track_peak"], b["replaygain_track_peak"]));
}

TEST(OrganizeTools, GainTagsAreWrittenToM4aAsTheFreeformAtomsPlayersRead) {
  test_support::TempDir data("organize-data"), lib("organize-gain");
  ASSERT_TRUE(data.ok() && lib.ok());
  const std::string song = lib / "song.m4a";
  audio(song, tone(3, 0.3), "aac", "-metadata title=Lanterns");
  const std::string before = bytes_of(song);
  auto p = engine(data);
  auto done = ok_payload(p->call("apply_loudness", {{"plan", {{"reencode", false}, {"writeReplayGain", true}, {"target", "streaming"},
                                                              {"targetLufs", -14}, {"paths", {song}}}}}, std::chrono::seconds(60)));
  ASSERT_EQ(done["ok"], 1) << done;
  // Read back by a reader of its own: the iTunes-style freeform atoms, the other tags kept.
  auto tags = Json::parse(test_support::shell_output("ffprobe -v error -show_entries format_tags -of json " + test_support::quoted(song)),
                          nullptr, false)["format"]["tags"];
  auto tag = [&](const std::string& key) {
    for (const auto& [k, v] : tags.items())
      if (test_support::shell_output("printf %s " + test_support::quoted(k) + " | tr A-Z a-z") == key) return v.get<std::string>();
    return std::string();
  };
  EXPECT_NE(tag("replaygain_track_gain").find(" dB"), std::string::npos) << tags;
  EXPECT_FALSE(tag("replaygain_track_peak").empty()) << tags;
  EXPECT_EQ(tag("title"), "Lanterns") << tags;
  auto back = ok_payload(p->call("revert_apply_journal", {{"journalPath", done["undoJournalPath"]}}));
  EXPECT_EQ(back["reverted"], 1) << back;
  EXPECT_EQ(bytes_of(song), before);
}

// Writes a journal and its marker as an apply that died would have left them.
void died_during(const test_support::TempDir& data, const std::string& name, const std::vector<Json>& steps) {
  const fs::path home = fs::path(data.path()) / "vorn-test/catalog/journals";
  std::string journal = (home / (name + ".jsonl")).string();
  const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  std::string text = Json{{"journal", "vorn-apply-journal"}, {"kind", name}, {"createdAt", now}}.dump() + "\n";
  for (const auto& s : steps) text += s.dump() + "\n";
  put(journal, text + "{\"op\":\"mo");  // the last line cut short
  put((home / "pending" / (name + ".json")).string(), Json{{"journal", journal}, {"pid", 999999999}}.dump());
}

TEST(OrganizeTools, AnApplyThatDiedIsFinishedOrRolledBackAtTheNextStart) {
  test_support::TempDir data("organize-data"), lib("organize-died");
  ASSERT_TRUE(data.ok() && lib.ok());
  // A replace whose original was set aside but whose new file was not yet in place: finished.
  put(lib / "r/song.flac.bak", "original");
  put(lib / "r/.song.part", "new");
  // A replace that had not begun: the half-written new file goes.
  put(lib / "r2/song.flac", "original");
  put(lib / "r2/.song.part", "partial");
  // A copy to another drive cut short: the partial copy goes, the original stays.
  put(lib / "m/a.txt", "a");
  put(lib / "far/.a.part", "half");
  // A copy that was complete and named, the original not yet removed: finished.
  put(lib / "m/b.txt", "b");
  put(lib / "far/b.txt", "b");
  // A trash record whose move did not happen: removed.
  put(lib / "m/c.txt", "c");
  put(lib / "trash/info/c.txt.trashinfo", "[Trash Info]");
  died_during(data, "crashed", {
      {{"op", "replace"}, {"path", lib / "r/song.flac"}, {"temp", lib / "r/.song.part"}, {"backup", lib / "r/song.flac.bak"}},
      {{"op", "replace"}, {"path", lib / "r2/song.flac"}, {"temp", lib / "r2/.song.part"}, {"backup", lib / "r2/song.flac.bak"}},
      {{"op", "move"}, {"from", lib / "m/a.txt"}, {"to", lib / "far/a.txt"}, {"temp", lib / "far/.a.part"}},
      {{"op", "move"}, {"from", lib / "m/b.txt"}, {"to", lib / "far/b.txt"}, {"temp", lib / "far/.b.part"}},
      {{"op", "move"}, {"from", lib / "m/c.txt"}, {"to", lib / "trash/files/c.txt"}, {"info", lib / "trash/info/c.txt.trashinfo"}},
  });
  auto p = engine(data);
  auto caps = ok_payload(p->call("get_capabilities"));
  ASSERT_EQ(caps["recoveredApplies"].size(), 1u) << caps;
  EXPECT_EQ(tree(lib.path()), (std::map<std::string, std::string>{{lib / "r/song.flac", "new"}, {lib / "r/song.flac.bak", "original"},
                                                                  {lib / "r2/song.flac", "original"}, {lib / "m/a.txt", "a"},
                                                                  {lib / "far/b.txt", "b"}, {lib / "m/c.txt", "c"}}));
  EXPECT_FALSE(fs::exists(fs::path(data.path()) / "vorn-test/catalog/journals/pending/crashed.json"));
  // The mended journal still reverts what was done.
  auto back = ok_payload(p->call("revert_apply_journal", {{"journalPath", data / "vorn-test/catalog/journals/crashed.jsonl"}}));
  EXPECT_EQ(back["failed"], 0) << back;
  EXPECT_EQ(bytes_of(lib / "r/song.flac"), "original");
  EXPECT_EQ(bytes_of(lib / "m/b.txt"), "b");
  EXPECT_EQ(p->close_and_wait(), 0);
  EXPECT_FALSE(ok_payload(engine(data)->call("get_capabilities")).contains("recoveredApplies")) << "mended once";
}

// The engine's full hash of some bytes.
std::string full_hash_of(const std::string& bytes) {
  XXH128_hash_t h = XXH3_128bits(bytes.data(), bytes.size());
  char text[33];
  std::snprintf(text, sizeof text, "%016llx%016llx", static_cast<unsigned long long>(h.high64), static_cast<unsigned long long>(h.low64));
  return text;
}

// A new file being written into a file with two names when the engine died: the write is finished
// from the new file at the next start, into the same file, and its undo writes the original back
// into it (also when an undo before it was cut short), both names still leading to it.
TEST(OrganizeTools, AnInPlaceWriteCutShortIsFinishedAtTheNextStartAndItsUndoKeepsBothNames) {
  test_support::TempDir data("organize-data"), lib("organize-died-in-place");
  ASSERT_TRUE(data.ok() && lib.ok());
  const std::string song = lib / "a/song.flac", other = lib / "b/other name.flac", temp = lib / "a/.song.part";
  const fs::path copies = fs::path(data.path()) / "vorn-test/catalog/journals/crashed.files";
  put(song, "new bytes, half wr");
  fs::create_directories(lib / "b");
  fs::create_hard_link(song, other);
  put(temp, "new bytes, half written and then whole");
  put((copies / "1.flac").string(), "the original bytes");
  struct stat st{};
  ASSERT_EQ(::stat(song.c_str(), &st), 0);
  died_during(data, "crashed", {{{"op", "swap"}, {"path", song}, {"temp", temp}, {"copy", (copies / "1.flac").string()},
                                 {"hash", full_hash_of("new bytes, half written and then whole")}, {"inPlace", true},
                                 {"device", st.st_dev}, {"inode", st.st_ino}}});
  auto p = engine(data);
  ASSERT_EQ(ok_payload(p->call("get_capabilities"))["recoveredApplies"].size(), 1u);
  auto same_file = [&] {
    struct stat now{}, by_other{};
    return ::stat(song.c_str(), &now) == 0 && ::stat(other.c_str(), &by_other) == 0 && now.st_ino == st.st_ino && by_other.st_ino == st.st_ino &&
           now.st_nlink == 2u;
  };
  EXPECT_EQ(bytes_of(other), "new bytes, half written and then whole");
  EXPECT_TRUE(same_file());
  EXPECT_FALSE(fs::exists(temp));
  // An undo cut short while it wrote the original back leaves its mark: the next undo goes on with it.
  std::ofstream(song, std::ios::binary) << "the orig";
  put((copies / "1.flac.restoring").string(), "");
  auto back = ok_payload(p->call("revert_apply_journal", {{"journalPath", data / "vorn-test/catalog/journals/crashed.jsonl"}}));
  EXPECT_EQ(back["reverted"], 1) << back;
  EXPECT_EQ(bytes_of(other), "the original bytes");
  EXPECT_TRUE(same_file());
}

TEST(OrganizeTools, MovesToAnotherFileSystemCopyCheckAndRemoveAndRevertTheSameWay) {
  test_support::TempDir data("organize-data"), lib("organize-far");
  ASSERT_TRUE(data.ok() && lib.ok());
  struct stat here{}, shm{};
  if (::stat(lib.str().c_str(), &here) != 0 || ::stat("/dev/shm", &shm) != 0 || here.st_dev == shm.st_dev ||
      ::access("/dev/shm", W_OK) != 0)
    GTEST_SKIP() << "no second writable file system";
  char tmpl[] = "/dev/shm/organize-far-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::string far = tmpl;
  const std::string big(3 << 20, 'q');
  put(lib / "src/big.bin", big);
  ::chmod((lib / "src/big.bin").c_str(), 0640);
  auto p = engine(data);
  auto moved = ok_payload(p->call("catalog_apply_plan", {{"moves", {{{"sourcePath", lib / "src/big.bin"}, {"destinationPath", far + "/x/big.bin"}}}}}));
  EXPECT_EQ(moved["applied"], 1) << moved;
  EXPECT_FALSE(fs::exists(lib / "src/big.bin"));
  EXPECT_EQ(bytes_of(far + "/x/big.bin"), big);
  struct stat st{};
  ::stat((far + "/x/big.bin").c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  std::size_t leftovers = 0;
  for (const auto& e : fs::directory_iterator(far + "/x")) leftovers += e.path().filename() != "big.bin";
  EXPECT_EQ(leftovers, 0u);
  auto back = ok_payload(p->call("revert_apply_journal", {{"journalPath", moved["undoJournalPath"]}}));
  EXPECT_EQ(back["reverted"], 1) << back;
  EXPECT_EQ(bytes_of(lib / "src/big.bin"), big);
  EXPECT_FALSE(fs::exists(far + "/x/big.bin"));
  fs::remove_all(far);
}

// An apply acts only on the file the review saw: not on one that changed since, nor on one reached
// through a folder that became a link (to outside the library) after the review.
TEST(OrganizeTools, AppliesLeaveAloneWhatChangedSinceTheReview) {
  test_support::TempDir data("organize-data"), lib("organize-changed"), outside("organize-outside");
  ASSERT_TRUE(data.ok() && lib.ok() && outside.ok());
  put(lib / "e/empty.txt", "");
  put(lib / "e/old.tmp", "left over");
  put(lib / "sub/x.tmp", "reviewed");
  put(lib / "d/keep.bin", "same bytes");
  put(lib / "d2/copy.bin", "same bytes");
  put(outside / "x.tmp", "not the library's");
  put(outside / "copy.bin", "same bytes");
  // Left over, not being written: temporary files are offered only once they are old.
  for (const auto& tmp : {lib / "e/old.tmp", lib / "sub/x.tmp", outside / "x.tmp"}) stale(tmp);
  auto p = engine(data);
  auto r = scan(*p, lib.str(), {{"junk", true}, {"dedupe", true}});
  std::set<std::string> junk;
  for (const auto& j : r["junk"]) junk.insert(j["path"].get<std::string>());
  ASSERT_TRUE(junk.count(lib / "e/empty.txt") && junk.count(lib / "sub/x.tmp") && junk.count(lib / "e/old.tmp")) << r["junk"];

  // After the review: the empty file gets content, and two folders become links to outside.
  put(lib / "e/empty.txt", "written since");
  fs::rename(lib / "sub", lib / "sub-was");
  fs::create_symlink(outside.path(), lib / "sub");
  fs::rename(lib / "d2", lib / "d2-was");
  fs::create_symlink(outside.path(), lib / "d2");

  Json actions = Json::array();
  for (const char* rel : {"e/empty.txt", "sub/x.tmp", "e/old.tmp"}) actions.push_back({{"type", "delete"}, {"path", lib / rel}});
  auto done = ok_payload(p->call("apply_junk", {{"actions", actions}}));
  EXPECT_EQ(done["applied"], 1) << done;
  EXPECT_EQ(done["skipped"], 2) << done;
  EXPECT_FALSE(fs::exists(lib / "e/old.tmp")) << "an unchanged file is still applied";
  EXPECT_EQ(bytes_of(lib / "e/empty.txt"), "written since");
  EXPECT_EQ(bytes_of(outside / "x.tmp"), "not the library's");
  ASSERT_EQ(done["recoveryErrors"].size(), 2u) << done;
  for (const auto& e : done["recoveryErrors"]) EXPECT_NE(e.get<std::string>().find("changed since the review"), std::string::npos) << e;

  Json clusters = {{{"id", "c1"}, {"memberPaths", {lib / "d/keep.bin", lib / "d2/copy.bin"}}}};
  auto deduped = ok_payload(p->call("apply_dedupe", {{"actions", {{{"type", "delete-others"}, {"clusterId", "c1"}, {"keepPath", lib / "d/keep.bin"}}}},
                                                     {"clusters", clusters}}));
  EXPECT_EQ(deduped["applied"], 0) << deduped;
  EXPECT_EQ(deduped["skipped"], 1) << deduped;
  EXPECT_EQ(bytes_of(outside / "copy.bin"), "same bytes");
  EXPECT_NE(deduped["recoveryErrors"][0].get<std::string>().find("changed since the review"), std::string::npos) << deduped;

  // A rename and a plan move of a file rewritten since the review leave it where it is.
  put(lib / "e/old.tmp", "new");
  auto moved = ok_payload(p->call("catalog_apply_plan", {{"moves", {{{"sourcePath", lib / "e/empty.txt"}, {"destinationPath", lib / "f/empty.txt"}}}}}));
  EXPECT_EQ(moved["applied"], 0) << moved;
  auto renamed = ok_payload(p->call("apply_rename", {{"rows", {{{"inputPath", lib / "e/empty.txt"}, {"outputPath", lib / "e/full.txt"}, {"changed", true}}}}}));
  EXPECT_EQ(renamed["ok"], 0) << renamed;
  EXPECT_EQ(bytes_of(lib / "e/empty.txt"), "written since");
}

// The re-encodes of loudness and trimming write into files of their own: links standing at the
// names the engine once wrote them under first are never followed.
TEST(OrganizeTools, ReencodesAreWrittenIntoFilesOfTheirOwnWhateverLinksStandBesideThem) {
  test_support::TempDir data("organize-data"), lib("organize-links");
  ASSERT_TRUE(data.ok() && lib.ok());
  audio(lib / "c.flac", edged(1.0, 2.0, 1.0));
  audio(lib / "b.flac", tone(3.0, 0.05));
  const std::string victim = lib / "victim.txt";
  put(victim, "precious");
  auto p = engine(data);
  const pid_t pid = p->child().pid();
  for (int n = 1; n <= 8; ++n)
    for (const char* name : {"c.trimmed.flac", "b.flac"})
      fs::create_symlink(victim, lib / ("." + std::string(name) + ".vorn-" + std::to_string(pid) + "-" + std::to_string(n) + ".part"));
  auto trimmed = ok_payload(p->call("apply_trim_silence", {{"plan", {{"paths", {lib / "c.flac"}}}}}, std::chrono::seconds(60)));
  EXPECT_EQ(trimmed["ok"], 1) << trimmed;
  auto loud = ok_payload(p->call("apply_loudness", {{"plan", {{"reencode", true}, {"writeReplayGain", false}, {"target", "streaming"},
                                                              {"targetLufs", -16}, {"paths", {lib / "b.flac"}}}}}, std::chrono::seconds(120)));
  EXPECT_EQ(loud["ok"], 1) << loud;
  EXPECT_EQ(bytes_of(victim), "precious");
  for (const char* name : {"c.trimmed.flac", "b.flac"}) {
    const fs::path made = lib / name;
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(made))) << made;
    EXPECT_EQ(test_support::shell("ffprobe -v error -show_entries format=format_name -of default=nw=1:nk=1 '" + made.string() + "'"), "flac\n") << made;
  }
  EXPECT_NEAR(test_support::seconds(Json::parse(test_support::shell("ffprobe -v error -print_format json -show_format '" + (lib / "c.trimmed.flac") + "'"))),
              2.0, 0.2);
}

// A re-encode for loudness or trimming keeps what the file held beside its sound: several values of a
// field stay several fields, and the cover art stays, in every format the tools rewrite (the encoder
// itself copies only the first sound stream, and joins several values into one text).
TEST(OrganizeTools, ReencodesKeepSeveralValuesOfAFieldAndTheCoverArt) {
  test_support::TempDir data("organize-data"), lib("organize-keep");
  ASSERT_TRUE(data.ok() && lib.ok());
  const std::string cover = lib / "cover.jpg";
  ASSERT_EQ(std::system(("ffmpeg -nostdin -v error -y -f lavfi -i testsrc=size=64x64:duration=1 -frames:v 1 '" + cover + "'").c_str()), 0);
  // Two artists, each its own field, and a front cover, written by mutagen.
  const std::string tag =
      "import sys, mutagen\n"
      "from mutagen.flac import Picture\n"
      "from mutagen.id3 import ID3, TPE1, APIC\n"
      "from mutagen.mp4 import MP4Cover\n"
      "data, artists = open(sys.argv[1], 'rb').read(), ['Ann Ice', 'Bob Snow']\n"
      "for path in sys.argv[2:]:\n"
      "  if path.endswith('.mp3'):\n"
      "    t = ID3()\n"
      "    t.add(TPE1(encoding=3, text=artists)); t.add(APIC(encoding=3, mime='image/jpeg', type=3, desc='', data=data))\n"
      "    t.save(path, v2_version=4, v1=0)\n"
      "  elif path.endswith('.flac'):\n"
      "    f = mutagen.File(path); f['ARTIST'] = artists\n"
      "    p = Picture(); p.type = 3; p.mime = 'image/jpeg'; p.data = data; f.add_picture(p); f.save()\n"
      "  else:\n"
      "    f = mutagen.File(path); f['\\xa9ART'] = artists; f['covr'] = [MP4Cover(data, imageformat=MP4Cover.FORMAT_JPEG)]; f.save()\n";
  // The size of each file's cover, a line each.
  const std::string cover_sizes =
      "import sys, mutagen\n"
      "for path in sys.argv[1:]:\n"
      "  f = mutagen.File(path)\n"
      "  if path.endswith('.flac'): print(len(f.pictures[0].data) if f.pictures else 0)\n"
      "  elif path.endswith('.mp3'): print(sum(len(v.data) for k, v in f.tags.items() if k.startswith('APIC')))\n"
      "  else: print(len(f.tags['covr'][0]) if 'covr' in f.tags else 0)\n";
  const std::vector<std::tuple<std::string, std::string, std::string>> files = {
      {"loud.flac", "flac", tone(3.0, 0.05)}, {"loud.mp3", "libmp3lame", tone(3.0, 0.05)}, {"loud.m4a", "aac", tone(3.0, 0.05)},
      {"edge.flac", "flac", edged(1.5, 2.0, 1.5)}, {"edge.mp3", "libmp3lame", edged(1.5, 2.0, 1.5)}};
  std::string tagged;  // every file tagged by one python
  for (const auto& [name, codec, graph] : files) {
    audio(lib / name, graph, codec);
    tagged += " '" + std::string(lib / name) + "'";
  }
  ASSERT_EQ(std::system(("/usr/bin/python3 -c " + test_support::quoted(tag) + " '" + cover + "'" + tagged).c_str()), 0);
  auto p = engine(data);
  auto loud = ok_payload(p->call("apply_loudness", {{"plan", {{"reencode", true}, {"writeReplayGain", false}, {"target", "streaming"}, {"targetLufs", -16},
                                                              {"paths", {lib / "loud.flac", lib / "loud.mp3", lib / "loud.m4a"}}}}}, std::chrono::seconds(180)));
  EXPECT_EQ(loud["ok"], 3) << loud;
  auto trimmed = ok_payload(p->call("apply_trim_silence", {{"plan", {{"paths", {lib / "edge.flac", lib / "edge.mp3"}}}}}, std::chrono::seconds(120)));
  EXPECT_EQ(trimmed["ok"], 2) << trimmed;
  const std::vector<std::string> artists = {"Ann Ice", "Bob Snow"};
  const std::vector<std::pair<std::string, std::string>> written = {
      {"loud.flac", "ARTIST"}, {"loud.mp3", "TPE1"}, {"loud.m4a", "\u00A9ART"}, {"edge.trimmed.flac", "ARTIST"}, {"edge.trimmed.mp3", "TPE1"}};
  std::string paths;
  for (const auto& [name, key] : written) {
    const fs::path path = lib / name;
    ASSERT_TRUE(fs::exists(path)) << path;
    EXPECT_EQ(test_support::mutagen_values(path, key), artists) << name;
    paths += " '" + path.string() + "'";
  }
  std::istringstream sizes(test_support::shell("/usr/bin/python3 -c " + test_support::quoted(cover_sizes) + paths));
  for (const auto& [name, key] : written) {
    std::string size;
    std::getline(sizes, size);
    EXPECT_EQ(size, std::to_string(fs::file_size(cover))) << name << " lost its cover";
  }
}

// Names past the 255-byte limit are shortened at a character boundary, keep their extension, and
// the plan says so; the apply then succeeds.
TEST(OrganizeTools, RenamePlansShortenNamesPastTheLengthLimit) {
  test_support::TempDir data("organize-data"), lib("organize-long");
  ASSERT_TRUE(data.ok() && lib.ok());
  std::string title;
  for (int i = 0; i < 60; ++i) title += "x\xC3\xA9\xE2\x82\xAC";  // 60 x "xé€", 360 bytes
  audio(lib / "in/a.flac", "sine=d=1", "flac", "-metadata title='" + title + "'");
  audio(lib / "in/b.flac", "sine=d=1", "flac", "-metadata title='" + title + "'");
  auto p = engine(data);
  auto plan = ok_payload(p->call("plan_rename", {{"files", {lib / "in/a.flac", lib / "in/b.flac"}}, {"template", {{"filenameTemplate", "{title}.{ext}"}}}}));
  std::set<std::string> names;
  for (const auto& row : plan["rows"]) {
    ASSERT_FALSE(row.contains("warning")) << row;
    const std::string name = fs::path(row["outputPath"].get<std::string>()).filename().string();
    EXPECT_LE(name.size(), 255u) << name;
    EXPECT_EQ(fs::path(name).extension(), ".flac");
    EXPECT_EQ(name.rfind("x\xC3\xA9\xE2\x82\xAC", 0), 0u);
    EXPECT_NE(row.value("note", "").find("shortened"), std::string::npos) << row;
    names.insert(name);
  }
  EXPECT_EQ(names.size(), 2u) << "the second file gets its own shortened name";
  auto done = ok_payload(p->call("apply_rename", {{"rows", plan["rows"]}}));
  EXPECT_EQ(done["ok"], 2) << done;
  for (const auto& row : plan["rows"]) EXPECT_TRUE(fs::is_regular_file(row["outputPath"].get<std::string>())) << row;
}

// A template's name keeps the file's extension, a template whose tokens were lost is refused with a
// clear error, and a recording cut short (it keeps the tags of the track it was meant to be) is told
// as damaged and keeps its name instead of taking the whole track's.
TEST(OrganizeTools, RenamePlansKeepExtensionsRefuseLostTokensAndLeaveDamagedRecordingsAlone) {
  test_support::TempDir data("organize-data"), lib("organize-damaged");
  ASSERT_TRUE(data.ok() && lib.ok());
  const std::string tags = "-metadata title=Wanderer -metadata track=5";
  struct Format {
    const char* ext;
    const char* codec;
  };
  const Format formats[] = {{"flac", "flac"}, {"wav", "pcm_s16le"}, {"mp3", "libmp3lame"}, {"m4a", "aac"}};
  std::vector<std::string> whole, cut;
  for (const auto& f : formats) {
    const std::string src = lib / ("made/song." + std::string(f.ext));
    audio(src, "sine=d=12", f.codec, tags);
    // A download cut short, listed before the whole track.
    const std::string part = lib / ("in/" + std::string(f.ext) + "/download." + f.ext), full = lib / ("in/" + std::string(f.ext) + "/song." + f.ext);
    const std::string bytes = bytes_of(src);
    put(part, bytes.substr(0, bytes.size() * 2 / 5));
    put(full, bytes);
    cut.push_back(part);
    whole.push_back(full);
  }
  put(lib / "in/notes.txt", "plain text");
  auto p = engine(data);
  auto plan_of = [&](const std::vector<std::string>& files, const std::string& tmpl) {
    return ok_payload(p->call("plan_rename", {{"files", files}, {"template", {{"filenameTemplate", tmpl}}}}, std::chrono::seconds(60)));
  };

  // A cut FLAC or MP3 ends before the length its header gives, a cut WAV holds fewer bytes than its data
  // chunk says, a cut MP4 lost the index written at its end. The whole track of every format takes the
  // name.
  for (std::size_t i = 0; i < std::size(formats); ++i) {
    SCOPED_TRACE(formats[i].ext);
    auto plan = plan_of({cut[i], whole[i]}, "{trackNumber} - {title}.{ext}");
    ASSERT_EQ(plan["rows"].size(), 2u) << plan;
    const Json& damaged = plan["rows"][0];
    const Json& song = plan["rows"][1];
    EXPECT_EQ(song["outputPath"], (fs::path(whole[i]).parent_path() / ("05 - Wanderer." + std::string(formats[i].ext))).string()) << plan;
    EXPECT_FALSE(song.contains("warning")) << song;
    const std::string ext = formats[i].ext;
    {
      EXPECT_EQ(damaged["changed"], false) << damaged;
      EXPECT_EQ(damaged["outputPath"], damaged["inputPath"]) << damaged;
      EXPECT_EQ(damaged.value("warning", "").rfind("Damaged", 0), 0u) << damaged;
      if (ext != "m4a") EXPECT_NE(damaged.value("warning", "").find("cut short"), std::string::npos) << damaged;
    }
  }

  // A template without the extension, or with another ending, keeps the file's.
  const struct {
    std::string file, tmpl, want;
  } kept[] = {
      {whole[0], "{trackNumber} - {title}", "05 - Wanderer.flac"},
      {whole[0], "{title}.mp3", "Wanderer.mp3.flac"},
      {whole[0], "{title}.FLAC", "Wanderer.FLAC"},
      {lib / "in/notes.txt", "{originalName} copy", "notes copy.txt"},
  };
  for (const auto& k : kept) {
    auto plan = plan_of({k.file}, k.tmpl);
    EXPECT_EQ(plan["rows"][0]["outputPath"], (fs::path(k.file).parent_path() / k.want).string()) << k.tmpl << plan;
  }

  // A template that lost its tokens names none of the files: the plan is refused and says why.
  for (const char* lost : {"{", "{title", "{titel}.{ext}"}) {
    std::string error = error_of(p->call("plan_rename", {{"files", {whole[0]}}, {"template", {{"filenameTemplate", lost}}}}));
    EXPECT_NE(error.find("template"), std::string::npos) << lost << ": " << error;
    EXPECT_NE(error.find("{title}"), std::string::npos) << "names the tokens there are: " << error;
  }
  EXPECT_NE(error_of(p->call("plan_rename", {{"files", {whole[0]}}, {"template", {{"filenameTemplate", "{title}.{ext}"}, {"folderTemplate", "{artst}"}}}}))
                .find("{artst}"),
            std::string::npos);
}

TEST(OrganizeTools, NamesThatAreNotUtf8TravelAsTokensTheEngineTakesBack) {
  test_support::TempDir data("organize-data"), lib("organize-bytes");
  ASSERT_TRUE(data.ok() && lib.ok());
  const std::string raw = lib / std::string("caf\xe9 50%.tmp");  // Latin-1, not UTF-8
  put(raw, "junk");
  stale(raw);
  auto p = engine(data);
  auto r = scan(*p, lib.str(), {{"junk", true}});
  ASSERT_EQ(r["junk"].size(), 1u);
  const std::string token = r["junk"][0]["path"];
  EXPECT_EQ(token, "vorn-path:" + (lib / "caf%E9 50%25.tmp"));
  EXPECT_EQ(r["files"][0]["path"], token);
  // Trashed beside a file that cannot be: the answer names the one that went, as the page knows it.
  auto done = ok_payload(p->call("apply_junk", {{"actions", {{{"type", "move"}, {"path", token}, {"destDir", lib / "held"}},
                                                             {{"type", "recycle"}, {"path", lib / "nowhere.tmp"}}}}}));
  EXPECT_EQ(done["applied"], 1) << done;
  EXPECT_EQ(done["failed"], 1) << done;
  EXPECT_EQ(done["removedPaths"], Json::array({token}));
  EXPECT_EQ(bytes_of(lib / std::string("held/caf\xe9 50%.tmp")), "junk");
  ok_payload(p->call("revert_apply_journal", {{"journalPath", done["undoJournalPath"]}}));
  EXPECT_EQ(bytes_of(raw), "junk");
}

// Every name under `dir` and what it is: a symbolic link (what it says and the file it leads to) or a
// file (its inode and how many names it has).
std::map<std::string, std::string> names_of(const fs::path& dir) {
  std::map<std::string, std::string> out;
  for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator(); ++it) {
    struct stat own{}, file{};
    const std::string path = it->path().string();
    if (::lstat(path.c_str(), &own) != 0 || S_ISDIR(own.st_mode)) continue;
    if (S_ISLNK(own.st_mode))
      out[path] = "link to " + fs::read_symlink(path).string() + " (inode " + (::stat(path.c_str(), &file) == 0 ? std::to_string(file.st_ino) : "none") + ")";
    else
      out[path] = "file, inode " + std::to_string(own.st_ino) + ", " + std::to_string(own.st_nlink) + " name(s)";
  }
  return out;
}

Json with(Json j, const Json& more) {
  j.update(more);
  return j;
}

ino_t inode_of(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

// A file with other names (a symbolic link to it, a second hard link) is one row of the review, its
// other names listed as its links; every apply that writes it writes the file itself, so each name
// still leads to it (or refuses with a sentence where a move would strand a link), and its undo gives
// back the bytes with every name as it was.
TEST(OrganizeTools, AppliesAndTheirUndoKeepEveryLinkToAFileALink) {
  test_support::TempDir data("organize-data"), lib("organize-linked"), journals("organize-journals");
  ASSERT_TRUE(data.ok() && lib.ok() && journals.ok());
  const std::string battle = lib / "Album/01 Battle.mp3", legends = lib / "Album/02 Legends.flac";
  const std::string battle_link = lib / "Favourites/Battle.mp3", legends_link = lib / "Favourites/Legends of the North.flac";
  audio(battle, edged(1.0, 2.0, 1.0), "libmp3lame");
  audio(legends, edged(1.0, 2.0, 1.0));
  fs::create_directories(lib / "Favourites");
  fs::create_symlink("../Album/01 Battle.mp3", battle_link);
  fs::create_hard_link(legends, legends_link);
  const ino_t battle_ino = inode_of(battle), legends_ino = inode_of(legends);
  auto p = engine(data);
  auto r = scan(*p, lib.str(), {{"loudness", true}, {"trimSilence", true}, {"metadata", true}});
  // One row per file, under its own name, the other name listed as its link.
  for (const char* list : {"loudness", "trimSilence", "metadataProposals"}) {
    std::set<std::string> rows;
    for (const auto& row : r[list]) rows.insert(row["path"].get<std::string>());
    EXPECT_EQ(rows, (std::set<std::string>{battle, legends})) << list << r[list];
    for (const auto& [file, link, kind] : {std::tuple{battle, battle_link, "symbolic link"}, std::tuple{legends, legends_link, "hard link"}}) {
      const Json links = by_path(r[list], file).value("links", Json::array());
      ASSERT_EQ(links.size(), 1u) << list << links;
      EXPECT_EQ(links[0]["path"], link);
      EXPECT_EQ(links[0]["linkKind"], kind);
      EXPECT_EQ(links[0]["linkOf"], file);
    }
  }
  const auto before_names = names_of(lib.path());
  const auto before_bytes = tree(lib.path());

  struct Case {
    std::string command;
    Json payload;
    int done;            // files the apply acted on
    const char* refusal;  // the sentence of the row it refused, if any
  };
  const Json loud = {{"target", "streaming"}, {"targetLufs", -16}, {"paths", {battle, legends, battle_link}}};
  const Case cases[] = {
      {"apply_loudness", {{"plan", with(loud, {{"reencode", false}, {"writeReplayGain", true}})}}, 2, nullptr},
      {"apply_loudness", {{"plan", with(loud, {{"reencode", true}, {"writeReplayGain", false}})}}, 2, nullptr},
      {"apply_trim_silence", {{"plan", {{"paths", {battle, legends}}}}}, 2, nullptr},
      // Fixes sent for the other names: written into the file they lead to.
      {"apply_metadata_fixes", {{"fixes", {{{"path", battle_link}, {"fields", {{"title", "Battle"}}}}, {{"path", legends_link}, {"fields", {{"title", "Legends"}}}}}}}, 2, nullptr},
      {"apply_rename", {{"rows", {{{"inputPath", legends}, {"outputPath", lib / "Album/Legends.flac"}, {"changed", true}},
                                  {{"inputPath", battle}, {"outputPath", lib / "Album/Battle.mp3"}, {"changed", true}}}}},
       1, "would lead nowhere"},
      {"catalog_apply_plan", {{"moves", {{{"sourcePath", legends}, {"destinationPath", lib / "Filed/Legends.flac"}},
                                         {{"sourcePath", battle}, {"destinationPath", lib / "Filed/Battle.mp3"}}}}},
       1, "would lead nowhere"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command + " " + c.payload.dump());
    Json payload = c.payload;
    payload["journalBaseDir"] = journals.str();
    auto done = ok_payload(p->call(c.command, payload, std::chrono::seconds(120)));
    EXPECT_EQ(done.contains("ok") ? done["ok"] : done["applied"], c.done) << done;
    if (c.refusal) EXPECT_NE(done.dump().find(c.refusal), std::string::npos) << done;
    // Each name still leads to the file it led to, which has as many names as before.
    struct stat st{};
    EXPECT_TRUE(::lstat(battle_link.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) << "still a symbolic link";
    EXPECT_EQ(inode_of(battle_link), battle_ino);
    EXPECT_TRUE(::lstat(legends_link.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_ino == legends_ino && st.st_nlink == 2u)
        << "still a second name of the same file";
    if (c.command != "apply_trim_silence" && c.command != "apply_rename" && c.command != "catalog_apply_plan")
      for (const auto& f : {battle, legends}) EXPECT_NE(bytes_of(f), before_bytes.at(f)) << f << " was written";
    auto back = ok_payload(p->call("revert_apply_journal", {{"journalPath", done["undoJournalPath"]}}));
    EXPECT_EQ(back["failed"], 0) << back;
    EXPECT_EQ(names_of(lib.path()), before_names);
    EXPECT_EQ(tree(lib.path()), before_bytes);
  }
}

// A folder replaced by a link to a folder outside the library after the review, or a song replaced by
// a link: no apply writes through it, each says the file "changed since the review", and what the
// link leads to is left as it was.
TEST(OrganizeTools, AppliesWriteNothingThroughAFolderOrASongThatBecameALinkSinceTheReview) {
  test_support::TempDir data("organize-data"), lib("organize-swapped"), outside("organize-outside");
  ASSERT_TRUE(data.ok() && lib.ok() && outside.ok());
  const std::string song = lib / "Album/song.flac", single = lib / "Single/single.flac", note = lib / "Notes/n.txt";
  audio(song, edged(1.0, 2.0, 1.0));
  audio(single, edged(1.0, 2.0, 1.0));
  put(note, "a note");
  audio(outside / "Album/song.flac", edged(1.0, 2.0, 1.0, 0.2));
  audio(outside / "other.flac", edged(1.0, 2.0, 1.0, 0.3));
  auto p = engine(data);
  scan(*p, lib.str(), {{"loudness", true}, {"trimSilence", true}, {"metadata", true}});
  // After the review: the album folder becomes a link to a folder outside, the single a link to a song there.
  fs::rename(lib / "Album", lib / "Album-was");
  fs::create_directory_symlink(outside / "Album", lib / "Album");
  fs::remove(single);
  fs::create_symlink(outside / "other.flac", single);
  const auto outside_before = tree(outside.path());

  const Json loud = {{"target", "streaming"}, {"targetLufs", -16}, {"paths", {song, single}}};
  const std::pair<std::string, Json> cases[] = {
      {"apply_loudness", {{"plan", with(loud, {{"reencode", false}, {"writeReplayGain", true}})}}},
      {"apply_loudness", {{"plan", with(loud, {{"reencode", true}, {"writeReplayGain", false}})}}},
      {"apply_trim_silence", {{"plan", {{"paths", {song, single}}}}}},
      {"apply_metadata_fixes", {{"fixes", {{{"path", song}, {"fields", {{"title", "New"}}}}, {{"path", single}, {"fields", {{"title", "New"}}}}}}}},
      // A destination folder that became a link.
      {"apply_rename", {{"rows", {{{"inputPath", note}, {"outputPath", lib / "Album/n.txt"}, {"changed", true}}}}}},
      {"catalog_apply_plan", {{"moves", {{{"sourcePath", note}, {"destinationPath", lib / "Album/Notes/n.txt"}}}}}},
  };
  for (const auto& [command, payload] : cases) {
    SCOPED_TRACE(command + " " + payload.dump());
    auto done = ok_payload(p->call(command, payload, std::chrono::seconds(120)));
    EXPECT_EQ(done.contains("ok") ? done["ok"] : done["applied"], 0) << done;
    const Json said = done.contains("results") ? done["results"] : done["errors"];
    const std::size_t refused = command == "apply_rename" || command == "catalog_apply_plan" ? 1 : 2;
    ASSERT_EQ(said.size(), refused) << done;
    for (const auto& s : said) EXPECT_NE((s.is_string() ? s : s["skipped"]).dump().find("changed since the review"), std::string::npos) << s;
    EXPECT_EQ(tree(outside.path()), outside_before);
    EXPECT_TRUE(fs::is_symlink(single));
    EXPECT_EQ(bytes_of(note), "a note");
  }
}

// A junk file made read-only after the review (its size and times as they were; only its status
// change time tells) changed since the review: it is left as it is, and its untouched neighbour goes.
TEST(OrganizeTools, AJunkFileMadeReadOnlySinceTheReviewIsLeftAlone) {
  test_support::TempDir data("organize-data"), lib("organize-read-only");
  ASSERT_TRUE(data.ok() && lib.ok());
  const std::string kept = lib / "in/kept.tmp", gone = lib / "in/gone.tmp";
  put(kept, "junk, then made read-only");
  put(gone, "junk");
  stale(kept);
  stale(gone);
  auto p = engine(data);
  auto r = scan(*p, lib.str(), {{"junk", true}});
  // The review comes back from the page, whose numbers keep a nanosecond time only to a few hundred
  // nanoseconds: an untouched file must still read as unchanged.
  for (auto& finding : r["junk"]) finding["changedNs"] = static_cast<std::int64_t>(finding["changedNs"].get<double>());
  ok_payload(p->call("catalog_index_scan", {{"paths", {lib.str()}}, {"scanResult", r}, {"merge", false}, {"includeRename", false}}));
  ASSERT_EQ(ok_payload(p->call("catalog_hydrate_review", {{"status", "open"}}))["junk"].size(), 2u);
  std::this_thread::sleep_for(std::chrono::milliseconds(20));  // a status change time of its own on any file system
  fs::permissions(kept, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
  for (const char* type : {"delete", "recycle"}) {
    auto done = ok_payload(p->call("apply_junk", {{"actions", {{{"type", type}, {"path", kept}}}}}));
    EXPECT_EQ(done["skipped"], 1) << done;
    EXPECT_EQ(done["recoveryErrors"], Json::array({kept + " changed since the review; it was left as it is."})) << done;
  }
  EXPECT_EQ(bytes_of(kept), "junk, then made read-only");
  auto done = ok_payload(p->call("apply_junk", {{"actions", {{{"type", "delete"}, {"path", gone}}}}}));
  EXPECT_EQ(done["applied"], 1) << done;
  EXPECT_FALSE(fs::exists(gone));
}

// An item of an apply's list with a member of the wrong kind (a number for its type or path) fails alone,
// said in the answer, and the items after it are applied: the apply never stops halfway without one.
TEST(OrganizeTools, AnApplyItemWithAMemberOfTheWrongKindFailsAloneAndTheRestIsApplied) {
  test_support::TempDir data("organize-data"), lib("organize-wrong-kind");
  ASSERT_TRUE(data.ok() && lib.ok());
  const std::string junk_a = lib / "j/a.tmp", junk_b = lib / "j/b.tmp", keep = lib / "d/keep.bin", copy = lib / "d2/copy.bin", song = lib / "s/song.flac";
  put(junk_a, "junk");
  put(junk_b, "junk too");
  stale(junk_a);
  stale(junk_b);
  put(keep, "same bytes");
  put(copy, "same bytes");
  audio(song, "sine=f=440:d=1", "flac", "-metadata title=Old");
  auto p = engine(data);
  scan(*p, lib.str(), {{"junk", true}, {"dedupe", true}});

  auto junk = ok_payload(p->call("apply_junk", {{"actions", {{{"type", 7}, {"path", junk_a}}, {{"type", "delete"}, {"path", junk_b}}}}}));
  EXPECT_EQ(junk["applied"], 1) << junk;
  EXPECT_EQ(junk["failed"], 1) << junk;
  EXPECT_EQ(junk["recoveryErrors"], Json::array({"Unknown junk action: (none)"})) << junk;
  EXPECT_TRUE(fs::exists(junk_a));
  EXPECT_FALSE(fs::exists(junk_b));

  const Json clusters = {{{"id", "c1"}, {"memberPaths", {keep, copy}}}};
  const Json actions = {{{"type", "delete-others"}, {"clusterId", "c1"}, {"keepPath", 5}}, {{"type", "delete-others"}, {"clusterId", "c1"}, {"keepPath", keep}}};
  auto deduped = ok_payload(p->call("apply_dedupe", {{"actions", actions}, {"clusters", clusters}}));
  EXPECT_EQ(deduped["applied"], 1) << deduped;
  EXPECT_EQ(deduped["failed"], 1) << deduped;
  EXPECT_EQ(deduped["recoveryErrors"], Json::array({"The file to keep is not in its group: "})) << deduped;
  EXPECT_TRUE(fs::exists(keep));
  EXPECT_FALSE(fs::exists(copy));

  auto fixed = ok_payload(p->call("apply_metadata_fixes", {{"fixes", {{{"path", 12}, {"fields", {{"title", "New"}}}}, {{"path", song}, {"fields", {{"title", "New"}}}}}}}));
  EXPECT_EQ(fixed["ok"], 1) << fixed;
  EXPECT_EQ(fixed["failed"], 1) << fixed;
  EXPECT_EQ(fixed["results"][0], (Json{{"path", ""}, {"ok", false}, {"error", "Each fix needs an absolute path and its fields."}})) << fixed;
}

// A token stands for a name's very bytes, and one of a zero byte is no name: the system would end the
// name there. "old.tmp%00" deleted "old.tmp", changed since the review, which its plain path leaves
// alone. Only paths are tokens: a tag value or a rename template that begins as one stays as typed.
TEST(OrganizeTools, ATokenOfAZeroByteIsRefusedAndTypedTextIsNoToken) {
  test_support::TempDir data("organize-data"), lib("organize-zero-byte");
  ASSERT_TRUE(data.ok() && lib.ok());
  const std::string junk = lib / "in/old.tmp", song = lib / "in/track.flac";
  put(junk, "junk");
  stale(junk);
  audio(song, tone(1.0), "flac", "-metadata title=Lanterns");
  auto p = engine(data);
  auto r = scan(*p, lib.str(), {{"junk", true}});
  ok_payload(p->call("catalog_index_scan", {{"paths", {lib.str()}}, {"scanResult", r}, {"merge", false}, {"includeRename", false}}));
  put(junk, "changed since the review");
  auto plain = ok_payload(p->call("apply_junk", {{"actions", {{{"type", "delete"}, {"path", junk}}}}}));
  EXPECT_EQ(plain["skipped"], 1) << plain;
  for (const std::string token : {"vorn-path:" + junk + "%00", "vorn-path:" + junk + "%00.part"}) {
    const std::string refused = error_of(p->call("apply_junk", {{"actions", {{{"type", "delete"}, {"path", token}}}}}));
    EXPECT_EQ(refused, "Invalid payload: \"path\" holds a path token that stands for no path.");
  }
  EXPECT_EQ(bytes_of(junk), "changed since the review");

  const std::string typed = "vorn-path:%41 {title}";
  auto plan = ok_payload(p->call("plan_rename", {{"files", {song}}, {"template", {{"filenameTemplate", typed + ".{ext}"}}}}));
  ASSERT_EQ(plan["rows"].size(), 1u) << plan;
  const std::string name = fs::path(plan["rows"][0]["outputPath"].get<std::string>()).filename().string();
  EXPECT_NE(name.find("%41 Lanterns"), std::string::npos) << name;
  auto fixed = ok_payload(p->call("apply_metadata_fixes", {{"fixes", {{{"path", song}, {"fields", {{"album", "vorn-path:%41lbum"}}}}}}}));
  ASSERT_EQ(fixed["ok"], 1) << fixed;
  EXPECT_EQ(test_support::shell("ffprobe -v error -show_entries format_tags=album -of default=nw=1:nk=1 " + test_support::quoted(song)),
            "vorn-path:%41lbum\n");
}

}  // namespace organize_tools_test
