/*
 * Puts an original beside a run's other outputs when its compressed form is not used.
 * keep_original() compares the two folders and, when they differ, has copy_to() look for an
 * identical copy under the target name and its copy names before writing a new one through
 * PendingOutput. A failure there comes back as an empty optional, which becomes a sentence for the
 * row.
 */
#include "kept_original.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstring>
#include <filesystem>
#include <optional>
#include <vector>

#include "pending_output.hpp"
#include "protocol.hpp"
#include "regular_file.hpp"

namespace sidecar {

namespace fs = std::filesystem;

namespace {

// Whether `path` is a regular file (not reached through a link) holding exactly the bytes of `source`.
bool holds_same_bytes(const RegularFile& source, const fs::path& path) {
  // O_NONBLOCK keeps the open from waiting on a pipe that has no writer; the fstat() check then
  // turns it away.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st {};
  bool same = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && static_cast<std::uint64_t>(st.st_size) == source.size();
  std::vector<char> a(1 << 16), b(1 << 16);
  for (off_t at = 0; same;) {
    const ssize_t got = ::pread(source.fd(), a.data(), a.size(), at);
    if (got <= 0) {
      // The end counts only at the size first seen, so a source that shrank meanwhile does not
      // match. With 100,000 bytes the rounds read 65,536, then 34,464, then 0 at offset 100,000.
      same = got == 0 && static_cast<std::uint64_t>(at) == source.size();
      break;
    }
    ssize_t read_back = 0;
    // pread() may give fewer bytes than asked, so the same range is filled up before the blocks
    // are compared.
    while (read_back < got) {
      const ssize_t n = ::pread(fd, b.data() + read_back, static_cast<std::size_t>(got - read_back), at + read_back);
      if (n <= 0) break;
      read_back += n;
    }
    same = read_back == got && std::memcmp(a.data(), b.data(), static_cast<std::size_t>(got)) == 0;
    at += got;
  }
  ::close(fd);
  return same;
}

// The source copied to `target` (a free copy name when that is taken) under a temporary name first;
// the path written, or nothing when it could not be.
std::optional<std::string> copy_to(const std::string& source, const fs::path& target,
                                   const std::function<std::string(const std::string&, int)>& copy_name) {
  RegularFile in(source, RegularFile::Reads::at_offsets);
  if (!in.ok()) return std::nullopt;
  // A copy already made (by an interrupted run, or an earlier run into the same folder) is not made again.
  for (int n = 0; n <= 999; ++n) {
    const fs::path taken = n == 0 ? target : fs::path(copy_name(target.string(), n));
    std::error_code ec;
    // The search ends at the first free name. symlink_status() does not follow links, so a
    // dangling link still counts as taken.
    if (!fs::exists(fs::symlink_status(taken, ec))) break;
    if (holds_same_bytes(in, taken)) return taken.string();
  }
  try {
    std::error_code ec;
    fs::create_directories(target.parent_path(), ec);
    PendingOutput out(target);
    std::vector<char> block(1 << 20);
    for (off_t at = 0;;) {
      const ssize_t got = ::pread(in.fd(), block.data(), block.size(), at);
      if (got < 0) return std::nullopt;
      if (got == 0) break;
      // write() may take only part of a block; the rest is offered again from `put`.
      for (ssize_t put = 0; put < got;) {
        const ssize_t n = ::write(out.fd(), block.data() + put, static_cast<std::size_t>(got - put));
        if (n <= 0) return std::nullopt;
        put += n;
      }
      at += got;
    }
    auto error = out.commit(false);
    // The bytes are written once and only the name changes. Each name is made from the first
    // target, not from the last one tried; an error other than kTaken ends the loop.
    for (int n = 1; error && *error == PendingOutput::kTaken && n <= 999; ++n) {
      out.retarget(copy_name(target.string(), n));
      error = out.commit(false);
    }
    if (error) return std::nullopt;
    return out.final_path().string();
  } catch (const CommandError&) {
    return std::nullopt;
  }
}

}  // namespace

KeptOriginal keep_original(const std::string& source, const std::string& planned_output, const std::string& reason,
                           const std::function<std::string(const std::string&, int)>& copy_name) {
  const fs::path folder = fs::path(planned_output).parent_path().lexically_normal();
  // Only the spelling of the folders is compared: "out/./a" and "out/b" both give "out", but a
  // folder reached through a link looks different. copy_to() then finds the source itself at the
  // target name, with equal bytes, and returns that path without copying.
  if (folder == fs::path(source).parent_path().lexically_normal()) return {"Kept the original: " + reason, {}};
  if (auto copied = copy_to(source, folder / fs::path(source).filename(), copy_name))
    return {"Kept the original, copied into the output folder: " + reason, *copied};
  std::string sentence = reason;
  // Here the reason opens a sentence of its own, so "compressing it" becomes "Compressing it".
  if (!sentence.empty()) sentence[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(sentence[0])));
  return {"Kept the original; it could not be copied into the output folder. " + sentence, {}};
}

}  // namespace sidecar
