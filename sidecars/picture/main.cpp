// The picture sidecar: the JSON-lines protocol (--gui) and the automation API (--api --port=N) over
// libvips in process: scanning, planning, converting, samples and thumbnails of pictures.
#include <vips/vips.h>

#include "common/app_main.hpp"
#include "common/run_record.hpp"
#include "picture/picture_commands.hpp"
#include "picture/picture_engine.hpp"

int main(int argc, char** argv) {
  std::optional<std::string> engine_problem = picture::start_engine(argv[0]);
  // Half-written outputs of runs a crash or a kill cut off go before anything else is written.
  sidecar::remove_leftovers_of_interrupted_runs("pictures");
  sidecar::Program program;
  program.name = "vorn-picture-sidecar";
  program.path_tokens = true;
  program.capabilities_command = "get_capabilities";
  program.add_commands = picture::register_picture_commands;
  program.api_jobs = picture::api_jobs_adapter();
  program.check_engine = [&] { return engine_problem; };
  int code = sidecar::program_main(argc, argv, program);
  if (!engine_problem) vips_shutdown();
  return code;
}
