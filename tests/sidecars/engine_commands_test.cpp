// The engines' commands against their one declaration, config/engine-commands.json, from which the page's
// typed command tables are generated: each engine program's registered table (`--commands`) holds exactly
// the declared commands, each under its declared cancel group; the check names every disagreement; the
// generator refuses a declaration it could not write safely, and the page's tables in the tree are the
// ones it writes.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/files.hpp"
#include "support/shell_command.hpp"
#include "support/temp_dir.hpp"

namespace fs = std::filesystem;
using Json = nlohmann::json;
using test_support::kSource;
using test_support::quoted;
using test_support::read_text;

namespace {

// Command name -> cancel group (empty: none).
using CommandGroups = std::map<std::string, std::string>;

// Every way `registered` differs from `declared`, one sentence each.
std::vector<std::string> table_differences(const CommandGroups& declared, const CommandGroups& registered) {
  std::vector<std::string> out;
  for (const auto& [name, group] : declared) {
    auto it = registered.find(name);
    if (it == registered.end())
      out.push_back(name + " is declared but has no handler");
    else if (it->second != group)
      out.push_back(name + " runs in cancel group \"" + it->second + "\", declared \"" + group + "\"");
  }
  for (const auto& [name, group] : registered)
    if (!declared.count(name)) out.push_back(name + " has a handler but is not declared");
  return out;
}

CommandGroups declared_commands(const Json& engine) {
  CommandGroups out;
  for (const auto& c : engine.at("commands")) out[c.at("name").get<std::string>()] = c.value("group", "");
  return out;
}

// The command table the engine program registers, as it prints it.
CommandGroups registered_commands(const std::string& program, const fs::path& home) {
  const std::string text = test_support::shell("HOME=" + quoted(home.string()) + " " + quoted(std::string(VORN_BIN_DIR) + "/" + program) +
                                               " --commands 2>/dev/null");
  Json doc = Json::parse(text, nullptr, false);
  CommandGroups out;
  if (doc.is_discarded() || !doc.contains("commands")) {
    ADD_FAILURE() << program << " --commands printed: " << text;
    return out;
  }
  for (const auto& c : doc["commands"]) out[c.at("name").get<std::string>()] = c.at("group").get<std::string>();
  return out;
}

Json declaration() { return Json::parse(read_text(kSource / "config/engine-commands.json")); }

// Runs the generator on `input`, writing under `frontend`; answers its exit code and its output in `log`.
int generate(const fs::path& input, const fs::path& frontend, std::string& log) {
  const fs::path log_file = frontend / "log.txt";
  const std::string cmd = quoted(VORN_CMAKE_COMMAND) + " -DINPUT=" + quoted(input.string()) + " -DFRONTEND=" + quoted(frontend.string()) +
                          " -P " + quoted((kSource / "tools/scripts/gen_engine_commands.cmake").string()) + " > " + quoted(log_file.string()) +
                          " 2>&1";
  const int code = std::system(cmd.c_str());
  log = read_text(log_file);
  return code;
}

TEST(EngineCommands, EachEngineHandlesExactlyTheDeclaredCommands) {
  test_support::TempDir home("engine-commands-home");
  ASSERT_TRUE(home.ok());
  const Json doc = declaration();
  ASSERT_FALSE(doc.at("engines").empty());
  // Every engine the formats vocabulary gives a converting module is among the declared ones.
  std::vector<std::string> programs;
  for (const auto& engine : doc.at("engines")) programs.push_back(engine.at("program").get<std::string>());
  const Json vocabulary = Json::parse(read_text(kSource / "config/formats.json"));
  for (const auto& module : vocabulary.at("modules")) {
    const std::string engine = module.at("engine").get<std::string>();
    EXPECT_NE(std::find(programs.begin(), programs.end(), engine), programs.end()) << engine << " runs a module but declares no commands";
  }
  for (const auto& engine : doc.at("engines")) {
    const std::string program = engine.at("program").get<std::string>();
    SCOPED_TRACE(program);
    EXPECT_TRUE(fs::exists(fs::path(VORN_BIN_DIR) / program)) << program << " is declared but not built";
    const CommandGroups declared = declared_commands(engine);
    const CommandGroups registered = registered_commands(program, home.path());
    EXPECT_FALSE(registered.empty());
    EXPECT_EQ(table_differences(declared, registered), std::vector<std::string>{});
  }
}

TEST(EngineCommands, TheCheckNamesEveryDisagreement) {
  const CommandGroups engine = {{"scan_files", ""}, {"run_conversion", "convert"}, {"cancel_conversion", ""}};
  struct Case {
    const char* name;
    CommandGroups declared;
    std::vector<std::string> differences;
  };
  const Case cases[] = {
      {"the same table", engine, {}},
      {"a declared command without a handler",
       {{"scan_files", ""}, {"run_conversion", "convert"}, {"cancel_conversion", ""}, {"rip_disc", "rip"}},
       {"rip_disc is declared but has no handler"}},
      {"a handler nobody declared", {{"scan_files", ""}, {"run_conversion", "convert"}}, {"cancel_conversion has a handler but is not declared"}},
      {"a command in another cancel group",
       {{"scan_files", ""}, {"run_conversion", ""}, {"cancel_conversion", ""}},
       {"run_conversion runs in cancel group \"convert\", declared \"\""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(table_differences(c.declared, engine), c.differences);
  }
}

// The generator refuses a declaration it could not write safely or that names one thing twice, and
// writes nothing then.
TEST(EngineCommands, GeneratorRefusesBrokenDeclarations) {
  const std::string base = read_text(kSource / "config/engine-commands.json");
  struct Case {
    const char* name;
    std::string from, to;
    const char* message;
  };
  const Case cases[] = {
      {"command declared twice", "{\"name\": \"scan_files\"", "{\"name\": \"prepare_batch\"", "audio declares \"prepare_batch\" twice"},
      {"method named twice", "{\"name\": \"fingerprint_acoustid\", \"method\": \"fingerprintAcoustId\"",
       "{\"name\": \"fingerprint_acoustid\", \"method\": \"lookupMusicBrainz\"", "audio names the method lookupMusicBrainz twice"},
      {"limit in words", "{\"name\": \"probe_dvd\", \"timeoutMs\": 180000,", "{\"name\": \"probe_dvd\", \"timeoutMs\": \"3 min\",",
       "audio.probe_dvd.timeoutMs must be a whole number"},
      {"limit of no time", "{\"name\": \"probe_dvd\", \"timeoutMs\": 180000,", "{\"name\": \"probe_dvd\", \"timeoutMs\": 0,",
       "audio.probe_dvd.timeoutMs must be a whole number"},
      {"type that opens a comment", "\"payload\": \"{ reason: string }\"", "\"payload\": \"{ reason: string } // x\"", "organize.cancel_scan.payload"},
      {"type with a template literal", "\"payload\": \"{ reason: string }\"", "\"payload\": \"`${string}`\"", "organize.cancel_scan.payload"},
      {"command name in capitals", "{\"name\": \"scan_files\"", "{\"name\": \"Scan_files\"", "\"Scan_files\" is not of the"},
      {"cancel group with a blank", "\"group\": \"dvd-rip\"", "\"group\": \"dvd rip\"", "audio.rip_dvd.group"},
      {"types from outside the tree", "\"./types\":", "\"/etc/types\":", "\"/etc/types\" is not a relative"},
  };
  test_support::TempDir dir("engine-commands-gen");
  ASSERT_TRUE(dir.ok());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string doc = base;
    const auto at = doc.find(c.from);
    ASSERT_NE(at, std::string::npos);
    doc.replace(at, c.from.size(), c.to);
    test_support::write_text(dir.path() / "commands.json", doc);
    fs::remove_all(dir.path() / "modules");
    for (const char* m : {"audio", "pictures", "video", "catalog"}) fs::create_directories(dir.path() / "modules" / m);
    std::string log;
    EXPECT_NE(generate(dir.path() / "commands.json", dir.path(), log), 0);
    EXPECT_NE(log.find(c.message), std::string::npos) << log;
    for (const char* m : {"audio", "pictures", "video", "catalog"}) EXPECT_FALSE(fs::exists(dir.path() / "modules" / m / "commands.generated.ts")) << m;
  }
}

// The page's tables in the tree are the generator's output for the declaration (the build rewrites them
// when the declaration changes), with each command's limit and group as declared.
TEST(EngineCommands, PageTablesAreTheGeneratedOnes) {
  test_support::TempDir dir("engine-commands-ts");
  ASSERT_TRUE(dir.ok());
  for (const char* m : {"audio", "pictures", "video", "catalog"}) fs::create_directories(dir.path() / "modules" / m);
  std::string log;
  ASSERT_EQ(generate(kSource / "config/engine-commands.json", dir.path(), log), 0) << log;
  for (const char* m : {"audio", "pictures", "video", "catalog"}) {
    SCOPED_TRACE(m);
    const fs::path rel = fs::path("modules") / m / "commands.generated.ts";
    EXPECT_EQ(read_text(dir.path() / rel), read_text(kSource / "frontend" / rel));
  }
  const std::string video = read_text(dir.path() / "modules/video/commands.generated.ts");
  EXPECT_NE(video.find(", VideoRunAnswer, \"convert_videos\">(\"convert_videos\", null, \"convert\"),"), std::string::npos) << video;
  const std::string audio = read_text(dir.path() / "modules/audio/commands.generated.ts");
  EXPECT_NE(audio.find(", ReleaseMatches, \"lookup_musicbrainz\">(\"lookup_musicbrainz\", 60000),"), std::string::npos) << audio;
}

}  // namespace
