// The start of every sidecar program: `--gui` serves the JSON-lines protocol on standard input and
// output, `--api --port=N` serves the automation API on the loopback port, and `--presets` (audio
// only) answers one preset request.
#pragma once

#include <functional>
#include <optional>
#include <set>
#include <string>

#include "api_jobs.hpp"
#include "protocol.hpp"

namespace sidecar {

struct Program {
  std::string name;  // the program's file name
  // Fills the command table.
  std::function<void(Server&)> add_commands;
  // The command whose answer the automation API gives at /api/v1/capabilities.
  std::string capabilities_command;
  // Optional: checks the engine once at start; a sentence when it cannot work (a missing tool). The
  // sentence is sent as fatal-error, and every command but those in `without_engine` answers it.
  std::function<std::optional<std::string>()> check_engine;
  std::set<std::string> without_engine;
  // Optional: conversion jobs through the automation API (/api/v1/jobs...).
  std::optional<JobsAdapter> api_jobs;
  // Optional: the preset service behind --presets.
  std::function<int()> presets;
  // Paths that are not UTF-8 cross the protocol as tokens (ServerOptions::path_tokens).
  bool path_tokens = false;
};

int program_main(int argc, char** argv, const Program& program);

}  // namespace sidecar
