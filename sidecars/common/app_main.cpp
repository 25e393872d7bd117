#include "app_main.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "api_server.hpp"
#include "exit_hold.hpp"
#include "pending_output.hpp"

namespace sidecar {

namespace {

std::atomic<bool> g_stop{false};
pid_t g_parent = 0;  // the program that started this one

void on_stop_signal(int) { g_stop.store(true); }

int usage(const Program& p) {
  std::fprintf(stderr, "usage: %s --gui | --api --port=N%s | --commands\n", p.name.c_str(), p.presets ? " | --presets" : "");
  return 2;
}

std::optional<std::uint16_t> parse_port(const std::string& text) {
  if (text.empty() || text.size() > 5) return std::nullopt;
  unsigned long v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<unsigned long>(c - '0');
  }
  if (v == 0 || v > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(v);
}

// Fills the table; without the engine every command but the exempt ones answers why.
std::optional<std::string> add_commands(const Program& program, Server& server) {
  program.add_commands(server);
  std::optional<std::string> problem = program.check_engine ? program.check_engine() : std::nullopt;
  if (problem) server.refuse_all_except(*problem, program.without_engine);
  return problem;
}

// How long an engine whose input has closed waits for its commands to stop before it ends anyway.
constexpr std::chrono::seconds kExitGrace{5};

// Ends every child process of this one (ffmpeg, ffprobe, ...) and the process groups they lead,
// read from /proc/self/task/*/children: only system calls, so it can run however the rest is stuck.
void kill_children() {
  DIR* tasks = ::opendir("/proc/self/task");
  if (!tasks) return;
  while (dirent* task = ::readdir(tasks)) {
    if (task->d_name[0] == '.') continue;
    char path[320];
    std::snprintf(path, sizeof path, "/proc/self/task/%s/children", task->d_name);
    int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    char text[4096];
    ssize_t n = ::read(fd, text, sizeof text - 1);
    ::close(fd);
    if (n <= 0) continue;
    text[n] = '\0';
    for (char* at = text; *at;) {
      char* end = nullptr;
      long pid = std::strtol(at, &end, 10);
      if (end == at) break;
      if (pid > 1) {
        if (::getpgid(static_cast<pid_t>(pid)) == static_cast<pid_t>(pid)) ::kill(-static_cast<pid_t>(pid), SIGKILL);
        ::kill(static_cast<pid_t>(pid), SIGKILL);
      }
      at = end;
    }
  }
  ::closedir(tasks);
}

// Once the input has closed, the engine ends within kExitGrace whatever its commands are blocked on
// (a read the library cannot be asked to give up): its children first, then the temporary files of the
// outputs still being made, then itself, with the exit status of a clean end. Work that holds the exit (a catalog write after an answer) is waited for.
void arm_exit_watchdog() {
  std::thread([] {
    std::this_thread::sleep_for(kExitGrace);
    while (exit_holds.load() > 0) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    std::fprintf(stderr, "commands did not stop within %lld s of the input closing; ending now\n",
                 static_cast<long long>(kExitGrace.count()));
    kill_children();
    // Outputs a command was still making (a picture a library call was encoding) leave no temporary file.
    remove_pending_outputs();
    ::_exit(0);
  }).detach();
}

// The command table as one JSON line, {"commands": [{"name", "group"}...]}, for the build's check of
// the table against the declared commands; nothing runs.
int print_commands(const Program& program) {
  Server server(-1, -1, ServerOptions{.name = program.name});
  program.add_commands(server);
  Json table = Json::array();
  for (const auto& [name, group] : server.commands()) table.push_back({{"name", name}, {"group", group}});
  std::printf("%s\n", Json{{"commands", table}}.dump().c_str());
  return std::fflush(stdout) == 0 ? 0 : 1;
}

int run_gui(const Program& program) {
  Server server(0, 1, ServerOptions{.name = program.name, .path_tokens = program.path_tokens, .on_input_end = arm_exit_watchdog});
  std::optional<std::string> problem = add_commands(program, server);
  return server.run([&] {
    if (problem) server.fatal(*problem);
  });
}

// The automation API's secrets, taken out of the environment so that no program this one starts
// (ffmpeg, ffprobe, ...) inherits them.
struct ApiSecrets {
  std::optional<std::string> token;
  std::optional<std::string> approval_key;
};

ApiSecrets take_api_secrets() {
  ApiSecrets secrets;
  auto take = [](const char* name, std::optional<std::string>& into) {
    if (const char* v = std::getenv(name)) into = v;
    ::unsetenv(name);
  };
  take("VORN_AUTOMATION_API_TOKEN", secrets.token);
  take("VORN_AUTOMATION_APP_APPROVAL_KEY", secrets.approval_key);
  return secrets;
}

int run_api(const Program& program, std::uint16_t port, const ApiSecrets& secrets) {
  if (!secrets.token || secrets.token->empty()) {
    std::fprintf(stderr, "%s: VORN_AUTOMATION_API_TOKEN is not set; the automation API does not run without it\n",
                 program.name.c_str());
    return 2;
  }
  ApiConfig config;
  config.port = port;
  config.token = *secrets.token;
  if (secrets.approval_key) {
    config.approval_key = *secrets.approval_key;
    if (!host::approval_signature(config.approval_key, "GET", "/", "")) {
      std::fprintf(stderr, "%s: VORN_AUTOMATION_APP_APPROVAL_KEY is not 64 hex digits; signed requests are refused\n",
                   program.name.c_str());
      config.approval_key.clear();
    }
  }
  // Events of commands called through the API go nowhere: the caller polls.
  Server server(-1, -1, ServerOptions{.name = program.name, .path_tokens = program.path_tokens});
  std::optional<std::string> engine_problem = add_commands(program, server);
  std::unique_ptr<ApiJobs> jobs;  // ends (and waits for its running job) before the command table
  if (program.api_jobs) jobs = std::make_unique<ApiJobs>(server, *program.api_jobs);

  ApiRouter router = [&](const ApiRequest& req) -> std::optional<ApiResponse> {
    auto only_get = [&]() -> std::optional<ApiResponse> {
      if (req.method == "GET") return std::nullopt;
      return ApiResponse{405, {{"ok", false}, {"error", "Use GET for " + req.path + "."}}};
    };
    if (req.path == "/api/v1/health") {
      if (auto refused = only_get()) return refused;
      nlohmann::json body = {{"ok", true}, {"sidecar", program.name}, {"protocolVersion", kProtocolVersion}};
      if (engine_problem) body["warning"] = *engine_problem;
      return ApiResponse{200, body};
    }
    if (req.path == "/api/v1/capabilities") {
      if (auto refused = only_get()) return refused;
      try {
        return ApiResponse{200, {{"ok", true}, {"capabilities", server.call(program.capabilities_command, Json::object())}}};
      } catch (const CommandError& e) {
        return ApiResponse{500, {{"ok", false}, {"error", e.message}}};
      }
    }
    if (jobs) return jobs->route(req);
    return std::nullopt;
  };

  // The one line on standard output in API mode: the starter learns that this process holds the port
  // before it sends anything secret there.
  config.on_listening = [port] {
    std::printf("{\"event\":\"api-listening\",\"port\":%u}\n", static_cast<unsigned>(port));
    std::fflush(stdout);
  };
  struct sigaction sa{};
  sa.sa_handler = on_stop_signal;
  sigemptyset(&sa.sa_mask);
  ::sigaction(SIGTERM, &sa, nullptr);
  ::sigaction(SIGINT, &sa, nullptr);
  ::sigaction(SIGHUP, &sa, nullptr);
  // The program that started this one holds its token: when it ends, however abruptly, so does this
  // API (its standard input is not a pipe that would tell).
  std::atomic<bool> served{false};
  std::thread orphan_watch([&] {
    while (!served.load() && !g_stop.load()) {
      if (::getppid() != g_parent) g_stop.store(true);
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
  });
  auto failure = serve_api(config, router, g_stop);
  served.store(true);
  orphan_watch.join();
  if (failure) {
    std::fprintf(stderr, "%s: %s\n", program.name.c_str(), failure->c_str());
    return 1;
  }
  return 0;
}

}  // namespace

int program_main(int argc, char** argv, const Program& program) {
  g_parent = ::getppid();
  ::signal(SIGPIPE, SIG_IGN);
  // Before anything else runs: no child program may see these, whatever the mode.
  const ApiSecrets secrets = take_api_secrets();
  std::vector<std::string> args(argv + 1, argv + argc);
  bool api = false;
  std::optional<std::uint16_t> port;
  for (const auto& a : args) {
    if (a == "--gui") return run_gui(program);
    if (a == "--commands") return print_commands(program);
    if (a == "--presets" && program.presets) return program.presets();
    if (a == "--api") api = true;
    else if (a.rfind("--port=", 0) == 0) port = parse_port(a.substr(7));
  }
  if (api && port) return run_api(program, *port, secrets);
  return usage(program);
}

}  // namespace sidecar
