// What the user keeps is never offered for removal: copies Save files wrote and checked are never made
// catalog sources, never a duplicate's loser, never changed by a tool (even when the user adds their
// folder as a source), and one keeper rule chooses the copy to keep in Save files and in Clean Up alike
// (the original name, the file itself over its other names and links, the organised folder).
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <thread>

#include "sidecars/engine_checks.hpp"
#include "sidecars/sidecar_process.hpp"
#include "support/temp_dir.hpp"

namespace organize_backups_test {

using Json = nlohmann::json;
namespace fs = std::filesystem;
using test_support::bytes_of;
using test_support::error_of;
using test_support::ok_payload;
using test_support::SidecarProcess;
using test_support::TempDir;

void run(const std::string& cmd) { ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd; }

// A small real picture and a short tagged FLAC, made by the media tools.
void photo(const fs::path& path, const char* colours) {
  fs::create_directories(path.parent_path());
  run("convert -size 64x48 gradient:" + std::string(colours) + " '" + path.string() + "'");
}
void song(const fs::path& path, const std::string& artist, const std::string& album, const std::string& title) {
  fs::create_directories(path.parent_path());
  run("ffmpeg -hide_banner -loglevel error -y -f lavfi -i 'sine=f=440:d=2' -c:a flac -metadata artist='" + artist +
      "' -metadata album='" + album + "' -metadata title='" + title + "' '" + path.string() + "'");
}
// A byte copy of `from`, a day older than it.
void older_copy(const fs::path& from, const fs::path& to) {
  fs::create_directories(to.parent_path());
  fs::copy_file(from, to);
  fs::last_write_time(to, fs::last_write_time(from) - std::chrono::hours(24));
}

// Every file below `dir` (links as the text they point to), by path.
std::map<std::string, std::string> tree(const fs::path& dir) {
  std::map<std::string, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    if (e.is_symlink()) out[e.path().string()] = "-> " + fs::read_symlink(e.path()).string();
    else if (e.is_regular_file()) out[e.path().string()] = bytes_of(e.path());
  }
  return out;
}

bool below(const std::string& path, const fs::path& dir) { return path.rfind(dir.string() + "/", 0) == 0; }

Json payload(SidecarProcess& p, const std::string& command, const Json& args) {
  return ok_payload(p.call(command, args, std::chrono::seconds(180)));
}

Json until(SidecarProcess& p, const std::string& command, const Json& args, const std::function<bool(const Json&)>& done) {
  Json last;
  for (int i = 0; i < 180 * 20; ++i) {
    last = payload(p, command, args);
    if (done(last)) return last;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ADD_FAILURE() << command << " never got there: " << last.dump().substr(0, 2000);
  return last;
}

Json inventory(SidecarProcess& p, const fs::path& root) {
  Json inv = payload(p, "catalog_start_save_inventory", {{"rootPath", root.string()}})["inventory"];
  return until(p, "catalog_get_save_inventory", {{"inventoryId", inv["id"]}}, [](const Json& r) {
    const Json& i = r["inventory"];
    return i["status"] != "running" && i.contains("enrichment") && i["enrichment"]["status"] != "running";
  })["inventory"];
}

Json destination(SidecarProcess& p, const fs::path& dir) {
  fs::create_directories(dir);
  Json d = payload(p, "catalog_inspect_save_folder", {{"path", dir.string()}});
  return {{"path", dir.string()}, {"directoryIdentity", d["directoryIdentity"]}};
}

// Saves `src` to `dests` (all kinds), to its end; the plan.
Json save(SidecarProcess& p, const fs::path& src, const Json& dests, bool one_copy) {
  Json inv = inventory(p, src);
  Json plan = payload(p, "catalog_prepare_save_transfer", {{"inventoryId", inv["id"]},
                                                           {"categories", {"image", "video", "audio", "document"}},
                                                           {"omissionsAcknowledged", true},
                                                           {"skipExactCopies", one_copy},
                                                           {"destinations", dests}});
  Json job = payload(p, "catalog_start_save_transfer", {{"planId", plan["id"]}, {"confirmed", true}});
  job = until(p, "catalog_get_save_transfer", {{"id", job["id"]}}, [](const Json& j) { return j["status"] != "running"; });
  EXPECT_EQ(job["status"], "completed") << job.dump().substr(0, 2000);
  return plan;
}

const Json kEveryDetector = {{"dedupe", true}, {"junk", true}, {"loudness", true}, {"trimSilence", true}, {"metadata", true}};

TEST(OrganizeBackups, SavedCopiesAreNoSourceNoLoserAndNoToolChangesThem) {
  TempDir data("backups-data"), src("backups-src"), out("backups-out");
  ASSERT_TRUE(data.ok() && src.ok() && out.ok());
  const fs::path track = src.path() / "Music/Frosty/Sounds/01 Song.flac", picture = src.path() / "Pictures/IMG_0001.jpg",
                 again = src.path() / "Pictures/IMG_0001 (1).jpg";
  song(track, "Frosty", "", "Song");  // no album: the metadata tool proposes one from the folder
  photo(picture, "red-blue");
  older_copy(picture, again);
  auto p = test_support::start_engine("vorn-organize-sidecar", data.str());
  const fs::path d1 = out.path() / "backup one", d2 = out.path() / "backup two";
  save(*p, src.path(), {destination(*p, d1), destination(*p, d2)}, false);

  // The destinations are not sources; their files are still found by a search of the saved folder.
  const Json roots = payload(*p, "catalog_list_roots", Json::object())["roots"];
  ASSERT_TRUE(roots.is_array()) << roots;
  for (const auto& root : roots)
    EXPECT_FALSE(root["rootPath"] == d1.string() || root["rootPath"] == d2.string()) << "a save added a source: " << root;
  EXPECT_EQ(payload(*p, "catalog_search_files", {{"rootPath", d1.string()}, {"search", "IMG_0001"}})["count"], 2);

  // The user adds the source and one destination as sources, and scans them and the other destination.
  for (const auto& root : {src.path(), d1}) payload(*p, "catalog_register_root", {{"rootPath", root.string()}});
  // The destination added as a source is listed as one that holds backups (the pictures organiser does
  // not take it by default); the source is not.
  std::map<std::string, bool> backup_roots;
  const Json listed = payload(*p, "catalog_list_roots", Json::object());
  for (const auto& root : listed["roots"]) backup_roots[root["rootPath"]] = root.value("backup", false);
  EXPECT_EQ(backup_roots, (std::map<std::string, bool>{{src.str(), false}, {d1.string(), true}}));
  const auto before = tree(out.path());
  ASSERT_EQ(before.size(), 6u);
  Json r = payload(*p, "scan_folder", {{"paths", {src.str(), d1.string(), d2.string()}}, {"includeAllFiles", true},
                                       {"maxFiles", 1000}, {"categories", kEveryDetector}});
  ASSERT_EQ(r["clusters"].size(), 1u) << "the song has no copy but its backups: " << r["clusters"];
  const Json& group = r["clusters"][0];
  std::set<std::string> members, backups;
  for (const auto& m : group["members"]) members.insert(m["path"]);
  for (const auto& m : group["backupCopies"]) backups.insert(m["path"]);
  EXPECT_EQ(members, (std::set<std::string>{picture, again}));
  EXPECT_EQ(group["members"][group["recommendedKeepIndex"].get<std::size_t>()]["path"], picture.string());
  EXPECT_EQ(backups, (std::set<std::string>{d1 / "Pictures/IMG_0001.jpg", d1 / "Pictures/IMG_0001 (1).jpg",
                                            d2 / "Pictures/IMG_0001.jpg", d2 / "Pictures/IMG_0001 (1).jpg"}));
  for (const char* list : {"junk", "loudness", "trimSilence", "metadataProposals"}) {
    bool source_found = false;
    for (const auto& f : r[list]) {
      EXPECT_FALSE(below(f["path"], out.path())) << list << " offers a backup: " << f;
      source_found = source_found || f["path"] == track.string();
    }
    if (std::string(list) == "loudness" || std::string(list) == "metadataProposals") EXPECT_TRUE(source_found) << list << r[list];
  }
  // The catalog's own list of identical files lists them apart too.
  const Json groups = payload(*p, "catalog_list_duplicate_groups", Json::object())["groups"];
  ASSERT_EQ(groups.size(), 1u) << groups;
  for (const auto& g : groups) {
    for (const auto& path : g["paths"]) EXPECT_FALSE(below(path, out.path())) << g;
    EXPECT_EQ(g["recommendedKeepPath"], picture.string()) << g;
    EXPECT_EQ(g["backupCopies"].size(), 4u) << g;
  }

  // Asked to anyway, every tool leaves them as they are and says why.
  const std::string b1 = d1 / "Music/Frosty/Sounds/01 Song.flac", b2 = d2 / "Music/Frosty/Sounds/01 Song.flac",
                    bp = d1 / "Pictures/IMG_0001.jpg";
  struct Ask {
    const char* command;
    Json args;
  };
  const Ask asks[] = {
      {"apply_dedupe", {{"actions", {{{"type", "recycle-others"}, {"clusterId", "g"}, {"keepPath", picture}}}},
                        {"clusters", {{{"id", "g"}, {"memberPaths", {picture, bp}}}}}}},
      {"apply_junk", {{"actions", {{{"type", "recycle"}, {"path", bp}}}}}},
      {"apply_metadata_fixes", {{"fixes", {{{"path", b1}, {"fields", {{"album", "Sounds"}}}}}}}},
      {"apply_loudness", {{"plan", {{"reencode", false}, {"targetLufs", -14}, {"paths", {b2}}}}}},
      {"apply_loudness", {{"plan", {{"reencode", true}, {"targetLufs", -20}, {"paths", {b1}}}}}},
      {"apply_trim_silence", {{"plan", {{"paths", {b2}}}}}},
      {"apply_rename", {{"rows", {{{"inputPath", b1}, {"outputPath", d1 / "renamed.flac"}, {"changed", true}}}}}},
      {"catalog_apply_plan", {{"moves", {{{"sourcePath", bp}, {"destinationPath", src.path() / "moved.jpg"}}}}}},
  };
  for (const auto& a : asks) {
    SCOPED_TRACE(a.command);
    Json answer = payload(*p, a.command, a.args);
    EXPECT_EQ(answer["applied"].is_null() ? answer["ok"] : answer["applied"], 0) << answer;  // the tag tools count in "ok"
    EXPECT_NE(answer.dump().find("backup copy"), std::string::npos) << answer;
  }
  auto plan = payload(*p, "plan_rename", {{"files", {b1}}, {"template", {{"filenameTemplate", "{title}.{ext}"}}}});
  EXPECT_EQ(plan["rows"][0]["changed"], false) << plan;
  // Left as it is on purpose: said in a note, not counted among the rows that need the user.
  EXPECT_FALSE(plan["rows"][0].contains("warning")) << plan;
  EXPECT_NE(plan["rows"][0].value("note", "").find("backup copy"), std::string::npos) << plan;
  EXPECT_EQ(tree(out.path()), before) << "nothing was written into the destinations";
}

TEST(OrganizeBackups, SaveFilesAndCleanUpKeepTheSameCopyForTheSameReason) {
  TempDir data("keeper-data"), src("keeper-src"), out("keeper-out");
  ASSERT_TRUE(data.ok() && src.ok() && out.ok());
  const fs::path s = src.path();
  // Originals, each beside a copy that is a day older (its age is no reason to keep it).
  photo(s / "Pictures/Holiday/IMG_0001.jpg", "red-blue");
  older_copy(s / "Pictures/Holiday/IMG_0001.jpg", s / "From phone/IMG_0001.jpg");
  photo(s / "Pictures/Holiday/IMG_0003.jpg", "green-white");
  older_copy(s / "Pictures/Holiday/IMG_0003.jpg", s / "Odd/line\nbreak.jpg");
  photo(s / "Pictures/Holiday/IMG_0006.jpg", "yellow-black");
  older_copy(s / "Pictures/Holiday/IMG_0006.jpg", s / "Pictures/Holiday/IMG_0006 (1).jpg");
  photo(s / "Pictures/Trip/IMG_0009.jpg", "navy-pink");
  older_copy(s / "Pictures/Trip/IMG_0009.jpg", s / "IMG_0009.jpg");  // on the drive's root
  // An album track with a hard link's other name in a loose folder and a symbolic link to it.
  const fs::path track = s / "Music/Night Owls/Long Way/01 Lanterns.flac";
  song(track, "Night Owls", "Long Way", "Lanterns");
  fs::create_directories(s / "Odd");
  fs::create_hard_link(track, s / "Odd/lanterns.flac");
  fs::create_directories(s / "Links");
  fs::create_symlink(track, s / "Links/lanterns.flac");
  const std::map<std::string, std::pair<std::string, std::string>> kept = {
      // left-out copy -> (kept file, why)
      {"From phone/IMG_0001.jpg", {"Pictures/Holiday/IMG_0001.jpg", "Kept: in an organised folder, not a loose one."}},
      {"Odd/line\nbreak.jpg", {"Pictures/Holiday/IMG_0003.jpg", "Kept: in an organised folder, not a loose one."}},
      {"Pictures/Holiday/IMG_0006 (1).jpg", {"Pictures/Holiday/IMG_0006.jpg", "Kept: its name is the original, not a copy's."}},
      {"IMG_0009.jpg", {"Pictures/Trip/IMG_0009.jpg", "Kept: in an organised folder, not a loose one."}},
      {"Odd/lanterns.flac", {"Music/Night Owls/Long Way/01 Lanterns.flac", "Kept: in the folders of its artist or album."}},
  };

  // Save files: every file left out is named before the save starts, with the file saved instead and why.
  auto p = test_support::start_engine("vorn-organize-sidecar", data.str());
  const fs::path d = out.path() / "saved";
  Json plan = save(*p, s, Json::array({destination(*p, d)}), true);
  ASSERT_EQ(plan["skippedExactCopies"]["count"], kept.size()) << plan;
  std::map<std::string, std::pair<std::string, std::string>> left_out;
  for (const auto& f : plan["skippedExactCopies"]["files"]) left_out[f["relativePath"]] = {f["keeperPath"], f["reason"]};
  EXPECT_EQ(left_out, kept);
  std::set<std::string> saved, expected;
  for (const auto& [path, bytes] : tree(d)) {
    saved.insert(fs::relative(path, d).string());
    EXPECT_EQ(bytes, bytes_of(s / fs::relative(path, d))) << path;
  }
  for (const auto& [copy, keeper] : kept) expected.insert(keeper.first);
  EXPECT_EQ(saved, expected);
  // Its review of exact copies (three examples; the plan above names them all) keeps the same files.
  Json inv = payload(*p, "catalog_list_save_inventories", Json::object())["inventories"][0];
  const Json samples = payload(*p, "catalog_find_save_duplicates", {{"inventoryIds", {inv["id"]}}})["samples"];
  ASSERT_EQ(samples.size(), 3u) << samples;
  for (const auto& sample : samples) {
    const std::string copy = sample["copies"][0]["relativePath"];
    ASSERT_TRUE(kept.count(copy)) << sample;
    EXPECT_EQ(sample["keeper"]["relativePath"], kept.at(copy).first);
  }

  // Clean Up: the same copies kept, the track itself over its other names and the link to it.
  Json r = payload(*p, "scan_folder", {{"paths", {s.string()}}, {"includeAllFiles", true}, {"maxFiles", 1000},
                                       {"categories", {{"dedupe", true}}}});
  ASSERT_EQ(r["clusters"].size(), kept.size() - 1) << "the track's names are one file: " << r["clusters"];
  for (const auto& c : r["clusters"]) {
    const std::string keep = c["members"][c["recommendedKeepIndex"].get<std::size_t>()]["path"];
    std::set<std::string> others;
    for (const auto& m : c["members"])
      if (m["path"] != keep) others.insert(fs::relative(m["path"].get<std::string>(), s).string());
    ASSERT_EQ(others.size(), 1u) << c;
    const std::string other = *others.begin();
    ASSERT_TRUE(kept.count(other)) << c;
    EXPECT_EQ(keep, (s / kept.at(other).first).string()) << c;
    EXPECT_EQ(c["recommendedKeepReason"], kept.at(other).second) << c;
  }
  // A copy of the track elsewhere: the group names the track itself, never its hard link or its link.
  older_copy(track, s / "From phone/Lanterns.flac");
  r = payload(*p, "scan_folder", {{"paths", {s.string()}}, {"includeAllFiles", true}, {"maxFiles", 1000},
                                  {"categories", {{"dedupe", true}}}});
  bool found = false;
  for (const auto& c : r["clusters"]) {
    std::set<std::string> paths;
    for (const auto& m : c["members"]) paths.insert(m["path"]);
    if (!paths.count(s / "From phone/Lanterns.flac")) continue;
    found = true;
    EXPECT_EQ(paths, (std::set<std::string>{track, s / "From phone/Lanterns.flac"})) << c;
    EXPECT_EQ(c["members"][c["recommendedKeepIndex"].get<std::size_t>()]["path"], track.string()) << c;
    // Its other names are listed with the group as what they are: links to the track, not copies.
    EXPECT_EQ(c["links"], Json::array({{{"path", s / "Links/lanterns.flac"}, {"sizeBytes", fs::file_size(track)}, {"linkKind", "symbolic link"}, {"linkOf", track}},
                                       {{"path", s / "Odd/lanterns.flac"}, {"sizeBytes", fs::file_size(track)}, {"linkKind", "hard link"}, {"linkOf", track}}}))
        << c;
  }
  EXPECT_TRUE(found) << r["clusters"];
  const Json listed = payload(*p, "catalog_list_duplicate_groups", Json::object())["groups"];
  ASSERT_FALSE(listed.empty());
  bool linked = false;
  for (const auto& g : listed) {
    for (const auto& path : g["paths"])
      EXPECT_TRUE(path != (s / "Links/lanterns.flac").string() && path != (s / "Odd/lanterns.flac").string()) << g;
    if (g["recommendedKeepPath"] != track.string()) continue;
    linked = true;
    EXPECT_EQ(g["links"].size(), 2u) << g;
    for (const auto& l : g["links"]) EXPECT_EQ(l["linkOf"], track.string()) << g;
  }
  EXPECT_TRUE(linked) << listed;
}

}  // namespace organize_backups_test
