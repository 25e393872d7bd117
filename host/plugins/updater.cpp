// The updater plugin: release manifest check, package download with progress, minisign verification.
#include "plugins/updater.hpp"

#include <curl/curl.h>
#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include <sys/utsname.h>

#include "host/app.hpp"
#include "host/config.hpp"
#include "host/resources.hpp"
#include "host/runtime.hpp"
#include "host/command.hpp"
#include "host/https_client.hpp"
#include "host/minisign.hpp"
#include "host/text.hpp"
#include "src/page_scripts.hpp"
#include "src/split.hpp"

namespace host::plugins {

// Checks configured https endpoints for a newer release, downloads its package and verifies the
// signature, but stops short of installing. Setup turns the app configuration into settings held
// in a shared state object, which the command closures also hold. A check stores the offered
// release in the resource table and gives the page its id; a download takes that id, reports
// progress on a channel and stores the verified bytes under a second id. The install commands end
// in a rejection carrying the text below. A page load closes both kinds of resource for its web
// view.
const char* const kUpdaterInstallUnsupported =
    "Installing updates is not supported on Linux: the update was downloaded and its signature verified, "
    "but this build has no installer. Install the new version with your system's package tools.";

// ---------------------------------------------------------------------------------------------
// Semantic versions

Result<SemVer> parse_release_version(std::string_view text) {
  // Release tags may carry one leading v, so "v1.4.0" parses as 1.4.0. Only the first character is
  // dropped: "vv1.4.0" reaches the parser as "v1.4.0".
  if (!text.empty() && (text[0] == 'v' || text[0] == 'V')) text.remove_prefix(1);
  return SemVer::parse(text);
}

// ---------------------------------------------------------------------------------------------
// Settings

Result<UpdaterSettings> updater_settings_from_json(const Json& section, const std::string& current_version) {
  if (!section.is_object()) return make_error("the updater configuration is not an object");
  UpdaterSettings s;
  s.current_version = current_version;
  auto endpoints = section.find("endpoints");
  if (endpoints == section.end() || !endpoints->is_array() || endpoints->empty())
    return make_error("the updater configuration has no endpoints");
  for (const auto& e : *endpoints) {
    if (!e.is_string()) return make_error("an updater endpoint is not a text");
    std::string url = e.get<std::string>();
    if (url.rfind("https://", 0) != 0) return make_error("the updater endpoint " + url + " does not use https");
    s.endpoints.push_back(std::move(url));
  }
  auto pubkey = section.find("pubkey");
  if (pubkey == section.end() || !pubkey->is_string() || pubkey->get<std::string>().empty())
    return make_error("the updater configuration has no public key");
  s.pubkey = pubkey->get<std::string>();
  // Checked here so that a bad app version fails setup instead of surfacing at the page's first
  // check.
  if (!SemVer::parse(current_version)) return make_error("the app version " + current_version + " is not a semantic version");
  return s;
}

// Overrides individual settings; an empty field leaves the configured value alone. The endpoint is
// validated before anything is assigned, so a refused call leaves the settings unchanged. A given
// endpoint replaces the whole list, so the configured ones are not tried as a fallback.
Status apply_updater_stand_in(UpdaterSettings& settings, const UpdaterStandIn& stand_in) {
  if (!stand_in.endpoint.empty() && stand_in.endpoint.rfind("https://", 0) != 0)
    return make_error("the updater test endpoint " + stand_in.endpoint + " does not use https");
  if (!stand_in.endpoint.empty()) settings.endpoints = {stand_in.endpoint};
  if (!stand_in.ca_file.empty()) settings.ca_file = stand_in.ca_file;
  if (!stand_in.pubkey.empty()) settings.pubkey = stand_in.pubkey;
  return {};
}

// Builds the key looked up in the manifest's platforms object, so the spelling has to match what
// the manifest uses. Machine names are folded to one form: "arm64" gives "linux-aarch64", "armv7l"
// gives "linux-armv7". Other names pass through as they are, and x86_64 is assumed if uname fails.
std::string updater_target() {
  struct utsname u {};
  std::string arch = uname(&u) == 0 ? u.machine : "x86_64";
  if (arch == "amd64") arch = "x86_64";
  if (arch == "arm64") arch = "aarch64";
  if (arch == "i686" || arch == "i586" || arch == "i386") arch = "i686";
  if (arch.rfind("armv7", 0) == 0) arch = "armv7";
  return "linux-" + arch;
}

namespace {

std::string status_failure(const std::string& what, const std::string& url, long status) {
  return what + " (HTTP status " + std::to_string(status) + " from " + url + ")";
}

// The transport settings of the updater's requests.
HttpsOptions transport(const UpdaterSettings& settings) {
  HttpsOptions o;
  o.ca_file = settings.ca_file;
  o.connect_timeout_seconds = settings.connect_timeout_seconds;
  o.stall_timeout_seconds = settings.stall_timeout_seconds;
  // With a program name of "Demo" on a 64-bit PC this gives "Demo updater/1 (linux-x86_64)";
  // without a name it starts at "updater/1".
  o.user_agent = (settings.program_name.empty() ? std::string() : settings.program_name + " ") + "updater/1 (" +
                 updater_target() + ")";
  return o;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Check and download

Result<std::optional<ReleaseInfo>> check_for_update(const UpdaterSettings& settings) {
  // Parsed again because settings handed straight to the plugin's constructor never pass through
  // updater_settings_from_json.
  auto current = SemVer::parse(settings.current_version);
  if (!current) return make_error("The app version " + settings.current_version + " is not a semantic version");
  if (settings.endpoints.empty()) return make_error("No update endpoint is configured");
  const std::string target = settings.target.empty() ? updater_target() : settings.target;

  std::string last_error;
  // Endpoints are tried in order. A transport failure, a status outside 200-299 or a body that is
  // not a JSON object moves on to the next one; the body buffer is declared inside the loop so no
  // partial answer carries over.
  for (const auto& endpoint : settings.endpoints) {
    std::string body;
    HttpsOptions options = transport(settings);
    options.accept = "application/json";
    options.decompress = true;
    options.total_timeout = settings.check_timeout_seconds;
    // 4 MiB, ample for a manifest, since the body is collected in memory.
    options.max_bytes = 4u << 20;
    options.on_data = [&](const char* d, std::size_t n) {
      body.append(d, n);
      return true;
    };
    auto reply = https_get(endpoint, options);
    if (!reply) {
      last_error = reply.error();
      continue;
    }
    if (reply->status < 200 || reply->status >= 300) {
      last_error = status_failure("Could not fetch a valid release JSON from the remote", endpoint, reply->status);
      continue;
    }
    // With exceptions switched off, a syntax error yields a discarded value, which the next line
    // tests for.
    Json manifest = Json::parse(body, nullptr, false);
    if (manifest.is_discarded() || !manifest.is_object()) {
      last_error = "Could not fetch a valid release JSON from the remote: the answer of " + endpoint + " is not a JSON object";
      continue;
    }
    // The endpoint answered a manifest: its contents decide; no further endpoint is tried.
    auto version_it = manifest.find("version");
    if (version_it == manifest.end() || !version_it->is_string())
      return make_error("The release manifest has no version");
    auto offered = parse_release_version(version_it->get<std::string>());
    if (!offered) return make_error("The release manifest's version " + version_it->get<std::string>() + " is not a semantic version");
    // An equal or older version is a success with an empty optional, not an error: at 1.4.0, an
    // offer of 1.4.0 or 1.3.9 means no update, so the updater does not downgrade.
    if (*offered <= *current) return std::optional<ReleaseInfo>{};

    ReleaseInfo info;
    info.current_version = settings.current_version;
    info.version = version_it->get<std::string>();
    // Mirrors the prefix handling of parse_release_version so the page sees "2.0.0" for "v2.0.0";
    // the raw manifest keeps the original spelling.
    if (!info.version.empty() && (info.version[0] == 'v' || info.version[0] == 'V')) info.version.erase(0, 1);
    auto date = manifest.find("pub_date");
    // The date and the notes are optional: a missing or non-text value becomes null and does not
    // fail the check.
    info.date = date != manifest.end() && date->is_string() ? *date : Json(nullptr);
    auto notes = manifest.find("notes");
    info.body = notes != manifest.end() && notes->is_string() ? *notes : Json(nullptr);
    const Json* entry = nullptr;
    if (auto platforms = manifest.find("platforms"); platforms != manifest.end()) {
      if (!platforms->is_object()) return make_error("The release manifest's `platforms` object is malformed");
      auto it = platforms->find(target);
      if (it == platforms->end())
        return make_error("the platform `" + target + "` was not found on the response `platforms` object");
      entry = &*it;
    } else {
      entry = &manifest;  // a manifest for one platform carries url and signature at its top
    }
    auto url = entry->find("url");
    auto signature = entry->find("signature");
    if (!entry->is_object() || url == entry->end() || !url->is_string() || signature == entry->end() ||
        !signature->is_string())
      return make_error("The release manifest's entry for `" + target + "` lacks url or signature");
    info.download_url = url->get<std::string>();
    if (info.download_url.rfind("https://", 0) != 0)
      return make_error("The release manifest's download URL " + info.download_url + " does not use https");
    info.signature = signature->get<std::string>();
    // Must stay after the last use of entry, url and signature, which all point into the manifest
    // being moved from.
    info.raw_json = std::move(manifest);
    return std::optional<ReleaseInfo>(std::move(info));
  }
  // Reached only when every endpoint failed. Each continue above sets last_error and the list is
  // not empty, so this is the last endpoint's reason; earlier ones are overwritten.
  return make_error(last_error);
}

// Collects the whole package in memory, capped at 1 GiB, and returns it only once the signature
// matches. The sink may be empty. It sees Started, then Progress, then Finished, and a failure
// simply ends the sequence without Finished.
Result<std::vector<std::uint8_t>> download_release(const UpdaterSettings& settings, const ReleaseInfo& release,
                                                   const ProgressSink& progress) {
  std::vector<std::uint8_t> bytes;
  std::size_t unreported = 0;
  constexpr std::size_t kReportEvery = 256 * 1024;
  auto emit = [&](Json event) {
    if (progress) progress(std::move(event));
  };
  HttpsOptions options = transport(settings);
  options.accept = "application/octet-stream";
  options.max_bytes = std::size_t{1} << 30;
  options.on_start = [&](long long length) {
    // The sign test matters: a negative length means unknown, and cast to size_t it would become
    // an enormous reservation. The page gets null in that case.
    if (length > 0) bytes.reserve(static_cast<std::size_t>(length));
    emit(Json{{"event", "Started"}, {"data", {{"contentLength", length >= 0 ? Json(length) : Json(nullptr)}}}});
  };
  options.on_data = [&](const char* d, std::size_t n) {
    bytes.insert(bytes.end(), reinterpret_cast<const std::uint8_t*>(d), reinterpret_cast<const std::uint8_t*>(d) + n);
    unreported += n;
    // Batches small network chunks so the page is not flooded with messages. With 100 KiB chunks,
    // the third brings the count to 300 KiB, which is reported in one event before the count
    // restarts at zero.
    if (unreported >= kReportEvery) {
      emit(Json{{"event", "Progress"}, {"data", {{"chunkLength", unreported}}}});
      unreported = 0;
    }
    return true;
  };
  auto reply = https_get(release.download_url, options);
  if (!reply) return make_error(reply.error());
  if (reply->status < 200 || reply->status >= 300)
    return make_error(status_failure("Download request failed", release.download_url, reply->status));
  // Reports the remainder below the threshold, so the chunk lengths add up to the bytes received.
  if (unreported > 0) emit(Json{{"event", "Progress"}, {"data", {{"chunkLength", unreported}}}});

  std::string_view data(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  // The key comes from the settings and never from the manifest, which supplies only the
  // signature. Finished is sent after this check, so a page that saw full progress can still get
  // an error.
  if (auto verified = verify_minisign(data, settings.pubkey, release.signature); !verified)
    return make_error("The update's signature could not be verified: " + verified.error());
  emit(Json{{"event", "Finished"}});
  return bytes;
}

// ---------------------------------------------------------------------------------------------
// The plugin

namespace {

// An offered release, held for the page by resource id until it downloads it or closes it.
struct UpdateResource : Resource {
  explicit UpdateResource(ReleaseInfo r) : release(std::move(r)) {}
  // on_page_load closes resources by this exact text, so the two must change together; the same
  // holds for the package kind below.
  std::string kind() const override { return "updater:update"; }
  ReleaseInfo release;
};

// A downloaded package whose signature has been verified.
struct VerifiedPackage : Resource {
  explicit VerifiedPackage(std::vector<std::uint8_t> b) : bytes(std::move(b)) {}
  std::string kind() const override { return "updater:package"; }
  std::vector<std::uint8_t> bytes;
};

}  // namespace

// State shared by the plugin and its command closures through a shared_ptr, so a download still
// running on the blocking pool keeps it alive. settings stays empty until the constructor or setup
// fills it.
struct UpdaterPlugin::Impl {
  // The app's resource table from set-up on; before that (a plugin driven by a test) one of its own.
  std::shared_ptr<ResourceTable> table = std::make_shared<ResourceTable>();
  UpdaterStandIn stand_in;
  std::optional<UpdaterSettings> settings;
  std::string settings_error;
};

// The command closures keep a pointer to Impl, not a copy, so what this body and setup store later
// is visible to them.
UpdaterPlugin::UpdaterPlugin(UpdaterStandIn stand_in) : impl_(std::make_shared<Impl>()), commands_(commands()) {
  impl_->stand_in = std::move(stand_in);
}
UpdaterPlugin::UpdaterPlugin(UpdaterSettings settings) : impl_(std::make_shared<Impl>()), commands_(commands()) {
  impl_->settings = std::move(settings);
}
UpdaterPlugin::~UpdaterPlugin() = default;

// A missing configuration section does not fail setup: the reason is kept and the commands reject
// with it. A malformed section does fail. Settings given to the constructor win over the
// configuration, but the app's resource table is adopted either way.
Status UpdaterPlugin::setup(App& app) {
  impl_->table = app.shared_resources();
  if (impl_->settings) return {};
  const Json* section = app.context().config ? app.context().config->plugin_config("updater") : nullptr;
  if (!section) {
    impl_->settings_error = "The updater is not configured";
    return {};
  }
  auto settings = updater_settings_from_json(*section, app.context().version);
  if (!settings) return make_error(settings.error());
  settings->program_name = app.context().program_name;
  if (auto stand_in = apply_updater_stand_in(*settings, impl_->stand_in); !stand_in) return stand_in;
  impl_->settings = std::move(*settings);
  return {};
}

namespace {

// Accepts only a non-negative whole number up to 4294967295. Anything else, including a missing
// argument, counts as no id instead of being converted to some other resource's id.
std::optional<ResourceId> rid_arg(const CommandCall& call, const char* key) {
  const Json* v = call.arg(key);
  if (!v || !v->is_number_unsigned() || v->get<std::uint64_t>() > UINT32_MAX) return std::nullopt;
  return v->get<ResourceId>();
}

}  // namespace

// The commands: the manifest check and the download on the blocking pool (a download's progress
// channel is made on the event thread, from the page's argument, before it starts).
CommandTable UpdaterPlugin::commands() const {
  std::shared_ptr<Impl> impl = impl_;
  auto settings = [impl]() -> Result<const UpdaterSettings*> {
    if (!impl->settings)
      return make_error(impl->settings_error.empty() ? "The updater is not configured" : impl->settings_error);
    return &*impl->settings;
  };
  CommandTable t;
  t.add("check", RunOn::Blocking, [settings, impl](CommandCall& call, const Args&) -> Result<Json> {
    auto s = settings();
    if (!s) return s.failure();
    auto found = check_for_update(**s);
    if (!found) return found.failure();
    if (!found->has_value()) return Json(nullptr);
    auto update = std::make_shared<UpdateResource>(std::move(**found));
    const ReleaseInfo& r = update->release;
    Json answer{{"currentVersion", r.current_version}, {"version", r.version}, {"date", r.date},
                {"body", r.body},         {"rawJson", r.raw_json}};
    // Registered under the calling web view, which is what lets on_page_load drop it when that
    // page is replaced.
    answer["rid"] = impl->table->add(update, call.webview);
    return answer;
  });
  t.add("install", RunOn::EventThread, [settings, impl](CommandCall& call, const Args&) -> Result<Json> {
    if (auto s = settings(); !s) return s.failure();
    // The id check only selects the message: without a verified package the page is told to
    // download first, with one it gets the unsupported text.
    auto bytes_rid = rid_arg(call, "bytesRid");
    if (!bytes_rid || !impl->table->get_as<VerifiedPackage>(*bytes_rid))
      return make_error("No verified update download to install: download the update first");
    return make_error(kUpdaterInstallUnsupported);
  });
  // Both commands share one body and differ only at the end: "download" stores the package and
  // answers its id, while "download_and_install" downloads and verifies, then rejects and lets the
  // bytes go.
  for (bool install : {false, true}) {
    t.add_deferred(install ? "download_and_install" : "download", RunOn::EventThread,
                   [settings, impl, install](CommandCall& call, const Args&) {
      auto s = settings();
      if (!s) return call.responder.reject(s.error());
      auto rid = rid_arg(call, "rid");
      auto update = rid ? impl->table->get_as<UpdateResource>(*rid) : nullptr;
      if (!update) return call.responder.reject("Unknown update: check for updates again");
      Channel channel;
      if (const Json* on_event = call.arg("onEvent"); on_event && call.app)
        channel = call.app->channel_from_arg(*on_event, call.webview);
      // The job captures the update's shared_ptr, so closing its id or reloading the page
      // mid-download does not free the release being read.
      run_blocking(runtime_of(call.app), [settings, impl, responder = call.responder, update, channel, install,
                                          webview = call.webview] {
        auto bytes = download_release(**settings(), update->release, [&channel](Json event) {
          if (channel.valid()) channel.send(std::move(event));
        });
        // Closed before the answer on success and failure alike, so no progress message follows
        // the result.
        if (channel.valid()) channel.close();
        if (!bytes) return responder.reject(bytes.error());
        if (install) return responder.reject(kUpdaterInstallUnsupported);
        responder.resolve(impl->table->add(std::make_shared<VerifiedPackage>(std::move(*bytes)), webview));
      });
    });
  }
  return t;
}

bool UpdaterPlugin::handle(const std::string& command, CommandCall& call) { return commands_.dispatch(command, call); }

void UpdaterPlugin::on_page_load(App&, const std::string& webview) {
  impl_->table->close_all_of(webview, "updater:update");
  impl_->table->close_all_of(webview, "updater:package");
}

std::vector<std::string> UpdaterPlugin::init_scripts() const { return {updater_global_api_script()}; }

std::string updater_global_api_script() { return page_script(page_scripts::updater_js()); }

}  // namespace host::plugins
