// The video engine's command table.
#pragma once

#include "common/api_jobs.hpp"
#include "common/protocol.hpp"

namespace video {

void register_video_commands(sidecar::Server& server);
// Conversion jobs through the automation API (--api).
sidecar::JobsAdapter api_jobs_adapter();

}  // namespace video
