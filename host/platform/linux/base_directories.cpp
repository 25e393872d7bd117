// The base folders on Linux: the XDG folders, the user folders of user-dirs.dirs, and the app's
// folders below them.
#include "host/base_directories.hpp"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <fstream>
#include <iterator>

#include "host/paths.hpp"
#include "host/text.hpp"

namespace host {

namespace stdfs = std::filesystem;

namespace {

// Turns a base folder, given by number, name or variable, into a path on this system. Two tables
// map spellings to BaseDirectory values, and base_directory_path maps a value to a folder. It
// takes some roots from paths:: and works out the rest here, from an environment variable, then
// for user folders a line of user-dirs.dirs, then a usual name below home. App folders are a root
// with the app's identifier joined on. No folder is created or checked for existence, so a
// returned path may not exist yet.
std::optional<stdfs::path> env_dir(const char* name) {
  const char* v = std::getenv(name);
  // A relative value counts as unset, so callers go on to their fallback instead of resolving it
  // against the working folder.
  if (!v || !*v || v[0] != '/') return std::nullopt;
  return stdfs::path(v);
}

// Only HOME is asked here. The roots taken from paths:: have a lookup of their own.
Result<stdfs::path> home_dir() {
  if (auto h = env_dir("HOME")) return *h;
  return make_error("the home folder cannot be determined");
}

// With HOME=/home/a and no XDG_CACHE_HOME, the pair "XDG_CACHE_HOME", ".cache" gives
// /home/a/.cache. Home is needed only when the variable gives nothing.
Result<stdfs::path> xdg_dir(const char* env, const char* fallback_below_home) {
  if (auto d = env_dir(env)) return *d;
  auto h = home_dir();
  if (!h) return h;
  return *h / fallback_below_home;
}

// A user folder of user-dirs.dirs (XDG_MUSIC_DIR="$HOME/Music"), else the usual name below home.
Result<stdfs::path> user_dir(const std::string& key, const char* fallback) {
  // Home comes first because both "$HOME" values and the fallback need it; without it the call
  // fails even when the variable for `key` is set.
  auto home = home_dir();
  if (!home) return home;
  if (auto v = env_dir(key.c_str())) return *v;
  auto config = xdg_dir("XDG_CONFIG_HOME", ".config");
  if (config) {
    // A file that is missing or cannot be read leaves `text` empty, so the loop is skipped and the
    // fallback is used.
    std::ifstream in(*config / "user-dirs.dirs", std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    {
      std::string_view rest(text);
      while (!rest.empty()) {
        auto nl = rest.find('\n');
        std::string_view line = rest.substr(0, nl);
        rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
        // The size check rejects a line that ends right after its opening quote: there the same
        // quote passes as the closing one, and the length taken below would wrap around.
        if (line.rfind(key + "=\"", 0) != 0 || line.size() < key.size() + 3 || line.back() != '"') continue;
        // Cuts off key, equals sign and both quotes. XDG_MUSIC_DIR="$HOME/Music" has 27 characters
        // and a key of 13, so 11 characters from position 15 remain: $HOME/Music.
        std::string value(line.substr(key.size() + 2, line.size() - key.size() - 3));
        // Drops the five characters of "$HOME" and appends the rest as text: /home/a and "/Music"
        // give /home/a/Music. Joining with the path operator would let the leading slash replace
        // home.
        if (value.rfind("$HOME", 0) == 0) return stdfs::path(home->native() + value.substr(5));
        // Any other value is passed over and the search goes on, so a later line for the same key
        // can still answer.
        if (!value.empty() && value[0] == '/') return stdfs::path(value);
      }
    }
  }
  return *home / fallback;
}

}  // namespace

std::span<const BaseDirectoryName> base_directory_names() {
  // Static because the returned span only points at the table and must stay valid after the call.
  static constexpr BaseDirectoryName names[] = {
      {"Audio", BaseDirectory::Audio},           {"Cache", BaseDirectory::Cache},
      {"Config", BaseDirectory::Config},         {"Data", BaseDirectory::Data},
      {"LocalData", BaseDirectory::LocalData},   {"Document", BaseDirectory::Document},
      {"Download", BaseDirectory::Download},     {"Picture", BaseDirectory::Picture},
      {"Public", BaseDirectory::Public},         {"Video", BaseDirectory::Video},
      {"Resource", BaseDirectory::Resource},     {"Temp", BaseDirectory::Temp},
      {"AppConfig", BaseDirectory::AppConfig},   {"AppData", BaseDirectory::AppData},
      {"AppLocalData", BaseDirectory::AppLocalData}, {"AppCache", BaseDirectory::AppCache},
      {"AppLog", BaseDirectory::AppLog},         {"Desktop", BaseDirectory::Desktop},
      {"Executable", BaseDirectory::Executable}, {"Font", BaseDirectory::Font},
      {"Home", BaseDirectory::Home},             {"Runtime", BaseDirectory::Runtime},
      {"Template", BaseDirectory::Template},
  };
  return names;
}

// Accepts a number or a name in any letter case. A number out of range falls through to the error
// at the end, while an unknown name gets its own error.
Result<BaseDirectory> parse_base_directory(const Json& value) {
  if (value.is_number_integer()) {
    auto n = value.get<std::int64_t>();
    if (n >= 1 && n <= static_cast<std::int64_t>(BaseDirectory::Template)) return static_cast<BaseDirectory>(n);
  } else if (value.is_string()) {
    const std::string s = value.get<std::string>();
    // Taking unsigned char matters: std::tolower is undefined for the negative values a plain char
    // can hold.
    auto lower = [](unsigned char c) { return std::tolower(c); };
    for (const auto& [name, dir] : base_directory_names())
      if (std::ranges::equal(s, name, {}, lower, lower)) return dir;
    return make_error("unknown base directory: " + utf8_lossy(value.get<std::string>()));
  }
  // The replace handler keeps dump from throwing on invalid UTF-8 inside the rejected value.
  return make_error("unknown base directory: " + utf8_lossy(value.dump(-1, ' ', false, Json::error_handler_t::replace)));
}

Result<stdfs::path> base_directory_path(BaseDirectory dir, const std::string& identifier) {
  // Passes a failed root on unchanged and otherwise joins the identifier. An empty identifier is
  // refused, because joining it would yield the shared root instead of a folder of the app's own.
  auto app = [&](Result<stdfs::path> root) -> Result<stdfs::path> {
    if (!root) return root;
    if (identifier.empty()) return make_error("the app's identifier is not known");
    return *root / identifier;
  };
  // There is no default case; a value that matches no case reaches the error after the switch.
  switch (dir) {
    case BaseDirectory::Audio: return user_dir("XDG_MUSIC_DIR", "Music");
    case BaseDirectory::Cache: return xdg_dir("XDG_CACHE_HOME", ".cache");
    case BaseDirectory::Config: return paths::config_dir();
    case BaseDirectory::Data: return paths::data_dir();
    case BaseDirectory::LocalData: return paths::local_data_dir();
    case BaseDirectory::Document: return user_dir("XDG_DOCUMENTS_DIR", "Documents");
    case BaseDirectory::Download: return user_dir("XDG_DOWNLOAD_DIR", "Downloads");
    case BaseDirectory::Picture: return user_dir("XDG_PICTURES_DIR", "Pictures");
    case BaseDirectory::Public: return user_dir("XDG_PUBLICSHARE_DIR", "Public");
    case BaseDirectory::Video: return user_dir("XDG_VIDEOS_DIR", "Videos");
    case BaseDirectory::Resource: return paths::resource_dir();
    // Temp has a fixed fallback, so this case cannot fail.
    case BaseDirectory::Temp: return env_dir("TMPDIR").value_or(stdfs::path("/tmp"));
    case BaseDirectory::AppConfig: return app(paths::config_dir());
    case BaseDirectory::AppData: return app(paths::data_dir());
    case BaseDirectory::AppLocalData: return app(paths::local_data_dir());
    case BaseDirectory::AppCache: return app(xdg_dir("XDG_CACHE_HOME", ".cache"));
    // Logs sit inside the app's local data folder, so whatever clears AppLocalData takes them
    // along.
    case BaseDirectory::AppLog: {
      auto root = app(paths::local_data_dir());
      if (!root) return root;
      return *root / "logs";
    }
    case BaseDirectory::Desktop: return user_dir("XDG_DESKTOP_DIR", "Desktop");
    case BaseDirectory::Executable: {
      if (auto d = env_dir("XDG_BIN_HOME")) return *d;
      auto h = home_dir();
      if (!h) return h;
      return *h / ".local" / "bin";
    }
    case BaseDirectory::Font: {
      auto d = paths::data_dir();
      if (!d) return d;
      return *d / "fonts";
    }
    case BaseDirectory::Home: return home_dir();
    case BaseDirectory::Runtime:
      // No fallback is made up here: without an absolute XDG_RUNTIME_DIR the caller gets an error.
      if (auto d = env_dir("XDG_RUNTIME_DIR")) return *d;
      return make_error("the runtime folder is not set on this system");
    case BaseDirectory::Template: return user_dir("XDG_TEMPLATES_DIR", "Templates");
  }
  return make_error("unknown base directory");
}

// The match is exact and upper case, unlike parse_base_directory. "APPLOG" and "LOG" both mean
// AppLog, and an unknown name gives none.
std::optional<BaseDirectory> base_directory_of_variable(std::string_view name) {
  static const std::pair<std::string_view, BaseDirectory> names[] = {
      {"AUDIO", BaseDirectory::Audio},         {"CACHE", BaseDirectory::Cache},
      {"CONFIG", BaseDirectory::Config},       {"DATA", BaseDirectory::Data},
      {"LOCALDATA", BaseDirectory::LocalData}, {"DOCUMENT", BaseDirectory::Document},
      {"DOWNLOAD", BaseDirectory::Download},   {"PICTURE", BaseDirectory::Picture},
      {"PUBLIC", BaseDirectory::Public},       {"VIDEO", BaseDirectory::Video},
      {"RESOURCE", BaseDirectory::Resource},   {"TEMP", BaseDirectory::Temp},
      {"APPCONFIG", BaseDirectory::AppConfig}, {"APPDATA", BaseDirectory::AppData},
      {"APPLOCALDATA", BaseDirectory::AppLocalData}, {"APPCACHE", BaseDirectory::AppCache},
      {"APPLOG", BaseDirectory::AppLog},       {"LOG", BaseDirectory::AppLog},
      {"DESKTOP", BaseDirectory::Desktop},     {"EXE", BaseDirectory::Executable},
      {"FONT", BaseDirectory::Font},           {"HOME", BaseDirectory::Home},
      {"RUNTIME", BaseDirectory::Runtime},     {"TEMPLATE", BaseDirectory::Template},
  };
  for (const auto& [n, dir] : names)
    if (n == name) return dir;
  return std::nullopt;
}

}  // namespace host
