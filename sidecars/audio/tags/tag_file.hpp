// Tags of one audio file through TagLib: read as a map of lower-case field names to values, written
// into a copy that then replaces the file in one rename (a crash leaves the old file or the new one),
// embedded cover art read and replaced the same way.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/pending_output.hpp"

namespace audio::tags {

// field -> values (most fields hold one). Field names are lower case; "track" and "disc" stand for
// the track and disc numbers.
using TagValues = std::map<std::string, std::vector<std::string>>;

// The values of a field as one text ("; " between several).
std::string joined(const std::vector<std::string>& values);
std::map<std::string, std::string> display(const TagValues& values);

struct ReadTags {
  std::string format;  // "flac", "mp3", "m4a", "ogg", "opus", "wav", "aiff", "wma", ...
  TagValues values;
  std::vector<std::string> warnings;
};

// Throws TagError with a sentence when the file cannot be opened or holds no tag container.
struct TagError {
  std::string message;
};
ReadTags read_tags(const std::filesystem::path& path);

// Applies `changes` (a field to its new values; an empty list removes the field) to the tags of the
// file at `path` itself, leaving every other field as it is. Throws TagError, also when the format
// cannot hold one of the fields.
void apply_tag_changes(const std::filesystem::path& path, const TagValues& changes);
// Replaces every tag of the file at `path` by `values`, in that file itself (for a new file that is
// not in place yet; `named_as`, when given, is the name it will have: the format is judged by it and
// errors speak of it).
void replace_all_tags(const std::filesystem::path& path, const TagValues& values, const std::filesystem::path& named_as = {});

// Embedded pictures: the first one's bytes and type ("jpg"/"png"), and replacing all of them by one.
struct Picture {
  std::string bytes;
  std::string mime;  // "image/jpeg" or "image/png"
};
std::optional<Picture> read_front_picture(const std::filesystem::path& path);
void set_single_picture(const std::filesystem::path& path, const Picture& picture);

// --- crash-safe replacement ---------------------------------------------------------------------------

// A hidden copy of `file` (or of `from`, which is to replace it) in its folder under a temporary
// output name (sidecar::PendingOutput), removed again unless `commit` renamed it over the file.
class StagedCopy {
 public:
  explicit StagedCopy(const std::filesystem::path& file, const std::filesystem::path& from = {});  // throws TagError
  ~StagedCopy();
  StagedCopy(const StagedCopy&) = delete;
  StagedCopy& operator=(const StagedCopy&) = delete;
  // The name a library opens the copy by: the copy itself, whatever its name in the folder points to.
  const std::filesystem::path& path() const { return path_; }
  // Flushes the copy, renames it over the file and flushes the folder. Throws TagError.
  void commit();

 private:
  std::filesystem::path file_, path_;
  std::unique_ptr<sidecar::PendingOutput> out_;
};

// Copies `from` to a new file `to` (which must not exist) and flushes it. Throws TagError.
void copy_file_durably(const std::filesystem::path& from, const std::filesystem::path& to);
// SHA-256 of a file's bytes, in lower-case hex; empty when it cannot be read.
std::string file_sha256(const std::filesystem::path& path);

}  // namespace audio::tags
