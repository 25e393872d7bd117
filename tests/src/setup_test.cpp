// The setup hook on the mock back end: logging under the identifier, the window fit, the failure of
// the log plugin, and the running instance's answer to a later start.
#include "setup.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "explorer_convert.hpp"
#include "host/log.hpp"
#include "support/mock_app.hpp"

namespace vorn {

namespace fs = std::filesystem;

namespace {

// Runs the start-up hook against a mock window and a private data folder, then checks what it
// leaves on disk, in the logger and on the window. SetUp points XDG_DATA_HOME at a folder named
// after the process id and gives the window a 1366 by 768 monitor whose work area is 728 high. The
// tests then call setup_app or on_second_instance directly and read the results from the mock.
class SetupTest : public test_support::MockAppTest {
 protected:
  void configure(host::Builder& builder) override { builder.manage(std::make_shared<ExplorerConvertState>()); }
  void SetUp() override {
    data_ = fs::temp_directory_path() / ("setup-test-" + std::to_string(::getpid()));
    fs::remove_all(data_);
    fs::create_directories(data_);
    setenv("XDG_DATA_HOME", data_.c_str(), 1);
    // A fatal failure inside the base SetUp returns only from that function; the macro stops this
    // one too, before window_ is looked up.
    ASSERT_NO_FATAL_FAILURE(MockAppTest::SetUp());
    window_ = backend_->mock_window("main");
    ASSERT_NE(window_, nullptr);
    host::Monitor small;
    small.work_size = {1366, 728};
    small.size = {1366, 768};
    window_->monitor = small;
  }
  void TearDown() override {
    // The logger goes first, because its file lies in the folder removed below.
    host::log::uninstall();
    unsetenv("XDG_DATA_HOME");
    fs::remove_all(data_);
  }

  fs::path data_;
  std::shared_ptr<host::MockWindow> window_;
};

}  // namespace

TEST_F(SetupTest, StartsLoggingUnderTheIdentifierAndFitsTheWindow) {
  auto st = setup_app(builder_.app());
  ASSERT_TRUE(st.ok()) << st.error();
  EXPECT_TRUE(fs::exists(data_ / "com.vornsuite.suite" / "logs" / "Vorn Suite.log"));
  // The profile (web view data) and the log folder are the user's alone.
  for (const fs::path& dir : {data_ / "com.vornsuite.suite", data_ / "com.vornsuite.suite" / "logs"})
    EXPECT_EQ(fs::status(dir).permissions() & fs::perms::all, fs::perms::owner_all) << dir;
  EXPECT_EQ(backend_->page.profile_dir, (data_ / "com.vornsuite.suite").string());
  EXPECT_TRUE(host::log::enabled(host::log::Level::Info));
  EXPECT_FALSE(host::log::enabled(host::log::Level::Debug));
  EXPECT_EQ(window_->size.width, 1180u);
  EXPECT_EQ(window_->size.height, 728u);
  // Centred in the work area: (1366 - 1180) / 2 = 93 across, and (728 - 728) / 2 = 0 down.
  EXPECT_EQ(window_->position.x, 93);
  EXPECT_EQ(window_->position.y, 0);
}

TEST_F(SetupTest, ALogFolderThatCannotBeMadeFailsTheHookBeforeTheFit) {
  // A stream creates no directories, so this relies on the identifier folder already existing
  // after SetUp.
  std::ofstream(data_ / "com.vornsuite.suite" / "logs") << "a file where the folder belongs";
  auto st = setup_app(builder_.app());
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().rfind("failed to initialize plugin `log`: cannot create log folder ", 0), 0u) << st.error();
  EXPECT_EQ(window_->size.height, 1000u) << "the window is not fitted";
}

TEST_F(SetupTest, ALaterStartBringsTheWindowForward) {
  on_second_instance(builder_.app(), {"/usr/bin/vorn-suite-shell"}, "/home/u");
  std::vector<std::string> calls;
  {
    std::lock_guard lock(window_->mu);
    calls = window_->calls;
  }
  EXPECT_EQ(calls, (std::vector<std::string>{"unminimize", "show", "set_focus"}));
}

}  // namespace vorn
