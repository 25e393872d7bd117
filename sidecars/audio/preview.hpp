// The audio engine's previews, loop-tag probe and tool-install answers.
#pragma once

#include "common/protocol.hpp"

namespace audio {

// Declares command handlers of one shape: each takes the request's JSON payload and the command's
// context and returns its answer as JSON, so a server can register them by name.
sidecar::Json preview_conversion(const sidecar::Json& payload, sidecar::CommandContext& ctx);
sidecar::Json read_audio_preview(const sidecar::Json& payload, sidecar::CommandContext& ctx);
sidecar::Json probe_loop_tags(const sidecar::Json& payload, sidecar::CommandContext& ctx);
sidecar::Json install_tool_from_downloads(const sidecar::Json& payload, sidecar::CommandContext& ctx);
sidecar::Json download_and_install_fluidsynth(const sidecar::Json& payload, sidecar::CommandContext& ctx);

}  // namespace audio
