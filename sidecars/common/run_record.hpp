// A converting run kept on disk, so that a run cut off by a crash or a kill can be shown as interrupted
// and resumed without converting again what it had finished. One run is two files in the engine's
// "runs" folder: "<id>.json", what the run does (its request with every row as it runs, written once
// when it starts and again when it ends, each time whole and atomically), and "<id>.rows", one line per
// row appended as the row finishes (its output with the size and modification time it had then), so a
// kill loses at most the row it was writing. A row counts as finished only while its output is still
// the file it recorded.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "protocol.hpp"

namespace sidecar {

// A file as a finished row left it.
struct FinishedOutput {
  std::string path;
  std::uint64_t size = 0;
  std::int64_t mtime_ns = 0;
  // Whether the file at `path` is still that file (a regular file of that size and modification time).
  bool still_there() const;
};

// The output of a row that finished, read from the disk now; nullopt when it is not a regular file.
std::optional<FinishedOutput> finished_output(const std::string& path);

// Whether `path` is a regular file changed at or after `since_ns` (a file the run itself may have put
// there just before it was stopped, between writing it and recording it).
bool written_since(const std::string& path, std::int64_t since_ns);

// The time now in UTC as "YYYY-MM-DDTHH:MM:SSZ", as the records give it.
std::string iso_now();

// A run's id as the engines make them ("run-<time>-<random>"); ids from a request are checked with it
// before they name a file.
std::string new_run_id();
bool valid_run_id(const std::string& id);

// The finished rows of a run, one line each, appended and flushed as each row finishes: a kill leaves
// every line before it whole (a torn last line is ignored when read). Any thread.
class RowLog {
 public:
  // Opens (creating) the log at `path` for appending; a log that cannot be opened records nothing.
  explicit RowLog(const std::filesystem::path& path);
  ~RowLog();
  RowLog(const RowLog&) = delete;
  RowLog& operator=(const RowLog&) = delete;
  // Records that the row at `index` finished with `output` (read from the disk now).
  void row_finished(std::size_t index, const std::string& output);
  // The rows the log at `path` holds, by index (the last line of an index wins).
  static std::map<std::size_t, FinishedOutput> read(const std::filesystem::path& path);

 private:
  std::mutex mu_;
  int fd_ = -1;
};

class RunRecord {
 public:
  // Starts the record of a new run in `dir` (made when missing): `request` holds what the run does,
  // read back by a resume. Null when the folder or the file cannot be written (the run goes on
  // without a record: it is never stopped for its bookkeeping).
  static std::unique_ptr<RunRecord> start(const std::filesystem::path& dir, const std::string& id, Json request);
  // Takes over the record of an interrupted run for its resume: it is marked running again by this
  // engine, under the page's new attempt when one is given.
  static std::unique_ptr<RunRecord> resume(const std::filesystem::path& dir, const std::string& id, const std::string& attempt_id);
  ~RunRecord();

  const std::string& id() const { return id_; }
  const Json& request() const { return record_["request"]; }
  std::int64_t started_ns() const { return record_.value("startedNs", std::int64_t{0}); }

  // Records that the row at `index` finished with `output` (read from the disk now); any thread.
  void row_finished(std::size_t index, const std::string& output) { rows_.row_finished(index, output); }
  // Closes the record: "finished" or "cancelled", with the run's counts.
  void close(const std::string& status, const Json& summary);

 private:
  RunRecord(std::filesystem::path dir, std::string id, Json record);
  bool save();

  std::filesystem::path dir_;
  std::string id_;
  Json record_;
  RowLog rows_;
};

// A run as its files hold it: "interrupted" when it was left running by an engine that is gone (the
// record names its process id and when that process started, so a reused id is no live engine).
struct StoredRun {
  std::string id;
  std::string state;  // running, interrupted, finished, cancelled
  Json record;        // the whole "<id>.json"
  std::map<std::size_t, FinishedOutput> finished;  // by row index, as recorded
  std::size_t row_count() const;
};

// The run of an id in `dir`; nullopt when it is unknown or cannot be read.
std::optional<StoredRun> load_run(const std::filesystem::path& dir, const std::string& id);
// Every run in `dir`, newest first, at most `limit`. Runs beyond the newest `keep` are deleted.
std::vector<StoredRun> list_runs(const std::filesystem::path& dir, std::size_t limit, std::size_t keep = 50);
// For a resumed run, the output row `index` already has: the one it recorded while it is still that
// file, or the file at its planned name when the run wrote it after it started but was stopped before
// recording it. nullopt: the row is converted again.
std::optional<std::string> kept_output(const StoredRun& run, std::size_t index, const std::string& planned);
// The runs folder of an engine's module in the application data ("<data>/<module>/runs").
std::optional<std::filesystem::path> runs_dir(const std::string& module);
// {runId, state, createdAt, outputDir, total, finished} of a stored run, for the page.
Json run_summary(const StoredRun& run);
// Removes what runs cut off by a crash or a kill left half written in their output folders: the
// folders their records name, and there only temporary files (PendingOutput's names) of engines that
// are gone, by their process id, or of the interrupted runs' own engines (gone by their record, even
// when another process has taken the id since). For the runs dir of `module`; best effort.
void remove_leftovers_of_interrupted_runs(const std::string& module);
// The same for engines given by output folder: in each, PendingOutput's files of engines that are gone
// by their process id, and those named with one of the folder's ids (engines known gone by a record).
void remove_leftovers_of_engines(const std::map<std::filesystem::path, std::set<std::int64_t>>& folders);
// When process `pid` started (clock ticks after boot), or 0 when it is gone or dead: with the id it
// tells a process from a later one that took its id.
std::uint64_t process_start(pid_t pid);
// Whether the engine a record names ("pid" and "pidStart") still runs; this process's own records
// are not of a live other engine.
bool engine_alive(const Json& record);
// Deletes a run's files.
void delete_run(const std::filesystem::path& dir, const std::string& id);

}  // namespace sidecar
