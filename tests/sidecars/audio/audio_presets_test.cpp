// The audio engine's preset service through the shell's preset bridge, and the engine's JSON-lines
// greeting.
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
#include "sidecars/sidecar_process.hpp"

using host::Json;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// Runs the shell's preset bridge against the built engine with a data folder of its own. The two
// environment variables must be set before a request is run, because they decide where the library
// file lies.
class PresetService : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes running side by side apart. The folder is emptied first
    // in case an earlier process with the same id left one behind.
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
  // The result holds either the engine's JSON or an error text, so a test checks it before
  // dereferencing it.
  host::Result<Json> run(const Json& request) { return vorn::run_preset_library(request, settings_); }
  // The folder name is the namespace in lower case: Vorn-Suite-Test becomes vorn-suite-test.
  fs::path library() const { return dir_ / "vorn-suite-test" / "presets" / "library.json"; }
  static std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  fs::path dir_;
  vorn::PresetServiceSettings settings_;
};

// A preset that is accepted as it stands, with each setting its operation needs. The refusal cases
// start from it and change one thing, so the error can only come from that change.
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
  // Nothing has been saved yet and no library file exists; listing must answer an empty array and
  // not an error.
  auto empty = run(Json{{"action", "list"}});
  ASSERT_TRUE(empty) << empty.error();
  EXPECT_EQ(*empty, (Json{{"presets", Json::array()}}));

  // The name is stored without its outer spaces, and the reply carries the stored form.
  auto saved = run(Json{{"action", "save"}, {"preset", clip_preset("user_1", "  Short clip ")}});
  ASSERT_TRUE(saved) << saved.error();
  EXPECT_EQ((*saved)["preset"]["name"], "Short clip");
  ASSERT_TRUE(run(Json{{"action", "save"}, {"preset", clip_preset("user_2", "Other")}}));
  // An id that already exists is replaced in place: the list still has two entries and user_1
  // stays first.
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
  // The lock file may stay beside the library; any other name, such as a temporary file from
  // saving, fails the test.
  for (const auto& e : fs::directory_iterator(library().parent_path()))
    EXPECT_TRUE(e.path().filename() == "library.json" || e.path().filename() == "library.json.lock") << e.path();

  std::string target = (dir_ / "user_2.vornpreset.json").string();
  // The preset to export travels in the request itself, and the written file must hold exactly
  // that one preset.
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
  // The forbidden key sits one level down, inside the value of a setting, so the check has to look
  // into nested objects and not just at the top.
  secret["settings"]["format"] = Json{{"apiToken", "abc"}};
  Json missing = clip_preset("user_3", "x");
  missing["settings"].erase("fps");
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
  // Puts text that is not JSON where the library belongs. A save must then be refused, since
  // starting a fresh library would lose whatever the file still holds.
  std::ofstream(library()) << "{not json";
  auto r = run(Json{{"action", "save"}, {"preset", clip_preset("user_4", "Fine")}});
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("damaged"), std::string::npos) << r.error();
  // The damaged file must keep its bytes exactly, so that it can still be recovered by hand.
  EXPECT_EQ(read(library()), "{not json");
}

TEST(AudioSidecarGui, AnnouncesItselfReportsItsToolsAndEndsWhenItsInputCloses) {
  test_support::SidecarProcess p("vorn-audio-sidecar", {"--gui"});
  ASSERT_TRUE(p.ok());
  // The predicate accepts any message, so the greeting has to be the first one the engine sends.
  auto ready = p.wait_for([](const Json& j) { return true; });
  EXPECT_EQ(ready, (Json{{"type", "ready"}, {"protocolVersion", 1}}));

  auto unknown = p.call("probe");
  // The JSON library sorts object keys when it writes them, so this text compares the whole reply
  // whatever order the engine built it in. The id t1 belongs to the first call on this process.
  EXPECT_EQ(unknown.dump(), R"({"command":"probe","error":"Unknown command: probe.","ok":false,"requestId":"t1","type":"response"})");

  auto short_report = p.call("preflight", Json::object());
  ASSERT_EQ(short_report["ok"], true) << short_report.dump();
  EXPECT_EQ(short_report["payload"]["platform"], "linux");
  // Without includeOptional two programs are reported; with it, below, the list grows to seven in
  // a fixed order with ffmpeg first.
  EXPECT_EQ(short_report["payload"]["binaries"].size(), 2u);

  auto report = p.call("preflight", {{"includeOptional", true}});
  ASSERT_EQ(report["ok"], true) << report.dump();
  std::vector<std::string> names;
  for (const auto& b : report["payload"]["binaries"]) names.push_back(b["name"]);
  EXPECT_EQ(names, (std::vector<std::string>{"ffmpeg", "ffprobe", "fluidsynth", "cdda2wav", "fpcalc", "makemkvcon", "soundfont"}));
  const Json& ffmpeg = report["payload"]["binaries"][0];
  EXPECT_EQ(ffmpeg["present"], true);
  EXPECT_EQ(ffmpeg["required"], true);
  EXPECT_FALSE(ffmpeg.value("version", "").empty()) << ffmpeg.dump();
  EXPECT_EQ(report["payload"]["binaries"][2]["required"], false);

  // A string is not taken for a boolean: "yes" is refused with the name of the field.
  auto bad = p.call("preflight", {{"includeOptional", "yes"}});
  EXPECT_EQ(bad["error"], "Invalid payload: \"includeOptional\" must be true or false.");

  // Closing the input is the way to end the engine, and that counts as a normal exit.
  EXPECT_EQ(p.close_and_wait(), 0);
}
