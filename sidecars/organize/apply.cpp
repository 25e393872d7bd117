#include "organize/apply.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <map>
#include <set>

#include "common/app_data.hpp"
#include "organize/catalog.hpp"

namespace organize {

using sidecar::CommandError;
using sidecar::Json;
namespace fs = std::filesystem;

namespace {

constexpr const char* kJournalMark = "vorn-apply-journal";

std::int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

bool lexists(const std::string& path) {
  struct stat st{};
  return ::lstat(path.c_str(), &st) == 0;
}

void sync_folder(const fs::path& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

// rename() that never replaces what stands at `to`; false with errno set.
bool move_no_replace(const std::string& from, const std::string& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return true;
  if (errno != EINVAL && errno != ENOSYS) return false;
  if (lexists(to)) {  // a file system without the flag: check, then move
    errno = EEXIST;
    return false;
  }
  return ::rename(from.c_str(), to.c_str()) == 0;
}

// An append-only journal of JSON lines; each line reaches the disk before append() returns.
class Journal {
 public:
  explicit Journal(const fs::path& file) : file_(file) {
    std::error_code ec;
    fs::create_directories(file.parent_path(), ec);
    fd_ = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_APPEND | O_CLOEXEC, 0600);
    if (fd_ < 0) throw CommandError{"The undo journal could not be created (" + file.string() + "): " + std::strerror(errno)};
    sync_folder(file.parent_path());
  }
  ~Journal() {
    if (fd_ >= 0) ::close(fd_);
  }
  void append(const Json& entry) {
    std::string line = sidecar::dump(entry) + "\n";
    std::size_t done = 0;
    while (done < line.size()) {
      ssize_t n = ::write(fd_, line.data() + done, line.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) throw CommandError{"The undo journal could not be written: " + std::string(std::strerror(errno))};
      done += static_cast<std::size_t>(n);
    }
    if (::fdatasync(fd_) != 0) throw CommandError{"The undo journal could not be saved: " + std::string(std::strerror(errno))};
  }
  const fs::path& file() const { return file_; }

 private:
  fs::path file_;
  int fd_ = -1;
};

fs::path journal_file(const std::optional<std::string>& base, const char* kind) {
  fs::path dir;
  if (base && !base->empty()) {
    if ((*base)[0] != '/') throw CommandError{"Invalid payload: \"journalBaseDir\" must be an absolute path."};
    dir = *base;
  } else {
    auto data = sidecar::app_data_dir();
    if (!data) throw CommandError{"The application data folder is not available (HOME is not set)."};
    dir = *data / "catalog" / "journals";
  }
  return dir / (std::string(kind) + "-" + std::to_string(now_ms()) + "-" + std::to_string(::getpid()) + ".jsonl");
}

// `name` in `dir`, or "name (2).ext", "name (3).ext"... for the first that does not exist.
std::string free_name(const fs::path& dir, const std::string& name) {
  fs::path candidate = dir / name;
  std::string stem = fs::path(name).stem().string(), ext = fs::path(name).extension().string();
  for (int n = 2; lexists(candidate.string()); ++n) candidate = dir / (stem + " (" + std::to_string(n) + ")" + ext);
  return candidate.string();
}

std::string percent_encode(const std::string& path) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : path) {
    if (std::isalnum(c) || c == '/' || c == '-' || c == '_' || c == '.' || c == '~') out += static_cast<char>(c);
    else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

// The top of the volume holding `path`: the last parent on the same device.
fs::path volume_top(const fs::path& path) {
  struct stat st{};
  if (::stat(path.parent_path().c_str(), &st) != 0) return "/";
  fs::path top = path.parent_path();
  while (top.has_parent_path() && top != top.root_path()) {
    struct stat up{};
    if (::stat(top.parent_path().c_str(), &up) != 0 || up.st_dev != st.st_dev) break;
    top = top.parent_path();
  }
  return top;
}

// Creates `info` exclusively with the trash record; false when the name is taken.
bool write_trash_info(const std::string& info, const std::string& original) {
  int fd = ::open(info.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  char when[32];
  std::time_t t = std::time(nullptr);
  std::tm local{};
  ::localtime_r(&t, &local);
  std::strftime(when, sizeof when, "%Y-%m-%dT%H:%M:%S", &local);
  std::string text = "[Trash Info]\nPath=" + percent_encode(original) + "\nDeletionDate=" + when + "\n";
  bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) && ::fsync(fd) == 0;
  ::close(fd);
  if (!ok) ::unlink(info.c_str());
  return ok;
}

// Reserves a name in `trash` (files/ and info/) for `path`, writing its .trashinfo; nothing when the
// trash cannot be made or lies on another volume (a move there would be a copy).
std::optional<Trashed> reserve_in(const fs::path& trash, const std::string& path, dev_t device) {
  std::error_code ec;
  fs::create_directories(trash / "files", ec);
  fs::create_directories(trash / "info", ec);
  struct stat st{};
  if (ec || ::stat((trash / "files").c_str(), &st) != 0 || st.st_dev != device) return std::nullopt;
  std::string name = fs::path(path).filename().string();
  std::string stem = fs::path(name).stem().string(), ext = fs::path(name).extension().string();
  for (int n = 1; n < 100000; ++n) {
    std::string candidate = n == 1 ? name : stem + "." + std::to_string(n) + ext;
    std::string info = (trash / "info" / (candidate + ".trashinfo")).string();
    std::string file = (trash / "files" / candidate).string();
    if (lexists(file)) continue;
    if (write_trash_info(info, path)) return Trashed{file, info};
    if (errno != EEXIST) return std::nullopt;
  }
  return std::nullopt;
}

// The identity of the file a path names (following a link), or nothing when it cannot be read.
std::optional<std::pair<dev_t, ino_t>> identity(const std::string& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return std::make_pair(st.st_dev, st.st_ino);
}

}  // namespace

Trashed reserve_trash(const std::string& path) {
  struct stat own{};
  if (::lstat(path.c_str(), &own) != 0) throw CommandError{"Not found: " + path};
  std::vector<fs::path> trashes;
  if (auto data_home = sidecar::app_data_dir()) trashes.push_back(data_home->parent_path() / "Trash");
  trashes.push_back(volume_top(path) / (".Trash-" + std::to_string(::getuid())));
  for (const auto& trash : trashes)
    if (auto slot = reserve_in(trash, path, own.st_dev)) return *slot;
  throw CommandError{"Could not move " + path + " to the trash: no trash on its volume can be used."};
}

Json apply_dedupe(const Json& payload, Catalog& catalog, sidecar::CommandContext& ctx) {
  if (!payload.is_object() || !payload.contains("actions") || !payload["actions"].is_array())
    throw CommandError{"Invalid payload: \"actions\" must be a list."};
  std::map<std::string, std::vector<std::string>> clusters;
  if (payload.contains("clusters") && payload["clusters"].is_array())
    for (const auto& c : payload["clusters"]) {
      if (!c.is_object() || !c.contains("id") || !c.contains("memberPaths")) continue;
      std::string id = c["id"].is_string() ? c["id"].get<std::string>() : c["id"].dump();
      clusters[id] = sidecar::string_list(c, "memberPaths", true);
    }
  Journal journal(journal_file(sidecar::optional_string(payload, "journalBaseDir"), "dedupe"));
  journal.append({{"journal", kJournalMark}, {"kind", "apply_dedupe"}, {"createdAt", now_ms()}});
  std::int64_t applied = 0, failed = 0, skipped = 0, irreversible = 0;
  std::vector<std::string> errors, gone;
  for (const auto& action : payload["actions"]) {
    if (ctx.cancelled()) break;
    std::string type = action.is_object() ? action.value("type", "") : "";
    std::string id = !action.is_object() || !action.contains("clusterId") ? ""
                     : action["clusterId"].is_string() ? action["clusterId"].get<std::string>() : action["clusterId"].dump();
    if (type == "skip") {
      ++skipped;
      continue;
    }
    auto cluster = clusters.find(id);
    std::string keep = action.is_object() ? action.value("keepPath", "") : "";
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
    std::string dest_dir = type == "move-others" ? action.value("destDir", "") : "";
    if (type == "move-others" && (dest_dir.empty() || dest_dir[0] != '/')) {
      failed += static_cast<std::int64_t>(members.size()) - 1;
      errors.push_back("Choose an absolute folder to move the copies to.");
      continue;
    }
    // The keeper is read now: a copy is removed only when its content is still the keeper's.
    auto keep_id = identity(keep);
    auto keep_hash = keep_id ? full_hash(keep, &ctx.cancel_token()) : std::nullopt;
    if (!keep_hash) {
      failed += static_cast<std::int64_t>(members.size()) - 1;
      errors.push_back("Could not read the file to keep: " + keep);
      continue;
    }
    for (const auto& member : members) {
      if (member == keep || ctx.cancelled()) continue;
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
      if (full_hash(member, &ctx.cancel_token()) != keep_hash) {
        ++skipped;
        errors.push_back("Changed since it was found, left as it is: " + member);
        continue;
      }
      try {
        if (type == "delete-others") {
          journal.append({{"op", "delete"}, {"from", member}});
          if (::unlink(member.c_str()) != 0) throw CommandError{"Could not delete " + member + ": " + std::strerror(errno)};
          ++irreversible;
        } else if (type == "recycle-others") {
          auto t = reserve_trash(member);
          journal.append({{"op", "move"}, {"from", member}, {"to", t.file}, {"info", t.info}});
          if (!move_no_replace(member, t.file)) {
            int why = errno;
            ::unlink(t.info.c_str());
            throw CommandError{"Could not move " + member + " to the trash: " + std::strerror(why)};
          }
        } else {
          std::error_code ec;
          fs::create_directories(dest_dir, ec);
          std::string to = free_name(dest_dir, fs::path(member).filename().string());
          journal.append({{"op", "move"}, {"from", member}, {"to", to}});
          if (!move_no_replace(member, to))
            throw CommandError{"Could not move " + member + ": " + std::strerror(errno)};
        }
        ++applied;
        gone.push_back(member);
      } catch (const CommandError& e) {
        ++failed;
        errors.push_back(e.message);
      }
    }
  }
  catalog.forget_paths(gone);
  Json answer = {{"applied", applied}, {"failed", failed}, {"skipped", skipped},
                 {"undoJournalPath", journal.file().string()}, {"irreversibleCount", irreversible}};
  if (!errors.empty()) answer["recoveryErrors"] = errors;
  return answer;
}

Json revert_apply_journal(const std::string& journal_path) {
  if (journal_path.empty() || journal_path[0] != '/') throw CommandError{"Invalid payload: \"journalPath\" must be an absolute path."};
  std::ifstream in(journal_path);
  if (!in) throw CommandError{"Could not read the undo journal: " + journal_path};
  std::string line;
  std::vector<Json> moves;
  bool ours = false;
  std::int64_t skipped = 0;
  for (bool first = true; std::getline(in, line); first = false) {
    Json entry = Json::parse(line, nullptr, false);
    if (first) {
      ours = entry.is_object() && entry.value("journal", "") == kJournalMark;
      if (!ours) break;
      continue;
    }
    // A line cut short by a crash is the last one and was never acted on.
    if (!entry.is_object()) continue;
    std::string op = entry.value("op", "");
    if (op == "move" && entry["from"].is_string() && entry["to"].is_string()) moves.push_back(entry);
    else if (op == "delete") ++skipped;  // permanent: nothing to bring back
  }
  if (!ours) throw CommandError{"This file is not an undo journal: " + journal_path};
  std::int64_t reverted = 0, failed = 0;
  std::vector<std::string> errors;
  // Newest first, so a name used twice is put back in order.
  for (auto it = moves.rbegin(); it != moves.rend(); ++it) {
    std::string from = (*it)["from"], to = (*it)["to"];
    bool at_new = lexists(to), at_old = lexists(from);
    if (at_old && !at_new) {
      ++skipped;  // never moved, or already put back
      continue;
    }
    if (!at_new) {
      ++failed;
      errors.push_back("Missing from both places: " + from);
      continue;
    }
    if (at_old) {
      ++failed;
      errors.push_back("A file now stands where " + to + " came from; both were left as they are: " + from);
      continue;
    }
    std::error_code ec;
    fs::create_directories(fs::path(from).parent_path(), ec);
    if (!move_no_replace(to, from)) {
      ++failed;
      errors.push_back("Could not move " + to + " back: " + std::strerror(errno));
      continue;
    }
    if (it->contains("info") && (*it)["info"].is_string()) ::unlink((*it)["info"].get<std::string>().c_str());
    ++reverted;
  }
  return {{"reverted", reverted}, {"failed", failed}, {"skipped", skipped}, {"remaining", failed}, {"errors", errors}};
}

}  // namespace organize
