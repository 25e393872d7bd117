#include "organize/apply.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <array>
#include <chrono>
#include <cstring>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <map>
#include <set>
#include <vector>

#include "common/app_data.hpp"
#include "common/path_tokens.hpp"
#include "common/sqlite.hpp"
#include "host/file_handle.hpp"
#include "organize/catalog.hpp"
#include "organize/journal.hpp"
#include "organize/near_duplicates.hpp"

namespace organize {

using sidecar::CommandError;
using sidecar::Json;
namespace fs = std::filesystem;

namespace {

// The identity of the file a path names (following a link), or nothing when it cannot be read.
std::optional<std::pair<dev_t, ino_t>> identity(const std::string& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return std::make_pair(st.st_dev, st.st_ino);
}

// The answer of an apply that removes files: its counts (applied, failed, skipped, irreversible), the
// journal, the errors and the files removed; the catalog forgets what went.
Json removal_answer(Catalog& catalog, const Journal& journal, const std::vector<std::string>& gone,
                    const std::vector<std::string>& errors, const std::array<std::int64_t, 4>& counts, bool cancelled) {
  catalog.forget_paths(gone);
  // `removedPaths` names each file that left its place, as the page sent it (a name that is not UTF-8
  // as its token, which the page cannot look up on disk itself).
  Json answer = {{"applied", counts[0]}, {"failed", counts[1]}, {"skipped", counts[2]}, {"undoJournalPath", journal.file().string()},
                 {"irreversibleCount", counts[3]}, {"cancelled", cancelled}, {"removedPaths", gone}};
  if (!errors.empty()) answer["recoveryErrors"] = errors;
  return answer;
}

// A step that failed: skipped when it failed because the apply was being stopped, else failed for its reason.
void count_failure(const sidecar::CommandContext& ctx, const CommandError& e, std::int64_t& failed, std::int64_t& skipped,
                   std::vector<std::string>& errors) {
  if (ctx.cancelled()) {
    ++skipped;
    return;
  }
  ++failed;
  errors.push_back(e.message);
}

std::int64_t mtime_ns(const struct stat& st) { return static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec; }

// Whether a file offered as junk changed in a way its size and times do not tell (made read-only, given
// to another owner, linked) since the review: the review's finding holds when it last changed at all.
bool status_changed_since_junk_review(Catalog& catalog, const std::string& path) {
  std::optional<std::int64_t> seen;
  catalog.with_db([&](sidecar::sql::Database& db) {
    sidecar::sql::Statement q(db, "SELECT data FROM findings WHERE kind = 'junk' AND source_path = ? ORDER BY id DESC LIMIT 1");
    q.bind(1, path);
    if (!q.step()) return;
    const Json data = sidecar::from_stored_text(q.text(0));
    if (data.is_object() && data.contains("changedNs") && data["changedNs"].is_number_integer()) seen = data["changedNs"].get<std::int64_t>();
  });
  if (!seen || *seen == 0) return false;
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return true;
  // The review's finding may have crossed the page, whose numbers keep nanoseconds of today's times only
  // to a few hundred: a change is a difference of more than a microsecond.
  const std::int64_t now = static_cast<std::int64_t>(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec;
  return std::llabs(now - *seen) > 1000;
}

}  // namespace

namespace {

// The deepest library root that holds `path`, or "/" when none does.
std::string library_root_of(Catalog& catalog, const std::string& path) {
  std::string root = "/";
  catalog.with_db([&](sidecar::sql::Database& db) {
    sidecar::sql::Statement roots(db, "SELECT root_path FROM roots");
    while (roots.step()) {
      std::string r = roots.text(0);
      while (r.size() > 1 && r.back() == '/') r.pop_back();
      if (r.size() > root.size() && r[0] == '/' && path.size() > r.size() + 1 && path.compare(0, r.size(), r) == 0 && path[r.size()] == '/')
        root = r;
    }
  });
  return root;
}

// The names of `path` below `root`, one per level; nothing when one of them is "." or "..".
std::optional<std::vector<std::string>> parts_below(const std::string& root, const std::string& path) {
  std::vector<std::string> parts;
  for (std::size_t at = root.size(); at < path.size();) {
    std::size_t end = path.find('/', at);
    if (end == std::string::npos) end = path.size();
    std::string part = path.substr(at, end - at);
    if (part == "." || part == "..") return std::nullopt;
    if (!part.empty()) parts.push_back(std::move(part));
    at = end + 1;
  }
  return parts;
}

}  // namespace

ReviewedFile::~ReviewedFile() {
  if (fd >= 0) ::close(fd);
}

std::optional<std::string> changed_since_review(Catalog& catalog, const std::string& path, ReviewedFile* opened) {
  const std::string changed = path + " changed since the review; it was left as it is.";
  if (path.empty() || path[0] != '/') return "Not found: " + path;
  // What the review saw of the file (the catalog's record of it) and the root it was found under.
  struct Seen {
    std::int64_t size = 0, mtime_ns = 0, device = 0, inode = 0;
  };
  std::optional<Seen> seen;
  catalog.with_db([&](sidecar::sql::Database& db) {
    sidecar::sql::Statement q(db, "SELECT size, mtime_ns, device, inode FROM files WHERE path = ?");
    q.bind(1, path);
    if (q.step()) seen = Seen{q.integer(0), q.integer(1), q.integer(2), q.integer(3)};
  });
  const std::string root = library_root_of(catalog, path);
  // The folders below the root, one at a time, none of them a link.
  auto parts = parts_below(root, path);
  if (!parts || parts->empty()) return changed;
  host::FileHandle dir(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() < 0) return "Not found: " + path;
  for (std::size_t i = 0; i + 1 < parts->size(); ++i) {
    int next = ::openat(dir.get(), (*parts)[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (next < 0) return errno == ENOENT ? "Not found: " + path : changed;
    dir = host::FileHandle(next);
  }
  const std::string& name = parts->back();
  struct stat own{}, by_name{};
  if (::fstatat(dir.get(), name.c_str(), &own, AT_SYMLINK_NOFOLLOW) != 0) return "Not found: " + path;
  // The name the apply acts on leads to that same entry (no link put on its way meanwhile).
  if (::lstat(path.c_str(), &by_name) != 0 || by_name.st_dev != own.st_dev || by_name.st_ino != own.st_ino) return changed;
  const bool link = S_ISLNK(own.st_mode);
  if (!seen && !opened) return std::nullopt;
  // A link is acted on itself; what the review saw of it is the file it led to.
  struct stat file = own;
  if (link && ::fstatat(dir.get(), name.c_str(), &file, 0) != 0) return changed;
  auto same = [&](const struct stat& st) {
    return S_ISREG(st.st_mode) && st.st_size == seen->size && mtime_ns(st) == seen->mtime_ns &&
           static_cast<std::int64_t>(st.st_dev) == seen->device && static_cast<std::int64_t>(st.st_ino) == seen->inode;
  };
  if (seen && !same(file)) return changed;
  if (!opened) return std::nullopt;
  // Written in place: the file itself, reached through a link only when the review saw it so.
  if (!S_ISREG(file.st_mode) || (link && !seen)) return changed;
  int fd = ::openat(dir.get(), name.c_str(), O_RDWR | O_CLOEXEC | (link ? 0 : O_NOFOLLOW));
  if (fd < 0) {
    if (errno == EACCES || errno == EPERM || errno == EROFS || errno == ETXTBSY)
      return "Could not write " + path + ": " + std::strerror(errno);
    return changed;
  }
  struct stat now{};
  if (::fstat(fd, &now) != 0 || now.st_dev != file.st_dev || now.st_ino != file.st_ino || (seen && !same(now))) {
    ::close(fd);
    return changed;
  }
  if (opened->fd >= 0) ::close(opened->fd);
  opened->fd = fd;
  return std::nullopt;
}

std::optional<std::string> destination_changed(Catalog& catalog, const std::string& from, const std::string& to) {
  if (to.empty() || to[0] != '/') return "Not an absolute path: " + to;
  const std::string root = library_root_of(catalog, to);
  auto parts = parts_below(root, to);
  if (!parts || parts->empty()) return "Not a place a file can be moved to: " + to;
  if (root == "/") return std::nullopt;  // outside every library: nothing the review saw of its folders
  host::FileHandle dir(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() < 0) return std::nullopt;  // made by the move
  std::string at = root;
  for (std::size_t i = 0; i + 1 < parts->size(); ++i) {
    at += "/" + (*parts)[i];
    int next = ::openat(dir.get(), (*parts)[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (next < 0 && errno == ENOENT) return std::nullopt;  // the folders from here on are made by the move
    if (next < 0) return at + " changed since the review; " + from + " was left where it is.";
    dir = host::FileHandle(next);
  }
  return std::nullopt;
}

std::optional<std::string> move_breaks_links(Catalog& catalog, const std::string& from, const std::string& to) {
  struct stat own{}, file{};
  if (::lstat(from.c_str(), &own) != 0) return std::nullopt;  // the move says what is missing
  if (S_ISLNK(own.st_mode)) {
    std::error_code ec;
    const fs::path target = fs::read_symlink(from, ec);
    if (!ec && target.is_relative() && fs::path(from).parent_path() != fs::path(to).parent_path())
      return from + " is a symbolic link to " + target.string() + ", which would lead elsewhere from " + fs::path(to).parent_path().string() +
             "; it was left where it is.";
    return std::nullopt;
  }
  if (!S_ISREG(own.st_mode)) return std::nullopt;
  std::vector<std::string> names;
  catalog.with_db([&](sidecar::sql::Database& db) {
    sidecar::sql::Statement q(db, "SELECT path FROM files WHERE device = ? AND inode = ? AND path != ?");
    q.bind(1, static_cast<std::int64_t>(own.st_dev)).bind(2, static_cast<std::int64_t>(own.st_ino)).bind(3, from);
    while (q.step()) names.push_back(q.text(0));
  });
  for (const auto& name : names) {
    struct stat st{};
    if (::lstat(name.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) continue;
    // Whatever the link says, it leads to this file now: a move would leave it leading nowhere.
    if (::stat(name.c_str(), &file) == 0 && file.st_dev == own.st_dev && file.st_ino == own.st_ino)
      return "The symbolic link " + name + " leads to " + from + " and would lead nowhere once it moved; it was left where it is.";
  }
  return std::nullopt;
}

namespace {

// What an apply's payload lists under `key`; refused as not "a list" when it is missing or something else,
// as is a payload that is not an object.
const Json& listed(const Json& payload, const char* key) {
  static const Json none;
  const Json& list = payload.is_object() ? sidecar::Payload(payload).raw(key) : none;
  if (!list.is_array()) throw CommandError{"Invalid payload: \"" + std::string(key) + "\" must be a list."};
  return list;
}

// One of the items of the list under `key`; an item that is not an object reads as an empty one, and what
// it lacks fails that item alone.
sidecar::Payload item_of(const sidecar::Payload& p, const char* key, const Json& item) {
  static const Json none = Json::object();
  return p.item(key, item.is_object() ? item : none);
}

// The text under `key` of such an item; empty when it is anything else.
std::string text_of(const sidecar::Payload& entry, const char* key) {
  const Json& v = entry.raw(key);
  return v.is_string() ? v.get<std::string>() : std::string();
}

std::string absolute_text(const sidecar::Payload& entry, const char* key) {
  std::string v = text_of(entry, key);
  return !v.empty() && v[0] == '/' ? v : std::string();
}

// An id under `key` as text (any other value as JSON writes it); empty when absent.
std::string id_text(const sidecar::Payload& entry, const char* key) {
  if (!entry.given(key)) return "";
  const Json& v = entry.raw(key);
  return v.is_string() ? v.get<std::string>() : v.dump();
}

}  // namespace

Json apply_dedupe(const Json& payload, Catalog& catalog, sidecar::CommandContext& ctx) {
  const Json& actions = listed(payload, "actions");
  const sidecar::Payload p(payload);
  std::map<std::string, std::vector<std::string>> clusters;
  const Json& listed_clusters = p.raw("clusters");
  if (listed_clusters.is_array())
    for (const auto& c : listed_clusters) {
      if (!c.is_object()) continue;
      const sidecar::Payload cluster = p.item("clusters", c);
      if (!cluster.given("id") || !cluster.given("memberPaths")) continue;
      clusters[id_text(cluster, "id")] = cluster.texts("memberPaths", true);
    }
  Journal journal(p.optional_text("journalBaseDir"), "dedupe");
  std::int64_t applied = 0, failed = 0, skipped = 0, irreversible = 0;
  std::vector<std::string> errors, gone;
  for (const auto& item : actions) {
    const sidecar::Payload action = item_of(p, "actions", item);
    std::string type = text_of(action, "type");
    std::string id = id_text(action, "clusterId");
    if (type == "skip") {
      ++skipped;
      continue;
    }
    auto cluster = clusters.find(id);
    // Stopped: what is left is skipped, one for each copy the action would have removed.
    if (ctx.cancelled()) {
      skipped += cluster == clusters.end() || cluster->second.size() < 2 ? 1 : static_cast<std::int64_t>(cluster->second.size()) - 1;
      continue;
    }
    std::string keep = text_of(action, "keepPath");
    if ((type != "delete-others" && type != "move-others" && type != "recycle-others") || cluster == clusters.end()) {
      ++failed;
      errors.push_back("Unknown action or cluster: " + (type.empty() ? std::string("(none)") : type) + " " + id);
      continue;
    }
    const auto& members = cluster->second;
    if (std::find(members.begin(), members.end(), keep) == members.end()) {
      failed += static_cast<std::int64_t>(members.size()) - 1;
      errors.push_back("The file to keep is not in its group: " + keep);
      continue;
    }
    std::string dest_dir = type == "move-others" ? text_of(action, "destDir") : "";
    if (type == "move-others" && (dest_dir.empty() || dest_dir[0] != '/')) {
      failed += static_cast<std::int64_t>(members.size()) - 1;
      errors.push_back("Choose an absolute folder to move the copies to.");
      continue;
    }
    // The keeper is read now: a copy is removed only when its content is still the keeper's, or, in a
    // group of similar files, when keeper and copy are still the very files the engine put in the group.
    const bool exact = id.rfind("near-", 0) != 0;
    auto keep_id = identity(keep);
    auto keep_hash = keep_id && exact ? full_hash(keep, &ctx.cancel_token()) : std::nullopt;
    auto keep_problem = !keep_id ? std::optional<std::string>("Not found: " + keep)
                        : exact  ? (keep_hash ? std::nullopt : std::optional<std::string>("Could not read it: " + keep))
                                 : near_member_problem(catalog, id, keep, &ctx.cancel_token());
    if (keep_problem) {
      failed += static_cast<std::int64_t>(members.size()) - 1;
      errors.push_back("The file to keep cannot be relied on (" + *keep_problem + ")");
      continue;
    }
    for (const auto& member : members) {
      if (member == keep) continue;
      if (ctx.cancelled()) {
        ++skipped;
        continue;
      }
      struct stat own{};
      if (::lstat(member.c_str(), &own) != 0) {
        ++failed;
        errors.push_back("Not found: " + member);
        continue;
      }
      // Another name of the keeper itself, or a link: removing it frees nothing and may strand the keeper.
      if (S_ISLNK(own.st_mode) || identity(member) == keep_id) {
        ++skipped;
        continue;
      }
      auto problem = !exact ? near_member_problem(catalog, id, member, &ctx.cancel_token())
                     : full_hash(member, &ctx.cancel_token()) != keep_hash
                         ? std::optional<std::string>("Changed since it was found, left as it is: " + member)
                         : std::nullopt;
      if (!problem) problem = changed_since_review(catalog, member);
      if (problem) {
        ++skipped;
        errors.push_back(*problem);
        continue;
      }
      try {
        if (type == "delete-others") {
          journal.remove(member);
          ++irreversible;
        } else if (type == "recycle-others") {
          journal.recycle(member);
        } else {
          journal.move(member, free_name(dest_dir, fs::path(member).filename().string()), &ctx.cancel_token());
        }
        ++applied;
        gone.push_back(member);
      } catch (const CommandError& e) {
        count_failure(ctx, e, failed, skipped, errors);
      }
    }
  }
  return removal_answer(catalog, journal, gone, errors, {applied, failed, skipped, irreversible}, ctx.cancelled());
}

Json apply_junk(const Json& payload, Catalog& catalog, sidecar::CommandContext& ctx) {
  const Json& actions = listed(payload, "actions");
  const sidecar::Payload p(payload);
  Journal journal(p.optional_text("journalBaseDir"), "junk");
  std::int64_t applied = 0, failed = 0, skipped = 0, irreversible = 0;
  std::vector<std::string> errors, gone;
  for (const auto& item : actions) {
    const sidecar::Payload action = item_of(p, "actions", item);
    std::string type = text_of(action, "type");
    std::string path = absolute_text(action, "path");
    if (type == "skip" || ctx.cancelled()) {
      ++skipped;
      continue;
    }
    try {
      if (path.empty()) throw CommandError{"Each junk action needs the absolute path of its file."};
      if (!lexists(path)) throw CommandError{"Not found: " + path};
      // An empty folder offered as junk is acted on only while it is still empty.
      std::error_code ec;
      if (fs::is_directory(fs::symlink_status(path, ec)) && !fs::is_empty(path, ec))
        throw CommandError{"The folder is no longer empty, left as it is: " + path};
      if (type != "delete" && type != "recycle" && type != "move")
        throw CommandError{"Unknown junk action: " + (type.empty() ? std::string("(none)") : type)};
      if (auto changed = changed_since_review(catalog, path)) {
        ++skipped;
        errors.push_back(*changed);
        continue;
      }
      if (status_changed_since_junk_review(catalog, path)) {
        ++skipped;
        errors.push_back(path + " changed since the review; it was left as it is.");
        continue;
      }
      if (type == "delete") {
        journal.remove(path);
        ++irreversible;
      } else if (type == "recycle") {
        journal.recycle(path);
      } else if (type == "move") {
        std::string dest = absolute_text(action, "destDir");
        if (dest.empty()) throw CommandError{"Choose an absolute folder to move " + path + " to."};
        journal.move(path, free_name(dest, fs::path(path).filename().string()), &ctx.cancel_token());
      } else {
        throw CommandError{"Unknown junk action: " + (type.empty() ? std::string("(none)") : type)};
      }
      ++applied;
      gone.push_back(path);
    } catch (const CommandError& e) {
      count_failure(ctx, e, failed, skipped, errors);
    }
  }
  return removal_answer(catalog, journal, gone, errors, {applied, failed, skipped, irreversible}, ctx.cancelled());
}

Json apply_plan_moves(const Json& payload, Catalog& catalog, sidecar::CommandContext& ctx) {
  const Json& moves = listed(payload, "moves");
  const sidecar::Payload p(payload);
  Journal journal(p.optional_text("journalBaseDir"), "plan");
  std::int64_t applied = 0, failed = 0, skipped = 0;
  std::vector<std::string> errors, gone;
  for (const auto& item : moves) {
    const sidecar::Payload move = item_of(p, "moves", item);
    std::string from = absolute_text(move, "sourcePath"), to = absolute_text(move, "destinationPath");
    if ((!from.empty() && from == to) || ctx.cancelled()) {
      ++skipped;
      continue;
    }
    try {
      if (from.empty() || to.empty()) throw CommandError{"Each move needs an absolute source and destination path."};
      auto changed = changed_since_review(catalog, from);
      if (!changed) changed = destination_changed(catalog, from, to);
      if (changed) {
        ++skipped;
        errors.push_back(*changed);
        continue;
      }
      if (auto broken = move_breaks_links(catalog, from, to)) throw CommandError{*broken};
      journal.move(from, to, &ctx.cancel_token());
      ++applied;
      gone.push_back(from);
    } catch (const CommandError& e) {
      count_failure(ctx, e, failed, skipped, errors);
    }
  }
  catalog.forget_paths(gone);
  return {{"applied", applied}, {"failed", failed}, {"skipped", skipped},
          {"undoJournalPath", journal.file().string()}, {"errors", errors}, {"cancelled", ctx.cancelled()}};
}

}  // namespace organize
