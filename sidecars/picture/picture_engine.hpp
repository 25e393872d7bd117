// The picture sidecar's engine on libvips: which formats this machine reads and writes, and small
// previews of picture files.
#pragma once

#include <optional>
#include <string>

#include "common/protocol.hpp"

namespace picture {

// Starts libvips once; a sentence when it cannot start.
std::optional<std::string> start_engine(const char* argv0);

// get_capabilities: {appName, optional {resvg, exiftool}, warnings, formats {id: {read, write}}}.
sidecar::Json capabilities(const sidecar::Json& payload, sidecar::CommandContext& ctx);
// read_thumbnail {path, maxSize?}: {mimeType, base64, width, height}.
sidecar::Json read_thumbnail(const sidecar::Json& payload, sidecar::CommandContext& ctx);

std::string base64(const void* data, std::size_t size);

}  // namespace picture
