// Media a test program makes more than once, made once: an ffmpeg or ImageMagick start costs most of a
// second of processor time (it maps some two hundred libraries), and many tests ask for the same tone or
// clip under another name. The first request runs the command into a store folder; every request copies
// that file to where the test wants it. Only for commands whose output depends on nothing
// but the command (no random sources without a seed, no input files that a test changes in between).
#pragma once

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <system_error>

#include "support/shell_command.hpp"
#include "support/temp_dir.hpp"

namespace test_support {

// Makes `dest` by `command`, a shell command in which "{out}" stands for the (quoted) file to write,
// running it at most once for each command and file extension: once per test program, or once for all
// the shards of a run when scripts/gtest-shards.sh names a folder they share (VORN_TEST_MADE_ONCE_DIR).
// A file is written under a name of its own and renamed into place, so a shard never copies one that
// another is still writing (two shards making the same file at once make the same bytes). False when the
// command failed or wrote nothing; the command's own output goes where the test's does.
inline bool made_once(const std::string& command, const std::filesystem::path& dest) {
  static const TempDir own("made-once");
  static const std::filesystem::path store = [] {
    const char* shared = std::getenv("VORN_TEST_MADE_ONCE_DIR");
    return shared && *shared && std::filesystem::is_directory(shared) ? std::filesystem::path(shared) : own.path();
  }();
  static int parts = 0;
  const std::string ext = dest.extension().string();
  char name[32];
  std::snprintf(name, sizeof name, "%016zx", std::hash<std::string>{}(command + '\n' + ext));
  const auto file = store / (name + ext);
  if (!std::filesystem::exists(file)) {
    // The extension stays last: the tools choose the format by it.
    const auto part = store / ("part-" + std::to_string(::getpid()) + "-" + std::to_string(parts++) + "-" + name + ext);
    std::string cmd = command;
    const std::string mark = "{out}";
    for (auto at = cmd.find(mark); at != std::string::npos; at = cmd.find(mark, at))
      cmd.replace(at, mark.size(), quoted(part.string()));
    std::error_code ec;
    if (std::system(cmd.c_str()) != 0 || !std::filesystem::exists(part)) {
      std::filesystem::remove(part, ec);
      return false;
    }
    std::filesystem::rename(part, file, ec);
    if (ec) return false;
  }
  std::error_code ec;
  std::filesystem::copy_file(file, dest, std::filesystem::copy_options::overwrite_existing, ec);
  return !ec;
}

}  // namespace test_support
