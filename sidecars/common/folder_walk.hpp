// A parallel walk over files and folders: folders are listed on the worker pool, symbolic links to
// folders are not followed, junk folders (package caches, version-control stores, recycle bins) are
// skipped unless asked otherwise, and the walk stops at a file limit or when cancelled.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "protocol.hpp"

namespace sidecar {

// The name of a folder a walk was given, kept once for the life of the process: a walk's files all
// name their root, and copying it into each of 100,000 files cost more than reading their sizes.
class RootName {
 public:
  RootName() : RootName(std::string()) {}
  RootName(const std::string& name);  // NOLINT: a name stands where a root is wanted
  RootName(const char* name) : RootName(std::string(name)) {}  // NOLINT
  operator const std::string&() const { return *name_; }  // NOLINT
  const std::string& str() const { return *name_; }
  friend bool operator==(const RootName& a, const RootName& b) { return a.name_ == b.name_; }
  friend bool operator!=(const RootName& a, const RootName& b) { return a.name_ != b.name_; }
  friend bool operator==(const RootName& a, const std::string& b) { return *a.name_ == b; }
  friend bool operator!=(const RootName& a, const std::string& b) { return *a.name_ != b; }
  friend bool operator==(const std::string& a, const RootName& b) { return a == *b.name_; }
  friend bool operator!=(const std::string& a, const RootName& b) { return a != *b.name_; }

 private:
  const std::string* name_;
};

struct WalkedFile {
  std::string path;
  RootName root;  // the given path it was found under
  std::uint64_t size = 0;
  std::int64_t mtime_ns = 0;
  // The file's identity (of the target for a link): two paths with the same pair are one file.
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  bool link = false;  // found as a symbolic link to the file
  // When the file last changed in any way (its status change time: its content, and also its mode,
  // owner or links, which leave the modification time as it was).
  std::int64_t changed_ns = 0;
};

struct WalkOptions {
  bool recursive = true;
  std::size_t max_files = 50000;
  bool skip_junk = true;
  // Which files count; all when empty. Receives the lower-case extension without its dot.
  std::function<bool(const std::string& ext)> accept;
  const CancelToken* cancel = nullptr;
  // Called now and then from walking threads with the files found so far and the folder at hand.
  std::function<void(std::size_t found, const std::string& dir)> progress;
};

struct WalkResult {
  std::vector<WalkedFile> files;  // sorted by path
  bool truncated = false;
  bool cancelled = false;
  std::vector<std::string> warnings;  // paths that could not be read, missing roots
  std::string last_dir;
  std::vector<std::string> skipped_folders;  // folders left out by skip_junk, sorted
  std::vector<std::string> empty_folders;    // folders below a root that hold nothing at all, sorted
};

WalkResult walk_paths(const std::vector<std::string>& roots, const WalkOptions& options);

bool is_junk_folder(const std::string& name);
std::string lower_extension(const std::string& path);
// The key paths are compared by: trimmed, backslashes as "/", lower case.
std::string path_key(const std::string& path);

}  // namespace sidecar
