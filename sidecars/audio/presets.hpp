// The preset service of the audio sidecar.
#pragma once

namespace audio {

// Answers one request read from standard input; returns the exit code.
int run_preset_service();

}  // namespace audio
