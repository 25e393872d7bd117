/*
 * Serves the tag editor: it opens files as a session, reads their tags on background threads,
 * works out a preview of changes, writes that preview and keeps a history from which writes are
 * reverted. Control runs from open_session over prepare to commit; each change carries the file's
 * identity from the reading, and commit refuses a file that no longer matches it. One TagEngine
 * holds the sessions and previews for all commands. Its history mutex is taken before its main
 * mutex, and that one before a session's mutex. Trouble with one file is kept to that file's row,
 * while a bad request ends the command.
 */
#include "audio/tags/tag_engine.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <deque>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <thread>

#include "audio/audio_engine.hpp"
#include "audio/audio_formats.hpp"
#include "audio/tags/online_lookup.hpp"
#include "audio/tags/tag_lists.hpp"
#include "audio/tags/tag_ops.hpp"
#include "common/app_data.hpp"
#include "common/wall_clock.hpp"
#include "common/child_process.hpp"
#include "common/folder_walk.hpp"
#include "common/name_fit.hpp"
#include "common/path_tokens.hpp"
#include "common/pending_output.hpp"
#include "common/tag_file.hpp"
#include "common/media_probe.hpp"
#include "host/text.hpp"

namespace fs = std::filesystem;

namespace audio::tags {

using sidecar::CommandContext;
using sidecar::CommandError;
using sidecar::Json;
using sidecar::Payload;

namespace {

// Both prepare and commit are registered under this group, so cancel_write stops either of them.
constexpr const char* kWriteGroup = "metadata";
// Compared with the list as it was given, before double names are joined.
constexpr std::size_t kMaxSessionFiles = 200000;
// When a ninth preview is stored the oldest is dropped, and its id then gets the "no longer
// available" answer.
constexpr std::size_t kHeldPreviews = 8;

using sidecar::now_ms;

// UTC with milliseconds. Adding 1000 and dropping the first digit pads the fraction: 5 ms gives
// "1005" and so "005".
std::string iso_time(std::int64_t ms) {
  std::time_t t = static_cast<std::time_t>(ms / 1000);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  return std::string(buf) + "." + std::to_string(1000 + ms % 1000).substr(1) + "Z";
}

// An empty list is written out as an empty array. In the history it means "this field was not
// there" or "was removed", and a revert depends on it.
Json values_json(const TagValues& v) {
  Json out = Json::object();
  for (const auto& [field, list] : v) out[field] = list;
  return out;
}

// Creates the field before looking at its values, so an empty list comes back as an empty list and
// not as a missing field. Anything but an object gives no fields, and entries that are not texts
// are skipped.
TagValues values_from_json(const Json& j) {
  TagValues out;
  if (!j.is_object()) return out;
  for (const auto& [field, list] : j.items()) {
    auto& values = out[field];
    if (list.is_array())
      for (const auto& v : list)
        if (v.is_string()) values.push_back(v.get<std::string>());
  }
  return out;
}

// A field that is missing and one with an empty list give the same result, so comparisons need not
// tell absent from removed.
std::vector<std::string> field_values(const TagValues& v, const std::string& field) {
  auto it = v.find(field);
  return it == v.end() ? std::vector<std::string>{} : it->second;
}

// --- sessions ----------------------------------------------------------------------------------------

// A folder above a loaded file as it stood when the files were loaded (not following a link).
struct FolderSeen {
  // Device and inode say which folder it was, and the type tells a folder from a link put in its
  // place. All three stay 0 when the folder could not be looked at.
  std::string path;
  dev_t dev = 0;
  ino_t ino = 0;
  mode_t type = 0;
};
using FoldersSeen = std::shared_ptr<const std::vector<FolderSeen>>;

// A loaded file as it stood when its tags were read: its name (a link or the file itself) and the
// file it names.
struct FileSeen {
  // Stays false when the name or the file behind it could not be looked at; changed_since_load
  // then refuses every write.
  bool known = false;
  bool link = false;          // the name is a symbolic link
  std::string link_text;      // what the link says
  std::string link_target;    // the file it names, resolved
  // The identity of the name itself, from lstat. For a link it differs from `dev` and `ino` below,
  // which belong to the file the link leads to; for a plain file both pairs are equal.
  dev_t name_dev = 0;
  ino_t name_ino = 0;
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  struct timespec mtime {};
  // The count of hard links, taken from the file and not from a link that names it.
  nlink_t names = 1;
};

// Another name of a loaded file that was loaded too: one row stands for both.
struct OtherName {
  std::string path;
  std::string kind;  // "symlink" or "hardlink"
};

// One row of a session. `seen` is renewed each time the tags are read, while `folders` is set when
// the session is opened and stays as it was.
struct Entry {
  std::string path;
  std::string status = "pending";  // pending, ready, error
  ReadTags tags;
  std::string error;
  FileSeen seen;
  FoldersSeen folders;
  std::vector<OtherName> also;
};

// Both calls must succeed, so a link that leads nowhere comes back with `known` false and the rest
// at its defaults.
FileSeen file_seen(const std::string& path) {
  FileSeen f;
  struct stat name {}, file {};
  if (::lstat(path.c_str(), &name) != 0 || ::stat(path.c_str(), &file) != 0) return f;
  f.known = true;
  f.link = S_ISLNK(name.st_mode);
  f.name_dev = name.st_dev;
  f.name_ino = name.st_ino;
  f.dev = file.st_dev;
  f.ino = file.st_ino;
  f.size = file.st_size;
  f.mtime = file.st_mtim;
  f.names = file.st_nlink;
  if (f.link) {
    std::error_code ec;
    f.link_text = fs::read_symlink(path, ec).string();
    f.link_target = fs::canonical(path, ec).string();
  }
  return f;
}

// Why the file at `path` (or a folder above it) is no longer what was loaded and reviewed, or nothing.
std::optional<std::string> changed_since_load(const std::string& path, const FileSeen& seen, const FoldersSeen& folders) {
  // The folders come first: once one of them was swapped, the same path may lead to quite another
  // file, and looking at the file alone would give a misleading reason.
  if (folders)
    for (const auto& f : *folders) {
      // lstat and not stat: following the link would hide that the folder has been replaced by
      // one.
      struct stat st {};
      if (::lstat(f.path.c_str(), &st) != 0) return "the folder " + f.path + " is gone";
      if ((st.st_mode & S_IFMT) != f.type || st.st_dev != f.dev || st.st_ino != f.ino)
        return S_ISLNK(st.st_mode) && f.type != S_IFLNK ? "the folder " + f.path + " was replaced by a link"
                                                         : "the folder " + f.path + " was replaced";
    }
  if (!seen.known) return "it could not be looked at when it was loaded";
  struct stat name {}, file {};
  if (::lstat(path.c_str(), &name) != 0) return "it is gone";
  // Compares the kind of name before anything else about it, so that a link turned file, or a file
  // turned link, gets its own reason.
  if (S_ISLNK(name.st_mode) != seen.link) return seen.link ? "the link was replaced by a file" : "it was replaced by a link";
  std::error_code ec;
  // Even a link made anew with the same text counts as changed, because its own inode differs.
  if (seen.link && (name.st_dev != seen.name_dev || name.st_ino != seen.name_ino || fs::read_symlink(path, ec).string() != seen.link_text))
    return "the link was changed";
  if (::stat(path.c_str(), &file) != 0) return "it is gone";
  // Programs that save by writing a new file and renaming it over the old one end up here, since
  // the name then has a new inode.
  if (file.st_dev != seen.dev || file.st_ino != seen.ino) return "it was replaced by another file";
  // The time is compared down to the nanosecond, so a second write within the same second is
  // noticed as well.
  if (file.st_size != seen.size || file.st_mtim.tv_sec != seen.mtime.tv_sec || file.st_mtim.tv_nsec != seen.mtime.tv_nsec)
    return "it was written to";
  return std::nullopt;
}

// The folders above `path` as they stand (`known` keeps those already looked at for other files).
FoldersSeen folders_seen(const std::string& path, std::map<std::string, FoldersSeen>& known) {
  // Files of one folder share one list: for /a/b/x.flac it holds /a/b, /a and /, and /a/b/y.flac
  // gets the same pointer without another look at the disk.
  const fs::path parent = fs::path(path).parent_path();
  auto hit = known.find(parent.string());
  if (hit != known.end()) return hit->second;
  auto list = std::make_shared<std::vector<FolderSeen>>();
  for (fs::path p = parent; !p.empty(); p = p.parent_path()) {
    struct stat st {};
    if (::lstat(p.c_str(), &st) == 0) list->push_back(FolderSeen{p.string(), st.st_dev, st.st_ino, static_cast<mode_t>(st.st_mode & S_IFMT)});
    else list->push_back(FolderSeen{p.string(), 0, 0, 0});
    // The parent of the root is the root itself, so without this the loop would not end. A
    // relative path ends when its parent becomes empty.
    if (p == p.root_path() || p.parent_path() == p) break;
  }
  FoldersSeen out = list;
  known.emplace(parent.string(), out);
  return out;
}

Entry make_entry(const std::string& path) {
  Entry e;
  e.path = path;
  return e;
}

// `mu` guards `entries` and `order`. The number of entries is fixed before the session is handed
// out, which is why the reading threads may ask for size() without the lock.
struct Session {
  std::string id;
  std::mutex mu;
  std::vector<Entry> entries;       // in the order the files were opened
  // Holds indices into `entries`. Sorting changes only this list, so an entry's index, and the row
  // id made from it, stays the same for the session's life.
  std::vector<std::size_t> order;   // the current sort order
  // `next` is the next index to be handed to a reading thread, `scanned` the count of files
  // finished, and `closed` asks the threads to stop before their next file.
  std::atomic<std::size_t> scanned{0};
  std::atomic<std::size_t> next{0};
  std::atomic<bool> closed{false};
};

// Reads the tags of the session's file `i` and keeps them, unless the row was renamed meanwhile.
void read_entry(Session& s, std::size_t i) {
  // The path is copied and the lock let go, because reading tags can take long and windows must be
  // answerable meanwhile.
  std::string path;
  {
    std::lock_guard lock(s.mu);
    path = s.entries[i].path;
  }
  Entry read = make_entry(path);
  // Looked at before it is read: a file changed while it was read counts as changed at the commit.
  read.seen = file_seen(path);
  try {
    read.tags = read_tags(path);
    read.status = "ready";
  } catch (const TagError& e) {
    // Failures become the row's state and text. They must not leave this method, since an
    // exception escaping a detached thread ends the whole process.
    read.status = "error";
    read.error = e.message;
  } catch (const std::exception& e) {
    read.status = "error";
    read.error = std::string("The tags of ") + path + " could not be read: " + e.what();
  }
  // Only what the reading gave is put back; `folders` and `also` keep what open_session found.
  std::lock_guard lock(s.mu);
  if (s.entries[i].path != path) return;
  s.entries[i].status = read.status;
  s.entries[i].tags = std::move(read.tags);
  s.entries[i].error = read.error;
  s.entries[i].seen = read.seen;
}

// How a row's file is reached when that is more than its one plain name.
Json link_json(const Entry& e) {
  // Stays empty for a file with one plain name, and row_json then leaves "link" out of the row.
  Json link = Json::object();
  // A link whose target could not be resolved shows the text it holds instead.
  if (e.seen.link) link["symlinkTo"] = e.seen.link_target.empty() ? e.seen.link_text : e.seen.link_target;
  if (e.seen.names > 1) link["names"] = e.seen.names;
  if (!e.also.empty()) {
    Json also = Json::array();
    for (const auto& o : e.also) also.push_back(Json{{"path", o.path}, {"kind", o.kind}});
    link["alsoLoadedAs"] = also;
  }
  return link;
}

// The id comes from the place at opening and not from the place in the sort order, so the page can
// keep hold of a row while the list is sorted or filtered.
Json row_json(const Entry& e, std::size_t open_index) {
  Json warnings = e.tags.warnings;
  if (e.status == "error") warnings.push_back(e.error);
  Json row{{"id", "tag-" + std::to_string(open_index)}, {"inputFile", e.path}, {"format", e.tags.format},
           {"tags", display(e.tags.values)}, {"values", values_json(e.tags.values)}, {"warnings", warnings}};
  if (Json link = link_json(e); !link.empty()) row["link"] = std::move(link);
  return row;
}

// `needle` must be in lower case already, as get_window makes it. The path is searched in every
// state, so a file can be found before its tags are read.
bool matches(const Entry& e, const std::string& needle) {
  if (needle.empty()) return true;
  auto has = [&](const std::string& text) { return letter_case(text, "lower").find(needle) != std::string::npos; };
  if (has(e.path)) return true;
  if (e.status != "ready") return false;
  for (const auto& [field, values] : e.tags.values)
    for (const auto& v : values)
      if (has(v)) return true;
  return false;
}

// --- previews ----------------------------------------------------------------------------------------

struct Change {
  std::string path;
  // The file's index in the session's entries. It gives the row id, the prefix of the undo copy's
  // name and the row to read again after a write.
  std::size_t open_index = 0;
  TagValues before;   // the file's values of the changed fields when read
  TagValues after;    // their new values (an empty list removes the field)
  TagValues all_after;  // every field after the change (for converted copies)
  std::vector<std::string> warnings;
  FileSeen seen;        // the file as it was read
  FoldersSeen folders;  // the folders above it as they were when it was loaded
};

// Refuses a change whose file, or a folder above it, is no longer what was loaded and reviewed:
// nothing is written through a link that was not there, nor into another file put in its place.
void check_unchanged(const Change& c) {
  // Thrown as a TagError, so commit fails this file's row and goes on with the others.
  if (auto why = changed_since_load(c.path, c.seen, c.folders))
    throw TagError{c.path + " changed since the review (" + *why + "); nothing was written to it. Load the files again and review."};
}

// Nothing alters a preview once prepare has stored it, so change_window and commit read it without
// a lock. Both hold it by shared pointer, and dropping it from the list does not end a running
// write.
struct Preview {
  std::string id;
  std::string session_id;
  std::vector<Change> changes;
  // `selected` counts chosen files, `unchanged` those the edits left alike, `failed` those whose
  // tags could not be read. `cells` counts changed fields over all files, not files.
  std::size_t selected = 0, unchanged = 0, failed = 0, cells = 0, warnings = 0;
};

// The fields come from `after`, which has the same keys as `before`; a removed field shows the
// text of an empty list under "to".
Json change_row(const Change& c) {
  Json diffs = Json::object();
  std::set<std::string> fields;
  for (const auto& [f, v] : c.after) fields.insert(f);
  for (const auto& f : fields)
    diffs[f] = Json{{"from", joined(field_values(c.before, f))}, {"to", joined(field_values(c.after, f))}};
  return Json{{"path", c.path}, {"diffs", diffs}, {"warnings", c.warnings}};
}

Json preview_window(const Preview& p, std::size_t start, std::size_t count) {
  Json rows = Json::array();
  // Clamped first, so a start past the end gives an empty window. With 120 changes, start 100 and
  // count 50 the rows are 100 to 119 and hasMore is false.
  start = std::min(start, p.changes.size());
  std::size_t end = std::min(p.changes.size(), start + count);
  for (std::size_t i = start; i < end; ++i) rows.push_back(change_row(p.changes[i]));
  return Json{{"rows", rows}, {"offset", start}, {"hasMore", end < p.changes.size()}, {"changedFileCount", p.changes.size()},
              {"changedCellCount", p.cells}, {"warningCount", p.warnings}};
}

// --- history -----------------------------------------------------------------------------------------

fs::path history_file() {
  // Throws when there is no data folder, so everything that needs the history or the undo copies
  // stops here.
  auto data = sidecar::app_data_dir();
  if (!data) throw CommandError{"The tag history has no folder: neither XDG_DATA_HOME nor HOME is set; nothing was written."};
  return *data / "audio" / "tag-history.jsonl";
}

// The undo copies of in-place writes: in the editor's own data folder, one folder per write, never
// beside the user's files.
fs::path backups_dir() { return history_file().parent_path() / "tag-backups"; }

// Adds one entry as one line. The callers hold history_mu_, so entries do not mix with each other
// or with a revert that is reading.
void append_history(const Json& entry) {
  fs::path file = history_file();
  std::error_code ec;
  fs::create_directories(file.parent_path(), ec);
  // A name that is not UTF-8 is kept as its token, so that an undo finds the very file.
  std::string line = sidecar::stored_text(entry) + "\n";
  int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) throw CommandError{"The tag history " + file.string() + " could not be opened: " + std::strerror(errno) + "."};
  // Counts as written only when the whole line was taken and fsync has succeeded; the entry then
  // outlasts a crash that follows.
  bool ok = ::write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size()) && ::fsync(fd) == 0;
  ::close(fd);
  if (!ok) throw CommandError{"The tag history " + file.string() + " could not be written."};
}

// Every entry, oldest first; lines cut short by a crash are skipped.
std::vector<Json> read_history() {
  // A history that does not exist yet opens as a failed stream and gives an empty list, which is
  // no error.
  std::vector<Json> out;
  std::ifstream in(history_file());
  for (std::string line; std::getline(in, line);) {
    Json j = sidecar::from_stored_text(line);
    if (j.is_object() && j.contains("id")) out.push_back(std::move(j));
  }
  return out;
}

// The shape the page gets: each field's list becomes one text and the checksums are left out. Keys
// that an entry lacks are shown empty.
Json history_view(const Json& e) {
  auto shown = [&](const char* key) {
    Json out = Json::object();
    const Json values = e.value(key, Json::object());
    for (const auto& [field, list] : values.items())
      if (list.is_array()) out[field] = joined(list.get<std::vector<std::string>>());
    return out;
  };
  return Json{{"id", e["id"]}, {"ts", e.value("ts", "")}, {"file", e.value("file", "")}, {"mode", e.value("mode", "")},
              {"prevTags", shown("prev")}, {"newTags", shown("next")}, {"backup", e.value("backup", "")}, {"writeId", e.value("writeId", "")}};
}

// --- the engine --------------------------------------------------------------------------------------

class TagEngine {
 public:
  explicit TagEngine(sidecar::Server& server) : server_(server) {}

  Json open_session(const Json& payload, CommandContext&) {
    Payload p(payload);
    std::vector<std::string> files = p.texts("files", true);
    if (files.size() > kMaxSessionFiles)
      throw CommandError{"A tag session holds at most " + std::to_string(kMaxSessionFiles) + " files; " + std::to_string(files.size()) + " were given."};
    auto s = std::make_shared<Session>();
    // Keys of the names already taken, so the same path listed twice is dropped quietly and does
    // not turn up as another name of its own row.
    std::set<std::string> seen;
    // One row per file: a second name of a file already listed (a symbolic link to it, or another
    // hard link) joins that file's row, which shows it. The file's own name stands for the row.
    std::map<std::pair<dev_t, ino_t>, std::size_t> by_file;
    std::vector<bool> row_is_link;
    std::map<std::string, FoldersSeen> folders;
    for (auto& f : files) {
      // The C calls below end a name at its first NUL and would look at a different file than the
      // one listed.
      if (f.empty() || f.find('\0') != std::string::npos) continue;
      if (!seen.insert(sidecar::path_key(f)).second) continue;
      struct stat name {}, file {};
      // A file that cannot be looked at is still given a row of its own; the background reading
      // then shows the error there.
      const bool known = ::lstat(f.c_str(), &name) == 0 && ::stat(f.c_str(), &file) == 0;
      const bool link = known && S_ISLNK(name.st_mode);
      if (known) {
        // The value is the index the new row will get. When the device and inode are listed
        // already, emplace leaves the old value and `it` points at the first row.
        auto [it, added] = by_file.emplace(std::make_pair(file.st_dev, file.st_ino), s->entries.size());
        if (!added) {
          Entry& row = s->entries[it->second];
          // With link.mp3 listed before the song.mp3 it points to, the row begins as link.mp3.
          // When song.mp3 follows, it takes over the row and link.mp3 moves to `also`. The folders
          // are looked up anew since the file may lie elsewhere than the link.
          if (row_is_link[it->second] && !link) {
            row.also.push_back(OtherName{row.path, "symlink"});
            row.path = f;
            row.folders = folders_seen(f, folders);
            row_is_link[it->second] = false;
          } else {
            row.also.push_back(OtherName{f, link ? "symlink" : "hardlink"});
          }
          continue;
        }
      }
      Entry e = make_entry(f);
      e.folders = folders_seen(f, folders);
      s->entries.push_back(std::move(e));
      row_is_link.push_back(link);
    }
    for (std::size_t i = 0; i < s->entries.size(); ++i) s->order.push_back(i);
    {
      std::lock_guard lock(mu_);
      // The process id keeps ids of an earlier run from matching. The counter is shared with
      // previews and history entries, so session numbers rise but may have gaps.
      s->id = "tags-" + std::to_string(::getpid()) + "-" + std::to_string(++counter_);
      sessions_[s->id] = s;
      // Sessions are not closed by the page: keep the newest few.
      while (sessions_.size() > 4) {
        // Ages are compared by the number after the last dash; compared as text, "10" would come
        // before "9" and the wrong session would go.
        auto oldest = std::min_element(sessions_.begin(), sessions_.end(), [](const auto& a, const auto& b) {
          return std::stoull(a.first.substr(a.first.rfind('-') + 1)) < std::stoull(b.first.substr(b.first.rfind('-') + 1));
        });
        // Tells the reading threads to stop. They and any running command hold the session by
        // shared pointer, so erasing it here frees nothing still in use.
        oldest->second->closed = true;
        sessions_.erase(oldest);
      }
    }
    // Begun after the session is stored and its id set, since the progress events carry that id.
    start_scan(s);
    return Json{{"sessionId", s->id}, {"total", s->entries.size()}};
  }

  // Start and count apply to the rows that match the query. With start 100 and count 50, matching
  // rows 100 to 149 are sent.
  Json get_window(const Json& payload, CommandContext&) {
    Payload p(payload);
    auto s = session(p.text("sessionId"));
    std::int64_t start = p.integer("start", 0, 0, INT64_MAX);
    std::int64_t count = p.integer("count", 100, 0, 10000);
    std::string query = letter_case(p.optional_text("query").value_or(""), "lower");
    std::size_t b = query.find_first_not_of(' '), e = query.find_last_not_of(' ');
    query = b == std::string::npos ? "" : query.substr(b, e - b + 1);
    std::lock_guard lock(s->mu);
    Json rows = Json::array();
    std::size_t visible = 0;
    for (std::size_t idx : s->order) {
      const Entry& entry = s->entries[idx];
      if (!matches(entry, query)) continue;
      // Counts each matching row, inside the window or not. The loop therefore runs to the end of
      // the list, and visibleTotal is the length of the whole filtered list.
      std::size_t at = visible++;
      if (static_cast<std::int64_t>(at) < start || static_cast<std::int64_t>(at) >= start + count) continue;
      Json row{{"index", at}, {"path", entry.path}, {"status", entry.status}};
      // A file not read yet is sent with its path and status only, so the page can show the line
      // at once.
      if (entry.status != "pending") row["row"] = row_json(entry, idx);
      rows.push_back(std::move(row));
    }
    return Json{{"rows", rows}, {"scanned", s->scanned.load()}, {"total", s->entries.size()}, {"visibleTotal", visible}};
  }

  // Sorts by what is known at this moment: a file still pending has no values, gets an empty key
  // and goes to the end. Files read later do not move until the next sort.
  Json sort(const Json& payload, CommandContext&) {
    Payload p(payload);
    auto s = session(p.text("sessionId"));
    std::string field = host::ascii_lower(p.text("field"));
    bool desc = p.choice("direction", {"asc", "desc"}, "asc") == "desc";
    std::lock_guard lock(s->mu);
    std::vector<std::size_t> order(s->entries.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    // "__open__" keeps the plain counting order made above, which is the order the files were
    // opened in.
    if (field != "__open__") {
      std::vector<std::string> keys(order.size());
      for (std::size_t i = 0; i < order.size(); ++i) {
        const Entry& e = s->entries[i];
        keys[i] = letter_case(field == "path" ? e.path : joined(field_values(e.tags.values, field)), "lower");
      }
      // atoll stops at the first character that is no digit, so "3/12" counts as 3, and track 9
      // comes before track 10. The limit of 15 characters keeps the number within a long long.
      auto numeric = [](const std::string& k, long long& n) {
        if (k.empty() || k.size() > 15 || !std::isdigit(static_cast<unsigned char>(k[0]))) return false;
        n = std::atoll(k.c_str());
        return true;
      };
      // Stable, so files with equal keys stay in the order they were opened, in both directions.
      std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
        const std::string &ka = keys[a], &kb = keys[b];
        if (ka.empty() != kb.empty()) return kb.empty();  // files without the tag last, either way
        long long na = 0, nb = 0;
        bool less, greater;
        // When the numbers are equal the texts decide, which keeps "3" and "3/12" in a fixed
        // order.
        if (numeric(ka, na) && numeric(kb, nb) && na != nb) {
          less = na < nb;
          greater = na > nb;
        } else {
          less = ka < kb;
          greater = kb < ka;
        }
        return desc ? greater : less;
      });
    }
    s->order = std::move(order);
    return Json::object();
  }

  // Works out what a write would change without touching a file: it checks the edits, waits for
  // the tags it needs, applies cell edits and then operations to copies, and keeps the fields that
  // differ as a Preview for commit.
  Json prepare(const Json& payload, CommandContext& ctx) {
    Payload p(payload);
    auto s = session(p.text("sessionId"));
    std::vector<TagOp> ops = parse_ops(p.raw("ops"));
    Payload sel = p.object("selection");
    // With "all" the exceptions are the files left out; with "none" they are the only ones chosen.
    bool all = sel.choice("mode", {"all", "none"}, "all") == "all";
    std::set<std::string> exceptions;
    for (const auto& e : sel.texts("exceptions", false)) exceptions.insert(sidecar::path_key(e));
    std::int64_t preview_count = p.integer("previewCount", 50, 0, 10000);

    // Cell edits by file, checked against the session: an edit never reaches a file outside it.
    // A cell's text is split into values by the one rule of the cells; a list is taken as it is.
    struct Edit {
      // The text is used only when `list` is not set; splitting it waits until the file's present
      // values are known.
      std::string text;
      std::optional<std::vector<std::string>> list;
    };
    std::map<std::string, std::map<std::string, Edit>> overlay;  // path key -> field -> value
    const Json& raw_overlay = p.raw("overlay");
    if (!raw_overlay.is_null() && !raw_overlay.is_object()) p.refuse("overlay", "an object of file paths to tag edits");
    std::map<std::string, std::size_t> by_key;
    {
      std::lock_guard lock(s->mu);
      for (std::size_t i = 0; i < s->entries.size(); ++i) by_key.emplace(sidecar::path_key(s->entries[i].path), i);
    }
    if (raw_overlay.is_object()) {
      for (const auto& [path, fields] : raw_overlay.items()) {
        std::string key = sidecar::path_key(path);
        // Refused before anything is worked out, so one unknown path stops the whole preview.
        if (!by_key.count(key)) throw CommandError{"The edits name a file that is not in this tag session: " + path + ". Load the files again and review."};
        if (!fields.is_object()) p.refuse("overlay", "an object of file paths to tag edits");
        for (const auto& [field, value] : fields.items()) {
          std::string f = host::ascii_lower(field);
          if (f.empty() || f.size() > 64 || f.find_first_of("=\r\n\t") != std::string::npos)
            throw CommandError{"The edits name the field \"" + field + "\", which is not a tag name."};
          if (value.is_string()) {
            overlay[key][f] = Edit{value.get<std::string>(), std::nullopt};
            continue;
          }
          if (!value.is_array()) p.refuse("overlay", "an object of file paths to tag edits");
          Edit edit{"", std::vector<std::string>{}};
          for (const auto& v : value) {
            if (!v.is_string()) p.refuse("overlay", "an object of file paths to tag edits");
            // Empty texts are dropped; a list with nothing left removes the field from the file.
            if (!v.get<std::string>().empty()) edit.list->push_back(v.get<std::string>());
          }
          overlay[key][f] = std::move(edit);
        }
      }
    }

    // The files concerned must have been read: wait for the background reading.
    auto is_selected = [&](const std::string& path) { return all != (exceptions.count(sidecar::path_key(path)) > 0); };
    // Looks again every 50 ms. The session's lock is let go between looks, because the reading
    // threads need it to store their results. Only files that are chosen or edited are waited for.
    for (;;) {
      bool waiting = false;
      {
        std::lock_guard lock(s->mu);
        for (const auto& e : s->entries)
          if (e.status == "pending" && (is_selected(e.path) || overlay.count(sidecar::path_key(e.path)))) waiting = true;
      }
      if (!waiting) break;
      if (ctx.cancel_token().wait_for(50)) return Json{{"cancelled", true}};
    }

    auto preview = std::make_shared<Preview>();
    std::vector<TagValues> edited;
    std::vector<std::size_t> targets;
    std::vector<bool> selected_flags;
    {
      std::lock_guard lock(s->mu);
      // Follows the sort order, so the review lists the files as the page shows them.
      for (std::size_t idx : s->order) {
        const Entry& e = s->entries[idx];
        bool selected = is_selected(e.path);
        auto ov = overlay.find(sidecar::path_key(e.path));
        if (selected) ++preview->selected;
        // A file with cell edits is taken even when it is not chosen; it gets those edits, but the
        // operations below pass it by.
        if (!selected && ov == overlay.end()) continue;
        // Without tags there is nothing to compare with, so the file is counted as failed and no
        // change is planned for it.
        if (e.status != "ready") {
          ++preview->failed;
          continue;
        }
        // A copy: the session keeps showing what is in the file. The cell edits go in first, so
        // the operations work on the edited values.
        TagValues values = e.tags.values;
        if (ov != overlay.end())
          for (const auto& [f, edit] : ov->second) {
            std::vector<std::string> now = edit.list ? *edit.list : values_of_text(f, edit.text, field_values(values, f).size());
            if (now.empty())
              values.erase(f);
            else
              values[f] = std::move(now);
          }
        targets.push_back(idx);
        edited.push_back(std::move(values));
        selected_flags.push_back(selected);
      }
    }
    // Built once `edited` is complete, because the targets hold pointers into it and a growing
    // vector would leave them dangling.
    std::vector<OpTarget> op_files;
    for (std::size_t i = 0; i < targets.size(); ++i)
      if (selected_flags[i]) op_files.push_back(OpTarget{s->entries[targets[i]].path, &edited[i]});
    apply_ops(ops, op_files, &ctx.cancel_token());
    if (ctx.cancelled()) return Json{{"cancelled", true}};

    {
      std::lock_guard lock(s->mu);
      for (std::size_t i = 0; i < targets.size(); ++i) {
        const Entry& e = s->entries[targets[i]];
        Change c;
        c.path = e.path;
        c.open_index = targets[i];
        // The names of both sides are needed to see additions and removals. From artist A and
        // title T to title T and year 1999, artist gets an empty list, year is new, and title is
        // equal and left out.
        std::set<std::string> fields;
        for (const auto& [f, v] : e.tags.values) fields.insert(f);
        for (const auto& [f, v] : edited[i]) fields.insert(f);
        for (const auto& f : fields) {
          auto was = field_values(e.tags.values, f), now = field_values(edited[i], f);
          if (was == now) continue;
          c.before[f] = was;
          c.after[f] = now;
        }
        // A file whose edits lead back to its present values is not planned, so commit neither
        // writes nor copies it.
        if (c.after.empty()) {
          ++preview->unchanged;
          continue;
        }
        c.all_after = edited[i];
        c.warnings = e.tags.warnings;
        // Taken together with the values, so the check at commit is against the very state of the
        // file these tags came from.
        c.seen = e.seen;
        c.folders = e.folders;
        preview->cells += c.after.size();
        preview->warnings += c.warnings.size();
        preview->changes.push_back(std::move(c));
      }
    }
    preview->session_id = s->id;
    {
      // Only the storing needs this lock. The id is given under it because counter_ belongs to it,
      // and the session's lock has been let go by then.
      std::lock_guard lock(mu_);
      preview->id = "preview-" + std::to_string(::getpid()) + "-" + std::to_string(++counter_);
      previews_.push_back(preview);
      while (previews_.size() > kHeldPreviews) previews_.pop_front();
    }
    Json out = preview_window(*preview, 0, static_cast<std::size_t>(preview_count));
    out["cancelled"] = false;
    out["previewId"] = preview->id;
    out["selectedFileCount"] = preview->selected;
    out["unchangedFileCount"] = preview->unchanged;
    out["failedFileCount"] = preview->failed;
    return out;
  }

  Json change_window(const Json& payload, CommandContext&) {
    Payload p(payload);
    auto preview = find_preview(p.text("previewId"));
    return preview_window(*preview, static_cast<std::size_t>(p.integer("start", 0, 0, INT64_MAX)),
                          static_cast<std::size_t>(p.integer("count", 50, 0, 10000)));
  }

  Json close_preview(const Json& payload, CommandContext&) {
    std::string id = Payload(payload).text("previewId");
    std::lock_guard lock(mu_);
    // An id that is not held is passed over. A commit already running keeps its own pointer and
    // goes on.
    previews_.erase(std::remove_if(previews_.begin(), previews_.end(), [&](const auto& p) { return p->id == id; }), previews_.end());
    return Json::object();
  }

  // Writes the changes of one preview, file by file. Without explicit flags it is a dry run, and a
  // real write in place makes undo copies.
  Json commit(const Json& payload, CommandContext& ctx) {
    Payload p(payload);
    auto preview = find_preview(p.text("previewId"));
    std::string mode = p.choice("writeMode", {"inPlace", "convertPass"}, "inPlace");
    bool dry = p.flag("dryRun", true);
    bool backup = p.flag("createBackup", true);
    const OutputFormat* format = nullptr;
    fs::path out_dir;
    if (mode == "convertPass") {
      std::string id = p.optional_text("outputFormat").value_or("flac");
      std::string ogg = p.choice("oggCodec", {"opus", "vorbis"}, "opus");
      // For any of the three Ogg ids the codec option alone decides which of the two formats is
      // used.
      if (id == "ogg-vorbis" || id == "ogg-opus" || id == "ogg") id = ogg == "vorbis" ? "ogg-vorbis" : "ogg-opus";
      format = find_format(id);
      if (!format) p.refuse("outputFormat", "one of the audio output formats");
      auto folder = p.optional_text("outputFolder");
      // A relative folder is refused, since it would depend on the folder the engine happens to
      // run in.
      if (!folder || !fs::path(*folder).is_absolute()) throw CommandError{"Choose an output folder before applying converted files."};
      out_dir = *folder;
    }
    {
      std::lock_guard lock(mu_);
      // One commit at a time, dry runs included; a second one is refused and does not queue.
      if (writing_) throw CommandError{"A tag write is already running; wait for it or cancel it."};
      writing_ = true;
    }
    // Lowers the flag on every way out, exceptions included. It is made only after the flag was
    // raised here, so a refused second commit cannot lower the flag of the first.
    struct Done {
      TagEngine* self;
      ~Done() {
        std::lock_guard lock(self->mu_);
        self->writing_ = false;
      }
    } done{this};
    if (!dry && mode == "convertPass") {
      std::error_code ec;
      fs::create_directories(out_dir, ec);
      if (ec) throw CommandError{"The output folder " + out_dir.string() + " could not be made: " + ec.message() + "."};
    }
    if (!dry) history_file();  // refuses before anything is written when there is no history folder

    Json rows = Json::array();
    std::size_t completed = 0, failed = 0, skipped = 0;
    const std::size_t total = preview->changes.size();
    // Every file of one write shares its id: the history reverts the write in one step.
    const std::string write_id = "w" + next_history_id(now_ms()).substr(1);
    bool cancelled = false;
    ctx.emit("metadata-write-progress", Json{{"completed", 0}, {"total", total}});
    for (std::size_t i = 0; i < total; ++i) {
      // Looked at between files. Files finished before the cancel stay written, with their rows in
      // the answer, and the rest get no row.
      if (ctx.cancelled()) {
        cancelled = true;
        break;
      }
      const Change& c = preview->changes[i];
      Json row{{"id", "tag-" + std::to_string(c.open_index)}, {"inputFile", c.path}};
      // Either kind of error marks this file's row with its message, and the loop goes on to the
      // next change.
      try {
        if (mode == "inPlace")
          row.update(write_in_place(c, dry, backup, write_id));
        else
          row.update(write_converted(c, *format, out_dir, dry, ctx, write_id));
        row["status"] = "completed";
        ++completed;
      } catch (const TagError& e) {
        row["status"] = "failed";
        row["detail"] = e.message;
        ++failed;
      } catch (const CommandError& e) {
        row["status"] = "failed";
        row["detail"] = e.message;
        ++failed;
      }
      rows.push_back(std::move(row));
      ctx.emit("metadata-write-progress", Json{{"completed", i + 1}, {"total", total}});
    }
    // Reads the rows again, so that the page shows what is in the files now and the next preview
    // starts from their new size and time.
    if (!dry) refresh_session(preview->session_id, preview->changes);
    return Json{{"totalCount", total}, {"completedCount", completed}, {"failedCount", failed}, {"skippedCount", skipped},
                {"cancelled", cancelled}, {"dryRun", dry}, {"rows", rows}};
  }

  Json cancel_write(const Json&, CommandContext&) {
    std::size_t n = server_.cancel_group(kWriteGroup, "Cancelled by the user.");
    return Json{{"cancelled", n}};
  }

  Json list_history(const Json& payload, CommandContext&) {
    std::int64_t limit = Payload(payload).integer("limit", 200, 1, 100000);
    std::lock_guard lock(history_mu_);
    // The history is stored oldest first and answered from its end, so the limit keeps the newest
    // entries.
    std::vector<Json> all = read_history();
    Json entries = Json::array();
    for (auto it = all.rbegin(); it != all.rend() && static_cast<std::int64_t>(entries.size()) < limit; ++it)
      entries.push_back(history_view(*it));
    return Json{{"entries", entries}};
  }

  // Reverts a write: every file it changed in place (an entry of an older history, without a write id,
  // is its own write). Each file comes back from its undo copy when it is untouched since, else its
  // former tags are written back when the written ones are still there; the others are named.
  Json revert(const Json& payload, CommandContext&) {
    std::string id = Payload(payload).text("entryId");
    // Held to the end, so no write can add an entry or change a file between the reading of the
    // history and the restoring.
    std::lock_guard lock(history_mu_);
    std::vector<Json> all = read_history();
    auto it = std::find_if(all.begin(), all.end(), [&](const Json& e) { return e.value("id", "") == id; });
    if (it == all.end()) return Json{{"status", "failed"}, {"detail", "No history entry " + id + "."}};
    // Refused because the entry's `file` is the copy and its original was not written to.
    if (it->value("mode", "") == "convertPass")
      return Json{{"status", "failed"}, {"detail", "A converted copy has no earlier tags: its original was never changed."}};
    std::string write = it->value("writeId", "");
    // Ids that an earlier revert has dealt with. They are left out when the rest of a write is
    // gathered, so a second try takes only the files still open; the entry asked for is taken in
    // any case.
    std::set<std::string> reverted;
    for (const auto& e : all)
      if (e.contains("revertOf")) reverted.insert(e.value("revertOf", ""));
    std::vector<Json> entries;
    const std::string mode = it->value("mode", "");
    for (const auto& e : all)
      if (e.value("id", "") == id || (!write.empty() && e.value("writeId", "") == write && e.value("mode", "") == mode && !reverted.count(e.value("id", ""))))
        entries.push_back(e);
    // The files this revert restores form one write of their own in the history.
    const std::string revert_write = "r" + next_history_id(now_ms()).substr(1);
    std::size_t done = 0;
    std::vector<std::string> failures;
    std::string how;
    // The newest change of a file first, so that a file written twice in one write comes back to its start.
    for (auto e = entries.rbegin(); e != entries.rend(); ++e) {
      auto [ok, detail] = revert_entry(*e, revert_write);
      if (ok) {
        ++done;
        how = detail;
      } else
        failures.push_back(detail);
    }
    // One file answers with its own sentence, several with a count.
    if (failures.empty())
      return Json{{"status", "completed"}, {"detail", entries.size() == 1 ? how : "Restored " + std::to_string(done) + " files."}, {"reverted", done}};
    // One failure makes the status "failed" even when other files came back; `reverted` tells how
    // many did. The sentence quotes the first failure and the list holds all of them.
    std::string detail = entries.size() == 1 ? failures.front()
                                             : "Restored " + std::to_string(done) + " of " + std::to_string(entries.size()) + " files. " + failures.front();
    return Json{{"status", "failed"}, {"detail", detail}, {"reverted", done}, {"failures", failures}};
  }

  Json embed_art(const Json& payload, CommandContext& ctx) {
    Payload p(payload);
    std::vector<std::string> files = p.texts("files", true);
    fs::path art = p.text("artFile");
    // Read once and before any file is touched, so an image that cannot be used refuses the
    // command with nothing changed.
    Picture picture = read_image(art);
    return file_rows(files, ctx, [&](const std::string& f, Json& row) {
      set_single_picture(f, picture);
      row["status"] = "completed";
      refresh_path(f);
    });
  }

  Json extract_art(const Json& payload, CommandContext& ctx) {
    Payload p(payload);
    std::vector<std::string> files = p.texts("files", true);
    fs::path folder = p.text("outputFolder");
    std::error_code ec;
    if (!folder.is_absolute() || !fs::is_directory(folder, ec)) throw CommandError{"The output folder " + folder.string() + " does not exist."};
    return file_rows(files, ctx, [&](const std::string& f, Json& row) {
      row["keptExisting"] = false;
      // A file without art is no failure: its row is "skipped" and no file is made.
      auto pic = read_front_picture(f);
      if (!pic) {
        row["status"] = "skipped";
        row["detail"] = "No embedded art.";
      } else {
        std::string stem = safe_name_part(fs::path(f).stem().string());
        // A stem with nothing usable left in it is replaced, or the output would be named by its
        // suffix alone.
        if (stem.empty()) stem = "cover";
        fs::path target = folder / (stem + (pic->mime == "image/png" ? ".png" : ".jpg"));
        bool renamed = false;
        for (int n = 1;; ++n) {
          // O_EXCL makes the test for the name and the creation one step, so an existing file is
          // not overwritten and a link standing at that name is not followed.
          int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
          if (fd >= 0) {
            bool ok = ::write(fd, pic->bytes.data(), pic->bytes.size()) == static_cast<ssize_t>(pic->bytes.size()) && ::fsync(fd) == 0;
            ::close(fd);
            // A file cut short, by a full disk for example, is removed so that it is not taken for
            // a finished picture.
            if (!ok) {
              fs::remove(target, ec);
              throw TagError{"Could not write " + target.string() + "."};
            }
            break;
          }
          if (errno != EEXIST || n > 9999) throw TagError{"Could not create " + target.string() + ": " + std::strerror(errno) + "."};
          // Made from the first name each time and not from the last try, so the numbers do not
          // pile up in the name.
          target = copy_name((folder / (stem + (pic->mime == "image/png" ? ".png" : ".jpg"))).string(), n);
          renamed = true;
        }
        row["status"] = "completed";
        row["outputFile"] = target.string();
        row["keptExisting"] = renamed;
      }
    });
  }

  Json rename(const Json& payload, CommandContext& ctx) {
    Payload p(payload);
    std::string templ = p.text("template");
    bool dry = p.flag("dryRun", true);
    const Json& raw = p.raw("rows");
    if (!raw.is_array()) p.refuse("rows", "a list of tag rows");
    // A dry run puts nothing on the disk, so two rows that both give "01 - Intro" would seem free
    // without this list.
    std::set<std::string> taken;  // names given out in this batch
    Json rows = Json::array();
    std::vector<std::pair<std::string, std::string>> moved;
    for (const auto& r : raw) {
      if (ctx.cancelled()) break;
      std::string input = r.is_object() ? r.value("inputFile", "") : "";
      Json row{{"inputFile", input}};
      auto fail = [&](const std::string& status, const std::string& detail) {
        row["status"] = status;
        row["detail"] = detail;
        rows.push_back(row);
      };
      std::error_code ec;
      if (input.empty() || !fs::path(input).is_absolute() || !fs::is_regular_file(input, ec)) {
        fail("failed", "The file " + input + " is missing.");
        continue;
      }
      TagValues values;
      // The values come from the page's row and not from the file. Empty ones are left out, so the
      // template sees them as missing.
      if (r.contains("tags") && r["tags"].is_object())
        for (const auto& [field, v] : r["tags"].items())
          if (v.is_string() && !v.get<std::string>().empty()) values[host::ascii_lower(field)] = {v.get<std::string>()};
      fs::path from(input);
      std::string ext = from.extension().string();
      // A name past the length limit is shortened at a character boundary, its extension kept.
      const std::string whole = safe_name_part(fill_template(templ, input, values, true));
      // The stem may take what the suffix leaves of the limit: a suffix of 5 bytes leaves
      // kNameMaxBytes - 5. The inner min keeps the unsigned subtraction from wrapping when a
      // suffix is longer than the limit. The cut can leave a new ending, so the name goes through
      // safe_name_part again.
      std::string stem = safe_name_part(sidecar::cut_at_character(whole, sidecar::kNameMaxBytes - std::min(ext.size(), sidecar::kNameMaxBytes)));
      const bool shortened = stem.size() < whole.size();
      if (stem.empty()) {
        fail("failed", "The template gives no name for " + input + ".");
        continue;
      }
      // Always in the file's own folder; the template cannot move a file elsewhere.
      fs::path to = from.parent_path() / (stem + ext);
      if (to == from) {
        fail("skipped", "Already named so.");
        continue;
      }
      std::string base = to.string();
      // symlink_status does not follow links, so a link that leads nowhere also counts as a name
      // in use.
      for (int n = 1; taken.count(sidecar::path_key(to.string())) || fs::exists(fs::symlink_status(to, ec)); ++n) to = copy_name(base, n);
      if (!dry) {
        for (int n = 1;; ++n) {
          // The name found free above may have been taken since. RENAME_NOREPLACE then fails with
          // EEXIST, where a plain rename would replace that file, and the next copy name is tried.
          if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) break;
          if (errno != EEXIST || n > 9999) break;
          to = copy_name(base, n);
        }
        if (fs::exists(from, ec) || !fs::exists(to, ec)) {
          fail("failed", "Could not rename " + input + ": " + std::strerror(errno) + ".");
          continue;
        }
        moved.emplace_back(input, to.string());
      }
      taken.insert(sidecar::path_key(to.string()));
      row["status"] = "completed";
      row["outputFile"] = to.string();
      if (shortened) row["note"] = sidecar::kNameShortened;
      rows.push_back(std::move(row));
    }
    // Done once for the whole batch, also when a cancel ended it early, so the sessions know of
    // each file that did move.
    if (!moved.empty()) remap_paths(moved);
    return Json{{"rows", rows}};
  }

  Json export_list(const Json& payload, CommandContext&) { return export_tags(payload); }
  Json import_list(const Json& payload, CommandContext&) { return import_tags(payload); }

 private:
  // A row {inputFile, status, ...} per file, filled by `each`; a TagError fails that file's row only.
  static Json file_rows(const std::vector<std::string>& files, CommandContext& ctx, const std::function<void(const std::string&, Json&)>& each) {
    // A cancel ends the list early, so there may be fewer rows than files.
    Json rows = Json::array();
    for (const auto& f : files) {
      if (ctx.cancelled()) break;
      Json row{{"inputFile", f}};
      try {
        each(f, row);
      } catch (const TagError& e) {
        row["status"] = "failed";
        row["detail"] = e.message;
      }
      rows.push_back(std::move(row));
    }
    return Json{{"rows", rows}};
  }

  // The answer is a shared pointer, so a session pushed out by newer ones while a command uses it
  // lives until that command is done.
  std::shared_ptr<Session> session(const std::string& id) {
    std::lock_guard lock(mu_);
    auto it = sessions_.find(id);
    if (it == sessions_.end()) throw CommandError{"The tag session " + id + " is no longer open. Load the files again."};
    return it->second;
  }

  std::shared_ptr<Preview> find_preview(const std::string& id) {
    std::lock_guard lock(mu_);
    for (const auto& p : previews_)
      if (p->id == id) return p;
    throw CommandError{"The change preview " + id + " is no longer available. Review changes again."};
  }

  void start_scan(const std::shared_ptr<Session>& s) {
    // Half the processors, but from 1 to 4: 16 give 4, 6 give 3, and a count of 0, which means
    // unknown, gives 1.
    unsigned threads = std::clamp(std::thread::hardware_concurrency() / 2, 1u, 4u);
    auto last_emit = std::make_shared<std::atomic<std::int64_t>>(0);
    // A plain pointer: the detached threads do not keep the server alive, so it must outlast them.
    sidecar::Server* server = &server_;
    for (unsigned t = 0; t < threads; ++t) {
      std::thread([s, server, last_emit] {
        for (;;) {
          if (s->closed) return;
          // The atomic step gives each index to exactly one thread. An index past the end ends the
          // thread.
          std::size_t i = s->next++;
          if (i >= s->entries.size()) break;
          read_entry(*s, i);
          std::size_t done = ++s->scanned;
          std::int64_t now = now_ms(), last = last_emit->load();
          // At most one event in 150 ms: of several threads that find the time come, only the one
          // whose exchange succeeds sends it. The last file is reported in any case, so the page
          // sees the end.
          if (done == s->entries.size() || (now - last >= 150 && last_emit->compare_exchange_strong(last, now)))
            server->emit("tag-scan-progress", Json{{"sessionId", s->id}, {"scanned", done}, {"total", s->entries.size()}});
        }
      }).detach();
    }
    // With no files no thread reaches the event above, so the end is told here.
    if (s->entries.empty()) server_.emit("tag-scan-progress", Json{{"sessionId", s->id}, {"scanned", 0}, {"total", 0}});
  }

  // After a write: the session's rows of the written files read again.
  void refresh_session(const std::string& id, const std::vector<Change>& changes) {
    std::shared_ptr<Session> s;
    {
      std::lock_guard lock(mu_);
      auto it = sessions_.find(id);
      if (it == sessions_.end()) return;
      s = it->second;
    }
    // Goes by index and not by path, so rows are found again even when their paths are spelled
    // differently.
    for (const auto& c : changes) refresh_entry(*s, c.open_index);
  }

  void refresh_entry(Session& s, std::size_t i) {
    {
      std::lock_guard lock(s.mu);
      // A pending row is still due to be read by the scan, so reading it here would do the work
      // twice.
      if (i >= s.entries.size() || s.entries[i].status == "pending") return;
    }
    read_entry(s, i);
  }

  void refresh_path(const std::string& path) {
    // The pointers are gathered first because the reading below goes to the disk, and the main
    // lock must not be held that long.
    std::vector<std::shared_ptr<Session>> all;
    {
      std::lock_guard lock(mu_);
      for (auto& [id, s] : sessions_) all.push_back(s);
    }
    std::string key = sidecar::path_key(path);
    for (auto& s : all) {
      // The indices are noted under the session's lock and read after it: read_entry takes the
      // same lock, which one thread cannot take twice.
      std::vector<std::size_t> hits;
      {
        std::lock_guard lock(s->mu);
        for (std::size_t i = 0; i < s->entries.size(); ++i)
          if (sidecar::path_key(s->entries[i].path) == key) hits.push_back(i);
      }
      for (auto i : hits) refresh_entry(*s, i);
    }
  }

  // Renamed files: every open session follows them to their new names.
  void remap_paths(const std::vector<std::pair<std::string, std::string>>& moved) {
    std::map<std::string, std::string> to;
    for (const auto& [from, dest] : moved) to[sidecar::path_key(from)] = dest;
    // Takes the main lock and then each session's, the one order in which the two are nested.
    // Previews already held are not touched; their changes keep the old path.
    std::lock_guard lock(mu_);
    for (auto& [id, s] : sessions_) {
      std::lock_guard slock(s->mu);
      for (auto& e : s->entries) {
        auto it = to.find(sidecar::path_key(e.path));
        if (it != to.end()) e.path = it->second;
      }
    }
  }

  // Reverts one history entry (the caller holds history_mu_): {done, what was done or why not}.
  std::pair<bool, std::string> revert_entry(const Json& e, const std::string& revert_write) {
    const std::string id = e.value("id", "");
    fs::path file = e.value("file", "");
    TagValues prev = values_from_json(e.value("prev", Json::object())), next = values_from_json(e.value("next", Json::object()));
    try {
      // Needed on both ways: to see whether the written values are still there, and to record what
      // this revert replaces.
      TagValues now_values = read_tags(file).values;
      TagValues restored;
      std::string backup = e.value("backup", "");
      std::string how;
      std::error_code ec;
      // The bytes come back only when three things hold: the undo copy exists, the file still has
      // the checksum it had right after the write, and the copy has the one noted when it was
      // made. Otherwise later edits would be lost, so the way over the tags is taken.
      if (!backup.empty() && fs::is_regular_file(backup, ec) && file_sha256(file) == e.value("sha256", "") &&
          file_sha256(backup) == e.value("backupSha256", "-")) {
        // Untouched since the write: the undo copy's bytes come back whole.
        StagedCopy staged(file, backup);
        staged.commit();
        how = "Restored the file as it was before the write.";
      } else {
        // Each field of the write must still have the value the write gave it. If the title was
        // set from A to B and is now C, nothing is reverted. Other fields may have changed and are
        // left alone.
        for (const auto& [field, values] : next)
          if (field_values(now_values, field) != values)
            return {false, "The " + field + " tag of " + file.string() + " changed after this write; nothing was reverted."};
        // A field that was not there before gets an empty list, which removes it again.
        for (const auto& [field, values] : next) restored[field] = field_values(prev, field);
        apply_tag_changes(file, restored);
        how = "Restored the previous tags.";
      }
      // The record is turned round: the values found now become "prev" and the restored ones
      // "next".
      TagValues before_revert, after_revert;
      for (const auto& [field, values] : next) {
        before_revert[field] = field_values(now_values, field);
        after_revert[field] = field_values(prev, field);
      }
      std::int64_t ms = now_ms();
      // Without an undo copy of its own, so reverting this entry later goes over the tags.
      // revertOf is what keeps the reverted entry out of a repeated revert of its write.
      append_history(Json{{"id", next_history_id(ms)}, {"ts", iso_time(ms)}, {"file", file.string()}, {"mode", "revert"},
                          {"writeId", revert_write}, {"prev", values_json(before_revert)}, {"next", values_json(after_revert)}, {"revertOf", id},
                          {"sha256", file_sha256(file)}});
      refresh_path(file.string());
      return {true, how};
    } catch (const TagError& err) {
      // Given back as text and not thrown, so that the other files of the same write are still
      // tried.
      return {false, err.message};
    } catch (const CommandError& err) {
      return {false, err.message};
    }
  }

  // Takes mu_ for the counter, so no caller may hold it. The counter keeps two ids made in the
  // same millisecond apart.
  std::string next_history_id(std::int64_t ms) {
    std::lock_guard lock(mu_);
    return "h-" + std::to_string(ms) + "-" + std::to_string(::getpid()) + "-" + std::to_string(++counter_);
  }

  // The undo copy of a file before an in-place write, in the write's folder of the editor's data:
  // "<data>/audio/tag-backups/<write>/<n>-<name>" (n: the file's place in the session, so two files of
  // one name differ).
  fs::path make_backup(const Change& c, const std::string& write_id) {
    fs::path file = c.path;
    fs::path dir = backups_dir() / write_id;
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) throw TagError{"The undo copy of " + c.path + " could not be kept: " + ec.message() + "."};
    // Only the owner may enter: the copies hold whole user files, whatever the rights of the
    // folder they came from.
    fs::permissions(dir, fs::perms::owner_all, fs::perm_options::replace, ec);
    // Shortened when the prefixes would take it past the length a name may have.
    std::string name = std::to_string(c.open_index) + "-" + file.filename().string();
    for (int n = 0; n < 1000; ++n) {
      // The first try is "4-song.flac"; if that is taken the next is "1-4-song.flac". A link at
      // the name counts as taken.
      fs::path target = dir / sidecar::fit_name(n ? std::to_string(n) + "-" + name : name);
      if (fs::exists(fs::symlink_status(target, ec))) continue;
      copy_file_durably(file, target);
      return target;
    }
    throw TagError{"No free name for the undo copy of " + c.path + "."};
  }

  // The order matters: identity, reviewed values and write permission are checked first, then the
  // undo copy is made, and only then is the file changed and the history entry added.
  Json write_in_place(const Change& c, bool dry, bool backup, const std::string& write_id) {
    fs::path file = c.path;
    check_unchanged(c);
    ReadTags now = read_tags(file);
    // Only the fields to be changed are compared with what was reviewed.
    for (const auto& [field, values] : c.before)
      if (field_values(now.values, field) != values)
        throw TagError{"The " + field + " tag of " + c.path + " changed since the review; review again."};
    // A file that may not be written is refused before its undo copy is made.
    if (auto why = read_only_reason(file)) throw TagError{"The tags of " + c.path + " could not be saved: " + *why + "."};
    // Returns after the checks above, so a dry run reports the same refusals as a real write would
    // at this point.
    if (dry) {
      return Json{{"detail", "Would change " + std::to_string(c.after.size()) + " tag(s); nothing was written."}};
    }
    std::string backup_path, backup_sha;
    // Made before the file is touched; when the copy fails the error leaves here and the file is
    // as it was.
    if (backup) {
      backup_path = make_backup(c, write_id).string();
      // Lets a revert see later whether the copy is still the one made here.
      backup_sha = file_sha256(backup_path);
    }
    {
      // Held over the write and its entry together, so a revert cannot run between them and miss a
      // file that has just changed.
      std::lock_guard lock(history_mu_);
      // Checked again with the new file ready: a swap while it was made is not written through.
      apply_tag_changes(file, c.after, [&] { check_unchanged(c); });
      std::int64_t ms = now_ms();
      // The checksum is taken after the write, because a revert asks whether the file is still as
      // this write left it.
      Json entry{{"id", next_history_id(ms)}, {"ts", iso_time(ms)}, {"file", c.path}, {"mode", "inPlace"}, {"writeId", write_id},
                 {"prev", values_json(c.before)}, {"next", values_json(c.after)}, {"sha256", file_sha256(file)}};
      if (!backup_path.empty()) {
        entry["backup"] = backup_path;
        entry["backupSha256"] = backup_sha;
      }
      append_history(entry);
    }
    Json out{{"detail", "Changed " + std::to_string(c.after.size()) + " tag(s)."}};
    if (!backup_path.empty()) out["backupFile"] = backup_path;
    return out;
  }

  Json write_converted(const Change& c, const OutputFormat& format, const fs::path& out_dir, bool dry, CommandContext& ctx, const std::string& write_id) {
    std::error_code ec;
    if (!fs::is_regular_file(c.path, ec)) throw TagError{"The file " + c.path + " is missing."};
    check_unchanged(c);
    std::string stem = fs::path(c.path).stem().string();
    // Copies made earlier may be named song.opus.ogg, which would give song.opus as the stem; the
    // inner ending goes too, so the result is "song" with the new suffix. The length test keeps a
    // stem that is only ".opus" from becoming empty.
    for (const char* double_ext : {".opus", ".alac"})
      if (stem.size() > 5 && stem.substr(stem.size() - 5) == double_ext) stem.resize(stem.size() - 5);
    std::string base = (out_dir / (stem + format.suffix)).string();
    fs::path target = base;
    for (int n = 1; fs::exists(fs::symlink_status(target, ec)); ++n) target = copy_name(base, n);
    if (dry) {
      // A folder that does not exist yet is no fault here, since a real commit makes it before the
      // first file.
      if (fs::exists(out_dir, ec) && ::access(out_dir.c_str(), W_OK) != 0) throw TagError{"The output folder " + out_dir.string() + " is read-only."};
      return Json{{"outputFile", target.string()}, {"detail", "Would write " + target.string() + "; nothing was written."}};
    }
    std::string ffmpeg = sidecar::find_program("ffmpeg");
    if (ffmpeg.empty()) throw TagError{"ffmpeg not found: converted copies need FFmpeg."};
    // Written into a file of its own made beside the output (never a name something else could stand
    // at first): ffmpeg gets it as its descriptor 3, the tags are written into the same open file.
    std::optional<sidecar::PendingOutput> pending;
    try {
      pending.emplace(target);
    } catch (const CommandError& e) {
      throw TagError{e.message};
    }
    sidecar::PendingOutput& out = *pending;
    // The source is checked once (media, not a playlist naming other files) and read through that descriptor.
    std::optional<sidecar::MediaSource> source;
    try {
      source.emplace(c.path, &ctx.cancel_token());
    } catch (const CommandError& e) {
      throw TagError{e.message};
    }
    std::vector<std::string> argv = {ffmpeg, "-nostdin", "-v", "error", "-y"};
    for (auto& a : source->input_args()) argv.push_back(a);
    // Takes the first audio stream only and drops all metadata of the source, so the copy's tags
    // come from the reviewed values alone.
    argv.insert(argv.end(), {"-map", "0:a:0", "-map_metadata", "-1"});
    for (auto& a : encoder_args(format, Json(), 6)) argv.push_back(a);
    // The format is named outright, because ffmpeg cannot tell it from the name of a descriptor.
    argv.insert(argv.end(), {"-f", format.muxer, std::string("file:") + sidecar::PendingOutput::kChildPath});
    sidecar::ChildOptions o;
    o.timeout = std::chrono::minutes(30);
    o.cancel = &ctx.cancel_token();
    o.output_fd = out.fd();
    o.input_fd = source->fd();
    auto r = sidecar::run_child(argv, o);
    if (!r.ok()) throw TagError{"ffmpeg could not convert " + c.path + (r.cancelled ? ": cancelled." : ": " + r.err.substr(0, 400))};
    // Needs every field and not just the changed ones, since ffmpeg was told to carry none over.
    replace_all_tags(out.in_process_path(), c.all_after, target);
    // Before the file gets its final name, so that no crash can leave that name on content not yet
    // on the disk.
    if (::fsync(out.fd()) != 0) throw TagError{"Could not write " + target.string() + ": " + std::strerror(errno) + "."};
    std::optional<std::string> error = out.commit(false);
    // The name may have been taken while ffmpeg ran. The finished file is then offered under the
    // next copy name without converting again; any other error ends the loop and is reported.
    for (int n = 1; error && *error == sidecar::PendingOutput::kTaken && n <= 9999; ++n) {
      target = copy_name(base, n);
      out.retarget(target);
      error = out.commit(false);
    }
    if (error) throw TagError{"Could not write " + target.string() + ": " + *error + "."};
    {
      std::lock_guard lock(history_mu_);
      std::int64_t ms = now_ms();
      TagValues before;
      for (const auto& [f, v] : c.after) before[f] = field_values(c.before, f);
      // `file` is the copy and `source` the original. No checksum is kept, since revert refuses
      // entries of this mode.
      append_history(Json{{"id", next_history_id(ms)}, {"ts", iso_time(ms)}, {"file", target.string()}, {"mode", "convertPass"},
                          {"writeId", write_id}, {"source", c.path}, {"prev", values_json(before)}, {"next", values_json(c.after)}});
    }
    return Json{{"outputFile", target.string()}, {"detail", "Wrote " + target.string() + "."}};
  }

  // The kind is told by the first bytes and not by the suffix, so a PNG named cover.jpg gets the
  // right type. A file of exactly 16 MiB (16,777,216 bytes) is still taken.
  static Picture read_image(const fs::path& art) {
    std::error_code ec;
    auto size = fs::file_size(art, ec);
    if (ec || !fs::is_regular_file(art, ec)) throw CommandError{"The image " + art.string() + " could not be read."};
    if (size > (16u << 20)) throw CommandError{"The image " + art.string() + " is larger than 16 MiB."};
    std::ifstream in(art, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (bytes.rfind("\xFF\xD8\xFF", 0) == 0) return Picture{bytes, "image/jpeg"};
    if (bytes.rfind("\x89PNG\r\n\x1A\n", 0) == 0) return Picture{bytes, "image/png"};
    throw CommandError{"The image " + art.string() + " is not a JPEG or PNG file."};
  }

  sidecar::Server& server_;
  // Guards the sessions, the previews, the counter and the writing flag. It is held briefly and
  // not while tags are read. It may be taken while history_mu_ is held, but not the other way
  // round, or two threads could wait for each other.
  std::mutex mu_;
  std::map<std::string, std::shared_ptr<Session>> sessions_;
  // The newest is at the back; prepare drops from the front.
  std::deque<std::shared_ptr<Preview>> previews_;
  std::uint64_t counter_ = 0;
  bool writing_ = false;
  // Covers the history file and the file changes recorded in it. A write in place holds it per
  // file, a revert for its whole run, so a revert waits for the file in hand and then holds up the
  // next one.
  std::mutex history_mu_;
};

}  // namespace

// Each handler keeps a shared pointer to the one engine, so sessions and previews are common to
// all commands and live as long as the handlers do.
void register_tag_commands(sidecar::Server& server) {
  auto engine = std::make_shared<TagEngine>(server);
  using Method = Json (TagEngine::*)(const Json&, CommandContext&);
  // Command name, method and cancel group. The two with kWriteGroup are those that
  // cancel_metadata_write reaches; the others have no group.
  const std::tuple<const char*, Method, const char*> methods[] = {
      {"open_tag_session", &TagEngine::open_session, ""},
      {"get_tag_window", &TagEngine::get_window, ""},
      {"sort_tag_session", &TagEngine::sort, ""},
      {"prepare_tag_changes", &TagEngine::prepare, kWriteGroup},
      {"get_tag_change_window", &TagEngine::change_window, ""},
      {"close_tag_change_preview", &TagEngine::close_preview, ""},
      {"commit_tag_changes", &TagEngine::commit, kWriteGroup},
      {"cancel_metadata_write", &TagEngine::cancel_write, ""},
      {"list_history", &TagEngine::list_history, ""},
      {"revert_history", &TagEngine::revert, ""},
      {"export_tags", &TagEngine::export_list, ""},
      {"import_tags", &TagEngine::import_list, ""},
      {"embed_art", &TagEngine::embed_art, ""},
      {"extract_art", &TagEngine::extract_art, ""},
      {"rename_from_tags", &TagEngine::rename, ""},
  };
  // The method is copied into the handler under its own name, because a structured binding cannot
  // be captured plainly before C++20.
  for (const auto& [name, method, group] : methods)
    server.add(name, [engine, method = method](const Json& p, CommandContext& ctx) { return ((*engine).*method)(p, ctx); }, group);
  // Plain functions that hold no session, so they need no engine.
  server.add("lookup_musicbrainz", lookup_musicbrainz);
  server.add("fingerprint_acoustid", fingerprint_acoustid);
}

}  // namespace audio::tags
