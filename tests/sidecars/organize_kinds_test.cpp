// The organize engine's media kinds against config/formats.json, read here on its own: a pair of
// byte-identical files of every extension the vocabulary names is one duplicate group whose kind is the
// media type of the first module that takes the extension in, else the preview kind that shows it;
// extensions only a file's bytes can tell (".ts") and the catalog's own kinds are no media.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "sidecars/engine_checks.hpp"
#include "sidecars/sidecar_process.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"

namespace organize_kinds_test {

using Json = nlohmann::json;
namespace fs = std::filesystem;

// Extension -> kind as the data file states it, in its own order of precedence.
std::map<std::string, std::string> expected_kinds() {
  const Json doc = Json::parse(test_support::read_text(test_support::kSource / "config/formats.json"));
  std::map<std::string, std::string> kinds;
  for (const auto& m : doc["modules"])
    for (const auto& e : m["extensions"]) kinds.emplace(e.get<std::string>(), m.value("mediaType", m["id"].get<std::string>()));
  const auto& preview = doc["preview"];
  for (const char* kind : {"audio", "video", "image"})
    for (const auto& e : preview[kind]) {
      const auto ext = e.get<std::string>();
      bool sniffed = false;
      for (const auto& s : preview["sniffed"]) sniffed = sniffed || s == ext;
      if (!sniffed) kinds.emplace(ext, kind);
    }
  return kinds;
}

TEST(OrganizeKinds, EveryExtensionOfTheFormatsVocabularyIsOfItsModulesMediaKind) {
  auto expected = expected_kinds();
  // Extensions the vocabulary did not hold before and that users' libraries do, and what is no media.
  for (const auto& [ext, kind] : std::map<std::string, std::string>{{"wave", "audio"}, {"aifc", "audio"}, {"ape", "audio"},
                                                                     {"mka", "audio"}, {"mpg", "video"}, {"qt", "video"}, {"cr2", "image"}}) {
    ASSERT_EQ(expected[ext], kind) << ext;
  }
  expected.emplace("ts", "other");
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

}  // namespace organize_kinds_test
