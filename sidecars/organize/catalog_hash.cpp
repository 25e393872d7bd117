// The catalog's content hashes: the quick hash of a file's size and ends, and the full hash of all of it.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <xxhash.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string_view>
#include <vector>

#include "common/batch_read.hpp"
#include "organize/catalog.hpp"

namespace organize {

namespace {

// The quick hash reads this much at each end of a file: a page, enough to tell apart nearly all files
// of one size, and little to read when most files share their size with another.
constexpr std::size_t kEdge = 4 * 1024;

// The full hash reads this much at a time.
constexpr std::size_t kFullHashBuffer = 1 << 20;

// Where the name of `path` starts after its folder, when the folder is one to open and look the name
// up in; 0 for a path opened as it stands ("x", "/x").
std::size_t name_within_folder(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos || slash == 0 ? 0 : slash + 1;
}

int open_folder(std::string_view folder) { return ::open(std::string(folder).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC); }

}  // namespace

std::optional<std::uint64_t> quick_hash_value(const std::string& path, std::uint64_t size) {
  std::optional<std::uint64_t> hash;
  const QuickHashOf one{&path, size, &hash};
  quick_hash_values(std::span(&one, 1));
  return hash;
}

void quick_hash_values(std::span<const QuickHashOf> run) {
  // Each file's size and the bytes read, one after the other in one buffer, hashed at once: the same
  // hash as the size and then each part fed in turn, without a hashing state made for each file. A
  // file up to twice the edge is read whole, a longer one at its two ends.
  // The buffer is the thread's, as large as its largest batch so far (a thread hashing one file at a
  // time holds one slot).
  constexpr std::size_t kSlot = sizeof(std::uint64_t) + 2 * kEdge;
  thread_local std::vector<char> bufs;
  bufs.resize(std::max(bufs.size(), std::min(run.size(), sidecar::kPieceBatch) * kSlot));
  sidecar::PieceRead reads[sidecar::kPieceBatch];
  // The folders of a batch stay open until it is read: a file that shares its folder with the next is
  // opened by its name within it.
  std::vector<int> folders;
  for (std::size_t at = 0; at < run.size(); at += sidecar::kPieceBatch) {
    const std::size_t n = std::min(sidecar::kPieceBatch, run.size() - at);
    std::string_view folder;
    int folder_fd = -1;
    for (std::size_t k = 0; k < n; ++k) {
      const QuickHashOf& f = run[at + k];
      const std::string& path = *f.path;
      char* slot = bufs.data() + k * kSlot;
      std::memcpy(slot, &f.size, sizeof f.size);
      sidecar::PieceRead& r = reads[k];
      r = {};
      r.to = slot + sizeof f.size;
      if (f.size <= 2 * kEdge) {
        r.first = static_cast<std::uint32_t>(f.size);
      } else {
        r.first = r.second = kEdge;
        r.second_at = f.size - kEdge;
      }
      const std::size_t name = name_within_folder(path);
      if (name) {
        const std::string_view in(path.data(), name - 1);
        if (in != folder) {
          folder = in;
          // Opening a folder pays only for the files after the first that share it: a file alone in
          // its folder (a single file's hash among them) is opened by its whole path.
          const std::string* next = k + 1 < n ? run[at + k + 1].path : nullptr;
          const std::size_t next_name = next ? name_within_folder(*next) : 0;
          const bool shared = next_name && std::string_view(next->data(), next_name - 1) == in;
          folder_fd = shared ? open_folder(in) : -1;
          if (folder_fd >= 0) folders.push_back(folder_fd);
        }
      }
      const bool within = name && folder_fd >= 0;
      r.dir_fd = within ? folder_fd : AT_FDCWD;
      r.name = path.c_str() + (within ? name : 0);
    }
    sidecar::read_pieces(std::span(reads, n));
    for (int fd : folders) ::close(fd);
    folders.clear();
    for (std::size_t k = 0; k < n; ++k) {
      const QuickHashOf& f = run[at + k];
      *f.hash = reads[k].ok ? std::optional(XXH3_64bits(bufs.data() + k * kSlot, sizeof f.size + reads[k].first + reads[k].second))
                            : std::nullopt;
    }
  }
}

int FolderHasher::open(const std::string& path) {
  const std::size_t name = name_within_folder(path);
  if (!name) return sidecar::open_for_reading(AT_FDCWD, path.c_str());
  const std::string_view folder(path.data(), name - 1);
  if (folder != folder_) {
    if (dir_fd_ >= 0) ::close(dir_fd_);
    folder_.assign(folder);
    dir_fd_ = open_folder(folder);
  }
  if (dir_fd_ < 0) return sidecar::open_for_reading(AT_FDCWD, path.c_str());
  return sidecar::open_for_reading(dir_fd_, path.c_str() + name);
}

FolderHasher::~FolderHasher() {
  if (dir_fd_ >= 0) ::close(dir_fd_);
}

QuickHashChars quick_hash_chars(std::uint64_t hash) {
  // As "%016llx" writes it; a first walk writes one a file, and the format cost a tenth of a row.
  static constexpr char kDigits[] = "0123456789abcdef";
  QuickHashChars text;
  for (int i = 15; i >= 0; --i, hash >>= 4) text[static_cast<std::size_t>(i)] = kDigits[hash & 0xf];
  return text;
}

std::string quick_hash_text(std::uint64_t hash) {
  const auto text = quick_hash_chars(hash);
  return std::string(text.data(), text.size());
}

std::optional<std::string> quick_hash(const std::string& path, std::uint64_t size) {
  if (auto h = quick_hash_value(path, size)) return quick_hash_text(*h);
  return std::nullopt;
}

namespace {

// The full hash of the open file `fd`, which it closes. `size`, when known: the file's length as its
// status gave it (read up to there, without a last read to meet the end; a file that grew since is
// another file for the catalog anyway, by its modification time).
std::optional<std::string> hash_open_file(int fd, std::optional<std::uint64_t> size, const sidecar::CancelToken* cancel) {
  // Read-ahead is worth asking for when the file takes more than one read.
  if (!size || *size > kFullHashBuffer) ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
  // One buffer and hashing state per thread, made once and never cleared: filling a new buffer for
  // every file cost more than reading the file.
  thread_local std::unique_ptr<char[]> buf(new char[kFullHashBuffer]);
  thread_local std::unique_ptr<XXH3_state_t, XXH_errorcode (*)(XXH3_state_t*)> state(XXH3_createState(), XXH3_freeState);
  XXH3_128bits_reset(state.get());
  bool ok = true;
  std::uint64_t done = 0;
  while (!size || done < *size) {
    ssize_t n = ::read(fd, buf.get(), kFullHashBuffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 || (cancel && cancel->cancelled())) ok = false;
    if (n <= 0 || !ok) break;
    XXH3_128bits_update(state.get(), buf.get(), static_cast<std::size_t>(n));
    done += static_cast<std::uint64_t>(n);
  }
  XXH128_hash_t h = XXH3_128bits_digest(state.get());
  ::close(fd);
  if (!ok) return std::nullopt;
  char text[33];
  std::snprintf(text, sizeof text, "%016llx%016llx", static_cast<unsigned long long>(h.high64),
                static_cast<unsigned long long>(h.low64));
  return std::string(text);
}

}  // namespace

std::optional<std::string> full_hash(const std::string& path, const sidecar::CancelToken* cancel) {
  int fd = sidecar::open_for_reading(AT_FDCWD, path.c_str());
  if (fd < 0) return std::nullopt;
  return hash_open_file(fd, std::nullopt, cancel);
}

bool still_indexed(const struct stat& st, const IndexedFile& was) {
  return st.st_size == was.size && static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec == was.mtime_ns &&
         static_cast<std::int64_t>(st.st_ino) == was.inode;
}

FullHashOf FolderHasher::full_if_unchanged(const std::string& path, const IndexedFile& was, const sidecar::CancelToken* cancel) {
  // Opened first and its status read from the open file: one lookup of the path, and the bytes hashed
  // are those of the file that was compared.
  const int fd = open(path);
  if (fd < 0) return {std::nullopt, errno == ENOENT || errno == ENOTDIR};
  struct stat st{};
  if (::fstat(fd, &st) != 0 || !still_indexed(st, was)) {
    ::close(fd);
    return {std::nullopt, true};
  }
  return {hash_open_file(fd, static_cast<std::uint64_t>(st.st_size), cancel), false};
}

}  // namespace organize
