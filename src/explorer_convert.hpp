// The Explorer hand-off, shell side: the queue of pending Explorer requests and the start-up and
// later-start entry points that fill it and bring the window forward.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "host/app.hpp"

// Where a request's output goes: the module's output kind and one of its output ids.
struct ExplorerConvertOutput {
  std::string kind;
  std::string id;
};

// One validated Explorer request, fields in the order of its JSON form.
struct ExplorerConvertRequest {
  std::uint64_t version = 1;
  std::string requestId;
  std::string action;
  std::string module;
  ExplorerConvertOutput output;
  std::vector<std::string> paths;
  std::string receivedAt;
};

// The pending Explorer requests in arrival order, behind one mutex. Registered empty before the
// setup hook runs; the window host owns it until the process ends. Any thread, under `mutex`.
struct ExplorerConvertState {
  std::mutex mutex;
  std::vector<ExplorerConvertRequest> pending;
};

// Takes in the requests waiting at start-up: the one named by the program's own command line and
// those in the per-user request folder. Called once by the setup hook, before logging starts.
// Event thread; never fails.
void init_explorer_requests(host::App& app);

// Queues the request file named by the first usable "--vorn-request-file" flag of `args` (program
// path first) and tells the page. Every failure is dropped. Event thread.
void handle_request_args(host::App& app, const std::vector<std::string>& args);

// Unminimises, shows and focuses the window "main" when it exists, ignoring each failure.
void focus_main_window(host::App& app);

// The running instance's answer to a later start: takes in its request, then brings the window
// forward. The working folder is not used. Event thread; never fails.
void on_second_instance(host::App& app, std::vector<std::string> args, std::string cwd);
