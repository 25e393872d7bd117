#include "folder_walk.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <iterator>
#include <mutex>
#include <set>
#include <string_view>

#include "host/text.hpp"
#include "prefault.hpp"
#include "worker_pool.hpp"

namespace sidecar {

RootName::RootName(const std::string& name) {
  // Few names are ever given (the folders a user indexes): each is kept for good, also past the end
  // of main, for threads still at work then.
  static auto* mu = new std::mutex;
  static auto* names = new std::set<std::string>;
  std::lock_guard lock(*mu);
  name_ = &*names->insert(name).first;
}

bool is_junk_folder(const std::string& name) {
  static const std::set<std::string> names = {
      "node_modules", ".git", ".svn", ".hg", "__pycache__", ".cache", ".venv", ".tox", ".gradle",
      ".idea", ".vs", "$recycle.bin", "system volume information", ".trashes", ".spotlight-v100",
      ".fseventsd", ".thumbnails", "thumbs.db"};
  std::string lower = host::ascii_lower(name);
  return names.count(lower) != 0 || lower.rfind(".trash", 0) == 0;
}

std::string lower_extension(const std::string& path) {
  auto slash = path.rfind('/');
  auto dot = path.rfind('.');
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash) || dot + 1 == path.size()) return {};
  std::string ext = host::ascii_lower(path.substr(dot + 1));
  return ext;
}

namespace {

// Sorts files of one folder by the part of their paths after `prefix` (their names). Each name's first
// eight bytes are compared as one number, and only names that share them are compared further: a
// folder lists its names in no order, and the walk of a large tree spent more time comparing whole
// paths here than reading the folders.
void sort_names(std::vector<WalkedFile>& files, std::size_t prefix) {
  struct Key {
    std::uint64_t head;
    std::uint32_t at;
  };
  std::vector<Key> keys(files.size());
  for (std::size_t i = 0; i < files.size(); ++i) {
    const std::string& path = files[i].path;
    const std::size_t length = path.size() - prefix;
    std::uint64_t head = 0;
    // Byte by byte, so that the number orders as the bytes do; a name shorter than eight bytes is
    // padded with zero bytes, which no name holds, and so comes before every longer one it begins.
    for (std::size_t k = 0; k < 8; ++k) head = head << 8 | (k < length ? static_cast<unsigned char>(path[prefix + k]) : 0u);
    keys[i] = {head, static_cast<std::uint32_t>(i)};
  }
  std::sort(keys.begin(), keys.end(), [&](const Key& a, const Key& b) {
    if (a.head != b.head) return a.head < b.head;
    return std::string_view(files[a.at].path).substr(prefix) < std::string_view(files[b.at].path).substr(prefix);
  });
  std::vector<WalkedFile> sorted;
  sorted.reserve(files.size());
  for (const Key& k : keys) sorted.push_back(std::move(files[k.at]));
  files.swap(sorted);
}

struct Shared {
  const WalkOptions& options;
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::pair<std::string, RootName>> dirs;  // (folder, root) still to list
  std::size_t busy = 0;
  bool full = false;
  WalkResult result;
  // The files found, a sorted run per folder (or per part of a large one), merged at the end.
  std::vector<std::vector<WalkedFile>> runs;
  std::size_t count = 0;
  std::size_t last_report = 0;

  explicit Shared(const WalkOptions& o) : options(o) {}

  bool stopped() const { return full || (options.cancel && options.cancel->cancelled()); }

  // Adds the files of one folder (sorted by the lister, under the lock once); the ones past the limit
  // are left out and the walk stops.
  // `prefix` characters (the folder's path) are the same in every path.
  void add(std::vector<WalkedFile>& found, std::size_t prefix) {
    if (found.empty()) return;
    sort_names(found, prefix);
    std::lock_guard lock(mu);
    if (full) {
      found.clear();
      return;
    }
    std::size_t room = options.max_files - std::min(options.max_files, count);
    if (found.size() > room) {
      found.resize(room);
      full = true;
      result.truncated = true;
      cv.notify_all();
    }
    count += found.size();
    runs.push_back(std::move(found));
    found.clear();
  }

  // The runs as one list sorted by path, each path once. The runs of different folders hardly overlap
  // (only a folder's own files and its subfolders' interleave): each turn moves the whole part of the
  // run with the smallest head that comes before the next run's head, found by a binary search.
  void merge() {
    struct Head {
      std::size_t run, at;
    };
    auto path_at = [&](const Head& h) -> const std::string& { return runs[h.run][h.at].path; };
    auto later = [&](const Head& a, const Head& b) { return path_at(a) > path_at(b); };
    std::vector<Head> heap;
    for (std::size_t r = 0; r < runs.size(); ++r)
      if (!runs[r].empty()) heap.push_back({r, 0});
    std::make_heap(heap.begin(), heap.end(), later);
    std::vector<WalkedFile> files;
    reserve_resident(files, count);
    while (!heap.empty()) {
      std::pop_heap(heap.begin(), heap.end(), later);
      Head h = heap.back();
      heap.pop_back();
      auto& run = runs[h.run];
      auto end = run.end();
      if (!heap.empty())
        end = std::lower_bound(run.begin() + static_cast<std::ptrdiff_t>(h.at) + 1, run.end(), path_at(heap.front()),
                               [](const WalkedFile& f, const std::string& path) { return f.path < path; });
      auto it = run.begin() + static_cast<std::ptrdiff_t>(h.at);
      // A path found twice (under two given paths, one inside the other) is listed once: a run holds
      // each path once, so a second one can only be where runs meet.
      if (!files.empty() && files.back().path == it->path) ++it;
      std::move(it, end, std::back_inserter(files));
      if (end != run.end()) {
        heap.push_back({h.run, static_cast<std::size_t>(end - run.begin())});
        std::push_heap(heap.begin(), heap.end(), later);
      } else {
        // A run taken whole is let go of at once: the list and the runs are not held in full together.
        std::vector<WalkedFile>().swap(run);
      }
    }
    runs.clear();
    result.files = std::move(files);
  }
};

void consider_file(Shared& s, std::vector<WalkedFile>& found, std::string path, const RootName& root,
                   const struct stat& st, bool link = false) {
  if (s.options.accept && !s.options.accept(lower_extension(path))) return;
  found.push_back(WalkedFile{std::move(path), root, static_cast<std::uint64_t>(st.st_size),
                             static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec,
                             static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino), link,
                             static_cast<std::int64_t>(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec});
}

void list_dir(Shared& s, const std::string& dir, const RootName& root) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  DIR* d = fd >= 0 ? ::fdopendir(fd) : nullptr;
  if (d == nullptr) {
    if (fd >= 0) ::close(fd);
    std::lock_guard lock(s.mu);
    s.result.warnings.push_back("Could not read folder " + dir + ": " + std::strerror(errno));
    return;
  }
  std::vector<std::string> subdirs, skipped;
  std::vector<WalkedFile> found;
  bool anything = false;
  const std::size_t prefix = dir == "/" ? 1 : dir.size() + 1;  // the folder's path and a slash
  while (dirent* e = ::readdir(d)) {
    if (s.stopped()) break;
    const char* name = e->d_name;
    if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) continue;
    anything = true;
    const std::size_t length = std::strlen(name);
    std::string path;
    path.reserve(prefix + length);
    if (prefix > 1) path += dir;
    path += '/';
    path.append(name, length);
    struct stat st{};
    if (::fstatat(::dirfd(d), name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      if (!s.options.recursive) continue;
      if (s.options.skip_junk && is_junk_folder(name)) skipped.push_back(std::move(path));
      else subdirs.push_back(std::move(path));
    } else if (S_ISREG(st.st_mode)) {
      consider_file(s, found, std::move(path), root, st);
    } else if (S_ISLNK(st.st_mode)) {
      // A link to a file counts; a link to a folder is not followed (it may lead in a circle).
      struct stat target{};
      if (::stat(path.c_str(), &target) == 0 && S_ISREG(target.st_mode)) consider_file(s, found, std::move(path), root, target, true);
    }
    // A folder of very many files is handed over in parts, so that the limit stops its listing early.
    if (found.size() >= 4096) s.add(found, prefix);
  }
  ::closedir(d);
  s.add(found, prefix);
  std::lock_guard lock(s.mu);
  s.result.last_dir = dir;
  for (auto& sub : subdirs) s.dirs.emplace_back(std::move(sub), root);
  for (auto& sub : skipped) s.result.skipped_folders.push_back(std::move(sub));
  if (!anything && !s.stopped()) {
    std::string given = root.str();
    while (given.size() > 1 && given.back() == '/') given.pop_back();
    if (dir != given) s.result.empty_folders.push_back(dir);
  }
  if (s.options.progress && s.count >= s.last_report + 500) {
    s.last_report = s.count;
    s.options.progress(s.count, dir);
  }
}

}  // namespace

WalkResult walk_paths(const std::vector<std::string>& roots, const WalkOptions& options) {
  Shared s(options);
  for (const auto& raw : roots) {
    std::string root = raw;
    while (root.size() > 1 && root.back() == '/') root.pop_back();
    struct stat st{};
    if (root.empty() || root.front() != '/' || ::stat(root.c_str(), &st) != 0) {
      s.result.warnings.push_back("Not found: " + raw);
      continue;
    }
    std::vector<WalkedFile> single;
    const RootName given(raw);
    if (S_ISDIR(st.st_mode)) s.dirs.emplace_back(root, given);
    else if (S_ISREG(st.st_mode)) {
      struct stat own{};
      consider_file(s, single, root, given, st, ::lstat(root.c_str(), &own) == 0 && S_ISLNK(own.st_mode));
    }
    s.add(single, 0);
  }
  WorkerPool& pool = shared_pool();
  // Every worker takes folders from the shared list until it is empty and no folder is being listed
  // (a folder being listed may still add more).
  pool.run_all(pool.size(), [&](std::size_t) {
    for (;;) {
      std::pair<std::string, RootName> next;
      {
        std::unique_lock lock(s.mu);
        s.cv.wait(lock, [&] { return s.stopped() || !s.dirs.empty() || s.busy == 0; });
        if (s.stopped() || s.dirs.empty()) {
          s.cv.notify_all();
          return;
        }
        next = std::move(s.dirs.back());
        s.dirs.pop_back();
        ++s.busy;
      }
      list_dir(s, next.first, next.second);
      {
        std::lock_guard lock(s.mu);
        --s.busy;
      }
      s.cv.notify_all();
    }
  });
  s.result.cancelled = options.cancel && options.cancel->cancelled();
  s.merge();
  std::sort(s.result.skipped_folders.begin(), s.result.skipped_folders.end());
  std::sort(s.result.empty_folders.begin(), s.result.empty_folders.end());
  return std::move(s.result);
}

std::string path_key(const std::string& path) {
  std::size_t b = path.find_first_not_of(" \t\r\n");
  std::string key = b == std::string::npos ? std::string() : path.substr(b, path.find_last_not_of(" \t\r\n") - b + 1);
  for (auto& c : key) c = c == '\\' ? '/' : static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return key;
}

}  // namespace sidecar
