// The page's storage copy handed to the page: where the page keeps it, and the script that carries its
// text (whatever the text holds) or says there is none, or leaves the reading to the page.
#include "page_storage_copy.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "host/json.hpp"
#include "support/temp_dir.hpp"

namespace vorn {

namespace {

constexpr std::string_view kHead = "Object.defineProperty(window, \"__VORN_PAGE_STORAGE_COPY__\", { value: ";
constexpr std::string_view kTail = ", writable: true, configurable: true });";

// The value the script gives the page, read back as JSON.
host::Json handed_value(const std::string& script) {
  EXPECT_EQ(script.substr(0, kHead.size()), kHead);
  EXPECT_EQ(script.substr(script.size() - kTail.size()), kTail);
  return host::Json::parse(script.substr(kHead.size(), script.size() - kHead.size() - kTail.size()));
}

void write(const std::filesystem::path& file, const std::string& bytes) {
  std::ofstream(file, std::ios::binary) << bytes;
}

}  // namespace

TEST(PageStorageCopy, IsTheFileThePageWritesInItsDataFolder) {
  test_support::TempDir dir("page-storage-copy");
  const char* before = std::getenv("XDG_DATA_HOME");
  const std::string kept = before ? before : "";
  setenv("XDG_DATA_HOME", dir.str().c_str(), 1);
  auto file = page_storage_copy_file();
  if (before) setenv("XDG_DATA_HOME", kept.c_str(), 1);
  ASSERT_TRUE(file);
  EXPECT_EQ(*file, dir.path() / "vorn-suite" / "page-storage.json");
}

TEST(PageStorageCopy, CarriesTheTextExactlyOrNullWithoutAFile) {
  test_support::TempDir dir("page-storage-copy");
  const auto file = dir.path() / "page-storage.json";

  auto none = page_storage_copy_script(file);
  ASSERT_TRUE(none);
  EXPECT_TRUE(handed_value(*none).is_null());

  // Quotes, a script end, line and paragraph separators, a backslash and non-ASCII text travel intact.
  const std::string text = R"({"version":1,"count":3,"entries":{"k":"a \"quoted\" </script> \\ )"
                           "\u2028\u2029 Grüße 音楽\"},\"removed\":[]}\n";
  write(file, text);
  auto script = page_storage_copy_script(file);
  ASSERT_TRUE(script);
  EXPECT_EQ(handed_value(*script), host::Json(text));
  EXPECT_EQ(script->find('\n'), std::string::npos);

  write(file, "");
  EXPECT_EQ(handed_value(*page_storage_copy_script(file)), host::Json(""));
}

TEST(PageStorageCopy, LeavesTheReadingToThePageWhenTheFileIsNotACopy) {
  test_support::TempDir dir("page-storage-copy");
  const auto file = dir.path() / "page-storage.json";

  write(file, std::string("{\"entries\":\"\xff\xfe\"}"));  // not UTF-8
  EXPECT_FALSE(page_storage_copy_script(file));

  std::filesystem::remove(file);
  std::filesystem::resize_file((write(file, ""), file), 32ull * 1024 * 1024 + 1);  // larger than any copy
  EXPECT_FALSE(page_storage_copy_script(file));

  std::filesystem::remove(file);
  std::filesystem::create_directory(file);
  EXPECT_FALSE(page_storage_copy_script(file));

  // A file where its folder should be: unreadable, not missing.
  write(dir.path() / "data", "x");
  EXPECT_FALSE(page_storage_copy_script(dir.path() / "data" / "page-storage.json"));
}

}  // namespace vorn
