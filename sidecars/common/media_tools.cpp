/*
 * Runs command-line tools as child processes and turns the text they print into ToolInfo and
 * FfmpegLists. Parsing works line by line on whitespace-separated words, so it depends on the
 * layout of that output. A tool that cannot be started or does not answer in time is reported in
 * ToolInfo::error, while a failed list query just leaves its list empty. The closing check only
 * looks programs up and starts nothing.
 */
#include "media_tools.hpp"

#include <sstream>
#include <thread>

#include "child_process.hpp"

namespace sidecar {

ToolInfo inspect_tool(const std::string& name, const std::string& version_flag, const CancelToken* cancel) {
  ToolInfo info;
  info.name = name;
  info.path = find_program(name);
  // A missing tool returns with an empty path and no error text; with an empty flag, a tool that
  // was found counts as present though its version stays empty.
  if (info.path.empty() || version_flag.empty()) return info;
  auto r = run_child({info.path, version_flag}, ChildOptions{.timeout = std::chrono::milliseconds(10000), .cancel = cancel});
  if (r.cancelled) throw CommandError{"Cancelled."};
  if (!r.started) {
    info.error = name + " could not be started: " + r.start_error;
    return info;
  }
  if (r.timed_out) {
    info.error = name + " did not answer in time.";
    return info;
  }
  std::string text = r.out.empty() ? r.err : r.out;
  std::istringstream words(text.substr(0, text.find('\n')));
  std::string w, prev;
  while (words >> w) {
    if (prev == "version" || prev == "Version") {
      info.version = w;
      break;
    }
    prev = w;
  }
  if (info.version.empty()) {
    // Tools that print only "<name> <version>".
    std::istringstream again(text.substr(0, text.find('\n')));
    std::string first, second;
    // The digit test keeps ordinary second words out; the cast is needed because isdigit is
    // undefined for negative char values.
    if (again >> first >> second && !second.empty() && std::isdigit(static_cast<unsigned char>(second[0])))
      info.version = second;
  }
  return info;
}

FfmpegLists ffmpeg_lists(const std::string& ffmpeg, const CancelToken* cancel) {
  FfmpegLists lists;
  auto run = [&](const char* what) {
    auto r = run_child({ffmpeg, "-hide_banner", std::string("-") + what},
                       ChildOptions{.timeout = std::chrono::milliseconds(15000), .cancel = cancel});
    return r.ok() ? r.out : std::string();
  };
  // Muxer and demuxer lists: " DE name   Description"; a name may list several ("mov,mp4,m4a").
  auto formats = [&](const std::string& text, std::set<std::string>& into) {
    std::istringstream lines(text);
    std::string line;
    bool body = false;
    while (std::getline(lines, line)) {
      // The rule under the legend holds only spaces and dashes; names are taken only after it.
      if (line.find("--") != std::string::npos && line.find_first_not_of(" -") == std::string::npos) {
        body = true;
        continue;
      }
      if (!body) continue;
      std::istringstream words(line);
      std::string flags, names;
      if (!(words >> flags >> names)) continue;
      std::stringstream split(names);
      std::string n;
      while (std::getline(split, n, ',')) into.insert(n);
    }
  };
  // The four lists are asked for at once: each start of ffmpeg costs a noticeable fraction of a second.
  std::string muxers, demuxers, encoders, hwaccels;
  {
    // Each thread fills its own string, so no lock is needed, but the strings may be read only
    // after the joins.
    std::thread a([&] { muxers = run("muxers"); });
    std::thread b([&] { demuxers = run("demuxers"); });
    std::thread c([&] { encoders = run("encoders"); });
    hwaccels = run("hwaccels");
    a.join();
    b.join();
    c.join();
  }
  formats(muxers, lists.muxers);
  formats(demuxers, lists.demuxers);
  {
    std::istringstream lines(encoders);
    std::string line;
    bool body = false;
    while (std::getline(lines, line)) {
      // Legend lines such as "V..... = Video" also start with six flags, so without this wait "="
      // would be stored as an encoder.
      if (line.find("------") != std::string::npos) {
        body = true;
        continue;
      }
      if (!body) continue;
      std::istringstream words(line);
      std::string flags, name;
      if (!(words >> flags >> name) || flags.size() != 6) continue;
      std::string codec = name;
      // "V....D libx264 ... (codec h264)" maps libx264 to h264 and true; without that suffix the
      // encoder's own name serves as the codec.
      auto at = line.find("(codec ");
      if (at != std::string::npos) {
        auto end = line.find(')', at);
        codec = line.substr(at + 7, end == std::string::npos ? std::string::npos : end - at - 7);
      }
      lists.encoders[name] = {codec, flags[0] == 'V'};
    }
  }
  {
    std::istringstream lines(hwaccels);
    std::string line;
    bool body = false;
    while (std::getline(lines, line)) {
      if (line.rfind("Hardware acceleration methods", 0) == 0) {
        body = true;
        continue;
      }
      std::istringstream words(line);
      std::string name;
      if (body && words >> name) lists.hwaccels.insert(name);
    }
  }
  return lists;
}

std::optional<std::string> missing_ffmpeg(const std::string& purpose) {
  if (find_program("ffmpeg").empty() || find_program("ffprobe").empty())
    return "ffmpeg not found: " + purpose + " needs FFmpeg (ffmpeg and ffprobe).";
  return std::nullopt;
}

}  // namespace sidecar
