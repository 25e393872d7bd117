// The process-wide logger and the log plugin that installs it: lines to standard output and to one
// size-capped file in the app's local data folder, and the program's own diagnostics, which always
// reach standard error as well.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "host/command.hpp"
#include "host/plugin.hpp"
#include "host/result.hpp"

namespace host::log {

// Severity, most severe first; a logger at one level writes that level and every level above it.
enum class Level { Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

// "ERROR", "WARN", "INFO", "DEBUG" or "TRACE".
const char* level_name(Level level);

// One line: "[YYYY-MM-DD][HH:MM:SS][target][LEVEL] message\n", the time in UTC.
std::string format_line(std::chrono::system_clock::time_point when, std::string_view target, Level level,
                        std::string_view message);

// The largest log file kept, in bytes.
inline constexpr std::uint64_t kMaxFileSize = 40000;

// A log file that never grows past its cap by more than one over-long line: a line that would take
// a non-empty file past the cap goes into a new, empty file instead (the old one is deleted), and a
// line longer than the cap is written whole into an empty file. Not thread-safe on its own.
class RotatingFile {
 public:
  RotatingFile(std::filesystem::path path, std::uint64_t cap) : path_(std::move(path)), cap_(cap) {}
  ~RotatingFile();
  RotatingFile(const RotatingFile&) = delete;
  RotatingFile& operator=(const RotatingFile&) = delete;

  // Creates the folder with its parents when missing, deletes the file when it already holds the cap
  // or more, and opens it for appending. Fails with a sentence naming the path and the system error.
  Status open();
  // Appends one line, rotating first when needed. Fails when the file cannot be written or replaced.
  Status write(std::string_view line);
  std::uint64_t size() const { return size_; }
  const std::filesystem::path& path() const { return path_; }

 private:
  Status reopen(bool truncate);
  std::filesystem::path path_;
  std::uint64_t cap_;
  int fd_ = -1;
  std::uint64_t size_ = 0;
};

// Where the installed logger writes.
struct Sink {
  Level level = Level::Info;
  bool to_stdout = true;
  std::unique_ptr<RotatingFile> file;  // none: no file
};

// Makes `sink` the logger of the whole process, replacing any earlier one. Any thread.
void install(Sink sink);
// Removes the process's logger; records are dropped until the next install. Any thread.
void uninstall();
// Whether a record of `level` would be written now.
bool enabled(Level level);
// Writes one record when a logger is installed and its level lets `level` through. Any thread;
// lines of concurrent callers never interleave. A failed file write is dropped.
void write(Level level, std::string_view target, std::string_view message);

// The program's name in its diagnostics ("<name>: <message>" on standard error, target <name> in the
// log); empty at first (the message alone). Set once at start-up. Any thread.
void set_program_name(std::string name);
// A diagnostic of the program itself (a dropped call, a page that stopped, a failed task): one line on
// standard error whether or not a logger is installed, and a record in the installed logger. Any
// thread; lines never interleave.
void diagnostic(Level level, std::string_view message);

inline void error(std::string_view target, std::string_view message) { write(Level::Error, target, message); }
inline void warn(std::string_view target, std::string_view message) { write(Level::Warn, target, message); }
inline void info(std::string_view target, std::string_view message) { write(Level::Info, target, message); }
inline void debug(std::string_view target, std::string_view message) { write(Level::Debug, target, message); }
inline void trace(std::string_view target, std::string_view message) { write(Level::Trace, target, message); }

// Settings of the log plugin.
struct Options {
  Level level = Level::Info;
  bool to_stdout = true;
  // The folder of the log file; none: "logs" in the identifier's folder of the local app data.
  std::optional<std::filesystem::path> folder;
  // The application identifier and product name; the file is "<product name>.log". Empty: the
  // app context's, taken at set-up.
  std::string identifier;
  std::string product_name;
  std::uint64_t max_file_size = kMaxFileSize;
};

// The log file's path for these options, or the reason it has none.
Result<std::filesystem::path> log_file_path(const Options& options);

// The plugin "log". Its set-up creates the log folder, opens the file (rotating it when at or over
// the cap) and installs the process's logger; a failure names the folder or file and the cause.
// Its one command "log" takes {"level": 1..5 (error..trace), "message": text, "target": optional
// text} and answers null.
class LogPlugin : public Plugin {
 public:
  explicit LogPlugin(Options options);
  std::string name() const override { return "log"; }
  Status setup(App& app) override;
  bool handle(const std::string& command, CommandCall& call) override;

 private:
  Options options_;
  CommandTable commands_;
};

std::unique_ptr<Plugin> make_plugin(Options options);

// The log member of the page's global API object (window.__VORN__.log). The plugin joins only at
// set-up, after the page scripts are fixed, so the app installs this script with its global ones.
std::string global_api_script();

}  // namespace host::log
