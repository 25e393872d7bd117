// Media a test program makes more than once, made once: an ffmpeg or ImageMagick start costs most of a
// second of processor time (it maps some two hundred libraries), and many tests ask for the same tone or
// clip under another name. The first request runs the command into a store folder; every request copies
// those files to where the test wants them. Only for commands whose output depends on nothing
// but the command (no random sources without a seed, no input files that a test changes in between).
#pragma once

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <system_error>
#include <vector>

#include "support/shell_command.hpp"
#include "support/temp_dir.hpp"

namespace test_support {

// The folder the files made once are kept in: one per test program, or one for all the shards of a run
// when scripts/gtest-shards.sh names a folder they share (VORN_TEST_MADE_ONCE_DIR).
inline const std::filesystem::path& made_once_store() {
  static const TempDir own("made-once");
  static const std::filesystem::path store = [] {
    const char* shared = std::getenv("VORN_TEST_MADE_ONCE_DIR");
    return shared && *shared && std::filesystem::is_directory(shared) ? std::filesystem::path(shared) : own.path();
  }();
  return store;
}

// Makes each of `dests` by one run of `command`, a shell command in which "{out0}", "{out1}", ... stand
// for the (quoted) files to write in the order of `dests`: one ffmpeg start writes all the outputs of one
// source. The command runs at most once for each command and set of file extensions, in the store above.
// Files are written under names of their own and renamed into place, the last one last, so a shard never
// copies one that another is still writing (two shards making the same files at once make the same
// bytes). False when the command failed or left a file unwritten; the command's own output goes where
// the test's does.
inline bool made_once_all(const std::string& command, const std::vector<std::filesystem::path>& dests) {
  static int parts = 0;
  const auto& store = made_once_store();
  std::string key = command;
  for (const auto& d : dests) key += '\n' + d.extension().string();
  char name[32];
  std::snprintf(name, sizeof name, "%016zx", std::hash<std::string>{}(key));
  std::vector<std::filesystem::path> files;
  for (std::size_t i = 0; i < dests.size(); ++i)
    files.push_back(store / (name + std::string("-") + std::to_string(i) + dests[i].extension().string()));
  if (files.empty()) return true;
  std::error_code ec;
  if (!std::filesystem::exists(files.back())) {
    // The extension stays last: the tools choose the format by it.
    std::vector<std::filesystem::path> made;
    std::string cmd = command;
    for (std::size_t i = 0; i < dests.size(); ++i) {
      made.push_back(store / ("part-" + std::to_string(::getpid()) + "-" + std::to_string(parts++) + "-" + name + dests[i].extension().string()));
      const std::string mark = "{out" + std::to_string(i) + "}";
      for (auto at = cmd.find(mark); at != std::string::npos; at = cmd.find(mark, at))
        cmd.replace(at, mark.size(), quoted(made.back().string()));
    }
    const bool ran = std::system(cmd.c_str()) == 0;
    bool all = ran;
    for (const auto& m : made) all = all && std::filesystem::exists(m);
    if (!all) {
      for (const auto& m : made) std::filesystem::remove(m, ec);
      return false;
    }
    for (std::size_t i = 0; i < made.size(); ++i) {
      std::filesystem::rename(made[i], files[i], ec);
      if (ec) return false;
    }
  }
  for (std::size_t i = 0; i < dests.size(); ++i) {
    std::filesystem::copy_file(files[i], dests[i], std::filesystem::copy_options::overwrite_existing, ec);
    if (ec) return false;
  }
  return true;
}

// Makes `dest` by `command`, a shell command in which "{out}" stands for the (quoted) file to write,
// running it at most once for each command and file extension (as above).
inline bool made_once(const std::string& command, const std::filesystem::path& dest) {
  std::string cmd = command;
  const std::string mark = "{out}";
  for (auto at = cmd.find(mark); at != std::string::npos; at = cmd.find(mark, at)) cmd.replace(at, mark.size(), "{out0}");
  return made_once_all(cmd, {dest});
}

}  // namespace test_support
