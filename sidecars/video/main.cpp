// The video sidecar: the JSON-lines protocol (--gui) and the automation API (--api --port=N) over
// FFmpeg. So far it reports what this machine can read and write and scans and probes files.
#include "common/app_main.hpp"
#include "common/child_process.hpp"
#include "video/video_engine.hpp"

int main(int argc, char** argv) {
  sidecar::Program program;
  program.name = "vorn-video-sidecar";
  program.capabilities_command = "get_capabilities";
  program.add_commands = [](sidecar::Server& server) {
    server.add("get_capabilities", video::capabilities);
    server.add("scan_videos", video::scan_videos);
  };
  program.check_engine = []() -> std::optional<std::string> {
    if (sidecar::find_program("ffmpeg").empty() || sidecar::find_program("ffprobe").empty())
      return "ffmpeg not found: video conversion needs FFmpeg (ffmpeg and ffprobe).";
    return std::nullopt;
  };
  return sidecar::program_main(argc, argv, program);
}
