// The audio engine's command table.
#pragma once

#include "common/protocol.hpp"

namespace audio {

void register_audio_commands(sidecar::Server& server);

}  // namespace audio
