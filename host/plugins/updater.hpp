// The updater plugin ("plugin:updater|..."): looks for a newer signed release at the configured
// endpoint, downloads it and verifies its minisign signature. The Linux build has no installer to
// hand a package to, so `install` fails with a plain text after a verified download.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host/config.hpp"
#include "host/json.hpp"
#include "host/minisign.hpp"
#include "host/command.hpp"
#include "host/plugin.hpp"
#include "host/result.hpp"

namespace host::plugins {

// A release version as manifests write it: a semantic version, a leading "v" allowed.
Result<SemVer> parse_release_version(std::string_view text);

// The updater's settings: the `updater` section of the configuration plus the running version.
struct UpdaterSettings {
  std::vector<std::string> endpoints;  // https URLs of the release manifest, tried in order
  std::string pubkey;                  // Base64 of the two-line minisign public-key file
  std::string current_version;         // the app's version, e.g. "1.0.0-beta.6"
  std::string target;                  // platform key in the manifest; empty: this machine's ("linux-x86_64")
  std::string program_name;            // the app's program name, which its requests carry in their User-Agent
  long connect_timeout_seconds = 20;
  long check_timeout_seconds = 30;      // whole manifest request
  long stall_timeout_seconds = 60;      // a download that moves no byte for this long fails
  // Test seam: a CA bundle to trust instead of the system's. Certificate and host-name checks stay
  // on. The shipped program never sets it.
  std::string ca_file;
};

// Reads the settings from the `updater` configuration section ({endpoints, pubkey}).
// Fails with a text naming the bad key.
Result<UpdaterSettings> updater_settings_from_json(const Json& section, const std::string& current_version);

// A stand-in release service for a test harness: one https manifest URL in place of the configured
// ones, a CA bundle to trust and the release key. Empty fields keep the configured values.
struct UpdaterStandIn {
  std::string endpoint;
  std::string ca_file;
  std::string pubkey;
  bool empty() const { return endpoint.empty() && ca_file.empty() && pubkey.empty(); }
};

// Puts the stand-in's values into the settings. Fails, changing nothing, on a non-https endpoint.
Status apply_updater_stand_in(UpdaterSettings& settings, const UpdaterStandIn& stand_in);

// The platform key of this machine in a release manifest ("linux-x86_64", "linux-aarch64", ...).
std::string updater_target();

// What a check found: the offered release and where its package is.
struct ReleaseInfo {
  std::string current_version;
  std::string version;
  Json date;  // the manifest's pub_date text, or null
  Json body;  // the release notes, or null
  std::string download_url;
  std::string signature;  // Base64 of the minisign signature file
  Json raw_json;          // the whole manifest
};

// A download progress report: {event: "Started", data: {contentLength}} / "Progress" {chunkLength} /
// "Finished".
using ProgressSink = std::function<void(Json)>;

// Fetches the manifest and decides. None when the offered version is not newer than the running one.
// Failures name the endpoint's HTTP status where there was one ("... HTTP status 404 ...").
// Blocks: run it on a pool thread.
Result<std::optional<ReleaseInfo>> check_for_update(const UpdaterSettings& settings);

// Downloads the release's package and verifies its signature before answering the bytes.
// Blocks: run it on a pool thread.
Result<std::vector<std::uint8_t>> download_release(const UpdaterSettings& settings, const ReleaseInfo& release,
                                                   const ProgressSink& progress);

using host::verify_minisign;  // host/minisign.hpp

// The failure of `install` on this platform.
extern const char* const kUpdaterInstallUnsupported;

// The plugin. Settings come from the configuration at set-up unless given here (tests).
class UpdaterPlugin : public Plugin {
 public:
  // Settings from the configuration, with a harness's stand-in service (if any) applied to them.
  explicit UpdaterPlugin(UpdaterStandIn stand_in = {});
  explicit UpdaterPlugin(UpdaterSettings settings);
  ~UpdaterPlugin() override;

  std::string name() const override { return "updater"; }
  Status setup(App& app) override;
  bool handle(const std::string& command, CommandCall& call) override;
  std::vector<std::string> init_scripts() const override;
  void on_page_load(App& app, const std::string& webview) override;

 private:
  struct Impl;
  CommandTable commands() const;
  std::shared_ptr<Impl> impl_;
  CommandTable commands_;
};

// The page's global API member `updater` (window.__VORN__.updater).
std::string updater_global_api_script();

}  // namespace host::plugins
