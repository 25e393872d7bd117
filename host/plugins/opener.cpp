// The opener plugin: addresses and files to their default handlers, items shown in the file manager.
#include "plugins/opener.hpp"

#include <gio/gio.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>

#include "host/acl.hpp"
#include "host/app.hpp"
#include "host/runtime.hpp"
#include "src/page_scripts.hpp"
#include "host/url.hpp"

namespace host::plugins {

namespace fs = std::filesystem;

namespace {

std::string invalid_arg(const std::string& key, const std::string& command, const std::string& why) {
  return "invalid args `" + key + "` for command `" + command + "`: " + why;
}

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

std::string gerror_text(GError* error) {
  std::string text = error && error->message ? error->message : "unknown error";
  if (error) g_error_free(error);
  return text;
}

// Opens an address with its default handler: GIO first, xdg-open when GIO has none.
Status launch_default(const std::string& uri, const std::string& what) {
  GError* error = nullptr;
  if (g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &error)) return {};
  std::string gio_error = gerror_text(error);
  gchar* argv[] = {const_cast<gchar*>("xdg-open"), const_cast<gchar*>(uri.c_str()), nullptr};
  error = nullptr;
  if (g_spawn_async(nullptr, argv, nullptr,
                    static_cast<GSpawnFlags>(G_SPAWN_SEARCH_PATH | G_SPAWN_STDOUT_TO_DEV_NULL |
                                             G_SPAWN_STDERR_TO_DEV_NULL),
                    nullptr, nullptr, nullptr, &error))
    return {};
  g_clear_error(&error);
  return make_error("Failed to open " + what + ": " + gio_error);
}

std::string file_uri(const std::string& path) {
  gchar* uri = g_filename_to_uri(path.c_str(), nullptr, nullptr);
  std::string out = uri ? uri : "";
  g_free(uri);
  return out;
}

Status reveal_with_file_manager(const std::vector<std::string>& paths) {
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (bus) {
    GVariantBuilder uris;
    g_variant_builder_init(&uris, G_VARIANT_TYPE("as"));
    for (const auto& p : paths) g_variant_builder_add(&uris, "s", file_uri(p).c_str());
    GVariant* reply = g_dbus_connection_call_sync(
        bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1",
        "ShowItems", g_variant_new("(ass)", &uris, ""), nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
    g_object_unref(bus);
    if (reply) {
      g_variant_unref(reply);
      return {};
    }
  }
  g_clear_error(&error);
  // No file manager answers on the bus: open each parent folder instead.
  std::set<std::string> parents;
  for (const auto& p : paths) parents.insert(fs::path(p).parent_path().string());
  for (const auto& parent : parents)
    if (auto s = launch_default(file_uri(parent), parent); !s) return s;
  return {};
}

void append_line(const std::string& file, const Json& line) {
  static std::mutex mutex;
  std::lock_guard lock(mutex);
  std::ofstream out(file, std::ios::app | std::ios::binary);
  out << line.dump() << '\n';
}

// The absolute, lexically normal form of a path (no "." or ".." parts); empty for an empty path.
std::string normal_path(const std::string& path) {
  if (path.empty()) return {};
  std::error_code ec;
  fs::path p = fs::absolute(fs::path(path), ec);
  if (ec) p = fs::path(path);
  std::string out = p.lexically_normal().string();
  if (out.size() > 1 && out.back() == '/') out.pop_back();
  return out;
}

bool has_control_character(std::string_view text) {
  return std::any_of(text.begin(), text.end(), [](unsigned char c) { return c < 0x20 || c == 0x7F; });
}

const Json* arg_of(const CommandCall& call, const char* key) { return call.arg(key); }

}  // namespace

OpenerActions system_opener_actions() {
  OpenerActions a;
  a.open_url = [](const std::string& url) { return launch_default(url, url); };
  a.open_path = [](const std::string& path) { return launch_default(file_uri(path), path); };
  a.reveal = reveal_with_file_manager;
  return a;
}

OpenerActions recording_opener_actions(std::string log_file) {
  OpenerActions a;
  a.open_url = [log_file](const std::string& url) {
    append_line(log_file, Json{{"action", "open_url"}, {"url", url}});
    return Status{};
  };
  a.open_path = [log_file](const std::string& path) {
    append_line(log_file, Json{{"action", "open_path"}, {"path", path}});
    return Status{};
  };
  a.reveal = [log_file](const std::vector<std::string>& paths) {
    append_line(log_file, Json{{"action", "reveal"}, {"paths", paths}});
    return Status{};
  };
  return a;
}

namespace {

// Whether the first bytes of a file are those of something that runs: a native program (ELF), a
// script with an interpreter line, a Windows program, or a desktop entry (comments and blank lines
// may come before its group header).
bool starts_like_a_program(std::string_view head) {
  if (head.substr(0, 4) == "\x7f" "ELF" || head.substr(0, 2) == "#!" || head.substr(0, 2) == "MZ") return true;
  if (head.substr(0, 3) == "\xEF\xBB\xBF") head.remove_prefix(3);
  while (!head.empty()) {
    std::size_t eol = head.find('\n');
    std::string_view line = head.substr(0, eol);
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t')) line.remove_suffix(1);
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    if (!line.empty() && line.front() != '#') return line == "[Desktop Entry]";
    if (eol == std::string_view::npos) break;
    head.remove_prefix(eol + 1);
  }
  return false;
}

}  // namespace

bool is_program_file(const std::string& path) {
  // The content decides, not the execute bit: files on FAT and NTFS drives and from unpacked archives
  // often carry it whatever they hold, and a program renamed to look harmless keeps its first bytes.
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  static const std::set<std::string> kProgramExtensions = {
      ".desktop", ".exe", ".msi", ".bat", ".cmd", ".com", ".scr", ".pif", ".lnk", ".jar", ".appimage", ".run"};
  if (kProgramExtensions.count(lower(fs::path(path).extension().string()))) return true;

  char head[4096];
  std::size_t n = 0;
  if (std::ifstream in(path, std::ios::binary); in) {
    in.read(head, sizeof head);
    n = static_cast<std::size_t>(in.gcount());
  } else {
    return true;  // what cannot be read cannot be cleared: it is shown, not opened
  }
  if (starts_like_a_program(std::string_view(head, n))) return true;
  gboolean uncertain = FALSE;
  gchar* type = g_content_type_guess(nullptr, reinterpret_cast<const guchar*>(head), n, &uncertain);
  bool program = false;
  for (const char* kind : {"application/x-executable", "application/x-sharedlib", "application/x-desktop",
                           "application/x-ms-dos-executable", "application/x-msdownload", "application/x-msi",
                           "application/x-java-archive", "application/vnd.appimage", "application/x-pie-executable"}) {
    if (type && g_content_type_is_a(type, kind)) program = true;
  }
  g_free(type);
  return program;
}

// Matched by the origin's host and port, and by its secret anywhere in the address.
bool is_file_origin_address(const std::string& url, const std::string& file_origin) {
  if (file_origin.empty()) return false;
  auto origin = parse_url(file_origin);
  if (!origin) return false;
  std::string secret = origin->path.substr(origin->path.find_last_of('/') + 1);
  if (!secret.empty() && lower(url).find(lower(secret)) != std::string::npos) return true;
  auto target = parse_url(url);
  return target && target->has_authority && target->origin() == origin->origin();
}

OpenerPlugin::OpenerPlugin(OpenerOptions options) : options_(std::move(options)) {
  if (options_.actions) {
    actions_ = std::make_shared<const OpenerActions>(options_.actions());
  } else {
    actions_ = std::make_shared<const OpenerActions>(system_opener_actions());
  }
}

bool OpenerPlugin::handle(const std::string& command, CommandCall& call) {
  if (command != "open_url" && command != "open_path" && command != "reveal_item_in_dir") return false;
  Responder responder = call.responder;
  auto actions = actions_;

  if (command == "reveal_item_in_dir") {
    std::vector<std::string> paths;
    const Json* list = arg_of(call, "paths");
    const Json* single = arg_of(call, "path");
    if (list && list->is_array()) {
      for (const auto& p : *list) {
        if (!p.is_string() || p.get<std::string>().empty()) {
          responder.reject(invalid_arg("paths", command, "expected a list of paths"));
          return true;
        }
        paths.push_back(normal_path(p.get<std::string>()));
      }
    } else if (single && single->is_string() && !single->get<std::string>().empty()) {
      paths.push_back(normal_path(single->get<std::string>()));
    }
    if (paths.empty()) {
      responder.reject(invalid_arg("paths", command, "expected a non-empty list of paths"));
      return true;
    }
    Runtime::shared().spawn_blocking([actions, responder, paths] {
      for (const auto& p : paths) {
        std::error_code ec;
        if (!fs::exists(p, ec)) return responder.reject("Failed to reveal " + p + ": no such file or folder");
      }
      auto shown = actions->reveal(paths);
      if (!shown) return responder.reject(shown.error());
      responder.resolve(nullptr);
    });
    return true;
  }

  const char* key = command == "open_url" ? "url" : "path";
  const Json* target_arg = arg_of(call, key);
  if (!target_arg || !target_arg->is_string()) {
    responder.reject(invalid_arg(key, command, "expected a string"));
    return true;
  }
  std::string target = target_arg->get<std::string>();
  const Json* with = arg_of(call, "with");
  bool names_program = with && !with->is_null();

  const CommandAuthority* authority = options_.authority.get();
  if (!authority && call.app && call.app->context().authority) authority = call.app->context().authority.get();
  std::span<const CommandGrant> grants;
  if (call.grants) grants = std::span<const CommandGrant>(*call.grants);

  if (command == "open_url") {
    if (has_control_character(target)) {
      responder.reject("Not allowed to open url: it holds control characters");
      return true;
    }
    std::string file_origin = options_.file_origin ? options_.file_origin() : call.app ? call.app->file_origin() : "";
    if (is_file_origin_address(target, file_origin)) {
      responder.reject("Not allowed to open url: the app's own file addresses stay in the app");
      return true;
    }
    bool allowed = !names_program && authority && authority->scope_for(grants, "opener").allows_url(target);
    if (!allowed) {
      responder.reject("Not allowed to open url " + target);
      return true;
    }
    Runtime::shared().spawn_blocking([actions, responder, target] {
      auto opened = actions->open_url(target);
      if (!opened) return responder.reject(opened.error());
      responder.resolve(nullptr);
    });
    return true;
  }

  std::string path = normal_path(target);
  bool allowed = !names_program && !path.empty() && authority &&
                 authority->scope_for(grants, "opener").path_policy().admits(path);
  if (!allowed) {
    responder.reject("Not allowed to open path " + target);
    return true;
  }
  Runtime::shared().spawn_blocking([actions, responder, path] {
    // A program file is shown in its folder, never started: its default handler could run it.
    auto done = is_program_file(path) ? actions->reveal({path}) : actions->open_path(path);
    if (!done) return responder.reject(done.error());
    responder.resolve(nullptr);
  });
  return true;
}

std::vector<std::string> OpenerPlugin::init_scripts() const {
  std::vector<std::string> scripts{opener_global_api_script()};
  if (options_.link_handling) scripts.push_back(opener_link_handling_script());
  return scripts;
}

std::string opener_global_api_script() { return page_script(page_scripts::opener_js()); }

std::string opener_link_handling_script() { return page_script(page_scripts::links_js()); }

}  // namespace host::plugins
