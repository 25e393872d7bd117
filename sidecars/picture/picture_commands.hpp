// The picture engine's command table.
#pragma once

#include "common/api_jobs.hpp"
#include "common/protocol.hpp"

namespace picture {

void register_picture_commands(sidecar::Server& server);
// Conversion jobs through the automation API (--api).
sidecar::JobsAdapter api_jobs_adapter();

}  // namespace picture
