// The picture engine's command table.
#pragma once

#include "common/protocol.hpp"

namespace picture {

void register_picture_commands(sidecar::Server& server);

}  // namespace picture
