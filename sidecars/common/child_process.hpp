// Child programs of a sidecar (ffmpeg, ffprobe): started in the sidecar's own process group so that
// whoever ends the sidecar's group ends them too, told by the kernel to die with the sidecar, and
// ended by a cancel token or a time limit.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "protocol.hpp"

namespace sidecar {

struct ChildResult {
  bool started = false;
  std::string start_error;   // why it could not be started
  std::optional<int> code;   // exit code, when it exited
  std::optional<int> signal; // the signal that ended it
  bool timed_out = false;
  bool cancelled = false;
  std::string out;           // standard output, at most `max_output` bytes
  std::string err;           // the last 16 KiB of standard error
  bool ok() const { return started && code && *code == 0 && !timed_out && !cancelled; }
};

struct ChildOptions {
  std::chrono::milliseconds timeout{30000};
  std::size_t max_output = 64u << 20;
  const CancelToken* cancel = nullptr;
};

// Runs `argv[0]` (a path) with the arguments; standard input is empty.
ChildResult run_child(const std::vector<std::string>& argv, const ChildOptions& options = {});

// The program's path: beside this executable first (where the installer puts bundled tools), then
// on PATH. Empty when neither has it.
std::string find_program(const std::string& name);

// The folder of the running executable.
std::string self_dir();

}  // namespace sidecar
