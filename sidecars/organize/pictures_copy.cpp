/*
 * Turns a collection's pictures into a stored list of source and destination paths, carries it out
 * one verified copy at a time, and takes the copies away again on request. Planning writes a job
 * and its items to the PictureIndex but creates no folder or picture; applying and undoing reload
 * both by job id. The job's status sets the order of calls: "planned" may be applied, while
 * "completed", "interrupted" and "failed" may be undone. Applying stores size, modification time,
 * inode and hash with each copy, and undo deletes a file only while all four still match.
 */
#include "organize/pictures_copy.hpp"

#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <set>

#include "common/app_data.hpp"
#include "common/path_tokens.hpp"
#include "common/verified_copy.hpp"
#include "organize/journal.hpp"

namespace organize {

namespace fs = std::filesystem;
using sidecar::CommandError;
using sidecar::Json;

namespace {

constexpr const char* kKind = "copy";

// One folder name from a text (a category or collection name): no separators or characters other
// systems refuse, no leading or trailing dots and blanks.
std::string folder_name(const std::string& text) {
  // Bytes are read as unsigned so that UTF-8 bytes, 0x80 and up, are not taken for control
  // characters and pass through. "a/b: c." becomes "a_b_ c." here and "a_b_ c" after the trim.
  std::string out;
  for (unsigned char c : text)
    out += (c < 0x20 || c == '/' || c == '\\' || c == ':' || c == '*' || c == '?' || c == '"' || c == '<' || c == '>' || c == '|')
             ? '_'
             : static_cast<char>(c);
  // A text of nothing but dots and blanks, such as "..", leaves no character to keep and becomes
  // "_", so it cannot name the parent folder.
  auto first = out.find_first_not_of(". "), last = out.find_last_not_of(". ");
  return first == std::string::npos ? "_" : out.substr(first, last - first + 1);
}

// "name (2).ext", "name (3).ext", ... for the first `taken` does not hold and the disk does not have.
std::string unclaimed(const fs::path& dir, const std::string& name, const std::set<std::string>& taken) {
  // Both tests are needed: a plan's earlier targets are not on disk yet, and files on disk are not
  // in `taken`.
  auto free = [&](const std::string& n) { return !taken.count((dir / n).string()) && !lexists((dir / n).string()); };
  if (free(name)) return (dir / name).string();
  // Only the last extension is split off, and a leading dot does not count as one: "a.tar.gz"
  // gives "a.tar (2).gz", ".hidden" gives ".hidden (2)".
  auto dot = name.find_last_of('.');
  std::string stem = dot == std::string::npos || dot == 0 ? name : name.substr(0, dot);
  std::string ext = dot == std::string::npos || dot == 0 ? "" : name.substr(dot);
  for (int i = 2;; ++i) {
    std::string n = stem + " (" + std::to_string(i) + ")" + ext;
    if (free(n)) return (dir / n).string();
  }
}

// The nearest folder at or above `path` that exists.
fs::path existing_ancestor(fs::path path) {
  // With the error_code overload a path that cannot be examined counts as missing, so the walk
  // climbs on and does not throw. The root test ends the loop, because the parent of "/" is "/"
  // again.
  std::error_code ec;
  while (!path.empty() && !fs::exists(path, ec) && path != path.root_path()) path = path.parent_path();
  return path;
}

// Units are decimal: 1,500,000 gives "1.5 MB". A size from 1 to 999 bytes is lifted to "1 KB", so
// that only zero reads "0 KB".
std::string bytes_text(std::uint64_t n) {
  char buf[32];
  if (n >= 1000000000) std::snprintf(buf, sizeof buf, "%.1f GB", n / 1e9);
  else if (n >= 1000000) std::snprintf(buf, sizeof buf, "%.1f MB", n / 1e6);
  else std::snprintf(buf, sizeof buf, "%.0f KB", std::max<double>(n ? 1 : 0, n / 1e3));
  return buf;
}

std::int64_t job_id(const Json& payload) {
  std::int64_t id = sidecar::Payload(payload).integer("jobId", -1, 1, INT64_MAX);
  if (id < 0) throw CommandError{"Invalid payload: \"jobId\" must be a copy job id."};
  return id;
}

// The caller gets its own copy of the job; changes to it reach the index only through save_job.
Json load_job(PictureIndex& index, std::int64_t id) {
  auto job = index.job(kKind, id);
  if (!job) throw CommandError{"There is no copy job " + std::to_string(id) + "."};
  return *job;
}

// What undo compares to tell whether a path still holds the copy that was made: an edit shows in
// size or time, a replacement usually in the inode.
struct Identity {
  std::int64_t size = -1, mtime_ns = 0, inode = 0;
};
std::optional<Identity> identity_of(const std::string& path) {
  // lstat does not follow links, so a symbolic link put in the copy's place gives nullopt, just as
  // a missing file does.
  struct stat st{};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return Identity{st.st_size, static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec,
                  static_cast<std::int64_t>(st.st_ino)};
}

}  // namespace

// Throws on a malformed request before anything is stored. A failed disk check does not throw: the
// plan is still stored and returned with its items, as "preflight_failed" with a blockedReason,
// and apply_copy_plan then refuses it.
Json build_copy_plan(PictureIndex& index, const Json& payload) {
  sidecar::Payload p(payload);
  std::string dest = p.text("destinationRoot");
  // For a text of blanks only, the search gives npos and erase empties the string, which the check
  // below refuses. " /mnt/out// " ends as "/mnt/out"; a lone "/" keeps its slash.
  dest.erase(0, dest.find_first_not_of(" \t"));
  while (!dest.empty() && (dest.back() == ' ' || dest.back() == '\t')) dest.pop_back();
  while (dest.size() > 1 && dest.back() == '/') dest.pop_back();
  if (dest.empty() || dest.front() != '/') throw CommandError{"Choose the destination folder by its absolute path."};
  std::string layout = p.choice("layout", {"primary_category", "collection_folders"}, "primary_category");
  std::string policy = p.choice("collisionPolicy", {"rename"}, "rename");
  auto collections = p.texts("collectionIds", false);
  if (collections.empty()) collections = {"all"};
  if (collections.size() != 1) p.refuse("collectionIds", "one collection id");
  const std::string collection = collections.front();
  index.check_collection(collection, false);

  std::vector<PictureRow> rows;
  // Given fileIds, the rows come from those ids and not from the collection, which still names the
  // folder in the "collection_folders" layout.
  if (p.has("fileIds")) {
    const Json& ids = p.raw("fileIds");
    std::vector<std::int64_t> wanted;
    if (!ids.is_array()) p.refuse("fileIds", "a list of picture ids");
    for (const auto& id : ids) {
      if (!id.is_number_integer()) p.refuse("fileIds", "a list of picture ids");
      wanted.push_back(id.get<std::int64_t>());
    }
    rows = index.by_ids(wanted);
  } else {
    rows = index.members(collection, 0, -1, false);
  }

  std::vector<Json> items;
  // Nothing is copied while planning, so targets given out earlier have to be remembered: two
  // sources named a.jpg bound for one folder become "a.jpg" and "a (2).jpg".
  std::set<std::string> taken;
  std::uint64_t required = 0;
  for (const auto& row : rows) {
    fs::path folder = dest;
    std::string reason;
    if (layout == "primary_category") {
      // Cuts the ISO date by position: "2023-07-14T10:22:03" gives 2023/2023-07, and the category
      // becomes a folder below that. A date shorter than "YYYY-MM" goes under "undated".
      if (row.date_iso.size() >= 7)
        folder = folder / row.date_iso.substr(0, 4) / row.date_iso.substr(0, 7), reason = "Taken " + row.date_iso.substr(0, 7);
      else
        folder = folder / "undated", reason = "Date unknown";
      folder /= folder_name(row.category);
      reason += " · " + row.category;
    } else {
      // With "all" each picture lands in a folder named after its own category; another collection
      // id gives one folder for the whole plan.
      std::string name = collection_name(collection == "all" ? "category:" + row.category : collection);
      folder /= folder_name(name);
      reason = "Collection " + name;
    }
    std::string name = row.path.substr(row.path.find_last_of('/') + 1);
    std::string target = unclaimed(folder, name, taken);
    bool renamed = target != (folder / name).string();
    if (renamed) reason += "; renamed: " + name + " is taken there";
    taken.insert(target);
    required += static_cast<std::uint64_t>(row.size);
    items.push_back({{"id", static_cast<std::int64_t>(items.size()) + 1}, {"fileId", row.id}, {"sourcePath", row.path},
                     {"destinationPath", target}, {"collision", renamed ? "renamed" : "none"}, {"reason", reason},
                     {"sizeBytes", row.size}, {"status", "planned"}});
  }

  std::string blocked;
  std::optional<std::uint64_t> free_bytes;
  std::error_code ec;
  // The destination may not exist yet, while access and statvfs need a path that does, so the
  // nearest existing folder answers for it.
  fs::path anchor = existing_ancestor(dest);
  struct statvfs vfs{};
  // The first reason found wins. A destination that is a file has to be caught before the anchor
  // test, since it would be its own anchor and get the vaguer message. Creating entries in a
  // folder takes both write and search permission.
  if (items.empty()) blocked = "Nothing to copy: the collection has no analysed pictures.";
  else if (fs::exists(dest, ec) && !fs::is_directory(dest, ec)) blocked = "The destination is a file, not a folder: " + dest;
  else if (!fs::is_directory(anchor, ec) || ::access(anchor.c_str(), W_OK | X_OK) != 0)
    blocked = "The destination cannot be written: " + anchor.string();
  // f_bavail counts the blocks open to ordinary users, in units of f_frsize. When statvfs fails,
  // free_bytes stays empty and the space check is left out, so the plan is not blocked for it.
  if (::statvfs(anchor.c_str(), &vfs) == 0) free_bytes = static_cast<std::uint64_t>(vfs.f_bavail) * vfs.f_frsize;
  if (blocked.empty() && free_bytes && required > *free_bytes)
    blocked = "Not enough free space at the destination: the copies need " + bytes_text(required) + " and " +
              bytes_text(*free_bytes) + " are free.";

  Json job = {{"status", blocked.empty() ? "planned" : "preflight_failed"},
              {"planned", items.size()},
              {"destinationRoot", dest},
              {"layout", layout},
              {"collectionId", collection},
              {"requiredBytes", required},
              {"copied", 0},
              {"skipped", 0},
              {"failed", 0},
              {"createdAt", now_ms()},
              {"message", blocked.empty() ? "Ready to copy " + std::to_string(items.size()) + " picture" +
                                              (items.size() == 1 ? "" : "s") + " (" + bytes_text(required) + ")."
                                          : blocked}};
  if (free_bytes) job["freeBytes"] = *free_bytes;
  if (!blocked.empty()) job["blockedReason"] = blocked;
  // The items are filed under the id that new_job hands out, so the job has to be stored first.
  job["id"] = index.new_job(kKind, job);
  index.put_copy_items(job["id"].get<std::int64_t>(), items);
  Json out = {{"job", job}, {"items", items}};
  if (!blocked.empty()) out["blockedReason"] = blocked;
  return out;
}

// Works through the items in plan order and saves each one before the next begins, so the index
// shows how far the job came. A failed or vanished picture is recorded on its item and the loop
// goes on.
Json apply_copy_plan(PictureIndex& index, const Json& payload, const fs::path& log_dir, sidecar::CommandContext& ctx) {
  std::int64_t id = job_id(payload);
  Json job = load_job(index, id);
  std::string status = job.value("status", "");
  if (status == "preflight_failed")
    throw CommandError{"This copy plan cannot run: " + job.value("blockedReason", std::string("it failed its checks.")) + " Build a new plan."};
  if (status != "planned") throw CommandError{"This copy plan was already applied (" + status + "); build a new plan."};
  // Saved before the first copy: "running" bars a second apply and is the mark
  // close_interrupted_copies looks for.
  job["status"] = "running";
  job["startedAt"] = now_ms();
  index.save_job(kKind, job);

  const fs::path root = job["destinationRoot"].get<std::string>();
  std::set<std::string> created;  // folders this job made, for its undo
  std::string log;
  std::int64_t copied = 0, skipped = 0, failed = 0;
  std::vector<std::string> errors;
  bool stopped = false;
  for (auto item : index.copy_items(id)) {
    // Cancelling takes effect between pictures; the items not reached keep the status "planned".
    if (ctx.cancelled()) {
      stopped = true;
      break;
    }
    const std::string source = item["sourcePath"];
    fs::path target = item["destinationPath"].get<std::string>();
    // A file that appeared there since the plan was made is never replaced.
    if (lexists(target.string())) {
      // An empty `taken` is enough here, as this job's earlier copies are already on disk. If the
      // new name was planned for a later item, that item finds it occupied and is renamed in turn.
      target = unclaimed(target.parent_path(), target.filename().string(), {});
      item["destinationPath"] = target.string();
      item["collision"] = "renamed";
      item["reason"] = item["reason"].get<std::string>() + "; renamed at copy time: the name was taken meanwhile";
    }
    // Missing folders are noted before the copy, because afterwards a new folder looks like an old
    // one. For root /out and target /out/2023/2023-07/x/a.jpg the walk checks x, 2023-07 and 2023,
    // and the root follows separately.
    for (fs::path dir = target.parent_path(); dir.string().size() > root.string().size(); dir = dir.parent_path())
      if (!lexists(dir.string())) created.insert(dir.string());
    if (!lexists(root.string())) created.insert(root.string());
    // The temporary name is on record before anything is written, so an engine that ends mid-copy
    // leaves nothing behind after its next start.
    sidecar::VerifiedCopyOptions options;
    // The callback holds `item` by reference, so these options must not outlive this pass of the
    // loop.
    options.on_temporary = [&](std::size_t, const std::string& temporary) {
      item["temporaryPath"] = temporary;
      index.save_copy_item(id, item);
    };
    auto result = sidecar::verified_copy(source, {target.string()}, options);
    item.erase("temporaryPath");
    const auto& d = result.destinations.front();
    // The identity is read from the finished file. If it cannot be read, the item does not count
    // as copied, since undo would have nothing to compare.
    auto made = d.verified ? identity_of(target.string()) : std::nullopt;
    if (made) {
      item["status"] = "copied";
      item["hash"] = result.hash;
      item["copiedSize"] = made->size;
      item["copiedMtimeNs"] = made->mtime_ns;
      item["copiedInode"] = made->inode;
      ++copied;
    } else if (!lexists(source)) {
      item["status"] = "skipped";
      item["error"] = "The picture is no longer there.";
      ++skipped;
    } else {
      item["status"] = "failed";
      item["error"] = d.error.empty() ? "The copy could not be verified." : d.error;
      if (!d.code.empty()) item["code"] = d.code;
      ++failed;
      // The job carries at most 20 error texts; every item keeps its own.
      if (errors.size() < 20) errors.push_back(source + ": " + item["error"].get<std::string>());
    }
    index.save_copy_item(id, item);
    Json line = {{"sourcePath", source}, {"destinationPath", item["destinationPath"]}, {"status", item["status"]}};
    if (item.contains("hash")) line["xxh3_128"] = item["hash"];
    if (item.contains("error")) line["error"] = item["error"];
    log += sidecar::stored_text(line) + "\n";  // a name that is not UTF-8 as its token, as the journal writes it
  }
  job["copied"] = copied;
  job["skipped"] = skipped;
  job["failed"] = failed;
  job["createdFolders"] = Json(std::vector<std::string>(created.begin(), created.end()));
  job["finishedAt"] = now_ms();
  if (!errors.empty()) job["errors"] = errors;
  // "failed" needs at least one failure and no copy at all: 3 copied and 2 failed is "completed",
  // and so is a run that only skipped pictures.
  job["status"] = stopped ? "interrupted" : (copied == 0 && failed > 0 ? "failed" : "completed");
  job["message"] = std::string(stopped ? "Stopped: copied " : "Copied ") + std::to_string(copied) + " of " +
                   std::to_string(job["planned"].get<std::int64_t>()) + " pictures, each verified" +
                   (failed ? "; " + std::to_string(failed) + " failed" : std::string()) +
                   (skipped ? "; " + std::to_string(skipped) + " skipped (gone)" : std::string()) + ".";
  // The log is gathered in memory and written once here, so after an abrupt end the saved items
  // are the record to go by.
  fs::path log_file = log_dir / ("copy-" + std::to_string(id) + ".jsonl");
  if (!sidecar::write_file_durably(log_file, log)) job["resultsLogPath"] = log_file.string();
  index.save_job(kKind, job);
  return {{"job", job}};
}

// Each item's new status is saved at once and the job's comes last. If undo is cut short it can be
// called again, and it passes over items that are no longer "copied".
Json undo_copy(PictureIndex& index, const Json& payload) {
  std::int64_t id = job_id(payload);
  Json job = load_job(index, id);
  std::string status = job.value("status", "");
  if (status == "undone") throw CommandError{"This copy was already undone."};
  if (status != "completed" && status != "interrupted" && status != "failed")
    throw CommandError{"This copy job has made no copies to undo (" + status + ")."};
  std::int64_t removed = 0, kept = 0, missing = 0;
  std::vector<std::string> kept_paths;
  for (auto item : index.copy_items(id)) {
    if (item.value("status", "") != "copied") continue;
    const std::string path = item["destinationPath"];
    // The comparison below reads the file for its hash only when size, time and inode all match,
    // so changed files are mostly told apart without reading them.
    auto now = identity_of(path);
    if (!now) {
      item["status"] = "gone";
      ++missing;
    } else if (now->size != item["copiedSize"] || now->mtime_ns != item["copiedMtimeNs"] || now->inode != item["copiedInode"] ||
               sidecar::read_back_hash(path) != item["hash"]) {
      // Changed since the copy: it is the user's file now.
      item["status"] = "kept_changed";
      ++kept;
      if (kept_paths.size() < 20) kept_paths.push_back(path);
    } else if (::unlink(path.c_str()) == 0) {
      item["status"] = "removed";
      ++removed;
    } else {
      // Shares its status with changed files; the error text tells the two apart.
      item["status"] = "kept_changed";
      item["error"] = std::string("Could not remove it: ") + std::strerror(errno);
      ++kept;
      if (kept_paths.size() < 20) kept_paths.push_back(path);
    }
    index.save_copy_item(id, item);
  }
  // Folders the copy made go too when nothing else is in them (deepest first).
  std::vector<std::string> folders = job.value("createdFolders", std::vector<std::string>{});
  // A folder's path is longer than its parent's, so sorting by length empties /out/2023/2023-07
  // before /out/2023 is tried.
  std::sort(folders.begin(), folders.end(), [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  // rmdir refuses a folder that is not empty, so one holding a kept or foreign file stays; that is
  // why the result is ignored.
  for (const auto& f : folders) ::rmdir(f.c_str());
  job["status"] = "undone";
  job["removed"] = removed;
  job["kept"] = kept;
  job["missing"] = missing;
  job["keptPaths"] = kept_paths;
  job["undoneAt"] = now_ms();
  job["message"] = "Removed " + std::to_string(removed) + " cop" + (removed == 1 ? "y" : "ies") +
                   (kept ? "; kept " + std::to_string(kept) + " changed since the copy" : std::string()) +
                   (missing ? "; " + std::to_string(missing) + " already gone" : std::string()) + ".";
  index.save_job(kKind, job);
  return {{"job", job}};
}

// Must not run while apply_copy_plan is at work: it would delete the temporary file of the copy
// under way. Only the latest copy job is looked at.
void close_interrupted_copies(PictureIndex& index) {
  auto last = index.latest_job(kKind);
  if (!last || (*last)["status"] != "running") return;
  std::int64_t copied = 0;
  for (auto item : index.copy_items((*last)["id"].get<std::int64_t>())) {
    // Counted from the items, because the job itself still holds the 0 it was planned with.
    if (item.value("status", "") == "copied") ++copied;
    if (item.contains("temporaryPath")) {
      ::unlink(item["temporaryPath"].get<std::string>().c_str());
      item.erase("temporaryPath");
      index.save_copy_item((*last)["id"].get<std::int64_t>(), item);
    }
  }
  (*last)["status"] = "interrupted";
  (*last)["copied"] = copied;
  (*last)["message"] = "The copy stopped when the engine closed; " + std::to_string(copied) + " verified copies were made.";
  // Saved last, so that an end during this cleanup leaves the job "running" and the next call
  // takes it up again.
  index.save_job(kKind, *last);
}

}  // namespace organize
