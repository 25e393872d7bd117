// The file managers' request tool: the same request document as the Windows command library (its
// composer is shared), written on Linux and handed to the shell.
#include "explorer_request_tool.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <fstream>
#include <map>
#include <spawn.h>
#include <sys/wait.h>

#include "host/paths.hpp"
#include "host/text.hpp"
#include "menu.hpp"
#include "request.hpp"

namespace vorn {

namespace fs = std::filesystem;
using host::make_error;
using host::Result;

namespace {

const vorn::explorer::MenuEntry* find_row(const ToolRequest& r) {
  for (const auto& row : vorn::explorer::ConvertMenuTable) {
    if (vorn::explorer::IsHeader(row)) continue;
    if (host::utf16_to_utf8(row.module) == r.module && host::utf16_to_utf8(row.kind) == r.kind &&
        host::utf16_to_utf8(row.id) == r.id)
      return &row;
  }
  return nullptr;
}

// The registration's stored values (ConvertEnabled, CatalogEnabled, InstallDir, MainExe, ...); empty
// when the app never stored them.
std::map<std::string, std::string> stored_values() {
  std::map<std::string, std::string> values;
  auto config = host::paths::config_dir();
  if (!config) return values;
  std::ifstream in(*config / "VornSuite" / "explorer-convert");
  std::string line;
  while (std::getline(in, line)) {
    auto eq = line.find('=');
    if (eq != std::string::npos) values[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return values;
}

}  // namespace

Result<ToolRequest> parse_tool_args(const std::vector<std::string>& args) {
  ToolRequest r;
  std::size_t first = 0;
  if (args.size() >= 2 && args[1] == "catalog") {
    r.catalog = true;
    first = 2;
  } else if (args.size() >= 5 && args[1] == "convert") {
    r.module = args[2];
    r.kind = args[3];
    r.id = args[4];
    if (!find_row(r)) return make_error("not an output of the Convert to menu: " + r.module + " " + r.kind + " " + r.id);
    first = 5;
  } else {
    return make_error("usage: vorn-explorer-request convert <module> <kind> <id> [path...] | catalog [folder...]");
  }
  r.paths.assign(args.begin() + static_cast<std::ptrdiff_t>(first), args.end());
  return r;
}

std::string compose_tool_request(const ToolRequest& request, const std::string& request_id,
                                 const std::string& received_at) {
  std::vector<std::u16string> paths;
  for (const auto& p : request.paths)
    if (host::is_valid_utf8(p)) paths.push_back(host::utf8_to_utf16(p));
  const std::u16string id = host::utf8_to_utf16(request_id), when = host::utf8_to_utf16(received_at);
  std::u16string doc = request.catalog ? vorn::explorer::ComposeCatalogRequest(id, paths, when)
                                       : vorn::explorer::ComposeConvertRequest(id, *find_row(request), paths, when);
  return host::utf16_to_utf8(doc);
}

std::string new_request_id() {
  unsigned char b[16] = {};
  std::ifstream("/dev/urandom", std::ios::binary).read(reinterpret_cast<char*>(b), sizeof b);
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string id = "{";
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) id += '-';
    id += kHex[b[i] >> 4];
    id += kHex[b[i] & 15];
  }
  return id + "}";
}

Result<std::optional<fs::path>> run_request_tool(const std::vector<std::string>& args, const fs::path& cwd) {
  auto parsed = parse_tool_args(args);
  if (!parsed) return parsed.failure();
  ToolRequest request = std::move(*parsed);
  std::vector<std::string> paths;
  for (const auto& p : request.paths) {
    if (p.empty()) continue;
    fs::path abs = fs::path(p).is_absolute() ? fs::path(p) : cwd / p;
    abs = abs.lexically_normal();
    std::error_code ec;
    if (request.catalog && !fs::is_directory(abs, ec)) continue;
    std::string text = abs.string();
    if (text.size() > 1 && text.back() == '/') text.pop_back();
    paths.push_back(host::path_token(text));  // a name that is not UTF-8 as its token, which the engines read back
  }
  // An action left behind after the user switched it off (a file manager that still lists it, a copy
  // of the script) hands nothing over.
  auto values = stored_values();
  if (values[request.catalog ? "CatalogEnabled" : "ConvertEnabled"] != "1")
    return make_error(std::string(request.catalog ? "\"Add folder to Vorn Catalog\"" : "\"Convert to\"") +
                      " is switched off in Vorn Suite, so nothing was handed over. Switch it on in Settings, General, "
                      "File Explorer.");
  if (paths.empty()) return std::optional<fs::path>{};
  request.paths = std::move(paths);

  auto data = host::paths::local_data_dir();
  if (!data) return data.failure();
  const fs::path folder = *data / "VornSuite" / "explorer-requests";
  std::error_code ec;
  fs::create_directories(folder, ec);

  std::time_t now = std::time(nullptr);
  std::tm utc{};
  gmtime_r(&now, &utc);
  char when[40];
  std::snprintf(when, sizeof when, "%04d-%02d-%02dT%02d:%02d:%02d.000Z", utc.tm_year + 1900, utc.tm_mon + 1,
                utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec);
  const std::string id = new_request_id();
  const std::string doc = compose_tool_request(request, id, when);
  const fs::path file = folder / (id + ".json");

  int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return make_error("cannot create " + file.string() + ": " + std::strerror(errno));
  std::size_t done = 0;
  while (done < doc.size()) {
    ssize_t n = ::write(fd, doc.data() + done, doc.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  bool ok = done == doc.size();
  ok = ::close(fd) == 0 && ok;
  if (!ok) {
    // Half a request is worse than none: the shell would refuse it at every start.
    fs::remove(file, ec);
    return make_error("cannot write " + file.string());
  }

  const std::string dir = values["InstallDir"], exe = values["MainExe"];
  if (dir.empty() || exe.empty()) return std::optional<fs::path>{file};
  const std::string program = (fs::path(dir) / exe).string();
  pid_t pid = ::fork();
  if (pid == 0) {
    // The shell runs on its own: a new session, so closing the file manager does not end it.
    ::setsid();
    if (::chdir(dir.c_str()) != 0) {
      // The working folder is a courtesy; the shell does not depend on it.
    }
    const char* argv[] = {program.c_str(), "--vorn-request-file", file.c_str(), nullptr};
    ::execv(program.c_str(), const_cast<char* const*>(argv));
    ::_exit(127);
  }
  return std::optional<fs::path>{file};
}

void tell_why_nothing_was_done(const std::string& sentence) {
  std::fprintf(stderr, "vorn-explorer-request: %s\n", sentence.c_str());
  // The action runs from a file manager, where nobody reads the error output: a desktop notification
  // says it too, when the desktop has the usual tool for one.
  const char* argv[] = {"notify-send", "--app-name=Vorn Suite", "Vorn Suite", sentence.c_str(), nullptr};
  pid_t pid = -1;
  if (::posix_spawnp(&pid, "notify-send", nullptr, nullptr, const_cast<char* const*>(argv), environ) != 0) return;
  // A desktop without a notification service may keep it waiting: it is given a few seconds.
  int status = 0;
  for (int i = 0; i < 100; ++i) {
    pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid || (done < 0 && errno != EINTR)) return;
    ::usleep(50 * 1000);
  }
}

}  // namespace vorn
