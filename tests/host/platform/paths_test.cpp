// Private folders for the profile and the logs: made 0700, tightened when too open, refused when not
// a folder of this user.
#include "host/paths.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "support/temp_dir.hpp"

namespace fs = std::filesystem;

namespace {

mode_t mode_of(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 07777;
}

}  // namespace

TEST(PrivateDir, MadeWithEveryMissingFolderPrivateAndExistingOnesTightened) {
  test_support::TempDir tmp("vorn-private-dir");
  ASSERT_TRUE(tmp.ok());
  const mode_t mask = ::umask(0);  // a permissive umask must not widen what is made
  auto made = host::paths::make_private_dir(tmp.path() / "a/b/c");
  ::umask(mask);
  ASSERT_TRUE(made.ok()) << made.error();
  for (const char* p : {"a", "a/b", "a/b/c"}) EXPECT_EQ(mode_of(tmp.path() / p), 0700u) << p;

  fs::create_directory(tmp.path() / "open");
  ::chmod((tmp.path() / "open").c_str(), 0755);
  ASSERT_TRUE(host::paths::make_private_dir(tmp.path() / "open").ok());
  EXPECT_EQ(mode_of(tmp.path() / "open"), 0700u);
  // A parent that exists keeps its own mode; only the folder asked for is tightened.
  ::chmod((tmp.path() / "open").c_str(), 0755);
  ASSERT_TRUE(host::paths::make_private_dir(tmp.path() / "open/inner").ok());
  EXPECT_EQ(mode_of(tmp.path() / "open"), 0755u);
  EXPECT_EQ(mode_of(tmp.path() / "open/inner"), 0700u);

  std::ofstream(tmp.path() / "file") << "x";
  for (const char* bad : {"file", "file/below"}) {
    auto r = host::paths::make_private_dir(tmp.path() / bad);
    ASSERT_FALSE(r.ok()) << bad;
    EXPECT_NE(r.error().find("Not a directory"), std::string::npos) << r.error();
  }
  if (::geteuid() == 0) {  // only root can hand a folder to another user
    fs::create_directory(tmp.path() / "theirs");
    ASSERT_EQ(::chown((tmp.path() / "theirs").c_str(), 65534, 65534), 0);
    auto r = host::paths::make_private_dir(tmp.path() / "theirs");
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().find("belongs to another user"), std::string::npos) << r.error();
  }
}
