// What the catalog's parts share inside the engine: the rows of the last whole walk kept in memory,
// the files of a first walk kept for the duplicate analysis after it, and small helpers.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/folder_walk.hpp"
#include "common/wall_clock.hpp"
#include "host/text.hpp"
#include "organize/catalog.hpp"
#include "organize/kept_beside.hpp"

namespace organize {

// The state of the catalog a read was made at: this connection's writes to the files, and SQLite's
// data version (which moves when another connection commits).
using CatalogState = std::pair<std::uint64_t, std::int64_t>;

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
  // Rows read back from what an engine left (kept_beside.hpp) keep their text where it was mapped.
  std::shared_ptr<const KeptBeside> kept;
  std::string_view kept_text;
  std::vector<Row> rows;
  std::vector<std::string> ids;  // of the sources, in order
  CatalogState state;
  // Every row whose size another row of these sources shares has its quick hash: the same files
  // walked again need no sizes counted.
  bool sizes_settled = false;
  // After a first walk, its files (every one written as found, with its quick hash when read) stand
  // for the rows until the next walk wants them: copying them into rows as the walk ends held a
  // second copy of every path while the walk's own list was still needed.
  std::shared_ptr<FirstWalk> walk;
  // These rows are the ones stored in the catalog (catalog_state) for an engine started later.
  bool stored = false;

  // Makes the rows from the first walk's files, when they stand for them, or takes `made` (made from
  // the same files beforehand); the files are let go of on the worker pool.
  void take_rows_from_walk(std::shared_ptr<KnownRows> made = nullptr);
  // The rows and text a first walk's files stand for.
  static std::shared_ptr<KnownRows> made_from(const FirstWalk& walk);

  std::string_view all_text() const { return kept ? kept_text : std::string_view(text); }
  std::string_view path(const Row& r) const { return all_text().substr(r.at, r.path_size); }
  std::string_view quick(const Row& r) const { return all_text().substr(r.at + r.path_size, r.quick_size); }
  std::string_view full(const Row& r) const { return all_text().substr(r.at + r.path_size + r.quick_size, r.full_size); }
};

// What is kept of a first walk for the duplicate analysis after it: the files with their quick hashes,
// and, once its rows are in, the state of the catalog they left. An analysis that ends before that
// leaves the storing of its hashes to the writer, which still holds the catalog then.
struct Catalog::FirstWalk {
  std::vector<sidecar::WalkedFile> files;
  std::vector<std::optional<std::uint64_t>> quick;  // the quick hashes read (quick_hash_value)
  // Each file's row once written (0: none, or past what four bytes hold: a first walk's rows count up
  // from 1, and four bytes a file are kept for a walk of millions).
  std::vector<std::uint32_t> rows;
  std::uint64_t asked = 0;  // writes_asked_ when the walk answered
  std::mutex mu;
  bool closed = false;  // the rows are in (or failed); then `written` holds the state they left
  std::optional<CatalogState> written;
  std::function<void()> then;  // run by the writer, still holding the catalog
};

namespace catalog_detail {

using sidecar::now_ms;
// The key a source is stored under; refuses a path that is not absolute.
std::string source_key(const std::string& root_path);
// Logs the failure being handled of work done after its answer left (no one is left to tell).
void log_late_failure(const char* what);
// The indexes of the files beside their key, as the current format has them: what a rescan compares
// (by source, in path order) and what the duplicate analysis groups by (size and quick hash). A walk
// into an empty catalog drops them while it writes and makes them once at the end (one sorted build,
// not an insert into each a row); opening a catalog makes any that a killed walk left missing.
extern const char* const kFileIndexes;
extern const char* const kDropFileIndexes;
// Counts a change of the files once (catalog_state), for a walk that wrote its rows without triggers.
extern const char* const kFilesChanged;
// Reads of the catalog through a mapping of its file with a cache of 32 MiB, and a bulk load's: no
// mapping and a cache of 8 MiB. A walk into an empty catalog writes every page of it once, and mapped,
// each page it went through would stay resident to its end; it appends its rows in path order (few
// pages in use at once), and the indexes it builds at its end sort in memory up to the cache's size.
extern const char* const kMapPages;
extern const char* const kCopyPages;

}  // namespace catalog_detail

}  // namespace organize
