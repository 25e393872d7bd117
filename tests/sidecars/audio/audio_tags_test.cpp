// The audio engine's tag editor over files made at test time with ffmpeg, read back by ffprobe (a
// second reader): sessions, windows, sorting and filtering, every operation kind on every format
// the audio module writes, commits with backups and history, revert, a kill in the middle of a
// commit, tag lists, cover art, renames from tags, and the lookups against loopback stand-ins.
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <thread>

#include "sidecars/engine_checks.hpp"
#include "sidecars/sidecar_process.hpp"
#include "support/made_once.hpp"
#include "support/shell_command.hpp"
#include "support/tag_fixtures.hpp"
#include "support/temp_dir.hpp"
#include "support/test_certificates.hpp"

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Json = nlohmann::json;

namespace {

using test_support::quoted;
using test_support::shell;

// A tone file to make: where, the container and codec arguments, and its tags.
struct Tagged {
  fs::path path;
  std::string codec_args;
  std::map<std::string, std::string> tags;
};

// One-second tones (or `seconds` long) with the given tags, each in the container and codec its
// arguments choose, all written by one ffmpeg.
void make_tagged_all(const std::vector<Tagged>& files, double seconds = 1) {
  std::string cmd = "ffmpeg -nostdin -v error -y -f lavfi -i " + quoted("sine=frequency=440:sample_rate=44100:duration=" + std::to_string(seconds));
  std::vector<fs::path> dests;
  for (const auto& f : files) {
    std::string meta;
    for (const auto& [k, v] : f.tags) meta += " -metadata " + quoted(k + "=" + v);
    cmd += " " + f.codec_args + meta + " {out" + std::to_string(dests.size()) + "}";
    dests.push_back(f.path);
  }
  ASSERT_TRUE(test_support::made_once_all(cmd, dests)) << cmd;
}

void make_tagged(const fs::path& path, const std::string& codec_args, const std::map<std::string, std::string>& tags,
                 double seconds = 1) {
  make_tagged_all({{path, codec_args, tags}}, seconds);
}

// The tags ffprobe reads, with the names brought to the editor's fields.
std::map<std::string, std::string> probe_tags(const fs::path& path) {
  Json j = Json::parse(shell("ffprobe -v error -print_format json -show_format -show_streams " + quoted(path.string())), nullptr, false);
  std::map<std::string, std::string> out;
  if (j.is_discarded()) return out;
  auto take = [&](const Json& tags) {
    for (const auto& [k, v] : tags.items()) {
      std::string key;
      for (char c : k) key += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      if (key == "tracknumber") key = "track";
      if (key == "discnumber") key = "disc";
      if (key == "album_artist") key = "albumartist";
      if (v.is_string()) out.emplace(key, v.get<std::string>());
    }
  };
  take(j["format"].value("tags", Json::object()));
  for (const auto& s : j.value("streams", Json::array())) take(s.value("tags", Json::object()));
  return out;
}

std::string file_bytes(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

using test_support::error_of;
using test_support::ok_payload;

class AudioTags : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir_.ok());
    fs::create_directories(src());
    engine_ = test_support::start_engine("vorn-audio-sidecar", data().string());
  }
  fs::path src() const { return dir_.path() / "src"; }
  fs::path data() const { return dir_.path() / "data"; }

  // Opens a session and waits until every file has been read; answers the session id.
  std::string open(const std::vector<std::string>& files) {
    Json opened = ok_payload(engine_->call("open_tag_session", {{"files", files}}));
    std::string id = opened.value("sessionId", "");
    for (int i = 0; i < 400; ++i) {
      Json w = ok_payload(engine_->call("get_tag_window", {{"sessionId", id}, {"start", 0}, {"count", 0}}));
      if (w.value("scanned", 0) == w.value("total", -1)) return id;
      std::this_thread::sleep_for(25ms);
    }
    ADD_FAILURE() << "the tags were not read";
    return id;
  }
  Json window(const std::string& id, int start, int count, const std::string& query = "") {
    return ok_payload(engine_->call("get_tag_window", {{"sessionId", id}, {"start", start}, {"count", count}, {"query", query}}));
  }
  Json prepare(const std::string& id, const Json& ops, const Json& overlay = Json::object(), const Json& selection = {{"mode", "all"}, {"exceptions", Json::array()}}) {
    return engine_->call("prepare_tag_changes", {{"sessionId", id}, {"selection", selection}, {"ops", ops}, {"overlay", overlay}, {"previewCount", 50}});
  }
  Json commit(const std::string& preview, bool dry, bool backup, const Json& extra = Json::object()) {
    Json p{{"previewId", preview}, {"writeMode", "inPlace"}, {"dryRun", dry}, {"createBackup", backup}};
    p.update(extra);
    return ok_payload(engine_->call("commit_tag_changes", p));
  }

  test_support::TempDir dir_{"audio-tags"};
  std::unique_ptr<test_support::SidecarProcess> engine_;
};

// The containers and codecs the audio module writes.
const std::vector<std::pair<std::string, std::string>> kFormats = {
    {"a.flac", "-c:a flac"},         {"b.mp3", "-c:a libmp3lame"},      {"c.m4a", "-c:a aac"},
    {"d.alac.m4a", "-c:a alac"},     {"e.ogg", "-c:a libvorbis"},       {"f.opus.ogg", "-c:a libopus -f ogg"},
    {"g.opus", "-c:a libopus"},      {"h.wav", "-c:a pcm_s16le"},       {"i.aiff", "-c:a pcm_s16be -write_id3v2 1"},
    {"j.wma", "-c:a wmav2"},         {"k.mp2", "-c:a mp2"},
};

}  // namespace

TEST_F(AudioTags, EveryOperationKindLandsInEveryFormatAsASecondReaderSeesIt) {
  const std::map<std::string, std::string> initial = {{"title", "  hello   wide  world "}, {"artist", "Band"}, {"album", "First"}, {"genre", "Rock"}, {"comment", "x"}};
  std::vector<std::string> files;
  std::vector<Tagged> made;
  for (const auto& [name, args] : kFormats) {
    made.push_back({src() / name, args, initial});
    files.push_back((src() / name).string());
  }
  make_tagged_all(made);
  std::string id = open(files);
  Json w = window(id, 0, 100);
  ASSERT_EQ(w["rows"].size(), files.size());
  for (const auto& r : w["rows"]) {
    EXPECT_EQ(r["status"], "ready") << r.dump();
    // Raw MPEG audio as the module writes it has no tags yet: the editor gives it its first ones.
    if (r["path"].get<std::string>().find(".mp2") != std::string::npos) {
      EXPECT_TRUE(r["row"]["tags"].empty());
      Json prep = ok_payload(prepare(id, Json::array(), {{r["path"], initial}}, {{"mode", "none"}, {"exceptions", Json::array()}}));
      ASSERT_EQ(commit(prep["previewId"], false, false)["completedCount"], 1);
    } else {
      EXPECT_EQ(r["row"]["tags"]["comment"], "x") << r.dump();
    }
  }

  struct Case {
    Json op;
    std::string field, expected;
  };
  // Applied in order: each later operation sees what the earlier ones made.
  const std::vector<Case> cases = {
      {{{"kind", "collapseSpaces"}, {"field", "title"}}, "", ""},
      {{{"kind", "trim"}, {"field", "title"}}, "", ""},
      {{{"kind", "case"}, {"field", "title"}, {"mode", "title"}}, "", ""},
      {{{"kind", "replace"}, {"field", "title"}, {"pattern", "WIDE"}, {"replacement", "Big"}, {"regex", false}, {"caseInsensitive", true}}, "title", "Hello Big World"},
      {{{"kind", "append"}, {"field", "album"}, {"value", "(Live)"}, {"separator", " "}}, "album", "First (Live)"},
      {{{"kind", "replace"}, {"field", "artist"}, {"pattern", "^B(.)nd$"}, {"replacement", "The B$1nd"}, {"regex", true}}, "artist", "The Band"},
      {{{"kind", "set"}, {"field", "albumartist"}, {"value", "Various"}}, "albumartist", "Various"},
      {{{"kind", "case"}, {"field", "genre"}, {"mode", "upper"}}, "genre", "ROCK"},
      {{{"kind", "autoNumber"}, {"field", "track"}, {"start", 1}, {"padTo", 2}, {"groupBy", "album"}}, "", ""},
      {{{"kind", "fromTemplate"}, {"field", "composer"}, {"template", "{artist} / {track:03}"}}, "", ""},
      {{{"kind", "clear"}, {"field", "comment"}}, "comment", ""},
  };
  Json ops = Json::array();
  for (const auto& c : cases) ops.push_back(c.op);
  Json prep = ok_payload(prepare(id, ops));
  EXPECT_EQ(prep["changedFileCount"], files.size());
  EXPECT_EQ(prep["failedFileCount"], 0);
  Json result = commit(prep["previewId"], false, false);
  ASSERT_EQ(result["completedCount"], files.size()) << result.dump(2);

  // Files are numbered in the session's order (the order opened), one album.
  for (std::size_t i = 0; i < files.size(); ++i) {
    SCOPED_TRACE(files[i]);
    auto tags = probe_tags(files[i]);
    for (const auto& c : cases) {
      // The second reader shows a WAV file's RIFF INFO list, which has no album artist; an AIFF
      // file's own comment chunk stays beside the ID3 tag.
      bool wav = files[i].find(".wav") != std::string::npos, aiff = files[i].find(".aiff") != std::string::npos;
      if (c.field.empty() || (c.field == "albumartist" && wav) || (c.field == "comment" && aiff)) continue;
      if (c.expected.empty()) {
        EXPECT_EQ(tags.count(c.field), 0u) << c.field;
      } else {
        EXPECT_EQ(tags[c.field], c.expected) << c.field;
      }
    }
    // Numbers may be stored as numbers (MP4): the padding shows in the template's {track:03}.
    EXPECT_EQ(std::atoi(tags["track"].c_str()), static_cast<int>(i + 1));
    char track[24];
    std::snprintf(track, sizeof track, "%03zu", i + 1);
    if (files[i].find(".wav") == std::string::npos) {
      EXPECT_EQ(tags["composer"], "The Band / " + std::string(track));
    }
  }
  // The engine reads back what it wrote, too.
  Json again = window(id, 0, 1);
  EXPECT_EQ(again["rows"][0]["row"]["tags"]["title"], "Hello Big World");
}

TEST_F(AudioTags, WindowsSortFilterAndCellEditsStayInsideTheSession) {
  make_tagged_all({{src() / "1.flac", "-c:a flac", {{"title", "Banana"}, {"track", "2"}}},
                   {src() / "2.flac", "-c:a flac", {{"title", "apple"}, {"track", "10"}}},
                   {src() / "3.flac", "-c:a flac", {{"track", "1"}}}});
  fs::path broken = src() / "4.flac";
  std::ofstream(broken) << "not audio";
  std::string id = open({(src() / "1.flac").string(), (src() / "2.flac").string(), (src() / "1.flac").string(), (src() / "3.flac").string(), broken.string()});

  Json all = window(id, 0, 10);
  EXPECT_EQ(all["total"], 4);  // the duplicate is dropped
  EXPECT_EQ(all["rows"][3]["status"], "error");

  struct SortCase {
    std::string field, direction;
    std::vector<std::string> names;
  };
  for (const auto& c : std::vector<SortCase>{{"title", "asc", {"2.flac", "1.flac", "3.flac", "4.flac"}},
                                             {"title", "desc", {"1.flac", "2.flac", "3.flac", "4.flac"}},
                                             {"track", "asc", {"3.flac", "1.flac", "2.flac", "4.flac"}},
                                             {"__open__", "asc", {"1.flac", "2.flac", "3.flac", "4.flac"}}}) {
    ok_payload(engine_->call("sort_tag_session", {{"sessionId", id}, {"field", c.field}, {"direction", c.direction}}));
    Json w = window(id, 0, 10);
    std::vector<std::string> names;
    for (const auto& r : w["rows"]) names.push_back(fs::path(r["path"].get<std::string>()).filename().string());
    EXPECT_EQ(names, c.names) << c.field << " " << c.direction;
  }
  // Upper case finds lower; a needle long enough that the random temporary folder never holds it.
  Json filtered = window(id, 0, 1, "APPLE");
  EXPECT_EQ(filtered["visibleTotal"], 1);
  EXPECT_EQ(filtered["rows"][0]["row"]["tags"]["title"], "apple");
  EXPECT_EQ(window(id, 0, 1, "nothing like this")["visibleTotal"], 0);

  // A cell typed back to its value changes nothing; an edit of a file outside the session is refused.
  Json same = ok_payload(prepare(id, Json::array(), {{(src() / "1.flac").string(), {{"title", "Banana"}}}}, {{"mode", "none"}, {"exceptions", Json::array()}}));
  EXPECT_EQ(same["changedFileCount"], 0);
  EXPECT_EQ(same["unchangedFileCount"], 1);
  std::string refused = error_of(prepare(id, Json::array(), {{"/etc/passwd", {{"title", "x"}}}}));
  EXPECT_NE(refused.find("not in this tag session"), std::string::npos) << refused;
  // Bulk operations on every selected file: the unreadable one is counted, not written.
  Json prep = ok_payload(prepare(id, Json::array({{{"kind", "set"}, {"field", "genre"}, {"value", "Pop"}}})));
  EXPECT_EQ(prep["failedFileCount"], 1);
  EXPECT_EQ(prep["changedFileCount"], 3);
  EXPECT_NE(error_of(prepare(id, Json::array({{{"kind", "replace"}, {"field", "title"}, {"pattern", "("}, {"regex", true}}}))).find("not valid"), std::string::npos);
  EXPECT_NE(error_of(prepare(id, Json::array({{{"kind", "explode"}, {"field", "title"}}}))).find("unknown kind"), std::string::npos);
}

TEST_F(AudioTags, PatternsOverAVeryLongTitleAreReplacedWithoutEndingTheEngine) {
  // A pattern that repeats a group backtracks once per character: over a title of 40,000 characters
  // that once overflowed the engine's stack.
  std::string title, swapped = "a";  // swapped: each "ba" of the title made "a$"
  for (int i = 0; i < 20000; ++i) title += "ab";
  for (int i = 0; i < 19999; ++i) swapped += "a$";
  make_tagged(src() / "long.flac", "-c:a flac", {{"title", title}});
  std::string id = open({(src() / "long.flac").string()});
  struct Case {
    std::string pattern, replacement, expected;
  };
  const std::vector<Case> cases = {
      {"^(.*)$", "[$1]", "[" + title + "]"},
      {".*", "<$&>", "<" + title + "><>"},  // the whole title, then the empty match at its end
      {"(a|b)*", "x", "xx"},
      {"b(a)", "$1$$", swapped + "b"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pattern);
    Json answer = prepare(id, Json::array({{{"kind", "replace"}, {"field", "title"}, {"pattern", c.pattern}, {"replacement", c.replacement}, {"regex", true}}}));
    Json prep = ok_payload(answer);
    ASSERT_EQ(prep["rows"].size(), 1u) << answer.dump().substr(0, 300);
    EXPECT_EQ(prep["rows"][0]["diffs"]["title"]["to"], c.expected);
  }
}

TEST_F(AudioTags, APatternThatBacktracksOnEveryCharacterOfALongTitleIsRefusedInTime) {
  // Each match stays within the match limit, but a title of 40,000 characters holds 40,000 of them:
  // the value's work is bounded as a whole (it once took minutes at full processor time).
  std::string title;
  while (title.size() < 40000) title += std::string(18, 'x') + "-";
  make_tagged(src() / "runs.flac", "-c:a flac", {{"title", title}});
  std::string id = open({(src() / "runs.flac").string()});
  // The bound is on the engine's processor time (the work it does), which a loaded machine does not
  // stretch as it does the clock.
  const double cpu_before = test_support::cpu_seconds(engine_->child().pid());
  Json answer = prepare(id, Json::array({{{"kind", "replace"}, {"field", "title"}, {"pattern", "(?:x+x+)+y|."}, {"replacement", ""}, {"regex", true}}}));
  EXPECT_LT(test_support::cpu_seconds(engine_->child().pid()) - cpu_before, 8.0);
  EXPECT_NE(error_of(answer).find("takes too long on the title of"), std::string::npos) << answer.dump().substr(0, 300);
}

TEST_F(AudioTags, CommitHistoryAndRevertRestoreTheFormerTagsAndBytes) {
  // b's name is not UTF-8: it crosses as its token, and its history entry still finds the very file.
  const fs::path b_file = test_support::latin1_path(src(), "flac");
  make_tagged_all({{src() / "a.mp3", "-c:a libmp3lame", {{"title", "Old A"}, {"artist", "X"}}}, {b_file, "-c:a flac", {{"title", "Old B"}}}});
  std::string a = (src() / "a.mp3").string(), b = test_support::latin1_token(src(), "flac");
  std::string a_bytes = file_bytes(a);
  auto b_tags = probe_tags(b_file);
  std::string id = open({a, b});
  Json edits{{a, {{"title", "New A"}, {"artist", ""}}}, {b, {{"title", "New B"}}}};
  Json prep = ok_payload(prepare(id, Json::array(), edits, {{"mode", "none"}, {"exceptions", Json::array()}}));
  ASSERT_EQ(prep["changedCellCount"], 3);

  // A dry run validates and writes nothing; the same preview can then be applied.
  Json dry = commit(prep["previewId"], true, true);
  EXPECT_EQ(dry["completedCount"], 2);
  EXPECT_EQ(file_bytes(a), a_bytes);
  EXPECT_TRUE(ok_payload(engine_->call("list_history", {{"limit", 200}}))["entries"].empty());

  // a with a backup, b without one.
  Json sel_a = ok_payload(prepare(id, Json::array(), {{a, edits[a]}}, {{"mode", "none"}, {"exceptions", Json::array()}}));
  Json ra = commit(sel_a["previewId"], false, true);
  ASSERT_EQ(ra["completedCount"], 1) << ra.dump();
  Json sel_b = ok_payload(prepare(id, Json::array(), {{b, edits[b]}}, {{"mode", "none"}, {"exceptions", Json::array()}}));
  ASSERT_EQ(commit(sel_b["previewId"], false, false)["completedCount"], 1);
  EXPECT_EQ(probe_tags(a)["title"], "New A");
  EXPECT_EQ(probe_tags(a).count("artist"), 0u);
  EXPECT_EQ(file_bytes(ra["rows"][0]["backupFile"].get<std::string>()), a_bytes);
  // The undo copy is kept in the editor's data folder; nothing new stands beside the user's files.
  EXPECT_EQ(ra["rows"][0]["backupFile"].get<std::string>().rfind(data().string(), 0), 0u) << ra.dump();
  EXPECT_EQ(std::distance(fs::directory_iterator(src()), fs::directory_iterator()), 2);

  Json entries = ok_payload(engine_->call("list_history", {{"limit", 200}}))["entries"];
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0]["file"], b);  // newest first
  EXPECT_EQ(entries[1]["prevTags"], Json({{"artist", "X"}, {"title", "Old A"}}));
  EXPECT_EQ(entries[1]["newTags"], Json({{"artist", ""}, {"title", "New A"}}));

  for (const auto& e : entries) {
    Json r = ok_payload(engine_->call("revert_history", {{"entryId", e["id"]}}));
    EXPECT_EQ(r["status"], "completed") << r.dump();
  }
  EXPECT_EQ(file_bytes(a), a_bytes);  // the backup came back whole
  EXPECT_EQ(probe_tags(b_file), b_tags);
  // The reverts are logged too; reverting the same write twice finds the tags moved on.
  EXPECT_EQ(ok_payload(engine_->call("list_history", {{"limit", 200}}))["entries"].size(), 4u);
  EXPECT_EQ(ok_payload(engine_->call("revert_history", {{"entryId", entries[0]["id"]}}))["status"], "failed");

  // A file changed behind the review's back is not written over.
  Json stale = ok_payload(prepare(id, Json::array(), {{b, {{"title", "Later"}}}}, {{"mode", "none"}, {"exceptions", Json::array()}}));
  make_tagged(b_file, "-c:a flac", {{"title", "Someone else"}});
  Json r = commit(stale["previewId"], false, false);
  EXPECT_EQ(r["failedCount"], 1);
  EXPECT_NE(r["rows"][0]["detail"].get<std::string>().find("changed since the review"), std::string::npos);
  EXPECT_EQ(probe_tags(b_file)["title"], "Someone else");
}

TEST_F(AudioTags, OneWriteOfManyFilesIsRevertedInOneStepAndOldBackupsBesideFilesStillRestore) {
  make_tagged_all({{src() / "a.mp3", "-c:a libmp3lame", {{"title", "Old A"}}}, {src() / "b.flac", "-c:a flac", {{"title", "Old B"}}}});
  std::string a = (src() / "a.mp3").string(), b = (src() / "b.flac").string();
  std::string a_bytes = file_bytes(a), b_bytes = file_bytes(b);
  std::string id = open({a, b});
  Json prep = ok_payload(prepare(id, Json::array({{{"kind", "set"}, {"field", "title"}, {"value", "New"}}})));
  ASSERT_EQ(commit(prep["previewId"], false, true)["completedCount"], 2);
  Json entries = ok_payload(engine_->call("list_history", {{"limit", 200}}))["entries"];
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0]["writeId"], entries[1]["writeId"]);

  Json r = ok_payload(engine_->call("revert_history", {{"entryId", entries[1]["id"]}}));
  EXPECT_EQ(r["status"], "completed") << r.dump();
  EXPECT_EQ(r["reverted"], 2);
  EXPECT_EQ(file_bytes(a), a_bytes);
  EXPECT_EQ(file_bytes(b), b_bytes);
  // Reverting it again finds nothing left of the write to revert.
  EXPECT_EQ(ok_payload(engine_->call("revert_history", {{"entryId", entries[0]["id"]}}))["status"], "failed");

  // An entry written before undo copies moved: its copy stands beside the file and still restores it.
  Json again = ok_payload(prepare(id, Json::array({{{"kind", "set"}, {"field", "title"}, {"value", "Newer"}}})));
  fs::path beside = src() / "a.mp3.20261214-154935.bak";
  fs::copy_file(a, beside);
  Json done = commit(again["previewId"], false, false);
  ASSERT_EQ(done["completedCount"], 2) << done.dump();
  fs::path history = data() / "vorn-test" / "audio" / "tag-history.jsonl";
  std::ifstream in(history);
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  Json old, first;
  for (std::size_t start = 0, end; (end = all.find('\n', start)) != std::string::npos; start = end + 1) {
    Json line = Json::parse(all.substr(start, end - start));
    if (line["file"] != a || line["mode"] != "inPlace") continue;
    (line["next"]["title"] == Json::array({"Newer"}) ? old : first) = line;
  }
  ASSERT_TRUE(old.is_object() && first.contains("backupSha256")) << all;
  old.erase("writeId");
  old["id"] = "h-1-1-1";
  old["backup"] = beside.string();
  old["backupSha256"] = first["backupSha256"];  // the copy beside holds the same bytes as the first write's undo copy
  std::ofstream(history, std::ios::app) << old.dump() << "\n";
  r = ok_payload(engine_->call("revert_history", {{"entryId", "h-1-1-1"}}));
  EXPECT_EQ(r["status"], "completed") << r.dump();
  EXPECT_EQ(file_bytes(a), a_bytes);
  EXPECT_EQ(probe_tags(b)["title"], "Newer");  // only the old entry's own file
}

namespace {

// What a folder holds as the disk shows it, without following links: each name's kind (a folder, a
// file, or a link and where it points), each file's bytes, and which names share one file (inode).
struct Shape {
  std::map<std::string, std::string> kinds;
  std::map<std::string, std::string> bytes;
  std::set<std::set<std::string>> same_file;
  bool operator==(const Shape& o) const { return kinds == o.kinds && bytes == o.bytes && same_file == o.same_file; }
};

Shape shape_of(const fs::path& root) {
  Shape s;
  std::map<std::pair<dev_t, ino_t>, std::set<std::string>> by_inode;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    std::string name = fs::relative(e.path(), root).string();
    struct stat st {};
    ::lstat(e.path().c_str(), &st);
    if (S_ISLNK(st.st_mode)) {
      s.kinds[name] = "link to " + fs::read_symlink(e.path()).string();
    } else if (S_ISDIR(st.st_mode)) {
      s.kinds[name] = "folder";
    } else {
      s.kinds[name] = "file";
      s.bytes[name] = file_bytes(e.path());
      by_inode[{st.st_dev, st.st_ino}].insert(name);
    }
  }
  for (auto& [id, names] : by_inode) s.same_file.insert(names);
  return s;
}

std::string describe(const Shape& s) {
  std::string out;
  for (const auto& [name, kind] : s.kinds) out += name + ": " + kind + "\n";
  for (const auto& names : s.same_file) {
    out += "one file:";
    for (const auto& n : names) out += " " + n;
    out += "\n";
  }
  return out;
}

}  // namespace

// A file reached through a symbolic link or under a second (hard) name is one row, shown as a link;
// a commit writes into that file and leaves every name as it was (a link stays a link, two names stay
// one file), and so does the revert. A file, or a folder above it, replaced by a link after the files
// were loaded is refused, and nothing is written through that link.
TEST_F(AudioTags, LinksStayLinksAndAFileOrFolderSwappedForALinkAfterLoadingIsNotWritten) {
  struct Case {
    const char* name;
    // Makes the album (and what lies outside it) and answers the names loaded, as a folder scan lists them.
    std::function<std::vector<fs::path>(const fs::path& album, const fs::path& outside)> make;
    // What happens between the review and the commit.
    std::function<void(const fs::path& album, const fs::path& outside)> after_review;
    bool written;
    bool shown_as_link;
  };
  auto tone = [](const fs::path& file) { make_tagged(file, file.extension() == ".mp3" ? "-c:a libmp3lame" : "-c:a flac", {{"title", "Old"}}); };
  const std::vector<Case> cases = {
      {"symbolic link into the album",
       [&](const fs::path& album, const fs::path&) {
         tone(album / "a.flac");
         fs::create_symlink("a.flac", album / "b.flac");
         return std::vector<fs::path>{album / "a.flac", album / "b.flac"};
       },
       nullptr, true, true},
      {"symbolic link loaded before its file",
       [&](const fs::path& album, const fs::path&) {
         tone(album / "b.flac");
         fs::create_symlink("b.flac", album / "a.flac");
         return std::vector<fs::path>{album / "a.flac", album / "b.flac"};
       },
       nullptr, true, true},
      {"symbolic link in the album to a file outside it",
       [&](const fs::path& album, const fs::path& outside) {
         tone(outside / "a.flac");
         fs::create_symlink(outside / "a.flac", album / "a.flac");
         return std::vector<fs::path>{album / "a.flac"};
       },
       nullptr, true, true},
      {"hard link into the album",
       [&](const fs::path& album, const fs::path&) {
         tone(album / "a.mp3");
         fs::create_hard_link(album / "a.mp3", album / "b.mp3");
         return std::vector<fs::path>{album / "a.mp3", album / "b.mp3"};
       },
       nullptr, true, true},
      {"folder swapped for a link to an outside folder",
       [&](const fs::path& album, const fs::path& outside) {
         fs::create_directories(album / "disc");
         tone(album / "disc" / "a.flac");
         fs::create_directories(outside / "disc");
         fs::copy_file(album / "disc" / "a.flac", outside / "disc" / "a.flac");
         return std::vector<fs::path>{album / "disc" / "a.flac"};
       },
       [](const fs::path& album, const fs::path& outside) {
         fs::rename(album / "disc", album.parent_path() / "old-disc");
         fs::create_symlink(outside / "disc", album / "disc");
       },
       false, false},
      {"file replaced by a link",
       [&](const fs::path& album, const fs::path&) {
         tone(album / "a.flac");
         return std::vector<fs::path>{album / "a.flac"};
       },
       [](const fs::path& album, const fs::path& outside) {
         fs::rename(album / "a.flac", outside / "a.flac");
         fs::create_symlink(outside / "a.flac", album / "a.flac");
       },
       false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path root = dir_.path() / "library", album = root / "album", outside = root / "outside";
    fs::remove_all(root);
    fs::create_directories(album);
    fs::create_directories(outside);
    std::vector<std::string> files;
    for (const auto& f : c.make(album, outside)) files.push_back(f.string());
    const Shape loaded = shape_of(root);
    std::string id = open(files);
    Json rows = window(id, 0, 10)["rows"];
    ASSERT_EQ(rows.size(), 1u) << rows.dump();
    EXPECT_EQ(rows[0]["row"].contains("link"), c.shown_as_link) << rows.dump();
    Json prep = ok_payload(prepare(id, Json::array({{{"kind", "set"}, {"field", "title"}, {"value", "New"}}})));
    ASSERT_EQ(prep["changedFileCount"], 1) << prep.dump();
    if (c.after_review) c.after_review(album, outside);
    const Shape reviewed = shape_of(root);

    auto history = [&] { return ok_payload(engine_->call("list_history", {{"limit", 200}}))["entries"]; };
    const std::size_t logged = history().size();
    Json done = commit(prep["previewId"], false, true);
    const Shape committed = shape_of(root);
    if (!c.written) {
      EXPECT_EQ(done["failedCount"], 1) << done.dump();
      EXPECT_NE(done["rows"][0].value("detail", "").find("changed since the review"), std::string::npos) << done.dump();
      EXPECT_TRUE(committed == reviewed) << describe(committed);
      EXPECT_EQ(history().size(), logged);
      continue;
    }
    ASSERT_EQ(done["completedCount"], 1) << done.dump();
    EXPECT_EQ(committed.kinds, loaded.kinds) << describe(committed);
    EXPECT_EQ(committed.same_file, loaded.same_file) << describe(committed);
    for (const auto& f : files) EXPECT_EQ(probe_tags(f)["title"], "New") << f;

    Json entries = history();
    ASSERT_EQ(entries.size(), logged + 1) << entries.dump();
    Json r = ok_payload(engine_->call("revert_history", {{"entryId", entries[0]["id"]}}));
    EXPECT_EQ(r["status"], "completed") << r.dump();
    const Shape reverted = shape_of(root);
    EXPECT_TRUE(reverted == loaded) << describe(reverted);
  }
}

// Forty copies of one six-second file titled "old", and a started commit retitling them all "new".
class AudioTagsWriting : public AudioTags {
 protected:
  void start_commit() {
    make_tagged(dir_.path() / "one.flac", "-c:a flac", {{"title", "old"}}, 6);
    for (int i = 0; i < 40; ++i) {
      fs::path f = src() / ("t" + std::to_string(i) + ".flac");
      fs::copy_file(dir_.path() / "one.flac", f);
      files.push_back(f.string());
      before[f.string()] = file_bytes(f);
    }
    std::string id = open(files);
    Json prep = ok_payload(prepare(id, Json::array({{{"kind", "set"}, {"field", "title"}, {"value", "new"}}})));
    engine_->send("commit", "commit_tag_changes", {{"previewId", prep["previewId"]}, {"writeMode", "inPlace"}, {"dryRun", false}, {"createBackup", false}});
    Json progress = engine_->wait_for([](const Json& j) {
      return j.value("event", "") == "metadata-write-progress" && j["payload"].value("completed", 0) >= 3;
    });
    ASSERT_FALSE(progress.is_null());
  }
  std::vector<std::string> files;
  std::map<std::string, std::string> before;
};

TEST_F(AudioTagsWriting, ACancelStopsTheCommitAndKeepsWhatItWrote) {
  ASSERT_NO_FATAL_FAILURE(start_commit());
  ok_payload(engine_->call("cancel_metadata_write", Json::object()));
  Json result = ok_payload(engine_->response("commit"));
  EXPECT_EQ(result["cancelled"], true);
  int written = result["completedCount"];
  EXPECT_GE(written, 3);
  EXPECT_LT(written, 40);
  EXPECT_EQ(ok_payload(engine_->call("list_history", {{"limit", 200}}))["entries"].size(), static_cast<std::size_t>(written));
  int changed = 0;
  for (const auto& f : files) changed += file_bytes(f) != before[f];
  EXPECT_EQ(changed, written);
}

TEST_F(AudioTagsWriting, AKillDuringACommitLeavesEveryFileOldOrNew) {
  ASSERT_NO_FATAL_FAILURE(start_commit());
  pid_t killed = engine_->child().pid();
  ::kill(killed, SIGKILL);
  engine_.reset();
  // A staged copy the kill left (it may land between two files): one stands in for it.
  std::ofstream(src() / (".t0.part-" + std::to_string(killed) + "-0123456789abcdef.flac")) << "half a copy";

  int written = 0;
  for (const auto& f : files) {
    SCOPED_TRACE(f);
    if (file_bytes(f) == before[f]) continue;
    ++written;
    EXPECT_EQ(probe_tags(f)["title"], "new");
    EXPECT_EQ(std::system(("ffmpeg -nostdin -v error -i " + quoted(f) + " -f null - 2>/dev/null").c_str()), 0);
  }
  EXPECT_GE(written, 3);
  EXPECT_LT(written, 40);
  // The next engine's first write in that folder removes what the killed one left.
  engine_ = test_support::start_engine("vorn-audio-sidecar", data().string());
  std::string id = open({files[0]});
  Json prep = ok_payload(prepare(id, Json::array({{{"kind", "set"}, {"field", "title"}, {"value", "newer"}}})));
  EXPECT_EQ(commit(prep["previewId"], false, false)["completedCount"], 1);
  EXPECT_TRUE(test_support::pending_names(src()).empty());
}

TEST_F(AudioTags, RenamesFromTagsStayInTheFolderAndTheSessionFollows) {
  fs::path a = src() / "a.flac", b = src() / "b.flac", c = src() / "c.flac";
  make_tagged_all({{a, "-c:a flac", {{"title", "../../escape"}, {"artist", "C:\\Band"}, {"track", "3"}}},
                   {b, "-c:a flac", {{"title", "Song"}, {"artist", "Band"}, {"track", "4"}}},
                   {c, "-c:a flac", {{"title", "Song"}, {"artist", "Band"}, {"track", "4"}}}});
  std::string id = open({a.string(), b.string(), c.string()});
  Json rows = Json::array();
  Json loaded = window(id, 0, 10);
  for (const auto& r : loaded["rows"]) rows.push_back(r["row"]);
  const std::string templ = "{track:02} - {artist} - {title}";

  Json preview = ok_payload(engine_->call("rename_from_tags", {{"rows", rows}, {"template", templ}, {"dryRun", true}}));
  EXPECT_TRUE(fs::exists(a));
  Json done = ok_payload(engine_->call("rename_from_tags", {{"rows", rows}, {"template", templ}, {"dryRun", false}}));
  EXPECT_EQ(preview["rows"], done["rows"]);
  std::vector<std::string> names;
  for (const auto& r : done["rows"]) {
    ASSERT_EQ(r["status"], "completed") << r.dump();
    fs::path out = r["outputFile"].get<std::string>();
    EXPECT_EQ(out.parent_path(), src());
    EXPECT_TRUE(fs::exists(out));
    names.push_back(out.filename().string());
  }
  EXPECT_EQ(names, (std::vector<std::string>{"03 - C__Band - _.._escape.flac", "04 - Band - Song.flac", "04 - Band - Song-copy(1).flac"}));

  // The open session now names the new files, and edits reach them.
  Json w = window(id, 0, 10);
  EXPECT_EQ(w["rows"][1]["path"], (src() / names[1]).string());
  Json prep = ok_payload(prepare(id, Json::array(), {{(src() / names[1]).string(), {{"genre", "Pop"}}}}, {{"mode", "none"}, {"exceptions", Json::array()}}));
  EXPECT_EQ(commit(prep["previewId"], false, false)["completedCount"], 1);
  EXPECT_EQ(probe_tags(src() / names[1])["genre"], "Pop");
}

// Whether a text is whole UTF-8 (no character cut off or broken).
bool whole_utf8(const std::string& s) {
  for (std::size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    std::size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    if (n == 0 || i + n > s.size()) return false;
    for (std::size_t k = 1; k < n; ++k)
      if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
    i += n;
  }
  return true;
}

TEST_F(AudioTags, NamesAtTheLengthLimitAreShortenedAtACharacterAndKeepTheirExtension) {
  // A 254-byte name: its undo copy "<n>-<name>" would pass the 255-byte limit.
  fs::path long_file = src() / (std::string(250, 'a') + ".mp3"), euro = src() / "e.mp3";
  std::string euros;
  for (int i = 0; i < 100; ++i) euros += "\xE2\x82\xAC";  // 100 x "€", 300 bytes
  make_tagged_all({{long_file, "-c:a libmp3lame", {{"title", "Old"}}}, {euro, "-c:a libmp3lame", {{"title", euros}}}});
  const std::string before = file_bytes(long_file);
  std::string id = open({long_file.string(), euro.string()});
  Json prep = ok_payload(prepare(id, Json::array(), {{long_file.string(), {{"title", "New"}}}}, {{"mode", "none"}, {"exceptions", Json::array()}}));
  Json written = commit(prep["previewId"], false, true);
  ASSERT_EQ(written["completedCount"], 1) << written.dump();
  EXPECT_EQ(probe_tags(long_file)["title"], "New");
  fs::path backup = written["rows"][0]["backupFile"].get<std::string>();
  EXPECT_LE(backup.filename().string().size(), 255u) << backup;
  EXPECT_EQ(backup.extension(), ".mp3");
  EXPECT_EQ(file_bytes(backup), before);

  // A name from tags past the limit is cut between characters, keeps ".mp3", and the row says so.
  Json rows = Json::array(), shown = window(id, 0, 10);
  for (const auto& r : shown["rows"])
    if (r["path"] == euro.string()) rows.push_back(r["row"]);
  ASSERT_EQ(rows.size(), 1u) << shown.dump();
  Json done = ok_payload(engine_->call("rename_from_tags", {{"rows", rows}, {"template", "{title}"}, {"dryRun", false}}));
  ASSERT_EQ(done["rows"][0]["status"], "completed") << done.dump();
  fs::path renamed = done["rows"][0]["outputFile"].get<std::string>();
  const std::string name = renamed.filename().string();
  EXPECT_LE(name.size(), 255u);
  EXPECT_TRUE(whole_utf8(name)) << name;
  EXPECT_EQ(renamed.extension(), ".mp3");
  EXPECT_EQ(name.rfind("\xE2\x82\xAC\xE2\x82\xAC", 0), 0u);
  EXPECT_TRUE(fs::is_regular_file(renamed));
  EXPECT_NE(done["rows"][0].value("note", "").find("shortened"), std::string::npos) << done.dump();
}

// Several values of one field (Xiph comments, ID3v2.4 strings, MP4 items) are read as a list, and
// operations and cell edits keep them several fields: "; " separates them in a cell.
TEST_F(AudioTags, SeveralValuesOfAFieldStaySeveralFieldsThroughOperationsAndEdits) {
  const std::vector<std::string> three = {"Ann Ice", "Bob Snow", "Cy Frost"};
  const std::vector<std::pair<std::string, std::string>> files = {{"a.flac", "ARTIST"}, {"b.mp3", "TPE1"}, {"c.m4a", "\u00A9ART"}, {"d.opus", "ARTIST"}};
  std::vector<std::string> paths;
  for (const auto& [name, key] : files) {
    ASSERT_TRUE(test_support::make_multi_valued(src() / name, key, three)) << name;
    ASSERT_EQ(test_support::mutagen_values(src() / name, key), three) << name;
    paths.push_back((src() / name).string());
  }
  std::string id = open(paths);
  const Json shown = window(id, 0, 10);
  for (const auto& r : shown["rows"]) {
    EXPECT_EQ(r["row"]["values"]["artist"], Json(three)) << r.dump();
    EXPECT_EQ(r["row"]["tags"]["artist"], "Ann Ice; Bob Snow; Cy Frost");
  }
  // Upper case on every artist; a cell edit of the FLAC's album artist into two names, and of its
  // title into a text that holds "; " itself (a title is one value).
  Json overlay = {{paths[0], {{"albumartist", "Ann Ice; Bob Snow"}, {"title", "Act 1; Scene 2"}}}};
  Json prep = ok_payload(prepare(id, Json::array({{{"kind", "case"}, {"field", "artist"}, {"mode", "upper"}}}), overlay));
  EXPECT_EQ(prep["changedFileCount"], 4);
  Json done = commit(prep["previewId"], false, false);
  ASSERT_EQ(done["completedCount"], 4) << done.dump();
  const std::vector<std::string> upper = {"ANN ICE", "BOB SNOW", "CY FROST"};
  for (std::size_t i = 0; i < files.size(); ++i) EXPECT_EQ(test_support::mutagen_values(paths[i], files[i].second), upper) << files[i].first;
  EXPECT_EQ(test_support::mutagen_values(paths[0], "ALBUMARTIST"), (std::vector<std::string>{"Ann Ice", "Bob Snow"}));
  EXPECT_EQ(test_support::mutagen_values(paths[0], "TITLE"), (std::vector<std::string>{"Act 1; Scene 2"}));
  // A list in the overlay is taken as it is, one value holding "; " included.
  std::string again = open({paths[1]});
  Json listed = ok_payload(prepare(again, Json::array(), {{paths[1], {{"artist", Json::array({"Dee; Sun", "Eve"})}}}}, {{"mode", "none"}, {"exceptions", Json::array()}}));
  ASSERT_EQ(commit(listed["previewId"], false, false)["completedCount"], 1);
  EXPECT_EQ(test_support::mutagen_values(paths[1], "TPE1"), (std::vector<std::string>{"Dee; Sun", "Eve"}));
}

// A write keeps an MP3's ID3v2 version and adds no ID3v1 tag it did not have (one it had is kept up
// to date); a read-only file is left as it is, and the row says why.
TEST_F(AudioTags, AWriteKeepsTheId3VersionAddsNoId3v1AndSaysWhyItFailed) {
  make_tagged_all({{src() / "v23.mp3", "-c:a libmp3lame -id3v2_version 3 -write_id3v1 0", {{"title", "Old"}}},
                   {src() / "v24.mp3", "-c:a libmp3lame -id3v2_version 4 -write_id3v1 1", {{"title", "Old"}}},
                   {src() / "locked.flac", "-c:a flac", {{"title", "Old"}}}});
  ::chmod((src() / "locked.flac").c_str(), 0444);
  const std::string locked = file_bytes(src() / "locked.flac");
  auto id3 = [&](const std::string& name) {
    // ID3v2 major version (byte 3 of the file) and whether the last 128 bytes are an ID3v1 tag.
    std::string bytes = file_bytes(src() / name);
    bool v1 = bytes.size() > 128 && bytes.compare(bytes.size() - 128, 3, "TAG") == 0;
    return std::make_pair(static_cast<int>(bytes.at(3)), v1);
  };
  ASSERT_EQ(id3("v23.mp3"), std::make_pair(3, false));
  ASSERT_EQ(id3("v24.mp3"), std::make_pair(4, true));
  std::string id = open({(src() / "v23.mp3").string(), (src() / "v24.mp3").string(), (src() / "locked.flac").string()});
  Json prep = ok_payload(prepare(id, Json::array({{{"kind", "set"}, {"field", "title"}, {"value", "New"}}})));
  Json dry = commit(prep["previewId"], true, false);
  EXPECT_EQ(dry["failedCount"], 1) << dry.dump();
  Json done = commit(prep["previewId"], false, false);
  EXPECT_EQ(done["completedCount"], 2) << done.dump();
  EXPECT_EQ(done["failedCount"], 1) << done.dump();
  for (const auto& r : done["rows"])
    if (r["status"] == "failed") EXPECT_NE(r.value("detail", "").find("read-only file"), std::string::npos) << r.dump();
  EXPECT_EQ(id3("v23.mp3"), std::make_pair(3, false));
  EXPECT_EQ(id3("v24.mp3"), std::make_pair(4, true));
  EXPECT_EQ(shell("exiftool -s3 -ID3v1:Title " + quoted((src() / "v24.mp3").string())), "New\n");
  EXPECT_EQ(test_support::mutagen_values(src() / "v23.mp3", "TIT2"), std::vector<std::string>{"New"});
  EXPECT_EQ(file_bytes(src() / "locked.flac"), locked);
}

// The reader checked a file (a pipe or a device is refused), then read its first bytes and its tags
// by name again, twice: a name swapped in between was read unchecked. It opens each file once and
// reads its tags through that descriptor.
TEST_F(AudioTags, EachFileIsOpenedOnceAndItsTagsReadThroughTheCheckedDescriptor) {
  std::vector<Tagged> made;
  for (const auto& [name, args] : kFormats) made.push_back({src() / name, args, {{"title", "Once"}}});
  make_tagged_all(made);
  const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(watch, 0);
  ASSERT_GE(::inotify_add_watch(watch, src().c_str(), IN_OPEN), 0);
  std::vector<std::string> files;
  for (const auto& [name, args] : kFormats) files.push_back((src() / name).string());
  std::string id = open(files);
  Json rows = window(id, 0, static_cast<int>(files.size()))["rows"];
  std::map<std::string, int> opens;
  alignas(inotify_event) char buffer[64 * 1024];
  for (ssize_t n; (n = ::read(watch, buffer, sizeof buffer)) > 0;)
    for (char* at = buffer; at < buffer + n;) {
      auto* e = reinterpret_cast<inotify_event*>(at);
      if (e->len) ++opens[e->name];
      at += sizeof(inotify_event) + e->len;
    }
  ::close(watch);
  ASSERT_EQ(rows.size(), files.size());
  for (const auto& row : rows) EXPECT_EQ(row["status"], "ready") << row.dump();
  for (const auto& [name, args] : kFormats) EXPECT_EQ(opens[name], 1) << name;
}

TEST_F(AudioTags, TagListsRoundTripAndImportsNameOnlyRealAudioFilesInsideTheirFolder) {
  make_tagged(src() / "a.flac", "-c:a flac", {{"title", "A, \"quoted\"\nline"}});
  std::string id = open({(src() / "a.flac").string()});
  Json rows = Json::array({window(id, 0, 1)["rows"][0]["row"]});
  for (const std::string format : {"csv", "json"}) {
    fs::path list = dir_.path() / ("tags." + format);
    EXPECT_EQ(ok_payload(engine_->call("export_tags", {{"rows", rows}, {"format", format}, {"outputFile", list.string()}}))["count"], 1);
    Json back = ok_payload(engine_->call("import_tags", {{"inputFile", list.string()}, {"format", format}}));
    ASSERT_EQ(back["rows"].size(), 1u) << format;
    EXPECT_EQ(back["rows"][0]["inputFile"], (src() / "a.flac").string());
    EXPECT_EQ(back["rows"][0]["tags"]["title"], "A, \"quoted\"\nline");
  }
  // A file whose name is not UTF-8 comes back as the same file from either list.
  make_tagged(test_support::latin1_path(src(), "flac"), "-c:a flac", {{"title", "Caf\xC3\xA9"}});
  std::string latin1 = open({test_support::latin1_token(src(), "flac")});
  Json latin1_rows = Json::array({window(latin1, 0, 1)["rows"][0]["row"]});
  for (const std::string format : {"csv", "json"}) {
    fs::path list = dir_.path() / ("latin1." + format);
    EXPECT_EQ(ok_payload(engine_->call("export_tags", {{"rows", latin1_rows}, {"format", format}, {"outputFile", list.string()}}))["count"], 1);
    Json back = ok_payload(engine_->call("import_tags", {{"inputFile", list.string()}, {"format", format}}));
    ASSERT_EQ(back["rows"].size(), 1u) << format << back.dump();
    EXPECT_EQ(back["rows"][0]["inputFile"], test_support::latin1_token(src(), "flac")) << format;
  }
  fs::remove(test_support::latin1_path(src(), "flac"));
  fs::create_directories(src() / "sub");
  make_tagged(src() / "sub" / "b.mp3", "-c:a libmp3lame", {});
  std::ofstream(src() / "notes.txt") << "x";
  std::ofstream(src() / "hostile.csv") << "path,title\r\n"
                                       << "sub/b.mp3,fine\r\n"
                                       << "../src/a.flac,climbs\r\n"
                                       << "C:\\Music\\a.flac,drive\r\n"
                                       << "missing.flac,gone\r\n"
                                       << "notes.txt,not audio\r\n"
                                       << src().string() << "/a.flac,absolute\r\n";
  Json imported = ok_payload(engine_->call("import_tags", {{"inputFile", (src() / "hostile.csv").string()}, {"format", "csv"}}));
  std::vector<std::string> kept;
  for (const auto& r : imported["rows"]) kept.push_back(r["inputFile"]);
  EXPECT_EQ(kept, (std::vector<std::string>{(src() / "sub" / "b.mp3").string(), (src() / "a.flac").string()}));
  EXPECT_EQ(imported["warnings"].size(), 4u);
}

TEST_F(AudioTags, CoverArtIsEmbeddedAndExtractedWithoutOverwritingAFile) {
  fs::path png = dir_.path() / "cover.png";
  ASSERT_TRUE(test_support::made_once("ffmpeg -nostdin -v error -y -f lavfi -i color=c=red:s=32x32 -frames:v 1 {out}", png));
  std::vector<std::string> files;
  std::vector<Tagged> made;
  for (const auto& [name, args] : kFormats) {
    if (name == "k.mp2") continue;
    made.push_back({src() / name, args, {{"title", "t"}}});
    files.push_back((src() / name).string());
  }
  make_tagged_all(made);
  Json embedded = ok_payload(engine_->call("embed_art", {{"files", files}, {"artFile", png.string()}}));
  for (const auto& r : embedded["rows"]) EXPECT_EQ(r["status"], "completed") << r.dump();
  EXPECT_NE(error_of(engine_->call("embed_art", {{"files", files}, {"artFile", files[0]}})).find("not a JPEG or PNG"), std::string::npos);

  fs::path out = dir_.path() / "art";
  fs::create_directories(out);
  std::ofstream(out / "a.png") << "mine";
  Json extracted = ok_payload(engine_->call("extract_art", {{"files", files}, {"outputFolder", out.string()}}));
  for (const auto& r : extracted["rows"]) {
    ASSERT_EQ(r["status"], "completed") << r.dump();
    EXPECT_EQ(file_bytes(r["outputFile"].get<std::string>()), file_bytes(png)) << r.dump();
  }
  EXPECT_EQ(extracted["rows"][0]["keptExisting"], true);
  EXPECT_EQ(file_bytes(out / "a.png"), "mine");
  EXPECT_EQ(probe_tags(files[0])["title"], "t");
}

TEST_F(AudioTags, AConvertPassWritesTaggedCopiesAndLeavesTheOriginals) {
  make_tagged(src() / "a.wav", "-c:a pcm_s16le", {{"title", "Orig"}});
  std::string a = (src() / "a.wav").string(), before = file_bytes(a);
  // Links to a file outside stand at the names a converted copy was once written under first.
  fs::path out = dir_.path() / "converted", victim = dir_.path() / "victim.txt";
  fs::create_directories(out);
  std::ofstream(victim) << "precious";
  const pid_t pid = engine_->child().pid();
  for (const char* name : {"a.mp3", "a.flac"}) {
    fs::create_symlink(victim, out / ("." + std::string(name) + ".vorn-tags-" + std::to_string(pid) + "-conv"));
    test_support::plant_links(out / name, pid, victim);
  }
  std::string id = open({a});
  for (const char* format : {"mp3", "flac"}) {
    Json prep = ok_payload(prepare(id, Json::array({{{"kind", "set"}, {"field", "title"}, {"value", "Copy"}}})));
    Json r = commit(prep["previewId"], false, false, {{"writeMode", "convertPass"}, {"outputFolder", out.string()}, {"outputFormat", format}, {"oggCodec", "opus"}});
    ASSERT_EQ(r["completedCount"], 1) << r.dump();
    fs::path made = out / ("a." + std::string(format));
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(made))) << made;
    EXPECT_EQ(probe_tags(made)["title"], "Copy");
    EXPECT_EQ(Json::parse(test_support::shell("ffprobe -v error -print_format json -show_format " + quoted(made.string())))["format"]["format_name"],
              std::string(format) == "mp3" ? "mp3" : "flac");
  }
  EXPECT_EQ(file_bytes(victim), "precious");
  EXPECT_EQ(file_bytes(a), before);
}

// --- lookups against loopback stand-ins ---

class AudioTagLookups : public AudioTags {
 protected:
  void SetUp() override {
    AudioTags::SetUp();
    certs_ = dir_.path() / "certs";
    fs::create_directories(certs_);
    ASSERT_EQ(test_support::make_test_certificates(certs_), "");
    server_ = std::make_unique<httplib::SSLServer>((certs_ / "server.pem").c_str(), (certs_ / "server.key").c_str());
    server_->Get("/mb/release/", [this](const httplib::Request& req, httplib::Response& res) {
      last_query_ = req.get_param_value("query");
      last_agent_ = req.get_header_value("User-Agent");
      res.set_content(R"({"releases":[{"id":"r1","title":"First Light","date":"1999-04-01","track-count":9,
        "artist-credit":[{"name":"Band","joinphrase":" & "},{"name":"Friends"}]}]})", "application/json");
    });
    server_->Get("/ac/lookup", [this](const httplib::Request& req, httplib::Response& res) {
      last_key_ = req.get_param_value("client");
      last_duration_ = req.get_param_value("duration");
      last_fingerprint_ = req.get_param_value("fingerprint");
      res.set_content(R"({"status":"ok","results":[{"id":"x","score":0.93,"recordings":[{"title":"Found Song","artists":[{"name":"Finder"}]}]}]})", "application/json");
    });
    port_ = server_->bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    configure("https://127.0.0.1:" + std::to_string(port_));
  }
  void TearDown() override {
    server_->stop();
    if (thread_.joinable()) thread_.join();
  }
  void configure(const std::string& base) {
    fs::create_directories(data() / "vorn-test" / "audio");
    std::ofstream(data() / "vorn-test" / "audio" / "online-services.json")
        << Json{{"musicbrainzBaseUrl", base + "/mb"}, {"acoustidBaseUrl", base + "/ac"}, {"caFile", (certs_ / "ca.pem").string()}}.dump();
  }

  fs::path certs_;
  std::unique_ptr<httplib::SSLServer> server_;
  std::thread thread_;
  int port_ = 0;
  std::string last_query_, last_agent_, last_key_, last_duration_, last_fingerprint_;
};

// Only a file checked to be a recording is fingerprinted, through the descriptor that was checked: a
// playlist named "song.m4a" that names a private recording is refused (fpcalc, given the name, followed
// it and the fingerprint of the private file went to the service), and a pipe is refused at once (it
// held the lookup for fpcalc's minute).
TEST_F(AudioTagLookups, OnlyACheckedRecordingIsFingerprinted) {
  fs::path priv = dir_.path() / "private" / "secret.flac";
  fs::create_directories(priv.parent_path());
  make_tagged(priv, "-c:a flac", {}, 12);
  const fs::path playlist = src() / "song.m4a", pipe = src() / "live.mp3";
  std::ofstream(playlist) << "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-TARGETDURATION:10\n#EXTINF:10.0,\n" << priv.string() << "\n#EXT-X-ENDLIST\n";
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  const auto started = std::chrono::steady_clock::now();
  Json r = ok_payload(engine_->call("fingerprint_acoustid", {{"files", {playlist.string(), pipe.string()}}, {"apiKey", "k3y"}, {"allowOnline", true}}));
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
  ASSERT_EQ(r["rows"].size(), 2u) << r.dump();
  EXPECT_EQ(r["rows"][0]["status"], "error");
  EXPECT_EQ(r["rows"][0]["detail"], "This file is a playlist, not a recording: " + playlist.string() + ".");
  EXPECT_EQ(r["rows"][1]["status"], "error");
  EXPECT_NE(r["rows"][1]["detail"].get<std::string>().find("pipe"), std::string::npos) << r["rows"][1];
  EXPECT_EQ(last_key_, "") << "nothing was sent to the service";
}

TEST_F(AudioTagLookups, ReleaseSearchesAnswerMatchesAndFailClearly) {
  Json found = ok_payload(engine_->call("lookup_musicbrainz", {{"artist", "Band"}, {"release", "First \"Light\""}, {"limit", 10}, {"allowOnline", true}}));
  ASSERT_EQ(found["matches"].size(), 1u);
  EXPECT_EQ(found["matches"][0], Json({{"releaseId", "r1"}, {"title", "First Light"}, {"artist", "Band & Friends"},
                                       {"albumArtist", "Band & Friends"}, {"year", "1999"}, {"trackCount", 9}}));
  EXPECT_EQ(last_query_, "release:\"First \\\"Light\\\"\" AND artist:\"Band\"");
  EXPECT_NE(last_agent_.find("VornSuite"), std::string::npos);

  EXPECT_NE(error_of(engine_->call("lookup_musicbrainz", {{"query", "x"}, {"allowOnline", false}})).find("turned off"), std::string::npos);
  configure("https://127.0.0.1:1");
  std::string down = error_of(engine_->call("lookup_musicbrainz", {{"query", "x"}, {"allowOnline", true}}));
  EXPECT_NE(down.find("MusicBrainz could not be reached"), std::string::npos) << down;
  configure("http://127.0.0.1:" + std::to_string(port_));
  EXPECT_NE(error_of(engine_->call("lookup_musicbrainz", {{"query", "x"}, {"allowOnline", true}})).find("https://"), std::string::npos);
}

TEST_F(AudioTagLookups, FingerprintsIdentifyFilesWithTheKeyAndSayWhatIsMissing) {
  fs::path f = src() / "song.flac";
  make_tagged(f, "-c:a flac", {}, 12);
  Json matched = ok_payload(engine_->call("fingerprint_acoustid", {{"files", {f.string()}}, {"apiKey", "k3y"}, {"allowOnline", true}}));
  ASSERT_EQ(matched["rows"].size(), 1u);
  EXPECT_EQ(matched["rows"][0]["status"], "matched") << matched.dump();
  EXPECT_EQ(matched["rows"][0]["title"], "Found Song");
  EXPECT_EQ(matched["rows"][0]["artist"], "Finder");
  EXPECT_EQ(last_key_, "k3y");
  // The whole recording's length, and the fingerprint fpcalc gives of the file itself.
  EXPECT_EQ(last_duration_, "12");
  std::string own = test_support::shell("fpcalc -plain " + quoted(f.string()) + " 2>/dev/null");
  while (!own.empty() && own.back() == '\n') own.pop_back();
  EXPECT_EQ(last_fingerprint_, own);

  Json no_key = ok_payload(engine_->call("fingerprint_acoustid", {{"files", {f.string()}}, {"allowOnline", true}}));
  EXPECT_NE(no_key["rows"][0]["detail"].get<std::string>().find("API key"), std::string::npos);
  std::vector<std::string> many(26, f.string());
  EXPECT_NE(error_of(engine_->call("fingerprint_acoustid", {{"files", many}, {"apiKey", "k"}, {"allowOnline", true}})).find("at most 25"), std::string::npos);
}
