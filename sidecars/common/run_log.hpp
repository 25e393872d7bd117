// The conversion logs the Diagnostics card and the Jobs page open: for each module, under the
// application-data folder, <module>/logs/logs.csv holds one line per finished file of every run and
// error.csv the lines of the files that failed. Several engines may write the same files at once: each
// line is one append under a lock on the file, and a file that has grown past its limit is renamed to
// "<name>.1.csv" (the one before it dropped) and started again. A line holds the paths, the status and
// the engine's own sentence, never the contents of a file.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace sidecar {

struct LogLine {
  std::string run;     // the run's attempt or job id, when it has one
  std::string input;
  std::string output;
  std::string status;  // "completed", "failed", "skipped"
  std::string detail;
  std::int64_t duration_ms = 0;
};

// A file is rotated when a line would take it past this many bytes.
inline constexpr std::uintmax_t kRunLogLimit = 2 * 1024 * 1024;

// The module's log folder: <app data>/<module>/logs; nullopt without an application-data folder.
std::optional<std::filesystem::path> module_logs_dir(const std::string& module);

// Appends the line to logs.csv in `dir` (and to error.csv when it failed); failures to write are
// ignored: a log never stops a run.
void append_run_log(const std::filesystem::path& dir, const LogLine& line, std::uintmax_t limit = kRunLogLimit);
// The same in the module's log folder.
void log_item(const std::string& module, const LogLine& line);

// One CSV field: quoted when it holds a comma, a quote or a line break (quotes doubled).
std::string csv_field(const std::string& text);

}  // namespace sidecar
