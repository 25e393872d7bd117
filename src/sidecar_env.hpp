// The build's release channel and per-user data namespace, and the environment that every child
// program of the shell inherits (resource folder, channel, namespace).
#pragma once

#include <atomic>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "host/json.hpp"
#include "host/result.hpp"

namespace host {
struct AppConfig;
}  // namespace host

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

// A one-time cell holding one record: filled once, by init() or by the first get(), never changed
// afterwards. Concurrent first callers wait for the one initialiser; later reads take no lock.
class ReleaseChannelSlot {
 public:
  // Stores the record of `plugin_config`'s "vornSuite" entry unless the slot is filled already
  // (then the new record is dropped), sets VORN_RELEASE_CHANNEL and VORN_APP_DATA_NAMESPACE from
  // the stored record and returns it.
  const ReleaseChannel& init(const host::Json& plugin_config);
  // The stored record; the defaults are stored first when the slot is empty.
  const ReleaseChannel& get();

 private:
  template <class Make>
  const ReleaseChannel& fill(Make make);
  std::once_flag once_;
  std::atomic<const ReleaseChannel*> record_{nullptr};
  ReleaseChannel storage_;
};

// Reads the "vornSuite" entry of the plugin-configuration map (a JSON object keyed by section
// name), stores the process-wide record (unless a release_channel() read came first) and sets
// VORN_RELEASE_CHANNEL and VORN_APP_DATA_NAMESPACE from the stored record. Main thread, during
// start-up, while no other thread reads the environment. Never fails.
void init_release_channel(const host::Json& plugin_config);
// The same with the configuration's plugin sections.
void init_release_channel(const host::AppConfig& config);

// The process-wide record, filled with the defaults when nothing stored one yet. Any thread.
const ReleaseChannel& release_channel();

// Sets VORN_RESOURCE_DIR to the resource folder (the executable's folder). When the folder cannot
// be found, writes "vorn-suite-shell: resource directory unavailable for sidecars: <error>" to
// standard error and leaves the variable as it was. Main thread, during start-up.
void export_resource_dir();
// The same with the folder look-up's answer given.
void export_resource_dir(const host::Result<std::filesystem::path>& dir);
