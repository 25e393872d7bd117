// The audio sidecar. --gui: the JSON-lines protocol with the audio commands; --presets: the preset
// service; --api --port=N: the automation API.
#include "audio/audio_commands.hpp"
#include "audio/audio_engine.hpp"
#include "audio/presets.hpp"
#include "common/app_main.hpp"
#include "common/media_tools.hpp"

int main(int argc, char** argv) {
  // Half-written outputs of jobs a crash or a kill cut off go before anything else is written.
  audio::remove_leftovers_of_interrupted_jobs();
  sidecar::Program program;
  program.name = "vorn-audio-sidecar";
  program.path_tokens = true;
  program.capabilities_command = "preflight";
  program.add_commands = audio::register_audio_commands;
  program.check_engine = [] { return sidecar::missing_ffmpeg("audio conversion"); };
  // The tools check says itself what is missing.
  program.without_engine = {"preflight"};
  program.presets = audio::run_preset_service;
  program.api_jobs = audio::api_jobs_adapter();
  return sidecar::program_main(argc, argv, program);
}
