// Child programs of a sidecar (ffmpeg, ffprobe): started in the sidecar's own process group so that
// whoever ends the sidecar's group ends them too (or, when asked, in a group of their own so that a
// batch can stop and continue one slot's process tree), told by the kernel to die with the sidecar,
// and ended by a cancel token or a time limit.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <functional>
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
  std::string out;           // standard output, at most `max_output` bytes (empty with `on_line`)
  std::string err;           // the last 16 KiB of standard error
  bool ok() const { return started && code && *code == 0 && !timed_out && !cancelled; }
};

struct ChildOptions {
  // Zero: no time limit (a conversion that may be paused for as long as the user likes).
  std::chrono::milliseconds timeout{30000};
  std::size_t max_output = 64u << 20;
  const CancelToken* cancel = nullptr;
  // Standard output delivered line by line as it comes (without the line end) instead of collected.
  std::function<void(const std::string& line)> on_line;
  // Start the child as the leader of a process group of its own; a cancel or time limit then ends
  // the whole group.
  bool own_group = false;
  // Called with the child's process id once it runs, and again with -1 just before it is reaped (so
  // nobody signals a reused id).
  std::function<void(pid_t pid)> on_process;
  // An open file the child gets as its descriptor 3 ("/dev/fd/3"): an output the engine made, which
  // the program writes into by that name (PendingOutput::kChildPath). -1: none.
  int output_fd = -1;
  // An open file the child gets as its descriptor kChildInputFd ("/dev/fd/4"): a user's file the
  // engine checked (MediaSource), which the program reads by that name. -1: none.
  int input_fd = -1;
};

inline constexpr int kChildInputFd = 4;

// Runs `argv[0]` (a path) with the arguments; standard input is empty.
ChildResult run_child(const std::vector<std::string>& argv, const ChildOptions& options = {});

// The program's path: beside this executable first (where the installer puts bundled tools), then
// on PATH. Empty when neither has it.
std::string find_program(const std::string& name);

// The folder of the running executable.
std::string self_dir();

}  // namespace sidecar
