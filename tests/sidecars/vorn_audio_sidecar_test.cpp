// The audio sidecar stand-in: its preset service through the preset bridge, and its JSON-lines greeting.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "host/process.hpp"
#include "preset_library.hpp"

using host::Json;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// Fixture that gives each test an empty data directory and points the process environment at it,
// so the preset library a test writes never mixes with a real one. The variables are set before
// the first request and unset again in TearDown, because they belong to the whole process.
class PresetService : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps parallel runs apart. Tests inside one process share the path, so
    // leftovers are removed before the directory is created.
    dir_ = fs::temp_directory_path() / ("preset-service-" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    ::setenv("XDG_DATA_HOME", dir_.c_str(), 1);
    ::setenv("VORN_APP_DATA_NAMESPACE", "Vorn-Suite-Test", 1);
    settings_.sidecars = {"binaries/vorn-audio-sidecar"};
    settings_.program_dir = VORN_BIN_DIR;
  }
  void TearDown() override {
    ::unsetenv("XDG_DATA_HOME");
    ::unsetenv("VORN_APP_DATA_NAMESPACE");
    fs::remove_all(dir_);
  }
  host::Result<Json> run(const Json& request) { return run_preset_library(request, settings_); }
  // The namespace is set as "Vorn-Suite-Test" but the directory is expected in lower case, so this
  // path also checks that conversion.
  fs::path library() const { return dir_ / "vorn-suite-test" / "presets" / "library.json"; }
  // Reads the raw bytes so that comparisons are exact. A file that can't be opened yields an empty
  // string, not an error.
  static std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  fs::path dir_;
  PresetServiceSettings settings_;
};

// Builds a preset that the service accepts as it stands. Tests of refusals start from it and spoil
// one thing, so the error can have only one cause.
Json clip_preset(const std::string& id, const std::string& name) {
  return {{"id", id},
          {"name", name},
          {"description", ""},
          {"revision", 1},
          {"operation", "video.clip"},
          {"settings", {{"start", 1}, {"end", 5}, {"width", 640}, {"fps", 12}, {"format", "gif"}}}};
}

}  // namespace

TEST_F(PresetService, SavesListsReplacesAndExportsPresets) {
  // No library file exists yet; listing must answer an empty array instead of failing.
  auto empty = run(Json{{"action", "list"}});
  ASSERT_TRUE(empty) << empty.error();
  EXPECT_EQ(*empty, (Json{{"presets", Json::array()}}));

  auto saved = run(Json{{"action", "save"}, {"preset", clip_preset("user_1", "  Short clip ")}});
  ASSERT_TRUE(saved) << saved.error();
  EXPECT_EQ((*saved)["preset"]["name"], "Short clip");
  ASSERT_TRUE(run(Json{{"action", "save"}, {"preset", clip_preset("user_2", "Other")}}));
  // Saving user_1 again replaces the entry in place: the count stays 2, "Renamed" keeps index 0
  // and user_2 stays at index 1.
  ASSERT_TRUE(run(Json{{"action", "save"}, {"preset", clip_preset("user_1", "Renamed")}}));

  auto listed = run(Json{{"action", "list"}});
  ASSERT_TRUE(listed);
  ASSERT_EQ((*listed)["presets"].size(), 2u);
  EXPECT_EQ((*listed)["presets"][0]["name"], "Renamed");
  EXPECT_EQ((*listed)["presets"][1]["id"], "user_2");
  // The library file is a preset file itself; no temporary file is left beside it.
  Json file = Json::parse(read(library()));
  EXPECT_EQ(file["kind"], "vorn-suite-presets");
  EXPECT_EQ(file["schemaVersion"], 1);
  for (const auto& e : fs::directory_iterator(library().parent_path()))
    EXPECT_TRUE(e.path().filename() == "library.json" || e.path().filename() == "library.json.lock") << e.path();

  std::string target = (dir_ / "user_2.vornpreset.json").string();
  // The export answer carries only a flag, so the written file is read back to check that it holds
  // exactly this one preset.
  auto exported = run(Json{{"action", "export"}, {"filePath", target}, {"preset", clip_preset("user_2", "Other")}});
  ASSERT_TRUE(exported) << exported.error();
  EXPECT_EQ(*exported, (Json{{"exported", true}}));
  Json out = Json::parse(read(target));
  EXPECT_EQ(out["presets"], Json::array({clip_preset("user_2", "Other")}));
}

TEST_F(PresetService, RefusesInvalidPresetsAndLeavesADamagedLibraryAlone) {
  struct Case {
    Json preset;
    std::string error;
  };
  Json extra = clip_preset("user_3", "x");
  extra["colour"] = "red";
  Json secret = clip_preset("user_3", "x");
  // The forbidden key sits one level down, inside the value of format, so a check of only the
  // top-level setting names would miss it.
  secret["settings"]["format"] = Json{{"apiToken", "abc"}};
  Json missing = clip_preset("user_3", "x");
  missing["settings"].erase("fps");
  // Messages are compared in full. The name of three spaces fails the 1-100 length rule because
  // names are trimmed before they are measured.
  const Case cases[] = {
      {Json("x"), "Expected a preset object."},
      {extra, "Unknown preset field: colour."},
      {clip_preset("bad id", "x"), "Preset ID must be 1-128 letters, numbers, hyphens or underscores."},
      {clip_preset("user_3", "   "), "Preset name must be 1-100 characters."},
      {secret, "Preset settings cannot contain apiToken."},
      {missing, "Preset is missing operation settings."},
  };
  for (const auto& c : cases) {
    auto r = run(Json{{"action", "save"}, {"preset", c.preset}});
    ASSERT_FALSE(r) << c.preset.dump();
    EXPECT_EQ(r.error(), c.error);
  }

  fs::create_directories(library().parent_path());
  // The temporary stream closes at the end of this statement, so the broken text is on disk before
  // the service reads it.
  std::ofstream(library()) << "{not json";
  auto r = run(Json{{"action", "save"}, {"preset", clip_preset("user_4", "Fine")}});
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("damaged"), std::string::npos) << r.error();
  // The refused save must leave the file byte for byte as it was, so a user can still recover its
  // contents.
  EXPECT_EQ(read(library()), "{not json");
}

TEST(AudioSidecarGui, AnnouncesItselfAndAnswersUnknownCommands) {
  host::process::SpawnOptions o;
  o.program = std::string(VORN_BIN_DIR) + "/vorn-audio-sidecar";
  o.args = {"--gui"};
  auto child = host::process::Child::spawn(o);
  ASSERT_TRUE(child) << child.error();
  // Guards lines and ended, which the output callback writes and the test body reads.
  std::mutex mu;
  std::vector<std::string> lines;
  // Set by the Terminated event. Exit status and end of output are reported separately, so a
  // successful wait alone doesn't prove that every line has arrived.
  bool ended = false;
  (*child)->read_output([&](host::process::OutputEvent e) {
    std::lock_guard lock(mu);
    if (e.kind == host::process::OutputKind::Stdout) lines.push_back(e.data);
    ended = ended || e.kind == host::process::OutputKind::Terminated;
  });
  // The newline is a separate ordinary literal because a raw string would keep the backslash and n
  // as two characters, leaving the JSON line unterminated.
  ASSERT_TRUE((*child)->write_stdin(R"({"type":"command","requestId":"r1","command":"probe","payload":{}})"
                                    "\n",
                                    host::process::Clock::now() + 2s));
  (*child)->close_stdin();
  auto status = (*child)->wait_until(host::process::Clock::now() + 5s);
  ASSERT_TRUE(status);
  EXPECT_EQ(status->code, 0);
  for (int i = 0; i < 500; ++i) {
    std::lock_guard lock(mu);
    if (ended) break;
    std::this_thread::sleep_for(10ms);
  }
  std::lock_guard lock(mu);
  ASSERT_TRUE(ended);
  ASSERT_EQ(lines.size(), 2u);
  // The greeting comes first, before any answer. The comparison is on exact text, so key order,
  // spacing and the trailing newline are all part of what is checked.
  EXPECT_EQ(lines[0], "{\"type\":\"ready\",\"protocolVersion\":1}\n");
  EXPECT_EQ(lines[1],
            "{\"type\":\"response\",\"requestId\":\"r1\",\"command\":\"probe\",\"ok\":false,"
            "\"error\":\"Unknown command: probe\"}\n");
}
