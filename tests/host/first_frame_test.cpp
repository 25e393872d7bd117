// What the window shows before its page paints: the kept background colour and the drawing mode.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "backend/gtk/gtk_rendering.hpp"
#include "host/window_background.hpp"
#include "support/temp_dir.hpp"

namespace {

using host::Json;

// Sets an environment variable for one scope and puts the old value back.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::optional<std::string>& value) : name_(name) {
    // The old value is copied into a string at once, because the pointer getenv returns may no
    // longer be valid after the setenv below. A variable that was unset leaves old_ empty, and the
    // destructor then unsets it again.
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) ::setenv(name, value->c_str(), 1);
    else ::unsetenv(name);
  }
  ~ScopedEnv() {
    if (old_) ::setenv(name_, old_->c_str(), 1);
    else ::unsetenv(name_);
  }

 private:
  // Kept as a pointer, not a copy, so the name must outlive the object; the tests here pass
  // literals.
  const char* name_;
  std::optional<std::string> old_;
};

TEST(WindowBackground, ReadsHexTextAndChannelListsOnly) {
  // The channels 14, 19 and 32 are 0e, 13 and 20 in hex. A fourth channel is accepted but dropped,
  // and letters come out in lower case.
  const std::pair<Json, std::optional<std::string>> cases[] = {
      {Json("#0E1320"), "#0e1320"}, {Json("#abc"), "#aabbcc"},        {Json::array({14, 19, 32}), "#0e1320"},
      {Json::array({255, 255, 255, 0}), "#ffffff"},                    {Json("0e1320"), std::nullopt},
      {Json("#0e132"), std::nullopt}, {Json("#0e132g"), std::nullopt}, {Json("red"), std::nullopt},
      {Json("#fff; } * { color: red"), std::nullopt},                   {Json::array({256, 0, 0}), std::nullopt},
      {Json::array({-1, 0, 0}), std::nullopt},                          {Json::array({1, 2}), std::nullopt},
      {Json::array({1.5, 2, 3}), std::nullopt},                         {Json(nullptr), std::nullopt},
  };
  for (const auto& [value, expected] : cases) EXPECT_EQ(host::parse_background_color(value), expected) << value.dump();
}

TEST(WindowBackground, KeptPerWindowAndOnlyForPlainLabels) {
  test_support::TempDir config("vorn-background");
  ASSERT_TRUE(config.ok());
  // Declared after config, so the variable is put back before the directory object is destroyed.
  ScopedEnv xdg("XDG_CONFIG_HOME", config.str());
  EXPECT_EQ(host::remembered_window_background("com.example.app", "main"), std::nullopt);
  ASSERT_TRUE(host::remember_window_background("com.example.app", "main", "#102030").ok());
  ASSERT_TRUE(host::remember_window_background("com.example.app", "main", "#f3f5f8").ok());  // replaced whole
  EXPECT_EQ(host::remembered_window_background("com.example.app", "main"), "#f3f5f8");
  EXPECT_EQ(host::remembered_window_background("com.example.app", "other"), std::nullopt);
  // The label becomes part of a file name, window-main.background for "main", so one with a path
  // separator must be refused.
  EXPECT_FALSE(host::remember_window_background("com.example.app", "../main", "#000000").ok());
  // A file that no longer reads as a colour keeps nothing.
  std::ofstream(config.path() / "com.example.app" / "window-main.background") << "not a colour\n";
  EXPECT_EQ(host::remembered_window_background("com.example.app", "main"), std::nullopt);
}

TEST(DrawingMode, SoftwareOnlyWithoutAnOpenableRenderNode) {
  test_support::TempDir dri("vorn-dri");
  ASSERT_TRUE(dri.ok());
  ScopedEnv software("LIBGL_ALWAYS_SOFTWARE", std::nullopt);
  EXPECT_TRUE(host::gtk::software_rendering_only(dri.path() / "missing"));
  // The directory exists by now but is still empty, which counts the same as a missing one.
  EXPECT_TRUE(host::gtk::software_rendering_only(dri.path()));
  std::ofstream(dri.path() / "card0") << "";
  EXPECT_TRUE(host::gtk::software_rendering_only(dri.path())) << "a display node alone renders nothing";
  std::ofstream(dri.path() / "renderD128") << "";
  // An empty regular file is enough here, as the answer depends on opening the node and not on
  // what it is.
  EXPECT_FALSE(host::gtk::software_rendering_only(dri.path()));
  {
    // Forces software drawing although the node opens. The end of this block unsets the variable
    // again, so that the permission check below depends on the node alone.
    ScopedEnv forced("LIBGL_ALWAYS_SOFTWARE", "1");
    EXPECT_TRUE(host::gtk::software_rendering_only(dri.path()));
  }
  if (::geteuid() != 0) {  // root opens any file
    std::filesystem::permissions(dri.path() / "renderD128", std::filesystem::perms::none);
    EXPECT_TRUE(host::gtk::software_rendering_only(dri.path())) << "a node this user may not open";
  }
}

}  // namespace
