// The process service ("plugin:shell|..."): starts the configured sidecar programs for the page under
// the scopes of its grants, streams their output on a channel, feeds and ends them, and opens links.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "host/json.hpp"
#include "host/command.hpp"
#include "host/plugin.hpp"
#include "host/process.hpp"
#include "host/result.hpp"

namespace host::plugins {

// Whether `target` may be opened by "plugin:shell|open" (the built-in rule
// ^((mailto:\w+)|(tel:\w+)|(https?://\w+)).+).
bool shell_open_allowed(const std::string& target);

struct ProcessServiceSettings {
  std::vector<std::string> sidecars;  // the configured sidecar list ("binaries/vorn-audio-sidecar", ...)
  std::string program_dir;            // where sidecars are run from; empty: the executable's folder
  std::chrono::milliseconds write_timeout{30000};  // one stdin_write gives up after this long
  // Runs work that may wait (stdin writes) off the caller's thread; default: a thread of its own.
  std::function<void(std::function<void()>)> run_blocking;
  // Opens a link with the desktop's handler; default: xdg-open (or gio open) as a detached child.
  std::function<Status(const std::string& target)> open_with_default;
  // The environment variables a page may set on a child it starts (the app's list); others are dropped.
  std::vector<std::string> page_environment;
};

// The process service without the window host: every method takes the call's arguments object as the
// page sent it. Thread-safe; `spawn`, `kill` and `open` answer at once, `stdin_write` answers through
// `done` once the write has finished.
class ProcessService {
 public:
  using Emit = std::function<void(Json message)>;  // one message on the call's channel
  using Close = std::function<void()>;             // ends the channel

  explicit ProcessService(ProcessServiceSettings settings);
  ~ProcessService();  // ends every child still held
  ProcessService(const ProcessService&) = delete;
  ProcessService& operator=(const ProcessService&) = delete;

  // {program, args, options{sidecar, env, cwd, encoding}}: checks the call against `allow` (the allow
  // entries of the command scopes that admitted it), starts the program and answers its pid. Output
  // goes to `emit` as {event:"Stdout"|"Stderr", payload:line}, then {event:"Error", payload:text} if
  // reading fails, then {event:"Terminated", payload:{code, signal}}; `close` follows. `page` names the
  // web view whose page started the child (see end_page).
  Result<int> spawn(const Json& args, const std::vector<Json>& allow, Emit emit, Close close,
                    const std::string& page = {});

  // Like spawn, then waits for the end: {code, signal, stdout, stderr}.
  void execute(const Json& args, const std::vector<Json>& allow, std::function<void(Result<Json>)> done);

  // {pid, buffer (text or byte list)}: one write to a held child's standard input; fails on a closed
  // or broken pipe. A pid this service does not hold: success, nothing written.
  void stdin_write(const Json& args, std::function<void(Status)> done);

  // {pid}: ends a held child's whole process group and closes its standard input; forgets it. A pid
  // this service does not hold: success, nothing done.
  Status kill(const Json& args);

  // {path, with}: opens a link with the desktop's handler under the built-in rule.
  Status open(const Json& args);

  // Ends every held child (the shell is ending).
  void end_all();

  // Ends every held child that the page of web view `page` started: that page is gone (reloaded or its
  // process ended), and the next page starts its own engines.
  void end_page(const std::string& page);

  std::size_t held() const;

 private:
  struct Held;
  struct Shared;
  struct Prepared;
  Result<Prepared> prepare(const char* command, const Json& args, const std::vector<Json>& allow) const;

  ProcessServiceSettings settings_;
  std::shared_ptr<Shared> shared_;  // also held by the output readers of running children
};

// The plugin "shell". Takes the configured sidecar list from the app configuration at set-up (unless
// `settings` names one), and runs sidecars from the executable's folder (unless `settings` names
// another, as tests do).
class ShellPlugin : public Plugin {
 public:
  explicit ShellPlugin(ProcessServiceSettings settings = {}) : settings_(std::move(settings)), commands_(commands()) {}
  std::string name() const override { return "shell"; }
  Status setup(App& app) override;
  bool handle(const std::string& command, CommandCall& call) override;
  std::vector<std::string> init_scripts() const override;
  void on_page_load(App& app, const std::string& webview) override;
  void on_exit(App& app) override;

 private:
  CommandTable commands();

  ProcessServiceSettings settings_;
  std::unique_ptr<ProcessService> service_;
  CommandTable commands_;
};

// The page's global API member `shell` (window.__VORN__.shell).
std::string shell_global_api_script();

}  // namespace host::plugins
