// The catalog as a store: its schema, the sources, the scan records, what the detectors learnt of a
// file, and the indexed files changed or forgotten one by one. The index walk, the duplicate analysis
// and the file search live in catalog_walk.cpp, catalog_duplicates.cpp and catalog_search.cpp.
#include "organize/catalog.hpp"
#include "organize/saved_copies.hpp"

#include <signal.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <future>
#include <set>
#include <vector>

#include "common/exit_hold.hpp"
#include "common/folder_walk.hpp"
#include "common/sqlite.hpp"
#include "common/worker_pool.hpp"
#include "organize/catalog_rows.hpp"
#include "organize/journal.hpp"
#include "organize/path_tokens.hpp"

namespace organize {

using sidecar::CommandError;
using sidecar::Json;
using Stmt = sidecar::sql::Statement;

namespace catalog_detail {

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

std::string source_key(const std::string& root_path) {
  std::string id = identity_key(root_path);
  if (id.empty() || (id.front() != '/' && !(id.size() >= 2 && id[1] == ':')))
    throw CommandError{"A catalog source must be an absolute folder path: " + root_path};
  return id;
}

// What the duplicate groups are made of moves the counts of catalog_state on, whichever connection
// (or process) writes it: the files (and a source deleted with its files), the media headers that
// choose the copy to keep, a source's path, and the groups set aside. An analysis that left nothing
// unread stores the counts it saw; an engine started later answers from them while they stand.
#define VORN_COUNT_CHANGES(files) \
  " BEGIN UPDATE catalog_state SET " files "group_changes = group_changes + 1; END;"
#define VORN_FILES "file_changes = file_changes + 1, "
const char* const kFileIndexes =
    "CREATE INDEX IF NOT EXISTS files_root ON files(root_id, path, size, mtime_ns, device, inode, quick_hash);"
    "CREATE INDEX IF NOT EXISTS files_hash ON files(size, quick_hash);"
    "CREATE TRIGGER IF NOT EXISTS files_added AFTER INSERT ON files" VORN_COUNT_CHANGES(VORN_FILES)
    "CREATE TRIGGER IF NOT EXISTS files_updated AFTER UPDATE OF path, root_id, size, mtime_ns, quick_hash, device, inode"
    " ON files" VORN_COUNT_CHANGES(VORN_FILES)
    // A full hash stored changes the groups, not what a walk compares; one dropped unsettles them.
    "CREATE TRIGGER IF NOT EXISTS files_hashed AFTER UPDATE OF full_hash ON files WHEN NEW.full_hash IS NOT NULL"
    VORN_COUNT_CHANGES("")
    "CREATE TRIGGER IF NOT EXISTS files_unhashed AFTER UPDATE OF full_hash ON files WHEN NEW.full_hash IS NULL"
    VORN_COUNT_CHANGES(VORN_FILES)
    "CREATE TRIGGER IF NOT EXISTS files_removed AFTER DELETE ON files" VORN_COUNT_CHANGES(VORN_FILES)
    "CREATE TRIGGER IF NOT EXISTS roots_removed AFTER DELETE ON roots" VORN_COUNT_CHANGES(VORN_FILES)
    "CREATE TRIGGER IF NOT EXISTS roots_moved AFTER UPDATE OF id, root_path ON roots" VORN_COUNT_CHANGES("")
    "CREATE TRIGGER IF NOT EXISTS probes_added AFTER INSERT ON facts WHEN NEW.kind = 'probe'" VORN_COUNT_CHANGES("")
    "CREATE TRIGGER IF NOT EXISTS probes_updated AFTER UPDATE ON facts WHEN NEW.kind = 'probe' OR OLD.kind = 'probe'"
    VORN_COUNT_CHANGES("")
    "CREATE TRIGGER IF NOT EXISTS probes_removed AFTER DELETE ON facts WHEN OLD.kind = 'probe'" VORN_COUNT_CHANGES("")
    "CREATE TRIGGER IF NOT EXISTS ignored_added AFTER INSERT ON ignored_duplicates" VORN_COUNT_CHANGES("")
    "CREATE TRIGGER IF NOT EXISTS ignored_updated AFTER UPDATE ON ignored_duplicates" VORN_COUNT_CHANGES("")
    "CREATE TRIGGER IF NOT EXISTS ignored_removed AFTER DELETE ON ignored_duplicates" VORN_COUNT_CHANGES("");
#undef VORN_FILES
#undef VORN_COUNT_CHANGES
// A first walk writes its rows without the file triggers (a million updates of one row) and counts
// the change once as it drops them and once as it makes them again: a walk killed between the two
// has moved the counts on all the same.
const char* const kDropFileIndexes =
    "DROP INDEX IF EXISTS files_root; DROP INDEX IF EXISTS files_hash; DROP TRIGGER IF EXISTS files_added;"
    " DROP TRIGGER IF EXISTS files_updated; DROP TRIGGER IF EXISTS files_removed; DROP TRIGGER IF EXISTS files_hashed;"
    " DROP TRIGGER IF EXISTS files_unhashed;"
    " UPDATE catalog_state SET file_changes = file_changes + 1, group_changes = group_changes + 1;";
const char* const kFilesChanged = "UPDATE catalog_state SET file_changes = file_changes + 1, group_changes = group_changes + 1";
const char* const kMapPages = "PRAGMA mmap_size=1073741824; PRAGMA cache_size=-32768";
const char* const kCopyPages = "PRAGMA mmap_size=0; PRAGMA cache_size=-8192";

}  // namespace catalog_detail

using namespace catalog_detail;

namespace {

bool folder_exists(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string last_component(const std::string& path) {
  auto slash = path.find_last_of('/');
  std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  return name.empty() ? path : name;
}

// Whether the process that started a scan still runs (another sidecar may share the catalog).
bool process_alive(std::int64_t pid) { return pid > 0 && (::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM); }

}  // namespace

std::string identity_key(const std::string& path) {
  std::string key = host::trim_ascii(path);
  for (auto& c : key)
    if (c == '\\') c = '/';
  while (key.size() > 1 && key.back() == '/') key.pop_back();
  bool drive = key.size() >= 2 && std::isalpha(static_cast<unsigned char>(key[0])) && key[1] == ':';
  if (drive || key.rfind("//", 0) == 0)
    for (auto& c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return key;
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
    // 8: counts of the changes to what the duplicate groups are made of (moved on by triggers, made
    // with the file indexes), the answer of the last analysis that left nothing unread and the rows of
    // the last whole walk's sources, each with the counts it was made at, so that an engine started
    // later answers from them while nothing changed.
    "CREATE TABLE catalog_state(id INTEGER PRIMARY KEY CHECK(id = 0), file_changes INTEGER NOT NULL DEFAULT 0,"
    " group_changes INTEGER NOT NULL DEFAULT 0, settled_at INTEGER, answer_at INTEGER, answer_saves TEXT, answer TEXT,"
    " rows_at INTEGER, rows BLOB);"
    "INSERT INTO catalog_state(id) VALUES(0);",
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
  // A new catalog takes pages of 16 KiB: a first walk's rows go into a quarter as many pages and log
  // frames as with the default 4 KiB (less bookkeeping for each row), and rescans read the tables in
  // order anyway. A catalog made before keeps its pages.
  prepare(*db, "PRAGMA page_size=16384");
  prepare(*db, "PRAGMA journal_mode=WAL");
  // In WAL mode a commit then waits for no flush: a power cut may lose the last commits, never the
  // database. What the catalog holds can be learnt again; applies keep their own flushed journals.
  prepare(*db, "PRAGMA synchronous=NORMAL");
  // Reads of a large catalog go through the page cache of the system (mapped), not a copy per page.
  prepare(*db, kMapPages);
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
  // A walk killed while it wrote into an empty catalog left its rows without these indexes.
  prepare(*db, kFileIndexes);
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

Catalog::~Catalog() {
  wait_after_answers();
  try {
    store_known_rows();
  } catch (...) {
    log_late_failure("The rows of the last walk were not kept for the next start");
  }
}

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
  // A source the user added that holds Save files' copies is marked: its pictures and songs are
  // backups of files found elsewhere, not more of them.
  const SavedCopies saved = SavedCopies::load();
  for (const auto& id : ids) {
    Json root = root_by_id(id);
    if (root.is_object() && saved.any_under(root.value("rootPath", ""))) root["backup"] = true;
    roots.push_back(std::move(root));
  }
  return {{"roots", roots}};
}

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

void Catalog::checkpoint_apart() {
  // The engine does not end in the middle of it (a copy cut short loses nothing, the log still
  // holds the pages, but leaves the copy to the next engine).
  auto hold = std::make_shared<sidecar::ExitHold>();
  checkpointing_ = std::async(std::launch::async, [before = std::move(checkpointing_), file = file_, hold]() mutable {
    if (before.valid()) before.wait();
    try {
      // Passive: as far as no reader still needs the log's older pages, without waiting for anyone.
      // What is left is copied by the commits after it, as usual.
      sidecar::sql::Database db(file, "Catalog");
      // A connection that has read nothing has not opened the log yet, and copies nothing.
      { sidecar::sql::Statement(db, "SELECT 1 FROM sqlite_schema LIMIT 1").step(); }
      // Busy: another connection is copying it already.
      const int done = sqlite3_wal_checkpoint_v2(db.handle(), nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
      if (done != SQLITE_OK && done != SQLITE_BUSY) throw CommandError{sqlite3_errmsg(db.handle())};
    } catch (...) {
      log_late_failure("The catalog's log could not be copied into its file");
    }
  });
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
  q.bind(1, id).bind(2, last_component(id)).bind(3, host::trim_ascii(root_path)).bind(4, now).bind(5, now).step();
  return id;
}

Json Catalog::register_root(const std::string& root_path, const std::optional<std::string>& label) {
  std::lock_guard lock(mu_);
  std::string id = ensure_root(root_path);
  // A saved collection the user adds is a source from now on (its saved copies stay protected).
  Stmt(*db_, "UPDATE roots SET saved_collection = 0 WHERE id = ?").bind(1, id).step();
  if (label) {
    std::string name = host::trim_ascii(*label);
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
      .bind(3, host::trim_ascii(root_path))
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
    Json roots = sidecar::from_stored_text(q.text(1));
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
  {
    const auto now = std::chrono::steady_clock::now();
    std::lock_guard lock(mu_);
    const bool edge = phase != last_phase_ || done == 0 || (total > 0 && done >= total);
    if (!edge && now - last_sent_ < kGap) return;
    last_phase_ = phase;
    last_sent_ = now;
  }
  emit(phase, total == 0 ? 0.0 : static_cast<double>(done) / static_cast<double>(total), done, total, seen, message);
}

void ScanProgress::finished(const std::string& phase, std::size_t seen, const std::string& message) const {
  emit(phase, 1.0, seen, seen, seen, message);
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
