// Save files: inventories of a source (a walk that records media and documents by category, then a
// check that hashes and dates every file) and save transfers (a plan for a scope and up to eight
// destination folders, copies checked by read-back, a ledger of one attempt per file and destination).
// Everything lives in one SQLite store beside the catalog, so a walk, a check or a transfer stopped by
// a crash, a pause or an unplugged drive is seen as such at the next start and can be continued. Each
// checked copy in a folder is recorded as a saved copy (saved_copies.hpp): a backup, which no tool of
// the catalog offers to remove or changes.
// Walks, checks and transfers run on threads of their own; the commands answer at once.
#pragma once

#include <atomic>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/protocol.hpp"
#include "common/sqlite.hpp"

namespace organize {

class Catalog;

class SaveEngine {
 public:
  // Opens (creating when needed) the store at `file`; `catalog` receives completed collections (to be
  // found by a search, never as a source of its own).
  SaveEngine(const std::filesystem::path& file, Catalog* catalog);
  // Stops every walk, check and transfer (a transfer finishes its current files) and waits for them.
  ~SaveEngine();
  SaveEngine(const SaveEngine&) = delete;
  SaveEngine& operator=(const SaveEngine&) = delete;

  // Inventories.
  sidecar::Json start_inventory(const std::string& root_path);
  sidecar::Json get_inventory(const std::string& id);  // null when unknown
  void cancel_inventory(const std::string& id);
  sidecar::Json check_inventory(const std::string& id);
  sidecar::Json set_inventory_label(const std::string& id, const std::string& label);
  sidecar::Json list_inventories(std::int64_t offset, std::int64_t limit);
  sidecar::Json list_inventory_files(const std::string& id, std::int64_t offset, std::int64_t limit);
  sidecar::Json find_duplicates(const std::vector<std::string>& inventory_ids);

  // Transfers.
  sidecar::Json prepare_transfer(const sidecar::Json& payload);
  sidecar::Json start_transfer(const std::string& plan_or_transfer_id, bool confirmed);
  sidecar::Json get_transfer(const std::string& id);  // null when unknown
  sidecar::Json list_transfers(std::int64_t offset, std::int64_t limit, const std::string& query);
  void pause_transfer(const std::string& id);
  // Ends a save that is not copying (paused, or waiting for attention) for good: the copies made and
  // checked stay, and it is not continued any more.
  sidecar::Json stop_transfer(const std::string& id);
  sidecar::Json list_attempts(const std::string& id, std::int64_t offset, std::int64_t limit);
  sidecar::Json list_artifacts(const std::string& id, std::int64_t offset, std::int64_t limit);

 private:
  struct Worker {
    std::thread thread;
    std::atomic<bool> stop{false};
    sidecar::CancelToken cancel;  // cancelled with `stop`: ends a file's hashing midway
    std::atomic<bool> done{false};
  };
  // Runs `body` on a thread of its own under `key` (one at a time per key).
  bool launch(const std::string& key, std::function<void(Worker&)> body);
  void reap();

  void walk(const std::string& id, const std::string& root, Worker& w);
  void check(const std::string& id, Worker& w);
  void run_transfer(const std::string& id, Worker& w);
  class Transfer;  // one run of a transfer (save_transfer.cpp)
  sidecar::Json inventory_record(const std::string& id);
  sidecar::Json transfer_record(const std::string& id);
  sidecar::Json plan_record(const std::string& plan_id);
  void set_transfer_state(const std::string& id, const std::string& status, const std::string& error);
  void recover_after_crash();
  void add_to_catalog(const std::string& transfer_id);

  std::unique_ptr<sidecar::sql::Database> db_;
  std::recursive_mutex db_mu_;
  Catalog* catalog_;
  std::mutex workers_mu_;
  std::map<std::string, std::shared_ptr<Worker>> workers_;
};

// The catalog_inspect_save_folder command: whether a folder can take copies, its identity and free space.
sidecar::Json inspect_save_folder(const std::string& path);

// The media header the keeper rule weighs of an inventory's file (keeper_header): the one its check
// stored (`stored`, as written), or, for a file checked before headers were kept, read now from the
// source while the file is still the one checked; null for a file whose header the rule does not weigh
// or that cannot be read now.
sidecar::Json inventory_file_header(const std::string& source_root, const std::string& rel, std::int64_t size,
                                    std::int64_t mtime_ns, const std::optional<std::string>& stored);

// 32 hex digits identifying the folder itself (its file system and inode), empty when it is not one.
std::string directory_identity(const std::string& path);

}  // namespace organize
