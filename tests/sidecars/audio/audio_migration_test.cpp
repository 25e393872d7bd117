// Library migration through the audio engine: a small library export read, its tracks matched by
// path, under a media folder and by tags, the plan's counts, and the playlists written for converted
// files with hostile playlist names kept inside the chosen folder; bad and oversized exports refused
// with a sentence while the engine stays up.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "sidecars/engine_checks.hpp"
#include "sidecars/sidecar_process.hpp"
#include "support/shell_command.hpp"
#include "support/temp_dir.hpp"

namespace fs = std::filesystem;
using Json = nlohmann::json;

namespace {

using test_support::quoted;

// Renders a 440 Hz sine of the given length with ffmpeg and stores title and artist as metadata.
// An ASSERT in a helper returns only from the helper, so after a failed ffmpeg run the calling
// test goes on and its later checks fail as well.
void make_tagged(const fs::path& path, double seconds, const std::string& title, const std::string& artist) {
  // ffmpeg does not create missing folders for its output, so they have to exist before the
  // command runs.
  fs::create_directories(path.parent_path());
  std::string cmd = "ffmpeg -nostdin -v error -y -f lavfi -i " + quoted("sine=frequency=440:duration=" + std::to_string(seconds)) +
                    " -metadata " + quoted("title=" + title) + " -metadata " + quoted("artist=" + artist) + " " + quoted(path.string());
  ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
}

// Builds a file URL by percent-encoding each byte outside letters, digits and / . - _, so "exact
// song.mp3" ends as "exact%20song.mp3". The unsigned char matters: isalnum is undefined for
// negative values, and a sign-extended byte would print more than two hex digits.
std::string url_of(const fs::path& p) {
  std::string out = "file://";
  for (unsigned char c : p.string()) {
    if (std::isalnum(c) || c == '/' || c == '.' || c == '-' || c == '_') out += static_cast<char>(c);
    else {
      // Room for the percent sign, two hex digits and the terminating zero.
      char buf[4];
      std::snprintf(buf, sizeof buf, "%%%02X", c);
      out += buf;
    }
  }
  return out;
}

// One track of the export. The strings go into the XML as they are, so a caller writes its own
// entities, and extra holds ready-made key and value elements.
struct Track {
  int id;
  std::string name, artist, location, extra;
};

std::string track_xml(const Track& t) {
  std::string x = "<key>" + std::to_string(t.id) + "</key><dict><key>Track ID</key><integer>" + std::to_string(t.id) +
                  "</integer><key>Name</key><string>" + t.name + "</string>";
  // An empty artist or location leaves out the key altogether instead of writing an empty string,
  // which is how a track without a file location is made.
  if (!t.artist.empty()) x += "<key>Artist</key><string>" + t.artist + "</string>";
  if (!t.location.empty()) x += "<key>Location</key><string>" + t.location + "</string>";
  return x + t.extra + "</dict>\n";
}

// Writes one playlist whose items refer to tracks by Track ID. The ids are not checked against the
// track list, so a test can name a track that does not exist; extra lands between the name and the
// items.
std::string playlist_xml(const std::string& name, const std::vector<int>& ids, const std::string& extra = "") {
  std::string x = "<dict><key>Name</key><string>" + name + "</string>" + extra + "<key>Playlist Items</key><array>";
  for (int id : ids) x += "<dict><key>Track ID</key><integer>" + std::to_string(id) + "</integer></dict>";
  return x + "</array></dict>\n";
}

// Wraps tracks and playlists in a complete property list. The DOCTYPE, the Features array and the
// comment hold nothing the tests ask for; they are there for the reader to pass over on its way to
// Tracks.
std::string library_xml(const std::vector<Track>& tracks, const std::string& playlists) {
  std::string x = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
                  "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n<plist version=\"1.0\"><dict>\n"
                  "<key>Major Version</key><integer>1</integer><key>Features</key><array><string>x</string></array>\n"
                  "<!-- a comment -->\n<key>Tracks</key><dict>\n";
  for (const auto& t : tracks) x += track_xml(t);
  return x + "</dict>\n<key>Playlists</key><array>\n" + playlists + "</array></dict></plist>\n";
}

// The temporary stream is closed at the end of the statement, so the file is complete when the
// engine is asked to read it. Opening truncates, which lets a test reuse one path for several
// contents.
void write(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }

// A file that cannot be opened reads as an empty string, so a missing output shows up as a failed
// comparison.
std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Gives each test a temporary folder that holds its media, its exports and the engine's data
// folder, so walking that one folder finds whatever a test wrote there.
class AudioMigration : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(dir_.ok()); }
  std::unique_ptr<test_support::SidecarProcess> start() {
    return test_support::start_engine("vorn-audio-sidecar", (dir_.path() / "data").string());
  }
  fs::path at(const std::string& rel) const { return dir_.path() / rel; }
  test_support::TempDir dir_{"audio-migration"};
};

using test_support::ok_payload;

}  // namespace

// Follows one library through the engine's four calls. The model from the parse goes into the
// match, and the matches go into the plan and, with the model, into the playlist export, so an
// early failure carries through to the later steps.
TEST_F(AudioMigration, ReadsMatchesPlansAndWritesPlaylistsThatStayInTheChosenFolder) {
  make_tagged(at("music/exact song.mp3"), 1, "Exact", "Band");
  make_tagged(at("media/Band/Album/02 Moved.mp3"), 1, "Moved", "Band");
  // Three seconds long, to agree with track 3's Total Time of 3000 ms. Its file name differs from
  // the x.mp3 in that track's location, so only the tags can lead to it.
  make_tagged(at("media/misc/03 Tagged Song.mp3"), 3, "Tagged Song", "Band");
  make_tagged(at("media/other/Tagged Song.mp3"), 1, "Tagged Song", "Someone Else");  // same name, other artist and length
  // Each track aims at one outcome: 1 exists at its own path, 2 only under a media folder with the
  // same trailing folders, 3 only by its tags, 4 has no location and 5 points at a file that is
  // not there.
  std::vector<Track> tracks = {
      {1, "Exact", "Band", url_of(at("music/exact song.mp3")), "<key>Rating</key><integer>80</integer><key>Total Time</key><integer>1000</integer>"},
      {2, "Moved", "Band", "file://localhost/Users/old/Music/Band/Album/02%20Moved.mp3", "<key>Play Count</key><integer>7</integer>"},
      {3, "Tagged Song", "Band", "file:///C:/Users/old/Music/Elsewhere/x.mp3", "<key>Total Time</key><integer>3000</integer>"},
      {4, "Radio &amp; Caf&#233;", "", "", ""},
      {5, "Gone", "Band", "file:///nowhere/gone.mp3", ""},
  };
  // The first three playlists carry the Master, Distinguished Kind or Folder mark and must not
  // appear in the model. The others test file naming: separators, a parent path, a reserved device
  // name, two names differing only in case, outer spaces and dots, and a list without a matched
  // track.
  std::string playlists =
      playlist_xml("Library", {1, 2, 3, 4, 5}, "<key>Master</key><true/>") + playlist_xml("Music", {1, 2, 3}, "<key>Distinguished Kind</key><integer>4</integer>") +
      playlist_xml("A folder", {1}, "<key>Folder</key><true/><key>Smart Info</key><data>AAEC\nAwQ=</data>") +
      playlist_xml("Road/Trip: Best?", {1, 2, 3, 99}) + playlist_xml("../../escape", {1}) + playlist_xml("CON", {2}) +
      playlist_xml("Mix", {1}) + playlist_xml("mix", {2}) + playlist_xml(" .hidden. ", {3}) + playlist_xml("Only unmatched", {4, 5});
  write(at("Library.xml"), library_xml(tracks, playlists));
  auto p = start();

  // The spaces around the path are deliberate: the engine has to trim them before opening the
  // file.
  auto model = ok_payload(p->call("parse_library_export", {{"exportFilePath", "  " + at("Library.xml").string() + " "}}))["model"];
  ASSERT_EQ(model["tracks"].size(), 5u);
  // Both the named and the numeric entity are decoded; &#233; is U+00E9, the two bytes C3 A9 in
  // UTF-8.
  EXPECT_EQ(model["tracks"][3]["name"], "Radio & Caf\xC3\xA9");
  // The localhost part of the URL is dropped and %20 becomes a space.
  EXPECT_EQ(model["tracks"][1]["path"], "/Users/old/Music/Band/Album/02 Moved.mp3");
  // For a drive letter the slash in front of it goes too, so /C:/Users becomes C:/Users.
  EXPECT_EQ(model["tracks"][2]["path"], "C:/Users/old/Music/Elsewhere/x.mp3");
  std::vector<std::string> names;
  for (const auto& l : model["playlists"]) names.push_back(l["name"]);
  // The names come through unchanged and in the order of the export; they are turned into file
  // names only when the playlists are written.
  EXPECT_EQ(names, (std::vector<std::string>{"Road/Trip: Best?", "../../escape", "CON", "Mix", "mix", " .hidden. ", "Only unmatched"}));
  EXPECT_EQ(model["playlists"][0]["trackIds"], Json::array({1, 2, 3}));  // 99 names no track

  // One of the two media folders does not exist. The call must still succeed with the other one
  // and give a single warning.
  auto result = ok_payload(p->call("match_library_tracks", {{"model", model}, {"mediaRoots", {at("media").string(), at("missing").string()}}}));
  EXPECT_EQ(result["matchedCount"], 3);
  EXPECT_EQ(result["unmatchedCount"], 2);
  EXPECT_EQ(result["warnings"].size(), 1u);
  // Matches stand in the order of the tracks, so m[0] belongs to track 1 and m[4] to track 5.
  const auto& m = result["matches"];
  EXPECT_EQ(m[0]["inputFile"], at("music/exact song.mp3").string());
  EXPECT_EQ(m[0]["confidence"], "Exact path");
  EXPECT_EQ(m[1]["inputFile"], at("media/Band/Album/02 Moved.mp3").string());
  EXPECT_EQ(m[1]["confidence"], "Found in media folder");
  EXPECT_EQ(m[2]["inputFile"], at("media/misc/03 Tagged Song.mp3").string());
  EXPECT_EQ(m[2]["confidence"], "Matched by tags");
  // An unmatched track keeps its place in the list, with null for the file and a reason in words.
  EXPECT_TRUE(m[3]["inputFile"].is_null());
  EXPECT_NE(m[3]["unresolvedReason"].get<std::string>().find("No file location"), std::string::npos);
  EXPECT_NE(m[4]["unresolvedReason"].get<std::string>().find("Not found"), std::string::npos);

  auto plan = ok_payload(p->call("plan_library_migration", {{"matches", m}, {"outputFormat", "mp3"}}));
  EXPECT_EQ(plan["plannedCount"], 3);
  EXPECT_EQ(plan["lossSummary"]["libraryOnlyCount"], 2);  // a rating and a play count
  // The three matched files are MP3 and so is the requested output, so each of them counts as
  // lossy to lossy.
  EXPECT_EQ(plan["lossSummary"]["lossyToLossyCount"], 3);
  EXPECT_NE(p->call("plan_library_migration", {{"matches", m}, {"outputFormat", "tape"}}).value("error", "").find("outputFormat"), std::string::npos);

  // Two of the three were converted: one into the chosen folder, one elsewhere.
  fs::path out = at("out");
  fs::create_directories(out);
  // Maps a source file to its converted file. Track 3 is matched but has no entry here, so it
  // counts as not converted in the export below.
  Json outputs = {{at("music/exact song.mp3").string(), (out / "Band" / "exact song.flac").string()},
                  {at("media/Band/Album/02 Moved.mp3").string(), at("elsewhere/02 Moved.flac").string()}};
  auto exported = ok_payload(p->call("export_migration_playlists", {{"model", model}, {"matches", m}, {"outputByInputFile", outputs},
                                                                     {"playlistOutputDir", out.string()}, {"writeLibraryArtifacts", true}}));
  std::set<std::string> written;
  // Walks the whole temporary folder and not just the output folder, so a playlist written outside
  // it but inside the test's folder would show up with a path starting in "..".
  for (const auto& e : fs::recursive_directory_iterator(dir_.path()))
    if (e.path().extension() == ".m3u8") written.insert(e.path().lexically_relative(out).string());
  // Separators, colon and question mark become underscores and leading dots go, so "../../escape"
  // gives "_.._escape". CON, a device name on Windows, gets a prefix, and "mix" gets a number
  // because it equals "Mix" where case is ignored.
  EXPECT_EQ(written, (std::set<std::string>{"Playlists/Road_Trip_ Best_.m3u8", "Playlists/_.._escape.m3u8", "Playlists/_CON.m3u8",
                                            "Playlists/Mix.m3u8", "Playlists/mix (2).m3u8"}));
  EXPECT_EQ(exported["emptyPlaylists"], 2);  // " .hidden. " holds only an unconverted track; "Only unmatched" nothing
  // A converted file inside the output folder is written relative to the playlist's folder, one
  // elsewhere with its full path. The length comes from Total Time, 1000 ms giving 1, and is -1
  // for track 2, which has none. Track 3 is left out because it was not converted.
  EXPECT_EQ(read(out / "Playlists" / "Road_Trip_ Best_.m3u8"),
            "#EXTM3U\n#EXTINF:1,Band - Exact\n../Band/exact song.flac\n#EXTINF:-1,Band - Moved\n" + at("elsewhere/02 Moved.flac").string() + "\n");
  Json library = Json::parse(read(out / "Playlists" / "library-tracks.json"));
  // The library data holds the two converted tracks only, not all five.
  ASSERT_EQ(library["tracks"].size(), 2u);
  EXPECT_EQ(library["tracks"][0]["rating"], 80);

  // The playlists folder as a link elsewhere is refused and nothing is written through it.
  fs::path linked = at("linked");
  fs::create_directories(linked);
  fs::create_directories(at("target"));
  fs::create_directory_symlink(at("target"), linked / "Playlists");
  auto refused = p->call("export_migration_playlists", {{"model", model}, {"matches", m}, {"outputByInputFile", outputs}, {"playlistOutputDir", linked.string()}});
  EXPECT_NE(refused.value("error", "").find("is not a folder"), std::string::npos) << refused.dump();
  EXPECT_TRUE(fs::is_empty(at("target")));
}

// Sends one engine a row of exports it must refuse, each with a message that names the trouble,
// and then a good one to show that none of them ended or confused it.
TEST_F(AudioMigration, BadOrOversizedExportsGetASentenceAndTheEngineStaysUp) {
  std::string deep;
  // Two hundred arrays opened and never closed, so the depth limit has to act before the end of
  // the text is noticed.
  for (int i = 0; i < 200; ++i) deep += "<array>";
  std::string long_location(8000, 'a');
  std::string big = library_xml({}, "");
  {
    std::vector<Track> many;
    // 2000 locations of 8000 characters make about 16 million characters in all. Each one stays
    // far below the 64 KiB allowed for a single text, so it is the total that is refused.
    for (int i = 0; i < 2000; ++i) many.push_back({i + 1, "t", "a", "file:///" + long_location, ""});
    big = library_xml(many, "");
  }
  // Each pair is a document and a fragment of the sentence expected for it. The 70000 character
  // name is just over the limit of 65536, and the DOCTYPE that declares entities is refused
  // although its body never uses them.
  const std::pair<std::string, std::string> cases[] = {
      {"not xml at all", "text where an element"},
      {"<plist><dict><key>Tracks</key><dict><key>1</key><dict><key>Name</key><string>cut", "ends inside"},
      {"<plist><dict><key>Tracks</key><dict><key>1</key><dict><key>Name</key><string>&bogus;</string></dict></dict></dict></plist>", "unknown entity"},
      {"<!DOCTYPE plist [<!ENTITY a \"aaaa\"><!ENTITY b \"&a;&a;&a;\">]><plist><dict></dict></plist>", "entities of its own"},
      {"<plist><dict><key>Tracks</key><dict><key>1</key>" + deep, "nested deeper"},
      {"<plist><dict><key>Tracks</key><dict><key>1</key><dict><key>Track ID</key><integer>12x</integer></dict></dict></dict></plist>", "integer"},
      {"<plist><dict><key>Playlists</key><array/></dict></plist>", "no Tracks"},
      {"<plist><dict><key>Tracks</key><dict><key>1</key><dict><key>Name</key><string>" + std::string(70000, 'x') + "</string></dict></dict></dict></plist>", "longer than 64 KiB"},
      {big, "too large to migrate"},
  };
  auto p = start();
  for (const auto& [text, expected] : cases) {
    write(at("bad.xml"), text);
    auto r = p->call("parse_library_export", {{"exportFilePath", at("bad.xml").string()}});
    // The default is true, so a reply that lacks the ok field fails this check instead of passing
    // as a refusal.
    EXPECT_EQ(r.value("ok", true), false) << expected;
    EXPECT_NE(r.value("error", "").find(expected), std::string::npos) << r.value("error", "");
  }
  // Opening a FIFO for reading normally waits for a writer, and none ever comes. The engine has to
  // notice the file type, or this call would hang.
  ASSERT_EQ(::mkfifo(at("fifo.xml").c_str(), 0600), 0);
  EXPECT_NE(p->call("parse_library_export", {{"exportFilePath", at("fifo.xml").string()}}).value("error", "").find("not a file"), std::string::npos);
  EXPECT_NE(p->call("parse_library_export", {{"exportFilePath", at("none.xml").string()}}).value("error", "").find("could not be opened"), std::string::npos);
  // The model is a string where an object belongs; the message must name the field at fault.
  EXPECT_NE(p->call("match_library_tracks", {{"model", "x"}}).value("error", "").find("\"model\""), std::string::npos);
  // Still answering, and a good export after the bad ones reads, also behind a long run of comments.
  std::string comments;
  // 300000 comments of seven characters are about 2.1 million characters before the first element.
  // A reader that used a stack frame for each skipped comment could run out of stack here.
  for (int i = 0; i < 300000; ++i) comments += "<!---->";
  write(at("ok.xml"), comments + library_xml({{1, "One", "", "", ""}}, ""));
  EXPECT_EQ(ok_payload(p->call("parse_library_export", {{"exportFilePath", at("ok.xml").string()}}))["model"]["trackCount"], 1);
}
