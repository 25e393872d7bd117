// The audio engine's command table.
#pragma once

#include "common/api_jobs.hpp"
#include "common/protocol.hpp"

namespace audio {

void register_audio_commands(sidecar::Server& server);
// Conversion jobs through the automation API.
sidecar::JobsAdapter api_jobs_adapter();

}  // namespace audio
