// The application configuration: identity, window, content security policies, security, build,
// packaging and plugin settings, and the package information, read from the compiled-in document.
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "host/csp.hpp"
#include "host/json.hpp"
#include "host/result.hpp"
#include "host/url.hpp"

namespace host {

// A semantic version (major.minor.patch[-pre.release][+build]). Ordered as semantic versioning says:
// a version with a pre-release is lower than the same version without one; pre-release parts compare
// one by one, numeric parts as numbers and below alphanumeric ones, a shorter list first when equal so
// far. Build metadata takes no part in the order.
struct SemVer {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::vector<std::string> pre;  // "beta.6" -> {"beta", "6"}
  std::string build;

  // Fails on anything that is not a semantic version ("1.0", "01.0.0", "1.0.0-", "1.0.0-beta..1").
  static Result<SemVer> parse(std::string_view text);
  std::string to_string() const;
  std::string pre_release() const;  // the parts joined by "."

  friend std::strong_ordering operator<=>(const SemVer& a, const SemVer& b);
  friend bool operator==(const SemVer& a, const SemVer& b) { return (a <=> b) == 0; }
};

// The window record. Unset optional values leave the choice to the window host.
struct WindowConfig {
  std::string label;
  std::string url;
  std::string title;
  double width = 0, height = 0;
  std::optional<double> min_width, min_height, max_width, max_height;
  std::optional<double> x, y;
  bool decorations = true;
  bool devtools = false;
  bool create = true;
  bool visible = true;
  bool focus = true;
  bool focusable = true;
  bool center = false;
  std::optional<bool> prevent_overflow;
  bool resizable = true, maximizable = true, minimizable = true, closable = true;
  bool maximized = false, fullscreen = false, transparent = false, shadow = true;
  bool always_on_top = false, always_on_bottom = false, skip_taskbar = false, content_protected = false;
  bool drag_drop_enabled = true;
  std::optional<std::string> theme;
  bool use_https_scheme = false;
  bool incognito = false;
  bool zoom_hotkeys_enabled = false, browser_extensions_enabled = false, javascript_disabled = false;
  bool general_autofill_enabled = true;
  std::string scroll_bar_style = "default";
  // Settings the window host chooses when unset; kept as their JSON values (null when unset).
  std::optional<std::string> user_agent, additional_browser_args, proxy_url, data_directory,
      data_store_identifier, background_color, window_classname, parent;
  Json background_throttling, window_effects;
};

struct AssetScopeConfig {
  std::vector<std::string> allow;  // path patterns ("**")
  std::vector<std::string> deny;
  bool require_literal_leading_dot = false;  // false: wildcards match names that begin with a dot
};

struct SecurityConfig {
  ContentSecurityPolicy csp;      // the shipped policy
  ContentSecurityPolicy dev_csp;  // the development build's policy
  bool freeze_prototype = false;
  bool dangerous_disable_asset_csp_modification = false;  // false: the host adds page hashes
  bool asset_protocol_enabled = false;
  AssetScopeConfig asset_scope;
  std::string pattern = "brownfield";     // no isolation of the page
  std::vector<std::string> capabilities;  // none: the compiled-in capability applies
  Json headers;                           // additional response headers; null for none
  bool with_global_api = false;           // install the global page-interface scripts
  Json tray_icon;                         // null: none
};

struct BuildConfig {
  Url dev_url;  // parsed when the configuration is read
  std::string dev_url_text;
  std::string frontend_dist;
};

struct BundleConfig {
  std::vector<std::string> icons;         // in order
  std::vector<std::string> external_bin;  // sidecar programs, audio first
};

struct PackageInfo {
  std::string name;
  SemVer version;
  std::vector<std::string> authors;
  std::string description;
  std::string package_name;
};

struct VersionInfo {
  std::string company_name;
  std::string file_description;
};

// The whole configuration. Built once, read-only afterwards; any thread may read it.
struct AppConfig {
  std::string product_name;
  std::string main_binary_name;
  std::string version;  // as written ("1.0.0-beta.6")
  std::string identifier;
  std::vector<WindowConfig> windows;
  SecurityConfig security;
  BuildConfig build;
  BundleConfig bundle;
  Json plugins = Json::object();  // section name -> value
  PackageInfo package;
  VersionInfo version_info;

  // The window record of that label, or nullptr.
  const WindowConfig* window(std::string_view label) const;
  // The plugin section of that name, or nullptr.
  const Json* plugin_config(std::string_view name) const;
};

// Reads the configuration document. Fails with a text naming the first bad or missing key.
Result<AppConfig> parse_app_config(std::string_view json_text);

}  // namespace host
