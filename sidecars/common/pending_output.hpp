// Files an engine makes before they take their name: outputs written under a temporary name beside
// the final one (PendingOutput), the leftovers of an engine that was killed before it finished them,
// and the per-user working folders of the system's temporary folder.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>

namespace sidecar {

// A file made under a temporary name beside its final one (hidden, in the same folder, so the rename
// is atomic): ".<stem>.part-<pid>-<16 random hex digits><ext>", the stem cut to 40 bytes and the
// extension kept only when it is short, so the name stays under 100 bytes whatever the final name is.
// The constructor creates the file itself (O_CREAT|O_EXCL|O_NOFOLLOW: nothing standing at that name is
// ever followed or reused) and keeps it open; writers write into that open file, never into whatever
// the name points to later, and the commit refuses to rename anything but that same file into place.
// Removed by the destructor unless committed. Any thread; one object is not shared between threads.
class PendingOutput {
 public:
  // Also removes the leftovers of dead engines in that folder, once per folder and process
  // (remove_leftovers). Throws CommandError with a sentence when the file cannot be made.
  explicit PendingOutput(std::filesystem::path final_path, mode_t mode = 0666);
  ~PendingOutput();
  PendingOutput(const PendingOutput&) = delete;
  PendingOutput& operator=(const PendingOutput&) = delete;

  const std::filesystem::path& temp() const { return temp_; }
  const std::filesystem::path& final_path() const { return final_; }
  // The open file (read and write); -1 once committed or discarded.
  int fd() const { return fd_; }
  // Where a child program finds the file when it is started with fd() as its descriptor 3
  // (ChildOptions::output_fd): the program reopens the file itself, not a name in the folder.
  static constexpr const char* kChildPath = "/dev/fd/3";
  // The same for a library of this process that opens files by name.
  std::string in_process_path() const;

  // Renames the finished file to the final name (atomic: a reader or a kill sees the old state or the
  // whole new file); without `replace` an existing file there is kept and the commit fails with kTaken.
  // Refused when the temporary name no longer holds the file made (something was put in its place).
  // An error sentence on failure (the temporary file stays).
  std::optional<std::string> commit(bool replace);
  static constexpr const char* kTaken = "A file with that name already exists";
  // Another final name in the same folder (before the commit).
  void retarget(std::filesystem::path final_path) { final_ = std::move(final_path); }
  // Takes a finished file another program made in a private folder of this engine as the file to
  // commit: it is renamed to the temporary name (a regular file only). The reason on failure.
  std::optional<std::string> take_from(const std::filesystem::path& made);
  // Moves the finished temporary file to another place (outside the output names).
  std::optional<std::string> move_to(const std::filesystem::path& target);
  void discard();

 private:
  // Empty when the temporary name still holds the file made; else why not.
  std::optional<std::string> replaced() const;
  void close_file();

  std::filesystem::path final_, temp_;
  int fd_ = -1;
  dev_t dev_ = 0;
  ino_t ino_ = 0;
  bool done_ = false;
};

// Removes the temporary files of the outputs this process is still making (each only while its name
// still holds the file made): for an engine that ends before its commands have finished them (its
// input closed while a library call it cannot interrupt is still writing one). Any thread.
void remove_pending_outputs();

// Whether a file name is one of PendingOutput's temporary names (those of earlier versions, with a
// counter in place of the random part, too).
bool is_pending_output_name(const std::string& file_name);

// Removes from `dir` the temporary files of engines that ended before finishing them: names of
// PendingOutput's form whose process is gone, regular files of this user only, last changed before
// this process started. Done once per folder and process (later calls return at once); best effort.
void remove_leftovers(const std::filesystem::path& dir);

// A working folder of this user's engines in the system's temporary folder ("<name>-<uid>"), made
// private (0700). One that stands there already is used only when it is a real folder (not a link)
// owned by this user; it is then made private again. Anything else (another user's folder, a link)
// is left alone and a private folder of a new name ("<name>-<uid>-XXXXXX") is made instead. Files in
// it named "<pid>-…" of a process that is gone are removed, once per process. Throws CommandError
// when no folder can be made.
std::filesystem::path private_work_dir(const std::string& name);

}  // namespace sidecar
