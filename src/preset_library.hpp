// The preset library bridge: runs one preset request through the preset service (the first configured
// sidecar program started with --presets) and answers the data of its reply.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

#include "host/app.hpp"
#include "host/command.hpp"
#include "host/invoke.hpp"
#include "host/json.hpp"
#include "host/result.hpp"

namespace vorn {

inline constexpr std::size_t kPresetRequestLimit = 131072;    // bytes of compact request JSON
inline constexpr std::size_t kPresetResponseLimit = 2097152;  // bytes of service output
inline constexpr std::chrono::milliseconds kPresetTimeout{15000};

// Where the preset service is found and how long it may take.
struct PresetServiceSettings {
  std::vector<std::string> sidecars;  // the configured sidecar list; only the first entry is used
  std::string program_dir;            // the folder it runs from; empty: the executable's folder
  std::chrono::milliseconds timeout = kPresetTimeout;
};

// One exchange with the preset service, start to end: checks `request`, starts a fresh service process
// with the single argument --presets, writes the request as one compact line (keys sorted), waits for
// one complete JSON reply, ends the process (always) and maps the reply. Fails with one of the
// sentences "Invalid preset request.", "Unsupported preset action.", "Preset request is too large.",
// "Preset service is not installed.", "Preset service could not start.", "Preset service input
// failed.", "Preset response is too large.", "Preset service timed out. Check the preset library
// before retrying a save.", "Preset service exited without a valid response.", "Preset service
// failed.", or with the reply's own "error" text. Calls are run one at a time (a second call waits
// for the first), so two saves never race in two service processes; `settings.timeout` bounds the
// whole call, the wait for an earlier call included. Blocks; any thread.
host::Result<host::Json> run_preset_library(const host::Json& request, const PresetServiceSettings& settings);

// The command body with the app's configuration. Blocks; any thread.
host::Result<host::Json> preset_library(host::App& app, host::Json request);

// Declares the command "preset_library" {request}: the exchange runs on the blocking pool.
void register_preset_library_commands(host::CommandTable& table);

}  // namespace vorn
