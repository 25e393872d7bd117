// The original a compress keeps, copied into the output folder: the cases the engines' own tests do not
// reach. A folder that cannot be made and a source gone meanwhile leave no copy and say so; a link at
// the copy's name is never taken for the copy, even when it leads to the very bytes.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "common/kept_original.hpp"
#include "sidecars/engine_checks.hpp"
#include "support/temp_dir.hpp"

namespace fs = std::filesystem;

namespace {

std::string numbered(const std::string& path, int n) {
  fs::path p(path);
  return (p.parent_path() / (p.stem().string() + "-copy(" + std::to_string(n) + ")" + p.extension().string())).string();
}

const std::string kReason = "compressing it gave no smaller file (2 KB before, 3 KB after).";

TEST(KeptOriginal, NoCopyIsClaimedThatWasNotMadeAndNoLinkIsTakenForOne) {
  test_support::TempDir dir("kept-original");
  ASSERT_TRUE(dir.ok());
  fs::create_directories(dir.path() / "src");
  const std::string source = dir / "src/a.png";
  std::ofstream(source) << "the picture";
  std::ofstream(dir / "blocker") << "a file where the output folder would be";

  const std::string failed = "Kept the original; it could not be copied into the output folder. Compressing it gave no smaller file (2 KB before, 3 KB after).";
  struct Case {
    const char* what;
    std::string source, output;
  } cases[] = {{"a folder that cannot be made", source, dir / "blocker/out/a.png"}, {"a source gone", dir / "src/gone.png", dir / "out/gone.png"}};
  for (const auto& c : cases) {
    sidecar::KeptOriginal kept = sidecar::keep_original(c.source, c.output, kReason, numbered);
    EXPECT_EQ(kept.detail, failed) << c.what;
    EXPECT_EQ(kept.copy, "") << c.what;
  }
  EXPECT_FALSE(fs::exists(dir.path() / "out/gone.png"));

  // A link at the copy's name leading to the source itself: the copy takes the next name, the link stays.
  fs::create_directories(dir.path() / "out");
  fs::create_symlink(source, dir.path() / "out/a.png");
  sidecar::KeptOriginal kept = sidecar::keep_original(source, dir / "out/a.png", kReason, numbered);
  EXPECT_EQ(kept.detail, "Kept the original, copied into the output folder: " + kReason);
  EXPECT_EQ(kept.copy, dir / "out/a-copy(1).png");
  EXPECT_TRUE(fs::is_symlink(dir.path() / "out/a.png"));
  EXPECT_FALSE(fs::is_symlink(kept.copy));
  EXPECT_EQ(test_support::bytes_of(kept.copy), "the picture");
}

}  // namespace
