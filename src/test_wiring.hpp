// The one place where the program reads the end-to-end harness's switches from its environment:
// stand-ins for the desktop's dialogs and opener and for the release service, and WebDriver
// automation of the web view.
#pragma once

#include <string>

#include "host/plugins.hpp"

namespace vorn {

struct TestWiring {
  // VORN_TEST_OPENER_LOG, VORN_TEST_DIALOG_REPLIES; under WebDriver automation also
  // VORN_TEST_UPDATER_ENDPOINT, VORN_TEST_UPDATER_CA_FILE and VORN_TEST_UPDATER_PUBKEY.
  host::PluginSeams seams;
  bool webdriver = false;   // VORN_WEBDRIVER=1
  // With WebDriver on only: the AI relay stand-in's base address and the authority that signed its
  // certificate (VORN_TEST_AI_RELAY_URL, VORN_TEST_AI_RELAY_CA_FILE); empty: the configured relay.
  std::string ai_relay_url;
  std::string ai_relay_ca_file;
};

// The switches as this process was started with them; all off in a normal start.
TestWiring test_wiring_from_environment();

}  // namespace vorn
