// The catalog's index walk: the folders walked, the files matched with the rows the catalog holds,
// the quick hashes read where a size is shared, and the rows written, a step each.
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstring>
#include <chrono>
#include <future>
#include <map>
#include <set>

#include "common/batch_read.hpp"
#include "common/exit_hold.hpp"
#include "common/folder_walk.hpp"
#include "common/prefault.hpp"
#include "common/regular_file.hpp"
#include "common/sqlite.hpp"
#include "common/worker_pool.hpp"
#include "organize/catalog.hpp"
#include "organize/catalog_rows.hpp"
#include "organize/kept_beside.hpp"
#include "organize/path_tokens.hpp"
#include "vorn_generated/formats.hpp"

namespace organize {

using sidecar::CommandError;
using sidecar::Json;
using Stmt = sidecar::sql::Statement;
using namespace catalog_detail;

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

// What becomes of each walked file, decided as it is matched with the rows and then by its size.
enum Change : char {
  kUnchanged = 0,        // its row stands
  kNewHashed = 1,        // new or changed, written with its quick hash (its size is shared)
  kNewUnhashed = 2,      // new or changed, written without one (its size is its own)
  kQuickAdded = 3,       // unchanged, its row takes the quick hash its size now needs
  kUnchangedNoQuick = 4, // until the sizes are counted: unchanged, its row without a quick hash
  kChangedUncounted = 5, // until the sizes are counted: new or changed
};

}  // namespace

// One index walk, its steps in the order they run (see index_files in the header for the early answer).
struct Catalog::IndexPass {
  // The statements that write the rows.
  struct Writes {
    explicit Writes(const sidecar::sql::Database& db)
        // A changed file loses its full hash: the duplicate analysis reads it again.
        : up(db, "INSERT INTO files(path, root_id, size, mtime_ns, quick_hash, indexed_at, device, inode)"
                 " VALUES(?, ?, ?, ?, ?, ?, ?, ?) ON CONFLICT(path) DO UPDATE SET root_id = excluded.root_id,"
                 " size = excluded.size, mtime_ns = excluded.mtime_ns, quick_hash = excluded.quick_hash,"
                 " indexed_at = excluded.indexed_at, device = excluded.device, inode = excluded.inode, full_hash = NULL"),
          // A file the catalog does not hold yet is added by a plain insert. The upsert above, with the
          // foreign key to its root checked, makes SQLite copy every page it touches to a statement
          // journal first: about 16 KiB written a row, a gigabyte for a first scan of 100,000 files.
          // Only a path already indexed under another source (nested sources) takes the upsert.
          add(db, "INSERT INTO files(path, root_id, size, mtime_ns, quick_hash, indexed_at, device, inode)"
                  " VALUES(?, ?, ?, ?, ?, ?, ?, ?) ON CONFLICT(path) DO NOTHING"),
          add_quick(db, "UPDATE files SET quick_hash = ? WHERE path = ?") {}
    Stmt up, add, add_quick;
  };

  using Known = KnownRows::Row;

  IndexPass(Catalog& catalog, sidecar::CommandContext& ctx, const ScanProgress& progress, const std::string& record_phase,
            const char* hash_phase, bool keep_files, const std::function<void(const IndexRun&)>& early)
      : cat(catalog), ctx(ctx), progress(progress), record_phase(record_phase), hash_phase(hash_phase),
        keep_files(keep_files), early(early), held(catalog.mu_, std::defer_lock) {}
  // Whatever way the walk ends, an open transaction is rolled back and an analysis waiting for a first
  // walk's rows is told.
  ~IndexPass() {
    if (close_walk) {
      std::lock_guard lock(close_walk->mu);
      close_walk->closed = true;
      close_walk->then = nullptr;
    }
    writes.reset();
    if (open) cat.db_->try_exec("ROLLBACK");
    // Rows a failed walk committed get their indexes back now, not only at the next opening.
    if (indexes_dropped) {
      cat.db_->try_exec(kFileIndexes);
      cat.db_->try_exec(kFilesChanged);
    }
    if (pages_copied) cat.db_->try_exec(kMapPages);
    if (checkpoints_held) sqlite3_wal_autocheckpoint(cat.db_->handle(), checkpoint_pages);
  }

  IndexRun run(const Json& payload);

 private:
  void read_request(const Json& payload);
  void record();
  void read_known();
  void walk();
  void match();
  void hash_and_write();
  void begin();
  void commit();
  void write_until(std::size_t end);
  void write_file(std::size_t i, Stmt& up, Stmt& add, Stmt& add_quick);
  void answer_early();
  void forget_gone_and_count(bool complete);
  std::shared_ptr<KnownRows> rows_for_next_walk(bool cancelled);
  void commit_last(std::shared_ptr<KnownRows> next_rows);

  std::vector<sidecar::WalkedFile>& files() { return kept->files; }
  std::string_view path_of(const Known& k) const { return rows->path(k); }

  Catalog& cat;
  sidecar::CommandContext& ctx;
  const ScanProgress& progress;
  const std::string& record_phase;
  const char* hash_phase;
  const bool keep_files;
  const std::function<void(const IndexRun&)>& early;
  // The request.
  std::vector<std::string> paths;
  bool recursive = true, all_files = false, skip_junk = true;
  std::int64_t max_files = 0, continue_id = -1;
  std::set<std::string> extensions;
  // The sources and the scan record, and what the catalog held.
  std::map<std::string, std::string> root_ids;  // given path -> root id
  std::int64_t scan_id = 0;
  std::shared_ptr<KnownRows> rows = std::make_shared<KnownRows>();
  bool catalog_was_empty = false;  // no file indexed under any source
  bool counts_stand = true;        // the sources' file counts are their rows' counts
  // The walk and what becomes of each file.
  sidecar::WalkResult found;
  bool first_walk = false, scan_early = false;
  std::shared_ptr<FirstWalk> kept = std::make_shared<FirstWalk>();
  std::vector<std::size_t> todo;  // the files whose quick hash is read
  std::vector<char> changed;      // a Change per file
  std::vector<Known*> prior;
  // The writing.
  std::map<std::string, std::int64_t> by_root;
  std::size_t indexed = 0;
  IndexRun result;
  std::int64_t now = 0;
  std::int64_t* root_count = nullptr;  // files sorted by path mostly come root by root
  sidecar::RootName counted_root;
  std::size_t written = 0;      // files before this one are in the catalog
  std::unique_ptr<Writes> writes;
  sidecar::RootName id_root;    // the source whose id root_id is, while files come root by root
  std::string root_id;
  bool left_unhashed = false;   // a file whose size is shared was written without its quick hash
  std::unique_lock<std::mutex> held;
  bool open = false;            // a transaction
  bool indexes_dropped = false; // a first walk's rows go in without the secondary indexes
  bool pages_copied = false;    // and with the catalog's pages read into its cache, not mapped
  bool checkpoints_held = false;  // and into the log alone: the catalog file takes them after
  int checkpoint_pages = 0;       // how long the log grows before a commit copies it, otherwise
  std::size_t open_rows = 0;    // rows written in the open transaction
  std::shared_ptr<FirstWalk> close_walk;  // its own hold: the walk's list is let go of on the pool
  bool answered_cancelled = false;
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

Catalog::IndexRun Catalog::index_files(const Json& payload, sidecar::CommandContext& ctx, const ScanProgress& progress,
                                       const std::string& record_phase, const char* hash_phase, bool keep_files,
                                       const std::function<void(const IndexRun&)>& early) {
  IndexPass pass(*this, ctx, progress, record_phase, hash_phase, keep_files, early);
  return pass.run(payload);
}

Catalog::IndexRun Catalog::IndexPass::run(const Json& payload) {
  ++cat.writes_asked_;
  {
    std::lock_guard lock(cat.first_walk_mu_);
    cat.first_walk_.reset();
  }
  read_request(payload);
  // While folders are listed the files found are counted, their total is not known.
  progress("search", 0, 0, 0, "Walking folders");
  // The sources and the scan record are written, and what the catalog holds read, while the folders
  // are walked.
  auto reading = std::async(std::launch::async, [this] { read_known(); });
  walk();
  reading.get();
  // A walk into an empty catalog can answer before its rows are in, and its files stand for the
  // catalog in the duplicate analysis after it.
  first_walk = early && !keep_files && catalog_was_empty;
  // A scan that keeps its files answers with them once every quick hash is read, and writes the rows
  // after that (its next steps need no rows, and whatever takes the catalog after its answer waits
  // for them).
  scan_early = early && keep_files;
  kept->files = std::move(found.files);
  match();
  hash_and_write();
  writes.reset();
  const bool cancelled = first_walk || scan_early ? answered_cancelled : found.cancelled || ctx.cancelled();
  // The last rows, the files that are gone and the sources' counts in one transaction.
  begin();
  // Built once over every row, before the sources are counted by them.
  if (indexes_dropped) {
    cat.exec(kFileIndexes);
    cat.exec(kFilesChanged);
  }
  forget_gone_and_count(!cancelled && !found.truncated && recursive);
  if (early && !keep_files) cat.close_scan(scan_id, cancelled, indexed, found.last_dir, record_phase);
  commit_last(rows_for_next_walk(cancelled));
  result.scan_id = scan_id;
  result.cancelled = cancelled;
  result.truncated = found.truncated;
  result.indexed = indexed;
  result.last_dir = found.last_dir;
  result.warnings = found.warnings;
  result.skipped_folders = found.skipped_folders;
  result.empty_folders = found.empty_folders;
  result.per_root = Json::object();
  for (const auto& p : paths) result.per_root[p] = by_root.count(p) ? by_root[p] : 0;
  // Freeing the walk's list (a string a file) takes as long as matching it: not before the answer.
  sidecar::release_on_pool(std::move(kept));
  return std::move(result);
}

void Catalog::IndexPass::read_request(const Json& payload) {
  paths = sidecar::string_list(payload, "paths", true);
  if (paths.empty()) throw CommandError{"Choose at least one source to index."};
  recursive = sidecar::optional_bool(payload, "recursive", true);
  max_files = sidecar::optional_int(payload, "maxFiles", 100000, 1, 5000000);
  all_files = sidecar::optional_bool(payload, "includeAllFiles", false);
  auto extension_list = sidecar::string_list(payload, "extensions", false);
  skip_junk = sidecar::optional_bool(payload, "skipJunkDirectories", true);
  continue_id = sidecar::optional_int(payload, "continueScanId", -1, 0, INT64_MAX);
  for (auto e : extension_list) {
    while (!e.empty() && e.front() == '.') e.erase(0, 1);
    for (auto& c : e) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (!e.empty()) extensions.insert(e);
  }
  if (!all_files && extensions.empty())
    throw CommandError{"Select at least one extension, or turn on Include every file."};
  for (const auto& p : paths) source_key(p);
}

// The sources and a new scan record, in one transaction; the caller holds the catalog.
void Catalog::IndexPass::record() {
  cat.exec("BEGIN IMMEDIATE");
  try {
    for (const auto& p : paths) root_ids[p] = cat.ensure_root(p);
    if (continue_id >= 0) {
      Stmt done(*cat.db_, "UPDATE scans SET status = 'superseded' WHERE id = ?");
      done.bind(1, continue_id).step();
    }
    Stmt q(*cat.db_, "INSERT INTO scans(root_paths, phase, status, owner_pid, started_at) VALUES(?, ?, 'running', ?, ?)");
    q.bind(1, sidecar::stored_text(Json(paths))).bind(2, record_phase).bind(3, static_cast<std::int64_t>(::getpid())).bind(4, now_ms()).step();
    scan_id = cat.db_->last_insert_id();
    cat.exec("COMMIT");
  } catch (...) {
    cat.db_->try_exec("ROLLBACK");
    throw;
  }
}

// What the catalog already holds for these roots, read while the folders are walked and sorted by
// path like the walk's list, so that the two are matched in one pass: unchanged files keep their
// hash. A file is read again only when its size, modification time or identity (device, inode)
// changed. The texts of all rows share one buffer. After a whole walk the rows stay in memory for
// the next walk of the same sources, as long as nothing is written to the files meanwhile.
void Catalog::IndexPass::read_known() {
  auto& known = rows->rows;
  auto& known_text = rows->text;
  {
    std::lock_guard lock(cat.mu_);
    record();
    {
      Stmt any(*cat.db_, "SELECT EXISTS(SELECT 1 FROM files)");
      catalog_was_empty = any.step() && any.integer(0) == 0;
    }
    std::vector<std::string> ids;
    for (const auto& [given, id] : root_ids) ids.push_back(id);
    if (!keep_files && cat.known_rows_ && cat.known_rows_->ids == ids &&
        cat.known_rows_->state == std::make_pair(cat.file_writes_.load(), cat.data_version())) {
      *rows = std::move(*cat.known_rows_);
      cat.known_rows_.reset();
      rows->take_rows_from_walk(cat.rows_made_from(rows->walk.get()));
      return;
    }
    cat.known_rows_.reset();
    cat.rows_made_from(nullptr);  // made for rows that no longer stand
    // An engine started since the last whole walk of these sources: its rows, as it left them.
    if (!keep_files) {
      if (auto stored = cat.stored_known_rows(ids)) {
        rows = std::move(stored);
        return;
      }
    }
    rows->ids = std::move(ids);
    Stmt q(*cat.db_, keep_files ? "SELECT path, size, mtime_ns, device, inode, quick_hash, full_hash FROM files WHERE root_id = ? ORDER BY path"
                                : "SELECT path, size, mtime_ns, device, inode, quick_hash FROM files WHERE root_id = ? ORDER BY path");
    // Room for every row at once: the buffers are large, and each regrowth would copy them again.
    Stmt counted(*cat.db_, "SELECT COALESCE(SUM(file_count), 0), COALESCE(SUM(file_count * length(id)), 0) FROM roots WHERE id = ?");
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
}

void Catalog::IndexPass::walk() {
  sidecar::WalkOptions options;
  options.recursive = recursive;
  options.max_files = static_cast<std::size_t>(max_files);
  options.skip_junk = skip_junk;
  options.cancel = &ctx.cancel_token();
  if (!all_files) options.accept = [&](const std::string& ext) { return extensions.count(ext) != 0; };
  // A few progress events a second are enough for the page, however fast the folders are listed.
  auto last_walk_report = std::chrono::steady_clock::now();
  options.progress = [&](std::size_t count, const std::string& dir) {
    auto now = std::chrono::steady_clock::now();
    if (now - last_walk_report < std::chrono::milliseconds(100)) return;
    last_walk_report = now;
    progress("search", count, 0, count, dir);
  };
  found = sidecar::walk_paths(paths, options);
  // Under a filter of extensions, a file of an extension other files share comes in only when its
  // first bytes make it media: a ".ts" recording, not a ".ts" program source.
  if (!all_files)
    std::erase_if(found.files, [](const sidecar::WalkedFile& f) {
      const std::string ext = sidecar::lower_extension(f.path);
      if (!vorn::formats::judged_by_content(ext)) return false;
      const std::string head = sidecar::file_head(f.path, vorn::formats::kContentHeadBytes);
      return vorn::formats::media_kind_of_content(ext, reinterpret_cast<const unsigned char*>(head.data()), head.size()).empty();
    });
}

// Matches the walked files with the known rows and decides what becomes of each. Only a file that
// shares its size with another can be a copy: the others are indexed without a quick hash, read once
// another file of their size turns up (here, or in the duplicate analysis).
void Catalog::IndexPass::match() {
  auto& known = rows->rows;
  auto& files = this->files();
  changed.assign(files.size(), kUnchanged);
  prior.assign(files.size(), nullptr);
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
      if (!same) changed[i] = kChangedUncounted, changes = true;
      else if (prior[i]->quick_size == 0) changed[i] = kUnchangedNoQuick;
    }
    if (changes) any_changed = true;
  });
  // The same files as the rows, each unchanged, where every shared size had its quick hash: so it
  // stays. Otherwise the sizes are counted. An unchanged file is read only when it lacks the quick
  // hash that its size now needs.
  if (!any_changed && known.size() == files.size() && rows->sizes_settled) {
    std::replace(changed.begin(), changed.end(), char{kUnchangedNoQuick}, char{kUnchanged});
  } else {
    SizeCounts of_size(files.size());
    for (const auto& f : files)
      if (f.size > 0) of_size.add(f.size);
    for (std::size_t i = 0; i < files.size(); ++i) {
      if (!changed[i]) continue;
      const bool shares = files[i].size > 0 && of_size.shared(files[i].size);
      if (changed[i] == kChangedUncounted) changed[i] = shares ? kNewHashed : kNewUnhashed;
      else changed[i] = shares ? kQuickAdded : kUnchanged;
    }
  }
  for (std::size_t i = 0; i < files.size(); ++i)
    if (changed[i] == kNewHashed || changed[i] == kQuickAdded) todo.push_back(i);
}

void Catalog::IndexPass::begin() {
  if (!held.owns_lock()) held.lock();
  if (open) return;
  cat.exec("BEGIN IMMEDIATE");
  open = true;
  // A first walk holds the catalog until its last rows are in, and makes the indexes then.
  if (first_walk && !indexes_dropped) {
    cat.exec(kDropFileIndexes);
    indexes_dropped = true;
  }
}

void Catalog::IndexPass::commit() {
  if (!open) return;
  cat.exec("COMMIT");
  open = false;
  open_rows = 0;
  if (!first_walk) held.unlock();
}

// Reads the quick hashes on the worker pool while the rows are written in path order, a block at a
// time. What was indexed is written also when cancelled: the next walk continues from it.
void Catalog::IndexPass::hash_and_write() {
  auto& files = this->files();
  sidecar::reserve_resident(kept->quick, files.size());
  kept->quick.resize(files.size());
  if (first_walk) kept->rows.assign(files.size(), 0);
  std::atomic<std::size_t> done{0};
  std::mutex report_mu;
  const std::size_t total = files.size();
  progress(hash_phase, 0, todo.size(), total, "Indexing " + std::to_string(total) + " files");
  if (keep_files) result.files.reserve(files.size());
  now = now_ms();
  // A first walk holds the catalog from now until its rows are in, as it answers before that and
  // whatever comes after the answer must find them.
  if (first_walk) {
    close_walk = kept;
    held.lock();
    cat.exec(kCopyPages);
    pages_copied = true;
    // Copying the log into the catalog file each time it passed its length (every few blocks of
    // rows) took a third of writing them: they go into the log alone, and the copy is made apart
    // once they are in. A walk killed meanwhile leaves its committed rows in the log, which the next
    // opening reads as it would the file's own pages.
    Stmt pages(*cat.db_, "PRAGMA wal_autocheckpoint");
    checkpoint_pages = pages.step() ? static_cast<int>(pages.integer(0)) : 1000;
    sqlite3_wal_autocheckpoint(cat.db_->handle(), 0);
    checkpoints_held = true;
  }
  // A first walk answers with the figures its rows will give, once every quick hash is read (from the
  // task that read the last), and leaves its files for the analysis.
  std::atomic<std::size_t> finished{0};
  if (first_walk && todo.empty()) answer_early();
  // A task reads a run of files in path order (mostly of one folder), in one batch.
  constexpr std::size_t kRun = sidecar::kPieceBatch;
  const std::size_t runs = (todo.size() + kRun - 1) / kRun;
  sidecar::shared_pool().run_ordered(
      runs, 1024 / kRun,
      [&](std::size_t r) {
        const std::size_t from = r * kRun, to = std::min(todo.size(), from + kRun);
        if (!ctx.cancelled()) {
          QuickHashOf run[kRun];
          for (std::size_t k = from; k < to; ++k) {
            const std::size_t i = todo[k];
            run[k - from] = {&files[i].path, files[i].size, &kept->quick[i]};
          }
          quick_hash_values(std::span(run, to - from));
          const std::size_t n = done += to - from;
          if (n / 256 != (n - (to - from)) / 256) {
            std::lock_guard lock(report_mu);
            progress(hash_phase, n, todo.size(), total, files[todo[to - 1]].path);
          }
        }
        if (first_walk && finished.fetch_add(to - from) + (to - from) == todo.size()) answer_early();
      },
      // The files up to the first one whose hash is not read yet.
      [&](std::size_t n) {
        if (!scan_early) write_until(n * kRun < todo.size() ? todo[n * kRun] : files.size());
      },
      // This thread writes the rows meanwhile, the longer part: it keeps a processor of its own.
      scan_early ? sidecar::shared_pool().size() : std::max<std::size_t>(1, sidecar::shared_pool().size() - 1));
  if (scan_early) answer_early();
  write_until(files.size());
}

// Rows go in as soon as their hashes are read, in transactions of up to `kBlock` rows (each commit
// writes every page the block touched, the size index's all over the table). The catalog is held
// while a transaction is open.
void Catalog::IndexPass::write_until(std::size_t end) {
  constexpr std::size_t kBlock = 32768;
  if (written >= end) return;
  begin();
  // Prepared once for the walk: this runs once a thousand files or so.
  if (!writes) writes = std::make_unique<Writes>(*cat.db_);
  for (std::size_t i = written; i < end; ++i) write_file(i, writes->up, writes->add, writes->add_quick);
  open_rows += end - written;
  written = end;
  if (open_rows >= kBlock) commit();
}

void Catalog::IndexPass::write_file(std::size_t i, Stmt& up, Stmt& add, Stmt& add_quick) {
  auto& f = files()[i];
  auto& hash = kept->quick[i];
  if (changed[i] == kNewHashed && !hash) {  // not reached before the cancel, or unreadable
    left_unhashed = true;
    return;
  }
  if (changed[i] == kQuickAdded && !hash) {  // stays as it was
    changed[i] = kUnchanged;
    left_unhashed = true;
  }
  if (changed[i]) counts_stand = false;
  if (changed[i] == kQuickAdded) {
    add_quick.reset();
    add_quick.bind(1, quick_hash_text(*hash)).bind(2, f.path).step();
  } else if (changed[i]) {
    if (root_id.empty() || id_root != f.root) {
      auto found_root = root_ids.find(f.root);
      root_id = found_root == root_ids.end() ? identity_key(f.root) : found_root->second;
      id_root = f.root;
    }
    const auto chars = hash ? quick_hash_chars(*hash) : QuickHashChars{};
    const std::string_view quick(chars.data(), hash ? chars.size() : 0);
    // The texts are bound as they stand: each outlives the step.
    auto write = [&](Stmt& q) {
      q.reset();
      q.bind_view(1, f.path).bind_view(2, root_id)
          .bind(3, static_cast<std::int64_t>(f.size)).bind(4, f.mtime_ns).bind_view(5, quick).bind(6, now)
          .bind(7, static_cast<std::int64_t>(f.device)).bind(8, static_cast<std::int64_t>(f.inode));
      q.step();
    };
    if (prior[i]) write(up);
    else {
      write(add);
      if (cat.db_->changes() == 0) write(up);
      else if (first_walk) {
        const std::int64_t row = cat.db_->last_insert_id();
        kept->rows[i] = row > 0 && row <= UINT32_MAX ? static_cast<std::uint32_t>(row) : 0;
      }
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
    if (changed[i] == kNewHashed || changed[i] == kNewUnhashed)
      result.files.push_back({std::move(f), hash ? quick_hash_text(*hash) : std::string(), ""});
    else
      result.files.push_back({std::move(f), changed[i] == kQuickAdded ? quick_hash_text(*hash) : std::string(rows->quick(*k)),
                              std::string(rows->full(*k))});
  }
}

// Calls `early` with the figures the rows will give (and, for a scan, the files as the rows will hold
// them); a first walk's files are kept for the duplicate analysis.
void Catalog::IndexPass::answer_early() {
  auto& files = this->files();
  auto& hashes = kept->quick;
  answered_cancelled = found.cancelled || ctx.cancelled();
  IndexRun figures;
  std::map<std::string, std::int64_t> per_root;
  std::int64_t* counted = nullptr;
  sidecar::RootName counted_for;
  for (std::size_t i = 0; i < files.size(); ++i) {
    if (changed[i] == kNewHashed && !hashes[i]) continue;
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
    figures.files.reserve(figures.indexed);
    for (std::size_t i = 0; i < files.size(); ++i) {
      if (changed[i] == kNewHashed && !hashes[i]) continue;
      if (changed[i] == kNewHashed || changed[i] == kNewUnhashed) {
        figures.files.push_back({files[i], hashes[i] ? quick_hash_text(*hashes[i]) : std::string(), ""});
        continue;
      }
      const Known* k = prior[i];
      figures.files.push_back({files[i], changed[i] == kQuickAdded && hashes[i] ? quick_hash_text(*hashes[i]) : std::string(rows->quick(*k)),
                               std::string(rows->full(*k))});
    }
  }
  if (first_walk && !answered_cancelled) {
    kept->asked = cat.writes_asked_.load();
    std::lock_guard lock(cat.first_walk_mu_);
    cat.first_walk_ = kept;
  }
  early(figures);
}

// A complete walk forgets the files that are gone. Then the sources' counts and times; counted again
// only when rows came or went (counting 100,000 rows is a tenth of a rescan).
void Catalog::IndexPass::forget_gone_and_count(bool complete) {
  if (complete) {
    Stmt gone(*cat.db_, "DELETE FROM files WHERE path = ?");
    for (const auto& k : rows->rows)
      if (!k.seen) {
        gone.reset();
        gone.bind(1, std::string(path_of(k))).step();
        counts_stand = false;
      }
  }
  Stmt count(*cat.db_, counts_stand ? "UPDATE roots SET last_seen_at = ?, last_scan_at = ? WHERE id = ?"
                                    : "UPDATE roots SET file_count = (SELECT COUNT(*) FROM files WHERE root_id = roots.id),"
                                      " last_seen_at = ?, last_scan_at = ? WHERE id = ?");
  for (const auto& [given, id] : root_ids) {
    count.reset();
    count.bind(1, now).bind(2, now).bind(3, id).step();
  }
}

namespace {

// The stored rows: a header ("VKR1", the rows' count, the text's length, whether the sizes are settled,
// the sources' ids), each row in kRowBytes (where its text starts, the lengths of its path, quick and
// full hash, then size, time, device and inode), then the text.
constexpr char kRowsMagic[4] = {'V', 'K', 'R', '1'};
constexpr std::size_t kRowBytes = 8 + 3 * 4 + 4 * 8;

template <typename T>
void put(std::string& out, T v) {
  out.append(reinterpret_cast<const char*>(&v), sizeof v);
}
template <typename T>
T take(const char*& at) {
  T v;
  std::memcpy(&v, at, sizeof v);
  at += sizeof v;
  return v;
}

}  // namespace

void Catalog::store_known_rows() {
  std::lock_guard lock(mu_);
  if (!known_rows_ || known_rows_->stored || known_rows_->state != std::make_pair(file_writes_.load(), data_version())) return;
  const KnownRows& rows = *known_rows_;
  // After a first walk its files stand for the rows: written from them, without making the rows (a
  // second copy of every path).
  const FirstWalk* walk = rows.walk.get();
  const std::size_t count = walk ? walk->files.size() : rows.rows.size();
  auto quick_of = [&](std::size_t i) { return walk->quick[i] ? quick_hash_text(*walk->quick[i]) : std::string(); };
  std::uint64_t text_size = rows.all_text().size();
  if (walk) {
    text_size = 0;
    for (std::size_t i = 0; i < count; ++i) text_size += walk->files[i].path.size() + quick_of(i).size();
  }
  std::string head(kRowsMagic, sizeof kRowsMagic);
  put<std::uint64_t>(head, count);
  put<std::uint64_t>(head, text_size);
  put<std::uint8_t>(head, rows.sizes_settled ? 1 : 0);
  put<std::uint32_t>(head, static_cast<std::uint32_t>(rows.ids.size()));
  for (const auto& id : rows.ids) {
    put<std::uint32_t>(head, static_cast<std::uint32_t>(id.size()));
    head += id;
  }
  KeptBesideWriter out(kept_rows_file());
  out.write(head);
  std::string chunk;
  auto flush = [&](bool last) {
    if (chunk.size() >= (1u << 20) || last) out.write(std::exchange(chunk, {}));
  };
  std::uint64_t at = 0;
  for (std::size_t i = 0; i < count; ++i) {
    if (walk) {
      const auto& f = walk->files[i];
      const auto path_size = static_cast<std::uint32_t>(f.path.size()), quick_size = static_cast<std::uint32_t>(quick_of(i).size());
      put<std::uint64_t>(chunk, at);
      put(chunk, path_size), put(chunk, quick_size), put(chunk, std::uint32_t{0});
      for (auto v : {static_cast<std::int64_t>(f.size), f.mtime_ns, static_cast<std::int64_t>(f.device), static_cast<std::int64_t>(f.inode)})
        put(chunk, v);
      at += path_size + quick_size;
    } else {
      const auto& r = rows.rows[i];
      put<std::uint64_t>(chunk, r.at);
      put(chunk, r.path_size), put(chunk, r.quick_size), put(chunk, r.full_size);
      for (auto v : r.identity) put(chunk, v);
    }
    flush(i + 1 == count);
  }
  if (walk) {
    for (std::size_t i = 0; i < count; ++i) {
      chunk += walk->files[i].path;
      chunk += quick_of(i);
      flush(i + 1 == count);
    }
  } else {
    out.write(rows.all_text());
  }
  const std::string stub = out.finish();
  exec("BEGIN IMMEDIATE");
  try {
    // Another process wrote meanwhile: these may no longer be the rows.
    if (data_version() == rows.state.second) {
      Stmt q(*db_, "UPDATE catalog_state SET rows_at = file_changes, rows = ?");
      q.bind(1, stub).step();
    }
    exec("COMMIT");
    known_rows_->stored = true;
  } catch (...) {
    db_->try_exec("ROLLBACK");
    throw;
  }
}

std::shared_ptr<Catalog::KnownRows> Catalog::stored_known_rows(const std::vector<std::string>& ids) {
  auto rows = std::make_shared<KnownRows>();
  {
    Stmt q(*db_, "SELECT rows_at = file_changes, rows FROM catalog_state");
    if (!q.step() || q.is_null(0) || !q.integer(0) || q.is_null(1)) return nullptr;
    rows->kept = read_kept_beside(kept_rows_file(), q.text_view(1));
  }
  if (!rows->kept) return nullptr;
  std::string_view left = rows->kept->bytes();
  auto read = [&](void* to, std::size_t n) {
    if (n > left.size()) return false;
    std::memcpy(to, left.data(), n);
    left.remove_prefix(n);
    return true;
  };
  char head[sizeof kRowsMagic + 8 + 8 + 1 + 4];
  if (!read(head, sizeof head) || std::memcmp(head, kRowsMagic, sizeof kRowsMagic) != 0) return nullptr;
  const char* at = head + sizeof kRowsMagic;
  const auto count = take<std::uint64_t>(at), text_size = take<std::uint64_t>(at);
  rows->sizes_settled = take<std::uint8_t>(at) != 0;
  if (take<std::uint32_t>(at) != ids.size()) return nullptr;
  for (const auto& want : ids) {
    std::uint32_t n = 0;
    if (!read(&n, sizeof n) || n != want.size() || left.substr(0, n) != want) return nullptr;
    left.remove_prefix(n);
  }
  if (count > left.size() / kRowBytes || left.size() != count * kRowBytes + text_size) return nullptr;
  sidecar::reserve_resident(rows->rows, count);
  rows->rows.resize(count);
  const char* p = left.data();
  for (auto& r : rows->rows) {
    r.at = take<std::uint64_t>(p);
    r.path_size = take<std::uint32_t>(p), r.quick_size = take<std::uint32_t>(p), r.full_size = take<std::uint32_t>(p);
    for (auto& v : r.identity) v = take<std::int64_t>(p);
    if (r.at > text_size || std::uint64_t{r.path_size} + r.quick_size + r.full_size > text_size - r.at) return nullptr;
  }
  rows->kept_text = left.substr(count * kRowBytes);
  rows->ids = ids;
  rows->stored = true;
  return rows;
}

std::shared_ptr<Catalog::KnownRows> Catalog::KnownRows::made_from(const FirstWalk& walk) {
  const auto& files = walk.files;
  auto made = std::make_shared<KnownRows>();
  std::size_t length = 0;
  for (std::size_t i = 0; i < files.size(); ++i) length += files[i].path.size() + (walk.quick[i] ? 16 : 0);
  sidecar::reserve_resident(made->rows, files.size());
  sidecar::reserve_resident(made->text, length);
  for (std::size_t i = 0; i < files.size(); ++i) {
    const auto& f = files[i];
    const std::string quick = walk.quick[i] ? quick_hash_text(*walk.quick[i]) : std::string();
    made->rows.push_back({made->text.size(), static_cast<std::uint32_t>(f.path.size()), static_cast<std::uint32_t>(quick.size()), 0,
                          {static_cast<std::int64_t>(f.size), f.mtime_ns, static_cast<std::int64_t>(f.device), static_cast<std::int64_t>(f.inode)}});
    made->text += f.path;
    made->text += quick;
  }
  return made;
}

void Catalog::KnownRows::take_rows_from_walk(std::shared_ptr<KnownRows> made) {
  if (!walk) return;
  if (!made) made = made_from(*walk);
  rows = std::move(made->rows);
  text = std::move(made->text);
  // The first walk's list (a string a file) is let go of on the pool, not while a walk waits for these.
  sidecar::release_on_pool(std::move(walk));
}

void Catalog::make_rows_of_walk_apart(const std::shared_ptr<FirstWalk>& walk) {
  std::lock_guard lock(rows_of_walk_mu_);
  rows_of_walk_from_ = walk;
  rows_of_walk_ = std::async(std::launch::async, [walk] { return KnownRows::made_from(*walk); }).share();
}

std::shared_ptr<Catalog::KnownRows> Catalog::rows_made_from(const FirstWalk* walk) {
  std::shared_future<std::shared_ptr<KnownRows>> made;
  bool same = false;
  {
    std::lock_guard lock(rows_of_walk_mu_);
    same = walk && rows_of_walk_from_.lock().get() == walk;
    made = std::exchange(rows_of_walk_, {});
    rows_of_walk_from_.reset();
  }
  return same && made.valid() ? made.get() : nullptr;
}

// After a whole walk, the sources' rows are the files it indexed: kept for the next walk.
std::shared_ptr<Catalog::KnownRows> Catalog::IndexPass::rows_for_next_walk(bool cancelled) {
  auto& files = this->files();
  if (keep_files || cancelled || found.truncated || !recursive) return nullptr;
  if (first_walk) {
    // Every file is new: its row is the file as found, unless its quick hash was wanted and not read.
    for (std::size_t i = 0; i < files.size(); ++i)
      if (changed[i] == kNewHashed && !kept->quick[i]) return nullptr;
    auto next = std::make_shared<KnownRows>();
    next->ids = rows->ids;
    next->sizes_settled = !left_unhashed;
    next->walk = kept;
    return next;
  }
  if (counts_stand && rows->rows.size() == files.size()) {
    // Nothing changed: the rows read are the rows.
    for (auto& k : rows->rows) k.seen = false;
    rows->sizes_settled = !left_unhashed;
    return rows;
  }
  auto next = std::make_shared<KnownRows>();
  next->ids = rows->ids;
  next->sizes_settled = !left_unhashed;
  next->rows.reserve(files.size());
  next->text.reserve(rows->all_text().size() + files.size() * 8);
  std::string read;
  for (std::size_t i = 0; i < files.size(); ++i) {
    const auto& f = files[i];
    std::string_view quick;
    if (changed[i] == kNewHashed || changed[i] == kQuickAdded) {
      if (!kept->quick[i]) return nullptr;  // the row was left as it was: read it again next time
      read = quick_hash_text(*kept->quick[i]);
      quick = read;
    } else if (changed[i] == kUnchanged)
      quick = rows->quick(*prior[i]);
    Known k{next->text.size(), static_cast<std::uint32_t>(f.path.size()), static_cast<std::uint32_t>(quick.size()), 0,
            {static_cast<std::int64_t>(f.size), f.mtime_ns, static_cast<std::int64_t>(f.device), static_cast<std::int64_t>(f.inode)}};
    next->text += f.path;
    next->text += quick;
    next->rows.push_back(k);
  }
  return next;
}

// Commits the last transaction and keeps the rows for the next walk; a first walk's rows are in then,
// with the state they leave, and an analysis that ended meanwhile stores its hashes now.
void Catalog::IndexPass::commit_last(std::shared_ptr<KnownRows> next_rows) {
  auto keep_rows = [&] {
    if (!next_rows) return;
    next_rows->state = {cat.file_writes_.load(), cat.data_version()};
    cat.known_rows_ = std::move(next_rows);
  };
  if (first_walk) {
    cat.exec("COMMIT");
    indexes_dropped = false;
    open = false;
    cat.exec(kMapPages);
    pages_copied = false;
    sqlite3_wal_autocheckpoint(cat.db_->handle(), checkpoint_pages);
    checkpoints_held = false;
    cat.checkpoint_apart();
    keep_rows();
    std::function<void()> then;
    {
      std::lock_guard lock(kept->mu);
      kept->written.emplace(cat.file_writes_.load(), cat.data_version());
      kept->closed = true;
      then = std::move(kept->then);
    }
    if (then) then();
  } else if (open) {
    cat.exec("COMMIT");
    open = false;
    keep_rows();
    held.unlock();
  }
}

}  // namespace organize
