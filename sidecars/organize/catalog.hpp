// The organize sidecar's catalog: registered roots, indexed files with a quick content hash, and
// scan records (for continuing an interrupted index walk), kept in one SQLite database in the
// user's application-data folder. Safe for several threads and for a second process on the same file.
// The store is catalog.cpp; the index walk, the duplicate analysis, the file search and the content
// hashes are in catalog_walk.cpp, catalog_duplicates.cpp, catalog_search.cpp and catalog_hash.cpp.
#pragma once

#include <sys/stat.h>

#include <array>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/folder_walk.hpp"
#include "common/protocol.hpp"
#include "common/sqlite.hpp"

namespace organize {

// The "scan-progress" events of one scan: its phase, how far the phase is (done of total, and as a
// share; total 0 while unknown), the files seen, a message, and the milliseconds since the scan began
// on a steady clock, from which the page tells how long is left.
class ScanProgress {
 public:
  explicit ScanProgress(sidecar::CommandContext& ctx) : ctx_(ctx), start_(std::chrono::steady_clock::now()) {}
  // Sent when a phase starts or ends, else at most every kGap: the page shows a few a second, and each
  // event cost as much as hashing a dozen small files.
  void operator()(const std::string& phase, std::size_t done, std::size_t total, std::size_t seen, const std::string& message) const;
  static constexpr std::chrono::milliseconds kGap{50};
  // A finished phase whose share is known though its count is not (a walk, an answer read from before).
  void finished(const std::string& phase, std::size_t seen, const std::string& message) const;

 private:
  void emit(const std::string& phase, double share, std::size_t done, std::size_t total, std::size_t seen,
            const std::string& message) const;
  sidecar::CommandContext& ctx_;
  std::chrono::steady_clock::time_point start_;
  mutable std::mutex mu_;
  mutable std::string last_phase_;
  mutable std::chrono::steady_clock::time_point last_sent_;
};

class Catalog {
 public:
  // Opens (creating when needed) the database at `file`; throws CommandError with a sentence.
  explicit Catalog(const std::filesystem::path& file);
  ~Catalog();
  Catalog(const Catalog&) = delete;
  Catalog& operator=(const Catalog&) = delete;

  const std::filesystem::path& file() const { return file_; }
  // Set when a damaged catalog file was moved aside at opening and a new one started; empty otherwise.
  const std::string& notice() const { return notice_; }

  sidecar::Json list_roots();
  // The user's sources: registered (a saved collection registered by the user becomes one) and listed.
  sidecar::Json register_root(const std::string& root_path, const std::optional<std::string>& label);
  // A folder Save files filled: its files are indexed under it to be found by a search, but it is no
  // source (not listed, so never scanned unless the user adds it). A source stays a source.
  sidecar::Json add_saved_collection(const std::string& root_path);
  bool remove_root(const std::string& root_path);
  sidecar::Json touch_scan(const std::string& root_path, std::int64_t file_count);
  sidecar::Json list_scans(bool resumable_only);
  bool dismiss_scan(std::int64_t scan_id);
  // The catalog_index_walk command.
  sidecar::Json index_walk(const sidecar::Json& payload, sidecar::CommandContext& ctx);

  // A file the walk found, with its quick hash and (when known and still valid) its full hash.
  struct IndexedFile {
    sidecar::WalkedFile file;
    std::string quick, full;
  };
  // An indexed file that may be a copy of another: it shares its size and quick hash with another file.
  struct Candidate {
    std::string path;
    std::int64_t size, mtime_ns, device, inode;
    std::string quick, full;
    std::int64_t id = 0;  // its row in the catalog
    std::string root;     // the source it was found under, when known before its row is written
    std::optional<bool> link = std::nullopt;  // found as a symbolic link to the file, when a walk just found it
    std::int64_t walk_index = -1;  // its place among the files of the first walk that found it
  };
  struct IndexRun {
    std::int64_t scan_id = 0;
    bool cancelled = false, truncated = false;
    std::size_t indexed = 0;
    std::string last_dir;
    std::vector<std::string> warnings;
    sidecar::Json per_root;  // given root -> files indexed
    std::vector<IndexedFile> files;
    std::vector<std::string> skipped_folders;  // junk folders the walk left out (caches, version control, ...)
    std::vector<std::string> empty_folders;    // folders that hold nothing at all
  };
  // Walks the payload's folders (paths, recursive, maxFiles, includeAllFiles or extensions,
  // skipJunkDirectories, continueScanId) into the index under a new scan record (phase `record_phase`),
  // reading only files that changed; progress of the hashing is reported as `hash_phase`. With
  // `keep_files` the run lists the files it indexed.
  // With `early`, a walk into a catalog that held no files calls it with the run's figures (without
  // the files) once every quick hash is read, and writes the rows after: the caller can answer then,
  // while `ctx`, `payload` and `progress` are left alone from that call on. The walk's files are kept
  // for the duplicate analysis that follows. With `early` the scan record is closed too, in the
  // walk's last transaction. With `early` and `keep_files` (a scan that goes on from the files), it
  // is called with the files once every quick hash is read, whatever the catalog held, and the rows
  // are written when it returns; the scan closes its record itself.
  IndexRun index_files(const sidecar::Json& payload, sidecar::CommandContext& ctx, const ScanProgress& progress,
                       const std::string& record_phase, const char* hash_phase, bool keep_files,
                       const std::function<void(const IndexRun&)>& early = {});
  // Work a command leaves to be done after its answer (a scan's writes): it runs on a thread of its
  // own after the work left before it, and every command that takes the catalog waits for it first
  // (wait_after_answers), as does the catalog's close. A failure of it is logged.
  void after_answer(std::function<void()> work);
  void wait_after_answers();
  void set_scan_phase(std::int64_t scan_id, const std::string& phase);
  // Closes a scan record: "interrupted" (resumable) when cancelled, else "complete".
  void finish_scan(std::int64_t scan_id, bool cancelled, std::size_t seen, const std::string& last_dir,
                   const std::string& phase);
  // What a detector learnt of a file, while the file is unchanged; and storing such facts.
  std::optional<sidecar::Json> fact(const sidecar::WalkedFile& f, const std::string& kind);
  // The same for many files at once: one ordered read of the catalog instead of a lookup a file.
  std::vector<std::optional<sidecar::Json>> facts(const std::vector<const sidecar::WalkedFile*>& files, const std::string& kind);
  void put_facts(const std::vector<std::pair<sidecar::WalkedFile, sidecar::Json>>& facts, const std::string& kind);
  void put_facts(const std::vector<std::pair<sidecar::WalkedFile, const sidecar::Json*>>& facts, const std::string& kind);
  void put_full_hashes(const std::vector<std::pair<sidecar::WalkedFile, std::string>>& hashes);
  // Runs `f` with the database while holding the catalog's lock.
  template <typename F>
  auto with_db(F&& f) {
    ++writes_asked_;
    std::lock_guard lock(mu_);
    return f(*db_);
  }
  // Indexed files under `root_path` whose name holds `search` (any case), a page at a time.
  sidecar::Json search_files(const std::string& root_path, const std::string& search, std::int64_t offset,
                             std::int64_t limit);
  // Finds byte-identical files among the indexed ones: same size, then same quick hash (read only for
  // files that share their size), then the full content hash (read only where both collide and kept
  // until the file changes).
  sidecar::Json analyze_duplicates(sidecar::CommandContext& ctx);
  sidecar::Json list_duplicate_groups();
  void ignore_duplicate(const std::string& full_hash, const std::optional<std::string>& reason);
  bool unignore_duplicate(const std::string& full_hash);
  sidecar::Json list_ignored_duplicates();
  // Drops files that were deleted or moved away from the index.
  void forget_paths(const std::vector<std::string>& paths);
  // Looks at these paths again after an engine changed them: a file that is there now and lies under a
  // registered root is indexed (as changed), one that is gone leaves the index.
  void refresh_paths(const std::vector<std::string>& paths);

 private:
  void exec(const char* sql);
  // Counts this connection's writes to the indexed files (in file_writes_).
  void watch_files();
  // Moves on whenever another connection commits to the catalog.
  std::int64_t data_version();
  sidecar::Json root_by_id(const std::string& id);
  std::string ensure_root(const std::string& root_path);
  // finish_scan for a caller that holds the catalog.
  void close_scan(std::int64_t scan_id, bool cancelled, std::size_t seen, const std::string& last_dir, const std::string& phase);
  // Stores the full hashes of candidates still as they were indexed, in one transaction; returns how
  // many rows took theirs. The caller holds the catalog.
  std::size_t store_full_hashes(std::vector<const Candidate*> block);
  // The files of a first walk (into a catalog that held no files), kept for the analysis after it,
  // and the rows of the last whole walk (catalog_rows.hpp); one index walk (catalog_walk.cpp).
  struct FirstWalk;
  struct KnownRows;
  struct IndexPass;
  // Copies the pages the log holds into the catalog file, on a connection and thread of their own,
  // while the catalog goes on being read and written: a first walk's rows go into the log without
  // that (it cost a third of writing them, and the catalog is whole without it).
  void checkpoint_apart();
  // Stores the rows of the last whole walk while they are the catalog's rows, for the first walk of
  // an engine started later; as the catalog closes (catalog_walk.cpp). They lie in a file beside the
  // catalog (kept_beside.hpp), as does the answer of a settled analysis.
  void store_known_rows();
  std::filesystem::path kept_rows_file() const { return file_.string() + ".rows"; }
  std::filesystem::path kept_answer_file() const { return file_.string() + ".answer"; }
  // Those rows, when the catalog holds them for the sources `ids` and nothing changed the files since;
  // the caller holds the catalog.
  std::shared_ptr<KnownRows> stored_known_rows(const std::vector<std::string>& ids);
  // The duplicate analysis's steps (catalog_duplicates.cpp). Answers from the groups of an analysis
  // that found the catalog settled, when it still is; true when it answered.
  bool answer_settled(sidecar::CommandContext& ctx, const ScanProgress& report);
  // The answer of a settled analysis, made from the groups listed now (kept until they change), and
  // stored in the catalog with the counts of changes it was made at: with `settles`, as the analysis
  // that settled the catalog; else only while the catalog is still settled. The caller holds it.
  const std::string& settled_text_locked();
  void store_settled_answer_locked(bool settles);
  // (group_writes_, data_version): the listing below stands while it does.
  std::pair<std::uint64_t, std::int64_t> listing_state();
  // Stores the new hashes (the caller holds the catalog) and, when only this analysis wrote to the
  // files since the state `at`, takes the catalog as settled and lists its groups for the next look.
  // A listing of the duplicate groups with the key of the files it was made from (the list of them
  // in order, hashed).
  using ListingKey = std::pair<std::uint64_t, std::uint64_t>;
  // With `made`, a listing made from the same files as the catalog's is taken instead of made again.
  std::size_t store_and_settle(const std::vector<const Candidate*>& hashes,
                               std::optional<std::pair<std::uint64_t, std::int64_t>> at, bool settles,
                               std::optional<std::pair<ListingKey, sidecar::Json>>* made = nullptr);
  // Answers (through `ctx`) from candidates that all have their full hash, and stores the hashes after
  // that; false, without answering, when the catalog changed since they were read.
  bool answer_whole(sidecar::CommandContext& ctx, const std::shared_ptr<FirstWalk>& walk, std::vector<std::vector<Candidate>>& groups,
                    std::vector<const Candidate*>& computed, std::pair<std::uint64_t, std::int64_t> read_at);
  // The duplicate analysis's groups of candidates: read from the catalog, or from the first walk.
  std::vector<std::vector<Candidate>> candidates_from_catalog(sidecar::CommandContext& ctx, std::vector<std::string>& warnings,
                                                              std::pair<std::uint64_t, std::int64_t>& read_at);
  static std::vector<std::vector<Candidate>> candidates_from_walk(const FirstWalk& walk);
  sidecar::sql::Database& reader();  // the caller holds reader_mu_
  // The duplicate groups as the catalog holds them (until the catalog changes); the caller holds the
  // catalog. A listing in `made` made from the same files is taken for it.
  const sidecar::Json& list_groups_locked(std::optional<std::pair<ListingKey, sidecar::Json>>* made = nullptr);

  std::filesystem::path file_;
  std::unique_ptr<sidecar::sql::Database> db_;
  std::unique_ptr<sidecar::sql::Statement> fact_query_;  // of db_, so it goes first
  std::string notice_;
  std::mutex mu_;
  std::atomic<std::uint64_t> file_writes_{0};
  // This connection's writes to what the duplicate groups are read from, and the last groups listed
  // with the (group_writes_, data_version) they were read at.
  std::atomic<std::uint64_t> group_writes_{0};
  std::optional<std::pair<std::pair<std::uint64_t, std::int64_t>, sidecar::Json>> groups_listed_;
  // The answer of an analysis that found the catalog settled, as sent, with the state (listing_state)
  // of the groups it was made from.
  std::optional<std::pair<std::pair<std::uint64_t, std::int64_t>, std::string>> settled_text_;
  // (file_writes_, data_version) after the last duplicate analysis that left no file unread.
  std::optional<std::pair<std::uint64_t, std::int64_t>> settled_;
  // Asked for before a command that can change the indexed files takes the catalog: a first walk's
  // files stand for the catalog only while no such command came after it.
  std::atomic<std::uint64_t> writes_asked_{0};
  // The rows of the sources of the last whole walk, while the files are as it left them.
  std::shared_ptr<KnownRows> known_rows_;
  std::mutex first_walk_mu_;
  std::shared_ptr<FirstWalk> first_walk_;
  // The rows a first walk's files stand for, made on a thread of their own while the analysis after
  // the walk runs, so that the next walk finds them made: the walk they are made from, and them.
  std::mutex rows_of_walk_mu_;
  std::weak_ptr<FirstWalk> rows_of_walk_from_;
  std::shared_future<std::shared_ptr<KnownRows>> rows_of_walk_;
  void make_rows_of_walk_apart(const std::shared_ptr<FirstWalk>& walk);
  // Those rows when they are made from `walk` (waiting for them while they are being made); else none.
  // Either way they are not kept after.
  std::shared_ptr<KnownRows> rows_made_from(const FirstWalk* walk);
  // A connection of its own for reads that need not wait for the catalog's writes (WAL readers),
  // used under reader_mu_.
  std::mutex reader_mu_;
  std::unique_ptr<sidecar::sql::Database> reader_;
  // The log a first walk left, copied into the catalog file on a connection of its own
  // (checkpoint_apart); set under mu_, and waited for after the writes below, which start it.
  std::future<void> checkpointing_;
  // The rows of the last first walk, written after its answer left, and the full hashes of the last
  // analysis, stored after its answer left; each holds the catalog while it writes. Last, so that
  // they are waited for before the rest goes (the hashes first).
  std::future<void> writing_;
  std::future<void> storing_;
  std::mutex after_answer_mu_;
  std::shared_future<void> after_answer_;
};

// The key a root is stored under: trimmed, backslashes as "/", no trailing "/", lower case only for
// drive-letter and "//" network paths.
std::string identity_key(const std::string& path);
// 16 hex digits of XXH3-64 over the size and the first and last 4 KiB; nullopt when unreadable.
std::optional<std::string> quick_hash(const std::string& path, std::uint64_t size);
// The same hash as a number (a walk keeps one a file), and a number as the text the catalog stores.
std::optional<std::uint64_t> quick_hash_value(const std::string& path, std::uint64_t size);
std::string quick_hash_text(std::uint64_t hash);
// The same text without a string made for it.
using QuickHashChars = std::array<char, 16>;
QuickHashChars quick_hash_chars(std::uint64_t hash);
// quick_hash_value of each file of a run (in path order: mostly of one folder), read in batches.
struct QuickHashOf {
  const std::string* path;
  std::uint64_t size;
  std::optional<std::uint64_t>* hash;  // set to the file's hash, or none
};
void quick_hash_values(std::span<const QuickHashOf> run);
// 32 hex digits of XXH3-128 over the whole content; nullopt when unreadable or cancelled.
std::optional<std::string> full_hash(const std::string& path, const sidecar::CancelToken* cancel = nullptr);
// What a file was when it was indexed, and the full hash of a file that must still be it.
struct IndexedFile {
  std::int64_t size, mtime_ns, inode;
};
struct FullHashOf;
// Hashes files met mostly folder by folder: each is opened by its name within its folder, kept open
// while the files come from it, so the folders' path is not looked up again for each file.
class FolderHasher {
 public:
  FolderHasher() = default;
  ~FolderHasher();
  FolderHasher(const FolderHasher&) = delete;
  FolderHasher& operator=(const FolderHasher&) = delete;
  // full_hash of the file at `path` when it is still the file indexed as `was` (size, modification
  // time and inode, read from the opened file).
  FullHashOf full_if_unchanged(const std::string& path, const IndexedFile& was, const sidecar::CancelToken* cancel);

 private:
  int open(const std::string& path);  // for reading; -1 (errno set) when it cannot be
  std::string folder_;
  int dir_fd_ = -1;
};
// `st` (a file's status) is still the file indexed as `was`: same size, modification time and inode.
bool still_indexed(const struct stat& st, const IndexedFile& was);
struct FullHashOf {
  std::optional<std::string> hash;  // none: changed, gone or unreadable
  bool changed = false;             // changed or gone since it was indexed (else unreadable, or cancelled)
};

}  // namespace organize
