// The copies Save files wrote and checked by read-back, as its store records them (one row per copy:
// its path, and the file system and inode it had when it was checked). They are the user's backups:
// never a duplicate to remove, never a file a tool rewrites, renames or moves, in whatever folder the
// catalog finds them (a destination the user adds as a source keeps them protected).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <tuple>

#include "common/sqlite.hpp"

namespace organize {

// The save store beside the catalog in the application-data folder; nothing when there is none.
std::optional<std::filesystem::path> saves_store_file();

// Creates the table of saved copies in the save store `db` and fills it once from the checked copies
// of saves made before it existed.
void prepare_saved_copies(sidecar::sql::Database& db);

class SavedCopies {
 public:
  SavedCopies() = default;
  // Every copy the store at `store` knows (none when it does not exist or cannot be read).
  static SavedCopies load(const std::optional<std::filesystem::path>& store = saves_store_file());
  bool empty() const { return paths_.empty(); }
  // Whether `path`, or the file it names by its identity and size, is a saved copy.
  bool contains(const std::string& path, std::uint64_t device, std::uint64_t inode, std::uint64_t size) const;
  // The same for a path looked at now (its identity read from the disk, following a link).
  bool contains(const std::string& path) const;
  // Whether a copy lies in `folder` or below it: the folder holds backups (a destination of Save files,
  // or a drive that holds one).
  bool any_under(const std::string& folder) const;

 private:
  std::set<std::string> paths_;
  std::set<std::tuple<std::uint64_t, std::uint64_t, std::uint64_t>> identities_;  // device, inode, size
};

// Throws CommandError when `path` is a saved copy: the tools leave backups as they are.
void refuse_saved_copy(const SavedCopies& saved, const std::string& path);

}  // namespace organize
