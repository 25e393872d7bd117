// The engines share code only through sidecars/common/ and the libraries below them: an engine's
// files include their own folder, common/, the host's public headers and the formats vocabulary;
// common/ includes itself, the host's headers (the HTTP wire code among them) and the vocabulary.
// Every quoted include is resolved as the compiler would (the file's own folder first, then the
// include folders) and judged by where the file it names lives.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;

// "<file>: <include> (<where it resolves>)" for each include of sidecars/ that crosses the rule.
std::vector<std::string> include_violations(const fs::path& root) {
  static const std::regex kInclude(R"re(^\s*#\s*include\s*"([^"]+)")re");
  const fs::path sidecars = root / "sidecars";
  std::vector<std::string> out;
  for (const auto& entry : fs::recursive_directory_iterator(sidecars)) {
    const fs::path file = entry.path();
    if (!entry.is_regular_file() || (file.extension() != ".cpp" && file.extension() != ".hpp")) continue;
    const std::string folder = file.lexically_relative(sidecars).begin()->string();
    const bool common = folder == "common";
    // The folders a file of this folder may include from.
    std::vector<fs::path> allowed = {sidecars / "common", root / "host" / "include", root / "tools" / "vorn_generated"};
    if (common) allowed.push_back(root / "host" / "src");
    else allowed.push_back(sidecars / folder);
    // The folders the compiler searches, in its order: common/ also gets the host's own folder.
    std::vector<fs::path> search = {file.parent_path(), sidecars, root / "host" / "include", root / "tools"};
    if (common) search.push_back(root / "host");
    search.push_back(root);

    std::ifstream in(file);
    std::string line;
    std::smatch m;
    while (std::getline(in, line)) {
      if (!std::regex_search(line, m, kInclude)) continue;
      const std::string name = m[1];
      fs::path resolved;
      for (const auto& dir : search)
        if (fs::exists(dir / name)) {
          resolved = (dir / name).lexically_normal();
          break;
        }
      bool ok = false;
      for (const auto& dir : allowed) {
        const auto rel = resolved.lexically_relative(dir.lexically_normal());
        if (!resolved.empty() && !rel.empty() && *rel.begin() != "..") ok = true;
      }
      if (!ok)
        out.push_back(file.lexically_relative(root).string() + ": " + name + " (" +
                      (resolved.empty() ? std::string("nowhere") : resolved.lexically_relative(root).string()) + ")");
    }
  }
  return out;
}

void write(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << text;
}

TEST(EngineLayers, EveryEngineIncludesOnlyItsOwnFolderCommonAndTheSharedLibraries) {
  EXPECT_EQ(include_violations(VORN_SOURCE_DIR), std::vector<std::string>{});
}

// The rule on a small tree of its own, so that each way of breaking it is seen to be caught.
TEST(EngineLayers, EachCrossingIncludeIsFound) {
  struct Case {
    const char* file;
    const char* include;
    bool allowed;
  };
  const Case cases[] = {
      {"sidecars/organize/file_edits.cpp", "organize/file_edits.hpp", true},
      {"sidecars/organize/file_edits.cpp", "file_edits.hpp", true},
      {"sidecars/organize/file_edits.cpp", "common/tag_file.hpp", true},
      {"sidecars/organize/file_edits.cpp", "host/text.hpp", true},
      {"sidecars/organize/file_edits.cpp", "vorn_generated/formats.hpp", true},
      {"sidecars/common/api_server.cpp", "src/http_wire.hpp", true},
      {"sidecars/organize/file_edits.cpp", "audio/tags/tag_ops.hpp", false},      // another engine's file
      {"sidecars/organize/file_edits.cpp", "src/approval_signature.hpp", false},  // the shell's
      {"sidecars/audio/batch_run.cpp", "src/http_wire.hpp", false},               // the host's inside, not common
      {"sidecars/common/protocol.cpp", "organize/file_edits.hpp", false},         // common reaching up
      {"sidecars/video/conversion_run.cpp", "nothing/here.hpp", false},           // resolves nowhere known
  };
  for (const auto& c : cases) {
    test_support::TempDir tree("engine-layers");
    ASSERT_TRUE(tree.ok());
    const fs::path root = tree.path();
    for (const char* header : {"sidecars/organize/file_edits.hpp", "sidecars/audio/tags/tag_ops.hpp", "sidecars/common/tag_file.hpp",
                               "host/include/host/text.hpp", "host/src/http_wire.hpp", "tools/vorn_generated/formats.hpp",
                               "src/approval_signature.hpp"})
      write(root / header, "#pragma once\n");
    write(root / c.file, std::string("#include \"") + c.include + "\"\n");
    const auto found = include_violations(root);
    EXPECT_EQ(found.empty(), c.allowed) << c.file << " including " << c.include << ": " << ::testing::PrintToString(found);
  }
}

}  // namespace
