// The opener plugin: addresses and files to their default handlers, items shown in the file manager.
#include "plugins/opener.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>

#include "host/acl.hpp"
#include "host/app.hpp"
#include "host/command.hpp"
#include "host/desktop_open.hpp"
#include "host/runtime.hpp"
#include "host/text.hpp"
#include "src/page_scripts.hpp"
#include "host/url.hpp"

namespace host::plugins {

namespace fs = std::filesystem;

namespace {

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

}  // namespace

OpenerActions system_opener_actions() {
  OpenerActions a;
  a.open_url = [](const std::string& url) { return desktop::open_default(url, url); };
  a.open_path = [](const std::string& path) { return desktop::open_default(desktop::file_uri(path), path); };
  a.reveal = desktop::reveal;
  return a;
}

OpenerActions recording_opener_actions(std::string log_file) {
  OpenerActions a;
  a.open_url = [log_file](const std::string& url) {
    append_line(log_file, Json{{"action", "open_url"}, {"url", url}});
    return Status{};
  };
  a.open_path = [log_file](const std::string& path) {
    append_line(log_file, Json{{"action", "open_path"}, {"path", path_token(path)}});  // a name that is not UTF-8 as its token
    return Status{};
  };
  a.reveal = [log_file](const std::vector<std::string>& paths) {
    Json shown = Json::array();
    for (const auto& p : paths) shown.push_back(path_token(p));
    append_line(log_file, Json{{"action", "reveal"}, {"paths", shown}});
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
  if (kProgramExtensions.count(host::ascii_lower(fs::path(path).extension().string()))) return true;

  char head[4096];
  std::size_t n = 0;
  if (std::ifstream in(path, std::ios::binary); in) {
    in.read(head, sizeof head);
    n = static_cast<std::size_t>(in.gcount());
  } else {
    return true;  // what cannot be read cannot be cleared: it is shown, not opened
  }
  const std::string_view content(head, n);
  return starts_like_a_program(content) || desktop::content_is_program(content);
}

// Matched by the origin's host and port, and by its secret anywhere in the address.
bool is_file_origin_address(const std::string& url, const std::string& file_origin) {
  if (file_origin.empty()) return false;
  auto origin = parse_url(file_origin);
  if (!origin) return false;
  std::string secret = origin->path.substr(origin->path.find_last_of('/') + 1);
  if (!secret.empty() && host::ascii_lower(url).find(host::ascii_lower(secret)) != std::string::npos) return true;
  auto target = parse_url(url);
  return target && target->has_authority && target->origin() == origin->origin();
}

OpenerPlugin::OpenerPlugin(OpenerOptions options) : options_(std::move(options)) {
  if (options_.actions) {
    actions_ = std::make_shared<const OpenerActions>(options_.actions());
  } else {
    actions_ = std::make_shared<const OpenerActions>(system_opener_actions());
  }
  commands_ = commands();
}

CallScope OpenerPlugin::scope_of(const CommandCall& call) const {
  const CommandAuthority* authority = options_.authority.get();
  if (!authority && call.app && call.app->context().authority) authority = call.app->context().authority.get();
  if (!authority) return {};
  std::span<const CommandGrant> grants;
  if (call.grants) grants = std::span<const CommandGrant>(*call.grants);
  return authority->scope_for(grants, "opener");
}

namespace {

Result<Json> null_or_failure(const Status& s) {
  if (!s) return s.failure();
  return Json(nullptr);
}

// Whether the call names a program to open with (`with`): never allowed.
Result<bool> names_program(const Args& args) {
  auto with = args.get<std::optional<Json>>("with");
  if (!with) return with.failure();
  return with->has_value();
}

// The items of reveal_item_in_dir: "paths" (a list), or one "path".
Result<std::vector<std::string>> reveal_paths(const Args& args) {
  auto list = args.get<std::optional<Json>>("paths");
  if (!list) return list.failure();
  auto single = args.get<std::optional<Json>>("path");
  if (!single) return single.failure();
  std::vector<std::string> paths;
  if (*list && (*list)->is_array()) {
    for (const auto& p : **list) {
      if (!p.is_string() || p.get<std::string>().empty()) return args.invalid("paths", "expected a list of paths");
      auto bytes = path_from_token(p.get<std::string>());
      if (!bytes) return args.invalid("paths", "expected a list of paths");
      paths.push_back(normal_path(*bytes));
    }
  } else if (*single && (*single)->is_string() && !(*single)->get<std::string>().empty()) {
    auto bytes = path_from_token((*single)->get<std::string>());
    if (!bytes) return args.invalid("path", "expected a path");
    paths.push_back(normal_path(*bytes));
  }
  if (paths.empty()) return args.invalid("paths", "expected a non-empty list of paths");
  return paths;
}

}  // namespace

// Each command checks its call and then waits for the desktop, on the blocking pool.
CommandTable OpenerPlugin::commands() {
  CommandTable t;
  t.add("open_url", RunOn::Blocking, [this](CommandCall& call, const Args& args) -> Result<Json> {
    auto url = args.get<std::string>("url");
    if (!url) return url.failure();
    auto program = names_program(args);
    if (!program) return program.failure();
    if (has_control_character(*url)) return make_error("Not allowed to open url: it holds control characters");
    std::string file_origin = options_.file_origin ? options_.file_origin() : call.app ? call.app->file_origin() : "";
    if (is_file_origin_address(*url, file_origin))
      return make_error("Not allowed to open url: the app's own file addresses stay in the app");
    if (*program || !scope_of(call).allows_url(*url)) return make_error("Not allowed to open url " + *url);
    return null_or_failure(actions_->open_url(*url));
  });
  t.add("open_path", RunOn::Blocking, [this](CommandCall& call, const Args& args) -> Result<Json> {
    auto target = args.get<std::string>("path");
    if (!target) return target.failure();
    auto program = names_program(args);
    if (!program) return program.failure();
    // A name that is not UTF-8 comes as its token: the checks are of the very bytes it stands for. A
    // token of what no name can be (a zero byte, which would end the name the desktop is handed before
    // the extension that was checked) is refused.
    const std::optional<std::string> decoded = path_from_token(*target);
    if (!decoded) return make_error("Not allowed to open path " + *target + ": it is not a path");
    const std::string& bytes = *decoded;
    // Only an absolute path: a relative one (or an address such as "file:///etc/passwd" given as a
    // path) would be resolved against whatever folder the shell runs in.
    if (!bytes.empty() && bytes.front() != '/')
      return make_error("Not allowed to open path " + *target + ": it is not an absolute path");
    std::string path = normal_path(bytes);
    if (*program || path.empty() || !scope_of(call).path_policy().admits(path))
      return make_error("Not allowed to open path " + *target);
    // A program file is shown in its folder, never started: its default handler could run it.
    return null_or_failure(is_program_file(path) ? actions_->reveal({path}) : actions_->open_path(path));
  });
  t.add("reveal_item_in_dir", RunOn::Blocking, [this](CommandCall&, const Args& args) -> Result<Json> {
    auto paths = reveal_paths(args);
    if (!paths) return paths.failure();
    for (const auto& p : *paths) {
      std::error_code ec;
      if (!fs::exists(p, ec)) return make_error("Failed to reveal " + p + ": no such file or folder");
    }
    return null_or_failure(actions_->reveal(*paths));
  });
  return t;
}

bool OpenerPlugin::handle(const std::string& command, CommandCall& call) { return commands_.dispatch(command, call); }

std::vector<std::string> OpenerPlugin::init_scripts() const {
  std::vector<std::string> scripts{opener_global_api_script()};
  if (options_.link_handling) scripts.push_back(opener_link_handling_script());
  return scripts;
}

std::string opener_global_api_script() { return page_script(page_scripts::opener_js()); }

std::string opener_link_handling_script() { return page_script(page_scripts::links_js()); }

}  // namespace host::plugins
