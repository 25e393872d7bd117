// The release channel read from the configuration, kept by the app, and the child environment.
#include "sidecar_env.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <vector>

#include "host/app.hpp"
#include "host/config.hpp"
#include "host/log.hpp"

namespace vorn {

using host::Json;

namespace {

// Checks how a channel and namespace pair is taken from the plugin configuration, published in the
// process environment and kept by an app, and how the resource folder is exported. Table rows go
// through init_release_channel, whose returned record and environment variables must agree, while
// release_channel_of reads back the record an app manages. This helper turns an unset variable
// into "<unset>", so no string is built from a null pointer. Variables stay set after a test, so
// one that depends on an earlier value sets it first.
std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "<unset>";
}

struct SectionCase {
  const char* label;
  Json plugins;  // the plugin-configuration map
  // The pair expected as the outcome, which for a refused section is the default pair and not the
  // one given.
  const char* channel;
  const char* ns;
};

// Both values are Json and not strings, so that a row can also pass a number, a boolean or null as
// the channel.
Json section(Json channel, Json ns) { return Json{{"vornSuite", Json{{"channel", channel}, {"appDataNamespace", ns}}}}; }

}  // namespace

// The two values stand or fall together. "Vorn-Suite-Beta" passes the namespace rule, yet with
// channel "stable" it is refused and the result is "stable" with "Vorn-Suite"; likewise "dev" is
// not kept when its namespace is the stable one.
TEST(ReleaseChannel, AcceptsOnlyTheConfiguredPairsTheRuleAllowsAndFallsBackAsAWhole) {
  const std::vector<SectionCase> cases = {
      {"shipped configuration", section("stable", "Vorn-Suite"), "stable", "Vorn-Suite"},
      {"staging with its namespace", section("staging", "Vorn-Suite-Staging"), "staging", "Vorn-Suite-Staging"},
      {"dev with its namespace", section("dev", "Vorn-Suite-Dev"), "dev", "Vorn-Suite-Dev"},
      {"stable with another namespace", section("stable", "Vorn-Suite-Beta"), "stable", "Vorn-Suite"},
      {"staging with the stable namespace", section("staging", "Vorn-Suite"), "stable", "Vorn-Suite"},
      {"dev with the stable namespace", section("dev", "Vorn-Suite"), "stable", "Vorn-Suite"},
      {"nothing after the hyphen", section("dev", "Vorn-Suite-"), "stable", "Vorn-Suite"},
      {"digit", section("dev", "Vorn-Suite-Dev2"), "stable", "Vorn-Suite"},
      {"second hyphen", section("dev", "Vorn-Suite-Dev-X"), "stable", "Vorn-Suite"},
      {"underscore", section("dev", "Vorn-Suite_Dev"), "stable", "Vorn-Suite"},
      {"lower case", section("dev", "vorn-suite-dev"), "stable", "Vorn-Suite"},
      {"no hyphen in the base", section("dev", "VornSuite-Dev"), "stable", "Vorn-Suite"},
      {"non-ASCII letter", section("dev", "Vorn-Suite-D\u00e9v"), "stable", "Vorn-Suite"},
      {"channel Stable", section("Stable", "Vorn-Suite"), "stable", "Vorn-Suite"},
      {"channel DEV", section("DEV", "Vorn-Suite-Dev"), "stable", "Vorn-Suite"},
      {"channel with a leading blank", section(" stable", "Vorn-Suite"), "stable", "Vorn-Suite"},
      {"channel release", section("release", "Vorn-Suite"), "stable", "Vorn-Suite"},
      {"channel a number", section(1, "Vorn-Suite-Dev"), "stable", "Vorn-Suite"},
      {"channel true", section(true, "Vorn-Suite-Dev"), "stable", "Vorn-Suite"},
      {"channel null", section(nullptr, "Vorn-Suite-Dev"), "stable", "Vorn-Suite"},
      {"namespace missing", Json{{"vornSuite", {{"channel", "dev"}}}}, "stable", "Vorn-Suite"},
      {"section an array", Json{{"vornSuite", Json::array({"dev", "Vorn-Suite-Dev"})}}, "stable", "Vorn-Suite"},
      {"no section", Json{{"updater", Json::object()}}, "stable", "Vorn-Suite"},
      {"section key in another case", Json{{"VornSuite", {{"channel", "dev"}, {"appDataNamespace", "Vorn-Suite-Dev"}}}},
       "stable", "Vorn-Suite"},
      {"map not an object", Json::array(), "stable", "Vorn-Suite"},
  };
  for (const auto& c : cases) {
    const ReleaseChannel r = init_release_channel(c.plugins);
    EXPECT_EQ(r.channel, c.channel) << c.label;
    EXPECT_EQ(r.appDataNamespace, c.ns) << c.label;
    // The fallback has to write the variables as well. The third row leaves "dev" in the
    // environment, so the fourth passes only if "stable" is written over it.
    EXPECT_EQ(env("VORN_RELEASE_CHANNEL"), c.channel) << c.label;
    EXPECT_EQ(env("VORN_APP_DATA_NAMESPACE"), c.ns) << c.label;
  }
}

// Valid text is "Vorn-Suite" alone, or followed by one hyphen and at least one ASCII letter with
// nothing after the letters. "Vorn-Suite-x" passes with a single letter, while "Vorn-Suite-Dev2"
// fails on its last character.
TEST(ReleaseChannel, NamespaceRuleMatchesTheWholeText) {
  const std::vector<std::pair<const char*, bool>> cases = {
      {"Vorn-Suite", true},        {"Vorn-Suite-Dev", true},   {"Vorn-Suite-x", true},
      {"Vorn-Suite-", false},      {"Vorn-Suite-Dev2", false}, {"Vorn-Suite-Dev-X", false},
      {"Vorn-Suite_Dev", false},   {"Vorn-Suite Dev", false},  {"Vorn-Suite-D\u00e9v", false},
      {"Vorn-Suit", false},        {"", false},                {" Vorn-Suite", false},
      {"Vorn-Suite--Dev", false},  {"vorn-suite", false},      {"Vorn-SuiteDev", false},
  };
  for (const auto& [text, valid] : cases) EXPECT_EQ(is_valid_app_data_namespace(text), valid) << text;
}

TEST(ReleaseChannel, FolderNameDropsEveryHyphen) {
  EXPECT_EQ(namespace_folder_name("Vorn-Suite"), "VornSuite");
  EXPECT_EQ(namespace_folder_name("Vorn-Suite-Dev"), "VornSuiteDev");
  // Leading, trailing and doubled hyphens go too, and the text is not held to the namespace rule.
  EXPECT_EQ(namespace_folder_name("-a--b-"), "ab");
}

TEST(ReleaseChannel, EachAppKeepsItsOwnRecordAndOneWithoutAnyReadsTheDefaults) {
  host::Builder staging, plain;
  staging.manage(std::make_shared<ReleaseChannel>(init_release_channel(section("staging", "Vorn-Suite-Staging"))));
  EXPECT_EQ(release_channel_of(&staging.app()).appDataNamespace, "Vorn-Suite-Staging");
  // The environment names the staging namespace by now, so the defaults read here cannot come from
  // it.
  EXPECT_EQ(release_channel_of(&plain.app()).appDataNamespace, "Vorn-Suite");
  EXPECT_EQ(release_channel_of(nullptr).channel, "stable");
  // A later record (another app in the process) changes nothing of the first.
  (void)init_release_channel(section("dev", "Vorn-Suite-Dev"));
  EXPECT_EQ(release_channel_of(&staging.app()).channel, "staging");
}

TEST(SidecarEnvironment, ResourceFolderIsExportedOrReportedWithoutTouchingTheInheritedValue) {
  setenv("VORN_RESOURCE_DIR", "/inherited", 1);
  host::log::set_program_name("vorn-suite-shell");
  testing::internal::CaptureStderr();
  // Passing a failed result drives the error path without needing a process whose executable path
  // cannot be read.
  export_resource_dir(host::Result<std::filesystem::path>(host::make_error("no executable path")));
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "vorn-suite-shell: resource directory unavailable for sidecars: no executable path\n");
  EXPECT_EQ(env("VORN_RESOURCE_DIR"), "/inherited");

  export_resource_dir();
  // The link names the running test binary, which gives the expected folder independently of the
  // code under test.
  auto exe_dir = std::filesystem::read_symlink("/proc/self/exe").parent_path();
  EXPECT_EQ(env("VORN_RESOURCE_DIR"), exe_dir.string());
}

}  // namespace vorn
