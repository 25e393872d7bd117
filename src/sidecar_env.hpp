// The build's release channel and per-user data namespace (a state of the app), and the environment that
// every child program of the shell inherits (resource folder, channel, namespace).
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "host/json.hpp"
#include "host/result.hpp"

namespace host {
struct AppConfig;
class App;
}  // namespace host

namespace vorn {

// The release channel of this build and the folder name of its per-user data.
struct ReleaseChannel {
  std::string channel;           // "stable", "staging" or "dev"
  std::string appDataNamespace;  // "Vorn-Suite", or "Vorn-Suite-<letters>" off the stable channel
};

// The environment variables the page may set on an engine it starts (worker pool size, analytics
// credentials); the shell drops any other.
std::vector<std::string> page_environment_names();

// A new record with the defaults: "stable" and "Vorn-Suite".
ReleaseChannel default_release_channel();

// Whether `text` is "Vorn-Suite" optionally followed by "-" and one or more ASCII letters.
bool is_valid_app_data_namespace(std::string_view text);

// The namespace with every "-" removed ("Vorn-Suite-Dev" -> "VornSuiteDev").
std::string namespace_folder_name(std::string_view ns);

// The record a "vornSuite" configuration section yields: the configured pair when it is accepted,
// else the defaults. `section` may be null (no section) or any JSON value.
ReleaseChannel release_channel_from_section(const host::Json* section);

// Reads the "vornSuite" entry of the plugin-configuration map (a JSON object keyed by section
// name), sets VORN_RELEASE_CHANNEL and VORN_APP_DATA_NAMESPACE from its record and answers the record,
// which the app keeps as its state. Main thread, during start-up, while no other thread reads the
// environment. Never fails.
ReleaseChannel init_release_channel(const host::Json& plugin_config);
// The same with the configuration's plugin sections.
ReleaseChannel init_release_channel(const host::AppConfig& config);

// The release channel of `app` (its state, fixed at start-up); the defaults for an app without one (or
// none). Any thread.
const ReleaseChannel& release_channel_of(const host::App* app);

// Sets VORN_RESOURCE_DIR to the resource folder (the executable's folder). When the folder cannot
// be found, writes "vorn-suite-shell: resource directory unavailable for sidecars: <error>" to
// standard error and leaves the variable as it was. Main thread, during start-up.
void export_resource_dir();
// The same with the folder look-up's answer given.
void export_resource_dir(const host::Result<std::filesystem::path>& dir);

}  // namespace vorn
