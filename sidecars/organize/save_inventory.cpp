// The save store, its background threads, and inventories: the walk of a source and the check of
// every file it found (content hash, date taken, camera).
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <exiv2/exiv2.hpp>
#include <map>
#include <mutex>
#include <set>
#include <tuple>

#include "common/path_tokens.hpp"
#include "common/verified_copy.hpp"
#include "common/worker_pool.hpp"
#include "host/text.hpp"
#include "organize/catalog.hpp"
#include "organize/keeper.hpp"
#include "organize/save_engine.hpp"
#include "organize/saved_copies.hpp"
#include "organize/save_util.hpp"
#include "vorn_generated/formats.hpp"

namespace organize {

using sidecar::CommandError;
using sidecar::Json;
using Stmt = sidecar::sql::Statement;
using namespace save;

namespace {

// Upper bound on the example paths kept for each kind of gap in one inventory. The counts go on
// past it, and inventory_record compares them with it to tell whether the samples are cut short.
constexpr std::size_t kSampleLimit = 100;
// Checked only between folders, so one folder with 3000 media files is still written as a single
// batch of 3000.
constexpr std::size_t kWalkBatch = 500;
// Number of files checked between two writes to the store. A check that is broken off loses at
// most the results of one such round.
constexpr std::size_t kCheckBatch = 128;
constexpr std::uint64_t kTinyImageBytes = 20 * 1024;

// Each statement is IF NOT EXISTS because the whole text runs at every open. That also means a
// column added here does not reach a table that already exists: it needs an ALTER TABLE in the
// constructor as well. The owner_pid columns are what recover_after_crash uses to tell abandoned
// work from work still running.
const char* const kSchema =
    "CREATE TABLE IF NOT EXISTS inventories(id TEXT PRIMARY KEY, source_root TEXT NOT NULL, label TEXT,"
    " status TEXT NOT NULL, error TEXT, owner_pid INTEGER, files_seen INTEGER NOT NULL DEFAULT 0,"
    " unreadable_count INTEGER NOT NULL DEFAULT 0, skipped_dir_count INTEGER NOT NULL DEFAULT 0,"
    " filtered_count INTEGER NOT NULL DEFAULT 0, enrichment_status TEXT, created_at INTEGER NOT NULL);"
    "CREATE TABLE IF NOT EXISTS inventory_files(id INTEGER PRIMARY KEY AUTOINCREMENT, inventory_id TEXT NOT NULL,"
    " relative_path TEXT NOT NULL, size INTEGER NOT NULL, mtime_ns INTEGER NOT NULL, category TEXT NOT NULL,"
    " review_reason TEXT, check_state TEXT NOT NULL DEFAULT 'pending', hash TEXT, taken_month TEXT,"
    " camera_make TEXT, camera_model TEXT, header TEXT, UNIQUE(inventory_id, relative_path));"
    "CREATE INDEX IF NOT EXISTS inventory_files_hash ON inventory_files(hash) WHERE hash IS NOT NULL;"
    "CREATE TABLE IF NOT EXISTS inventory_gaps(inventory_id TEXT NOT NULL, kind TEXT NOT NULL, path TEXT NOT NULL,"
    " code TEXT);"
    "CREATE INDEX IF NOT EXISTS inventory_gaps_of ON inventory_gaps(inventory_id, kind);"
    "CREATE TABLE IF NOT EXISTS plans(id TEXT PRIMARY KEY, inventory_id TEXT NOT NULL, data TEXT NOT NULL,"
    " created_at INTEGER NOT NULL);"
    "CREATE TABLE IF NOT EXISTS plan_files(plan_id TEXT NOT NULL, file_id INTEGER NOT NULL, target_path TEXT NOT NULL,"
    " PRIMARY KEY(plan_id, file_id));"
    "CREATE TABLE IF NOT EXISTS transfers(id TEXT PRIMARY KEY, plan_id TEXT NOT NULL UNIQUE, status TEXT NOT NULL,"
    " error TEXT, owner_pid INTEGER, created_at INTEGER NOT NULL, updated_at INTEGER NOT NULL);"
    "CREATE TABLE IF NOT EXISTS attempts(transfer_id TEXT NOT NULL, file_id INTEGER NOT NULL,"
    " destination_id TEXT NOT NULL, status TEXT NOT NULL, verified_at INTEGER, hash TEXT, code TEXT, error TEXT,"
    " temporary_path TEXT, PRIMARY KEY(transfer_id, file_id, destination_id));"
    "CREATE INDEX IF NOT EXISTS attempts_state ON attempts(transfer_id, status);"
    "CREATE TABLE IF NOT EXISTS artifacts(transfer_id TEXT NOT NULL, path TEXT NOT NULL, PRIMARY KEY(transfer_id, path));";

// The lower-case extension of a file name; empty when it has none.
std::string extension_of(const std::string& name) {
  // The last dot counts, so "a.tar.gz" gives "gz". A dot in first place marks a hidden file, so
  // ".profile" has no extension, and "name." gives an empty one.
  auto dot = name.find_last_of('.');
  if (dot == std::string::npos || dot == 0) return {};
  return host::ascii_lower(name.substr(dot + 1));
}

// The first bytes of the file `name` in the folder `dir_fd`, read without following a link; an errno
// code when it cannot be read.
struct Head {
  std::string bytes, error;
};
Head head_of(int dir_fd, const std::string& name) {
  Head h;
  // O_NONBLOCK keeps the open from hanging if the name has become a pipe since it was looked at,
  // and O_NOFOLLOW makes it fail if the name has become a link.
  int fd = ::openat(dir_fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    h.error = sidecar::errno_code(errno);
    return h;
  }
  h.bytes.resize(vorn::formats::kContentHeadBytes);
  std::size_t got = 0;
  // A read may return fewer bytes than asked, so it is repeated from the offset reached until the
  // buffer is full, the file ends or an error comes. An interrupted call is simply tried again.
  while (got < h.bytes.size()) {
    const ssize_t n = ::pread(fd, h.bytes.data() + got, h.bytes.size() - got, static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) h.error = sidecar::errno_code(errno);
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  // A file shorter than the buffer leaves fewer bytes. They are cut to what was read so that no
  // zero padding is judged as content.
  h.bytes.resize(got);
  ::close(fd);
  return h;
}

// Folders of installed software, dependencies, version control and the system, left out of a save.
bool app_or_system_folder(const std::string& name) {
  // The names are held in lower case and compared with the lowered folder name, so "Windows" and
  // "WINDOWS" both match. A new entry must be in lower case or it never matches.
  static const std::set<std::string> names = {
      "node_modules", ".git", ".svn", ".hg", "__pycache__", ".venv", "venv", "site-packages", ".cache", ".npm",
      ".cargo", ".rustup", ".gradle", ".m2", "program files", "program files (x86)", "programdata", "windows",
      "appdata", "$recycle.bin", "system volume information", ".trashes", ".spotlight-v100", ".fseventsd",
      "lost+found", ".tox", ".idea", ".vs", "bower_components", ".local", ".config"};
  std::string key = host::ascii_lower(name);
  // The prefix test covers trash folders that carry a suffix, such as ".Trash-1000".
  return names.count(key) || key.rfind(".trash", 0) == 0 || sidecar::is_junk_folder(name);
}

// True when the n characters from `at` are all digits. A range past the end gives false rather
// than an error, and callers lean on this as their bounds check before they call stoi.
bool digits(const std::string& s, std::size_t at, std::size_t n) {
  if (at + n > s.size()) return false;
  for (std::size_t i = at; i < at + n; ++i)
    if (!std::isdigit(static_cast<unsigned char>(s[i]))) return false;
  return true;
}

// "YYYY-MM" from a date in a file name such as IMG_20190712_101010 or 2019-07-12 photo; empty when none.
std::string month_from_name(const std::string& name) {
  // Each position is tried as the start of a date. "IMG_20190712_101010" matches at 4: year 2019,
  // no separator, month 07 at 8, day 12 at 10, then an underscore, which gives "2019-07". The
  // bound of 8 is the shortest form, YYYYMMDD; the longer forms are bounded by digits().
  for (std::size_t i = 0; i + 8 <= name.size(); ++i) {
    // A date may only start where a run of digits starts, otherwise the middle of a long serial
    // number could pass for one.
    if (i > 0 && std::isdigit(static_cast<unsigned char>(name[i - 1]))) continue;
    if (!digits(name, i, 4)) continue;
    int year = std::stoi(name.substr(i, 4));
    if (year < 1970 || year > 2099) continue;
    std::size_t m = i + 4;
    char sep = 0;
    // The separator is optional, but when there is one after the year the same character must
    // stand before the day: "2019-07-12" passes and "2019-07_12" does not.
    if (m < name.size() && (name[m] == '-' || name[m] == '_' || name[m] == '.')) sep = name[m++];
    if (!digits(name, m, 2)) continue;
    int month = std::stoi(name.substr(m, 2));
    std::size_t d = m + 2;
    if (sep) {
      if (d >= name.size() || name[d] != sep) continue;
      ++d;
    }
    // A digit right after the day means a longer number, so the match is refused. A stamp without
    // a break, such as 20190712101010, therefore gives no month.
    if (!digits(name, d, 2) || digits(name, d + 2, 1)) continue;
    int day = std::stoi(name.substr(d, 2));
    if (month < 1 || month > 12 || day < 1 || day > 31) continue;
    // Seven characters and the terminating zero; the year and month ranges checked above keep the
    // text to that length.
    char out[8];
    std::snprintf(out, sizeof out, "%04d-%02d", year, month);
    return out;
  }
  return {};
}

// Gives the reason a picture or video goes to the review pile, or an empty string. The first match
// wins, in the order whatsapp, screenshot, tiny-image, so a small screenshot is reported as a
// screenshot. A video can only be given the first reason.
std::string review_reason_of(const std::string& rel, const std::string& category, std::uint64_t size) {
  if (category != "image" && category != "video") return {};
  std::string path = host::ascii_lower(rel);
  std::string name = last_segment(path);
  // Matches names such as "IMG-20190712-WA0001.jpg" after lowering: the prefix takes 0 to 3, eight
  // digits 4 to 11 and "-wa" 12 to 14. The length test comes first and also asks for at least one
  // character after that.
  bool wa_name = name.size() > 15 && (name.rfind("img-", 0) == 0 || name.rfind("vid-", 0) == 0) && digits(name, 4, 8) &&
                 name.compare(12, 3, "-wa") == 0;
  if (wa_name || path.find("whatsapp/") != std::string::npos) return "whatsapp";
  if (category == "image" && (name.find("screenshot") != std::string::npos || name.find("screen shot") != std::string::npos ||
                              path.find("screenshots/") != std::string::npos))
    return "screenshot";
  if (category == "image" && size < kTinyImageBytes) return "tiny-image";
  return {};
}

// Each field is empty when the picture does not give it; check() stores an empty field as NULL.
struct Exif {
  std::string month, make, model;
};

// The date taken and the camera of a picture from its EXIF data (one reader at a time).
Exif read_exif(const std::string& path) {
  // check() calls this from several pool threads at once, so the lock is shared by all calls
  // rather than held per file.
  static std::mutex mu;
  std::lock_guard lock(mu);
  Exif e;
  try {
    Exiv2::LogMsg::setLevel(Exiv2::LogMsg::mute);
    auto image = Exiv2::ImageFactory::open(path, false);
    if (!image.get()) return e;
    image->readMetadata();
    auto& data = image->exifData();
    // An absent key gives an empty string. Trailing spaces and zero bytes are cut because they
    // would make one camera look like two when inventory_record groups by make and model.
    auto text = [&](const char* key) {
      auto it = data.findKey(Exiv2::ExifKey(key));
      if (it == data.end()) return std::string();
      std::string v = it->toString();
      while (!v.empty() && (v.back() == ' ' || v.back() == '\0')) v.pop_back();
      return v;
    };
    std::string when = text("Exif.Photo.DateTimeOriginal");
    // EXIF writes dates as "2019:07:12 10:10:10", so the year is at 0 and the month at 5, giving
    // "2019-07". A year of 0000 is taken as no date, which lets check() fall back on the file
    // name.
    if (when.size() >= 7 && digits(when, 0, 4) && digits(when, 5, 2) && when.substr(0, 4) != "0000") {
      int month = std::stoi(when.substr(5, 2));
      if (month >= 1 && month <= 12) e.month = when.substr(0, 4) + "-" + when.substr(5, 2);
    }
    e.make = text("Exif.Image.Make");
    e.model = text("Exif.Image.Model");
  } catch (...) {
  }
  // Any exception while reading ends here, so a picture with broken or no metadata yields the
  // fields read so far and still counts as checked.
  return e;
}

// Drops trailing slashes, so "/media/card//" becomes "/media/card". The root "/" itself is kept by
// the length test.
std::string strip_root(std::string root) {
  while (root.size() > 1 && root.back() == '/') root.pop_back();
  return root;
}

}  // namespace

// --- the store and its threads ------------------------------------------------------------------------

SaveEngine::SaveEngine(const std::filesystem::path& file, Catalog* catalog) : catalog_(catalog) {
  db_ = std::make_unique<sidecar::sql::Database>(file, "Save store");
  for (const char* sql : {"PRAGMA journal_mode=WAL", "PRAGMA synchronous=NORMAL", kSchema}) {
    std::string why = db_->try_exec(sql);
    if (!why.empty()) throw CommandError{"The save store could not be prepared: " + why};
  }
  // Stores made before saves to the cloud archive lack the column of its receipts (fails when present),
  // and those made before the checks kept media headers the column of those.
  db_->try_exec("ALTER TABLE attempts ADD COLUMN receipt TEXT");
  // The results of both ALTER statements are ignored on purpose, since the column may be there
  // already. The receipt column is not part of kSchema, so a new store gets it from here too.
  db_->try_exec("ALTER TABLE inventory_files ADD COLUMN header TEXT");
  prepare_saved_copies(*db_);
  recover_after_crash();
}

SaveEngine::~SaveEngine() {
  // The workers are taken out of the shared map under the lock but joined outside it, so a thread
  // that needs the lock to finish cannot block the shutdown.
  std::map<std::string, std::shared_ptr<Worker>> all;
  {
    std::lock_guard lock(workers_mu_);
    all.swap(workers_);
  }
  // All workers are told to stop before the first join, so they wind down side by side. The joins
  // must be done before the members go away, because the bodies use this object.
  for (auto& [key, w] : all) {
    w->stop = true;
    w->cancel.cancel("closing");
  }
  for (auto& [key, w] : all)
    if (w->thread.joinable()) w->thread.join();
}

// Joins and removes the workers that have finished. The caller must hold workers_mu_. The done
// flag is the last thing a thread sets, so the join here is short.
void SaveEngine::reap() {
  for (auto it = workers_.begin(); it != workers_.end();) {
    if (it->second->done) {
      if (it->second->thread.joinable()) it->second->thread.join();
      it = workers_.erase(it);
    } else {
      ++it;
    }
  }
}

// Runs the body on a thread of its own under the key, or returns false when a worker with that key
// is still busy. This is what keeps two walks or checks of one inventory from running at the same
// time.
bool SaveEngine::launch(const std::string& key, std::function<void(Worker&)> body) {
  std::lock_guard lock(workers_mu_);
  reap();
  if (workers_.count(key)) return false;
  auto w = std::make_shared<Worker>();
  workers_[key] = w;
  // The thread holds its own reference to the Worker, so the stop flag and the cancel token stay
  // valid after the entry leaves the map. An exception must not leave the thread function, as that
  // would end the whole process, so failures are only logged.
  w->thread = std::thread([w, body = std::move(body)] {
    try {
      body(*w);
    } catch (const CommandError& e) {
      std::fprintf(stderr, "[vorn-organize-sidecar] save work stopped: %s\n", e.message.c_str());
    } catch (const std::exception& e) {
      std::fprintf(stderr, "[vorn-organize-sidecar] save work stopped: %s\n", e.what());
    }
    // Reached after a logged failure too, otherwise reap() would never clear the entry and its key
    // would stay taken.
    w->done = true;
  });
  return true;
}

// Finds work marked as running whose owning process is gone and moves it to a state the user can
// go on from. Rows of a live process are left alone, so another instance on the same store keeps
// its work.
void SaveEngine::recover_after_crash() {
  std::lock_guard lock(db_mu_);
  auto dead = [&](const char* select, const char* update) {
    // The ids are gathered first and updated afterwards, so the rows are not changed under the
    // query that is reading them.
    std::vector<std::string> ids;
    Stmt q(*db_, select);
    while (q.step())
      if (!owner_alive(q.integer(1))) ids.push_back(q.text(0));
    for (const auto& id : ids) Stmt(*db_, update).bind(1, id).step();
  };
  dead("SELECT id, owner_pid FROM inventories WHERE status = 'running'",
       "UPDATE inventories SET status = 'partial', error = 'The scan stopped when the app closed. Scan the source again.'"
       " WHERE id = ?");
  // A broken check only returns to pending: the files already checked keep their state, and the
  // next check goes on with the rest.
  dead("SELECT id, owner_pid FROM inventories WHERE enrichment_status = 'running'",
       "UPDATE inventories SET enrichment_status = 'pending' WHERE id = ?");
  dead("SELECT id, owner_pid FROM transfers WHERE status = 'running'",
       "UPDATE transfers SET status = 'paused', error = 'Saving stopped when the app closed. Continue saving to finish"
       " the remaining files.' WHERE id = ?");
}

// --- inventories --------------------------------------------------------------------------------------

Json SaveEngine::inventory_record(const std::string& id) {
  std::lock_guard lock(db_mu_);
  Stmt q(*db_, "SELECT source_root, label, status, error, files_seen, unreadable_count, skipped_dir_count,"
               " enrichment_status FROM inventories WHERE id = ?");
  q.bind(1, id);
  if (!q.step()) return nullptr;
  Json inv = {{"id", id}, {"sourceRoot", q.text(0)}, {"status", q.text(2)}, {"filesSeen", q.integer(4)}};
  if (!q.is_null(1)) inv["label"] = q.text(1);
  if (!q.is_null(3)) inv["error"] = q.text(3);
  std::int64_t unreadable = q.integer(5), skipped = q.integer(6);
  // A NULL enrichment status means no check was ever started, and then the record has no
  // "enrichment" part at all.
  bool enriching = !q.is_null(7);
  std::string enrichment = enriching ? q.text(7) : "";

  Json cats = Json::array();
  Stmt c(*db_, "SELECT category, COUNT(*), SUM(size) FROM inventory_files WHERE inventory_id = ? GROUP BY category"
               " ORDER BY category");
  c.bind(1, id);
  while (c.step()) cats.push_back({{"category", c.text(0)}, {"count", c.integer(1)}, {"bytes", c.integer(2)}});
  inv["categories"] = cats;

  Json unreadable_samples = Json::array(), skipped_samples = Json::array();
  Stmt g(*db_, "SELECT kind, path, code FROM inventory_gaps WHERE inventory_id = ? ORDER BY rowid");
  g.bind(1, id);
  while (g.step()) {
    if (g.text(0) == "unreadable")
      unreadable_samples.push_back({{"path", g.text(1)}, {"code", g.text(2)}});
    else
      skipped_samples.push_back(g.text(1));
  }
  // The counts are full totals, the samples at most 100 of each kind. With 130 unreadable paths
  // the list holds 100 and samplesTruncated is true; with exactly 100 it is false.
  inv["coverage"] = {{"unreadableCount", unreadable},
                     {"unreadableSamples", unreadable_samples},
                     {"skippedDirectoryCount", skipped},
                     {"skippedDirectorySamples", skipped_samples},
                     {"samplesTruncated", unreadable > static_cast<std::int64_t>(kSampleLimit) ||
                                              skipped > static_cast<std::int64_t>(kSampleLimit)}};
  if (enriching) {
    // The query leaves out states that no file has, so each one starts at zero. The keys must be
    // spelled like the check_state values, because the loop writes its counts under those names.
    Json e = {{"status", enrichment}, {"hashed", 0}, {"changed", 0}, {"unreadable", 0}, {"pending", 0}};
    Stmt s(*db_, "SELECT check_state, COUNT(*) FROM inventory_files WHERE inventory_id = ? GROUP BY check_state");
    s.bind(1, id);
    while (s.step()) e[s.text(0)] = s.integer(1);
    inv["enrichment"] = e;
  }
  Json piles = Json::array();
  Stmt p(*db_, "SELECT category, review_reason, COUNT(*), SUM(size) FROM inventory_files WHERE inventory_id = ?"
               " AND review_reason IS NOT NULL GROUP BY category, review_reason ORDER BY category, review_reason");
  p.bind(1, id);
  while (p.step())
    piles.push_back({{"category", p.text(0)}, {"reason", p.text(1)}, {"count", p.integer(2)}, {"bytes", p.integer(3)}});
  inv["reviewPile"] = piles;
  Json cameras = Json::array();
  Stmt h(*db_, "SELECT camera_make, camera_model, COUNT(*) AS n FROM inventory_files WHERE inventory_id = ?"
               " AND camera_model IS NOT NULL AND camera_model != '' GROUP BY camera_make, camera_model"
               " ORDER BY n DESC, camera_model LIMIT 5");
  h.bind(1, id);
  while (h.step()) cameras.push_back({{"make", h.text(0)}, {"model", h.text(1)}});
  inv["cameraHints"] = cameras;
  return inv;
}

Json SaveEngine::start_inventory(const std::string& root_path) {
  std::string root = strip_root(root_path);
  struct stat st{};
  // The test for a zero byte is needed because the system calls take the path as a C string and
  // would look at a shorter path than the one stored.
  if (root.empty() || root.front() != '/' || root.find('\0') != std::string::npos) throw CommandError{"Choose a source folder (an absolute path): " + root_path};
  if (::stat(root.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
    throw CommandError{"The source folder is not available: " + root_path};
  std::string id = new_id("inventory");
  {
    std::lock_guard lock(db_mu_);
    // The row exists, with this process as its owner, before the thread starts. The worker's
    // updates need it, and a crash at any later moment leaves a row that recover_after_crash can
    // find.
    Stmt(*db_, "INSERT INTO inventories(id, source_root, status, owner_pid, created_at) VALUES(?, ?, 'running', ?, ?)")
        .bind(1, id)
        .bind(2, root)
        .bind(3, static_cast<std::int64_t>(::getpid()))
        .bind(4, save::now_ms())
        .step();
  }
  // The answer is the inventory as it starts: a small source may be walked before a later read.
  Json started = inventory_record(id);
  // Walk and check share one worker, so a single cancel covers both. A walk that was stopped is
  // not followed by a check.
  launch("inventory:" + id, [this, id, root](Worker& w) {
    walk(id, root, w);
    if (!w.stop) check(id, w);
  });
  return {{"inventory", started}};
}

// Reads the tree with a stack of folders instead of recursion and collects what it finds in
// memory. The store is locked only inside flush, so polls are answered while folders are being
// read.
void SaveEngine::walk(const std::string& id, const std::string& root, Worker& w) {
  struct Found {
    std::string rel, category, reason;
    std::int64_t size, mtime_ns;
  };
  std::vector<Found> batch;
  std::vector<std::pair<std::string, std::string>> unreadable;  // path, code (samples)
  std::vector<std::string> skipped;
  std::int64_t unreadable_count = 0, skipped_count = 0, filtered = 0;
  // Counts every problem but keeps the path of only the first 100 over the whole walk, since the
  // count is not reset by flush.
  auto note_unreadable = [&](const std::string& path, const std::string& code) {
    if (unreadable_count++ < static_cast<std::int64_t>(kSampleLimit)) unreadable.emplace_back(path, code);
  };
  // Writes the collected files and gaps together with the new totals and status in one
  // transaction. A reader therefore never sees "complete" before the last files are stored.
  auto flush = [&](const char* status, const char* error) {
    std::lock_guard lock(db_mu_);
    in_transaction(*db_, [&] {
      Stmt ins(*db_, "INSERT OR IGNORE INTO inventory_files(inventory_id, relative_path, size, mtime_ns, category,"
                     " review_reason) VALUES(?, ?, ?, ?, ?, ?)");
      for (const auto& f : batch) {
        ins.bind(1, id).bind(2, f.rel).bind(3, f.size).bind(4, f.mtime_ns).bind(5, f.category);
        f.reason.empty() ? ins.bind_null(6) : ins.bind(6, f.reason);
        ins.step();
        // The statement is used again for each file and must be reset before the next values are
        // bound.
        ins.reset();
      }
      Stmt gap(*db_, "INSERT INTO inventory_gaps(inventory_id, kind, path, code) VALUES(?, ?, ?, ?)");
      for (const auto& [path, code] : unreadable) {
        gap.bind(1, id).bind(2, std::string("unreadable")).bind(3, path).bind(4, code).step();
        gap.reset();
      }
      for (const auto& path : skipped) {
        gap.bind(1, id).bind(2, std::string("skipped")).bind(3, path).bind_null(4).step();
        gap.reset();
      }
      // files_seen is counted from the table, so a path that INSERT OR IGNORE dropped is not
      // counted twice. The other three are running totals of the walk and replace the old values.
      Stmt up(*db_, "UPDATE inventories SET files_seen = (SELECT COUNT(*) FROM inventory_files WHERE inventory_id = ?1),"
                    " unreadable_count = ?2, skipped_dir_count = ?3, filtered_count = ?4, status = ?5,"
                    " error = ?6 WHERE id = ?1");
      up.bind(1, id).bind(2, unreadable_count).bind(3, skipped_count).bind(4, filtered).bind(5, std::string(status));
      error ? up.bind(6, std::string(error)) : up.bind_null(6);
      up.step();
    });
    // Only the lists are emptied. The counters go on, because the next flush writes them as
    // totals.
    batch.clear();
    unreadable.clear();
    skipped.clear();
  };

  std::vector<std::string> stack = {""};  // folders relative to the root
  // The stop flag is looked at between folders, so the folder being read is finished first.
  while (!stack.empty() && !w.stop) {
    std::string rel_dir = stack.back();
    stack.pop_back();
    std::string dir = rel_dir.empty() ? root : join(root, rel_dir);
    struct stat before{};
    int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0 || ::fstat(fd, &before) != 0) {
      // The error code is taken before the close, which could overwrite errno.
      note_unreadable(dir, sidecar::errno_code(errno));
      if (fd >= 0) ::close(fd);
      continue;
    }
    // From here the directory stream owns the descriptor, and closedir closes both. The descriptor
    // stays usable for fstatat and head_of until then.
    DIR* d = ::fdopendir(fd);
    if (!d) {
      note_unreadable(dir, sidecar::errno_code(errno));
      ::close(fd);
      continue;
    }
    std::vector<std::string> subdirs;
    while (dirent* e = ::readdir(d)) {
      std::string name = e->d_name;
      if (name == "." || name == "..") continue;
      std::string rel = rel_dir.empty() ? name : rel_dir + "/" + name;
      struct stat st{};
      // Looked up relative to the open folder and without following links, so a link shows up as a
      // link and the walk cannot run in circles through one.
      if (::fstatat(fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        note_unreadable(join(root, rel), sidecar::errno_code(errno));
        continue;
      }
      // A link is reported as a gap rather than passed over silently, so the user learns that what
      // it points to was not scanned. Sockets, pipes and devices match no branch here and are
      // neither stored nor counted.
      if (S_ISLNK(st.st_mode)) {
        note_unreadable(join(root, rel), "SYMLINK_NOT_FOLLOWED");
      } else if (S_ISDIR(st.st_mode)) {
        if (app_or_system_folder(name)) {
          if (skipped_count++ < static_cast<std::int64_t>(kSampleLimit)) skipped.push_back(join(root, rel));
        } else {
          subdirs.push_back(rel);
        }
      } else if (S_ISREG(st.st_mode)) {
        const std::string ext = extension_of(name);
        std::string category(vorn::formats::save_category_of(ext));
        // An extension other files share (".ts") is media only when the file's first bytes say so.
        if (category.empty() && vorn::formats::judged_by_content(ext)) {
          Head head = head_of(fd, name);
          if (!head.error.empty()) {
            // A file whose content cannot be judged counts as unreadable, not as filtered out: it
            // might have been media.
            note_unreadable(join(root, rel), head.error);
            continue;
          }
          category = vorn::formats::media_kind_of_content(ext, reinterpret_cast<const unsigned char*>(head.bytes.data()),
                                                          head.bytes.size());
          if (!vorn::formats::is_saved_media_kind(category)) category.clear();
        }
        if (category.empty()) {
          ++filtered;
          continue;
        }
        auto size = static_cast<std::uint64_t>(st.st_size);
        batch.push_back({rel, category, review_reason_of(rel, category, size), static_cast<std::int64_t>(size),
                         static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec});
      }
    }
    // If the folder's own time moved while it was being listed, entries may have been missed. The
    // files found are kept, and the folder is added to the gaps.
    struct stat after{};
    if (::fstat(fd, &after) == 0 &&
        (after.st_mtim.tv_sec != before.st_mtim.tv_sec || after.st_mtim.tv_nsec != before.st_mtim.tv_nsec))
      note_unreadable(dir, "DIRECTORY_CHANGED");
    ::closedir(d);
    // Depth first in name order, so the first batches are whole folders.
    std::sort(subdirs.rbegin(), subdirs.rend());
    // The list is in descending order, so for a, b and c the pushes are c, b, a. That leaves a on
    // top, and everything below a is read before b.
    for (auto& s : subdirs) stack.push_back(std::move(s));
    if (batch.size() >= kWalkBatch) flush("running", nullptr);
  }
  if (w.stop)
    flush("partial", "The scan was stopped before every folder was read.");
  else
    flush("complete", nullptr);
}

// Works through the pending files in rounds: load a batch, check it on the shared pool, write the
// results in one transaction. Progress is held in check_state, so a later call resumes where this
// one ended.
void SaveEngine::check(const std::string& id, Worker& w) {
  std::string root;
  {
    std::lock_guard lock(db_mu_);
    Stmt q(*db_, "SELECT source_root FROM inventories WHERE id = ?");
    q.bind(1, id);
    if (!q.step()) return;
    root = q.text(0);
    Stmt(*db_, "UPDATE inventories SET enrichment_status = 'running', owner_pid = ? WHERE id = ?")
        .bind(1, static_cast<std::int64_t>(::getpid()))
        .bind(2, id)
        .step();
  }
  // An empty state means the file was not finished, and its row then stays pending.
  struct Item {
    std::int64_t file_id, size, mtime_ns;
    std::string rel, category, state, hash, month, make, model, header;
  };
  for (;;) {
    // A cancelled file stays pending and would be loaded again by the next round, so this test is
    // what ends the loop. Those who cancel set the stop flag before the token for that reason.
    if (w.stop) break;
    std::vector<Item> items;
    {
      std::lock_guard lock(db_mu_);
      Stmt q(*db_, "SELECT id, relative_path, size, mtime_ns, category FROM inventory_files WHERE inventory_id = ?"
                   " AND check_state = 'pending' ORDER BY id LIMIT ?");
      q.bind(1, id).bind(2, static_cast<std::int64_t>(kCheckBatch));
      while (q.step()) items.push_back({q.integer(0), q.integer(2), q.integer(3), q.text(1), q.text(4)});
    }
    if (items.empty()) break;
    // Each task writes only to its own item, so the tasks need no lock between them. The store is
    // not touched until the whole batch is done.
    sidecar::shared_pool().run_all(items.size(), [&](std::size_t i) {
      Item& it = items[i];
      std::string path = join(root, it.rel);
      struct stat st{};
      if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
        it.state = "unreadable";
        return;
      }
      // A file that differs from what the walk saw is not hashed, because the hash would not
      // belong to the size and time stored for it.
      if (st.st_size != it.size || static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec != it.mtime_ns) {
        it.state = "changed";
        return;
      }
      auto hash = full_hash(path, &w.cancel);
      if (!hash) {
        if (!w.cancel.cancelled()) it.state = "unreadable";  // else it stays to be checked
        return;
      }
      // What the keeper rule weighs of it besides its name and dates (the tags of a song, say), so that
      // Save files keeps the copy of identical files the catalog keeps.
      if (keeper_reads_header(it.rel)) {
        Json header = keeper_header(path, &w.cancel);
        if (w.cancel.cancelled()) return;  // it stays to be checked
        it.header = sidecar::dump(header);
      }
      // The state is set only once both the hash and the header are there. A cancel between the
      // two thus leaves the file pending instead of half checked.
      it.state = "hashed";
      it.hash = *hash;
      if (it.category == "image") {
        Exif e = read_exif(path);
        it.month = e.month;
        it.make = e.make;
        it.model = e.model;
      }
      // The date in the name is used only when EXIF gave none. EXIF is read for images alone, so a
      // video's month comes from its name.
      if (it.month.empty() && (it.category == "image" || it.category == "video")) it.month = month_from_name(last_segment(it.rel));
    });
    std::lock_guard lock(db_mu_);
    in_transaction(*db_, [&] {
      Stmt up(*db_, "UPDATE inventory_files SET check_state = ?, hash = ?, taken_month = ?, camera_make = ?,"
                    " camera_model = ?, header = ? WHERE id = ?");
      for (const auto& it : items) {
        if (it.state.empty()) continue;
        up.bind(1, it.state);
        it.hash.empty() ? up.bind_null(2) : up.bind(2, it.hash);
        it.month.empty() ? up.bind_null(3) : up.bind(3, it.month);
        it.make.empty() ? up.bind_null(4) : up.bind(4, it.make);
        it.model.empty() ? up.bind_null(5) : up.bind(5, it.model);
        it.header.empty() ? up.bind_null(6) : up.bind(6, it.header);
        up.bind(7, it.file_id).step();
        up.reset();
      }
    });
  }
  std::lock_guard lock(db_mu_);
  // Pending files outweigh the others: 3 pending and 2 changed give "pending", none pending and 2
  // changed give "attention". Only when neither kind is left is the check "complete".
  Stmt q(*db_, "SELECT SUM(check_state = 'pending'), SUM(check_state IN ('changed', 'unreadable')) FROM inventory_files"
               " WHERE inventory_id = ?");
  q.bind(1, id).step();
  std::string status = q.integer(0) > 0 ? "pending" : q.integer(1) > 0 ? "attention" : "complete";
  Stmt(*db_, "UPDATE inventories SET enrichment_status = ? WHERE id = ?").bind(1, status).bind(2, id).step();
}

// An unknown id gives a null inventory here, not an error.
Json SaveEngine::get_inventory(const std::string& id) { return {{"inventory", inventory_record(id)}}; }

// Stops the walk or check of an inventory and waits until its thread has ended. With no worker for
// it, nothing happens.
void SaveEngine::cancel_inventory(const std::string& id) {
  if (inventory_record(id).is_null()) throw CommandError{"This inventory is unavailable."};
  std::lock_guard lock(workers_mu_);
  auto it = workers_.find("inventory:" + id);
  if (it != workers_.end()) {
    it->second->stop = true;
    it->second->cancel.cancel("user requested");
    // The join happens with workers_mu_ held, so the body of an inventory worker must never take
    // that lock, or neither side could go on.
    if (it->second->thread.joinable()) it->second->thread.join();
    workers_.erase(it);
  }
}

// Starts or resumes the check of a fully scanned inventory. check() picks up only pending files,
// so those already found changed or unreadable are not looked at again.
Json SaveEngine::check_inventory(const std::string& id) {
  Json inv = inventory_record(id);
  if (inv.is_null()) throw CommandError{"This inventory is unavailable."};
  if (inv["status"] != "complete") throw CommandError{"Finish scanning before checking the files."};
  // The check is marked running before it starts, so a poll never sees it stopped.
  {
    std::lock_guard lock(db_mu_);
    // The condition leaves a row that is already running as it is, including its owner.
    Stmt(*db_, "UPDATE inventories SET enrichment_status = 'running', owner_pid = ? WHERE id = ? AND"
               " (enrichment_status IS NULL OR enrichment_status != 'running')")
        .bind(1, static_cast<std::int64_t>(::getpid()))
        .bind(2, id)
        .step();
  }
  // The key is the one start_inventory uses, so a worker still busy with this inventory keeps a
  // second check from starting beside it.
  launch("inventory:" + id, [this, id](Worker& w) { check(id, w); });
  return {{"inventory", inventory_record(id)}};
}

Json SaveEngine::set_inventory_label(const std::string& id, const std::string& label) {
  std::string name = label;
  // For a label of nothing but white space the search finds no position and everything is erased.
  // The next line then adds one to that same "not found" value, which wraps to zero, and erases
  // nothing more.
  name.erase(0, name.find_first_not_of(" \t\r\n"));
  name.erase(name.find_last_not_of(" \t\r\n") + 1);
  if (name.size() > 200) throw CommandError{"A source name can be at most 200 characters long."};
  {
    std::lock_guard lock(db_mu_);
    Stmt q(*db_, "UPDATE inventories SET label = ? WHERE id = ?");
    // An empty name clears the label, and find_duplicates then shows the last part of the source
    // folder instead.
    name.empty() ? q.bind_null(1) : q.bind(1, name);
    q.bind(2, id).step();
    // No changed row means there is no inventory with this id.
    if (db_->changes() == 0) throw CommandError{"This inventory is unavailable."};
  }
  return {{"inventory", inventory_record(id)}};
}

Json SaveEngine::list_inventories(std::int64_t offset, std::int64_t limit) {
  std::vector<std::string> ids;
  {
    std::lock_guard lock(db_mu_);
    // The id settles the order of inventories created in the same millisecond, so pages do not
    // overlap. The lock is released before the records are built, since inventory_record takes it
    // again.
    Stmt q(*db_, "SELECT id FROM inventories ORDER BY created_at DESC, id LIMIT ? OFFSET ?");
    q.bind(1, limit).bind(2, offset);
    while (q.step()) ids.push_back(q.text(0));
  }
  Json list = Json::array();
  for (const auto& id : ids) list.push_back(inventory_record(id));
  return {{"inventories", list}};
}

Json SaveEngine::list_inventory_files(const std::string& id, std::int64_t offset, std::int64_t limit) {
  if (inventory_record(id).is_null()) throw CommandError{"This inventory is unavailable."};
  std::lock_guard lock(db_mu_);
  // A relative path occurs once per inventory, so this order is unambiguous and the pages fit
  // together.
  Stmt q(*db_, "SELECT id, relative_path, size FROM inventory_files WHERE inventory_id = ? ORDER BY relative_path"
               " LIMIT ? OFFSET ?");
  q.bind(1, id).bind(2, limit).bind(3, offset);
  Json files = Json::array();
  while (q.step()) files.push_back({{"id", q.integer(0)}, {"relativePath", q.text(1)}, {"sizeBytes", q.integer(2)}});
  return {{"files", files}};
}

// Groups files with equal hashes across the given inventories, picks the one to keep in each group
// and adds up the rest. The order of the ids matters: it decides ties between equally good copies.
Json SaveEngine::find_duplicates(const std::vector<std::string>& inventory_ids) {
  if (inventory_ids.empty()) throw CommandError{"Invalid payload: \"inventoryIds\" must be a list of at least one id."};
  std::map<std::string, std::string> labels, roots;  // inventory -> source label, source folder
  for (const auto& id : inventory_ids) {
    Json inv = inventory_record(id);
    if (inv.is_null()) throw CommandError{"This inventory is unavailable."};
    // Falls back on the folder name because inventory_record leaves "label" out when none is set.
    labels[id] = inv.value("label", last_segment(inv.value("sourceRoot", "")));
    roots[id] = inv.value("sourceRoot", "");
  }
  // The id list is passed as one JSON text that json_each unfolds, so the query needs no changing
  // number of parameters.
  std::string ids = Json(inventory_ids).dump();
  std::lock_guard lock(db_mu_);
  Stmt pending(*db_, "SELECT COUNT(*) FROM inventory_files WHERE inventory_id IN (SELECT value FROM json_each(?))"
                     " AND check_state = 'pending'");
  pending.bind(1, ids).step();
  struct Member {
    std::string inventory, rel;
    std::size_t order;
    std::int64_t mtime_ns;
    Json header;
  };
  // Groups of identical content, largest waste first.
  Stmt q(*db_, "SELECT hash, size, inventory_id, relative_path, mtime_ns, header FROM inventory_files WHERE hash IN (SELECT hash FROM"
               " inventory_files WHERE inventory_id IN (SELECT value FROM json_each(?1)) AND hash IS NOT NULL GROUP BY"
               " hash HAVING COUNT(*) > 1) AND inventory_id IN (SELECT value FROM json_each(?1)) ORDER BY size DESC, hash");
  q.bind(1, ids);
  std::vector<std::pair<std::int64_t, std::vector<Member>>> groups;
  std::string last;
  while (q.step()) {
    std::string hash = q.text(0);
    // Rows with equal hashes follow each other thanks to the ORDER BY, so a hash that differs from
    // the last one opens a new group.
    if (groups.empty() || hash != last) groups.push_back({q.integer(1), {}});
    last = hash;
    std::string inv = q.text(2);
    // The position of the source in the request. The query returns only files of these
    // inventories, so the search finds it.
    auto order = static_cast<std::size_t>(std::find(inventory_ids.begin(), inventory_ids.end(), inv) - inventory_ids.begin());
    std::string rel = q.text(3);
    Json header = inventory_file_header(roots[inv], rel, q.integer(1), q.integer(4),
                                        q.is_null(5) ? std::nullopt : std::optional<std::string>(q.text(5)));
    groups.back().second.push_back({inv, std::move(rel), order, q.integer(4), std::move(header)});
  }
  std::int64_t count = 0, bytes = 0;
  std::map<std::string, std::pair<std::int64_t, std::int64_t>> by_source;
  Json samples = Json::array();
  for (auto& [size, members] : groups) {
    // The keeper by the product's one rule (keeper.hpp); on a tie the earlier source, then the name.
    std::sort(members.begin(), members.end(), [](const Member& a, const Member& b) {
      return std::tie(a.order, a.rel) < std::tie(b.order, b.rel);
    });
    std::vector<KeeperCandidate> candidates;
    for (const auto& m : members)
      candidates.push_back(keeper_candidate(m.rel, "", static_cast<std::uint64_t>(size), m.mtime_ns, &m.header, false));
    const KeeperChoice keep = choose_keeper(candidates, false);
    // Moves the chosen file to the front and keeps the others in order: index 2 of a, b, c, d
    // gives c, a, b, d.
    std::rotate(members.begin(), members.begin() + static_cast<std::ptrdiff_t>(keep.index), members.begin() + static_cast<std::ptrdiff_t>(keep.index) + 1);
    Json copies = Json::array();
    // Starts after the keeper, which is no waste. A group of three files of 5 MB adds 2 duplicates
    // and 10 MB.
    for (std::size_t i = 1; i < members.size(); ++i) {
      ++count;
      bytes += size;
      auto& s = by_source[labels[members[i].inventory]];
      s.first += 1;
      s.second += size;
      copies.push_back({{"relativePath", members[i].rel}, {"sourceLabel", labels[members[i].inventory]}});
    }
    // Only the first three groups are shown as examples, the ones with the largest files; the
    // totals cover all groups.
    if (samples.size() < 3)
      samples.push_back({{"copies", copies},
                         {"keeper", {{"relativePath", members[0].rel}, {"sourceLabel", labels[members[0].inventory]}}},
                         {"reason", keep.reason}});
  }
  Json sources = Json::array();
  for (const auto& [label, s] : by_source)
    sources.push_back({{"sourceLabel", label}, {"duplicateCount", s.first}, {"duplicateBytes", s.second}});
  return {{"uncheckedFiles", pending.integer(0)},
          {"duplicateCount", count},
          {"duplicateBytes", bytes},
          {"bySource", sources},
          {"samples", samples}};
}

// Returns the header the check stored, or reads it from the file when none was stored. The result
// is null when the keeper rule does not read headers for this kind of file, or when the file is
// gone or no longer matches its scan, since its tags could then belong to other content.
Json inventory_file_header(const std::string& source_root, const std::string& rel, std::int64_t size, std::int64_t mtime_ns,
                           const std::optional<std::string>& stored) {
  if (stored) return sidecar::from_stored_text(*stored);
  if (!keeper_reads_header(rel) || source_root.empty()) return nullptr;
  const std::string path = join(source_root, rel);
  struct stat st{};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size != size ||
      static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec != mtime_ns)
    return nullptr;
  return keeper_header(path, nullptr);
}

// --- destination folders ------------------------------------------------------------------------------

std::string directory_identity(const std::string& path) {
  struct stat st{};
  struct statfs fs{};
  if (::stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return {};
  std::uint64_t fsid = 0;
  // The id is an opaque struct, so its bytes are copied, and never more than either side holds.
  if (::statfs(path.c_str(), &fs) == 0) std::memcpy(&fsid, &fs.f_fsid, std::min(sizeof fsid, sizeof fs.f_fsid));
  // A file system without an id of its own (some virtual ones) is told apart by its device number.
  if (fsid == 0) fsid = static_cast<std::uint64_t>(st.st_dev);
  char text[40];
  std::snprintf(text, sizeof text, "%016llx%016llx", static_cast<unsigned long long>(fsid),
                static_cast<unsigned long long>(st.st_ino));
  return text;
}

// Describes a possible destination without throwing: each outcome is told by "availability". The
// early returns leave availableBytes null and give no identity.
Json inspect_save_folder(const std::string& path) {
  Json out = {{"path", path}, {"availableBytes", nullptr}};
  if (path.empty() || path.front() != '/') {
    out["availability"] = "invalid";
    return out;
  }
  char resolved[PATH_MAX];
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) {
    // errno is read straight after the failed call. Denied access is kept apart from a missing
    // folder because the folder may well exist.
    out["availability"] = errno == EACCES ? "denied" : "missing";
    return out;
  }
  if (!S_ISDIR(st.st_mode)) {
    out["availability"] = "not-a-folder";
    return out;
  }
  if (::realpath(path.c_str(), resolved)) out["resolvedPath"] = std::string(resolved);
  out["directoryIdentity"] = directory_identity(path);
  struct statvfs vfs{};
  if (::statvfs(path.c_str(), &vfs) == 0)
    out["availableBytes"] = static_cast<std::int64_t>(vfs.f_bavail) * static_cast<std::int64_t>(vfs.f_frsize);
  // Creating files in a folder needs both write and search permission, so one without the other
  // counts as read-only.
  out["availability"] = ::access(path.c_str(), W_OK | X_OK) == 0 ? "available" : "read-only";
  return out;
}

}  // namespace organize
