// Save transfers: the plan (scope, layout, exact copies left out, destination folders checked by
// identity), and the run over the attempt ledger (one row per file and destination) with checked copies.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <map>
#include <mutex>
#include <set>

#include "common/batch_runner.hpp"
#include "common/verified_copy.hpp"
#include "common/worker_pool.hpp"
#include "host/text.hpp"
#include "organize/archive_client.hpp"
#include "organize/catalog.hpp"
#include "organize/keeper.hpp"
#include "organize/path_tokens.hpp"
#include "organize/save_engine.hpp"
#include "organize/save_util.hpp"

namespace organize {

using sidecar::CommandError;
using sidecar::Json;
using Stmt = sidecar::sql::Statement;
using namespace save;

namespace {

constexpr std::size_t kMaxDestinations = 8;
constexpr std::size_t kRunChunk = 16;  // files copied between looks at a pause
const char* const kUndated = "Undated";
const char* const kOtherFiles = "Other files";

// A free name for `rel` among `taken` (compared without case): "name (2).ext", "name (3).ext", ...
std::string unique_target(const std::string& rel, std::set<std::string>& taken) {
  std::string candidate = rel;
  auto slash = rel.find_last_of('/');
  auto dot = rel.find_last_of('.');
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash) || dot == slash + 1) dot = rel.size();
  for (int n = 2; !taken.insert(host::ascii_lower(candidate)).second; ++n)
    candidate = rel.substr(0, dot) + " (" + std::to_string(n) + ")" + rel.substr(dot);
  return candidate;
}

bool is_folder(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

constexpr char kWriteCheckPrefix[] = ".vorn-write-check-";
const std::string kWriteCheckText = "Vorn Suite checks that it can save here.\n";

// Removes check files an earlier check could not remove (its drive went away between writing and
// removing): regular files of the check's name and size, directly in the folder open as `dfd`.
void remove_stale_write_checks(int dfd) {
  int scan = ::openat(dfd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (scan < 0) return;
  DIR* d = ::fdopendir(scan);
  if (!d) {
    ::close(scan);
    return;
  }
  std::vector<std::string> stale;
  while (dirent* e = ::readdir(d)) {
    if (std::strncmp(e->d_name, kWriteCheckPrefix, sizeof kWriteCheckPrefix - 1) != 0) continue;
    struct stat st{};
    if (::fstatat(dfd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode) &&
        static_cast<std::size_t>(st.st_size) <= kWriteCheckText.size())
      stale.emplace_back(e->d_name);
  }
  ::closedir(d);
  for (const auto& name : stale) ::unlinkat(dfd, name.c_str(), 0);
}

// Writes, reads back and removes a small file in `dir`; the reason on failure. Every step goes through
// one handle on the folder, so the file is removed from the folder it was written in even when that
// folder is moved or renamed meanwhile.
std::optional<std::string> write_check(const std::string& dir) {
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd < 0) return std::string(std::strerror(errno));
  remove_stale_write_checks(dfd);
  std::string name = "." + new_id("vorn-write-check");
  int fd = ::openat(dfd, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    int err = errno;
    ::close(dfd);
    return std::string(std::strerror(err));
  }
  const std::string& text = kWriteCheckText;
  bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) && ::fsync(fd) == 0;
  int err = errno;
  ::close(fd);
  std::string back;
  if (ok) {
    fd = ::openat(dfd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    char buf[128];
    ssize_t n = fd >= 0 ? ::read(fd, buf, sizeof buf) : -1;
    if (n < 0) {
      err = errno;
      ok = false;
    }
    if (fd >= 0) ::close(fd);
    if (n > 0) back.assign(buf, static_cast<std::size_t>(n));
  }
  ::unlinkat(dfd, name.c_str(), 0);
  ::close(dfd);
  if (!ok) return std::string(std::strerror(err));
  if (back != text) return std::string("the check file read back differs");
  return std::nullopt;
}

}  // namespace

// --- plans --------------------------------------------------------------------------------------------

Json SaveEngine::plan_record(const std::string& plan_id) {
  std::lock_guard lock(db_mu_);
  Stmt q(*db_, "SELECT data FROM plans WHERE id = ?");
  q.bind(1, plan_id);
  if (!q.step()) return nullptr;
  return sidecar::from_stored_text(q.text(0));
}

namespace {

// A file of the inventory chosen for a save plan.
struct PlanFile {
  std::int64_t id, size;
  std::string rel, category, hash, month;
  std::int64_t mtime_ns;
  std::optional<std::string> header;  // the media header its check kept, as written
};

// The files a plan leaves out as exact copies of another file it saves.
struct LeftOut {
  std::int64_t count = 0, bytes = 0;
  // Every file left out as a copy, with the file saved in its place and why that one (said in the
  // review before the save starts; not kept with the plan).
  Json files = Json::array();
};

// Leaves out of `files` (of the source at `source_root`) every file whose content (hash and size) another
// of them has, but for the one the catalog would keep.
LeftOut leave_out_copies(std::vector<PlanFile>& files, const std::string& source_root) {
  LeftOut out;
  std::map<std::pair<std::string, std::int64_t>, std::vector<std::size_t>> by_content;
  for (std::size_t i = 0; i < files.size(); ++i)
    if (!files[i].hash.empty()) by_content[{files[i].hash, files[i].size}].push_back(i);
  std::set<std::size_t> drop;
  for (auto& [key, members] : by_content) {
    if (members.size() < 2) continue;
    // The copy saved is the one the catalog would keep (keeper.hpp), the members in name order.
    std::vector<Json> headers;
    for (std::size_t m : members)
      headers.push_back(inventory_file_header(source_root, files[m].rel, files[m].size, files[m].mtime_ns, files[m].header));
    std::vector<KeeperCandidate> candidates;
    for (std::size_t k = 0; k < members.size(); ++k) {
      const PlanFile& f = files[members[k]];
      candidates.push_back(keeper_candidate(f.rel, "", static_cast<std::uint64_t>(f.size), f.mtime_ns, &headers[k], false));
    }
    const KeeperChoice keep = choose_keeper(candidates, false);
    for (std::size_t k = 0; k < members.size(); ++k) {
      if (k == keep.index) continue;
      drop.insert(members[k]);
      ++out.count;
      out.bytes += key.second;
      out.files.push_back({{"relativePath", files[members[k]].rel}, {"keeperPath", files[members[keep.index]].rel},
                           {"reason", keep.reason}});
    }
  }
  std::vector<PlanFile> kept;
  for (std::size_t i = 0; i < files.size(); ++i)
    if (!drop.count(i)) kept.push_back(std::move(files[i]));
  files.swap(kept);
  return out;
}

// The plan's destination folders as the payload chose them (each where it says it is, none twice, none
// inside the source), each the collection's folder inside it when one is named.
Json plan_destinations(const Json& dests, const std::string& source_root, const std::optional<std::string>& collection) {
  char source_real[PATH_MAX];
  std::string source_key = ::realpath(source_root.c_str(), source_real) ? std::string(source_real) + "/" : "";
  Json plan_dests = Json::array();
  std::set<std::string> identities;
  for (std::size_t i = 0; i < dests.size(); ++i) {
    sidecar::Payload d(dests[i]);
    std::string path = d.text("path");
    std::string identity = d.text("directoryIdentity");
    if (path.front() != '/' || path.find('\0') != std::string::npos)
      throw CommandError{"Choose a save location (an absolute path): " + path};
    if (directory_identity(path) != identity)
      throw CommandError{"The save location " + path + " is unavailable or changed. Choose it again."};
    if (!identities.insert(identity).second) throw CommandError{"The same save location was chosen twice: " + path};
    char real[PATH_MAX];
    if (!source_key.empty() && ::realpath(path.c_str(), real) && (std::string(real) + "/").rfind(source_key, 0) == 0)
      throw CommandError{"A save location cannot be inside the source: " + path};
    std::string root = collection ? join(path, *collection) : path;
    plan_dests.push_back({{"id", "d" + std::to_string(i + 1)},
                          {"kind", "folder"},
                          {"rootPath", root},
                          {"label", last_segment(root)},
                          {"basePath", path},
                          {"directoryIdentity", identity}});
  }
  return plan_dests;
}

}  // namespace

Json SaveEngine::prepare_transfer(const Json& payload) {
  sidecar::Payload p(payload);
  std::string inventory_id = p.text("inventoryId");
  auto categories = p.texts("categories", true);
  for (const auto& c : categories)
    if (c != "image" && c != "video" && c != "audio" && c != "document")
      p.refuse("categories", "a list of \"image\", \"video\", \"audio\" and \"document\"");
  if (categories.empty()) throw CommandError{"Choose at least one file to save."};
  bool acknowledged = p.flag("omissionsAcknowledged", false);
  std::string layout = p.choice("layout", {"mirror", "year-month"}, "mirror");
  auto excluded = p.has("excludeReviewReasons") ? p.texts("excludeReviewReasons", false) : std::vector<std::string>{};
  bool skip_copies = p.flag("skipExactCopies", false);
  auto collection = p.optional_text("collectionName");
  // An album of the cloud archive as an extra destination: only while this computer is connected.
  std::optional<std::pair<std::string, std::string>> album;  // id, title
  if (p.has("quillan") && !p.raw("quillan").is_null()) {
    sidecar::Payload q = p.object("quillan");
    album = {q.text("collectionId"), q.optional_text("title").value_or("")};
    archive::require_session();
  }
  const Json& dests = p.raw("destinations");
  if (!dests.is_array() || (dests.empty() && !album) || dests.size() > kMaxDestinations)
    p.refuse("destinations", album ? "a list of at most 8 folders" : "a list of 1 to 8 folders");
  if (collection) {
    std::string c = *collection;
    if (c.find('/') != std::string::npos || c.find('\0') != std::string::npos || c == "." || c == ".." || c.size() > 200)
      throw CommandError{"A collection name cannot contain a slash or be longer than 200 characters."};
  }

  Json inv = inventory_record(inventory_id);
  if (inv.is_null()) throw CommandError{"This inventory is unavailable. Select the source and scan again."};
  if (inv["status"] != "complete") throw CommandError{inv.value("error", "Finish scanning before choosing a destination.")};
  std::string source_root = inv["sourceRoot"];
  if (layout == "year-month" && (!inv.contains("enrichment") || inv["enrichment"].value("pending", 0) > 0))
    throw CommandError{"Finish checking file dates before sorting by year and month."};

  Json plan_dests = plan_destinations(dests, source_root, collection);
  if (album) {
    // In the album the files go below one folder named for this save (the collection) or its source.
    std::string label = inv.contains("label") && inv["label"].is_string() ? inv["label"].get<std::string>() : "";
    std::string folder = collection ? *collection : !label.empty() ? label : last_segment(source_root);
    plan_dests.push_back({{"id", "d" + std::to_string(plan_dests.size() + 1)},
                          {"kind", "quillan"},
                          {"rootPath", folder},
                          {"label", album->second},
                          {"collectionId", album->first}});
  }

  std::vector<PlanFile> files;
  {
    std::lock_guard lock(db_mu_);
    Stmt q(*db_, "SELECT id, size, relative_path, category, hash, taken_month, review_reason, mtime_ns, header FROM inventory_files"
                 " WHERE inventory_id = ? ORDER BY relative_path");
    q.bind(1, inventory_id);
    while (q.step()) {
      std::string category = q.text(3);
      if (std::find(categories.begin(), categories.end(), category) == categories.end()) continue;
      if (!q.is_null(6) && std::find(excluded.begin(), excluded.end(), q.text(6)) != excluded.end()) continue;
      files.push_back({q.integer(0), q.integer(1), q.text(2), category, q.is_null(4) ? "" : q.text(4),
                       q.is_null(5) ? "" : q.text(5), q.integer(7), q.is_null(8) ? std::nullopt : std::optional<std::string>(q.text(8))});
    }
  }
  LeftOut left_out = skip_copies ? leave_out_copies(files, source_root) : LeftOut{};
  std::set<std::string> taken;
  std::vector<std::string> targets;
  std::int64_t bytes = 0;
  for (const auto& f : files) {
    std::string target = f.rel;
    if (layout == "year-month") {
      std::string name = last_segment(f.rel);
      if (f.category == "image" || f.category == "video")
        target = f.month.empty() ? std::string(kUndated) + "/" + name : f.month.substr(0, 4) + "/" + f.month + "/" + name;
      else
        target = std::string(kOtherFiles) + "/" + f.rel;
      target = unique_target(target, taken);
    }
    targets.push_back(target);
    bytes += f.size;
  }

  std::string plan_id = new_id("plan");
  Json coverage = inv["coverage"];
  std::int64_t filtered = 0;
  {
    std::lock_guard lock(db_mu_);
    Stmt q(*db_, "SELECT filtered_count FROM inventories WHERE id = ?");
    q.bind(1, inventory_id).step();
    filtered = q.integer(0);
  }
  Json plan = {{"id", plan_id},
               {"sourceRoot", source_root},
               {"inventoryId", inventory_id},
               {"selectedCount", static_cast<std::int64_t>(files.size())},
               {"selectedBytes", bytes},
               {"omissionsAcknowledged", acknowledged},
               {"coverage",
                {{"unreadableCount", coverage["unreadableCount"]},
                 {"skippedDirectoryCount", coverage["skippedDirectoryCount"]},
                 {"filteredFileCount", filtered}}},
               {"destinations", plan_dests},
               {"layout", layout},
               {"writeCheck", true}};
  if (left_out.count > 0) plan["skippedExactCopies"] = {{"count", left_out.count}, {"bytes", left_out.bytes}};
  std::lock_guard lock(db_mu_);
  in_transaction(*db_, [&] {
    Stmt(*db_, "INSERT INTO plans(id, inventory_id, data, created_at) VALUES(?, ?, ?, ?)")
        .bind(1, plan_id)
        .bind(2, inventory_id)
        .bind(3, sidecar::stored_text(plan))  // paths that are not UTF-8 are kept as their tokens
        .bind(4, save::now_ms())
        .step();
    Stmt ins(*db_, "INSERT INTO plan_files(plan_id, file_id, target_path) VALUES(?, ?, ?)");
    for (std::size_t i = 0; i < files.size(); ++i) {
      ins.bind(1, plan_id).bind(2, files[i].id).bind(3, targets[i]).step();
      ins.reset();
    }
  });
  if (left_out.count > 0) {
    std::sort(left_out.files.begin(), left_out.files.end(), [](const Json& a, const Json& b) { return a["relativePath"] < b["relativePath"]; });
    plan["skippedExactCopies"]["files"] = std::move(left_out.files);
  }
  return plan;
}

// --- transfers ----------------------------------------------------------------------------------------

namespace {

// Whether another file system than the one `identity` was taken on is mounted at `path` now (a fresh
// disk in the place of the one a save wrote to), as against the folder being away or an empty mount
// point left on the system's own disk.
bool another_disk_at(const std::string& path, const std::string& identity) {
  std::string now = directory_identity(path);
  if (now.size() < 16 || identity.size() < 16 || now.compare(0, 16, identity, 0, 16) == 0) return false;
  struct stat here{}, system{};
  return ::stat(path.c_str(), &here) == 0 && ::stat("/", &system) == 0 && here.st_dev != system.st_dev;
}

}  // namespace

Json SaveEngine::transfer_record(const std::string& id) {
  std::string plan_id, status, error;
  bool has_error;
  std::int64_t created, updated;
  {
    std::lock_guard lock(db_mu_);
    Stmt q(*db_, "SELECT plan_id, status, error, created_at, updated_at FROM transfers WHERE id = ?");
    q.bind(1, id);
    if (!q.step()) return nullptr;
    plan_id = q.text(0);
    status = q.text(1);
    has_error = !q.is_null(2);
    error = has_error ? q.text(2) : "";
    created = q.integer(3);
    updated = q.integer(4);
  }
  Json plan = plan_record(plan_id);
  std::lock_guard lock(db_mu_);
  Stmt c(*db_, "SELECT COUNT(*), SUM(status = 'verified'), SUM(status = 'failed') FROM attempts WHERE transfer_id = ?");
  c.bind(1, id).step();
  // Per file: verified everywhere, or failed somewhere; the rest is still to do.
  Stmt f(*db_, "SELECT SUM(v = n), SUM(CASE WHEN v = n THEN size ELSE 0 END), SUM(v < n AND x > 0) FROM ("
               " SELECT COUNT(*) AS n, SUM(a.status = 'verified') AS v, SUM(a.status = 'failed') AS x, i.size AS size"
               " FROM attempts a JOIN inventory_files i ON i.id = a.file_id WHERE a.transfer_id = ? GROUP BY a.file_id)");
  f.bind(1, id).step();
  std::int64_t selected = plan.is_object() ? plan.value("selectedCount", 0) : 0;
  std::int64_t verified_files = f.integer(0), failed_files = f.integer(2);
  Json job = {{"id", id},
              {"status", status},
              {"plan", plan},
              {"verifiedFiles", verified_files},
              {"verifiedBytes", f.integer(1)},
              {"failedFiles", failed_files},
              {"pendingFiles", std::max<std::int64_t>(0, selected - verified_files - failed_files)},
              {"verifiedCopies", c.integer(1)},
              {"totalCopies", c.integer(0)},
              {"failedCopies", c.integer(2)},
              {"createdAt", created},
              {"updatedAt", updated}};
  if (has_error) job["error"] = error;
  // A paused save names each folder where another disk now stands (a folder of another identity at the
  // same path): that disk is not the one the copies were written to, and can only be a new destination.
  if (status == "paused" && plan.is_object()) {
    Json changed = Json::array();
    for (const auto& d : plan.value("destinations", Json::array())) {
      if (d.value("kind", "folder") == "quillan") continue;
      std::string base = d.value("basePath", d.value("rootPath", ""));
      if (another_disk_at(base, d.value("directoryIdentity", ""))) changed.push_back(base);
    }
    if (!changed.empty()) job["changedDestinations"] = changed;
  }
  return job;
}

void SaveEngine::set_transfer_state(const std::string& id, const std::string& status, const std::string& error) {
  std::lock_guard lock(db_mu_);
  Stmt q(*db_, "UPDATE transfers SET status = ?, error = ?, updated_at = ? WHERE id = ?");
  q.bind(1, status);
  error.empty() ? q.bind_null(2) : q.bind(2, error);
  q.bind(3, save::now_ms()).bind(4, id).step();
}

Json SaveEngine::start_transfer(const std::string& given, bool confirmed) {
  if (!confirmed) throw CommandError{"Confirm the save before it starts."};
  std::string id;
  {
    std::lock_guard lock(db_mu_);
    Stmt q(*db_, "SELECT id FROM transfers WHERE id = ?1 OR plan_id = ?1");
    q.bind(1, given);
    if (q.step()) id = q.text(0);
  }
  if (id.empty()) {
    Json plan = plan_record(given);
    if (plan.is_null()) throw CommandError{"This save plan is unavailable. Choose the destination again."};
    if (plan["coverage"].value("unreadableCount", 0) > 0 && !plan.value("omissionsAcknowledged", false))
      throw CommandError{"Review what could not be read before saving."};
    if (plan.value("selectedCount", 0) == 0) throw CommandError{"Choose at least one file to save."};
    id = new_id("save");
    std::lock_guard lock(db_mu_);
    in_transaction(*db_, [&] {
      std::int64_t now = save::now_ms();
      Stmt(*db_, "INSERT INTO transfers(id, plan_id, status, owner_pid, created_at, updated_at) VALUES(?, ?, 'running', ?, ?, ?)")
          .bind(1, id)
          .bind(2, given)
          .bind(3, static_cast<std::int64_t>(::getpid()))
          .bind(4, now)
          .bind(5, now)
          .step();
      Stmt ins(*db_, "INSERT INTO attempts(transfer_id, file_id, destination_id, status) SELECT ?, file_id, ?, 'pending'"
                     " FROM plan_files WHERE plan_id = ?");
      for (const auto& d : plan["destinations"]) {
        ins.bind(1, id).bind(2, d["id"].get<std::string>()).bind(3, given).step();
        ins.reset();
      }
    });
  } else {
    std::lock_guard lock(workers_mu_);
    reap();
    auto it = workers_.find("transfer:" + id);
    if (it != workers_.end()) {
      if (!it->second->stop) return transfer_record(id);
      // Continued while a pause is still finishing its files: the pause ends first, then the run starts again.
      if (it->second->thread.joinable()) it->second->thread.join();
      workers_.erase(it);
    }
  }
  {
    std::lock_guard lock(db_mu_);
    Stmt q(*db_, "SELECT status, owner_pid FROM transfers WHERE id = ?");
    q.bind(1, id).step();
    std::int64_t owner = q.integer(1);
    if (q.text(0) == "stopped") throw CommandError{"This save was stopped. Start a new save for the files it did not copy."};
    if (q.text(0) == "running" && owner_alive(owner))
      throw CommandError{"This save is running in another window of the app."};
    Stmt(*db_, "UPDATE transfers SET status = 'running', error = NULL, owner_pid = ?, updated_at = ? WHERE id = ?")
        .bind(1, static_cast<std::int64_t>(::getpid()))
        .bind(2, save::now_ms())
        .bind(3, id)
        .step();
  }
  launch("transfer:" + id, [this, id](Worker& w) { run_transfer(id, w); });
  return transfer_record(id);
}

// One run of a transfer: its destinations, its source, and its attempts in the engine's store, which it
// reads and records under the store's lock while its files are copied over the worker pool.
class SaveEngine::Transfer {
 public:
  Transfer(SaveEngine& engine, const std::string& id, Worker& w, const Json& plan)
      : engine_(engine), id_(id), w_(w), source_root_(plan["sourceRoot"]) {
    for (const auto& d : plan["destinations"])
      dests_.push_back({d["id"], d["rootPath"], d.value("basePath", d["rootPath"].get<std::string>()), d.value("directoryIdentity", ""),
                        d.value("kind", "folder") == "quillan" ? d.value("collectionId", "") : ""});
  }

  // Why the run cannot start now (a destination or the source unavailable, a destination that cannot
  // take files), else nothing; the save's own folder in each destination is made here.
  std::optional<std::string> not_ready() const {
    for (const auto& d : dests_) {
      if (!d.album.empty()) continue;  // the service is asked file by file
      if (!dest_available(d)) return unavailable(d);
      // The chosen folder is never made here, only the save's own folder inside it (a collection).
      std::optional<std::string> why;
      if (d.root != d.base && ::mkdir(d.root.c_str(), 0755) != 0 && errno != EEXIST) why = std::strerror(errno);
      if (!why) why = write_check(d.root);
      // A location that went away during the check is unavailable, whatever the check tripped on.
      if (why && !dest_available(d)) return unavailable(d);
      if (why) return "Could not save to " + d.root + ": " + *why + ".";
    }
    if (!is_folder(source_root_)) return source_unavailable();
    return std::nullopt;
  }

  // Copies made before are read again: one that is gone is made again; one that changed is left as it is.
  // A file the cloud archive confirmed keeps its receipt and is not sent again.
  void check_earlier_copies() {
    for (std::int64_t after = 0; !w_.stop;) {
      auto page = load({"verified"}, after, 256);
      if (page.empty()) break;
      after = page.back().file_id;
      sidecar::shared_pool().run_all(page.size(), [&](std::size_t k) {
        const Attempt& a = page[k];
        if (!album_of(a.dest).empty()) return;
        std::string final_path = join(root_of(a.dest), a.target);
        struct stat st{};
        if (::lstat(final_path.c_str(), &st) != 0)
          record(a, "pending", "", "", "");
        else if (sidecar::read_back_hash(final_path) != a.hash)
          record(a, "failed", "", "MISMATCH", "The saved copy no longer matches its source. It was left as it is.");
      });
    }
  }

  // Copies cut off by a crash, or by a drive pulled out mid-copy (its temporary file went away with the
  // drive and came back with it), leave their temporary file, which only this transfer made: every one it
  // recorded is removed now that each destination is the same folder again. Failed copies are tried again.
  void retry_cut_off_copies() {
    std::vector<std::string> temporaries;
    {
      std::lock_guard lock(engine_.db_mu_);
      Stmt q(*engine_.db_, "SELECT path FROM artifacts WHERE transfer_id = ?");
      q.bind(1, id_);
      while (q.step()) temporaries.push_back(q.text(0));
    }
    for (const auto& temp : temporaries) {
      struct stat st{};
      if (sidecar::is_pending_output_name(last_segment(temp)) && ::lstat(temp.c_str(), &st) == 0 && S_ISREG(st.st_mode))
        ::unlink(temp.c_str());
    }
    for (std::int64_t after = 0;;) {
      auto page = load({"copying", "failed"}, after, 256);
      if (page.empty()) break;
      after = page.back().file_id;
      for (const auto& a : page) record(a, "pending", "", "", "");
    }
  }

  // The pending files, a chunk at a time, until none is left, the run is stopped or it pauses.
  void copy_pending() {
    for (;;) {
      if (w_.stop || !pause_reason.empty()) break;
      auto pending = load({"pending"}, 0, kRunChunk);
      if (pending.empty()) break;
      // One task per file, with every destination it still needs.
      std::vector<std::vector<Attempt>> tasks;
      for (auto& a : pending) {
        if (tasks.empty() || tasks.back().front().file_id != a.file_id) tasks.emplace_back();
        tasks.back().push_back(std::move(a));
      }
      sidecar::shared_pool().run_all(tasks.size(), [&](std::size_t t) { save_file(tasks[t]); });
    }
  }

  std::string pause_reason;  // why the run paused (a destination or the source went away), if it did
  // Set once the cloud archive cannot take files for this device (no session, or its token refused):
  // the album's remaining files fail with it instead of each asking the service again.
  std::string album_refusal;

 private:
  struct Dest {
    std::string id, root, base, identity, album;  // `album`: the cloud archive album's id, else empty
  };
  struct Attempt {
    std::int64_t file_id;
    std::string dest, status, hash, temporary, target, rel;
  };

  std::string album_of(const std::string& dest_id) const {
    for (const auto& d : dests_)
      if (d.id == dest_id) return d.album;
    return std::string();
  }
  std::string root_of(const std::string& dest_id) const {
    for (const auto& d : dests_)
      if (d.id == dest_id) return d.root;
    return std::string();
  }
  static bool dest_available(const Dest& d) { return directory_identity(d.base) == d.identity && !d.identity.empty(); }
  static std::string unavailable(const Dest& d) {
    if (another_disk_at(d.base, d.identity))
      return "Another disk is now at " + d.base + ", not the one this save was writing to. Stop this save and choose it as a new destination.";
    return "The save location " + d.base + " is unavailable. Reconnect it, then continue saving.";
  }
  std::string source_unavailable() const {
    return "The source " + source_root_ + " is unavailable. Reconnect it, then continue saving.";
  }

  // The attempts in one of `statuses` of at most `files` files, those after file id `after`.
  std::vector<Attempt> load(const Json& statuses, std::int64_t after, std::int64_t files) const {
    std::vector<Attempt> list;
    std::lock_guard lock(engine_.db_mu_);
    Stmt q(*engine_.db_, "SELECT a.file_id, a.destination_id, a.status, a.hash, a.temporary_path, p.target_path, i.relative_path"
                         " FROM attempts a JOIN transfers t ON t.id = a.transfer_id"
                         " JOIN plan_files p ON p.plan_id = t.plan_id AND p.file_id = a.file_id"
                         " JOIN inventory_files i ON i.id = a.file_id WHERE a.transfer_id = ?1"
                         " AND a.status IN (SELECT value FROM json_each(?4)) AND a.file_id IN (SELECT file_id FROM attempts"
                         " WHERE transfer_id = ?1 AND file_id > ?2 AND status IN (SELECT value FROM json_each(?4))"
                         " GROUP BY file_id ORDER BY file_id LIMIT ?3) ORDER BY a.file_id, a.destination_id");
    q.bind(1, id_).bind(2, after).bind(3, files).bind(4, statuses.dump());
    while (q.step())
      list.push_back({q.integer(0), q.text(1), q.text(2), q.is_null(3) ? "" : q.text(3), q.is_null(4) ? "" : q.text(4),
                      q.text(5), q.text(6)});
    return list;
  }

  // `receipt`: the id the cloud archive gave a file it confirmed.
  void record(const Attempt& a, const std::string& status, const std::string& hash, const std::string& code,
              const std::string& error, const std::string& receipt = "") {
    std::lock_guard lock(engine_.db_mu_);
    auto& db = *engine_.db_;
    Stmt q(db, "UPDATE attempts SET status = ?, hash = ?, code = ?, error = ?, verified_at = ?, receipt = ?"
               " WHERE transfer_id = ? AND file_id = ? AND destination_id = ?");
    q.bind(1, status);
    hash.empty() ? q.bind_null(2) : q.bind(2, hash);
    code.empty() ? q.bind_null(3) : q.bind(3, code);
    error.empty() ? q.bind_null(4) : q.bind(4, error);
    status == "verified" ? q.bind(5, save::now_ms()) : q.bind_null(5);
    receipt.empty() ? q.bind_null(6) : q.bind(6, receipt);
    q.bind(7, id_).bind(8, a.file_id).bind(9, a.dest).step();
    if (status != "verified" || !album_of(a.dest).empty()) return;
    // A checked copy in a folder is a backup from now on: the catalog's tools never offer it for removal
    // or change it, wherever they find it.
    std::string path = join(root_of(a.dest), a.target);
    struct stat st{};
    if (::stat(path.c_str(), &st) != 0) return;
    Stmt(db, "INSERT INTO saved_copies(path, transfer_id, device, inode, size, verified_at) VALUES(?, ?, ?, ?, ?, ?)"
             " ON CONFLICT(path) DO UPDATE SET transfer_id = excluded.transfer_id, device = excluded.device,"
             " inode = excluded.inode, size = excluded.size, verified_at = excluded.verified_at")
        .bind(1, path)
        .bind(2, id_)
        .bind(3, static_cast<std::int64_t>(st.st_dev))
        .bind(4, static_cast<std::int64_t>(st.st_ino))
        .bind(5, static_cast<std::int64_t>(st.st_size))
        .bind(6, save::now_ms())
        .step();
  }

  // Sends `source` to the cloud archive album of `a`, unless the service already refused this device.
  void upload(Attempt& a, const std::string& source) {
    std::string why;
    {
      std::lock_guard lock(album_mu_);
      why = album_refusal;
    }
    if (why.empty()) {
      try {
        archive::Credential session = archive::require_session();
        struct stat st{};
        std::int64_t modified = ::stat(source.c_str(), &st) == 0
                                    ? static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1000000
                                    : 0;
        std::string target = join(root_of(a.dest), a.target);
        auto cut = target.find_last_of('/');
        std::string folder = cut == std::string::npos ? "" : target.substr(0, cut);
        auto receipt = archive::upload_to_album(session, album_of(a.dest), source, last_segment(target), folder, modified, &w_.cancel);
        return record(a, "verified", receipt.sha256, "", "", receipt.id);
      } catch (const CommandError& e) {
        why = e.message;
      } catch (const archive::ServiceFailure& f) {
        if (f.cancelled) return record(a, "pending", "", "", "");  // the engine is closing: sent at the next run
        if (!f.revoked) return record(a, "failed", "", "UPLOAD", f.message);
        why = f.message;
      }
      std::lock_guard lock(album_mu_);
      album_refusal = why;
    }
    record(a, "failed", "", "NOT_CONNECTED", why);
  }

  // One file to every destination it still needs: sent to an album, counted where its bytes are there
  // already, else copied.
  void save_file(std::vector<Attempt>& group) {
    std::string source = join(source_root_, group.front().rel);
    std::vector<Attempt*> to_copy, to_send;
    std::vector<std::string> finals;
    std::string source_hash;
    for (auto& a : group) {
      if (!album_of(a.dest).empty()) {
        to_send.push_back(&a);
        continue;
      }
      std::string final_path = join(root_of(a.dest), a.target);
      struct stat st{};
      if (::lstat(final_path.c_str(), &st) != 0) {
        to_copy.push_back(&a);
        finals.push_back(final_path);
        continue;
      }
      // A file is already there: it counts when its bytes are the source's (a copy put in place just
      // before a crash), and is never replaced.
      if (source_hash.empty()) source_hash = sidecar::read_back_hash(source);
      if (source_hash.empty()) source_hash = "?";
      if (S_ISREG(st.st_mode) && sidecar::read_back_hash(final_path) == source_hash)
        record(a, "verified", source_hash, "", "");
      else
        record(a, "failed", "", "EXISTS", "A different file with this name is already at the destination. It was left as it is.");
    }
    for (auto* a : to_send) upload(*a, source);
    if (!to_copy.empty()) copy_to_folders(source, to_copy, finals);
  }

  // One checked copy of `source` to each of `finals`, the places of the attempts `to_copy`.
  void copy_to_folders(const std::string& source, const std::vector<Attempt*>& to_copy, const std::vector<std::string>& finals) {
    sidecar::VerifiedCopyOptions o;
    // Before each write the destination must still be the folder the save started with.
    std::vector<const Dest*> copy_dests;
    for (auto* a : to_copy)
      for (const auto& d : dests_)
        if (d.id == a->dest) copy_dests.push_back(&d);
    for (const auto* d : copy_dests) o.roots.push_back(d->root);
    o.root_ready = [&](std::size_t i) { return dest_available(*copy_dests[i]); };
    o.on_temporary = [&](std::size_t i, const std::string& temp) {
      std::lock_guard lock(engine_.db_mu_);
      Stmt(*engine_.db_, "UPDATE attempts SET status = 'copying', temporary_path = ? WHERE transfer_id = ? AND file_id = ?"
                         " AND destination_id = ?")
          .bind(1, temp)
          .bind(2, id_)
          .bind(3, to_copy[i]->file_id)
          .bind(4, to_copy[i]->dest)
          .step();
      Stmt(*engine_.db_, "INSERT OR IGNORE INTO artifacts(transfer_id, path) VALUES(?, ?)").bind(1, id_).bind(2, temp).step();
    };
    auto r = sidecar::verified_copy(source, finals, o);
    for (std::size_t i = 0; i < to_copy.size(); ++i) {
      const auto& out = r.destinations[i];
      if (out.verified) {
        record(*to_copy[i], "verified", r.hash, "", "");
        continue;
      }
      // A drive or source that went away pauses the transfer instead of failing every file on it.
      std::string why;
      for (const auto& d : dests_)
        if (d.id == to_copy[i]->dest && !dest_available(d)) why = unavailable(d);
      if (why.empty() && out.code == "SOURCE_UNREADABLE" && !is_folder(source_root_)) why = source_unavailable();
      if (!why.empty()) {
        record(*to_copy[i], "pending", "", "", "");
        std::lock_guard lock(pause_mu_);
        pause_reason = why;
      } else {
        record(*to_copy[i], "failed", "", out.code, out.error);
      }
    }
  }

  SaveEngine& engine_;
  const std::string id_;
  Worker& w_;
  const std::string source_root_;
  std::vector<Dest> dests_;
  std::mutex album_mu_, pause_mu_;
};

void SaveEngine::run_transfer(const std::string& id, Worker& w) {
  Json job = transfer_record(id);
  if (job.is_null() || !job["plan"].is_object()) return;
  Transfer run(*this, id, w, job["plan"]);
  if (auto why = run.not_ready()) return set_transfer_state(id, "paused", *why);
  run.check_earlier_copies();
  run.retry_cut_off_copies();
  run.copy_pending();
  if (!run.pause_reason.empty()) return set_transfer_state(id, "paused", run.pause_reason);
  if (w.stop) return set_transfer_state(id, "paused", "");
  Json done = transfer_record(id);
  if (done.value("failedCopies", 0) > 0) return set_transfer_state(id, "attention", run.album_refusal);
  add_to_catalog(id);
  set_transfer_state(id, "completed", "");
}

void SaveEngine::add_to_catalog(const std::string& id) {
  if (!catalog_) return;
  Json job = transfer_record(id);
  for (const auto& d : job["plan"]["destinations"]) {
    if (d.value("kind", "folder") == "quillan") continue;
    std::string root = d["rootPath"];
    std::vector<std::string> saved;
    {
      std::lock_guard lock(db_mu_);
      Stmt q(*db_, "SELECT p.target_path FROM attempts a JOIN transfers t ON t.id = a.transfer_id JOIN plan_files p"
                   " ON p.plan_id = t.plan_id AND p.file_id = a.file_id WHERE a.transfer_id = ? AND a.destination_id = ?");
      q.bind(1, id).bind(2, d["id"].get<std::string>());
      while (q.step()) saved.push_back(join(root, q.text(0)));
    }
    try {
      // Found by a search of the catalog, never one of its sources: only the user adds those.
      Json registered = catalog_->add_saved_collection(root);
      std::string root_id = registered["root"]["id"];
      catalog_->with_db([&](sidecar::sql::Database& db) {
        in_transaction(db, [&] {
          // The catalog's content hash is its own kind (not the SHA-256 of the copy check): it is left for
          // the catalog to compute when it needs it.
          Stmt up(db, "INSERT INTO files(path, root_id, size, mtime_ns, quick_hash, indexed_at, device, inode, full_hash)"
                      " VALUES(?, ?, ?, ?, ?, ?, ?, ?, NULL) ON CONFLICT(path) DO UPDATE SET root_id = excluded.root_id,"
                      " size = excluded.size, mtime_ns = excluded.mtime_ns, quick_hash = excluded.quick_hash,"
                      " indexed_at = excluded.indexed_at, device = excluded.device, inode = excluded.inode,"
                      " full_hash = excluded.full_hash");
          for (const auto& path : saved) {
            struct stat st{};
            if (::stat(path.c_str(), &st) != 0) continue;
            auto quick = quick_hash(path, static_cast<std::uint64_t>(st.st_size));
            if (!quick) continue;
            up.bind(1, path).bind(2, root_id).bind(3, static_cast<std::int64_t>(st.st_size));
            up.bind(4, static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec);
            up.bind(5, *quick).bind(6, save::now_ms()).bind(7, static_cast<std::int64_t>(st.st_dev));
            up.bind(8, static_cast<std::int64_t>(st.st_ino));
            up.step();
            up.reset();
          }
        });
        return 0;
      });
      catalog_->touch_scan(root, static_cast<std::int64_t>(saved.size()));
    } catch (const CommandError& e) {
      std::fprintf(stderr, "[vorn-organize-sidecar] the saved collection %s was not added to the catalog: %s\n",
                   root.c_str(), e.message.c_str());
    }
  }
}

Json SaveEngine::get_transfer(const std::string& id) { return transfer_record(id); }

Json SaveEngine::list_transfers(std::int64_t offset, std::int64_t limit, const std::string& query) {
  std::vector<std::string> ids;
  std::int64_t total;
  {
    std::lock_guard lock(db_mu_);
    const char* where = " FROM transfers t JOIN plans p ON p.id = t.plan_id WHERE ?1 = '' OR instr(lower(p.data), lower(?1)) > 0";
    Stmt c(*db_, (std::string("SELECT COUNT(*)") + where).c_str());
    c.bind(1, query).step();
    total = c.integer(0);
    Stmt q(*db_, (std::string("SELECT t.id") + where + " ORDER BY t.created_at DESC, t.id LIMIT ?2 OFFSET ?3").c_str());
    q.bind(1, query).bind(2, limit).bind(3, offset);
    while (q.step()) ids.push_back(q.text(0));
  }
  Json jobs = Json::array();
  for (const auto& id : ids) jobs.push_back(transfer_record(id));
  return {{"jobs", jobs}, {"total", total}};
}

void SaveEngine::pause_transfer(const std::string& id) {
  if (transfer_record(id).is_null()) throw CommandError{"This save job is unavailable."};
  std::lock_guard lock(workers_mu_);
  auto it = workers_.find("transfer:" + id);
  if (it != workers_.end()) it->second->stop = true;  // the files being copied finish and are checked
}

Json SaveEngine::stop_transfer(const std::string& id) {
  Json job = transfer_record(id);
  if (job.is_null()) throw CommandError{"This save job is unavailable."};
  {
    std::lock_guard lock(workers_mu_);
    reap();
    auto it = workers_.find("transfer:" + id);
    if (it != workers_.end() && !it->second->done)
      throw CommandError{"This save is still copying. Pause it, then stop it once the current files are checked."};
  }
  if (job["status"] == "completed" || job["status"] == "stopped") return job;
  std::lock_guard lock(db_mu_);
  Stmt owner(*db_, "SELECT owner_pid, status FROM transfers WHERE id = ?");
  owner.bind(1, id).step();
  if (owner.text(1) == "running" && owner.integer(0) != ::getpid() && owner_alive(owner.integer(0)))
    throw CommandError{"This save is running in another window of the app."};
  // What was copied and checked stays, and so do the recovery files of copies cut short (listed with the
  // save's attempts): only the save ends.
  Stmt(*db_, "UPDATE transfers SET status = 'stopped', error = NULL, updated_at = ? WHERE id = ?").bind(1, save::now_ms()).bind(2, id).step();
  return transfer_record(id);
}

Json SaveEngine::list_attempts(const std::string& id, std::int64_t offset, std::int64_t limit) {
  if (transfer_record(id).is_null()) throw CommandError{"This save job is unavailable."};
  std::lock_guard lock(db_mu_);
  Stmt q(*db_, "SELECT a.file_id, a.destination_id, i.relative_path, a.status, a.verified_at, a.error, a.temporary_path"
               " FROM attempts a JOIN inventory_files i ON i.id = a.file_id WHERE a.transfer_id = ?"
               " ORDER BY CASE a.status WHEN 'failed' THEN 0 WHEN 'copying' THEN 1 WHEN 'pending' THEN 2 ELSE 3 END,"
               " i.relative_path, a.destination_id LIMIT ? OFFSET ?");
  q.bind(1, id).bind(2, limit).bind(3, offset);
  Json rows = Json::array();
  while (q.step()) {
    Json row = {{"fileId", q.integer(0)},
                {"destinationId", q.text(1)},
                {"relativePath", q.text(2)},
                {"status", q.text(3)},
                {"verifiedAt", q.is_null(4) ? Json() : Json(q.integer(4))},
                {"error", q.is_null(5) ? Json() : Json(q.text(5))},
                {"temporaryPath", nullptr}};
    // A recovery file is named only while it is still there.
    if (!q.is_null(6) && row["status"] != "verified") {
      struct stat st{};
      std::string temp = q.text(6);
      if (::lstat(temp.c_str(), &st) == 0) row["temporaryPath"] = temp;
    }
    rows.push_back(row);
  }
  return rows;
}

Json SaveEngine::list_artifacts(const std::string& id, std::int64_t offset, std::int64_t limit) {
  if (transfer_record(id).is_null()) throw CommandError{"This save job is unavailable."};
  std::lock_guard lock(db_mu_);
  Stmt c(*db_, "SELECT COUNT(*) FROM artifacts WHERE transfer_id = ?");
  c.bind(1, id).step();
  Stmt q(*db_, "SELECT path FROM artifacts WHERE transfer_id = ? ORDER BY path LIMIT ? OFFSET ?");
  q.bind(1, id).bind(2, limit).bind(3, offset);
  Json list = Json::array();
  while (q.step()) list.push_back({{"path", q.text(0)}});
  return {{"total", c.integer(0)}, {"artifacts", list}};
}

}  // namespace organize
