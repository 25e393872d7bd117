// Reads the compiled-in configuration document into AppConfig; semantic versions; policy text.
#include "host/config.hpp"

#include <cctype>
#include <charconv>
#include <stdexcept>

#include "split.hpp"

namespace host {
namespace {

// An empty text is not a number. The cast matters because isdigit is undefined for negative char
// values.
bool all_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (!std::isdigit(static_cast<unsigned char>(c))) return false;
  return true;
}

// The characters a version's pre-release and build parts may hold; dots are split off before this
// is asked.
bool is_identifier_char(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '-'; }

// Accepts "0" and "10" but not "01", a sign or an empty text. A value above 18446744073709551615
// makes from_chars report an error and gives nullopt, never a wrapped number.
std::optional<std::uint64_t> parse_number(std::string_view s) {
  if (!all_digits(s) || (s.size() > 1 && s[0] == '0')) return std::nullopt;
  std::uint64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

// Fault in the document; caught at the border of parse_app_config.
struct ConfigFault : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Never returns, so the readers below can use a value right after their check. The path in the
// text is what leads a user to the wrong key.
[[noreturn]] void fault(const std::string& path, const std::string& what) {
  throw ConfigFault("configuration key '" + path + "': " + what);
}

// Looks up a required member. The reference points into `obj`, so the document must outlive it. A
// member that is present but null is returned as found; the typed readers then refuse it by its
// type.
const Json& member(const Json& obj, const std::string& path, const char* key) {
  if (!obj.is_object()) fault(path, "expected an object");
  auto it = obj.find(key);
  if (it == obj.end()) fault(path + "." + key, "missing");
  return *it;
}

std::string text(const Json& obj, const std::string& path, const char* key) {
  const Json& v = member(obj, path, key);
  if (!v.is_string()) fault(path + "." + key, "expected a text");
  return v.get<std::string>();
}

// Takes only real booleans; 0, 1 or "true" in the document is a fault.
bool flag(const Json& obj, const std::string& path, const char* key) {
  const Json& v = member(obj, path, key);
  if (!v.is_boolean()) fault(path + "." + key, "expected true or false");
  return v.get<bool>();
}

// Whole numbers are accepted too: 800 is read as 800.0.
double number(const Json& obj, const std::string& path, const char* key) {
  const Json& v = member(obj, path, key);
  if (!v.is_number()) fault(path + "." + key, "expected a number");
  return v.get<double>();
}

// Optional members: absent or null give nullopt.
std::optional<double> opt_number(const Json& obj, const std::string& path, const char* key) {
  // Unlike member(), this does not check that `obj` is an object. window_record reads its required
  // label first, which has already faulted on anything else.
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return std::nullopt;
  if (!it->is_number()) fault(path + "." + key, "expected a number or null");
  return it->get<double>();
}

std::optional<std::string> opt_text(const Json& obj, const std::string& path, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return std::nullopt;
  if (!it->is_string()) fault(path + "." + key, "expected a text or null");
  return it->get<std::string>();
}

// Three states: nullopt lets the user of the value tell "not said" from an explicit false.
std::optional<bool> opt_flag(const Json& obj, const std::string& path, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return std::nullopt;
  if (!it->is_boolean()) fault(path + "." + key, "expected true, false or null");
  return it->get<bool>();
}

// Copies the value as it stands, with no check of its shape, so it takes no path and cannot fault.
// Absent and null look the same to the caller: both give a null Json.
Json opt_value(const Json& obj, const char* key) {
  auto it = obj.find(key);
  return it == obj.end() ? Json() : *it;
}

// The list itself is required but may be empty. One element of another type fails the whole list,
// and the fault names the list, not the element.
std::vector<std::string> texts(const Json& obj, const std::string& path, const char* key) {
  const Json& v = member(obj, path, key);
  if (!v.is_array()) fault(path + "." + key, "expected a list of texts");
  std::vector<std::string> out;
  for (const Json& e : v) {
    if (!e.is_string()) fault(path + "." + key, "expected a list of texts");
    out.push_back(e.get<std::string>());
  }
  return out;
}

// Each directive is a list whose first text is the name and whose other texts are the sources:
// ["img-src", "'self'", "data:"] becomes the name img-src with two sources. Order is kept, and a
// directive with a name alone is accepted.
ContentSecurityPolicy policy(const Json& obj, const std::string& path, const char* key) {
  const Json& v = member(obj, path, key);
  const std::string where = path + "." + key;
  if (!v.is_array()) fault(where, "expected a list of directives");
  std::vector<CspDirective> directives;
  for (const Json& d : v) {
    // The empty check is needed because the loop below would run zero times for [] and store a
    // directive without a name.
    if (!d.is_array() || d.empty()) fault(where, "each directive is a list: its name, then its sources");
    CspDirective dir;
    for (std::size_t i = 0; i < d.size(); ++i) {
      // The type test must stand first: get_ref throws on a value that is not a text.
      if (!d[i].is_string() || d[i].get_ref<const std::string&>().empty())
        fault(where, "directive parts must be non-empty texts");
      if (i == 0)
        dir.name = d[i].get<std::string>();
      else
        dir.sources.push_back(d[i].get<std::string>());
    }
    directives.push_back(std::move(dir));
  }
  return ContentSecurityPolicy(std::move(directives));
}

// Members read with text, number and flag must be present; those read with the opt_ readers may be
// absent or null. Making a member required therefore breaks documents that leave it out. The first
// fault ends the reading, so one error names one key.
WindowConfig window_record(const Json& w, const std::string& path) {
  WindowConfig c;
  c.label = text(w, path, "label");
  c.url = text(w, path, "url");
  c.title = text(w, path, "title");
  c.width = number(w, path, "width");
  c.height = number(w, path, "height");
  c.min_width = opt_number(w, path, "minWidth");
  c.min_height = opt_number(w, path, "minHeight");
  c.max_width = opt_number(w, path, "maxWidth");
  c.max_height = opt_number(w, path, "maxHeight");
  c.x = opt_number(w, path, "x");
  c.y = opt_number(w, path, "y");
  c.decorations = flag(w, path, "decorations");
  c.devtools = flag(w, path, "devtools");
  c.create = flag(w, path, "create");
  c.visible = flag(w, path, "visible");
  c.focus = flag(w, path, "focus");
  c.focusable = flag(w, path, "focusable");
  c.center = flag(w, path, "center");
  c.prevent_overflow = opt_flag(w, path, "preventOverflow");
  c.resizable = flag(w, path, "resizable");
  c.maximizable = flag(w, path, "maximizable");
  c.minimizable = flag(w, path, "minimizable");
  c.closable = flag(w, path, "closable");
  c.maximized = flag(w, path, "maximized");
  c.fullscreen = flag(w, path, "fullscreen");
  c.transparent = flag(w, path, "transparent");
  c.shadow = flag(w, path, "shadow");
  c.always_on_top = flag(w, path, "alwaysOnTop");
  c.always_on_bottom = flag(w, path, "alwaysOnBottom");
  c.skip_taskbar = flag(w, path, "skipTaskbar");
  c.content_protected = flag(w, path, "contentProtected");
  c.drag_drop_enabled = flag(w, path, "dragDropEnabled");
  c.theme = opt_text(w, path, "theme");
  c.use_https_scheme = flag(w, path, "useHttpsScheme");
  c.incognito = flag(w, path, "incognito");
  c.zoom_hotkeys_enabled = flag(w, path, "zoomHotkeysEnabled");
  c.browser_extensions_enabled = flag(w, path, "browserExtensionsEnabled");
  c.javascript_disabled = flag(w, path, "javascriptDisabled");
  c.general_autofill_enabled = flag(w, path, "generalAutofillEnabled");
  // The one optional text with a fallback filled in here: absent or null becomes "default", so
  // later code has no empty case to handle.
  c.scroll_bar_style = opt_text(w, path, "scrollBarStyle").value_or("default");
  c.user_agent = opt_text(w, path, "userAgent");
  c.additional_browser_args = opt_text(w, path, "additionalBrowserArgs");
  c.proxy_url = opt_text(w, path, "proxyUrl");
  c.data_directory = opt_text(w, path, "dataDirectory");
  c.data_store_identifier = opt_text(w, path, "dataStoreIdentifier");
  c.background_color = opt_text(w, path, "backgroundColor");
  c.window_classname = opt_text(w, path, "windowClassname");
  c.parent = opt_text(w, path, "parent");
  // These two stay raw JSON; a wrong shape in them is not noticed while the document is read.
  c.background_throttling = opt_value(w, "backgroundThrottling");
  c.window_effects = opt_value(w, "windowEffects");
  // The type check in text() lets "" through, and windows are looked up by label, so an empty one
  // is refused here.
  if (c.label.empty()) fault(path + ".label", "must not be empty");
  return c;
}

// Reads the sections one after another and throws ConfigFault at the first problem. The
// half-filled config is then lost with the stack, so a caller sees either a complete config or an
// error.
AppConfig read_document(const Json& doc) {
  AppConfig cfg;
  const Json& id = member(doc, "", "identity");
  cfg.product_name = text(id, "identity", "productName");
  cfg.main_binary_name = text(id, "identity", "mainBinaryName");
  cfg.version = text(id, "identity", "version");
  cfg.identifier = text(id, "identity", "identifier");

  const Json& wins = member(doc, "", "windows");
  if (!wins.is_array()) fault("windows", "expected a list of windows");
  for (std::size_t i = 0; i < wins.size(); ++i) {
    // The index goes into the path, so a fault in the second window reads "windows[1].title".
    const std::string path = "windows[" + std::to_string(i) + "]";
    cfg.windows.push_back(window_record(wins[i], path));
    // Compares the window just added with those before it; `k + 1` keeps it from meeting itself,
    // and the first window has nothing to compare with. Unique labels are what lets
    // AppConfig::window stop at its first match.
    for (std::size_t k = 0; k + 1 < cfg.windows.size(); ++k)
      if (cfg.windows[k].label == cfg.windows.back().label) fault(path + ".label", "label used twice");
  }

  const Json& sec = member(doc, "", "security");
  cfg.security.csp = policy(sec, "security", "csp");
  cfg.security.dev_csp = policy(sec, "security", "devCsp");
  cfg.security.freeze_prototype = flag(sec, "security", "freezePrototype");
  cfg.security.dangerous_disable_asset_csp_modification =
      flag(sec, "security", "dangerousDisableAssetCspModification");
  const Json& asset = member(sec, "security", "assetProtocol");
  cfg.security.asset_protocol_enabled = flag(asset, "security.assetProtocol", "enable");
  const Json& scope = member(asset, "security.assetProtocol", "scope");
  cfg.security.asset_scope.allow = texts(scope, "security.assetProtocol.scope", "allow");
  cfg.security.asset_scope.deny = texts(scope, "security.assetProtocol.scope", "deny");
  cfg.security.asset_scope.require_literal_leading_dot =
      flag(scope, "security.assetProtocol.scope", "requireLiteralLeadingDot");
  cfg.security.pattern = text(sec, "security", "pattern");
  cfg.security.capabilities = texts(sec, "security", "capabilities");
  // Kept as raw JSON, null when absent, and not checked here.
  cfg.security.headers = opt_value(sec, "headers");
  cfg.security.with_global_api = flag(sec, "security", "withGlobalApi");
  cfg.security.tray_icon = opt_value(sec, "trayIcon");

  const Json& build = member(doc, "", "build");
  cfg.build.dev_url_text = text(build, "build", "devUrl");
  // Parsed at once, so a malformed address fails the whole document at startup of the reading, not
  // at first use. Both the original text and the parsed form are kept.
  auto dev = parse_url(cfg.build.dev_url_text);
  if (!dev) fault("build.devUrl", dev.error());
  cfg.build.dev_url = std::move(dev.value());
  cfg.build.frontend_dist = text(build, "build", "frontendDist");

  const Json& bundle = member(doc, "", "bundle");
  cfg.bundle.icons = texts(bundle, "bundle", "icon");
  cfg.bundle.external_bin = texts(bundle, "bundle", "externalBin");

  const Json& plugins = member(doc, "", "plugins");
  // Only the outer object is checked. The sections are stored unread, and plugin_config hands them
  // out by name.
  if (!plugins.is_object()) fault("plugins", "expected an object of sections");
  cfg.plugins = plugins;

  const Json& pkg = member(doc, "", "package");
  cfg.package.name = text(pkg, "package", "name");
  // This version must be a valid semantic version, whereas identity.version above is taken as any
  // text.
  auto version = SemVer::parse(text(pkg, "package", "version"));
  if (!version) fault("package.version", version.error());
  cfg.package.version = std::move(version.value());
  cfg.package.authors = texts(pkg, "package", "authors");
  cfg.package.description = text(pkg, "package", "description");
  cfg.package.package_name = text(pkg, "package", "packageName");

  const Json& vi = member(doc, "", "versionInfo");
  cfg.version_info.company_name = text(vi, "versionInfo", "companyName");
  cfg.version_info.file_description = text(vi, "versionInfo", "fileDescription");
  return cfg;
}

}  // namespace

// Cuts the text from the back: build after the first '+', pre-release after the first '-', then
// exactly three numbers. "1.2.3-rc.1+b5" gives build "b5", pre {"rc", "1"} and 1, 2, 3. Every
// failure gives the same error, quoting the full input.
Result<SemVer> SemVer::parse(std::string_view text) {
  const std::string shown(text);
  auto bad = [&] { return make_error("invalid semantic version '" + shown + "'"); };
  SemVer v;
  std::string_view core = text;
  // The build must be cut off before looking for '-', because it may contain one itself: in
  // "1.0.0+a-b" there is no pre-release.
  if (std::size_t plus = core.find('+'); plus != std::string_view::npos) {
    std::string_view build = core.substr(plus + 1);
    for (std::string_view part : split(build, '.')) {
      if (part.empty()) return bad();
      for (char c : part)
        if (!is_identifier_char(c)) return bad();
    }
    v.build = std::string(build);
    core = core.substr(0, plus);
  }
  // Only the first '-' separates; later ones belong to the identifiers, so "1.0.0-a-b" has the
  // single part "a-b".
  if (std::size_t dash = core.find('-'); dash != std::string_view::npos) {
    for (std::string_view part : split(core.substr(dash + 1), '.')) {
      if (part.empty()) return bad();
      for (char c : part)
        if (!is_identifier_char(c)) return bad();
      // Refuses "01" but keeps "0" and "0a". The comparison by length in operator<=> relies on
      // this. Build parts have no such rule, as they are never compared as numbers.
      if (all_digits(part) && part.size() > 1 && part[0] == '0') return bad();
      v.pre.emplace_back(part);
    }
    core = core.substr(0, dash);
  }
  auto nums = split(core, '.');
  if (nums.size() != 3) return bad();
  auto ma = parse_number(nums[0]), mi = parse_number(nums[1]), pa = parse_number(nums[2]);
  if (!ma || !mi || !pa) return bad();
  v.major = *ma;
  v.minor = *mi;
  v.patch = *pa;
  return v;
}

// Joins the parts with dots again: {"rc", "1"} gives "rc.1". Empty for a release.
std::string SemVer::pre_release() const {
  std::string out;
  for (std::size_t i = 0; i < pre.size(); ++i) out += (i ? "." : "") + pre[i];
  return out;
}

// Writes the form that parse reads, leaving out the '-' or '+' when its part is empty; parse would
// refuse a bare separator.
std::string SemVer::to_string() const {
  std::string out = std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
  if (!pre.empty()) out += "-" + pre_release();
  if (!build.empty()) out += "+" + build;
  return out;
}

// Orders by the three numbers, then by the pre-release parts from left to right; the first
// difference decides. The build takes no part, so 1.0.0+a and 1.0.0+b come out equal here.
std::strong_ordering operator<=>(const SemVer& a, const SemVer& b) {
  if (auto c = a.major <=> b.major; c != 0) return c;
  if (auto c = a.minor <=> b.minor; c != 0) return c;
  if (auto c = a.patch <=> b.patch; c != 0) return c;
  // A release ranks above its own pre-releases.
  if (a.pre.empty() && b.pre.empty()) return std::strong_ordering::equal;
  if (a.pre.empty()) return std::strong_ordering::greater;
  if (b.pre.empty()) return std::strong_ordering::less;
  for (std::size_t i = 0; i < a.pre.size() && i < b.pre.size(); ++i) {
    const std::string& x = a.pre[i];
    const std::string& y = b.pre[i];
    bool xn = all_digits(x), yn = all_digits(y);
    // Compared without conversion, so parts of any length work and nothing can overflow. "9" ranks
    // below "10" because it is shorter, though plain text order would say the opposite.
    if (xn && yn) {
      // Numbers without leading zeros: a longer one is larger; same length compares as text.
      if (auto c = x.size() <=> y.size(); c != 0) return c;
      if (auto c = x.compare(y) <=> 0; c != 0) return c;
    } else if (xn != yn) {
      // A numeric part ranks below one with letters: 1.0.0-1 comes before 1.0.0-alpha.
      return xn ? std::strong_ordering::less : std::strong_ordering::greater;
    } else if (auto c = x.compare(y) <=> 0; c != 0) {
      return c;
    }
  }
  // All shared parts are equal, so the longer list ranks higher: 1.0.0-alpha comes before
  // 1.0.0-alpha.1.
  return a.pre.size() <=> b.pre.size();
}

// The pointer leads into `windows` and is invalid once that list is changed or the config is gone.
// Labels are matched exactly, case included; nullptr when none fits.
const WindowConfig* AppConfig::window(std::string_view label) const {
  for (const auto& w : windows)
    if (w.label == label) return &w;
  return nullptr;
}

// nullptr means there is no such section. A section written as null is still found, so a caller
// has to handle a pointer to a null value as well.
const Json* AppConfig::plugin_config(std::string_view name) const {
  auto it = plugins.find(std::string(name));
  return it == plugins.end() ? nullptr : &*it;
}

// Turns the exceptions of the readers into an error result. Bad syntax is caught before that,
// since parsing without exceptions gives a discarded value instead of throwing.
Result<AppConfig> parse_app_config(std::string_view json_text) {
  Json doc = Json::parse(json_text, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded()) return make_error("configuration document is not valid JSON");
  try {
    return read_document(doc);
  } catch (const ConfigFault& e) {
    // The text already names the key and the problem, so it is passed on unchanged.
    return make_error(e.what());
  } catch (const Json::exception& e) {
    // Catches what the JSON library itself throws during typed access, which carries no key path;
    // hence the general prefix.
    return make_error(std::string("configuration document: ") + e.what());
  }
}

}  // namespace host
