#include "organize/archive_pulls.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <thread>

#include "common/app_data.hpp"
#include "common/wall_clock.hpp"
#include "common/sqlite.hpp"
#include "host/file_handle.hpp"

namespace organize::archive {

namespace fs = std::filesystem;
using sidecar::CommandError;
using sidecar::Json;
using Stmt = sidecar::sql::Statement;

namespace {

constexpr int kMaxTransientTries = 5;    // failures in a row without an answer before the pull asks for attention
constexpr int kMaxChecksumTries = 2;     // downloads of one file whose bytes did not match
constexpr std::int64_t kMinWaitMs = 1000;
constexpr std::int64_t kMaxWaitMs = 3600 * 1000;
// The time one file's download may take: a floor, and the time its bytes need at this slowest rate
// counted as progress (a service that drips bytes keeps no pull open for ever).
constexpr std::uint64_t kSlowestBytesPerSecond = 64 * 1024;
constexpr std::int64_t kFileTimeFloorSeconds = 60;

std::chrono::seconds file_time_limit(std::uint64_t bytes) {
  std::int64_t floor = kFileTimeFloorSeconds;
  if (const char* env = std::getenv("VORN_PULL_FILE_TIME_FLOOR_SECONDS"); env && std::atoi(env) > 0) floor = std::atoi(env);
  return std::chrono::seconds(floor + static_cast<std::int64_t>(bytes / kSlowestBytesPerSecond));
}

using sidecar::now_ms;

std::string random_id() {
  std::random_device rd;
  static const char* digits = "0123456789abcdef";
  std::string id = "pull-";
  for (int i = 0; i < 16; ++i) id += digits[rd() & 15];
  return id;
}

// The folder's (device, inode), to tell that a path still names the folder the pull began with.
std::string folder_key(const fs::path& dir) {
  struct stat st{};
  if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return {};
  return std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
}

// A name or folder the service sent, as a path below the destination; nullopt when it could leave it
// (an absolute path, "..", a separator in the name) or is not a usable name.
std::optional<fs::path> safe_relative(const std::string& folder, const std::string& name) {
  if (name.empty() || name == "." || name == ".." || name.size() > 255 || name.find_first_of(std::string("/\\\0", 3)) != std::string::npos)
    return std::nullopt;
  fs::path rel;
  std::string segment;
  auto flush = [&]() -> bool {
    if (segment.empty() || segment == ".") {
      segment.clear();
      return true;
    }
    if (segment == ".." || segment.size() > 255) return false;
    rel /= segment;
    segment.clear();
    return true;
  };
  for (char c : folder) {
    if (c == '\0') return std::nullopt;
    if (c == '/' || c == '\\') {
      if (!flush()) return std::nullopt;
    } else {
      segment += c;
    }
  }
  if (!flush()) return std::nullopt;
  return rel / name;
}

// `name` with " (n)" before its extension.
std::string numbered(const std::string& name, int n) {
  auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return name + " (" + std::to_string(n) + ")";
  return name.substr(0, dot) + " (" + std::to_string(n) + ")" + name.substr(dot);
}

std::uint64_t size_of(const fs::path& p) {
  struct stat st{};
  return ::lstat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) ? static_cast<std::uint64_t>(st.st_size) : 0;
}

// The folder `rel` below the destination, made where missing and opened, one name at a time without
// following a link: a link standing in the destination ("linkdir -> elsewhere") would carry the files
// out of the folder the user chose. The destination itself is the user's choice and may be a link.
// -1 with `why` set when it cannot be.
int open_folder_below(const fs::path& destination, const fs::path& rel, std::string& why) {
  int fd = ::open(destination.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    why = "The folder " + destination.string() + " could not be opened: " + std::strerror(errno) + ".";
    return -1;
  }
  fs::path reached = destination;
  for (const auto& part : rel) {
    reached /= part;
    if (::mkdirat(fd, part.c_str(), 0755) != 0 && errno != EEXIST) {
      why = "The folder " + reached.string() + " could not be made: " + std::strerror(errno) + ".";
      ::close(fd);
      return -1;
    }
    int next = ::openat(fd, part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    int err = errno;
    ::close(fd);
    if (next < 0) {
      why = err == ELOOP || err == ENOTDIR
                ? reached.string() + " is a link or a file, not a folder; nothing is written through it. Move it away, then resume."
                : "The folder " + reached.string() + " could not be opened: " + std::strerror(err) + ".";
      return -1;
    }
    fd = next;
  }
  return fd;
}

struct PullFile {
  std::int64_t row = 0;
  std::string original_id, name, folder, sha256, state, error;
  std::uint64_t size = 0;
  std::int64_t tries = 0;
};

struct Runner {
  std::shared_ptr<sidecar::CancelToken> cancel;
  std::thread thread;
};

class Pulls {
 public:
  ~Pulls() { stop_all(); }

  void open() {
    std::lock_guard lock(mu_);
    if (db_) return;
    auto dir = sidecar::app_data_dir();
    if (!dir) throw CommandError{"The application data folder is not available (HOME is not set)."};
    db_ = std::make_unique<sidecar::sql::Database>(*dir / "catalog" / "archive.sqlite3", "Archive store");
    std::string why = db_->try_exec(
        "PRAGMA journal_mode=WAL;"
        "CREATE TABLE IF NOT EXISTS pulls(id TEXT PRIMARY KEY, server_url TEXT NOT NULL, collection_id TEXT NOT NULL,"
        " destination TEXT NOT NULL, directory_identity TEXT NOT NULL, folder_key TEXT NOT NULL, status TEXT NOT NULL,"
        " error TEXT, created_at INTEGER NOT NULL, updated_at INTEGER NOT NULL);"
        "CREATE TABLE IF NOT EXISTS pull_files(row INTEGER PRIMARY KEY, pull_id TEXT NOT NULL, original_id TEXT NOT NULL,"
        " name TEXT NOT NULL, folder TEXT NOT NULL, size INTEGER NOT NULL, sha256 TEXT NOT NULL, state TEXT NOT NULL,"
        " error TEXT, final_path TEXT, retry_at INTEGER NOT NULL DEFAULT 0, tries INTEGER NOT NULL DEFAULT 0,"
        " UNIQUE(pull_id, original_id));");
    if (!why.empty()) {
      db_.reset();
      throw CommandError{"The archive store could not be prepared: " + why};
    }
  }

  Json start(const Json& payload) {
    sidecar::Payload p(payload);
    std::string collection = p.text("collectionId");
    std::vector<std::string> ids = p.texts("originalIds", true);
    std::string destination = p.text("destinationPath");
    std::string identity = p.text("directoryIdentity");
    std::sort(ids.begin(), ids.end());
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    if (ids.empty()) p.refuse("originalIds", "a list of one or more original ids");
    fs::path dest(destination);
    if (!dest.is_absolute()) p.refuse("destinationPath", "an absolute folder path");
    std::string key = folder_key(dest);
    if (key.empty()) throw CommandError{"The folder " + destination + " is unavailable. Choose another one."};
    if (::access(dest.c_str(), W_OK) != 0) throw CommandError{"The folder " + destination + " cannot be written to. Choose another one."};

    Credential session = require_session();
    std::vector<Original> listed;
    try {
      listed = list_originals(session, collection);
    } catch (const ServiceFailure& f) {
      throw CommandError{f.message};
    }
    std::map<std::string, const Original*> by_id;
    for (const auto& o : listed) by_id[o.id] = &o;
    std::size_t missing = 0;
    for (const auto& id : ids) missing += by_id.count(id) == 0;
    if (missing) throw CommandError{std::to_string(missing) + " of the chosen files are no longer in this album. Refresh the list and choose again."};

    std::string id = random_id();
    std::int64_t now = now_ms();
    {
      std::lock_guard lock(mu_);
      need();
      db_->try_exec("BEGIN IMMEDIATE");
      try {
        Stmt(*db_, "INSERT INTO pulls(id, server_url, collection_id, destination, directory_identity, folder_key, status, error,"
                   " created_at, updated_at) VALUES(?,?,?,?,?,?,'running',NULL,?,?)")
            .bind(1, id).bind(2, session.server_url).bind(3, collection).bind(4, dest.string()).bind(5, identity)
            .bind(6, key).bind(7, now).bind(8, now).step();
        Stmt add(*db_, "INSERT INTO pull_files(pull_id, original_id, name, folder, size, sha256, state, error, tries) VALUES(?,?,?,?,?,?,?,?,?)");
        for (const auto& oid : ids) {
          const Original& o = *by_id[oid];
          std::string state = "pending", error;
          if (o.status != "ready") {
            state = "failed";
            error = "Quillan has not finished storing this file yet.";
          } else if (!safe_relative(o.folder_path, o.name)) {
            state = "failed";
            error = "Quillan gave this file a name that cannot be used in a folder.";
          } else if (o.sha256.size() != 64) {
            state = "failed";
            error = "Quillan gave no checksum for this file, so it cannot be checked.";
          }
          add.bind(1, id).bind(2, o.id).bind(3, o.name).bind(4, o.folder_path).bind(5, static_cast<std::int64_t>(o.size))
              .bind(6, o.sha256).bind(7, state).bind(8, error).bind(9, static_cast<std::int64_t>(state == "failed" ? -1 : 0));
          add.step();
          add.reset();
        }
        db_->try_exec("COMMIT");
      } catch (...) {
        db_->try_exec("ROLLBACK");
        throw;
      }
    }
    launch(id);
    return get(id);
  }

  // The pull's state. One the store holds as under way without a runner in this run (the engine was
  // closed meanwhile) goes on now; without a session for it, it is shown as waiting for a connection
  // (and goes on once the session is set).
  Json get(const std::string& id) {
    std::string status = status_of(id);
    if ((status == "running" || status == "waiting") && !live(id)) {
      auto s = session();
      if (s && !session_revoked() && s->server_url == row_of(id).server_url) {
        launch(id);
      } else {
        Json pull = read(id);
        pull["status"] = "attention";
        pull["error"] = s && session_revoked() ? kReconnectSentence : kNotConnectedSentence;
        return pull;
      }
    }
    return read(id);
  }

  Json read(const std::string& id) {
    std::lock_guard lock(mu_);
    need();
    Stmt s(*db_, "SELECT status, destination, error, collection_id FROM pulls WHERE id = ?");
    s.bind(1, id);
    if (!s.step()) throw CommandError{"No restore with this id is known."};
    Json pull = {{"id", id}, {"status", s.text(0)}, {"destinationRoot", s.text(1)},
                 {"error", s.is_null(2) || s.text(2).empty() ? Json() : Json(s.text(2))}, {"collectionId", s.text(3)}};
    Stmt c(*db_, "SELECT COUNT(*), SUM(state = 'verified'), SUM(state = 'waiting'), SUM(state = 'failed') FROM pull_files WHERE pull_id = ?");
    c.bind(1, id);
    c.step();
    pull["total"] = c.integer(0);
    pull["verified"] = c.integer(1);
    pull["waiting"] = c.integer(2);
    pull["failed"] = c.integer(3);
    return pull;
  }

  Json pause(const std::string& id) {
    status_of(id);  // an unknown id is refused
    // The runner ends first (it leaves the state as it was); a pull it finished meanwhile keeps its end.
    stop(id);
    std::string status = status_of(id);
    bool paused = status == "running" || status == "waiting";
    if (paused) set_status(id, "paused", "");
    return {{"paused", paused}};
  }

  Json resume(const std::string& id) {
    std::string status = status_of(id);
    if (status == "completed") return read(id);
    require_session();
    if (live(id)) return read(id);
    {
      std::lock_guard lock(mu_);
      // Files this computer failed to fetch or to check are tried again; those the service cannot give
      // (not stored yet, no usable name or checksum) stay failed.
      Stmt(*db_, "UPDATE pull_files SET state = 'pending', error = NULL, tries = 0 WHERE pull_id = ? AND state = 'failed'"
                 " AND tries >= 0").bind(1, id).step();
    }
    set_status(id, "running", "");
    launch(id);
    return get(id);
  }

  void resume_unfinished(const Credential& session) {
    std::vector<std::string> ids;
    {
      std::lock_guard lock(mu_);
      if (!db_) return;
      Stmt s(*db_, "SELECT id FROM pulls WHERE status IN ('running', 'waiting') AND server_url = ?");
      s.bind(1, session.server_url);
      while (s.step()) ids.push_back(s.text(0));
    }
    for (const auto& id : ids)
      if (!live(id)) launch(id);
  }

  void stop_all() {
    std::map<std::string, Runner> all;
    {
      std::lock_guard lock(runners_mu_);
      all.swap(runners_);
      finished_.clear();
    }
    for (auto& [id, r] : all) r.cancel->cancel("stopping");
    for (auto& [id, r] : all)
      if (r.thread.joinable()) r.thread.join();
  }

 private:
  void need() {
    if (!db_) throw CommandError{"The archive store is not open."};
  }

  bool live(const std::string& id) {
    std::lock_guard lock(runners_mu_);
    return runners_.count(id) && !finished_.count(id);
  }

  std::string status_of(const std::string& id) {
    std::lock_guard lock(mu_);
    need();
    Stmt s(*db_, "SELECT status FROM pulls WHERE id = ?");
    s.bind(1, id);
    if (!s.step()) throw CommandError{"No restore with this id is known."};
    return s.text(0);
  }

  void set_status(const std::string& id, const std::string& status, const std::string& error) {
    std::lock_guard lock(mu_);
    Stmt s(*db_, "UPDATE pulls SET status = ?, error = ?, updated_at = ? WHERE id = ?");
    s.bind(1, status);
    if (error.empty()) s.bind_null(2);
    else s.bind(2, error);
    s.bind(3, now_ms()).bind(4, id).step();
  }

  // Ends the runner of a pull and waits for it.
  void stop(const std::string& id) {
    Runner r;
    {
      std::lock_guard lock(runners_mu_);
      auto it = runners_.find(id);
      if (it == runners_.end()) return;
      r = std::move(it->second);
      runners_.erase(it);
      finished_.erase(id);
    }
    r.cancel->cancel("paused");
    if (r.thread.joinable()) r.thread.join();
  }

  // Starts the pull's runner unless one is at work; a runner that ended is joined (it no longer needs
  // the lock) and replaced.
  void launch(const std::string& id) {
    auto token = std::make_shared<sidecar::CancelToken>();
    std::lock_guard lock(runners_mu_);
    if (auto it = runners_.find(id); it != runners_.end()) {
      if (!finished_.count(id)) return;
      if (it->second.thread.joinable()) it->second.thread.join();
      runners_.erase(it);
    }
    finished_.erase(id);
    Runner& r = runners_[id];
    r.cancel = token;
    r.thread = std::thread([this, id, token] {
      try {
        run(id, *token);
      } catch (const CommandError& e) {
        if (!token->cancelled()) set_status(id, "attention", e.message);
      } catch (const std::exception& e) {
        if (!token->cancelled()) set_status(id, "attention", std::string("The restore stopped: ") + e.what());
      }
      std::lock_guard lock(runners_mu_);
      finished_.insert(id);
    });
  }

  struct PullRow {
    fs::path destination;
    std::string key, server_url;
  };

  PullRow row_of(const std::string& id) {
    std::lock_guard lock(mu_);
    Stmt s(*db_, "SELECT destination, folder_key, server_url FROM pulls WHERE id = ?");
    s.bind(1, id);
    if (!s.step()) throw CommandError{"No restore with this id is known."};
    return {s.text(0), s.text(1), s.text(2)};
  }

  // The next file to fetch: a pending one, else a waiting one whose time came. `next_wait` is the
  // earliest time a waiting file may be asked for again (0 when none waits).
  std::optional<PullFile> next_file(const std::string& id, std::int64_t& next_wait) {
    std::lock_guard lock(mu_);
    next_wait = 0;
    Stmt s(*db_, "SELECT row, original_id, name, folder, size, sha256, state, tries, retry_at FROM pull_files"
                 " WHERE pull_id = ? AND state IN ('pending', 'waiting') ORDER BY state = 'waiting', retry_at, row");
    s.bind(1, id);
    std::int64_t now = now_ms();
    while (s.step()) {
      std::int64_t retry_at = s.integer(8);
      if (s.text(6) == "waiting" && retry_at > now) {
        if (next_wait == 0 || retry_at < next_wait) next_wait = retry_at;
        continue;
      }
      return PullFile{s.integer(0), s.text(1), s.text(2), s.text(3), s.text(5), s.text(6), {}, static_cast<std::uint64_t>(s.integer(4)), s.integer(7)};
    }
    return std::nullopt;
  }

  void set_file(std::int64_t row, const std::string& state, const std::string& error, const std::string& final_path = {},
                std::int64_t retry_at = 0, std::int64_t tries = -1) {
    std::lock_guard lock(mu_);
    Stmt s(*db_, "UPDATE pull_files SET state = ?, error = ?, final_path = COALESCE(?, final_path), retry_at = ?,"
                 " tries = CASE WHEN ? < 0 THEN tries ELSE ? END WHERE row = ?");
    s.bind(1, state);
    if (error.empty()) s.bind_null(2);
    else s.bind(2, error);
    if (final_path.empty()) s.bind_null(3);
    else s.bind(3, final_path);
    s.bind(4, retry_at).bind(5, tries).bind(6, tries).bind(7, row).step();
  }

  std::int64_t count_failed(const std::string& id) {
    std::lock_guard lock(mu_);
    Stmt s(*db_, "SELECT COUNT(*) FROM pull_files WHERE pull_id = ? AND state = 'failed'");
    s.bind(1, id);
    s.step();
    return s.integer(0);
  }

  // The pull's work, on its own thread, until it is done, needs the user, or is stopped.
  void run(const std::string& id, const sidecar::CancelToken& cancel) {
    PullRow pull = row_of(id);
    int transient = 0;
    while (!cancel.cancelled()) {
      auto session = archive::session();
      if (!session || session->server_url != pull.server_url) {
        set_status(id, "attention", kNotConnectedSentence);
        return;
      }
      if (session_revoked()) {
        set_status(id, "attention", kReconnectSentence);
        return;
      }
      if (folder_key(pull.destination) != pull.key) {
        set_status(id, "attention", "The folder " + pull.destination.string() + " is not available. Connect it again, then resume.");
        return;
      }
      std::int64_t next_wait = 0;
      auto file = next_file(id, next_wait);
      if (!file) {
        if (next_wait > 0) {
          set_status(id, "waiting", "");
          cancel.wait_for(static_cast<int>(std::clamp<std::int64_t>(next_wait - now_ms(), 50, kMaxWaitMs)));
          continue;
        }
        std::int64_t failed = count_failed(id);
        if (failed == 0) set_status(id, "completed", "");
        else set_status(id, "attention", failed == 1 ? "One file could not be brought back; resume to try it again."
                                                                        : "Some files could not be brought back; resume to try them again.");
        return;
      }
      set_status(id, "running", "");
      try {
        fetch(id, pull, *session, *file, cancel);
        transient = 0;
      } catch (const ServiceFailure& f) {
        if (f.cancelled || cancel.cancelled()) return;
        if (f.revoked) {
          set_status(id, "attention", kReconnectSentence);
          return;
        }
        if (!f.transient) {
          set_file(file->row, "failed", f.message);
          continue;
        }
        if (++transient >= kMaxTransientTries) {
          set_status(id, "attention", f.message + " Resume to try again.");
          return;
        }
        cancel.wait_for(1000 << std::min(transient, 5));
      }
    }
  }

  // Fetches one file into place. Throws ServiceFailure for what concerns the service; a failure of this
  // computer (a full disk, a refused write) marks the file failed.
  void fetch(const std::string& id, const PullRow& pull, const Credential& session, const PullFile& f, const sidecar::CancelToken& cancel) {
    fs::path rel = *safe_relative(f.folder, f.name);
    fs::path dir = (pull.destination / rel).parent_path();
    std::string why;
    host::FileHandle folder(open_folder_below(pull.destination, rel.parent_path(), why));
    if (folder.get() < 0) return set_file(f.row, "failed", why);
    const std::string temp_name = ".vorn-pull-" + id + "-" + std::to_string(f.row) + ".part";
    const fs::path temp = dir / temp_name;
    auto remove_temp = [&] { ::unlinkat(folder.get(), temp_name.c_str(), 0); };

    struct stat part{};
    std::uint64_t have = ::fstatat(folder.get(), temp_name.c_str(), &part, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(part.st_mode)
                             ? static_cast<std::uint64_t>(part.st_size) : 0;
    if (have > f.size) have = 0;
    host::FileHandle out(::openat(folder.get(), temp_name.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644));
    const int fd = out.get();
    if (fd < 0) return set_file(f.row, "failed", "The file could not be written in " + dir.string() + ": " + std::strerror(errno) + ".");
    if (::ftruncate(fd, static_cast<off_t>(have)) != 0 || ::lseek(fd, static_cast<off_t>(have), SEEK_SET) < 0)
      return set_file(f.row, "failed", std::string("The file could not be written: ") + std::strerror(errno) + ".");

    std::string write_error;
    std::uint64_t written = have;  // bytes of the file in the part file
    bool over = false;             // the service sent more than it announced
    auto on_start = [&](bool whole) {
      if (whole && have > 0) {
        (void)::ftruncate(fd, 0);
        ::lseek(fd, 0, SEEK_SET);
        written = 0;
      }
    };
    auto sink = [&](const char* data, std::size_t n) {
      if (n > f.size - written) {
        over = true;
        return false;
      }
      if (int err = sidecar::write_all(fd, data, n)) {
        write_error = std::strerror(err);
        return false;
      }
      written += n;
      return true;
    };
    std::optional<std::int64_t> wait;
    const std::chrono::seconds limit = file_time_limit(f.size - have);
    const auto began = std::chrono::steady_clock::now();
    try {
      // A part file that already holds every byte (the engine stopped before it was checked) is only checked.
      if (have < f.size || f.size == 0) wait = download_original(session, f.original_id, have, on_start, sink, &cancel, limit);
    } catch (const ServiceFailure& failure) {
      if (!write_error.empty())
        return set_file(f.row, "failed", "The file could not be written in " + dir.string() + ": " + write_error + ".");
      if (over) {
        remove_temp();
        return set_file(f.row, "failed", "Quillan sent more than the " + std::to_string(f.size) +
                                             " bytes it announced for this file; the download was stopped and nothing was kept.");
      }
      // Too slow in all (not a lost connection): the bytes so far stay for a resume.
      if (!failure.cancelled && !cancel.cancelled() && std::chrono::steady_clock::now() - began >= limit)
        return set_file(f.row, "failed", "Quillan sent this file too slowly: it had not arrived after " + std::to_string(limit.count()) +
                                             " seconds. Resume to go on with it.");
      throw;
    }
    if (wait) {
      set_file(f.row, "waiting", "", {}, now_ms() + std::clamp(*wait, kMinWaitMs, kMaxWaitMs));
      return;
    }
    if (::fsync(fd) != 0) return set_file(f.row, "failed", std::string("The file could not be written: ") + std::strerror(errno) + ".");

    // The bytes on the disk, read again, must be the service's.
    auto sum = file_sha256(temp, &cancel);
    if (cancel.cancelled()) return;
    if (size_of(temp) != f.size || !sum || *sum != f.sha256) {
      remove_temp();
      if (f.tries + 1 < kMaxChecksumTries) return set_file(f.row, "pending", "", {}, 0, f.tries + 1);
      return set_file(f.row, "failed", "The bytes that came from Quillan do not match its checksum; the file was not saved.", {}, 0, f.tries + 1);
    }

    // Never over another file: an identical file already there counts; else the next free name.
    std::string target = f.name;
    for (int n = 1;; ++n) {
      if (::renameat2(folder.get(), temp_name.c_str(), folder.get(), target.c_str(), RENAME_NOREPLACE) == 0) break;
      if (errno != EEXIST) return set_file(f.row, "failed", "The file could not be put in place: " + std::string(std::strerror(errno)) + ".");
      if (size_of(dir / target) == f.size && file_sha256(dir / target, &cancel) == f.sha256) {
        remove_temp();
        break;
      }
      if (n > 999) return set_file(f.row, "failed", "Too many files of this name are already in " + dir.string() + ".");
      target = numbered(f.name, n);
    }
    ::fsync(folder.get());
    set_file(f.row, "verified", "", (dir / target).string());
  }

  std::mutex mu_;  // the store
  std::unique_ptr<sidecar::sql::Database> db_;
  std::mutex runners_mu_;
  std::map<std::string, Runner> runners_;
  std::set<std::string> finished_;
};

Pulls& pulls() {
  static Pulls instance;
  return instance;
}

}  // namespace

void open_pull_store() { pulls().open(); }
Json start_pull(const Json& payload) { return pulls().start(payload); }
Json get_pull(const std::string& id) { return pulls().get(id); }
Json pause_pull(const std::string& id) { return pulls().pause(id); }
Json resume_pull(const std::string& id) { return pulls().resume(id); }
void resume_unfinished_pulls(const Credential& session) { pulls().resume_unfinished(session); }

}  // namespace organize::archive
