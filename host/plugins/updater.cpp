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
#include "host/text.hpp"
#include "src/split.hpp"

namespace host::plugins {

const char* const kUpdaterInstallUnsupported =
    "Installing updates is not supported on Linux: the update was downloaded and its signature verified, "
    "but this build has no installer. Install the new version with your system's package tools.";

// ---------------------------------------------------------------------------------------------
// Semantic versions

Result<SemVer> parse_release_version(std::string_view text) {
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
  if (!SemVer::parse(current_version)) return make_error("the app version " + current_version + " is not a semantic version");
  return s;
}

Status apply_updater_test_overrides(UpdaterSettings& settings, const std::function<const char*(const char*)>& env) {
  const char* automation = env("VORN_WEBDRIVER");
  if (!automation || std::string_view(automation) != "1") return {};
  const char* endpoint = env("VORN_TEST_UPDATER_ENDPOINT");
  if (endpoint && *endpoint && std::string_view(endpoint).rfind("https://", 0) != 0)
    return make_error(std::string("the updater test endpoint ") + endpoint + " does not use https");
  if (endpoint && *endpoint) settings.endpoints = {endpoint};
  if (const char* ca = env("VORN_TEST_UPDATER_CA_FILE"); ca && *ca) settings.ca_file = ca;
  if (const char* key = env("VORN_TEST_UPDATER_PUBKEY"); key && *key) settings.pubkey = key;
  return {};
}

std::string updater_target() {
  struct utsname u {};
  std::string arch = uname(&u) == 0 ? u.machine : "x86_64";
  if (arch == "amd64") arch = "x86_64";
  if (arch == "arm64") arch = "aarch64";
  if (arch == "i686" || arch == "i586" || arch == "i386") arch = "i686";
  if (arch.rfind("armv7", 0) == 0) arch = "armv7";
  return "linux-" + arch;
}

// ---------------------------------------------------------------------------------------------
// Base64 and minisign

namespace {


std::vector<std::string> lines_of(std::string_view text) {
  std::vector<std::string> lines;
  for (auto part : split(text, '\n')) {
    std::string line(part);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(std::move(line));
  }
  while (!lines.empty() && lines.back().empty()) lines.pop_back();
  return lines;
}

struct MinisignKey {
  std::array<unsigned char, 8> id{};
  std::array<unsigned char, 32> key{};
};

Result<MinisignKey> parse_public_key(std::string_view pubkey) {
  auto decoded = base64_decode(pubkey);
  if (!decoded) return make_error("the public key is not valid Base64");
  std::string key_line;
  if (decoded->size() == 42 && decoded->compare(0, 2, "Ed") == 0) {
    key_line = std::string(pubkey);  // the bare key line
  } else {
    auto lines = lines_of(*decoded);
    if (lines.size() != 2 || lines[0].rfind("untrusted comment:", 0) != 0)
      return make_error("the public key is not a minisign public-key file");
    key_line = lines[1];
  }
  auto raw = base64_decode(key_line);
  if (!raw || raw->size() != 42 || raw->compare(0, 2, "Ed") != 0)
    return make_error("the public key is not a minisign Ed25519 key");
  MinisignKey k;
  std::memcpy(k.id.data(), raw->data() + 2, 8);
  std::memcpy(k.key.data(), raw->data() + 10, 32);
  return k;
}

bool ed25519_verify(const MinisignKey& key, const unsigned char* sig, std::string_view message) {
  EVP_PKEY* pkey = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.key.data(), key.key.size());
  if (!pkey) return false;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  bool ok = ctx && EVP_DigestVerifyInit(ctx, nullptr, nullptr, nullptr, pkey) == 1 &&
            EVP_DigestVerify(ctx, sig, 64, reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
  EVP_MD_CTX_free(ctx);
  EVP_PKEY_free(pkey);
  return ok;
}

std::optional<std::string> blake2b512(std::string_view data) {
  std::string out(64, '\0');
  unsigned int len = 0;
  if (EVP_Digest(data.data(), data.size(), reinterpret_cast<unsigned char*>(out.data()), &len, EVP_blake2b512(),
                 nullptr) != 1 ||
      len != 64)
    return std::nullopt;
  return out;
}

std::string key_id_hex(const std::array<unsigned char, 8>& id) {
  // minisign prints the id as a little-endian 64-bit number in upper-case hex.
  static const char* digits = "0123456789ABCDEF";
  std::string s;
  for (int i = 7; i >= 0; --i) {
    s.push_back(digits[id[i] >> 4]);
    s.push_back(digits[id[i] & 0xf]);
  }
  return s;
}

}  // namespace

Status verify_minisign(std::string_view data, std::string_view pubkey, std::string_view signature) {
  auto key = parse_public_key(pubkey);
  if (!key) return make_error("minisign public key: " + key.error());
  auto sig_text = base64_decode(signature);
  if (!sig_text) return make_error("the signature is not valid Base64");
  auto lines = lines_of(*sig_text);
  if (lines.size() != 4 || lines[0].rfind("untrusted comment:", 0) != 0 ||
      lines[2].rfind("trusted comment: ", 0) != 0)
    return make_error("the signature is not a minisign signature file");
  auto sig = base64_decode(lines[1]);
  if (!sig || sig->size() != 74) return make_error("the signature line is malformed");
  std::string algorithm = sig->substr(0, 2);
  if (algorithm != "Ed" && algorithm != "ED") return make_error("unsupported signature algorithm");
  std::array<unsigned char, 8> sig_key_id{};
  std::memcpy(sig_key_id.data(), sig->data() + 2, 8);
  if (sig_key_id != key->id)
    return make_error("the signature was made with key " + key_id_hex(sig_key_id) + ", not with the trusted key " +
                      key_id_hex(key->id));
  const auto* sig_bytes = reinterpret_cast<const unsigned char*>(sig->data() + 10);

  bool ok = false;
  if (algorithm == "ED") {
    auto digest = blake2b512(data);
    if (!digest) return make_error("BLAKE2b-512 is not available");
    ok = ed25519_verify(*key, sig_bytes, *digest);
  } else {
    ok = ed25519_verify(*key, sig_bytes, data);
  }
  if (!ok) return make_error("the signature does not match the file");

  std::string trusted_comment = lines[2].substr(std::strlen("trusted comment: "));
  auto global = base64_decode(lines[3]);
  if (!global || global->size() != 64) return make_error("the global signature line is malformed");
  std::string signed_comment = sig->substr(10, 64) + trusted_comment;
  if (!ed25519_verify(*key, reinterpret_cast<const unsigned char*>(global->data()), signed_comment))
    return make_error("the trusted comment's signature does not match");
  return {};
}

// ---------------------------------------------------------------------------------------------
// HTTPS transport

namespace {

void curl_init_once() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct HttpOptions {
  std::string accept;
  bool decompress = false;
  long total_timeout = 0;  // seconds, 0 = none
  std::size_t max_bytes = 0;
  // Called once the status is known and the body starts (2xx only): the content length or -1.
  std::function<void(long long)> on_start;
  // Called per received chunk of a 2xx body; return false to abort.
  std::function<bool(const char*, std::size_t)> on_data;
};

struct HttpReply {
  long status = 0;
  std::string error_body;  // the start of a non-2xx body
};

struct Transfer {
  CURL* curl = nullptr;
  const HttpOptions* options = nullptr;
  std::size_t received = 0;
  bool started = false;
  bool too_large = false;
  HttpReply reply;
};

std::size_t write_cb(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::size_t n = size * count;
  long status = 0;
  curl_easy_getinfo(t->curl, CURLINFO_RESPONSE_CODE, &status);
  if (status < 200 || status >= 300) {
    if (t->reply.error_body.size() < 512) t->reply.error_body.append(data, std::min<std::size_t>(n, 512));
    return n;
  }
  if (!t->started) {
    t->started = true;
    curl_off_t length = -1;
    curl_easy_getinfo(t->curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
    if (t->options->max_bytes && length > 0 && static_cast<std::size_t>(length) > t->options->max_bytes) {
      t->too_large = true;
      return 0;
    }
    if (t->options->on_start) t->options->on_start(length);
  }
  t->received += n;
  if (t->options->max_bytes && t->received > t->options->max_bytes) {
    t->too_large = true;
    return 0;
  }
  if (t->options->on_data && !t->options->on_data(data, n)) return 0;
  return n;
}

std::string user_agent() {
  return "vorn-updater/1 (" + updater_target() + ")";
}

// One GET over HTTPS with certificate and host-name checks. Fails with a text that names the URL.
Result<HttpReply> https_get(const std::string& url, const UpdaterSettings& settings, const HttpOptions& options) {
  curl_init_once();
  CURL* curl = curl_easy_init();
  if (!curl) return make_error("Network error: could not start a request to " + url);
  Transfer t;
  t.curl = curl;
  t.options = &options;
  char errbuf[CURL_ERROR_SIZE] = {0};
  curl_slist* headers = nullptr;
  if (!options.accept.empty()) headers = curl_slist_append(headers, ("Accept: " + options.accept).c_str());

  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 5L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!settings.ca_file.empty()) curl_easy_setopt(curl, CURLOPT_CAINFO, settings.ca_file.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_2TLS);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, settings.connect_timeout_seconds);
  if (options.total_timeout > 0) curl_easy_setopt(curl, CURLOPT_TIMEOUT, options.total_timeout);
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, settings.stall_timeout_seconds);
  curl_easy_setopt(curl, CURLOPT_USERAGENT, user_agent().c_str());
  if (options.decompress) curl_easy_setopt(curl, CURLOPT_ACCEPT_ENCODING, "");
  if (headers) curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, write_cb);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &t);
  // Proxies: libcurl reads https_proxy, all_proxy and no_proxy from the environment by default.

  CURLcode code = curl_easy_perform(curl);
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &t.reply.status);
  if (code == CURLE_OK && t.reply.status >= 200 && t.reply.status < 300 && !t.started && options.on_start) {
    t.started = true;
    options.on_start(0);  // an empty body
  }
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);

  if (t.too_large) return make_error("The answer of " + url + " is larger than allowed");
  if (code != CURLE_OK && !(code == CURLE_WRITE_ERROR && t.reply.status >= 300)) {
    std::string detail = errbuf[0] ? errbuf : curl_easy_strerror(code);
    if (code == CURLE_WRITE_ERROR) detail = "the download was stopped";
    return make_error("Network error while fetching " + url + ": " + detail);
  }
  return t.reply;
}

std::string status_failure(const std::string& what, const std::string& url, long status) {
  return what + " (HTTP status " + std::to_string(status) + " from " + url + ")";
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Check and download

Result<std::optional<ReleaseInfo>> check_for_update(const UpdaterSettings& settings) {
  auto current = SemVer::parse(settings.current_version);
  if (!current) return make_error("The app version " + settings.current_version + " is not a semantic version");
  if (settings.endpoints.empty()) return make_error("No update endpoint is configured");
  const std::string target = settings.target.empty() ? updater_target() : settings.target;

  std::string last_error;
  for (const auto& endpoint : settings.endpoints) {
    std::string body;
    HttpOptions options;
    options.accept = "application/json";
    options.decompress = true;
    options.total_timeout = settings.check_timeout_seconds;
    options.max_bytes = 4u << 20;
    options.on_data = [&](const char* d, std::size_t n) {
      body.append(d, n);
      return true;
    };
    auto reply = https_get(endpoint, settings, options);
    if (!reply) {
      last_error = reply.error();
      continue;
    }
    if (reply->status < 200 || reply->status >= 300) {
      last_error = status_failure("Could not fetch a valid release JSON from the remote", endpoint, reply->status);
      continue;
    }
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
    if (*offered <= *current) return std::optional<ReleaseInfo>{};

    ReleaseInfo info;
    info.current_version = settings.current_version;
    info.version = version_it->get<std::string>();
    if (!info.version.empty() && (info.version[0] == 'v' || info.version[0] == 'V')) info.version.erase(0, 1);
    auto date = manifest.find("pub_date");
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
    info.raw_json = std::move(manifest);
    return std::optional<ReleaseInfo>(std::move(info));
  }
  return make_error(last_error);
}

Result<std::vector<std::uint8_t>> download_release(const UpdaterSettings& settings, const ReleaseInfo& release,
                                                   const ProgressSink& progress) {
  std::vector<std::uint8_t> bytes;
  std::size_t unreported = 0;
  constexpr std::size_t kReportEvery = 256 * 1024;
  auto emit = [&](Json event) {
    if (progress) progress(std::move(event));
  };
  HttpOptions options;
  options.accept = "application/octet-stream";
  options.max_bytes = std::size_t{1} << 30;
  options.on_start = [&](long long length) {
    if (length > 0) bytes.reserve(static_cast<std::size_t>(length));
    emit(Json{{"event", "Started"}, {"data", {{"contentLength", length >= 0 ? Json(length) : Json(nullptr)}}}});
  };
  options.on_data = [&](const char* d, std::size_t n) {
    bytes.insert(bytes.end(), reinterpret_cast<const std::uint8_t*>(d), reinterpret_cast<const std::uint8_t*>(d) + n);
    unreported += n;
    if (unreported >= kReportEvery) {
      emit(Json{{"event", "Progress"}, {"data", {{"chunkLength", unreported}}}});
      unreported = 0;
    }
    return true;
  };
  auto reply = https_get(release.download_url, settings, options);
  if (!reply) return make_error(reply.error());
  if (reply->status < 200 || reply->status >= 300)
    return make_error(status_failure("Download request failed", release.download_url, reply->status));
  if (unreported > 0) emit(Json{{"event", "Progress"}, {"data", {{"chunkLength", unreported}}}});

  std::string_view data(reinterpret_cast<const char*>(bytes.data()), bytes.size());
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

struct UpdaterPlugin::Impl {
  std::optional<UpdaterSettings> settings;
  std::string settings_error;
};

UpdaterPlugin::UpdaterPlugin() : impl_(std::make_shared<Impl>()) {}
UpdaterPlugin::UpdaterPlugin(UpdaterSettings settings) : impl_(std::make_shared<Impl>()) {
  impl_->settings = std::move(settings);
}
UpdaterPlugin::~UpdaterPlugin() = default;

Status UpdaterPlugin::setup(App& app) {
  if (impl_->settings) return {};
  const Json* section = app.context().config ? app.context().config->plugin_config("updater") : nullptr;
  if (!section) {
    impl_->settings_error = "The updater is not configured";
    return {};
  }
  auto settings = updater_settings_from_json(*section, app.context().version);
  if (!settings) return make_error(settings.error());
  if (auto seam = apply_updater_test_overrides(*settings, [](const char* name) { return std::getenv(name); }); !seam)
    return seam;
  impl_->settings = std::move(*settings);
  return {};
}

namespace {

std::optional<ResourceId> rid_arg(const CommandCall& call, const char* key) {
  const Json* v = call.arg(key);
  if (!v || !v->is_number_unsigned() || v->get<std::uint64_t>() > UINT32_MAX) return std::nullopt;
  return v->get<ResourceId>();
}

}  // namespace

bool UpdaterPlugin::handle(const std::string& command, CommandCall& call) {
  if (command != "check" && command != "download" && command != "download_and_install" && command != "install")
    return false;
  auto impl = impl_;
  if (!impl->settings) {
    call.responder.reject(impl->settings_error.empty() ? "The updater is not configured" : impl->settings_error);
    return true;
  }
  Responder responder = call.responder;

  if (command == "check") {
    Runtime::shared().spawn_blocking([impl, responder, webview = call.webview] {
      auto found = check_for_update(*impl->settings);
      if (!found) return responder.reject(found.error());
      if (!found->has_value()) return responder.resolve(nullptr);
      auto update = std::make_shared<UpdateResource>(std::move(**found));
      const ReleaseInfo& r = update->release;
      Json answer{{"currentVersion", r.current_version}, {"version", r.version}, {"date", r.date},
                  {"body", r.body},         {"rawJson", r.raw_json}};
      answer["rid"] = resources().add(update, webview);
      responder.resolve(std::move(answer));
    });
    return true;
  }

  if (command == "install") {
    auto bytes_rid = rid_arg(call, "bytesRid");
    if (!bytes_rid || !resources().get_as<VerifiedPackage>(*bytes_rid)) {
      responder.reject("No verified update download to install: download the update first");
      return true;
    }
    responder.reject(kUpdaterInstallUnsupported);
    return true;
  }

  // download / download_and_install
  auto rid = rid_arg(call, "rid");
  auto update = rid ? resources().get_as<UpdateResource>(*rid) : nullptr;
  if (!update) {
    responder.reject("Unknown update: check for updates again");
    return true;
  }
  Channel channel;
  if (const Json* on_event = call.arg("onEvent"); on_event && call.app)
    channel = call.app->channel_from_arg(*on_event, call.webview);
  bool install = command == "download_and_install";
  Runtime::shared().spawn_blocking([impl, responder, update, channel, install, webview = call.webview] {
    auto bytes = download_release(*impl->settings, update->release, [&channel](Json event) {
      if (channel.valid()) channel.send(std::move(event));
    });
    if (channel.valid()) channel.close();
    if (!bytes) return responder.reject(bytes.error());
    if (install) return responder.reject(kUpdaterInstallUnsupported);
    responder.resolve(resources().add(std::make_shared<VerifiedPackage>(std::move(*bytes)), webview));
  });
  return true;
}

void UpdaterPlugin::on_page_load(App&, const std::string& webview) {
  resources().close_all_of(webview, "updater:update");
  resources().close_all_of(webview, "updater:package");
}

std::vector<std::string> UpdaterPlugin::init_scripts() const { return {updater_global_api_script()}; }

std::string updater_global_api_script() {
  return R"JS((function () {
  var g = window.__VORN__, ipc = window.__VORN_INTERNALS__;
  if (!g || !ipc || Object.prototype.hasOwnProperty.call(g, "updater")) return;
  function channelOf(onEvent) {
    var id = ipc.transformCallback(function (d) {
      if (!d || typeof d.index !== "number") return;
      if (d.end) { ipc.unregisterCallback(id); return; }
      if (typeof onEvent === "function") onEvent(d.message);
    });
    return "__CHANNEL__:" + id;
  }
  function Update(meta) {
    this.rid = meta.rid;
    this.available = true;
    this.currentVersion = meta.currentVersion;
    this.version = meta.version;
    this.date = meta.date;
    this.body = meta.body;
    this.rawJson = meta.rawJson;
    this.downloadedBytesRid = undefined;
  }
  Update.prototype.download = function (onEvent, options) {
    var self = this;
    return ipc.invoke("plugin:updater|download", Object.assign({}, options, { onEvent: channelOf(onEvent), rid: this.rid }))
      .then(function (rid) { self.downloadedBytesRid = rid; });
  };
  Update.prototype.install = function () {
    if (this.downloadedBytesRid === undefined) return Promise.reject("Update.install called before Update.download");
    var self = this;
    return ipc.invoke("plugin:updater|install", { updateRid: this.rid, bytesRid: this.downloadedBytesRid })
      .then(function () { self.downloadedBytesRid = undefined; });
  };
  Update.prototype.downloadAndInstall = function (onEvent, options) {
    return ipc.invoke("plugin:updater|download_and_install", Object.assign({}, options, { onEvent: channelOf(onEvent), rid: this.rid }));
  };
  Update.prototype.close = function () { return ipc.invoke("plugin:resources|close", { rid: this.rid }); };
  var api = Object.freeze({
    Update: Update,
    check: function (options) {
      return ipc.invoke("plugin:updater|check", Object.assign({}, options)).then(function (meta) {
        return meta ? new Update(meta) : null;
      });
    }
  });
  Object.defineProperty(g, "updater", { value: api, enumerable: true, writable: false, configurable: false });
})();
)JS";
}

}  // namespace host::plugins
