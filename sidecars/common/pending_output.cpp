/*
 * Makes output files under a hidden temporary name and gives them their final name in one step
 * when they are complete. The constructor creates the file, notes its device and inode numbers and
 * enters it in a table shared by the whole process; commit, move_to and discard compare what
 * stands at the temporary name with those numbers, then take the entry out. The table lets another
 * thread remove unfinished files at exit, while sweep deletes what processes that are gone left in
 * a folder. Writing must be finished before commit or move_to, since both close the descriptor.
 */
#include "pending_output.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <set>

#include "protocol.hpp"

namespace sidecar {

namespace fs = std::filesystem;

namespace {

// The longest name is 86 bytes: dot 1, stem 40, ".part-" 6, a ten-digit pid 10, dash 1, hex digits
// 16, extension 12 (its dot included).
constexpr std::size_t kStemBytes = 40, kExtensionBytes = 12;

// The temporary files of the outputs being made, by the object making each, for remove_pending_outputs.
struct PendingFile {
  std::string path;
  dev_t dev = 0;
  ino_t ino = 0;
};
// Guards the table below; hold it for every use of pending_files().
std::mutex pending_files_mu;
std::map<const void*, PendingFile>& pending_files() {
  static auto* files = new std::map<const void*, PendingFile>;  // never destroyed: read at any exit
  return *files;
}

void enlist_pending(const void* owner, const fs::path& path, dev_t dev, ino_t ino) {
  std::lock_guard lock(pending_files_mu);
  // Assigning replaces the owner's earlier entry, which take_from relies on when a different file
  // comes to stand at the same name.
  pending_files()[owner] = PendingFile{path.string(), dev, ino};
}

void unlist_pending(const void* owner) {
  std::lock_guard lock(pending_files_mu);
  pending_files().erase(owner);
}

// When this process started: a leftover is older than that, or it may be a file another engine of
// this start is still making.
const timespec g_started = [] {
  // The wall clock, because before_start compares this with the modification times of files.
  timespec t{};
  ::clock_gettime(CLOCK_REALTIME, &t);
  return t;
}();

bool before_start(const struct stat& st) {
  return st.st_mtim.tv_sec < g_started.tv_sec || (st.st_mtim.tv_sec == g_started.tv_sec && st.st_mtim.tv_nsec < g_started.tv_nsec);
}

std::string random_hex() {
  unsigned char bytes[8];
  std::size_t got = 0;
  // getrandom may give fewer bytes than asked or be interrupted by a signal, so the loop runs
  // until all eight are filled.
  while (got < sizeof bytes) {
    ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) throw CommandError{std::string("No random name could be made for a temporary file: ") + std::strerror(errno) + "."};
    got += static_cast<std::size_t>(n);
  }
  static const char* hex = "0123456789abcdef";
  std::string out;
  // High half first, so 0xA7 becomes "a7". The digits must stay lower case: pending_owner turns
  // upper case away.
  for (unsigned char b : bytes) out += {hex[b >> 4], hex[b & 15]};
  return out;
}

// At most `limit` bytes of `text`, not ending inside a UTF-8 sequence.
std::string cut(const std::string& text, std::size_t limit) {
  if (text.size() <= limit) return text;
  // text[n] is the first byte left out. While it is a continuation byte the cut would split a
  // character, so n steps back: with limit 40 and a three-byte character at bytes 39 to 41, n ends
  // at 39 and the whole character is dropped.
  std::size_t n = limit;
  while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;
  return text.substr(0, n);
}

// The process a PendingOutput name belongs to: ".<stem>.part-<pid>-<hex digits>[.<ext>]".
std::optional<pid_t> pending_owner(const std::string& name) {
  if (name.size() < 2 || name[0] != '.') return std::nullopt;
  // The last ".part-" counts, since the stem may contain one itself; at position 0 there would be
  // no stem, and the name is refused.
  auto part = name.rfind(".part-");
  if (part == std::string::npos || part == 0) return std::nullopt;
  std::size_t i = part + 6, digits = 0;
  long pid = 0;
  // At most ten digits are taken; an eleventh is then found where the dash must be, and the name
  // is refused.
  while (i < name.size() && std::isdigit(static_cast<unsigned char>(name[i])) && digits < 10)
    pid = pid * 10 + (name[i++] - '0'), ++digits;
  if (digits == 0 || i >= name.size() || name[i] != '-') return std::nullopt;
  ++i;
  std::size_t more = 0;
  while (i < name.size() && std::isxdigit(static_cast<unsigned char>(name[i])) && !std::isupper(static_cast<unsigned char>(name[i]))) ++i, ++more;
  // The hex digits must run to the end or to an extension's dot:
  // ".song.part-412-0a1b2c3d4e5f6071.mp3" belongs to process 412.
  if (more == 0 || (i != name.size() && name[i] != '.')) return std::nullopt;
  return static_cast<pid_t>(pid);
}

// The process a working-folder file belongs to: "<pid>-…".
std::optional<pid_t> work_file_owner(const std::string& name) {
  std::size_t i = 0;
  long pid = 0;
  while (i < name.size() && i < 10 && std::isdigit(static_cast<unsigned char>(name[i]))) pid = pid * 10 + (name[i++] - '0');
  if (i == 0 || i >= name.size() || name[i] != '-') return std::nullopt;
  return static_cast<pid_t>(pid);
}

// Signal 0 delivers nothing and only tests whether the process exists. Only ESRCH means it is
// gone; EPERM means it runs under another user. Zero and negative numbers are kept out because
// kill takes them as process groups.
bool process_gone(pid_t pid) { return pid > 0 && pid != ::getpid() && ::kill(pid, 0) != 0 && errno == ESRCH; }

// Removes the regular files of this user in `dir` whose owner (by name) is a process that is gone,
// last changed before this process started; once per folder and kind.
void sweep(const fs::path& dir, const char* kind, const std::function<std::optional<pid_t>(const std::string&)>& owner) {
  static std::mutex mu;
  static std::set<std::string> swept;
  std::lock_guard lock(mu);
  // The folder is marked before it is read, so one that cannot be opened is not tried again. The
  // lock is held throughout, so a second caller returns only after a running sweep has ended.
  if (!swept.insert(std::string(kind) + '\n' + dir.string()).second) return;
  int dfd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd < 0) return;
  DIR* d = ::fdopendir(dfd);
  if (!d) {
    ::close(dfd);
    return;
  }
  while (dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    auto pid = owner(name);
    if (!pid || !process_gone(*pid)) continue;
    struct stat st{};
    // Looked up relative to the open folder and without following links, so a link fails the
    // regular-file test and is left alone.
    if (::fstatat(dfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid() || !before_start(st))
      continue;
    ::unlinkat(dfd, name.c_str(), 0);
  }
  ::closedir(d);
}

}  // namespace

bool is_pending_output_name(const std::string& name) { return pending_owner(name).has_value(); }

void remove_leftovers(const fs::path& dir) { sweep(dir, "pending", pending_owner); }

PendingOutput::PendingOutput(fs::path final_path, mode_t mode) : final_(std::move(final_path)) {
  fs::path dir = final_.parent_path();
  remove_leftovers(dir);
  std::string stem = cut(final_.stem().string(), kStemBytes), ext = final_.extension().string();
  if (ext.size() > kExtensionBytes) ext.clear();
  int err = 0;
  for (int attempt = 0; attempt < 8; ++attempt) {
    temp_ = dir / ("." + stem + ".part-" + std::to_string(::getpid()) + "-" + random_hex() + ext);
    fd_ = ::open(temp_.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd_ >= 0) break;
    err = errno;
    // Only a name already taken is worth another random one; a missing folder or a lack of
    // permission would fail the same way each time.
    if (err != EEXIST) break;
  }
  struct stat st{};
  if (fd_ >= 0 && ::fstat(fd_, &st) != 0) {
    err = errno;
    close_file();
    ::unlink(temp_.c_str());
  }
  if (fd_ < 0) {
    done_ = true;
    // The sentence is built before errno is set, since building it may change errno.
    CommandError error{"A temporary file for " + final_.filename().string() + " could not be made in " +
                       (dir.empty() ? std::string(".") : dir.string()) + ": " + std::strerror(err) + "."};
    errno = err;  // callers that report an errno name read it
    throw error;
  }
  dev_ = st.st_dev;
  ino_ = st.st_ino;
  enlist_pending(this, temp_, dev_, ino_);
}

PendingOutput::~PendingOutput() { discard(); }

void remove_pending_outputs() {
  std::lock_guard lock(pending_files_mu);
  for (const auto& [owner, file] : pending_files()) {
    struct stat st{};
    // The same test as in replaced(). An output already renamed but still listed is no longer
    // found under its temporary name, so the finished file stays.
    if (::lstat(file.path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_dev == file.dev && st.st_ino == file.ino)
      ::unlink(file.path.c_str());
  }
  pending_files().clear();
}

std::string PendingOutput::in_process_path() const { return "/proc/self/fd/" + std::to_string(fd_); }

void PendingOutput::close_file() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

std::optional<std::string> PendingOutput::replaced() const {
  struct stat st{};
  // lstat looks at the name itself, so a link is seen as a link even when it leads to the very
  // file made.
  if (::lstat(temp_.c_str(), &st) != 0) return "The temporary file " + temp_.filename().string() + " is gone: " + std::strerror(errno);
  if (!S_ISREG(st.st_mode) || st.st_dev != dev_ || st.st_ino != ino_)
    return "The temporary file " + temp_.filename().string() + " was replaced by another file or a link; nothing was put in place";
  return std::nullopt;
}

void PendingOutput::discard() {
  if (done_) return;
  done_ = true;
  unlist_pending(this);
  if (!replaced()) ::unlink(temp_.c_str());
  close_file();
}

std::optional<std::string> PendingOutput::commit(bool replace) {
  if (done_) return "The output was already finished.";
  if (auto why = replaced()) return why;
  int rc = replace ? ::rename(temp_.c_str(), final_.c_str())
                   : ::renameat2(AT_FDCWD, temp_.c_str(), AT_FDCWD, final_.c_str(), RENAME_NOREPLACE);
  if (rc != 0 && !replace && (errno == EINVAL || errno == ENOSYS)) {
    // A file system without the no-replace rename: a hard link refuses an existing name the same way.
    rc = ::link(temp_.c_str(), final_.c_str());
    if (rc == 0) ::unlink(temp_.c_str());
  }
  // errno still belongs to the failed rename or link, as the unlink above runs only after success.
  // done_ stays false, so the caller may retarget and commit again.
  if (rc != 0) return std::string(errno == EEXIST ? kTaken : std::strerror(errno));
  done_ = true;
  unlist_pending(this);
  close_file();
  return std::nullopt;
}

std::optional<std::string> PendingOutput::take_from(const fs::path& made) {
  if (done_) return "The output was already finished";
  struct stat st{};
  if (::lstat(made.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return made.filename().string() + " is not a regular file";
  if (::rename(made.c_str(), temp_.c_str()) != 0) return std::string(std::strerror(errno));
  close_file();
  // A rename keeps the inode, so the numbers read before it still identify the file now at the
  // temporary name.
  dev_ = st.st_dev;
  ino_ = st.st_ino;
  enlist_pending(this, temp_, dev_, ino_);
  return std::nullopt;
}

std::optional<std::string> PendingOutput::move_to(const fs::path& target) {
  if (done_) return "The output was already finished.";
  if (auto why = replaced()) return why;
  std::error_code ec;
  fs::create_directories(target.parent_path(), ec);
  // This sets ec anew, so a folder that could not be created shows up as a failed rename.
  fs::rename(temp_, target, ec);
  if (ec) {
    // Another file system: a copy of the file made, then the temporary name goes.
    std::error_code copy_ec;
    fs::copy_file(in_process_path(), target, fs::copy_options::overwrite_existing, copy_ec);
    if (copy_ec) return copy_ec.message();
    ::unlink(temp_.c_str());
  }
  done_ = true;
  unlist_pending(this);
  close_file();
  return std::nullopt;
}

fs::path private_work_dir(const std::string& name) {
  static std::mutex mu;
  static std::map<std::string, fs::path> fallback;  // a folder of a new name, when the usual one was not trustworthy
  std::error_code ec;
  fs::path base = fs::temp_directory_path(ec);
  if (ec) base = "/tmp";
  std::string leaf = name + "-" + std::to_string(::geteuid());
  fs::path dir = base / leaf;
  std::lock_guard lock(mu);
  if (auto it = fallback.find(name); it != fallback.end()) return it->second;
  struct stat st{};
  if (::mkdir(dir.c_str(), 0700) == 0 || errno == EEXIST) {
    // The check also follows a mkdir that succeeded. Mode 0755 & 077 leaves 055, so chmod is
    // needed; 0700 leaves 0.
    if (::lstat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() &&
        ((st.st_mode & 077) == 0 || ::chmod(dir.c_str(), 0700) == 0)) {
      sweep(dir, "work", work_file_owner);
      return dir;
    }
  }
  std::string pattern = (base / (leaf + "-XXXXXX")).string();
  if (!::mkdtemp(pattern.data()))
    throw CommandError{"A private working folder could not be made in " + base.string() + ": " + std::strerror(errno) + "."};
  // mkdtemp has written the real name into pattern. Remembering it gives later calls the same
  // folder instead of a new one each time.
  return fallback[name] = pattern;
}

}  // namespace sidecar
