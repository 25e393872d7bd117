// The one place where the program reads the end-to-end harness's switches from its environment:
// stand-ins for the desktop's dialogs and opener and for the release service, and WebDriver
// automation of the web view.
#pragma once

#include "host/plugins.hpp"

namespace vorn {

struct TestWiring {
  // VORN_TEST_OPENER_LOG, VORN_TEST_DIALOG_REPLIES; under WebDriver automation also
  // VORN_TEST_UPDATER_ENDPOINT, VORN_TEST_UPDATER_CA_FILE and VORN_TEST_UPDATER_PUBKEY.
  host::PluginSeams seams;
  bool webdriver = false;   // VORN_WEBDRIVER=1
};

// The switches as this process was started with them; all off in a normal start.
TestWiring test_wiring_from_environment();

}  // namespace vorn
