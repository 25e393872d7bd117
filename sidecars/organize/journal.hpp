// File changes with an undo journal: every step is written to the journal (and flushed to disk)
// before it is taken, so a revert, also after a crash mid-apply, can put each file back; an apply that
// did not reach its end is finished or rolled back step by step at the next start. Moves work across
// file systems (copy, flush, compare, then remove) and never replace what stands at the destination.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/folder_walk.hpp"
#include "common/protocol.hpp"
#include "common/wall_clock.hpp"
#include "organize/saved_copies.hpp"

namespace organize {

using sidecar::now_ms;
bool lexists(const std::string& path);
// The regular file `path` names (following a link), as a walk would have found it; nothing when it is
// not an absolute path to a regular file.
std::optional<sidecar::WalkedFile> regular_file(const std::string& path);
// `name` in `dir`, or "name (2).ext", "name (3).ext"... for the first that does not exist.
std::string free_name(const std::filesystem::path& dir, const std::string& name);
// A hidden name beside `path` for a file being written ("." + name + ".vorn-<pid>-<n>.part").
std::string temp_beside(const std::string& path);
bool is_temp_name(const std::string& name);

// A place reserved in the user's trash (the home trash, or the `.Trash-<uid>` of the file's own volume)
// with its .trashinfo written; the caller moves the file to `file`. Throws CommandError.
struct Trashed {
  std::string file, info;
};
Trashed reserve_trash(const std::string& path);

// An append-only journal of JSON lines for one apply; each line reaches the disk before append()
// returns. While it is open a marker in the application-data folder names it, so that a crash leaves
// a trace the next start follows; once it holds a change it is listed among the applies that can be
// undone, also by a later run. Throws CommandError.
class Journal {
 public:
  Journal(const std::optional<std::string>& base_dir, const std::string& kind);
  ~Journal();  // writes the end line and drops the marker
  Journal(const Journal&) = delete;
  Journal& operator=(const Journal&) = delete;
  void append(const sidecar::Json& entry);
  const std::filesystem::path& file() const { return file_; }

  // The journaled steps. Each throws CommandError with a sentence when it fails; nothing is left half done.
  // None of them touches a copy Save files wrote and checked (a backup): each refuses it before it starts.
  // Moves `from` to `to` (which must not exist); across file systems by copy, flush, compare, remove.
  void move(const std::string& from, const std::string& to, const sidecar::CancelToken* cancel = nullptr);
  // Moves `path` to the trash.
  void recycle(const std::string& path);
  // Deletes `path` for good (recorded, but not revertible).
  void remove(const std::string& path);
  // Puts the finished file `temp` (beside `path`) in place of `path`, keeping the original as `backup`.
  void replace(const std::string& path, const std::string& temp, const std::string& backup);
  // A copy of the file `fd` is open on (which `path` names) in the journal's own folder, its name ending
  // as `path` does: for a change to be made to it and then written back by swap().
  std::string stage(int fd, const std::string& path);
  // Writes the finished file `temp` into the file `fd` is open on (which `path` names) in place, so that
  // every other name of that file (a second hard link, a symbolic link to it) keeps leading to it; a
  // copy of the original is kept in the journal's own folder (not beside the file, where it would
  // litter the library), and `temp` is removed once written. `step` is the journal line's own part:
  // {"op": "swap"}, or {"op": "tags", "before": ..., "after": ...} for a change of tags (undone once
  // the tags are still as it left them).
  void swap(const std::string& path, int fd, const std::string& temp, sidecar::Json step = {{"op", "swap"}});
  // Puts the finished file `temp` at the new name `path` (which must not exist).
  void create(const std::string& path, const std::string& temp);
  // Throws CommandError when `path` is a backup: for a tool to ask before it writes anything beside it.
  void refuse_backup(const std::string& path);

 private:
  // Takes back the step just written, which failed without changing anything, and throws `error`.
  [[noreturn]] void fail_step(const std::string& error);
  std::filesystem::path file_, marker_;
  std::string kind_;
  std::int64_t created_ = 0;
  int fd_ = -1;
  int copies_ = 0;
  std::optional<SavedCopies> saved_;  // read at the first step
  int steps_ = 0;
};

// What a journal's steps name: every path (where files were and where they went) and each move (from,
// to), for the catalog to look at again after a revert.
struct JournalTouch {
  std::vector<std::string> paths;
  std::vector<std::pair<std::string, std::string>> moves;
};
// The revert_apply_journal command; `touched` receives what the journal names.
sidecar::Json revert_apply_journal(const std::string& journal_path, JournalTouch* touched = nullptr);
// Finishes or rolls back every apply whose journal has no end line and whose process has gone;
// answers one sentence per journal it mended. Each stays listed for undo.
std::vector<std::string> recover_unfinished_journals();

// The list_undo_journals command: the applies of `kind` (every kind when empty) that can still be
// undone, newest first: {journalPath, kind, createdAt, changes, irreversibleCount, recovered}.
sidecar::Json list_undo_journals(const std::string& kind);

// Drops the journals (and the copies they keep for undo) older than `max_age_ms`, then the oldest
// until the rest take at most `max_bytes`; the undo of what is dropped is no longer offered.
// Answers how many journals went.
int prune_journals(std::int64_t max_age_ms, std::uintmax_t max_bytes);
constexpr std::int64_t kJournalMaxAgeMs = 30LL * 24 * 3600 * 1000;
constexpr std::uintmax_t kJournalMaxBytes = 1ULL << 30;

}  // namespace organize
