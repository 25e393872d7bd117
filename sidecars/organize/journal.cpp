#include "organize/journal.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <set>
#include <algorithm>

#include "common/tag_file.hpp"
#include "common/app_data.hpp"
#include "common/verified_copy.hpp"
#include "organize/catalog.hpp"
#include "organize/path_tokens.hpp"

namespace organize {

using sidecar::CommandError;
using sidecar::Json;
namespace fs = std::filesystem;

namespace {

constexpr const char* kJournalMark = "vorn-apply-journal";

std::string why() { return std::strerror(errno); }

// rename() that never replaces what stands at `to`; false with errno set.
bool rename_no_replace(const std::string& from, const std::string& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return true;
  if (errno != EINVAL && errno != ENOSYS) return false;
  if (lexists(to)) {  // a file system without the flag: check, then move
    errno = EEXIST;
    return false;
  }
  return ::rename(from.c_str(), to.c_str()) == 0;
}

std::string text_of(const Json& entry, const char* key) {
  return entry.is_object() && entry.contains(key) && entry[key].is_string() ? entry[key].get<std::string>() : std::string();
}

std::optional<fs::path> journals_home() {
  auto data = sidecar::app_data_dir();
  if (!data) return std::nullopt;
  return *data / "catalog" / "journals";
}

bool process_alive(std::int64_t pid) { return pid > 0 && (::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM); }

// The applies that can be undone, one small file each ({journal, kind, createdAt, recovered?, undone?}),
// kept beside the journals of the application-data folder whatever folder a journal itself is in.
std::optional<fs::path> registry_home() {
  auto home = journals_home();
  if (!home) return std::nullopt;
  return *home / "applied";
}

Json read_json_file(const fs::path& path) {
  std::ifstream in(path);
  return sidecar::from_stored_text(std::string(std::istreambuf_iterator<char>(in), {}));
}

void register_apply(const std::string& name, const Json& entry) {
  auto dir = registry_home();
  if (!dir) return;
  if (auto failed = sidecar::write_file_durably(*dir / name, sidecar::stored_text(entry)))
    std::fprintf(stderr, "[vorn-organize-sidecar] the apply %s could not be listed for undo: %s\n", name.c_str(), failed->c_str());
}

// The folder of the copies a journal keeps for undo.
fs::path copies_of(const fs::path& journal) { return journal.parent_path() / (journal.stem().string() + ".files"); }

std::uintmax_t size_of_tree(const fs::path& path) {
  std::error_code ec;
  std::uintmax_t total = 0;
  if (fs::is_regular_file(path, ec)) return fs::file_size(path, ec);
  for (auto it = fs::recursive_directory_iterator(path, ec); !ec && it != fs::recursive_directory_iterator(); it.increment(ec))
    if (it->is_regular_file(ec)) total += it->file_size(ec);
  return total;
}

// Copies every byte of the file open at `in` (from its start) to the file open at `out` (from its
// start, cut to their length); false with a reason.
bool copy_bytes(int in, int out, std::uint64_t size_hint, const sidecar::CancelToken* cancel, std::string& reason) {
  sidecar::ReadBuffer buf(1 << 20, size_hint);
  off_t at = 0;
  for (;;) {
    if (cancel && cancel->cancelled()) {
      reason = "cancelled";
      return false;
    }
    ssize_t n = ::pread(in, buf.data(), buf.size(), at);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      reason = "read failed: " + why();
      return false;
    }
    if (n == 0) break;
    for (ssize_t done = 0; done < n;) {
      ssize_t w = ::pwrite(out, buf.data() + done, static_cast<std::size_t>(n - done), at + done);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) {
        reason = "write failed: " + why();
        return false;
      }
      done += w;
    }
    at += n;
  }
  if (::ftruncate(out, at) != 0) {
    reason = "write failed: " + why();
    return false;
  }
  return true;
}

// Copies the file open at `in` into the new file `to` with its mode and times, flushed to disk; false
// with a reason.
bool copy_fd_durably(int in, const std::string& to, const sidecar::CancelToken* cancel, std::string& reason) {
  struct stat st{};
  ::fstat(in, &st);
  int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, st.st_mode & 07777);
  if (out < 0) {
    reason = "could not write " + to + ": " + why();
    return false;
  }
  bool ok = copy_bytes(in, out, static_cast<std::uint64_t>(st.st_size), cancel, reason);
  if (ok) {
    timespec times[2] = {st.st_atim, st.st_mtim};
    ::futimens(out, times);
    if (::fsync(out) != 0) {
      reason = "could not be saved: " + why();
      ok = false;
    }
  }
  if (::close(out) != 0 && ok) {
    reason = "could not be saved: " + why();
    ok = false;
  }
  if (!ok) ::unlink(to.c_str());
  return ok;
}

// Copies `from` into the new file `to` with its mode and times, flushed to disk; false with a reason.
bool copy_durably(const std::string& from, const std::string& to, const sidecar::CancelToken* cancel, std::string& reason) {
  int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) {
    reason = "could not read it: " + why();
    return false;
  }
  bool ok = copy_fd_durably(in, to, cancel, reason);
  ::close(in);
  return ok;
}

// Writes the bytes of the file `from` over the content of the file open at `out`, in place (the file
// keeps its identity, and so every name it has), flushed to disk; with `times`, the file then has
// those of `from`. False with a reason.
bool write_over(const std::string& from, int out, bool times, std::string& reason) {
  int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) {
    reason = "could not read " + from + ": " + why();
    return false;
  }
  struct stat st{};
  ::fstat(in, &st);
  bool ok = copy_bytes(in, out, static_cast<std::uint64_t>(st.st_size), nullptr, reason);
  ::close(in);
  if (ok && times) {
    timespec t[2] = {st.st_atim, st.st_mtim};
    ::futimens(out, t);
  }
  if (ok && ::fsync(out) != 0) {
    reason = "could not be saved: " + why();
    ok = false;
  }
  return ok;
}

// The file `path` names, opened for writing in place: the very file a journal line recorded writing
// (its device and inode, where the line has them). Nothing, with a reason, when it is not.
std::optional<int> open_written(const Json& e, const std::string& path, std::string& reason) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) {
    reason = why();
    return std::nullopt;
  }
  struct stat st{};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) ||
      (e.contains("inode") && (e.value("device", std::uint64_t{0}) != static_cast<std::uint64_t>(st.st_dev) ||
                               e.value("inode", std::uint64_t{0}) != static_cast<std::uint64_t>(st.st_ino)))) {
    ::close(fd);
    reason = "it is no longer the file that was written";
    return std::nullopt;
  }
  return fd;
}

// Writes `from` (a copy a journal keeps, or its finished new file) into the file `path` names, in
// place, as a journal line recorded writing it. The reason when it could not.
std::optional<std::string> write_back(const Json& e, const std::string& path, const std::string& from, bool times) {
  std::string reason;
  auto fd = open_written(e, path, reason);
  if (!fd) return reason;
  bool ok = write_over(from, *fd, times, reason);
  ::close(*fd);
  if (!ok) return reason;
  return std::nullopt;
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


// The current values of the fields named in `fields` (an object field -> values).
Json current_tags(const std::string& path, const Json& fields) {
  auto now = sidecar::tags::read_tags(path).values;
  Json out = Json::object();
  for (const auto& [field, _] : fields.items()) out[field] = now.count(field) ? Json(now[field]) : Json::array();
  return out;
}

sidecar::tags::TagValues tag_values(const Json& fields) {
  sidecar::tags::TagValues values;
  for (const auto& [field, list] : fields.items()) values[field] = list.get<std::vector<std::string>>();
  return values;
}

// The mark beside a copy a journal keeps while an undo writes it back into its file: a write cut
// short leaves the file neither as it was nor as the apply left it, and the next undo goes on with it.
std::string restoring_mark(const std::string& copy) { return copy + ".restoring"; }

// Writes the original `copy` back into the file `path` names, in place (every other name of it keeps
// leading to it), with the original's times. The reason when it could not.
std::optional<std::string> restore_copy(const Json& e, const std::string& path, const std::string& copy) {
  const std::string mark = restoring_mark(copy);
  int m = ::open(mark.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  if (m < 0) return "could not mark " + copy + ": " + why();
  ::fsync(m);
  ::close(m);
  sidecar::sync_folder(fs::path(copy).parent_path());
  if (auto problem = write_back(e, path, copy, true)) return problem;
  ::unlink(mark.c_str());
  return std::nullopt;
}

// The entries of a journal after its header; throws when the file is not one.
std::vector<Json> read_journal(const std::string& journal_path, bool* ended = nullptr, Json* header = nullptr) {
  std::ifstream in(journal_path);
  if (!in) throw CommandError{"Could not read the undo journal: " + journal_path};
  std::string line;
  std::vector<Json> entries;
  bool ours = false;
  if (ended) *ended = false;
  for (bool first = true; std::getline(in, line); first = false) {
    Json entry = sidecar::from_stored_text(line);
    if (first) {
      ours = entry.is_object() && entry.value("journal", "") == kJournalMark;
      if (!ours) break;
      if (header) *header = entry;
      continue;
    }
    // A line cut short by a crash is the last one and was never acted on.
    if (!entry.is_object()) continue;
    if (entry.contains("end")) {
      if (ended) *ended = true;
      continue;
    }
    // A step that failed without changing anything is taken back by the line after it.
    if (entry.contains("void")) {
      if (!entries.empty()) entries.pop_back();
      continue;
    }
    entries.push_back(std::move(entry));
  }
  if (!ours) throw CommandError{"This file is not an undo journal: " + journal_path};
  return entries;
}

// Brings one step of an apply that died to a whole state; a sentence when something is left to look at.
std::optional<std::string> mend_step(const Json& e) {
  std::string op = text_of(e, "op");
  if (op == "move") {
    std::string from = text_of(e, "from"), to = text_of(e, "to"), temp = text_of(e, "temp"), info = text_of(e, "info");
    bool at_old = lexists(from), at_new = lexists(to);
    if (!temp.empty() && lexists(temp)) ::unlink(temp.c_str());  // a copy cut short
    if (at_old && !at_new) {
      if (!info.empty()) ::unlink(info.c_str());  // the trash record of a move that did not happen
      return std::nullopt;
    }
    if (at_old && at_new) {  // copied across file systems, the original not yet removed: finish
      if (full_hash(from) == full_hash(to) && ::unlink(from.c_str()) == 0) return std::nullopt;
      return "Both " + from + " and " + to + " exist; both were kept.";
    }
    if (!at_old && !at_new) return "Missing from both places: " + from;
    return std::nullopt;
  }
  if (op == "replace") {
    std::string path = text_of(e, "path"), temp = text_of(e, "temp"), backup = text_of(e, "backup");
    bool has_path = lexists(path), has_temp = lexists(temp), has_backup = lexists(backup);
    if (has_path && !has_backup) {  // not begun
      if (has_temp) ::unlink(temp.c_str());
      return std::nullopt;
    }
    if (!has_path && has_backup) {  // the original set aside, the new file not yet in place
      if (has_temp && rename_no_replace(temp, path)) return std::nullopt;
      if (rename_no_replace(backup, path)) return std::nullopt;
      return "Could not put " + path + " back from " + backup + ": " + why();
    }
    if (has_temp) ::unlink(temp.c_str());
    return std::nullopt;
  }
  if ((op == "swap" || op == "tags") && e.value("inPlace", false)) {
    // Written into the file itself: finished from the new file while it is there, else the original
    // is written back from its copy; a write cut short leaves neither whole.
    std::string path = text_of(e, "path"), temp = text_of(e, "temp"), copy = text_of(e, "copy");
    std::optional<std::string> problem;
    if (lexists(path) && full_hash(path) != text_of(e, "hash")) {
      if (!temp.empty() && lexists(temp) && full_hash(temp) == text_of(e, "hash")) problem = write_back(e, path, temp, false);
      else if (!copy.empty() && lexists(copy) && full_hash(path) != full_hash(copy)) problem = write_back(e, path, copy, true);
    }
    if (problem) return "Could not finish writing " + path + " (" + *problem + "); its original is kept at " + copy + ".";
    if (!temp.empty() && lexists(temp)) ::unlink(temp.c_str());
    return std::nullopt;
  }
  if (op == "create" || op == "swap") {  // a new file not yet in place: the original is as it was
    std::string temp = text_of(e, "temp");
    if (!temp.empty() && lexists(temp)) ::unlink(temp.c_str());
  }
  return std::nullopt;
}

std::atomic<int> g_temp_counter{0};

}  // namespace

bool lexists(const std::string& path) {
  struct stat st{};
  return ::lstat(path.c_str(), &st) == 0;
}

std::optional<sidecar::WalkedFile> regular_file(const std::string& path) {
  struct stat st{};
  if (path.empty() || path[0] != '/' || ::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return sidecar::WalkedFile{path, "", static_cast<std::uint64_t>(st.st_size),
                             static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec,
                             static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

std::string free_name(const fs::path& dir, const std::string& name) {
  fs::path candidate = dir / name;
  std::string stem = fs::path(name).stem().string(), ext = fs::path(name).extension().string();
  for (int n = 2; lexists(candidate.string()); ++n) candidate = dir / (stem + " (" + std::to_string(n) + ")" + ext);
  return candidate.string();
}

std::string temp_beside(const std::string& path) {
  fs::path p(path);
  return (p.parent_path() / ("." + p.filename().string() + ".vorn-" + std::to_string(::getpid()) + "-" +
                             std::to_string(++g_temp_counter) + ".part"))
      .string();
}

bool is_temp_name(const std::string& name) {
  return name.size() > 5 && name[0] == '.' && name.find(".vorn-") != std::string::npos &&
         name.compare(name.size() - 5, 5, ".part") == 0;
}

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

Journal::Journal(const std::optional<std::string>& base, const std::string& kind) {
  auto home = journals_home();
  fs::path dir;
  if (base && !base->empty()) {
    if ((*base)[0] != '/') throw CommandError{"Invalid payload: \"journalBaseDir\" must be an absolute path."};
    dir = *base;
  } else {
    if (!home) throw CommandError{"The application data folder is not available (HOME is not set)."};
    dir = *home;
  }
  std::error_code ec;
  fs::create_directories(dir, ec);
  std::string stamp = std::to_string(now_ms()) + "-" + std::to_string(::getpid()) + "-" + std::to_string(++g_temp_counter);
  file_ = dir / (kind + "-" + stamp + ".jsonl");
  fd_ = ::open(file_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_APPEND | O_CLOEXEC, 0600);
  if (fd_ < 0) throw CommandError{"The undo journal could not be created (" + file_.string() + "): " + why()};
  sidecar::sync_folder(dir);
  kind_ = kind;
  created_ = now_ms();
  append({{"journal", kJournalMark}, {"kind", kind}, {"createdAt", created_}});
  if (home) {
    marker_ = *home / "pending" / (stamp + ".json");
    auto failed = sidecar::write_file_durably(marker_, sidecar::stored_text(Json{{"journal", file_.string()}, {"pid", ::getpid()}}));
    if (failed) {
      ::close(fd_);
      throw CommandError{"The undo journal could not be registered: " + *failed};
    }
  }
}

Journal::~Journal() {
  try {
    append({{"end", true}});
  } catch (const CommandError&) {
  }
  ::close(fd_);
  if (!marker_.empty()) {
    // A journal with a change in it stays offered for undo, also to the next run.
    if (steps_ > 0) register_apply(marker_.filename().string(), {{"journal", file_.string()}, {"kind", kind_}, {"createdAt", created_}});
    ::unlink(marker_.c_str());
    sidecar::sync_folder(marker_.parent_path());
  }
}

void Journal::append(const Json& entry) {
  // Names that are not UTF-8 are kept as tokens, which read back as the very same bytes.
  std::string line = sidecar::stored_text(entry) + "\n";
  std::size_t done = 0;
  while (done < line.size()) {
    ssize_t n = ::write(fd_, line.data() + done, line.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) throw CommandError{"The undo journal could not be written: " + why()};
    done += static_cast<std::size_t>(n);
  }
  if (::fdatasync(fd_) != 0) throw CommandError{"The undo journal could not be saved: " + why()};
  if (entry.contains("op")) ++steps_;
}

void Journal::fail_step(const std::string& error) {
  try {
    append({{"void", true}});
    --steps_;
  } catch (const CommandError&) {
    // the step stays written; a revert finds nothing to do for it
  }
  throw CommandError{error};
}

void Journal::refuse_backup(const std::string& path) {
  if (!saved_) saved_ = SavedCopies::load();
  refuse_saved_copy(*saved_, path);
}

void Journal::move(const std::string& from, const std::string& to, const sidecar::CancelToken* cancel) {
  refuse_backup(from);
  struct stat st{};
  if (::lstat(from.c_str(), &st) != 0) throw CommandError{"Not found: " + from};
  if (lexists(to)) throw CommandError{"A file already stands at " + to + "; " + from + " was left where it is."};
  std::error_code ec;
  fs::create_directories(fs::path(to).parent_path(), ec);
  std::string temp = temp_beside(to);
  append({{"op", "move"}, {"from", from}, {"to", to}, {"temp", temp}});
  if (rename_no_replace(from, to)) {
    sidecar::sync_folder(fs::path(to).parent_path());
    return;
  }
  if (errno != EXDEV) fail_step("Could not move " + from + ": " + why());
  if (!S_ISREG(st.st_mode)) fail_step("Could not move " + from + " to another drive: it is not a plain file.");
  // Another file system: a full copy beside the destination, checked against the original, then
  // named, and only then the original removed.
  std::string reason;
  if (!copy_durably(from, temp, cancel, reason)) fail_step("Could not copy " + from + " to " + to + ": " + reason);
  auto a = full_hash(from, cancel), b = full_hash(temp, cancel);
  if (!a || a != b) {
    ::unlink(temp.c_str());
    fail_step("The copy of " + from + " at " + to + " did not match the original; the original was kept.");
  }
  if (!rename_no_replace(temp, to)) {
    int e = errno;
    ::unlink(temp.c_str());
    fail_step("Could not move " + from + " to " + to + ": " + std::strerror(e));
  }
  sidecar::sync_folder(fs::path(to).parent_path());
  if (::unlink(from.c_str()) != 0) throw CommandError{"Copied " + from + " to " + to + " but could not remove the original: " + why()};
  sidecar::sync_folder(fs::path(from).parent_path());
}

void Journal::recycle(const std::string& path) {
  refuse_backup(path);
  auto t = reserve_trash(path);
  append({{"op", "move"}, {"from", path}, {"to", t.file}, {"info", t.info}});
  if (!rename_no_replace(path, t.file)) {
    int e = errno;
    ::unlink(t.info.c_str());
    fail_step("Could not move " + path + " to the trash: " + std::strerror(e));
  }
}

void Journal::remove(const std::string& path) {
  refuse_backup(path);
  struct stat st{};
  const bool folder = ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
  append({{"op", "delete"}, {"from", path}});
  if ((folder ? ::rmdir(path.c_str()) : ::unlink(path.c_str())) != 0) fail_step("Could not delete " + path + ": " + why());
  sidecar::sync_folder(fs::path(path).parent_path());
}

void Journal::replace(const std::string& path, const std::string& temp, const std::string& backup) {
  refuse_backup(path);
  append({{"op", "replace"}, {"path", path}, {"temp", temp}, {"backup", backup}});
  if (!rename_no_replace(path, backup)) {
    int e = errno;
    ::unlink(temp.c_str());
    fail_step("Could not keep the original of " + path + " as " + backup + ": " + std::strerror(e));
  }
  if (!rename_no_replace(temp, path)) {
    int e = errno;
    const bool back = rename_no_replace(backup, path);
    ::unlink(temp.c_str());
    if (back) fail_step("Could not put the new " + path + " in place: " + std::strerror(e));
    throw CommandError{"Could not put the new " + path + " in place: " + std::strerror(e)};
  }
  sidecar::sync_folder(fs::path(path).parent_path());
}

std::string Journal::stage(int fd, const std::string& path) {
  fs::path dir = copies_of(file_);
  std::error_code ec;
  fs::create_directories(dir, ec);
  std::string staged = (dir / (std::to_string(++copies_) + ".new" + fs::path(path).extension().string())).string(), reason;
  if (!copy_fd_durably(fd, staged, nullptr, reason)) throw CommandError{"Could not make a working copy of " + path + ": " + reason};
  return staged;
}

void Journal::swap(const std::string& path, int fd, const std::string& temp, Json step) {
  try {
    refuse_backup(path);
  } catch (const CommandError&) {
    ::unlink(temp.c_str());
    throw;
  }
  auto hash = full_hash(temp);
  struct stat st{};
  if (!hash || ::fstat(fd, &st) != 0) {
    ::unlink(temp.c_str());
    throw CommandError{"Could not read the new file " + temp};
  }
  fs::path dir = copies_of(file_);
  std::error_code ec;
  fs::create_directories(dir, ec);
  std::string copy = (dir / (std::to_string(++copies_) + fs::path(path).extension().string())).string(), reason;
  if (!copy_fd_durably(fd, copy, nullptr, reason)) {
    ::unlink(temp.c_str());
    throw CommandError{"Could not keep a copy of " + path + " for undo: " + reason};
  }
  sidecar::sync_folder(dir);
  step["path"] = path;
  step["temp"] = temp;
  step["copy"] = copy;
  step["hash"] = *hash;
  step["inPlace"] = true;
  step["device"] = static_cast<std::uint64_t>(st.st_dev);
  step["inode"] = static_cast<std::uint64_t>(st.st_ino);
  append(step);
  if (!write_over(temp, fd, false, reason)) {
    // The original is written back; where even that fails, the line stays for the undo and the next start.
    std::string again;
    if (write_over(copy, fd, true, again)) {
      ::unlink(temp.c_str());
      fail_step("Could not write the new " + path + ": " + reason);
    }
    throw CommandError{"Could not write the new " + path + " (" + reason + "); its original is kept at " + copy + "."};
  }
  ::unlink(temp.c_str());
}

void Journal::create(const std::string& path, const std::string& temp) {
  auto hash = full_hash(temp);
  if (!hash) {
    ::unlink(temp.c_str());
    throw CommandError{"Could not read the new file " + temp};
  }
  append({{"op", "create"}, {"path", path}, {"temp", temp}, {"hash", *hash}});
  if (!rename_no_replace(temp, path)) {
    int e = errno;
    ::unlink(temp.c_str());
    fail_step("Could not write " + path + ": " + std::strerror(e));
  }
  sidecar::sync_folder(fs::path(path).parent_path());
}

Json revert_apply_journal(const std::string& journal_path, JournalTouch* touched) {
  if (journal_path.empty() || journal_path[0] != '/') throw CommandError{"Invalid payload: \"journalPath\" must be an absolute path."};
  auto entries = read_journal(journal_path);
  if (touched)
    for (const auto& e : entries) {
      for (const char* key : {"from", "to", "path"})
        if (!text_of(e, key).empty()) touched->paths.push_back(text_of(e, key));
      if (text_of(e, "op") == "move") touched->moves.emplace_back(text_of(e, "from"), text_of(e, "to"));
    }
  std::int64_t reverted = 0, failed = 0, skipped = 0;
  std::vector<std::string> errors;
  auto fail = [&](const std::string& text) {
    ++failed;
    errors.push_back(text);
  };
  // Newest first, so a name used twice is put back in order.
  for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
    const Json& e = *it;
    std::string op = text_of(e, "op");
    if (op == "move") {
      std::string from = text_of(e, "from"), to = text_of(e, "to");
      bool at_new = lexists(to), at_old = lexists(from);
      if (at_old && !at_new) {
        ++skipped;  // never moved, or already put back
        continue;
      }
      if (!at_new) {
        fail("Missing from both places: " + from);
        continue;
      }
      if (at_old) {
        fail("A file now stands where " + to + " came from; both were left as they are: " + from);
        continue;
      }
      std::error_code ec;
      fs::create_directories(fs::path(from).parent_path(), ec);
      if (rename_no_replace(to, from)) {
        sidecar::sync_folder(fs::path(from).parent_path());
      } else if (errno == EXDEV) {
        std::string reason, temp = temp_beside(from);
        if (!copy_durably(to, temp, nullptr, reason) || full_hash(to) != full_hash(temp) || !rename_no_replace(temp, from)) {
          ::unlink(temp.c_str());
          fail("Could not move " + to + " back: " + (reason.empty() ? why() : reason));
          continue;
        }
        ::unlink(to.c_str());
      } else {
        fail("Could not move " + to + " back: " + why());
        continue;
      }
      if (!text_of(e, "info").empty()) ::unlink(text_of(e, "info").c_str());
      ++reverted;
    } else if (op == "delete") {
      ++skipped;  // permanent: nothing to bring back
    } else if (op == "replace") {
      std::string path = text_of(e, "path"), backup = text_of(e, "backup");
      if (!lexists(backup)) {
        ++skipped;
        continue;
      }
      if (::rename(backup.c_str(), path.c_str()) != 0) {
        fail("Could not put the original " + path + " back: " + why());
        continue;
      }
      sidecar::sync_folder(fs::path(path).parent_path());
      ++reverted;
    } else if (op == "swap") {
      std::string path = text_of(e, "path"), copy = text_of(e, "copy");
      const bool resumed = !copy.empty() && lexists(restoring_mark(copy));  // an undo cut short writing it back
      if (copy.empty() || !lexists(copy) || (!resumed && full_hash(path) == full_hash(copy))) {
        ++skipped;  // never swapped, or already put back
        continue;
      }
      if (!resumed && full_hash(path) != text_of(e, "hash")) {
        fail("Changed since it was written, left as it is: " + path);
        continue;
      }
      if (auto problem = restore_copy(e, path, copy)) {
        fail("Could not put the original " + path + " back: " + *problem);
        continue;
      }
      ++reverted;
    } else if (op == "create") {
      std::string path = text_of(e, "path");
      if (!lexists(path)) {
        ++skipped;
        continue;
      }
      if (full_hash(path) != text_of(e, "hash")) {
        fail("Changed since it was written, left as it is: " + path);
        continue;
      }
      if (::unlink(path.c_str()) != 0) {
        fail("Could not remove " + path + ": " + why());
        continue;
      }
      ++reverted;
    } else if (op == "tags") {
      std::string path = text_of(e, "path");
      try {
        if (!e["after"].is_object() || !e["before"].is_object()) throw sidecar::tags::TagError{"damaged journal line"};
        std::string copy = text_of(e, "copy");
        const bool resumed = !copy.empty() && lexists(restoring_mark(copy));  // an undo cut short writing it back
        Json now = resumed ? e["after"] : current_tags(path, e["after"]);
        if (now == e["before"]) {
          ++skipped;
          continue;
        }
        if (now != e["after"]) {
          fail("Tags changed since they were written, left as they are: " + path);
          continue;
        }
        if (!copy.empty() && lexists(copy)) {  // the very bytes it had, written back into the file itself
          if (auto problem = restore_copy(e, path, copy)) {
            fail("Could not restore " + path + ": " + *problem);
            continue;
          }
        } else {
          sidecar::tags::apply_tag_changes(path, tag_values(e["before"]));
        }
        ++reverted;
      } catch (const sidecar::tags::TagError& t) {
        fail("Could not restore the tags of " + path + ": " + t.message);
      }
    }
  }
  // Undone in full: no longer offered, and the copies kept for it are not needed any more.
  if (failed == 0) {
    std::error_code ec;
    fs::remove_all(copies_of(journal_path), ec);
    if (auto dir = registry_home())
      for (const auto& item : fs::directory_iterator(*dir, ec)) {
        Json entry = read_json_file(item.path());
        if (text_of(entry, "journal") != journal_path || entry.value("undone", false)) continue;
        entry["undone"] = true;
        register_apply(item.path().filename().string(), entry);
      }
  }
  return {{"reverted", reverted}, {"failed", failed}, {"skipped", skipped}, {"remaining", failed}, {"errors", errors}};
}

Json list_undo_journals(const std::string& kind) {
  Json out = Json::array();
  auto dir = registry_home();
  std::error_code ec;
  if (!dir || !fs::is_directory(*dir, ec)) return out;
  for (const auto& item : fs::directory_iterator(*dir, ec)) {
    Json entry = read_json_file(item.path());
    std::string journal = text_of(entry, "journal");
    if (journal.empty() || entry.value("undone", false) || (!kind.empty() && text_of(entry, "kind") != kind)) continue;
    try {
      auto steps = read_journal(journal);
      std::int64_t deleted = 0;
      for (const auto& e : steps) deleted += text_of(e, "op") == "delete";
      out.push_back({{"journalPath", journal},
                     {"kind", text_of(entry, "kind")},
                     {"createdAt", entry.value("createdAt", std::int64_t{0})},
                     {"changes", steps.size()},
                     {"irreversibleCount", deleted},
                     {"recovered", entry.value("recovered", false)}});
    } catch (const CommandError&) {
      // the journal has gone: nothing to offer
    }
  }
  std::sort(out.begin(), out.end(), [](const Json& a, const Json& b) { return a["createdAt"].get<std::int64_t>() > b["createdAt"].get<std::int64_t>(); });
  return out;
}

int prune_journals(std::int64_t max_age_ms, std::uintmax_t max_bytes) {
  auto home = journals_home();
  auto dir = registry_home();
  std::error_code ec;
  if (!home || !dir) return 0;
  struct Known {
    fs::path entry, journal;
    std::int64_t created;
  };
  std::vector<Known> known;
  std::set<fs::path> listed;
  for (const auto& item : fs::directory_iterator(*dir, ec)) {
    Json entry = read_json_file(item.path());
    std::string journal = text_of(entry, "journal");
    if (journal.empty() || !lexists(journal)) {
      fs::remove(item.path(), ec);
      continue;
    }
    known.push_back({item.path(), journal, entry.value("createdAt", std::int64_t{0})});
    listed.insert(journal);
  }
  // Journals of the application-data folder that were never listed (no change in them) go by age alone.
  for (const auto& item : fs::directory_iterator(*home, ec)) {
    if (item.path().extension() != ".jsonl" || listed.count(item.path())) continue;
    auto written = fs::last_write_time(item.path(), ec);
    auto age = std::chrono::duration_cast<std::chrono::milliseconds>(fs::file_time_type::clock::now() - written).count();
    if (!ec && age > max_age_ms) known.push_back({fs::path(), item.path(), 0});
  }
  std::sort(known.begin(), known.end(), [](const Known& a, const Known& b) { return a.created > b.created; });
  const std::int64_t now = now_ms();
  std::uintmax_t kept = 0;
  int dropped = 0;
  for (const auto& k : known) {
    std::uintmax_t size = size_of_tree(k.journal) + size_of_tree(copies_of(k.journal));
    if (now - k.created <= max_age_ms && kept + size <= max_bytes) {
      kept += size;
      continue;
    }
    try {
      read_journal(k.journal.string());  // only a file that is a journal is removed
    } catch (const CommandError&) {
      if (!k.entry.empty()) fs::remove(k.entry, ec);
      continue;
    }
    fs::remove_all(copies_of(k.journal), ec);
    fs::remove(k.journal, ec);
    if (!k.entry.empty()) fs::remove(k.entry, ec);
    ++dropped;
  }
  return dropped;
}

std::vector<std::string> recover_unfinished_journals() {
  std::vector<std::string> notes;
  auto home = journals_home();
  std::error_code ec;
  if (!home || !fs::is_directory(*home / "pending", ec)) return notes;
  for (const auto& marker : fs::directory_iterator(*home / "pending", ec)) {
    std::ifstream in(marker.path());
    Json m = sidecar::from_stored_text(std::string(std::istreambuf_iterator<char>(in), {}));
    if (!m.is_object() || !m.contains("journal") || !m["journal"].is_string()) {
      fs::remove(marker.path(), ec);
      continue;
    }
    if (m.contains("pid") && m["pid"].is_number_integer() && m["pid"].get<std::int64_t>() != ::getpid() &&
        process_alive(m["pid"].get<std::int64_t>()))
      continue;  // another running engine's apply
    std::string journal = m["journal"];
    try {
      bool ended = false;
      auto entries = read_journal(journal, &ended);
      std::vector<std::string> left;
      if (!ended)
        for (const auto& e : entries)
          if (auto problem = mend_step(e)) left.push_back(*problem);
      // What ran of it can be undone, also after the crash.
      if (!entries.empty()) {
        Json header;
        read_journal(journal, nullptr, &header);
        Json entry = {{"journal", journal}, {"kind", text_of(header, "kind")}, {"createdAt", header.value("createdAt", now_ms())}};
        if (!ended) entry["recovered"] = true;
        register_apply(marker.path().filename().string(), entry);
      }
      if (!ended) {
        int fd = ::open(journal.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
        if (fd >= 0) {
          std::string line = sidecar::dump(Json{{"end", "recovered"}}) + "\n";
          if (::write(fd, line.data(), line.size()) > 0) ::fdatasync(fd);
          ::close(fd);
        }
        std::string note = "An apply that was interrupted was brought to a whole state; its journal is " + journal + ".";
        for (const auto& l : left) note += " " + l;
        notes.push_back(note);
      }
    } catch (const CommandError& e) {
      notes.push_back(e.message);
    }
    fs::remove(marker.path(), ec);
  }
  return notes;
}

}  // namespace organize
