// The audio engine's own named convert defaults: {id, name, outputFormat, settings, updatedAt}, kept in
// one file in the engine's data folder.
#pragma once

#include "common/protocol.hpp"

namespace audio {

sidecar::Json list_saved_presets(const sidecar::Json& payload, sidecar::CommandContext& ctx);
sidecar::Json save_preset(const sidecar::Json& payload, sidecar::CommandContext& ctx);
sidecar::Json delete_preset(const sidecar::Json& payload, sidecar::CommandContext& ctx);

}  // namespace audio
