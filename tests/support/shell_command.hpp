// Shell commands in tests that make media (ffmpeg, vips) and read it back (ffprobe, identify).
#pragma once

#include <cstdio>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace test_support {

// `s` as one single-quoted shell word.
inline std::string quoted(const std::string& s) {
  std::string q = "'";
  for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

// Runs a shell command and gives its standard output.
inline std::string shell(const std::string& cmd) {
  std::string out;
  FILE* f = ::popen(cmd.c_str(), "r");
  if (!f) return out;
  char buf[4096];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) out.append(buf, n);
  ::pclose(f);
  return out;
}

// Runs a shell command, its error output dropped, and gives its standard output without the
// trailing line ends and blanks.
inline std::string shell_output(const std::string& cmd) {
  std::string out = shell(cmd + " 2>/dev/null");
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

// "<width>x<height>" of the first picture of each file as ImageMagick's identify reads it, by path, read by
// one identify (a process of its own takes about half a second to start); a file it cannot read is left out.
inline std::map<std::string, std::string> picture_sizes(const std::vector<std::string>& paths) {
  std::map<std::string, std::string> by_path;
  if (paths.empty()) return by_path;
  std::string args;
  for (const auto& path : paths) args += " " + quoted(path);
  std::istringstream lines(shell("identify -format '%wx%h %i\\n'" + args + " 2>/dev/null"));
  for (std::string line; std::getline(lines, line);) {
    const auto space = line.find(' ');
    if (space != std::string::npos) by_path.emplace(line.substr(space + 1), line.substr(0, space));
  }
  return by_path;
}

// Whether a program is on the path.
inline bool has_program(const std::string& name) { return !shell_output("command -v " + quoted(name)).empty(); }

}  // namespace test_support
