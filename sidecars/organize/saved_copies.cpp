/*
 * Loads the paths and file identities of verified backup copies from the save store's SQLite file
 * and answers whether a given file or folder matches them. SavedCopies::load() has
 * prepare_saved_copies() make the table first, then reads its rows into two sets that the lookups
 * search. The result is a snapshot: a copy recorded later is seen only after another load.
 * refuse_saved_copy() turns a match into an exception.
 */
#include "organize/saved_copies.hpp"

#include <sys/stat.h>

#include <cstdio>

#include "common/app_data.hpp"
#include "common/protocol.hpp"

namespace organize {

namespace fs = std::filesystem;
using Stmt = sidecar::sql::Statement;

std::optional<fs::path> saves_store_file() {
  auto dir = sidecar::app_data_dir();
  if (!dir) return std::nullopt;
  return *dir / "catalog" / "saves.sqlite3";
}

void prepare_saved_copies(sidecar::sql::Database& db) {
  bool known;
  {
    Stmt q(db, "SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = 'saved_copies'");
    known = q.step();
  }
  // The table's presence is the only mark that the fill was done, so table and rows must be
  // committed together; an empty table left behind would never be filled.
  if (known) return;
  // Made with the copies checked before it was kept: their paths from the plans' destination folders
  // (their identity is read when a path is looked at).
  db.try_exec("BEGIN IMMEDIATE");
  // Trimming the root's slashes joins "/media/E/" and "a/b.jpg" as "/media/E/a/b.jpg". Device and
  // inode are stored as 0, meaning the identity is unknown.
  std::string why = db.try_exec(
      "CREATE TABLE IF NOT EXISTS saved_copies(path TEXT PRIMARY KEY, transfer_id TEXT NOT NULL, device INTEGER NOT NULL,"
      " inode INTEGER NOT NULL, size INTEGER NOT NULL, verified_at INTEGER NOT NULL);"
      "CREATE INDEX IF NOT EXISTS saved_copies_identity ON saved_copies(device, inode);"
      "INSERT OR IGNORE INTO saved_copies(path, transfer_id, device, inode, size, verified_at)"
      " SELECT rtrim(json_extract(d.value, '$.rootPath'), '/') || '/' || f.target_path, a.transfer_id, 0, 0, i.size,"
      " COALESCE(a.verified_at, 0) FROM attempts a JOIN transfers t ON t.id = a.transfer_id JOIN plans p ON p.id = t.plan_id"
      " JOIN json_each(p.data, '$.destinations') d ON json_extract(d.value, '$.id') = a.destination_id"
      " JOIN plan_files f ON f.plan_id = t.plan_id AND f.file_id = a.file_id JOIN inventory_files i ON i.id = a.file_id"
      " WHERE a.status = 'verified' AND COALESCE(json_extract(d.value, '$.kind'), 'folder') = 'folder';");
  db.try_exec(why.empty() ? "COMMIT" : "ROLLBACK");
  if (!why.empty()) throw sidecar::CommandError{"The save store could not be prepared: " + why};
}

SavedCopies SavedCopies::load(const std::optional<fs::path>& store) {
  SavedCopies saved;
  std::error_code ec;
  if (!store || !fs::exists(*store, ec)) return saved;
  try {
    sidecar::sql::Database db(*store, "Save store");
    prepare_saved_copies(db);
    Stmt q(db, "SELECT path, device, inode, size FROM saved_copies");
    while (q.step()) {
      saved.paths_.insert(q.text(0));
      // Rows without a known inode match by path alone; their zeros must not become an identity.
      if (q.integer(2) != 0)
        saved.identities_.insert({static_cast<std::uint64_t>(q.integer(1)), static_cast<std::uint64_t>(q.integer(2)),
                                  static_cast<std::uint64_t>(q.integer(3))});
    }
  } catch (const sidecar::CommandError& e) {
    std::fprintf(stderr, "[vorn-organize-sidecar] the saved copies could not be read: %s\n", e.message.c_str());
  }
  return saved;
}

bool SavedCopies::contains(const std::string& path, std::uint64_t device, std::uint64_t inode, std::uint64_t size) const {
  return paths_.count(path) > 0 || (inode != 0 && identities_.count({device, inode, size}) > 0);
}

bool SavedCopies::contains(const std::string& path) const {
  // Each identity is inserted along with its path, so no paths means no identities either, and the
  // disk need not be asked.
  if (empty()) return false;
  if (paths_.count(path)) return true;
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 &&
         contains(path, static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino), static_cast<std::uint64_t>(st.st_size));
}

bool SavedCopies::any_under(const std::string& folder) const {
  std::string prefix = folder;
  while (prefix.size() > 1 && prefix.back() == '/') prefix.pop_back();
  // The closing slash keeps "/media/E" from matching "/media/E2/x".
  if (prefix != "/") prefix += '/';
  // In sorted order the paths that begin with the prefix start at its lower bound, so checking
  // that one entry is enough.
  auto it = paths_.lower_bound(prefix);
  return it != paths_.end() && it->compare(0, prefix.size(), prefix) == 0;
}

void refuse_saved_copy(const SavedCopies& saved, const std::string& path) {
  if (saved.contains(path))
    throw sidecar::CommandError{"A backup copy Save files wrote and checked is left as it is: " + path};
}

}  // namespace organize
