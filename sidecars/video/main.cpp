// The video sidecar: the JSON-lines protocol (--gui) and the automation API (--api --port=N) over
// FFmpeg: capabilities, scanning, planning, conversions, previews, thumbnails, clips and streams.
#include "common/app_main.hpp"
#include "common/run_record.hpp"
#include "common/media_tools.hpp"
#include "video/video_commands.hpp"

int main(int argc, char** argv) {
  // Half-written outputs of runs a crash or a kill cut off go before anything else is written.
  sidecar::remove_leftovers_of_interrupted_runs("video");
  sidecar::Program program;
  program.name = "vorn-video-sidecar";
  program.path_tokens = true;
  program.capabilities_command = "get_capabilities";
  program.add_commands = video::register_video_commands;
  program.api_jobs = video::api_jobs_adapter();
  program.check_engine = [] { return sidecar::missing_ffmpeg("video conversion"); };
  return sidecar::program_main(argc, argv, program);
}
