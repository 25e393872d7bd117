// Tags of one audio file through TagLib (the audio engine's tag editor and conversions, the organize
// engine's tag fixes and their undo): read as a map of lower-case field names to values, written
// into a copy that then replaces the file in one rename (a crash leaves the old file or the new one),
// embedded cover art read and replaced the same way.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/pending_output.hpp"

namespace sidecar::tags {

// field -> values (most fields hold one). Field names are lower case; "track" and "disc" stand for
// the track and disc numbers.
using TagValues = std::map<std::string, std::vector<std::string>>;

// The values of a field as one text: "; " between several. The one rule wherever several values
// have to be shown or used as one text (the editor's cells, file names made from tags).
constexpr const char* kValueSeparator = "; ";
std::string joined(const std::vector<std::string>& values);
std::map<std::string, std::string> display(const TagValues& values);
// A text typed for a field back into its values: split at "; " when the field holds names and
// genres (artist, album artist, composer, genre, ...) or when the file held several values of it
// (`held`), else one value (a title or comment may hold "; " itself). Blank pieces are dropped;
// every other character, white space included, stays as typed. An empty text gives no value.
std::vector<std::string> values_of_text(const std::string& field, const std::string& text, std::size_t held);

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
// cannot hold one of the fields. `before_commit`, when given, is called with the changed copy ready,
// just before it takes the file's place: a TagError it throws leaves the file as it is.
void apply_tag_changes(const std::filesystem::path& path, const TagValues& changes,
                       const std::function<void()>& before_commit = {});
// Replaces every tag of the file at `path` by `values`, in that file itself (for a new file that is
// not in place yet; `named_as`, when given, is the name it will have: the format is judged by it and
// errors speak of it).
void replace_all_tags(const std::filesystem::path& path, const TagValues& values, const std::filesystem::path& named_as = {});

// The tags of `from` written over those of the new file `to` (a conversion's output, not in place
// yet, opened by `to` and named `named_as`), several values of a field as several fields, comments and lyrics in the output format's own
// fields; fields the output cannot hold are left as they are. With `cover_from_source`, the output
// also gets the source's front cover (where the conversion could not carry it: as a picture block in
// Ogg Vorbis and Opus, or in any format when only the sound was encoded). Throws TagError.
void carry_tags(const std::filesystem::path& from, const std::filesystem::path& to, const std::filesystem::path& named_as, bool cover_from_source);

// Why the tags of `file` may not be written ("read-only file", "read-only folder", "read-only drive"),
// or nothing. A file without write permission counts as read-only for every user.
std::optional<std::string> read_only_reason(const std::filesystem::path& file);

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
// Every name of the file stays what it was: a symbolic link is followed and the file it names is
// the one replaced (the link stays a link), and a file with more than one name (hard links) gets the
// copy's bytes written into it, so that all its names still name one file.
class StagedCopy {
 public:
  explicit StagedCopy(const std::filesystem::path& file, const std::filesystem::path& from = {});  // throws TagError
  ~StagedCopy();
  StagedCopy(const StagedCopy&) = delete;
  StagedCopy& operator=(const StagedCopy&) = delete;
  // The name a library opens the copy by: the copy itself, whatever its name in the folder points to.
  const std::filesystem::path& path() const { return path_; }
  // Flushes the copy and puts it in place: renamed over the file (and the folder flushed), or, for a
  // file of several names, written into that same file (the one the copy was made for) and flushed.
  // Throws TagError.
  void commit();

 private:
  void write_into_file();

  std::filesystem::path file_, path_;
  std::unique_ptr<sidecar::PendingOutput> out_;
  dev_t dev_ = 0;
  ino_t ino_ = 0;
  bool known_ = false;
};

// The file a write to `path` changes: the file a symbolic link names (resolved), else `path`.
std::filesystem::path written_file(const std::filesystem::path& path);

// Copies `from` to a new file `to` (which must not exist) and flushes it. Throws TagError.
void copy_file_durably(const std::filesystem::path& from, const std::filesystem::path& to);
// SHA-256 of a file's bytes, in lower-case hex; empty when it cannot be read.
std::string file_sha256(const std::filesystem::path& path);

}  // namespace sidecar::tags
