#include "organize/catalog.hpp"
#include "common/exit_hold.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>
#include <sqlite3.h>
#include <xxhash.h>

#include <array>
#include <atomic>
#include <bit>
#include <chrono>
#include <cstring>
#include <algorithm>
#include <map>
#include <future>
#include <set>
#include <tuple>
#include <vector>

#include "common/folder_walk.hpp"
#include "common/regular_file.hpp"
#include "common/sqlite.hpp"
#include "common/worker_pool.hpp"
#include "organize/keeper.hpp"
#include "organize/saved_copies.hpp"
#include "organize/path_tokens.hpp"
#include "vorn_generated/formats.hpp"

namespace organize {

using sidecar::CommandError;
using sidecar::Json;

namespace {

// The quick hash reads this much at each end of a file: a page, enough to tell apart nearly all files
// of one size, and little to read when most files share their size with another.
constexpr std::size_t kEdge = 4 * 1024;

std::int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

bool folder_exists(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string trim(const std::string& s) {
  std::size_t b = s.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return {};
  return s.substr(b, s.find_last_not_of(" \t\r\n") - b + 1);
}

std::string last_component(const std::string& path) {
  auto slash = path.find_last_of('/');
  std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  return name.empty() ? path : name;
}

// Whether the process that started a scan still runs (another sidecar may share the catalog).
bool process_alive(std::int64_t pid) { return pid > 0 && (::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM); }

}  // namespace

using Stmt = sidecar::sql::Statement;

std::string identity_key(const std::string& path) {
  std::string key = trim(path);
  for (auto& c : key)
    if (c == '\\') c = '/';
  while (key.size() > 1 && key.back() == '/') key.pop_back();
  bool drive = key.size() >= 2 && std::isalpha(static_cast<unsigned char>(key[0])) && key[1] == ':';
  if (drive || key.rfind("//", 0) == 0)
    for (auto& c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return key;
}

std::optional<std::string> quick_hash(const std::string& path, std::uint64_t size) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  XXH3_state_t* state = XXH3_createState();
  XXH3_64bits_reset(state);
  XXH3_64bits_update(state, &size, sizeof size);
  char buf[2 * kEdge];
  auto read_at = [&](std::uint64_t offset, std::size_t want) {
    std::size_t done = 0;
    while (done < want) {
      // A file up to twice the edge is read whole, in one read.
      ssize_t n = ::pread(fd, buf, std::min(want - done, sizeof buf), static_cast<off_t>(offset + done));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      XXH3_64bits_update(state, buf, static_cast<std::size_t>(n));
      done += static_cast<std::size_t>(n);
    }
    return true;
  };
  bool ok = size <= 2 * kEdge ? read_at(0, static_cast<std::size_t>(size))
                              : read_at(0, kEdge) && read_at(size - kEdge, kEdge);
  XXH64_hash_t h = XXH3_64bits_digest(state);
  XXH3_freeState(state);
  ::close(fd);
  if (!ok) return std::nullopt;
  char text[17];
  std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(h));
  return std::string(text);
}

std::optional<std::string> full_hash(const std::string& path, const sidecar::CancelToken* cancel) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
  XXH3_state_t* state = XXH3_createState();
  XXH3_128bits_reset(state);
  // One buffer per thread, made once and never cleared: filling a new one for every file cost more
  // than reading the file.
  constexpr std::size_t kBuffer = 1 << 20;
  thread_local std::unique_ptr<char[]> buf(new char[kBuffer]);
  bool ok = true;
  for (;;) {
    ssize_t n = ::read(fd, buf.get(), kBuffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 || (cancel && cancel->cancelled())) ok = false;
    if (n <= 0 || !ok) break;
    XXH3_128bits_update(state, buf.get(), static_cast<std::size_t>(n));
  }
  XXH128_hash_t h = XXH3_128bits_digest(state);
  XXH3_freeState(state);
  ::close(fd);
  if (!ok) return std::nullopt;
  char text[33];
  std::snprintf(text, sizeof text, "%016llx%016llx", static_cast<unsigned long long>(h.high64),
                static_cast<unsigned long long>(h.low64));
  return std::string(text);
}

namespace {

// The schema, one step per version; a catalog is brought forward step by step, each in a transaction.
const char* const kMigrations[] = {
    // 1: sources, indexed files with their quick hash, scan records.
    "CREATE TABLE IF NOT EXISTS roots(id TEXT PRIMARY KEY, label TEXT NOT NULL, root_path TEXT NOT NULL,"
    " registered_at INTEGER NOT NULL, last_seen_at INTEGER NOT NULL, file_count INTEGER NOT NULL DEFAULT 0,"
    " last_scan_at INTEGER);"
    "CREATE TABLE IF NOT EXISTS files(path TEXT PRIMARY KEY, root_id TEXT NOT NULL REFERENCES roots(id)"
    " ON DELETE CASCADE, size INTEGER NOT NULL, mtime_ns INTEGER NOT NULL, quick_hash TEXT NOT NULL,"
    " indexed_at INTEGER NOT NULL);"
    "CREATE INDEX IF NOT EXISTS files_root ON files(root_id);"
    "CREATE INDEX IF NOT EXISTS files_hash ON files(size, quick_hash);"
    "CREATE TABLE IF NOT EXISTS scans(id INTEGER PRIMARY KEY AUTOINCREMENT, root_paths TEXT NOT NULL,"
    " phase TEXT NOT NULL, status TEXT NOT NULL, files_seen INTEGER NOT NULL DEFAULT 0, last_dir TEXT,"
    " owner_pid INTEGER, started_at INTEGER NOT NULL, finished_at INTEGER);",
    // 2: file identity (device, inode), the full content hash, and duplicate groups set aside.
    "ALTER TABLE files ADD COLUMN device INTEGER NOT NULL DEFAULT 0;"
    "ALTER TABLE files ADD COLUMN inode INTEGER NOT NULL DEFAULT 0;"
    "ALTER TABLE files ADD COLUMN full_hash TEXT;"
    "CREATE INDEX files_full ON files(full_hash) WHERE full_hash IS NOT NULL;"
    "CREATE TABLE ignored_duplicates(full_hash TEXT PRIMARY KEY, reason TEXT, ignored_at INTEGER NOT NULL);",
    // 3: what the detectors learnt of a file (kept while it is unchanged), review findings, and the
    // files of the last scans (the rename scope).
    "CREATE TABLE facts(path TEXT NOT NULL, kind TEXT NOT NULL, size INTEGER NOT NULL, mtime_ns INTEGER NOT NULL,"
    " inode INTEGER NOT NULL, data TEXT NOT NULL, PRIMARY KEY(path, kind));"
    "CREATE TABLE findings(id INTEGER PRIMARY KEY AUTOINCREMENT, kind TEXT NOT NULL, source_path TEXT NOT NULL,"
    " destination_path TEXT, proposed_action TEXT NOT NULL, risk_level TEXT NOT NULL, keep_score REAL,"
    " reason TEXT NOT NULL, group_key TEXT, data TEXT NOT NULL, status TEXT NOT NULL DEFAULT 'open',"
    " created_at INTEGER NOT NULL);"
    "CREATE INDEX findings_open ON findings(status, kind, source_path);"
    "CREATE INDEX findings_path ON findings(source_path);"
    "CREATE TABLE review_files(path TEXT PRIMARY KEY, added_at INTEGER NOT NULL);",
    // 4: the inbox's count of open items by kind and action, read from the index alone.
    "CREATE INDEX findings_actions ON findings(status, kind, proposed_action);",
    // 5: what a rescan compares and the duplicate groups, read in order from indexes alone.
    "DROP INDEX files_root;"
    "CREATE INDEX files_root ON files(root_id, path, size, mtime_ns, device, inode);"
    "DROP INDEX files_full;"
    "CREATE INDEX files_full ON files(full_hash, path, size, mtime_ns, device, inode) WHERE full_hash IS NOT NULL;",
    // 6: the quick hash reads 4 KiB at each end (it read 64 KiB), and only files that share their size
    // with another have one (empty until then). Older quick hashes are read again where needed; a
    // rescan tells the files without one from the index alone.
    "UPDATE files SET quick_hash = '';"
    "DROP INDEX files_root;"
    "CREATE INDEX files_root ON files(root_id, path, size, mtime_ns, device, inode, quick_hash);",
    // 7: folders Save files filled, indexed to be found by a search but no source of the user's.
    "ALTER TABLE roots ADD COLUMN saved_collection INTEGER NOT NULL DEFAULT 0;",
};
constexpr int kSchemaVersion = static_cast<int>(sizeof kMigrations / sizeof kMigrations[0]);

// A catalog file SQLite does not recognise as a database, or finds damaged.
struct DamagedCatalog {
  std::string why;
};

void prepare(sidecar::sql::Database& db, const char* sql) {
  std::string why = db.try_exec(sql);
  if (why.empty()) return;
  int code = sqlite3_errcode(db.handle()) & 0xff;
  if (code == SQLITE_NOTADB || code == SQLITE_CORRUPT) throw DamagedCatalog{why};
  throw CommandError{"The catalog could not be prepared: " + why};
}

std::unique_ptr<sidecar::sql::Database> open_current(const std::filesystem::path& file) {
  auto db = std::make_unique<sidecar::sql::Database>(file, "Catalog");
  prepare(*db, "PRAGMA journal_mode=WAL");
  // In WAL mode a commit then waits for no flush: a power cut may lose the last commits, never the
  // database. What the catalog holds can be learnt again; applies keep their own flushed journals.
  prepare(*db, "PRAGMA synchronous=NORMAL");
  // Reads of a large catalog go through the page cache of the system (mapped), not a copy per page.
  prepare(*db, "PRAGMA mmap_size=1073741824");
  prepare(*db, "PRAGMA cache_size=-32768");
  prepare(*db, "PRAGMA foreign_keys=ON");
  std::int64_t version;
  {
    sidecar::sql::Statement q(*db, "PRAGMA user_version");
    q.step();
    version = q.integer(0);
  }
  if (version > kSchemaVersion)
    throw CommandError{"The catalog was written by a newer version of Vorn Suite (format " + std::to_string(version) +
                       "; this version reads up to " + std::to_string(kSchemaVersion) + ")."};
  for (auto v = version; v < kSchemaVersion; ++v) {
    prepare(*db, "BEGIN IMMEDIATE");
    std::string why = db->try_exec(kMigrations[v]);
    if (why.empty()) why = db->try_exec(("PRAGMA user_version = " + std::to_string(v + 1)).c_str());
    if (!why.empty()) {
      db->try_exec("ROLLBACK");
      throw CommandError{"The catalog could not be brought up to date: " + why};
    }
    prepare(*db, "COMMIT");
  }
  return db;
}

}  // namespace

Catalog::Catalog(const std::filesystem::path& file) : file_(file) {
  try {
    db_ = open_current(file_);
    watch_files();
    return;
  } catch (const DamagedCatalog& damaged) {
    db_.reset();
    // Keep the damaged file (and its log) beside the new one, never delete it.
    std::string aside = file_.string() + ".damaged-" + std::to_string(now_ms());
    std::error_code ec;
    std::filesystem::rename(file_, aside, ec);
    if (ec) throw CommandError{"The catalog file is damaged (" + damaged.why + ") and could not be moved aside: " + ec.message()};
    for (const char* side : {"-wal", "-shm"}) std::filesystem::rename(file_.string() + side, aside + side, ec);
    notice_ = "The catalog file was damaged (" + damaged.why + "). It was moved to " + aside +
              " and a new, empty catalog was started; index your sources again to fill it.";
    std::fprintf(stderr, "[vorn-organize-sidecar] %s\n", notice_.c_str());
  }
  try {
    db_ = open_current(file_);
  } catch (const DamagedCatalog& again) {
    throw CommandError{"The catalog could not be started: " + again.why};
  }
  watch_files();
}

Catalog::~Catalog() { wait_after_answers(); }

void Catalog::watch_files() {
  // Every row this connection writes to the files (or a root deleted with its files) moves the count on.
  sqlite3_update_hook(
      db_->handle(),
      [](void* self, int op, const char*, const char* table, sqlite3_int64) {
        auto* catalog = static_cast<Catalog*>(self);
        if (std::strcmp(table, "files") == 0 || (op == SQLITE_DELETE && std::strcmp(table, "roots") == 0))
          ++catalog->file_writes_;
        // What the duplicate groups are made of: the files, the media headers that choose the copy to
        // keep, and the groups set aside.
        if (std::strcmp(table, "files") == 0 || std::strcmp(table, "facts") == 0 ||
            (op == SQLITE_DELETE && std::strcmp(table, "roots") == 0) || std::strcmp(table, "ignored_duplicates") == 0)
          ++catalog->group_writes_;
      },
      this);
}

std::int64_t Catalog::data_version() {
  Stmt q(*db_, "PRAGMA data_version");
  q.step();
  return q.integer(0);
}

void Catalog::exec(const char* sql) {
  std::string why = db_->try_exec(sql);
  if (!why.empty()) throw CommandError{"The catalog could not be prepared: " + why};
}

Json Catalog::root_by_id(const std::string& id) {
  Stmt q(*db_, "SELECT id, label, root_path, registered_at, last_seen_at, file_count, last_scan_at FROM roots WHERE id = ?");
  q.bind(1, id);
  if (!q.step()) return nullptr;
  Json root = {{"id", q.text(0)},        {"label", q.text(1)},        {"rootPath", q.text(2)},
               {"registeredAt", q.integer(3)}, {"lastSeenAt", q.integer(4)}, {"fileCount", q.integer(5)},
               {"online", folder_exists(q.text(2))}};
  root["lastScanAt"] = q.is_null(6) ? Json() : Json(q.integer(6));
  return root;
}

Json Catalog::list_roots() {
  std::lock_guard lock(mu_);
  Stmt q(*db_, "SELECT id FROM roots WHERE saved_collection = 0 ORDER BY label COLLATE NOCASE, id");
  Json roots = Json::array();
  std::vector<std::string> ids;
  while (q.step()) ids.push_back(q.text(0));
  for (const auto& id : ids) roots.push_back(root_by_id(id));
  return {{"roots", roots}};
}

namespace {

// How many files have each size (sizes above 0), in one open-addressed table: a rescan counts the
// sizes of every file it walks, and a node a size cost more than the rest of matching the file.
class SizeCounts {
 public:
  explicit SizeCounts(std::size_t files) : slots_(std::bit_ceil(std::max<std::size_t>(16, files * 2))) {}
  void add(std::uint64_t size) {
    auto& slot = slots_[at(size)];
    slot.first = size;
    slot.second = std::min<std::uint32_t>(slot.second + 1, 2);
  }
  bool shared(std::uint64_t size) const { return slots_[at(size)].second > 1; }

 private:
  std::size_t at(std::uint64_t size) const {
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t i = (size * 0x9E3779B97F4A7C15ULL) >> 24 & mask;; i = (i + 1) & mask)
      if (slots_[i].first == size || slots_[i].first == 0) return i;
  }
  std::vector<std::pair<std::uint64_t, std::uint32_t>> slots_;  // (size, files up to 2); size 0 is free
};

// Logs the failure being handled of work done after its answer left (no one is left to tell).
void log_late_failure(const char* what) {
  std::string why = "unknown failure";
  try {
    throw;
  } catch (const CommandError& e) {
    why = e.message;
  } catch (const std::exception& e) {
    why = e.what();
  } catch (...) {
  }
  std::fprintf(stderr, "[vorn-organize-sidecar] %s: %s\n", what, why.c_str());
}

// The key a source is stored under; refuses a path that is not absolute.
std::string source_key(const std::string& root_path) {
  std::string id = identity_key(root_path);
  if (id.empty() || (id.front() != '/' && !(id.size() >= 2 && id[1] == ':')))
    throw CommandError{"A catalog source must be an absolute folder path: " + root_path};
  return id;
}

}  // namespace

void Catalog::after_answer(std::function<void()> work) {
  std::lock_guard lock(after_answer_mu_);
  // The engine does not end in the middle of these writes, even once its input has closed.
  auto hold = std::make_shared<sidecar::ExitHold>();
  after_answer_ = std::async(std::launch::async, [before = after_answer_, work = std::move(work), hold] {
                    if (before.valid()) before.wait();
                    try {
                      work();
                    } catch (...) {
                      log_late_failure("Work after a scan's answer failed");
                    }
                  }).share();
}

void Catalog::wait_after_answers() {
  std::shared_future<void> last;
  {
    std::lock_guard lock(after_answer_mu_);
    last = after_answer_;
  }
  if (last.valid()) last.wait();
}

std::string Catalog::ensure_root(const std::string& root_path) {
  std::string id = source_key(root_path);
  Stmt q(*db_, "INSERT INTO roots(id, label, root_path, registered_at, last_seen_at) VALUES(?, ?, ?, ?, ?)"
              " ON CONFLICT(id) DO NOTHING");
  std::int64_t now = now_ms();
  q.bind(1, id).bind(2, last_component(id)).bind(3, trim(root_path)).bind(4, now).bind(5, now).step();
  return id;
}

Json Catalog::register_root(const std::string& root_path, const std::optional<std::string>& label) {
  std::lock_guard lock(mu_);
  std::string id = ensure_root(root_path);
  // A saved collection the user adds is a source from now on (its saved copies stay protected).
  Stmt(*db_, "UPDATE roots SET saved_collection = 0 WHERE id = ?").bind(1, id).step();
  if (label) {
    std::string name = trim(*label);
    if (name.empty()) throw CommandError{"A source name cannot be empty."};
    Stmt q(*db_, "UPDATE roots SET label = ? WHERE id = ?");
    q.bind(1, name).bind(2, id).step();
  }
  return {{"root", root_by_id(id)}};
}

Json Catalog::add_saved_collection(const std::string& root_path) {
  std::lock_guard lock(mu_);
  std::string id = source_key(root_path);
  std::int64_t now = now_ms();
  Stmt(*db_, "INSERT INTO roots(id, label, root_path, registered_at, last_seen_at, saved_collection) VALUES(?, ?, ?, ?, ?, 1)"
             " ON CONFLICT(id) DO NOTHING")
      .bind(1, id)
      .bind(2, last_component(id))
      .bind(3, trim(root_path))
      .bind(4, now)
      .bind(5, now)
      .step();
  return {{"root", root_by_id(id)}};
}

bool Catalog::remove_root(const std::string& root_path) {
  ++writes_asked_;
  std::lock_guard lock(mu_);
  std::string key = identity_key(root_path);
  Stmt q(*db_, "DELETE FROM roots WHERE id = ?");
  q.bind(1, key).step();
  bool removed = db_->changes() > 0;
  if (removed && !key.empty()) {
    // Its review items and rename scope go with it (its indexed files went by the cascade).
    std::string from = key == "/" ? "/" : key + "/", to = key == "/" ? "0" : key + "0";
    Stmt findings(*db_, "DELETE FROM findings WHERE status = 'open' AND (source_path = ?1 OR (source_path >= ?2 AND source_path < ?3))");
    findings.bind(1, key).bind(2, from).bind(3, to).step();
    Stmt files(*db_, "DELETE FROM review_files WHERE path = ?1 OR (path >= ?2 AND path < ?3)");
    files.bind(1, key).bind(2, from).bind(3, to).step();
  }
  return removed;
}

Json Catalog::touch_scan(const std::string& root_path, std::int64_t file_count) {
  std::lock_guard lock(mu_);
  std::string id = ensure_root(root_path);
  Stmt q(*db_, "UPDATE roots SET file_count = ?, last_seen_at = ?, last_scan_at = ? WHERE id = ?");
  std::int64_t now = now_ms();
  q.bind(1, file_count).bind(2, now).bind(3, now).bind(4, id).step();
  return {{"root", root_by_id(id)}};
}

Json Catalog::list_scans(bool resumable_only) {
  std::lock_guard lock(mu_);
  Stmt q(*db_, "SELECT id, root_paths, files_seen, last_dir, phase, status, owner_pid FROM scans"
              " WHERE status IN ('running', 'interrupted', 'complete', 'cancelled') ORDER BY id DESC LIMIT 200");
  Json scans = Json::array();
  while (q.step()) {
    std::string status = q.text(5);
    bool interrupted = status == "interrupted" || (status == "running" && !process_alive(q.integer(6)));
    if (resumable_only && !interrupted) continue;
    Json roots = tokens_in(Json::parse(q.text(1), nullptr, false));
    scans.push_back({{"id", q.integer(0)},
                     {"rootPaths", roots.is_array() ? roots : Json::array()},
                     {"filesSeen", q.integer(2)},
                     {"lastDir", q.is_null(3) ? Json() : Json(q.text(3))},
                     {"phase", q.text(4)},
                     {"status", interrupted ? "interrupted" : status}});
  }
  return {{"scans", scans}};
}

bool Catalog::dismiss_scan(std::int64_t scan_id) {
  std::lock_guard lock(mu_);
  Stmt q(*db_, "UPDATE scans SET status = 'dismissed' WHERE id = ? AND status <> 'dismissed'");
  q.bind(1, scan_id).step();
  return db_->changes() > 0;
}

void ScanProgress::emit(const std::string& phase, double share, std::size_t done, std::size_t total, std::size_t seen,
                        const std::string& message) const {
  auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start_).count();
  ctx_.emit("scan-progress", {{"phase", phase}, {"progress", std::min(1.0, std::max(0.0, share))}, {"done", done},
                              {"total", total}, {"filesSeen", seen}, {"message", message}, {"elapsedMs", elapsed}});
}

void ScanProgress::operator()(const std::string& phase, std::size_t done, std::size_t total, std::size_t seen,
                              const std::string& message) const {
  emit(phase, total == 0 ? 0.0 : static_cast<double>(done) / static_cast<double>(total), done, total, seen, message);
}

void ScanProgress::finished(const std::string& phase, std::size_t seen, const std::string& message) const {
  emit(phase, 1.0, seen, seen, seen, message);
}

// What is kept of a first walk for the duplicate analysis after it: the files with their quick hashes,
// and, once its rows are in, the state of the catalog they left. An analysis that ends before that
// leaves the storing of its hashes to the writer, which still holds the catalog then.
// The rows of some sources as the catalog holds them (the path, then the quick hash and, when read,
// the full hash in `text`), in path order, with the state of the catalog they were read at.
struct Catalog::KnownRows {
  struct Row {
    std::size_t at;
    std::uint32_t path_size, quick_size, full_size;
    std::array<std::int64_t, 4> identity;  // size, mtime, device, inode
    bool seen = false;
  };
  std::string text;
  std::vector<Row> rows;
  std::vector<std::string> ids;  // of the sources, in order
  std::pair<std::uint64_t, std::int64_t> state;
  // Every row whose size another row of these sources shares has its quick hash: the same files
  // walked again need no sizes counted.
  bool sizes_settled = false;
};

struct Catalog::FirstWalk {
  std::vector<sidecar::WalkedFile> files;
  std::vector<std::optional<std::string>> quick;
  std::uint64_t asked = 0;  // writes_asked_ when the walk answered
  std::mutex mu;
  bool closed = false;  // the rows are in (or failed); then `written` holds the state they left
  std::optional<std::pair<std::uint64_t, std::int64_t>> written;
  std::function<void()> then;  // run by the writer, still holding the catalog
};

Json Catalog::index_walk(const Json& payload, sidecar::CommandContext& ctx) {
  ScanProgress progress(ctx);
  // The rows of a first walk before are in before this walk starts.
  if (writing_.valid()) writing_.wait();
  // The walk runs on a thread of its own, so that a first walk can answer once its hashes are read
  // while its rows go in.
  auto answer = std::make_shared<std::promise<IndexRun>>();
  auto answered = std::make_shared<std::atomic<bool>>(false);
  auto figures = answer->get_future();
  // The engine does not end in the middle of these writes, even once its input has closed.
  writing_ = std::async(std::launch::async, [this, &payload, &ctx, &progress, answer, answered, hold = std::make_shared<sidecar::ExitHold>()] {
    try {
      auto run = index_files(payload, ctx, progress, "catalog-index", "catalog-index", false, [&](const IndexRun& early) {
        answered->store(true);
        answer->set_value(early);
      });
      if (!answered->load()) answer->set_value(std::move(run));
    } catch (...) {
      if (!answered->load()) answer->set_exception(std::current_exception());
      else log_late_failure("The indexed files could not all be written to the catalog");
    }
  });
  IndexRun run = figures.get();
  progress.finished("done", run.indexed, run.cancelled ? "Scan cancelled" : "Indexed " + std::to_string(run.indexed) + " files");
  return {{"scanId", run.scan_id},       {"cancelled", run.cancelled}, {"truncated", run.truncated},
          {"filesIndexed", run.indexed}, {"filesIndexedByRoot", run.per_root}, {"warnings", run.warnings}};
}

void Catalog::finish_scan(std::int64_t scan_id, bool cancelled, std::size_t seen, const std::string& last_dir,
                          const std::string& phase) {
  std::lock_guard lock(mu_);
  close_scan(scan_id, cancelled, seen, last_dir, phase);
}

void Catalog::close_scan(std::int64_t scan_id, bool cancelled, std::size_t seen, const std::string& last_dir,
                         const std::string& phase) {
  Stmt fin(*db_, "UPDATE scans SET status = ?, phase = ?, files_seen = ?, last_dir = ?, finished_at = ? WHERE id = ?");
  fin.bind(1, std::string(cancelled ? "interrupted" : "complete")).bind(2, phase).bind(3, static_cast<std::int64_t>(seen));
  if (last_dir.empty()) fin.bind_null(4);
  else fin.bind(4, last_dir);
  fin.bind(5, now_ms()).bind(6, scan_id).step();
}

void Catalog::set_scan_phase(std::int64_t scan_id, const std::string& phase) {
  std::lock_guard lock(mu_);
  Stmt q(*db_, "UPDATE scans SET phase = ? WHERE id = ?");
  q.bind(1, phase).bind(2, scan_id).step();
}

Catalog::IndexRun Catalog::index_files(const Json& payload, sidecar::CommandContext& ctx, const ScanProgress& progress,
                                       const std::string& record_phase, const char* hash_phase, bool keep_files,
                                       const std::function<void(const IndexRun&)>& early) {
  ++writes_asked_;
  {
    std::lock_guard lock(first_walk_mu_);
    first_walk_.reset();
  }
  auto paths = sidecar::string_list(payload, "paths", true);
  if (paths.empty()) throw CommandError{"Choose at least one source to index."};
  bool recursive = sidecar::optional_bool(payload, "recursive", true);
  auto max_files = sidecar::optional_int(payload, "maxFiles", 100000, 1, 5000000);
  bool all_files = sidecar::optional_bool(payload, "includeAllFiles", false);
  auto extension_list = sidecar::string_list(payload, "extensions", false);
  bool skip_junk = sidecar::optional_bool(payload, "skipJunkDirectories", true);
  auto continue_id = sidecar::optional_int(payload, "continueScanId", -1, 0, INT64_MAX);
  std::set<std::string> extensions;
  for (auto e : extension_list) {
    while (!e.empty() && e.front() == '.') e.erase(0, 1);
    for (auto& c : e) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (!e.empty()) extensions.insert(e);
  }
  if (!all_files && extensions.empty())
    throw CommandError{"Select at least one extension, or turn on Include every file."};

  std::map<std::string, std::string> root_ids;  // given path -> root id
  std::int64_t scan_id = 0;
  // The sources and the scan record are written, and what the catalog holds read, while the folders
  // are walked (below).
  for (const auto& p : paths) source_key(p);
  auto record = [&] {
    exec("BEGIN IMMEDIATE");
    try {
      for (const auto& p : paths) root_ids[p] = ensure_root(p);
      if (continue_id >= 0) {
        Stmt done(*db_, "UPDATE scans SET status = 'superseded' WHERE id = ?");
        done.bind(1, continue_id).step();
      }
      Stmt q(*db_, "INSERT INTO scans(root_paths, phase, status, owner_pid, started_at) VALUES(?, ?, 'running', ?, ?)");
      q.bind(1, sidecar::dump(tokens_out(Json(paths)))).bind(2, record_phase).bind(3, static_cast<std::int64_t>(::getpid())).bind(4, now_ms()).step();
      scan_id = db_->last_insert_id();
      exec("COMMIT");
    } catch (...) {
      db_->try_exec("ROLLBACK");
      throw;
    }
  };

  // While folders are listed the files found are counted, their total is not known.
  progress("search", 0, 0, 0, "Walking folders");
  sidecar::WalkOptions walk;
  walk.recursive = recursive;
  walk.max_files = static_cast<std::size_t>(max_files);
  walk.skip_junk = skip_junk;
  walk.cancel = &ctx.cancel_token();
  if (!all_files) walk.accept = [&](const std::string& ext) { return extensions.count(ext) != 0; };
  // A few progress events a second are enough for the page, however fast the folders are listed.
  auto last_walk_report = std::chrono::steady_clock::now();
  walk.progress = [&](std::size_t found, const std::string& dir) {
    auto now = std::chrono::steady_clock::now();
    if (now - last_walk_report < std::chrono::milliseconds(100)) return;
    last_walk_report = now;
    progress("search", found, 0, found, dir);
  };
  // What the catalog already holds for these roots, read while the folders are walked and sorted by
  // path like the walk's list, so that the two are matched in one pass: unchanged files keep their
  // hash. A file is read again only when its size, modification time or identity (device, inode)
  // changed. The texts of all rows share one buffer. After a whole walk the rows stay in memory for
  // the next walk of the same sources, as long as nothing is written to the files meanwhile.
  using Known = KnownRows::Row;
  auto rows = std::make_shared<KnownRows>();
  std::string& known_text = rows->text;
  std::vector<Known>& known = rows->rows;
  auto text_of = [&](std::size_t at, std::uint32_t size) { return std::string_view(known_text).substr(at, size); };
  auto path_of = [&](const Known& k) { return text_of(k.at, k.path_size); };
  bool catalog_was_empty = false;  // no file indexed under any source
  bool counts_stand = true;  // the sources' file counts are their rows' counts
  auto reading = std::async(std::launch::async, [&] {
    {
      std::lock_guard lock(mu_);
      record();
      {
        Stmt any(*db_, "SELECT EXISTS(SELECT 1 FROM files)");
        catalog_was_empty = any.step() && any.integer(0) == 0;
      }
      std::vector<std::string> ids;
      for (const auto& [given, id] : root_ids) ids.push_back(id);
      if (!keep_files && known_rows_ && known_rows_->ids == ids &&
          known_rows_->state == std::make_pair(file_writes_.load(), data_version())) {
        *rows = std::move(*known_rows_);
        known_rows_.reset();
        return;
      }
      known_rows_.reset();
      rows->ids = std::move(ids);
      Stmt q(*db_, keep_files ? "SELECT path, size, mtime_ns, device, inode, quick_hash, full_hash FROM files WHERE root_id = ? ORDER BY path"
                              : "SELECT path, size, mtime_ns, device, inode, quick_hash FROM files WHERE root_id = ? ORDER BY path");
      // Room for every row at once: the buffers are large, and each regrowth would copy them again.
      Stmt counted(*db_, "SELECT COALESCE(SUM(file_count), 0), COALESCE(SUM(file_count * length(id)), 0) FROM roots WHERE id = ?");
      std::map<std::string, std::int64_t> stored_counts;
      for (const auto& [given, id] : root_ids) {
        counted.reset();
        counted.bind(1, id).step();
        stored_counts[id] = counted.integer(0);
        known.reserve(known.size() + static_cast<std::size_t>(counted.integer(0)));
        // Paths are a little longer than their root; hashes add 48 characters when they are read.
        known_text.reserve(known_text.size() + static_cast<std::size_t>(counted.integer(1)) +
                           static_cast<std::size_t>(counted.integer(0)) * (keep_files ? 80 : 48));
      }
      for (const auto& [given, id] : root_ids) {
        q.reset();
        q.bind(1, id);
        const std::size_t before = known.size();
        while (q.step()) {
          Known k{known_text.size(), 0, 0, 0, {q.integer(1), q.integer(2), q.integer(3), q.integer(4)}, false};
          auto add = [&](std::string_view text) {
            known_text += text;
            return static_cast<std::uint32_t>(text.size());
          };
          k.path_size = add(q.text_view(0));
          k.quick_size = add(q.text_view(5));
          if (keep_files) k.full_size = add(q.text_view(6));
          known.push_back(k);
        }
        // (A source given twice is read twice; its count is then not taken as standing.)
        counts_stand = counts_stand && static_cast<std::int64_t>(known.size() - before) == stored_counts[id];
      }
    }
    // Rows come in path order from the index, root by root.
    auto by_path = [&](const Known& a, const Known& b) { return path_of(a) < path_of(b); };
    if (!std::is_sorted(known.begin(), known.end(), by_path)) std::sort(known.begin(), known.end(), by_path);
  });
  auto found = sidecar::walk_paths(paths, walk);
  // Under a filter of extensions, a file of an extension other files share comes in only when its
  // first bytes make it media: a ".ts" recording, not a ".ts" program source.
  if (!all_files)
    std::erase_if(found.files, [](const sidecar::WalkedFile& f) {
      const std::string ext = sidecar::lower_extension(f.path);
      if (!vorn::formats::judged_by_content(ext)) return false;
      const std::string head = sidecar::file_head(f.path, vorn::formats::kContentHeadBytes);
      return vorn::formats::media_kind_of_content(ext, reinterpret_cast<const unsigned char*>(head.data()), head.size()).empty();
    });
  reading.get();
  // A walk into an empty catalog can answer before its rows are in, and its files stand for the
  // catalog in the duplicate analysis after it.
  const bool first_walk = early && !keep_files && catalog_was_empty;
  // A scan that keeps its files answers with them once every quick hash is read, and writes the rows
  // after that (its next steps need no rows, and whatever takes the catalog after its answer waits
  // for them).
  const bool scan_early = early && keep_files;
  auto kept = std::make_shared<FirstWalk>();
  kept->files = std::move(found.files);
  auto& files = kept->files;
  // Only a file that shares its size with another can be a copy: the others are indexed without a
  // quick hash, read once another file of their size turns up (here, or in the duplicate analysis).
  std::vector<std::size_t> todo;
  std::vector<char> changed(files.size(), 0);  // per file: 0 unchanged, else see below
  std::vector<Known*> prior(files.size(), nullptr);
  std::atomic<bool> any_changed{false};
  // Matched in shares on the pool, each from where its first path falls among the known rows.
  sidecar::run_shares(files.size(), 16384, [&](std::size_t begin, std::size_t end) {
    auto next = std::lower_bound(known.begin(), known.end(), std::string_view(files[begin].path),
                                 [&](const Known& k, std::string_view path) { return path_of(k) < path; });
    bool changes = false;
    for (std::size_t i = begin; i < end; ++i) {
      const auto& f = files[i];
      std::string_view path = f.path;
      while (next != known.end() && path_of(*next) < path) ++next;
      if (next != known.end() && path_of(*next) == path) {
        next->seen = true;
        prior[i] = &*next;
      }
      bool same = prior[i] && prior[i]->identity == std::array<std::int64_t, 4>{static_cast<std::int64_t>(f.size), f.mtime_ns,
                                                                                  static_cast<std::int64_t>(f.device),
                                                                                  static_cast<std::int64_t>(f.inode)};
      // Until the sizes are counted: 4 unchanged without a quick hash, 5 new or changed.
      if (!same) changed[i] = 5, changes = true;
      else if (prior[i]->quick_size == 0) changed[i] = 4;
    }
    if (changes) any_changed = true;
  });
  // The same files as the rows, each unchanged, where every shared size had its quick hash: so it
  // stays. Otherwise the sizes are counted. An unchanged file is read only when it lacks the quick
  // hash that its size now needs.
  // 1: written with its quick hash, 2: written without one, 3: unchanged, its quick hash added
  if (!any_changed && known.size() == files.size() && rows->sizes_settled) {
    std::replace(changed.begin(), changed.end(), char{4}, char{0});
  } else {
    SizeCounts of_size(files.size());
    for (const auto& f : files)
      if (f.size > 0) of_size.add(f.size);
    for (std::size_t i = 0; i < files.size(); ++i) {
      if (!changed[i]) continue;
      const bool shares = files[i].size > 0 && of_size.shared(files[i].size);
      changed[i] = changed[i] == 5 ? (shares ? 1 : 2) : (shares ? 3 : 0);
    }
  }
  for (std::size_t i = 0; i < files.size(); ++i)
    if (changed[i] == 1 || changed[i] == 3) todo.push_back(i);
  kept->quick.resize(files.size());
  auto& hashes = kept->quick;
  std::atomic<std::size_t> done{0};
  std::mutex report_mu;
  std::size_t total = files.size();
  progress(hash_phase, 0, todo.size(), total, "Indexing " + std::to_string(total) + " files");

  // Write what was indexed, also when cancelled: the next walk continues from it. The rows are written
  // in path order, a block at a time, while the quick hashes are read on the worker pool.
  std::map<std::string, std::int64_t> by_root;
  std::size_t indexed = 0;
  IndexRun run;
  if (keep_files) run.files.reserve(files.size());
  const std::int64_t now = now_ms();
  std::int64_t* root_count = nullptr;  // files sorted by path mostly come root by root
  sidecar::RootName counted_root;
  std::size_t written = 0;  // files before this one are in the catalog
  bool left_unhashed = false;  // a file whose size is shared was written without its quick hash
  // Rows go in as soon as their hashes are read, in transactions of up to `kBlock` rows (each commit
  // writes every page the block touched, the size index's all over the table). The catalog is held
  // while a transaction is open; a first walk holds it from now until its rows are in, as it answers
  // before that and whatever comes after the answer must find them.
  constexpr std::size_t kBlock = 32768;
  std::unique_lock<std::mutex> held(mu_, std::defer_lock);
  bool open = false;  // a transaction
  struct RollBackOpen {  // a transaction left open by a failure
    bool& open;
    sidecar::sql::Database& db;
    ~RollBackOpen() {
      if (open) db.try_exec("ROLLBACK");
    }
  } roll_back_open{open, *db_};
  // However a first walk ends, an analysis waiting for its rows is told.
  struct CloseFirstWalk {
    std::shared_ptr<FirstWalk> walk;  // its own hold: the walk's list is let go of on the pool
    ~CloseFirstWalk() {
      if (!walk) return;
      std::lock_guard lock(walk->mu);
      walk->closed = true;
      walk->then = nullptr;
    }
  } close_first_walk{first_walk ? kept : nullptr};
  if (first_walk) held.lock();
  std::size_t open_rows = 0;  // rows written in the open transaction
  auto begin = [&] {
    if (!held.owns_lock()) held.lock();
    if (open) return;
    exec("BEGIN IMMEDIATE");
    open = true;
  };
  auto commit = [&] {
    if (!open) return;
    exec("COMMIT");
    open = false;
    open_rows = 0;
    if (!first_walk) held.unlock();
  };
  auto write_until = [&](std::size_t end) {
    if (written >= end) return;
    begin();
    {
      // A changed file loses its full hash: the duplicate analysis reads it again.
      Stmt up(*db_, "INSERT INTO files(path, root_id, size, mtime_ns, quick_hash, indexed_at, device, inode)"
                    " VALUES(?, ?, ?, ?, ?, ?, ?, ?) ON CONFLICT(path) DO UPDATE SET root_id = excluded.root_id,"
                    " size = excluded.size, mtime_ns = excluded.mtime_ns, quick_hash = excluded.quick_hash,"
                    " indexed_at = excluded.indexed_at, device = excluded.device, inode = excluded.inode, full_hash = NULL");
      // A file the catalog does not hold yet is added by a plain insert. The upsert above, with the
      // foreign key to its root checked, makes SQLite copy every page it touches to a statement
      // journal first: about 16 KiB written a row, a gigabyte for a first scan of 100,000 files.
      // Only a path already indexed under another source (nested sources) takes the upsert.
      Stmt add(*db_, "INSERT INTO files(path, root_id, size, mtime_ns, quick_hash, indexed_at, device, inode)"
                     " VALUES(?, ?, ?, ?, ?, ?, ?, ?) ON CONFLICT(path) DO NOTHING");
      Stmt add_quick(*db_, "UPDATE files SET quick_hash = ? WHERE path = ?");
      for (std::size_t i = written; i < end; ++i) {
        auto& f = files[i];
        if (changed[i] == 1 && !hashes[i]) {  // not reached before the cancel, or unreadable
          left_unhashed = true;
          continue;
        }
        if (changed[i] == 3 && !hashes[i]) {  // stays as it was
          changed[i] = 0;
          left_unhashed = true;
        }
        if (changed[i]) counts_stand = false;
        if (changed[i] == 3) {
          add_quick.reset();
          add_quick.bind(1, *hashes[i]).bind(2, f.path).step();
        } else if (changed[i]) {
          auto write = [&](Stmt& q) {
            q.reset();
            q.bind(1, f.path).bind(2, root_ids.count(f.root) ? root_ids[f.root] : identity_key(f.root))
                .bind(3, static_cast<std::int64_t>(f.size)).bind(4, f.mtime_ns).bind(5, hashes[i] ? *hashes[i] : std::string()).bind(6, now)
                .bind(7, static_cast<std::int64_t>(f.device)).bind(8, static_cast<std::int64_t>(f.inode));
            q.step();
          };
          if (prior[i]) write(up);
          else {
            write(add);
            if (db_->changes() == 0) write(up);
          }
        }
        ++indexed;
        if (!root_count || counted_root != f.root) {
          root_count = &by_root[f.root];
          counted_root = f.root;
        }
        ++*root_count;
        // The walk's list is not needed afterwards: its files move into the run.
        if (keep_files && !scan_early) {
          const Known* k = prior[i];
          if (changed[i] == 1 || changed[i] == 2) run.files.push_back({std::move(f), hashes[i] ? std::move(*hashes[i]) : std::string(), ""});
          else
            run.files.push_back({std::move(f),
                                 changed[i] == 3 ? std::move(*hashes[i]) : std::string(text_of(k->at + k->path_size, k->quick_size)),
                                 std::string(text_of(k->at + k->path_size + k->quick_size, k->full_size))});
        }
      }
    }
    open_rows += end - written;
    written = end;
    if (open_rows >= kBlock) commit();
  };
  // A first walk answers with the figures its rows will give, once every quick hash is read (from the
  // task that read the last), and leaves its files for the analysis.
  std::atomic<std::size_t> finished{0};
  bool answered_cancelled = false;
  auto answer_early = [&] {
    answered_cancelled = found.cancelled || ctx.cancelled();
    IndexRun figures;
    std::map<std::string, std::int64_t> per_root;
    std::int64_t* counted = nullptr;
    sidecar::RootName counted_for;
    for (std::size_t i = 0; i < files.size(); ++i) {
      if (changed[i] == 1 && !hashes[i]) continue;
      ++figures.indexed;
      if (!counted || counted_for != files[i].root) {
        counted = &per_root[files[i].root];
        counted_for = files[i].root;
      }
      ++*counted;
    }
    figures.scan_id = scan_id;
    figures.cancelled = answered_cancelled;
    figures.truncated = found.truncated;
    figures.last_dir = found.last_dir;
    figures.warnings = found.warnings;
    figures.skipped_folders = found.skipped_folders;
    figures.empty_folders = found.empty_folders;
    figures.per_root = Json::object();
    for (const auto& p : paths) figures.per_root[p] = per_root.count(p) ? per_root[p] : 0;
    if (keep_files) {
      // The files as the rows will hold them.
      figures.files.reserve(figures.indexed);
      for (std::size_t i = 0; i < files.size(); ++i) {
        if (changed[i] == 1 && !hashes[i]) continue;
        if (changed[i] == 1 || changed[i] == 2) {
          figures.files.push_back({files[i], hashes[i] ? *hashes[i] : std::string(), ""});
          continue;
        }
        const Known* k = prior[i];
        figures.files.push_back({files[i],
                                 changed[i] == 3 && hashes[i] ? *hashes[i] : std::string(text_of(k->at + k->path_size, k->quick_size)),
                                 std::string(text_of(k->at + k->path_size + k->quick_size, k->full_size))});
      }
    }
    if (first_walk && !answered_cancelled) {
      kept->asked = writes_asked_.load();
      std::lock_guard lock(first_walk_mu_);
      first_walk_ = kept;
    }
    early(figures);
  };
  if (first_walk && todo.empty()) answer_early();
  sidecar::shared_pool().run_ordered(
      todo.size(), 1024,
      [&](std::size_t k) {
        std::size_t i = todo[k];
        if (!ctx.cancelled()) {
          hashes[i] = quick_hash(files[i].path, files[i].size);
          std::size_t n = ++done;
          if (n % 256 == 0) {
            std::lock_guard lock(report_mu);
            progress(hash_phase, n, todo.size(), total, files[i].path);
          }
        }
        if (first_walk && ++finished == todo.size()) answer_early();
      },
      // The files up to the first one whose hash is not read yet.
      [&](std::size_t n) {
        if (!scan_early) write_until(n < todo.size() ? todo[n] : files.size());
      },
      // This thread writes the rows meanwhile, the longer part: it keeps a processor of its own.
      scan_early ? sidecar::shared_pool().size() : std::max<std::size_t>(1, sidecar::shared_pool().size() - 1));
  if (scan_early) answer_early();
  write_until(files.size());
  bool cancelled = first_walk || scan_early ? answered_cancelled : found.cancelled || ctx.cancelled();
  // The last rows, the files that are gone and the sources' counts in one transaction.
  begin();
  // A complete walk also forgets files that are gone.
  if (!cancelled && !found.truncated && recursive) {
    Stmt gone(*db_, "DELETE FROM files WHERE path = ?");
    for (const auto& k : known)
      if (!k.seen) {
        gone.reset();
        gone.bind(1, std::string(path_of(k))).step();
        counts_stand = false;
      }
  }
  {
    // Counted again only when rows came or went (counting 100,000 rows is a tenth of a rescan).
    Stmt count(*db_, counts_stand ? "UPDATE roots SET last_seen_at = ?, last_scan_at = ? WHERE id = ?"
                                  : "UPDATE roots SET file_count = (SELECT COUNT(*) FROM files WHERE root_id = roots.id),"
                                    " last_seen_at = ?, last_scan_at = ? WHERE id = ?");
    for (const auto& [given, id] : root_ids) {
      count.reset();
      count.bind(1, now).bind(2, now).bind(3, id).step();
    }
  }
  if (early && !keep_files) close_scan(scan_id, cancelled, indexed, found.last_dir, record_phase);
  // After a whole walk, the sources' rows are the files it indexed: kept for the next walk.
  std::shared_ptr<KnownRows> next_rows;
  if (!keep_files && !cancelled && !found.truncated && recursive && counts_stand && known.size() == files.size()) {
    // Nothing changed: the rows read are the rows.
    for (auto& k : known) k.seen = false;
    next_rows = rows;
    next_rows->sizes_settled = !left_unhashed;
  } else if (!keep_files && !cancelled && !found.truncated && recursive) {
    next_rows = std::make_shared<KnownRows>();
    next_rows->ids = rows->ids;
    next_rows->sizes_settled = !left_unhashed;
    next_rows->rows.reserve(files.size());
    next_rows->text.reserve(known_text.size() + files.size() * 8);
    for (std::size_t i = 0; i < files.size() && next_rows; ++i) {
      const auto& f = files[i];
      std::string_view quick;
      if (changed[i] == 1 || changed[i] == 3) {
        if (!hashes[i]) next_rows.reset();  // the row was left as it was: read it again next time
        else quick = *hashes[i];
      } else if (changed[i] == 0)
        quick = text_of(prior[i]->at + prior[i]->path_size, prior[i]->quick_size);
      if (!next_rows) break;
      Known k{next_rows->text.size(), static_cast<std::uint32_t>(f.path.size()), static_cast<std::uint32_t>(quick.size()), 0,
              {static_cast<std::int64_t>(f.size), f.mtime_ns, static_cast<std::int64_t>(f.device), static_cast<std::int64_t>(f.inode)}};
      next_rows->text += f.path;
      next_rows->text += quick;
      next_rows->rows.push_back(k);
    }
  }
  auto keep_rows = [&] {
    if (!next_rows) return;
    next_rows->state = {file_writes_.load(), data_version()};
    known_rows_ = std::move(next_rows);
  };
  if (first_walk) {
    // In, with the state they leave; an analysis that ended meanwhile stores its hashes now.
    exec("COMMIT");
    open = false;
    keep_rows();
    std::function<void()> then;
    {
      std::lock_guard lock(kept->mu);
      kept->written.emplace(file_writes_.load(), data_version());
      kept->closed = true;
      then = std::move(kept->then);
    }
    if (then) then();
  } else if (open) {
    exec("COMMIT");
    open = false;
    keep_rows();
    held.unlock();
  }
  run.scan_id = scan_id;
  run.cancelled = cancelled;
  run.truncated = found.truncated;
  run.indexed = indexed;
  run.last_dir = found.last_dir;
  run.warnings = found.warnings;
  run.skipped_folders = found.skipped_folders;
  run.empty_folders = found.empty_folders;
  run.per_root = Json::object();
  for (const auto& p : paths) run.per_root[p] = by_root.count(p) ? by_root[p] : 0;
  // Freeing the walk's list (a string a file) takes as long as matching it: not before the answer.
  sidecar::release_on_pool(std::move(kept));
  return run;
}

std::optional<Json> Catalog::fact(const sidecar::WalkedFile& f, const std::string& kind) {
  std::string text;
  {
    std::lock_guard lock(mu_);
    // Asked once a file by every detector: prepared once.
    if (!fact_query_)
      fact_query_ = std::make_unique<Stmt>(*db_, "SELECT data FROM facts WHERE path = ? AND kind = ? AND size = ? AND mtime_ns = ? AND inode = ?");
    Stmt& q = *fact_query_;
    q.reset();
    q.bind(1, f.path).bind(2, kind).bind(3, static_cast<std::int64_t>(f.size)).bind(4, f.mtime_ns)
        .bind(5, static_cast<std::int64_t>(f.inode));
    bool known = q.step();
    if (known) text = q.text(0);
    q.reset();  // ends its read, so that what is written later is seen
    if (!known) return std::nullopt;
  }
  Json data = Json::parse(text, nullptr, false);
  if (data.is_discarded()) return std::nullopt;
  return data;
}

std::vector<std::optional<Json>> Catalog::facts(const std::vector<const sidecar::WalkedFile*>& files, const std::string& kind) {
  std::vector<std::optional<Json>> found(files.size());
  if (files.empty()) return found;
  std::vector<std::size_t> order(files.size());
  for (std::size_t k = 0; k < order.size(); ++k) order[k] = k;
  auto by_path = [&](std::size_t a, std::size_t b) { return files[a]->path < files[b]->path; };
  if (!std::is_sorted(order.begin(), order.end(), by_path)) std::sort(order.begin(), order.end(), by_path);
  // The facts of the paths between the first and the last file, in path order, met with the files.
  // Read beside the catalog's writes (a scan stores one kind of fact while it reads another).
  std::vector<std::pair<std::size_t, std::string>> texts;
  {
    std::lock_guard lock(reader_mu_);
    Stmt q(reader(), "SELECT path, size, mtime_ns, inode, data FROM facts WHERE path >= ? AND path <= ? AND kind = ? ORDER BY path");
    q.bind(1, files[order.front()]->path).bind(2, files[order.back()]->path).bind(3, kind);
    std::size_t next = 0;
    while (q.step()) {
      std::string_view path = q.text_view(0);
      while (next < order.size() && std::string_view(files[order[next]]->path) < path) ++next;
      if (next == order.size()) break;
      const sidecar::WalkedFile& f = *files[order[next]];
      if (std::string_view(f.path) == path && q.integer(1) == static_cast<std::int64_t>(f.size) && q.integer(2) == f.mtime_ns &&
          q.integer(3) == static_cast<std::int64_t>(f.inode))
        texts.emplace_back(order[next], q.text(4));
    }
  }
  for (auto& [k, text] : texts) {
    Json data = Json::parse(text, nullptr, false);
    if (!data.is_discarded()) found[k] = std::move(data);
  }
  return found;
}

void Catalog::put_facts(const std::vector<std::pair<sidecar::WalkedFile, Json>>& facts, const std::string& kind) {
  std::vector<std::pair<sidecar::WalkedFile, const Json*>> pointed;
  pointed.reserve(facts.size());
  for (const auto& [f, data] : facts) pointed.emplace_back(f, &data);
  put_facts(pointed, kind);
}

void Catalog::put_facts(const std::vector<std::pair<sidecar::WalkedFile, const Json*>>& facts, const std::string& kind) {
  if (facts.empty()) return;
  // Their text is written over the pool before the catalog is taken: the writes are one at a time.
  std::vector<std::string> texts(facts.size());
  sidecar::run_shares(facts.size(), 512, [&](std::size_t first, std::size_t end) {
    for (std::size_t k = first; k < end; ++k) texts[k] = sidecar::dump(*facts[k].second);
  });
  std::lock_guard lock(mu_);
  exec("BEGIN IMMEDIATE");
  try {
    Stmt q(*db_, "INSERT INTO facts(path, kind, size, mtime_ns, inode, data) VALUES(?, ?, ?, ?, ?, ?)"
                 " ON CONFLICT(path, kind) DO UPDATE SET size = excluded.size, mtime_ns = excluded.mtime_ns,"
                 " inode = excluded.inode, data = excluded.data");
    for (std::size_t k = 0; k < facts.size(); ++k) {
      const sidecar::WalkedFile& f = facts[k].first;
      q.reset();
      q.bind(1, f.path).bind(2, kind).bind(3, static_cast<std::int64_t>(f.size)).bind(4, f.mtime_ns)
          .bind(5, static_cast<std::int64_t>(f.inode)).bind(6, texts[k]).step();
    }
    exec("COMMIT");
  } catch (...) {
    db_->try_exec("ROLLBACK");
    throw;
  }
}

void Catalog::put_full_hashes(const std::vector<std::pair<sidecar::WalkedFile, std::string>>& hashes) {
  ++writes_asked_;
  if (hashes.empty()) return;
  std::lock_guard lock(mu_);
  exec("BEGIN IMMEDIATE");
  try {
    Stmt up(*db_, "UPDATE files SET full_hash = ? WHERE path = ? AND size = ? AND mtime_ns = ? AND inode = ?");
    for (const auto& [f, h] : hashes) {
      up.reset();
      up.bind(1, h).bind(2, f.path).bind(3, static_cast<std::int64_t>(f.size)).bind(4, f.mtime_ns)
          .bind(5, static_cast<std::int64_t>(f.inode)).step();
    }
    exec("COMMIT");
  } catch (...) {
    db_->try_exec("ROLLBACK");
    throw;
  }
}

namespace {

// A folder key and the upper bound of the paths under it ('0' follows '/').
std::pair<std::string, std::string> path_range(const std::string& folder) {
  std::string key = identity_key(folder);
  if (key != "/") key += "/";
  std::string end = key;
  end.back() = '0';
  return {key, end};
}

bool is_full_hash(const std::string& h) {
  return h.size() == 32 && h.find_first_not_of("0123456789abcdef") == std::string::npos;
}

}  // namespace

Json Catalog::search_files(const std::string& root_path, const std::string& search, std::int64_t offset,
                           std::int64_t limit) {
  std::string key = identity_key(root_path);
  if (key.empty() || key.front() != '/') throw CommandError{"Choose a folder to search (an absolute path): " + root_path};
  auto [from, to] = path_range(key);
  std::string needle = trim(search);
  // The name is what follows the last "/"; a plain substring test, so "%" and "_" match themselves.
  const char* where = " FROM files WHERE path >= ?1 AND path < ?2 AND (?3 = '' OR instr(lower("
                      "substr(path, length(rtrim(path, replace(path, '/', ''))) + 1)), lower(?3)) > 0)";
  std::lock_guard lock(mu_);
  Stmt count(*db_, (std::string("SELECT COUNT(*)") + where).c_str());
  count.bind(1, from).bind(2, to).bind(3, needle);
  count.step();
  Stmt q(*db_, (std::string("SELECT rowid, path, size") + where + " ORDER BY path LIMIT ?4 OFFSET ?5").c_str());
  q.bind(1, from).bind(2, to).bind(3, needle).bind(4, limit).bind(5, offset);
  Json files = Json::array();
  while (q.step()) {
    std::string path = q.text(1);
    auto slash = path.find_last_of('/');
    files.push_back({{"id", q.integer(0)},
                     {"name", path.substr(slash + 1)},
                     {"path", path},
                     {"dir", slash == 0 ? "/" : path.substr(0, slash)},
                     {"sizeBytes", q.integer(2)}});
  }
  return {{"files", files}, {"count", count.integer(0)}};
}

namespace {

using Candidate = Catalog::Candidate;

// The page's duplicate groups, made from byte-identical files given in (full hash, path) order: one
// path per file (a second name of the same file frees nothing; the name the keeper rule prefers stands
// for it), groups of one file left out, and the copy to keep chosen in each. Backups (copies Save files
// wrote and checked) are listed apart in `backupCopies`, never as a copy to remove.
class GroupListing {
 public:
  explicit GroupListing(const std::filesystem::path& catalog_file)
      : saved_(SavedCopies::load(catalog_file.parent_path() / "saves.sqlite3")) {}
  void add(std::string_view hash, std::string path, std::int64_t size, std::int64_t mtime_ns, std::int64_t device,
           std::int64_t inode, Json header, std::string root) {
    if (hash != hash_) {
      close();
      hash_ = std::string(hash);
    }
    struct stat st{};
    bool link = ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
    bool saved = saved_.contains(path, static_cast<std::uint64_t>(device), static_cast<std::uint64_t>(inode),
                                 static_cast<std::uint64_t>(size));
    files_[{device, inode}].push_back({{std::move(path), nullptr, mtime_ns, static_cast<std::uint64_t>(size), std::move(root), link},
                                       std::move(header), saved});
    size_ = size;
  }
  Json finish() {
    close();
    Json answer = {{"totalReclaimableBytes", reclaimable_}};
    answer["groups"] = std::move(groups_);
    return answer;
  }

 private:
  struct Name {
    KeeperCandidate copy;
    Json header;
    bool saved;
  };
  void close() {
    std::vector<KeeperCandidate> copies;
    std::vector<std::string> backups;
    Json links = Json::array();  // the other names of a listed file, as links to it
    for (auto& [id, names] : files_) {
      for (auto& n : names) n.copy.probe = &n.header;
      std::size_t one = 0;
      if (names.size() > 1) {
        std::vector<KeeperCandidate> each;
        for (const auto& n : names) each.push_back(n.copy);
        one = choose_keeper(each, false).index;
      }
      for (std::size_t k = 0; k < names.size(); ++k)
        if (k != one) links.push_back(link_entry(names[k].copy.path, names[one].copy.path, names[k].copy.size));
      bool saved = std::any_of(names.begin(), names.end(), [](const Name& n) { return n.saved; });
      if (saved) backups.push_back(names[one].copy.path);
      else copies.push_back(names[one].copy);
    }
    if (copies.size() > 1) {
      std::sort(copies.begin(), copies.end(), [](const auto& a, const auto& b) { return a.path < b.path; });
      std::sort(backups.begin(), backups.end());
      reclaimable_ += size_ * static_cast<std::int64_t>(copies.size() - 1);
      const KeeperChoice keep = choose_keeper(copies, false);
      Json paths = Json::array();
      for (const auto& c : copies) paths.push_back(c.path);
      Json group = {{"fullHash", hash_},
                    {"recommendedKeepPath", copies[keep.index].path},
                    {"recommendedKeepReason", keep.reason},
                    {"fileCount", copies.size()},
                    {"sizeBytes", size_}};
      group["paths"] = std::move(paths);
      if (!backups.empty()) group["backupCopies"] = backups;
      if (!links.empty()) {
        std::sort(links.begin(), links.end(), [](const Json& a, const Json& b) { return a["path"] < b["path"]; });
        group["links"] = std::move(links);
      }
      groups_.push_back(std::move(group));
    }
    files_.clear();
  }
  SavedCopies saved_;
  Json groups_ = Json::array();
  std::int64_t reclaimable_ = 0, size_ = 0;
  std::string hash_;
  std::map<std::pair<std::int64_t, std::int64_t>, std::vector<Name>> files_;  // by identity, each name
};

// Still the file that was indexed: same size, modification time and inode.
bool unchanged(const Candidate& r) {
  struct stat st{};
  return ::stat(r.path.c_str(), &st) == 0 && st.st_size == r.size &&
         static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec == r.mtime_ns &&
         static_cast<std::int64_t>(st.st_ino) == r.inode;
}

// The groups made from candidates that all have their full hash, as the catalog lists them once those
// hashes are in: set-aside groups left out, each file with its media header when a scan read it.
Json listing_of(sidecar::sql::Database& db, const std::filesystem::path& catalog_file, const std::vector<std::vector<Candidate>>& groups) {
  std::set<std::string> ignored;
  {
    Stmt q(db, "SELECT full_hash FROM ignored_duplicates");
    while (q.step()) ignored.insert(q.text(0));
  }
  std::vector<const Candidate*> listed;
  for (const auto& g : groups)
    for (const auto& r : g)
      if (!ignored.count(r.full)) listed.push_back(&r);
  std::sort(listed.begin(), listed.end(),
            [](const Candidate* a, const Candidate* b) { return std::tie(a->full, a->path) < std::tie(b->full, b->path); });
  Stmt probe(db, "SELECT data FROM facts WHERE path = ? AND kind = 'probe' AND size = ? AND mtime_ns = ? AND inode = ?");
  Stmt root(db, "SELECT r.root_path FROM files f JOIN roots r ON r.id = f.root_id WHERE f.path = ?");
  GroupListing listing(catalog_file);
  for (const Candidate* r : listed) {
    probe.reset();
    probe.bind(1, r->path).bind(2, r->size).bind(3, r->mtime_ns).bind(4, r->inode);
    Json header = probe.step() ? Json::parse(probe.text(0), nullptr, false) : Json();
    // A first walk's rows may not be written yet: its files name their source themselves.
    std::string source = r->root;
    if (source.empty()) {
      root.reset();
      root.bind(1, r->path);
      if (root.step()) source = root.text(0);
    }
    listing.add(r->full, r->path, r->size, r->mtime_ns, r->device, r->inode, std::move(header), std::move(source));
  }
  return listing.finish();
}

}  // namespace

std::size_t Catalog::store_full_hashes(std::vector<const Candidate*> block) {
  if (block.empty()) return 0;
  // In row order: the candidates come by size, so their rows lie all over the table. Those of a first
  // walk are known by path (and come in path order, the rows' order).
  std::sort(block.begin(), block.end(),
            [](const Candidate* a, const Candidate* b) { return a->id != b->id ? a->id < b->id : a->path < b->path; });
  std::size_t stored = 0;
  // The rows kept for the next walk hold no full hash: they stay as they are.
  const bool rows_current = known_rows_ && known_rows_->state == std::make_pair(file_writes_.load(), data_version());
  exec("BEGIN IMMEDIATE");
  try {
    // Guarded by size, time and inode: a file re-indexed meanwhile keeps its cleared hash.
    Stmt by_row(*db_, "UPDATE files SET full_hash = ? WHERE rowid = ? AND path = ? AND size = ? AND mtime_ns = ? AND inode = ?");
    Stmt by_path(*db_, "UPDATE files SET full_hash = ? WHERE path = ? AND size = ? AND mtime_ns = ? AND inode = ?");
    for (const Candidate* row : block) {
      const Candidate& r = *row;
      if (r.id) {
        by_row.reset();
        by_row.bind(1, r.full).bind(2, r.id).bind(3, r.path).bind(4, r.size).bind(5, r.mtime_ns).bind(6, r.inode).step();
      } else {
        by_path.reset();
        by_path.bind(1, r.full).bind(2, r.path).bind(3, r.size).bind(4, r.mtime_ns).bind(5, r.inode).step();
      }
      stored += static_cast<std::size_t>(db_->changes());
    }
    exec("COMMIT");
    if (rows_current) known_rows_->state = {file_writes_.load(), data_version()};
  } catch (...) {
    db_->try_exec("ROLLBACK");
    throw;
  }
  return stored;
}

sidecar::sql::Database& Catalog::reader() {
  if (!reader_) {
    reader_ = std::make_unique<sidecar::sql::Database>(file_, "Catalog");
    reader_->try_exec("PRAGMA query_only=ON");
  }
  return *reader_;
}

std::vector<std::vector<Candidate>> Catalog::candidates_from_walk(const FirstWalk& walk) {
  // Every file of a size another shares has its quick hash (or was not indexed): no file is unread.
  std::vector<std::size_t> order;
  for (std::size_t i = 0; i < walk.files.size(); ++i)
    if (walk.files[i].size > 0 && walk.quick[i] && !walk.quick[i]->empty()) order.push_back(i);
  auto key = [&](std::size_t i) { return std::tie(walk.files[i].size, *walk.quick[i]); };
  std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return key(a) < key(b); });
  std::vector<std::vector<Candidate>> groups;
  for (std::size_t i = 0; i < order.size();) {
    std::size_t j = i + 1;
    bool copies = false;  // more than one file, not only names of one
    const auto& first = walk.files[order[i]];
    for (; j < order.size() && key(order[j]) == key(order[i]); ++j)
      copies = copies || walk.files[order[j]].device != first.device || walk.files[order[j]].inode != first.inode;
    if (copies) {
      auto& g = groups.emplace_back();
      for (std::size_t k = i; k < j; ++k) {
        const auto& f = walk.files[order[k]];
        g.push_back({f.path, static_cast<std::int64_t>(f.size), f.mtime_ns, static_cast<std::int64_t>(f.device),
                     static_cast<std::int64_t>(f.inode), *walk.quick[order[k]], "", 0, trim(f.root.str())});
      }
    }
    i = j;
  }
  return groups;
}

std::vector<std::vector<Candidate>> Catalog::candidates_from_catalog(sidecar::CommandContext& ctx, std::vector<std::string>& warnings,
                                                                     std::pair<std::uint64_t, std::int64_t>& read_at) {
  // Candidates: files sharing their size and quick hash with a different file (not another name of
  // the same one: hard links and links to a file share device and inode), found in one ordered read
  // of the size and quick hash index. A file indexed alone of its size has no quick hash: one that now
  // shares its size with another (found by another walk, under another source) is read first, while
  // it is still the file indexed, and the index is read again.
  std::vector<std::vector<Candidate>> groups;
  for (int round = 0;; ++round) {
    std::vector<Candidate> unread;
    {
      std::lock_guard lock(mu_);
      std::vector<std::int64_t> unread_ids;
      std::vector<std::vector<std::int64_t>> candidate_ids;
      {
        Stmt q(*db_, "SELECT size, quick_hash, rowid FROM files WHERE size > 0 ORDER BY size, quick_hash");
        std::int64_t size = -1;
        std::vector<std::pair<std::string, std::int64_t>> same_size;  // (quick hash, row), by quick hash
        auto close_size = [&] {
          for (std::size_t i = 0; same_size.size() > 1 && i < same_size.size();) {
            std::size_t j = i;
            std::vector<std::int64_t> ids;
            for (; j < same_size.size() && same_size[j].first == same_size[i].first; ++j) ids.push_back(same_size[j].second);
            if (same_size[i].first.empty()) unread_ids.insert(unread_ids.end(), ids.begin(), ids.end());
            else if (ids.size() > 1) candidate_ids.push_back(std::move(ids));
            i = j;
          }
          same_size.clear();
        };
        while (q.step()) {
          if (q.integer(0) != size) {
            close_size();
            size = q.integer(0);
          }
          same_size.emplace_back(q.text_view(1), q.integer(2));
        }
        close_size();
      }
      Stmt row(*db_, "SELECT path, size, mtime_ns, device, inode, quick_hash, full_hash FROM files WHERE rowid = ?");
      auto read_row = [&](std::int64_t id) {
        row.reset();
        row.bind(1, id).step();
        return Candidate{row.text(0), row.integer(1), row.integer(2), row.integer(3), row.integer(4), row.text(5),
                         row.is_null(6) ? "" : row.text(6), id};
      };
      if (round == 0 && !unread_ids.empty()) {
        std::sort(unread_ids.begin(), unread_ids.end());
        for (auto id : unread_ids) unread.push_back(read_row(id));
      } else {
        read_at = {file_writes_, data_version()};
        // Read in row order (the table's order), each row into its group.
        std::vector<std::pair<std::int64_t, std::size_t>> order;
        for (std::size_t g = 0; g < candidate_ids.size(); ++g)
          for (auto id : candidate_ids[g]) order.emplace_back(id, g);
        std::sort(order.begin(), order.end());
        groups.resize(candidate_ids.size());
        for (const auto& [id, g] : order) groups[g].push_back(read_row(id));
        groups.erase(std::remove_if(groups.begin(), groups.end(),
                                    [](const std::vector<Candidate>& g) {
                                      for (const auto& r : g)
                                        if (r.device != g.front().device || r.inode != g.front().inode) return false;
                                      return true;
                                    }),
                     groups.end());
      }
    }
    if (unread.empty()) return groups;
    sidecar::shared_pool().run_all(unread.size(), [&](std::size_t k) {
      if (ctx.cancelled()) return;
      Candidate& r = unread[k];
      if (!unchanged(r)) return;
      if (auto h = quick_hash(r.path, static_cast<std::uint64_t>(r.size))) r.quick = *h;
    });
    std::lock_guard lock(mu_);
    exec("BEGIN IMMEDIATE");
    try {
      Stmt up(*db_, "UPDATE files SET quick_hash = ? WHERE path = ? AND size = ? AND mtime_ns = ? AND inode = ?");
      for (const auto& r : unread) {
        if (r.quick.empty()) {
          if (!ctx.cancelled()) warnings.push_back((unchanged(r) ? "Could not read " : "Changed or gone since it was indexed: ") + r.path);
          continue;
        }
        up.reset();
        up.bind(1, r.quick).bind(2, r.path).bind(3, r.size).bind(4, r.mtime_ns).bind(5, r.inode).step();
      }
      exec("COMMIT");
    } catch (...) {
      db_->try_exec("ROLLBACK");
      throw;
    }
  }
}

Json Catalog::analyze_duplicates(sidecar::CommandContext& ctx) {
  ScanProgress report(ctx);
  auto progress = [&](std::size_t done, std::size_t total, const std::string& message) {
    report("duplicate-analysis", done, total, total, message);
  };
  // Right after a first walk, with nothing asked of the catalog since, the walk's files are the catalog.
  std::shared_ptr<FirstWalk> walk;
  {
    std::lock_guard lock(first_walk_mu_);
    walk = std::move(first_walk_);
  }
  if (walk && walk->asked != writes_asked_.load()) walk.reset();
  ++writes_asked_;
  if (!walk) {
    // Nothing written to the files, here or by another process, since an analysis that left nothing
    // unread: its groups stand.
    std::unique_lock lock(mu_);
    if (settled_ && settled_->first == file_writes_ && settled_->second == data_version()) {
      lock.unlock();
      report.finished("duplicate-analysis", 0, "Duplicate analysis finished");
      // The same answer as last time, most likely: sent as the text it was written as then (every
      // organize answer carries names that are not UTF-8 as tokens).
      std::string text;
      {
        std::lock_guard again(mu_);
        if (settled_text_ && groups_listed_ && settled_text_->first == groups_listed_->first &&
            groups_listed_->first == std::make_pair(group_writes_.load(), data_version())) {
          // With room for the envelope that goes around it (a copy of megabytes is not made twice).
          text.reserve(settled_text_->second.size() + 256);
          text = settled_text_->second;
        }
      }
      if (text.empty()) {
        Json answer = list_duplicate_groups();
        answer["cancelled"] = false;
        answer["filesHashed"] = 0;
        answer["warnings"] = Json::array();
        text = sidecar::dump(sidecar::tokens_out(std::move(answer)));
        std::lock_guard again(mu_);
        if (groups_listed_) settled_text_.emplace(groups_listed_->first, text);
      }
      ctx.answer_encoded(std::move(text));
      return Json();
    }
  }
  progress(0, 0, "Grouping indexed files by size");
  std::vector<std::string> warnings;
  std::pair<std::uint64_t, std::int64_t> read_at;  // the catalog's state the candidates were read from
  std::vector<std::vector<Candidate>> groups = walk ? candidates_from_walk(*walk) : candidates_from_catalog(ctx, warnings, read_at);
  // Read in full only what has no full hash yet, and only while it is still the file that was indexed.
  std::vector<Candidate*> todo;
  for (auto& g : groups)
    for (auto& r : g)
      if (r.full.empty()) todo.push_back(&r);
  std::atomic<std::size_t> done{0};
  std::mutex report_mu;
  progress(0, todo.size(), "Hashing " + std::to_string(todo.size()) + " files");
  sidecar::shared_pool().run_all(todo.size(), [&](std::size_t k) {
    if (ctx.cancelled()) return;
    Candidate& r = *todo[k];
    bool same = unchanged(r);
    auto h = same ? full_hash(r.path, &ctx.cancel_token()) : std::nullopt;
    std::size_t n = ++done;
    std::lock_guard lock(report_mu);
    if (h) r.full = *h;
    else if (!ctx.cancelled())
      warnings.push_back((same ? "Could not read " : "Changed or gone since it was indexed: ") + r.path);
    if (n % 64 == 0 || n == todo.size())
      progress(n, todo.size(), r.path);
  });
  bool cancelled = ctx.cancelled();
  std::sort(warnings.begin(), warnings.end());
  std::vector<const Candidate*> computed;
  for (const Candidate* r : todo)
    if (!r->full.empty()) computed.push_back(r);
  report.finished("duplicate-analysis", todo.size(), cancelled ? "Duplicate analysis cancelled" : "Duplicate analysis finished");
  const bool whole = !cancelled && warnings.empty();
  // Stores the new hashes (the caller holds the catalog) and, when only this analysis wrote to the
  // files since the state `at`, takes the catalog as settled and lists its groups for the next look.
  auto store = [this](const std::vector<const Candidate*>& hashes, std::optional<std::pair<std::uint64_t, std::int64_t>> at,
                      bool settles) {
    std::size_t stored = store_full_hashes(hashes);
    if (settles && at && file_writes_ == at->first + stored && data_version() == at->second) {
      settled_ = {file_writes_, at->second};
      list_groups_locked();
    } else settled_.reset();
    return stored;
  };
  if (whole) {
    // Every candidate has its full hash: the groups are made here from them, as the catalog lists them
    // once the hashes are in, and sent at once. The hashes are stored after the answer; whatever
    // comes next waits for them, as the catalog is held from before the answer leaves until then.
    std::optional<Json> answer;
    if (walk) {
      std::lock_guard lock(reader_mu_);
      answer = listing_of(reader(), file_, groups);
    } else {
      std::lock_guard lock(mu_);
      if (file_writes_ == read_at.first && data_version() == read_at.second) answer = listing_of(*db_, file_, groups);
    }
    if (answer) {
      (*answer)["cancelled"] = false;
      (*answer)["filesHashed"] = computed.size();
      (*answer)["warnings"] = Json::array();
      auto held = std::make_shared<std::pair<std::vector<std::vector<Candidate>>, std::vector<const Candidate*>>>(std::move(groups),
                                                                                                                 std::move(computed));
      auto store_held = [store, held](std::optional<std::pair<std::uint64_t, std::int64_t>> at) {
        try {
          store(held->second, at, true);
        } catch (...) {
          log_late_failure("The duplicate analysis's hashes were not stored");
        }
      };
      if (walk) {
        // The walk's rows still going in: its writer stores the hashes before it lets the catalog go.
        std::lock_guard lock(walk->mu);
        if (!walk->closed) {
          walk->then = [store_held, walk = walk.get()] { store_held(walk->written); };
          return *answer;
        }
        read_at = walk->written.value_or(std::pair<std::uint64_t, std::int64_t>{0, -1});
      }
      auto took = std::make_shared<std::promise<void>>();
      auto taken = took->get_future();
      storing_ = std::async(std::launch::async, [this, took, store_held, read_at, hold = std::make_shared<sidecar::ExitHold>()] {
        std::lock_guard hold(mu_);
        took->set_value();
        store_held(read_at);
      });
      taken.wait();
      return *answer;
    }
  }
  std::unique_lock lock(mu_);
  std::optional<std::pair<std::uint64_t, std::int64_t>> at = read_at;
  if (walk) {
    // Stored and listed from the catalog once the walk's rows are in (this waited for them).
    std::lock_guard closed(walk->mu);
    at = walk->written;
  }
  std::size_t hashed = store(computed, at, whole);
  Json answer = list_groups_locked();
  lock.unlock();
  answer["cancelled"] = cancelled;
  answer["filesHashed"] = hashed;
  answer["warnings"] = warnings;
  return answer;
}

Json Catalog::list_duplicate_groups() {
  std::lock_guard lock(mu_);
  return list_groups_locked();
}

Json Catalog::list_groups_locked() {
  // Listed again unchanged (a rescan that found nothing new, the panel opened again): the last answer.
  const std::pair<std::uint64_t, std::int64_t> state{group_writes_, data_version()};
  if (groups_listed_ && groups_listed_->first == state) return groups_listed_->second;
  // Only candidates (files sharing size and quick hash with another) carry a full hash; a group of
  // one file (or of names of one file) is left out.
  // With each file's media header when the scan read it, for the tags that tell the organised copy.
  Stmt q(*db_, "SELECT f.full_hash, f.path, f.size, f.mtime_ns, f.device, f.inode, p.data, r.root_path FROM files f"
               " JOIN roots r ON r.id = f.root_id"
               " LEFT JOIN facts p ON p.path = f.path AND p.kind = 'probe' AND p.size = f.size AND p.mtime_ns = f.mtime_ns"
               " AND p.inode = f.inode WHERE f.full_hash IS NOT NULL"
               " AND f.full_hash NOT IN (SELECT full_hash FROM ignored_duplicates) ORDER BY f.full_hash, f.path");
  GroupListing listing(file_);
  while (q.step())
    listing.add(q.text_view(0), q.text(1), q.integer(2), q.integer(3), q.integer(4), q.integer(5),
                q.is_null(6) ? Json() : Json::parse(q.text(6), nullptr, false), q.text(7));
  Json answer = listing.finish();
  groups_listed_.emplace(state, answer);
  return answer;
}

void Catalog::ignore_duplicate(const std::string& hash, const std::optional<std::string>& reason) {
  if (!is_full_hash(hash)) throw CommandError{"Invalid payload: \"fullHash\" must be 32 lower-case hex digits."};
  std::lock_guard lock(mu_);
  Stmt q(*db_, "INSERT INTO ignored_duplicates(full_hash, reason, ignored_at) VALUES(?, ?, ?)"
               " ON CONFLICT(full_hash) DO UPDATE SET reason = excluded.reason");
  q.bind(1, hash);
  if (reason && !trim(*reason).empty()) q.bind(2, trim(*reason));
  else q.bind_null(2);
  q.bind(3, now_ms()).step();
}

bool Catalog::unignore_duplicate(const std::string& hash) {
  if (!is_full_hash(hash)) throw CommandError{"Invalid payload: \"fullHash\" must be 32 lower-case hex digits."};
  std::lock_guard lock(mu_);
  Stmt q(*db_, "DELETE FROM ignored_duplicates WHERE full_hash = ?");
  q.bind(1, hash).step();
  return db_->changes() > 0;
}

Json Catalog::list_ignored_duplicates() {
  std::lock_guard lock(mu_);
  Stmt q(*db_, "SELECT full_hash, reason FROM ignored_duplicates ORDER BY ignored_at DESC, full_hash");
  Json groups = Json::array();
  while (q.step()) {
    Json g = {{"fullHash", q.text(0)}};
    if (!q.is_null(1)) g["reason"] = q.text(1);
    groups.push_back(g);
  }
  return {{"groups", groups}};
}

void Catalog::forget_paths(const std::vector<std::string>& paths) {
  ++writes_asked_;
  if (paths.empty()) return;
  std::lock_guard lock(mu_);
  exec("BEGIN IMMEDIATE");
  try {
    Stmt gone(*db_, "DELETE FROM files WHERE path = ?");
    for (const auto& p : paths) {
      gone.reset();
      gone.bind(1, p).step();
    }
    exec("UPDATE roots SET file_count = (SELECT COUNT(*) FROM files WHERE root_id = roots.id)");
    exec("COMMIT");
  } catch (...) {
    db_->try_exec("ROLLBACK");
    throw;
  }
}

// The file at `path` when it is a regular one (journal.cpp; its header's now_ms clashes with this file's).
std::optional<sidecar::WalkedFile> regular_file(const std::string& path);

void Catalog::refresh_paths(const std::vector<std::string>& paths) {
  ++writes_asked_;
  if (paths.empty()) return;
  struct Seen {
    std::string path;
    std::optional<sidecar::WalkedFile> file;
    std::optional<std::string> quick;
  };
  std::vector<Seen> seen;
  std::set<std::string> once;
  for (const auto& p : paths) {
    if (!once.insert(p).second) continue;
    Seen s{p, regular_file(p), std::nullopt};
    if (s.file) s.quick = quick_hash(p, s.file->size);
    seen.push_back(std::move(s));
  }
  std::lock_guard lock(mu_);
  std::vector<std::pair<std::string, std::string>> roots;  // root path -> id, longest first
  {
    Stmt q(*db_, "SELECT id, root_path FROM roots");
    while (q.step()) {
      std::string root = q.text(1);
      while (root.size() > 1 && root.back() == '/') root.pop_back();
      roots.emplace_back(root, q.text(0));
    }
    std::sort(roots.begin(), roots.end(), [](const auto& a, const auto& b) { return a.first.size() > b.first.size(); });
  }
  auto root_of = [&](const std::string& path) -> std::optional<std::string> {
    for (const auto& [root, id] : roots)
      if (path == root || (path.size() > root.size() && path.compare(0, root.size(), root) == 0 && (root == "/" || path[root.size()] == '/')))
        return id;
    return std::nullopt;
  };
  exec("BEGIN IMMEDIATE");
  try {
    Stmt gone(*db_, "DELETE FROM files WHERE path = ?");
    Stmt up(*db_, "INSERT INTO files(path, root_id, size, mtime_ns, quick_hash, indexed_at, device, inode)"
                  " VALUES(?, ?, ?, ?, ?, ?, ?, ?) ON CONFLICT(path) DO UPDATE SET root_id = excluded.root_id,"
                  " size = excluded.size, mtime_ns = excluded.mtime_ns, quick_hash = excluded.quick_hash,"
                  " indexed_at = excluded.indexed_at, device = excluded.device, inode = excluded.inode, full_hash = NULL");
    for (const auto& s : seen) {
      auto root = s.file && s.quick ? root_of(s.path) : std::nullopt;
      if (!root) {
        gone.reset();
        gone.bind(1, s.path).step();
        continue;
      }
      up.reset();
      up.bind(1, s.path).bind(2, *root).bind(3, static_cast<std::int64_t>(s.file->size)).bind(4, s.file->mtime_ns)
          .bind(5, *s.quick).bind(6, now_ms()).bind(7, static_cast<std::int64_t>(s.file->device))
          .bind(8, static_cast<std::int64_t>(s.file->inode));
      up.step();
    }
    exec("UPDATE roots SET file_count = (SELECT COUNT(*) FROM files WHERE root_id = roots.id)");
    exec("COMMIT");
  } catch (...) {
    db_->try_exec("ROLLBACK");
    throw;
  }
}

}  // namespace organize
