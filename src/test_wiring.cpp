// The end-to-end harness's switches, read once at start-up.
#include "test_wiring.hpp"

#include <cstdlib>
#include <string>

namespace vorn {

namespace {

std::string env_text(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

}  // namespace

TestWiring test_wiring_from_environment() {
  TestWiring w;
  w.seams.opener_log = env_text("VORN_TEST_OPENER_LOG");
  w.seams.dialog_replies = env_text("VORN_TEST_DIALOG_REPLIES");
  w.webdriver = env_text("VORN_WEBDRIVER") == "1";
  // Stand-ins for the release service and the AI relay, only for a shell driven by the harness.
  if (w.webdriver) {
    w.seams.updater_endpoint = env_text("VORN_TEST_UPDATER_ENDPOINT");
    w.seams.updater_ca_file = env_text("VORN_TEST_UPDATER_CA_FILE");
    w.seams.updater_pubkey = env_text("VORN_TEST_UPDATER_PUBKEY");
    w.ai_relay_url = env_text("VORN_TEST_AI_RELAY_URL");
    w.ai_relay_ca_file = env_text("VORN_TEST_AI_RELAY_CA_FILE");
  }
  return w;
}

}  // namespace vorn
