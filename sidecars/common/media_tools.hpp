// FFmpeg as the audio and video engine: locating ffmpeg and ffprobe, their versions, what the local
// build can read and write, and probing one file.
#pragma once

#include <map>
#include <optional>
#include <set>
#include <string>

#include "protocol.hpp"

namespace sidecar {

struct ToolInfo {
  std::string name;
  std::string path;     // empty when missing
  std::string version;  // first version token, when it answered
  std::string error;    // why it is unusable
  bool present() const { return !path.empty() && error.empty(); }
};

// Finds the tool and asks it for its version ("<tool> -version" for ffmpeg and ffprobe, "--version"
// for the others; an empty flag only looks the tool up). A cancel through `cancel` ends the tool at
// once and throws CommandError "Cancelled.".
ToolInfo inspect_tool(const std::string& name, const std::string& version_flag = "-version",
                      const CancelToken* cancel = nullptr);

// The names listed by "ffmpeg -hide_banner -<list>" ("muxers", "demuxers", "encoders", "hwaccels").
struct FfmpegLists {
  std::set<std::string> muxers, demuxers, hwaccels;
  // encoder name -> codec name, and whether it is a video encoder
  std::map<std::string, std::pair<std::string, bool>> encoders;
};
FfmpegLists ffmpeg_lists(const std::string& ffmpeg, const CancelToken* cancel = nullptr);

// The engine check of an FFmpeg engine: "ffmpeg not found: <purpose> needs FFmpeg (ffmpeg and
// ffprobe)." when either tool is missing.
std::optional<std::string> missing_ffmpeg(const std::string& purpose);

}  // namespace sidecar
