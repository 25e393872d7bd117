// The organize engine's media kinds against config/formats.json, read here on its own: a pair of
// byte-identical files of every extension the vocabulary names is one duplicate group whose kind is the
// media type of the first module that takes the extension in, else the preview kind that shows it;
// extensions only a file's bytes can tell (".ts") and the catalog's own kinds are no media.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>

#include "sidecars/engine_checks.hpp"
#include "sidecars/sidecar_process.hpp"
#include "support/files.hpp"
#include "support/shell_command.hpp"
#include "support/temp_dir.hpp"

namespace organize_kinds_test {

using Json = nlohmann::json;
namespace fs = std::filesystem;

// Extension -> kind as the data file states it, in its own order of precedence.
std::map<std::string, std::string> expected_kinds() {
  const Json doc = Json::parse(test_support::read_text(test_support::kSource / "config/formats.json"));
  std::map<std::string, std::string> kinds;
  const auto by_content = doc["byContent"]["extensions"];
  auto named = [&](const std::string& ext) { return std::find(by_content.begin(), by_content.end(), ext) == by_content.end(); };
  for (const auto& m : doc["modules"])
    for (const auto& e : m["extensions"])
      if (named(e)) kinds.emplace(e.get<std::string>(), m.value("mediaType", m["id"].get<std::string>()));
  const auto& preview = doc["preview"];
  for (const char* kind : {"audio", "video", "image"})
    for (const auto& e : preview[kind])
      if (named(e)) kinds.emplace(e.get<std::string>(), kind);
  return kinds;
}

TEST(OrganizeKinds, EveryExtensionOfTheFormatsVocabularyIsOfItsModulesMediaKind) {
  auto expected = expected_kinds();
  // Extensions the vocabulary did not hold before and that users' libraries do, and what is no media.
  for (const auto& [ext, kind] : std::map<std::string, std::string>{{"wave", "audio"}, {"aifc", "audio"}, {"ape", "audio"},
                                                                     {"mka", "audio"}, {"mpg", "video"}, {"qt", "video"}, {"cr2", "image"}}) {
    ASSERT_EQ(expected[ext], kind) << ext;
  }
  expected.emplace("ts", "other");  // bytes that are no transport stream: no media by its name
  expected.emplace("mts", "other");
  expected.emplace("pdf", "document");

  test_support::TempDir data("organize-kinds-data"), root("organize-kinds");
  for (const auto& [ext, kind] : expected)
    for (const char* copy : {"a", "b"}) std::ofstream(root.path() / (std::string(copy) + "." + ext), std::ios::binary) << std::string(64, 'x') << ext;
  auto p = test_support::start_engine("vorn-organize-sidecar", data.str());
  const Json result = test_support::ok_payload(p->call("scan_folder", {{"paths", {root.str()}}, {"includeAllFiles", true}, {"maxFiles", 1000},
                                                                         {"categories", {{"dedupe", true}}}}, std::chrono::seconds(180)));
  std::map<std::string, std::string> seen;
  for (const auto& c : result["clusters"]) {
    if (c["strategy"] != "exact-hash") continue;
    const fs::path first = c["members"][0]["path"].get<std::string>();
    seen[first.extension().string().substr(1)] = c["kind"];
  }
  EXPECT_EQ(seen, expected);
}

// A ".ts" recording made by ffmpeg is video to the catalog and a TypeScript source of the same
// extension is not: with every file taken it is "other", and a scan for media extensions leaves it out.
TEST(OrganizeKinds, TransportStreamsAreVideoByTheirBytesAndProgramSourcesAreNot) {
  test_support::TempDir data("organize-ts-data"), root("organize-ts");
  const std::string clip = (root.path() / "show.ts").string();
  ASSERT_EQ(std::system(("ffmpeg -nostdin -v error -y -f lavfi -i testsrc=size=160x120:rate=25:duration=1 -c:v mpeg2video " +
                         test_support::quoted(clip)).c_str()), 0);
  fs::copy_file(clip, root.path() / "show copy.ts");
  for (const char* name : {"app.ts", "app copy.ts"})
    std::ofstream(root.path() / name) << "export function main(): void {\n  console.log('hi');\n}\n" << std::string(1000, ' ');
  auto p = test_support::start_engine("vorn-organize-sidecar", data.str());
  auto scan = [&](const Json& filter) {
    Json payload = {{"paths", {root.str()}}, {"maxFiles", 100}, {"categories", {{"dedupe", true}}}};
    payload.update(filter);
    std::map<std::string, std::string> kinds;
    const Json result = test_support::ok_payload(p->call("scan_folder", payload, std::chrono::seconds(180)));
    for (const auto& c : result["clusters"])
      if (c["strategy"] == "exact-hash") kinds[fs::path(c["members"][0]["path"].get<std::string>()).filename().string()] = c["kind"];
    return kinds;
  };
  const auto all = scan({{"includeAllFiles", true}});
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all.begin()->second, "other");  // app copy.ts or app.ts
  EXPECT_EQ(std::prev(all.end())->second, "video");
  const auto media = scan({{"extensions", {"ts", "mp4"}}});
  ASSERT_EQ(media.size(), 1u);
  EXPECT_EQ(media.begin()->second, "video");
}

}  // namespace organize_kinds_test
