// The harness's switches are read from the environment in one place; the release-service stand-in
// only for a shell under WebDriver automation.
#include "test_wiring.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <map>
#include <string>

namespace {

// Checks which harness switches are taken from the environment with and without WebDriver
// automation. An EnvironmentScope clears the known variables, sets the given ones and clears them
// again on destruction, so the wiring read while it lives depends on the given values alone.
// Without VORN_WEBDRIVER the opener log is still taken but the three updater values stay empty.
class EnvironmentScope {
 public:
  explicit EnvironmentScope(const std::map<std::string, std::string>& values) {
    for (const char* name : kNames) ::unsetenv(name);
    for (const auto& [name, value] : values) ::setenv(name.c_str(), value.c_str(), 1);
  }
  ~EnvironmentScope() {
    for (const char* name : kNames) ::unsetenv(name);
  }

 private:
  // A variable set through the scope must be listed here, or it outlives the scope.
  static constexpr const char* kNames[] = {"VORN_WEBDRIVER", "VORN_TEST_OPENER_LOG", "VORN_TEST_DIALOG_REPLIES",
                                           "VORN_TEST_UPDATER_ENDPOINT", "VORN_TEST_UPDATER_CA_FILE",
                                           "VORN_TEST_UPDATER_PUBKEY"};
};

TEST(TestWiring, TheUpdaterStandInIsTakenOnlyUnderAutomation) {
  const std::map<std::string, std::string> updater = {{"VORN_TEST_UPDATER_ENDPOINT", "https://127.0.0.1:9/latest.json"},
                                                      {"VORN_TEST_UPDATER_CA_FILE", "/tmp/ca.pem"},
                                                      {"VORN_TEST_UPDATER_PUBKEY", "key"},
                                                      {"VORN_TEST_OPENER_LOG", "/tmp/opener.log"}};
  {
    // The inner block ends this scope before the next begins; a later destructor would unset the
    // variables the second one had set.
    EnvironmentScope env(updater);
    const auto w = vorn::test_wiring_from_environment();
    EXPECT_FALSE(w.webdriver);
    EXPECT_EQ(w.seams.opener_log, "/tmp/opener.log");
    EXPECT_TRUE(w.seams.updater_endpoint.empty() && w.seams.updater_ca_file.empty() && w.seams.updater_pubkey.empty());
  }
  auto automated = updater;
  automated["VORN_WEBDRIVER"] = "1";
  EnvironmentScope env(automated);
  const auto w = vorn::test_wiring_from_environment();
  EXPECT_TRUE(w.webdriver);
  EXPECT_EQ(w.seams.updater_endpoint, "https://127.0.0.1:9/latest.json");
  EXPECT_EQ(w.seams.updater_ca_file, "/tmp/ca.pem");
  EXPECT_EQ(w.seams.updater_pubkey, "key");
}

}  // namespace
