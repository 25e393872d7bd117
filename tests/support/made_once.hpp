// Media a test program makes more than once, made once: an ffmpeg or ImageMagick start costs most of a
// second of processor time (it maps some two hundred libraries), and many tests ask for the same tone or
// clip under another name. The first request runs the command into a folder of the program's own; every
// request copies that file to where the test wants it. Only for commands whose output depends on nothing
// but the command (no random sources without a seed, no input files that a test changes in between).
#pragma once

#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <system_error>

#include "support/shell_command.hpp"
#include "support/temp_dir.hpp"

namespace test_support {

// Makes `dest` by `command`, a shell command in which "{out}" stands for the (quoted) file to write,
// running it at most once per test program for each command and file extension. False when the
// command failed or wrote nothing; the command's own output goes where the test's does.
inline bool made_once(const std::string& command, const std::filesystem::path& dest) {
  static const TempDir store("made-once");
  static std::map<std::string, std::filesystem::path> made;
  const std::string key = command + '\n' + dest.extension().string();
  auto it = made.find(key);
  if (it == made.end()) {
    const auto file = store.path() / ("m" + std::to_string(made.size()) + dest.extension().string());
    std::string cmd = command;
    const std::string mark = "{out}";
    for (auto at = cmd.find(mark); at != std::string::npos; at = cmd.find(mark, at))
      cmd.replace(at, mark.size(), quoted(file.string()));
    if (std::system(cmd.c_str()) != 0 || !std::filesystem::exists(file)) return false;
    it = made.emplace(key, file).first;
  }
  std::error_code ec;
  std::filesystem::copy_file(it->second, dest, std::filesystem::copy_options::overwrite_existing, ec);
  return !ec;
}

}  // namespace test_support
