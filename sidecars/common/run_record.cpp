/*
 * Stores each run as two files: <id>.json, the record rewritten whole on each save, and <id>.rows,
 * which gains one line per finished output. start or resume saves the record as "running",
 * row_finished appends while the work goes on, and close saves the final status. load_run joins
 * both files again and reports a "running" record whose engine is gone as "interrupted". The
 * listing, resume and clean-up functions build on that state. open_runs, guarded by open_mu, tells
 * this process's own runs from those of others.
 */
#include "run_record.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <fstream>
#include <random>
#include <map>
#include <set>
#include <sstream>

#include "app_data.hpp"
#include "path_tokens.hpp"
#include "pending_output.hpp"
#include "proc_stat.hpp"

namespace sidecar {

namespace fs = std::filesystem;

namespace {

std::int64_t stat_mtime_ns(const struct stat& st) {
  return static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
}

std::int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// The runs this process has open.
std::mutex open_mu;
// The RunRecord constructor adds an id and the destructor removes it. load_run needs this set
// because engine_alive answers false for this process's own pid.
std::set<std::string> open_runs;

fs::path record_path(const fs::path& dir, const std::string& id) { return dir / (id + ".json"); }
fs::path rows_path(const fs::path& dir, const std::string& id) { return dir / (id + ".rows"); }

// Gives nullopt alike for a file that can't be opened, text that doesn't parse and JSON that isn't
// an object.
std::optional<Json> read_json(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::stringstream text;
  text << in.rdbuf();
  Json j = from_stored_text(text.str());
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  return j;
}

}  // namespace

// When a process started (clock ticks after boot, from /proc), or 0 when it is gone or dead.
std::uint64_t process_start(pid_t pid) {
  // The 3rd field is the state (a dead process not yet reaped is gone too), the 22nd the start time.
  auto fields = proc_stat_fields(pid);
  if (fields.size() < 20 || fields[0] == "Z" || fields[0] == "X") return 0;
  // fields[0] is the 3rd field, so the 22nd sits at index 22 - 3 = 19; the size check above covers
  // it.
  return std::strtoull(fields[19].c_str(), nullptr, 10);
}

// Whether the engine a record names (its process id and start) still runs: a record left "running"
// by an engine that is gone is interrupted, whatever process took its id since.
bool engine_alive(const Json& record) {
  auto pid = record.value("pid", std::int64_t{0});
  // The start time guards against reused ids: if pid 500 was recorded with start 9000 and pid 500
  // now has start 12000, it is another process and the engine is gone. A record without either
  // value counts as not alive.
  auto start = record.value("pidStart", std::uint64_t{0});
  // This engine's own runs are the ones it has open.
  return pid > 0 && pid != ::getpid() && start > 0 && process_start(static_cast<pid_t>(pid)) == start;
}


std::string iso_now() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

// Size and modification time must both match to the nanosecond, so an output edited or replaced
// after it was logged no longer counts as finished.
bool FinishedOutput::still_there() const {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && static_cast<std::uint64_t>(st.st_size) == size && stat_mtime_ns(st) == mtime_ns;
}

std::optional<FinishedOutput> finished_output(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return FinishedOutput{path, static_cast<std::uint64_t>(st.st_size), stat_mtime_ns(st)};
}

bool written_since(const std::string& path, std::int64_t since_ns) {
  struct stat st {};
  // A record without a start time passes 0 here, which almost any file would satisfy, so 0 is
  // refused.
  return since_ns > 0 && ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && stat_mtime_ns(st) >= since_ns;
}

std::string new_run_id() {
  std::random_device rd;
  char buf[64];
  std::snprintf(buf, sizeof buf, "run-%lld-%08x", static_cast<long long>(std::time(nullptr)), rd());
  return buf;
}

// The id becomes part of a file name. Allowing only letters, digits and '-' keeps out '/' and '.',
// so the path can't lead out of the run folder. The least length of 5 is "run-" plus one
// character.
bool valid_run_id(const std::string& id) {
  if (id.size() < 5 || id.size() > 64 || id.rfind("run-", 0) != 0) return false;
  return std::all_of(id.begin(), id.end(), [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '-'; });
}

// --- RowLog -----------------------------------------------------------------------------------------

RowLog::RowLog(const fs::path& path) {
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  // Appending lets a resumed run keep the rows logged before it was cut off. If the open fails,
  // fd_ is negative and row_finished does nothing.
  fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600);
}

RowLog::~RowLog() {
  if (fd_ >= 0) ::close(fd_);
}

void RowLog::row_finished(std::size_t index, const std::string& output) {
  // Size and time are taken from the file as it is now, so the output must be complete under its
  // final name before this call. A missing output writes no line.
  auto file = finished_output(output);
  if (!file || fd_ < 0) return;
  std::string line = stored_text(Json{{"row", index}, {"path", file->path}, {"size", file->size}, {"mtimeNs", file->mtime_ns}}) + "\n";
  // Holding the lock over both the write and the flush keeps lines from different threads whole.
  std::lock_guard lock(mu_);
  // One write per line (O_APPEND), flushed before the next row is counted as done.
  if (write_all(fd_, line.data(), line.size()) == 0) ::fdatasync(fd_);
}

std::map<std::size_t, FinishedOutput> RowLog::read(const fs::path& path) {
  std::map<std::size_t, FinishedOutput> rows;
  std::ifstream in(path, std::ios::binary);
  for (std::string line; std::getline(in, line);) {
    Json j = from_stored_text(line);
    // A line cut short by a crash doesn't parse and is skipped, leaving the other rows usable.
    // When a row appears twice, the later line replaces the earlier one.
    if (j.is_discarded() || !j.is_object() || !j.contains("row") || !j["row"].is_number_unsigned() || !j.contains("path") || !j["path"].is_string())
      continue;
    rows[j["row"].get<std::size_t>()] = {j["path"].get<std::string>(), j.value("size", std::uint64_t{0}), j.value("mtimeNs", std::int64_t{0})};
  }
  return rows;
}

// --- RunRecord --------------------------------------------------------------------------------------

RunRecord::RunRecord(fs::path dir, std::string id, Json record)
    : dir_(std::move(dir)), id_(std::move(id)), record_(std::move(record)), rows_(rows_path(dir_, id_)) {
  // rows_ was opened from the members dir_ and id_, as the parameters had already been moved from;
  // both must therefore be declared before rows_.
  std::lock_guard lock(open_mu);
  open_runs.insert(id_);
}

RunRecord::~RunRecord() {
  std::lock_guard lock(open_mu);
  open_runs.erase(id_);
}

// write_file_durably returns a value on failure, so an empty result means saved.
bool RunRecord::save() { return !write_file_durably(record_path(dir_, id_), stored_text(record_)).has_value(); }

std::unique_ptr<RunRecord> RunRecord::start(const fs::path& dir, const std::string& id, Json request) {
  if (!valid_run_id(id)) return nullptr;
  Json record = {{"runId", id}, {"status", "running"}, {"createdAt", iso_now()}, {"startedNs", now_ns()}, {"pid", static_cast<std::int64_t>(::getpid())},
                 {"pidStart", process_start(::getpid())}, {"request", std::move(request)}};
  // Building the object first puts the id in open_runs before a "running" record reaches the disk,
  // so load_run in this process doesn't take the new run for an interrupted one. If the save
  // fails, the destructor takes the id out again.
  std::unique_ptr<RunRecord> run(new RunRecord(dir, id, std::move(record)));
  if (!run->save()) return nullptr;
  return run;
}

std::unique_ptr<RunRecord> RunRecord::resume(const fs::path& dir, const std::string& id, const std::string& attempt_id) {
  if (!valid_run_id(id)) return nullptr;
  // startedNs is left as stored, so kept_output still accepts files written during the first
  // attempt. Only the process fields, the status and the resume time change.
  auto record = read_json(record_path(dir, id));
  if (!record || !record->contains("request")) return nullptr;
  (*record)["status"] = "running";
  (*record)["resumedAt"] = iso_now();
  (*record)["pid"] = static_cast<std::int64_t>(::getpid());
  (*record)["pidStart"] = process_start(::getpid());
  // An empty attempt id keeps the one stored with the request.
  if (!attempt_id.empty()) (*record)["request"]["attemptId"] = attempt_id;
  std::unique_ptr<RunRecord> run(new RunRecord(dir, id, std::move(*record)));
  if (!run->save()) return nullptr;
  return run;
}

// The id stays in open_runs until the object is destroyed, but load_run looks there only for
// records still marked "running".
void RunRecord::close(const std::string& status, const Json& summary) {
  record_["status"] = status;
  record_["updatedAt"] = iso_now();
  record_["summary"] = summary;
  save();
}

// --- stored runs ------------------------------------------------------------------------------------

std::size_t StoredRun::row_count() const {
  // value() needs an object, which load_run has checked for request; missing or malformed rows
  // count as 0.
  const Json& rows = record.contains("request") ? record["request"].value("rows", Json::array()) : Json::array();
  return rows.is_array() ? rows.size() : 0;
}

std::optional<StoredRun> load_run(const fs::path& dir, const std::string& id) {
  if (!valid_run_id(id)) return std::nullopt;
  auto record = read_json(record_path(dir, id));
  if (!record || !record->contains("request") || !(*record)["request"].is_object()) return std::nullopt;
  // Braced initialisers run left to right, so the status is read before the record is moved away.
  StoredRun run{id, record->value("status", ""), std::move(*record), RowLog::read(rows_path(dir, id))};
  if (run.state == "running") {
    std::lock_guard lock(open_mu);
    // Only the returned state changes; the file on disk goes on saying "running".
    if (!open_runs.count(id) && !engine_alive(run.record)) run.state = "interrupted";
  }
  return run;
}

std::vector<StoredRun> list_runs(const fs::path& dir, std::size_t limit, std::size_t keep) {
  std::vector<StoredRun> runs;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    // Skips the .rows files; load_run then rejects names that aren't valid run ids.
    if (it->path().extension() != ".json") continue;
    if (auto run = load_run(dir, it->path().stem().string())) runs.push_back(std::move(*run));
  }
  // Newest first, which the pruning below relies on. A record without startedNs counts as 0 and
  // sorts last, so it is among the first to be deleted.
  std::sort(runs.begin(), runs.end(), [](const StoredRun& a, const StoredRun& b) {
    return a.record.value("startedNs", std::int64_t{0}) > b.record.value("startedNs", std::int64_t{0});
  });
  // Only the newest `keep` runs are kept (one still running stays).
  std::vector<StoredRun> kept;
  for (auto& run : runs) {
    // With keep 2 and runs A, B, C, D from newest to oldest, A and B stay, C stays if it is
    // running, and D is deleted if it isn't. Interrupted runs are deleted like finished ones.
    if (kept.size() >= keep && run.state != "running") delete_run(dir, run.id);
    else kept.push_back(std::move(run));
  }
  // limit shortens only the returned list; the runs cut off here stay on disk.
  if (kept.size() > limit) kept.resize(limit);
  return kept;
}

std::optional<std::string> kept_output(const StoredRun& run, std::size_t index, const std::string& planned) {
  auto at = run.finished.find(index);
  if (at != run.finished.end() && at->second.still_there()) return at->second.path;
  // Covers an engine stopped after writing the output but before logging its row: with no line for
  // the row, a planned file modified since the run started is accepted. A row that was logged but
  // whose file has since changed doesn't get this second chance and gives nullopt.
  if (at == run.finished.end() && written_since(planned, run.record.value("startedNs", std::int64_t{0}))) return planned;
  return std::nullopt;
}

std::optional<fs::path> runs_dir(const std::string& module) {
  auto data = app_data_dir();
  if (!data) return std::nullopt;
  return *data / module / "runs";
}

Json run_summary(const StoredRun& run) {
  std::size_t finished = 0;
  // Counts outputs that are still unchanged on disk, so the number can fall after a run if files
  // are deleted or edited.
  for (const auto& [index, file] : run.finished) finished += file.still_there() ? 1 : 0;
  const Json& request = run.record["request"];
  return {{"runId", run.id}, {"attemptId", request.value("attemptId", Json())}, {"state", run.state},
          {"createdAt", run.record.value("createdAt", "")}, {"updatedAt", run.record.value("updatedAt", "")},
          {"outputDir", request.value("outputDir", "")}, {"total", run.row_count()}, {"finished", finished},
          {"summary", run.record.value("summary", Json())}};
}

void remove_leftovers_of_engines(const std::map<fs::path, std::set<std::int64_t>>& folders) {
  for (const auto& [folder, pids] : folders) {
    // A relative folder would be resolved against this process's working directory, which needn't
    // be the one the run had.
    if (!folder.is_absolute()) continue;
    // Those of engines that are gone by their id, and those of the interrupted runs' own engines
    // (known gone by their record, even when another process has taken the id since).
    remove_leftovers(folder);
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
      std::string name = it->path().filename().string();
      if (!is_pending_output_name(name)) continue;
      bool theirs = false;
      // The closing '-' keeps pid 12 from matching ".part-123-". A pid of 0, from a record without
      // one, matches nothing.
      for (auto pid : pids) theirs = theirs || (pid > 0 && name.find(".part-" + std::to_string(pid) + "-") != std::string::npos);
      struct stat st {};
      // lstat doesn't follow links, so a symbolic link fails the S_ISREG test and stays, as do
      // files owned by another user.
      if (theirs && ::lstat(it->path().c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid()) fs::remove(it->path(), ec);
    }
  }
}

void remove_leftovers_of_interrupted_runs(const std::string& module) {
  auto dir = runs_dir(module);
  if (!dir) return;
  // Per folder, the engines (process ids) whose runs there were cut off.
  std::map<fs::path, std::set<std::int64_t>> folders;
  // Listing also deletes old runs beyond its default keep, and their folders are then not visited.
  for (const auto& run : list_runs(*dir, 1000)) {
    if (run.state != "interrupted") continue;
    std::int64_t pid = run.record.value("pid", std::int64_t{0});
    for (const auto& row : run.record["request"].value("rows", Json::array())) {
      if (!row.is_object()) continue;
      // The partial files are looked for beside the planned outputs, so the parent folder is
      // collected. The set merges the many rows of one run into a single pid per folder.
      if (row.contains("outputFile") && row["outputFile"].is_string()) folders[fs::path(row["outputFile"].get<std::string>()).parent_path()].insert(pid);
      if (row.contains("outputFiles") && row["outputFiles"].is_array())
        for (const auto& f : row["outputFiles"])
          if (f.is_string()) folders[fs::path(f.get<std::string>()).parent_path()].insert(pid);
    }
  }
  remove_leftovers_of_engines(folders);
}

void delete_run(const fs::path& dir, const std::string& id) {
  if (!valid_run_id(id)) return;
  std::error_code ec;
  // The record goes first: if only the second removal fails, the remaining .rows file isn't listed
  // as a run. Files already missing are no error.
  fs::remove(record_path(dir, id), ec);
  fs::remove(rows_path(dir, id), ec);
}

}  // namespace sidecar
