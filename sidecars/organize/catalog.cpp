#include "organize/catalog.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>
#include <xxhash.h>

#include <atomic>
#include <chrono>
#include <map>
#include <vector>

#include "common/folder_walk.hpp"
#include "common/sqlite.hpp"
#include "common/worker_pool.hpp"

namespace organize {

using sidecar::CommandError;
using sidecar::Json;

namespace {

constexpr std::size_t kEdge = 64 * 1024;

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
  std::vector<char> buf(kEdge);
  auto read_at = [&](std::uint64_t offset, std::size_t want) {
    std::size_t done = 0;
    while (done < want) {
      ssize_t n = ::pread(fd, buf.data(), want - done, static_cast<off_t>(offset + done));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      XXH3_64bits_update(state, buf.data(), static_cast<std::size_t>(n));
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

Catalog::Catalog(const std::filesystem::path& file) : file_(file), db_(file, "Catalog") {
  exec("PRAGMA journal_mode=WAL");
  exec("PRAGMA foreign_keys=ON");
  exec("CREATE TABLE IF NOT EXISTS roots(id TEXT PRIMARY KEY, label TEXT NOT NULL, root_path TEXT NOT NULL,"
       " registered_at INTEGER NOT NULL, last_seen_at INTEGER NOT NULL, file_count INTEGER NOT NULL DEFAULT 0,"
       " last_scan_at INTEGER)");
  exec("CREATE TABLE IF NOT EXISTS files(path TEXT PRIMARY KEY, root_id TEXT NOT NULL REFERENCES roots(id)"
       " ON DELETE CASCADE, size INTEGER NOT NULL, mtime_ns INTEGER NOT NULL, quick_hash TEXT NOT NULL,"
       " indexed_at INTEGER NOT NULL)");
  exec("CREATE INDEX IF NOT EXISTS files_root ON files(root_id)");
  exec("CREATE INDEX IF NOT EXISTS files_hash ON files(size, quick_hash)");
  exec("CREATE TABLE IF NOT EXISTS scans(id INTEGER PRIMARY KEY AUTOINCREMENT, root_paths TEXT NOT NULL,"
       " phase TEXT NOT NULL, status TEXT NOT NULL, files_seen INTEGER NOT NULL DEFAULT 0, last_dir TEXT,"
       " owner_pid INTEGER, started_at INTEGER NOT NULL, finished_at INTEGER)");
}

Catalog::~Catalog() = default;

void Catalog::exec(const char* sql) {
  std::string why = db_.try_exec(sql);
  if (!why.empty()) throw CommandError{"The catalog could not be prepared: " + why};
}

Json Catalog::root_by_id(const std::string& id) {
  Stmt q(db_, "SELECT id, label, root_path, registered_at, last_seen_at, file_count, last_scan_at FROM roots WHERE id = ?");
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
  Stmt q(db_, "SELECT id FROM roots ORDER BY label COLLATE NOCASE, id");
  Json roots = Json::array();
  std::vector<std::string> ids;
  while (q.step()) ids.push_back(q.text(0));
  for (const auto& id : ids) roots.push_back(root_by_id(id));
  return {{"roots", roots}};
}

std::string Catalog::ensure_root(const std::string& root_path) {
  std::string id = identity_key(root_path);
  if (id.empty() || (id.front() != '/' && !(id.size() >= 2 && id[1] == ':')))
    throw CommandError{"A catalog source must be an absolute folder path: " + root_path};
  Stmt q(db_, "INSERT INTO roots(id, label, root_path, registered_at, last_seen_at) VALUES(?, ?, ?, ?, ?)"
              " ON CONFLICT(id) DO NOTHING");
  std::int64_t now = now_ms();
  q.bind(1, id).bind(2, last_component(id)).bind(3, trim(root_path)).bind(4, now).bind(5, now).step();
  return id;
}

Json Catalog::register_root(const std::string& root_path, const std::optional<std::string>& label) {
  std::lock_guard lock(mu_);
  std::string id = ensure_root(root_path);
  if (label) {
    std::string name = trim(*label);
    if (name.empty()) throw CommandError{"A source name cannot be empty."};
    Stmt q(db_, "UPDATE roots SET label = ? WHERE id = ?");
    q.bind(1, name).bind(2, id).step();
  }
  return {{"root", root_by_id(id)}};
}

bool Catalog::remove_root(const std::string& root_path) {
  std::lock_guard lock(mu_);
  Stmt q(db_, "DELETE FROM roots WHERE id = ?");
  q.bind(1, identity_key(root_path)).step();
  return db_.changes() > 0;
}

Json Catalog::touch_scan(const std::string& root_path, std::int64_t file_count) {
  std::lock_guard lock(mu_);
  std::string id = ensure_root(root_path);
  Stmt q(db_, "UPDATE roots SET file_count = ?, last_seen_at = ?, last_scan_at = ? WHERE id = ?");
  std::int64_t now = now_ms();
  q.bind(1, file_count).bind(2, now).bind(3, now).bind(4, id).step();
  return {{"root", root_by_id(id)}};
}

Json Catalog::list_scans(bool resumable_only) {
  std::lock_guard lock(mu_);
  Stmt q(db_, "SELECT id, root_paths, files_seen, last_dir, phase, status, owner_pid FROM scans"
              " WHERE status IN ('running', 'interrupted', 'complete', 'cancelled') ORDER BY id DESC LIMIT 200");
  Json scans = Json::array();
  while (q.step()) {
    std::string status = q.text(5);
    bool interrupted = status == "interrupted" || (status == "running" && !process_alive(q.integer(6)));
    if (resumable_only && !interrupted) continue;
    Json roots = Json::parse(q.text(1), nullptr, false);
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
  Stmt q(db_, "UPDATE scans SET status = 'dismissed' WHERE id = ? AND status <> 'dismissed'");
  q.bind(1, scan_id).step();
  return db_.changes() > 0;
}

Json Catalog::index_walk(const Json& payload, sidecar::CommandContext& ctx) {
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
  std::int64_t scan_id;
  {
    std::lock_guard lock(mu_);
    for (const auto& p : paths) root_ids[p] = ensure_root(p);
    if (continue_id >= 0) {
      Stmt done(db_, "UPDATE scans SET status = 'superseded' WHERE id = ?");
      done.bind(1, continue_id).step();
    }
    Stmt q(db_, "INSERT INTO scans(root_paths, phase, status, owner_pid, started_at) VALUES(?, 'catalog-index', 'running', ?, ?)");
    q.bind(1, Json(paths).dump()).bind(2, static_cast<std::int64_t>(::getpid())).bind(3, now_ms()).step();
    scan_id = db_.last_insert_id();
  }

  auto progress = [&](const char* phase, double fraction, std::size_t seen, const std::string& message) {
    ctx.emit("scan-progress", {{"phase", phase}, {"progress", std::min(1.0, std::max(0.0, fraction))},
                               {"filesSeen", seen}, {"message", message}});
  };
  progress("search", 0, 0, "Walking folders");
  sidecar::WalkOptions walk;
  walk.recursive = recursive;
  walk.max_files = static_cast<std::size_t>(max_files);
  walk.skip_junk = skip_junk;
  walk.cancel = &ctx.cancel_token();
  if (!all_files) walk.accept = [&](const std::string& ext) { return extensions.count(ext) != 0; };
  walk.progress = [&](std::size_t found, const std::string& dir) { progress("search", 0, found, dir); };
  auto found = sidecar::walk_paths(paths, walk);

  // What the catalog already holds for these roots: unchanged files keep their hash.
  std::map<std::string, std::pair<std::int64_t, std::int64_t>> known;  // path -> (size, mtime)
  {
    std::lock_guard lock(mu_);
    Stmt q(db_, "SELECT path, size, mtime_ns FROM files WHERE root_id = ?");
    for (const auto& [given, id] : root_ids) {
      q.reset();
      q.bind(1, id);
      while (q.step()) known[q.text(0)] = {q.integer(1), q.integer(2)};
    }
  }
  std::vector<std::size_t> todo;
  std::vector<char> changed(found.files.size(), 0);
  for (std::size_t i = 0; i < found.files.size(); ++i) {
    auto it = known.find(found.files[i].path);
    if (it == known.end() || it->second.first != static_cast<std::int64_t>(found.files[i].size) ||
        it->second.second != found.files[i].mtime_ns) {
      todo.push_back(i);
      changed[i] = 1;
    }
  }
  std::vector<std::optional<std::string>> hashes(found.files.size());
  std::atomic<std::size_t> done{0};
  std::mutex report_mu;
  std::size_t total = found.files.size();
  progress("catalog-index", 0, total, "Indexing " + std::to_string(total) + " files");
  sidecar::shared_pool().run_all(todo.size(), [&](std::size_t k) {
    if (ctx.cancelled()) return;
    std::size_t i = todo[k];
    hashes[i] = quick_hash(found.files[i].path, found.files[i].size);
    std::size_t n = ++done;
    if (n % 256 == 0) {
      std::lock_guard lock(report_mu);
      progress("catalog-index", static_cast<double>(n) / static_cast<double>(todo.size()), total, found.files[i].path);
    }
  });
  bool cancelled = found.cancelled || ctx.cancelled();

  // Write what was indexed, also when cancelled: the next walk continues from it.
  std::map<std::string, std::int64_t> by_root;
  std::size_t indexed = 0;
  {
    std::lock_guard lock(mu_);
    exec("BEGIN IMMEDIATE");
    try {
      Stmt up(db_, "INSERT INTO files(path, root_id, size, mtime_ns, quick_hash, indexed_at) VALUES(?, ?, ?, ?, ?, ?)"
                   " ON CONFLICT(path) DO UPDATE SET root_id = excluded.root_id, size = excluded.size,"
                   " mtime_ns = excluded.mtime_ns, quick_hash = excluded.quick_hash, indexed_at = excluded.indexed_at");
      std::int64_t now = now_ms();
      for (std::size_t i = 0; i < found.files.size(); ++i) {
        const auto& f = found.files[i];
        if (changed[i] && !hashes[i]) continue;  // not reached before the cancel, or unreadable
        if (changed[i]) {
          up.reset();
          up.bind(1, f.path).bind(2, root_ids.count(f.root) ? root_ids[f.root] : identity_key(f.root))
              .bind(3, static_cast<std::int64_t>(f.size)).bind(4, f.mtime_ns).bind(5, *hashes[i]).bind(6, now);
          up.step();
        }
        ++indexed;
        ++by_root[f.root];
      }
      // A complete walk also forgets files that are gone.
      if (!cancelled && !found.truncated && recursive) {
        Stmt gone(db_, "DELETE FROM files WHERE path = ?");
        std::set<std::string> present;
        for (const auto& f : found.files) present.insert(f.path);
        for (const auto& [path, info] : known)
          if (!present.count(path)) {
            gone.reset();
            gone.bind(1, path).step();
          }
      }
      Stmt count(db_, "UPDATE roots SET file_count = (SELECT COUNT(*) FROM files WHERE root_id = roots.id),"
                      " last_seen_at = ?, last_scan_at = ? WHERE id = ?");
      for (const auto& [given, id] : root_ids) {
        count.reset();
        count.bind(1, now).bind(2, now).bind(3, id).step();
      }
      Stmt fin(db_, "UPDATE scans SET status = ?, files_seen = ?, last_dir = ?, finished_at = ? WHERE id = ?");
      fin.bind(1, std::string(cancelled ? "interrupted" : "complete")).bind(2, static_cast<std::int64_t>(indexed));
      if (found.last_dir.empty()) fin.bind_null(3);
      else fin.bind(3, found.last_dir);
      fin.bind(4, now).bind(5, scan_id).step();
      exec("COMMIT");
    } catch (...) {
      db_.try_exec("ROLLBACK");
      throw;
    }
  }
  progress("done", 1, indexed, cancelled ? "Scan cancelled" : "Indexed " + std::to_string(indexed) + " files");
  Json per_root = Json::object();
  for (const auto& p : paths) per_root[p] = by_root.count(p) ? by_root[p] : 0;
  return {{"scanId", scan_id},       {"cancelled", cancelled}, {"truncated", found.truncated},
          {"filesIndexed", indexed}, {"filesIndexedByRoot", per_root}, {"warnings", found.warnings}};
}

}  // namespace organize
