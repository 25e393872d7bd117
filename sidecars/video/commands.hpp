// The video engine's command table.
#pragma once

#include "common/protocol.hpp"

namespace video {

void register_video_commands(sidecar::Server& server);

}  // namespace video
