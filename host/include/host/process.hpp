// Child processes: start a program with pipes in a process group of its own, feed its standard input
// with a deadline, read its output line by line, end its whole group, and reap it without zombies.
// Every child started here (unless detached) is ended when the program exits.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "host/result.hpp"

namespace host::process {

using Clock = std::chrono::steady_clock;

// How a child ended: an exit code, or the signal that ended it.
struct ExitStatus {
  std::optional<int> code;
  std::optional<int> signal;
  bool operator==(const ExitStatus&) const = default;
};

enum class Stdio { Pipe, Null, Inherit };

struct SpawnOptions {
  // The program: a path (absolute, or relative to `cwd`), or with `search_path` a bare name looked up
  // on PATH.
  std::string program;
  bool search_path = false;
  std::vector<std::string> args;  // argv[1..]; argv[0] is `program`
  // Variables set on top of the inherited environment (a name given twice: the last value wins).
  std::vector<std::pair<std::string, std::string>> env;
  std::string cwd;  // empty: the shell's own working folder
  Stdio stdin_mode = Stdio::Pipe;
  Stdio stdout_mode = Stdio::Pipe;
  Stdio stderr_mode = Stdio::Pipe;
  // When the child itself ends, whatever is left of its process group is ended too, so no stray
  // grandchild outlives it or keeps its pipes open.
  bool end_group_on_exit = true;
  // A detached child (a document opened with the desktop's handler) is reaped but never ended: not
  // by the group rule above and not when the shell exits.
  bool detached = false;
};

// One event of a child's output, in the order it happened.
enum class OutputKind { Stdout, Stderr, Error, Terminated };
struct OutputEvent {
  OutputKind kind;
  std::string data;   // Stdout/Stderr: one line with its line end; Error: the message
  ExitStatus status;  // Terminated
};
using OutputHandler = std::function<void(OutputEvent)>;

// A started child. Shared handle; every method may be called from any thread.
class Child {
 public:
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  // Starts a child in a new process group (its id = the child's pid). Fails with the system's
  // reason when the program cannot be started (missing file, no permission, bad working folder).
  static Result<std::shared_ptr<Child>> spawn(const SpawnOptions& options);

  pid_t pid() const;

  // Writes all of `bytes` to the child's standard input, giving up at `deadline`. Fails when the
  // pipe is closed or broken ("Broken pipe (os error 32)"), when the deadline passes ("write timed
  // out") or when the child has no piped standard input. Writes are never interleaved.
  Status write_stdin(std::string_view bytes, Clock::time_point deadline);
  // Closes the child's standard input (after a write in progress). Idempotent.
  void close_stdin();

  // Ends the child's whole process group at once (SIGKILL) and closes its standard input. Does
  // nothing once the child has ended and been reaped.
  void kill();

  // The child's end, once it has ended; nullopt while it runs.
  std::optional<ExitStatus> try_wait() const;
  // Waits until the child has ended or `deadline` passes.
  std::optional<ExitStatus> wait_until(Clock::time_point deadline) const;
  ExitStatus wait() const;

  // Starts reading standard output and error on a thread of its own (call at most once). The
  // handler receives, in order: each line of either stream with its line end (a line ends at a line
  // feed, or at a carriage return when no line feed is already waiting after it), the unterminated
  // rest of a stream when it ends, an Error event if reading fails, and last one Terminated event
  // once the child has ended. Output still buffered in the pipes when the child ends is delivered
  // before Terminated; output of stray processes after that is not.
  void read_output(OutputHandler handler);

 struct State;  // internal to the platform layer

 private:
  explicit Child(std::shared_ptr<State> state);
  std::shared_ptr<State> state_;
};

// Cuts a byte stream into lines by the rule of Child::read_output. Plain value, one thread.
class LineSplitter {
 public:
  // Feeds a chunk; calls `emit` with each complete line (its line end included).
  void feed(std::string_view chunk, const std::function<void(std::string)>& emit);
  // The unterminated rest (may be empty); the splitter is empty afterwards.
  std::string finish();

 private:
  std::string pending_;  // never holds a line end
};

// Ends the process group of every child still running that is not detached. Registered to run at
// exit; the window host may call it earlier. Any thread.
void end_all_children();

// Number of children started here that have not been reaped yet (tests).
std::size_t live_children();

}  // namespace host::process
