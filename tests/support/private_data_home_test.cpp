// The engines and the shell the tests start keep their app data (settings, job records, run logs) under
// XDG_DATA_HOME. Every run of the test program gets a private one, removed at its end, so no test reads
// the profile of the user running it or leaves files in it.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace {

class PrivateDataHome : public ::testing::Environment {
 public:
  void SetUp() override {
    std::string pattern = (std::filesystem::temp_directory_path() / "vorn-test-data-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) return;
    folder_ = pattern;
    ::setenv("XDG_DATA_HOME", folder_.c_str(), 1);
  }
  void TearDown() override {
    std::error_code ec;
    if (!folder_.empty()) std::filesystem::remove_all(folder_, ec);
  }

 private:
  std::string folder_;
};

[[maybe_unused]] ::testing::Environment* const private_data_home =
    ::testing::AddGlobalTestEnvironment(new PrivateDataHome);

}  // namespace
