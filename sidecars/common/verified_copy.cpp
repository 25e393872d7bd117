/*
 * Copies one source file to several destinations in a single read, and counts a destination as
 * done only after its bytes were read back and hashed the same. verified_copy first opens a
 * temporary output per destination, then feeds each source block to the hash and to the targets
 * still alive. After the last block it checks that the source stayed unchanged, and only then
 * flushes, reads back, dates and renames the copies one by one. A destination that fails drops out
 * with its own code and sentence while the others go on; a source failure ends the whole run.
 */
#include "common/verified_copy.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>

#include "common/app_data.hpp"
#include "common/batch_runner.hpp"
#include "host/file_handle.hpp"

namespace sidecar {

namespace fs = std::filesystem;

namespace {

// SHA-256 fed block by block.
class Sha256 {
 public:
  Sha256() : ctx_(EVP_MD_CTX_new()) { EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr); }
  ~Sha256() { EVP_MD_CTX_free(ctx_); }
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void update(const void* data, std::size_t size) { EVP_DigestUpdate(ctx_, data, size); }
  // 64 lower-case hex digits.
  std::string hex() {
    // Ends the digest, so this is called once, after the last update.
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned len = 0;
    EVP_DigestFinal_ex(ctx_, digest, &len);
    static const char* digits = "0123456789abcdef";
    std::string out;
    // High half first: the byte 0xAF gives index 10, then 15, so "af".
    for (unsigned i = 0; i < len; ++i) out += {digits[digest[i] >> 4], digits[digest[i] & 15]};
    return out;
  }

 private:
  EVP_MD_CTX* ctx_;
};

// Access time is left out because reading the source may move it. The change time also moves on a
// chmod, so that counts as a change too.
bool same_state(const struct stat& a, const struct stat& b) {
  return a.st_size == b.st_size && a.st_ino == b.st_ino && a.st_dev == b.st_dev &&
         a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec &&
         a.st_ctim.tv_sec == b.st_ctim.tv_sec && a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

// Writes the whole block, going on after short writes: if 6 of 10 bytes are taken, the next turn
// offers the last 4. `err` is set only when the answer is false.
bool write_all(const VerifiedCopyOptions& o, std::size_t index, int fd, const char* data, std::size_t size, int& err) {
  while (size > 0) {
    ssize_t n = o.write ? o.write(index, fd, data, size) : ::write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // A write of 0 bytes sets no errno; it is reported as a full disk, which also keeps the loop
      // from spinning.
      err = n < 0 ? errno : ENOSPC;
      return false;
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// One destination while the source is read.
struct Target {
  // Points into the result's destination list, which must not be resized while targets exist.
  CopyDestinationResult* out;
  std::unique_ptr<PendingOutput> pending;
  host::FileHandle fd;
  bool failed = false;
  // Records the reason, closes the descriptor and discards the temporary output. Callers check
  // `failed` first, so the first reason is the one kept.
  void fail(const std::string& code, const std::string& sentence) {
    failed = true;
    out->code = code;
    out->error = sentence;
    fd.reset();
    if (pending) pending->discard();
  }
};

std::string sentence_of(int err) { return std::strerror(err); }

// Makes the folders from `root` (exclusive) down to `dir`; 0, or the errno of the first that could not
// be made. `root` itself is never made: when it is gone, the answer is ENOENT.
int make_folders_below(const fs::path& root, const fs::path& dir) {
  // For root /a/b, the folder /a/b/c/d gives "c/d", while /a/x gives "../x" and is refused with
  // EINVAL. The root itself gives ".", so nothing is made.
  fs::path rel = dir.lexically_normal().lexically_relative(root.lexically_normal());
  if (rel.empty() || *rel.begin() == "..") return EINVAL;
  struct stat st{};
  if (::stat(root.c_str(), &st) != 0) return errno;
  if (!S_ISDIR(st.st_mode)) return ENOTDIR;
  fs::path at = root;
  for (const auto& part : rel) {
    if (part == ".") continue;
    at /= part;
    if (::mkdir(at.c_str(), 0755) == 0) continue;
    // A folder that is already there, perhaps made by someone else just now, is fine; anything
    // else under that name ends in ENOTDIR.
    if (errno != EEXIST) return errno;
    if (::stat(at.c_str(), &st) != 0) return errno;
    if (!S_ISDIR(st.st_mode)) return ENOTDIR;
  }
  return 0;
}

}  // namespace

// True for an empty list as well.
bool VerifiedCopyResult::all_verified() const {
  for (const auto& d : destinations)
    if (!d.verified) return false;
  return true;
}

std::string errno_code(int err) {
  const char* name = ::strerrorname_np(err);
  // A number the C library has no name for becomes text, such as "E9999".
  return name ? std::string(name) : "E" + std::to_string(err);
}

// Rounds to the next 4096 above the expected size, capped by the block size: 10000 gives 12288,
// and 8192 also gives 12288. A file below the cap thus fits with room to spare, and the length is
// at least 1, since a read of 0 bytes would look like the end of the file.
ReadBuffer::ReadBuffer(std::size_t block_size, std::uint64_t expected)
    : length(static_cast<std::size_t>(std::min<std::uint64_t>(expected / 4096 * 4096 + 4096, std::max<std::size_t>(block_size, 1)))) {
  bytes = std::make_unique_for_overwrite<char[]>(length);
}

// Asks the kernel to drop its cached pages so that the bytes come from the disk; pages not yet
// written out cannot be dropped, so the caller flushes first. Returns an empty text when opening
// or reading fails, while an empty file still gives a full hash.
std::string read_back_hash(const std::string& path, std::size_t block_size) {
  host::FileHandle fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return {};
  struct stat st{};
  ::fstat(fd.get(), &st);
  ::posix_fadvise(fd.get(), 0, 0, POSIX_FADV_DONTNEED);
  ::posix_fadvise(fd.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
  Sha256 sha;
  ReadBuffer buf(block_size, static_cast<std::uint64_t>(st.st_size));
  bool ok = true;
  for (;;) {
    ssize_t n = ::read(fd.get(), buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) ok = false;
    if (n <= 0) break;
    sha.update(buf.data(), static_cast<std::size_t>(n));
  }
  return ok ? sha.hex() : std::string();
}

VerifiedCopyResult verified_copy(const std::string& source, const std::vector<std::string>& destinations,
                                 const VerifiedCopyOptions& o) {
  VerifiedCopyResult result;
  result.destinations.resize(destinations.size());
  for (std::size_t i = 0; i < destinations.size(); ++i) result.destinations[i].path = destinations[i];
  // Works before the targets exist too: it then writes into the results directly. Destinations
  // that failed earlier keep their own reason.
  auto fail_all = [&](std::vector<Target>& targets, const std::string& code, const std::string& sentence) {
    for (std::size_t i = 0; i < result.destinations.size(); ++i) {
      if (i < targets.size()) {
        if (!targets[i].failed) targets[i].fail(code, sentence);
      } else if (result.destinations[i].code.empty()) {
        result.destinations[i].code = code;
        result.destinations[i].error = sentence;
      }
    }
  };

  std::vector<Target> targets;
  host::FileHandle src(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
  struct stat before{};
  if (src.get() < 0 || ::fstat(src.get(), &before) != 0 || !S_ISREG(before.st_mode)) {
    int err = src.get() < 0 ? errno : EINVAL;
    fail_all(targets, "SOURCE_UNREADABLE", "The source could not be read: " + sentence_of(err) + ".");
    return result;
  }
  ::posix_fadvise(src.get(), 0, 0, POSIX_FADV_SEQUENTIAL);

  targets.resize(destinations.size());
  for (std::size_t i = 0; i < destinations.size(); ++i) {
    Target& t = targets[i];
    t.out = &result.destinations[i];
    fs::path final_path(destinations[i]);
    struct stat st{};
    // lstat does not follow links, so a dangling link also counts as a taken name.
    if (::lstat(final_path.c_str(), &st) == 0) {
      t.fail("EXISTS", "A file with that name already exists at the destination.");
      continue;
    }
    if (o.root_ready && !o.root_ready(i)) {
      t.fail("UNAVAILABLE", "The destination folder is no longer the one chosen.");
      continue;
    }
    int made = 0;
    // With a root, a chosen folder that has vanished (an unmounted drive, say) is not made anew.
    // Without one, the full path is created.
    if (i < o.roots.size() && !o.roots[i].empty()) {
      made = make_folders_below(o.roots[i], final_path.parent_path());
    } else {
      std::error_code ec;
      fs::create_directories(final_path.parent_path(), ec);
      made = ec ? ec.value() : 0;
    }
    if (made != 0) {
      t.fail(errno_code(made), "The destination folder could not be made: " + sentence_of(made) + ".");
      continue;
    }
    try {
      t.pending = std::make_unique<PendingOutput>(final_path, 0644);
    } catch (const CommandError& e) {
      t.fail(errno_code(errno), e.message);
      continue;
    }
    t.out->temporary_path = t.pending->temp().string();
    if (o.on_temporary) o.on_temporary(i, t.out->temporary_path);
    // The target gets its own descriptor, which can be closed before the read-back without
    // touching the one the pending output holds.
    t.fd = host::FileHandle(::fcntl(t.pending->fd(), F_DUPFD_CLOEXEC, 0));
    if (t.fd.get() < 0) {
      int err = errno;
      t.fail(errno_code(err), "The copy could not be started: " + sentence_of(err) + ".");
    }
  }

  Sha256 sha;
  ReadBuffer buf(o.block_size, static_cast<std::uint64_t>(before.st_size));
  std::uint64_t done = 0;
  int read_err = 0;
  // Runs to the end of the source even when no target is left, so the hash and byte count still
  // cover it.
  for (;;) {
    ssize_t n = ::read(src.get(), buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) read_err = errno;
    if (n <= 0) break;
    sha.update(buf.data(), static_cast<std::size_t>(n));
    // Counted before the writes, so the block starts at `done` - n: after a second block of 4096
    // bytes, 8192 - 4096 = 4096.
    done += static_cast<std::uint64_t>(n);
    for (std::size_t i = 0; i < targets.size(); ++i) {
      Target& t = targets[i];
      if (t.failed) continue;
      int err = 0;
      if (!write_all(o, i, t.fd.get(), buf.data(), static_cast<std::size_t>(n), err))
        t.fail(errno_code(err), "The copy could not be written: " + sentence_of(err) + ".");
      else  // the drive starts writing while the rest is read, so the flush below waits less
        ::sync_file_range(t.fd.get(), static_cast<off_t>(done) - n, n, SYNC_FILE_RANGE_WRITE);
    }
    if (o.on_block) o.on_block(done);
  }
  result.bytes = done;

  // `after` describes the open file and `by_path` whatever the name leads to now; both must match
  // `before`.
  struct stat after{}, by_path{};
  if (read_err != 0) {
    fail_all(targets, "SOURCE_UNREADABLE", "The source could not be read: " + sentence_of(read_err) + ".");
    return result;
  }
  // The open file may have changed, or another file may have taken its name meanwhile.
  if (::fstat(src.get(), &after) != 0 || !same_state(before, after) || done != static_cast<std::uint64_t>(before.st_size) ||
      ::stat(source.c_str(), &by_path) != 0 || !same_state(before, by_path)) {
    fail_all(targets, "SOURCE_CHANGED", "The source changed while it was copied.");
    return result;
  }
  result.hash = sha.hex();

  // The order matters: flush, read back, set the dates, ask for the root again, rename, flush the
  // folder. `verified` is set last, so a target that stops at an earlier step stays unverified.
  for (auto& t : targets) {
    if (t.failed) continue;
    if (::fsync(t.fd.get()) != 0) {
      int err = errno;
      t.fail(errno_code(err), "The copy could not be flushed to the disk: " + sentence_of(err) + ".");
      continue;
    }
    t.fd.reset();
    std::string back = read_back_hash(t.pending->temp().string(), o.block_size);
    // An empty answer can never equal the 64-digit source hash, so an unreadable copy lands here
    // too.
    if (back != result.hash) {
      t.fail("MISMATCH", back.empty() ? "The copy could not be read back." : "The copy read back differs from the source.");
      continue;
    }
    // The copy keeps the source's dates (set after the read-back, which may touch its access time).
    const struct timespec times[2] = {before.st_atim, before.st_mtim};
    ::utimensat(AT_FDCWD, t.pending->temp().c_str(), times, AT_SYMLINK_NOFOLLOW);
    if (o.root_ready && !o.root_ready(static_cast<std::size_t>(&t - targets.data()))) {
      t.fail("UNAVAILABLE", "The destination folder is no longer the one chosen.");
      continue;
    }
    // The name was free at the start but may have been taken during the copy; that case gets the
    // same EXISTS code as the early check.
    if (auto why = t.pending->commit(false)) {
      t.fail(*why == PendingOutput::kTaken ? "EXISTS" : "ERENAME", *why == PendingOutput::kTaken
                                                                     ? "A file with that name already exists at the destination."
                                                                     : "The copy could not be put in place: " + *why + ".");
      continue;
    }
    sync_folder(fs::path(t.out->path).parent_path());
    t.out->verified = true;
  }
  return result;
}

}  // namespace sidecar
