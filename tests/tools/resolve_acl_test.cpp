// The permission resolver: fixture folders (capability + manifests -> expected tables or error) and the
// shipped tables against their reviewed copy.
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "host/acl.hpp"
#include "support/files.hpp"
#include "vorn_generated/acl_tables.hpp"

namespace {

namespace fs = std::filesystem;

using test_support::kSource;
using test_support::read_text;
// VORN_BIN_DIR lies one level below the build root; its parent holds both tools/resolve_acl and
// generated/resolved_acl.json.
const fs::path kBuild = fs::path(VORN_BIN_DIR).parent_path();


host::Json read_json(const fs::path& p) {
  host::Json j = host::Json::parse(read_text(p), nullptr, false);
  EXPECT_FALSE(j.is_discarded()) << p;
  return j;
}

// status is the raw value of std::system, not a decoded exit code, so compare it with zero only.
struct ResolverRun {
  int status;
  std::string err;
  fs::path json;
};

// The fixture name and process id keep concurrent runs out of each other's output folder. The
// caller removes that folder through json's parent path.
ResolverRun resolve(const fs::path& permissions, const fs::path& capability, const std::string& name) {
  const fs::path out = fs::temp_directory_path() / ("resolve_acl_test_" + name + "_" + std::to_string(::getpid()));
  fs::create_directories(out);
  const std::string cmd = "'" + (kBuild / "tools" / "resolve_acl").string() + "' --permissions '" +
                          permissions.string() + "' --capability '" + capability.string() + "' --json '" +
                          (out / "resolved.json").string() + "' --cpp '" + (out / "tables.cpp").string() + "' 2> '" +
                          (out / "stderr.txt").string() + "'";
  int status = std::system(cmd.c_str());
  // Only stderr is read here; the JSON stays a path because a rejected fixture writes none.
  ResolverRun run{status, read_text(out / "stderr.txt"), out / "resolved.json"};
  return run;
}

TEST(PermissionResolver, FixtureFoldersResolveAsExpected) {
  std::size_t cases = 0;
  for (const auto& entry : fs::directory_iterator(kSource / "tests/tools/fixtures")) {
    if (!entry.is_directory()) continue;
    const fs::path dir = entry.path();
    const std::string name = dir.filename().string();
    SCOPED_TRACE(name);
    ++cases;
    ResolverRun run = resolve(dir / "permissions", dir / "capability.json", name);
    // The presence of expected_error.txt alone decides that a fixture must be refused.
    if (fs::exists(dir / "expected_error.txt")) {
      std::string expected = read_text(dir / "expected_error.txt");
      while (!expected.empty() && expected.back() == '\n') expected.pop_back();
      EXPECT_NE(run.status, 0);
      EXPECT_EQ(run.err, "resolve_acl: error: " + expected + "\n");
    } else {
      // Stops here on failure, since there would be no JSON to compare.
      ASSERT_EQ(run.status, 0) << run.err;
      EXPECT_EQ(read_json(run.json), read_json(dir / "expected.json"));
    }
    fs::remove_all(run.json.parent_path());
  }
  // Without a lower bound, an empty fixture folder would pass with nothing tested.
  EXPECT_GE(cases, 6u);
}

TEST(PermissionResolver, ShippedTablesEqualTheReviewedCopy) {
  const host::Json golden = read_json(kSource / "tests/tools/resolved_acl.golden.json");
  // What the build wrote and what is compiled into the program are both the reviewed tables.
  EXPECT_EQ(read_json(kBuild / "generated/resolved_acl.json"), golden);
  // The detour through text gives both sides of the comparison the same origin: parsed JSON.
  const host::Json compiled = host::Json::parse(host::describe_acl_tables(vorn::generated::acl_tables()).dump());
  EXPECT_EQ(compiled, golden);
  // These counts stand apart from the golden file, so a regenerated copy that gained or lost a
  // command still fails until they are changed too.
  EXPECT_EQ(compiled["allowed"].size(), 150u);
  EXPECT_TRUE(compiled["denied"].empty());
  EXPECT_EQ(compiled["command_scopes"].size(), 13u);
  EXPECT_EQ(compiled["manifests"].size(), 17u);
}

}  // namespace
