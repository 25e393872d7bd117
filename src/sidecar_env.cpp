// The build's release channel and data namespace, fixed once per process, and the environment
// variables through which the sidecar programs learn them and the resource folder.
#include "sidecar_env.hpp"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "host/app.hpp"
#include "host/config.hpp"
#include "host/log.hpp"
#include "host/paths.hpp"

namespace vorn {

namespace {

// Setting a variable only fails when the process is out of memory; that start cannot go on.
void set_env_or_die(const char* name, const std::string& value) {
  if (setenv(name, value.c_str(), 1) != 0) {
    host::log::diagnostic(host::log::Level::Error, std::string("cannot set ") + name + " to \"" + value + "\": " +
                                                       std::strerror(errno));
    std::_Exit(101);
  }
}

}  // namespace

std::vector<std::string> page_environment_names() {
  return {"UV_THREADPOOL_SIZE", "VORN_POSTHOG_KEY", "VORN_POSTHOG_HOST", "VORN_POSTHOG_APP_SESSION_ID",
          "VORN_POSTHOG_DISTINCT_ID"};
}

ReleaseChannel init_release_channel(const host::Json& plugin_config) {
  const host::Json* section = nullptr;
  if (plugin_config.is_object()) {
    auto it = plugin_config.find("vornSuite");
    if (it != plugin_config.end()) section = &*it;
  }
  ReleaseChannel record = release_channel_from_section(section);
  set_env_or_die("VORN_RELEASE_CHANNEL", record.channel);
  set_env_or_die("VORN_APP_DATA_NAMESPACE", record.appDataNamespace);
  return record;
}

ReleaseChannel init_release_channel(const host::AppConfig& config) { return init_release_channel(config.plugins); }

const ReleaseChannel& release_channel_of(const host::App* app) {
  static const ReleaseChannel defaults = default_release_channel();
  if (app && app->has_state<ReleaseChannel>()) return app->state<ReleaseChannel>();
  return defaults;
}

void export_resource_dir() { export_resource_dir(host::paths::resource_dir()); }

void export_resource_dir(const host::Result<std::filesystem::path>& dir) {
  if (!dir) {
    host::log::diagnostic(host::log::Level::Warn, "resource directory unavailable for sidecars: " + dir.error());
    return;
  }
  set_env_or_die("VORN_RESOURCE_DIR", dir->string());
}

}  // namespace vorn
