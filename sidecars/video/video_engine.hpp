// The video sidecar's engine on FFmpeg: what this machine's FFmpeg can read and write, and scanning
// by reading each file's container and streams in-process.
#pragma once

#include "common/protocol.hpp"

namespace video {

// get_capabilities: {containers, videoCodecs, hwAccels}.
sidecar::Json capabilities(const sidecar::Json& payload, sidecar::CommandContext& ctx);
// scan_videos: {paths, recursive?, maxFiles?, containers?, probeMetadata?, skipJunkDirectories?} ->
// {files: [VideoInput], skipped: [{path, reason}], truncated, warnings}.
sidecar::Json scan_videos(const sidecar::Json& payload, sidecar::CommandContext& ctx);
// extract_metadata: {path} -> the file's VideoInput record with its metadata (formatName, bitRateKbps,
// metadata: the container's tags), every stream {index, type, codec, tags} and each chapter's tags.
sidecar::Json extract_metadata(const sidecar::Json& payload, sidecar::CommandContext& ctx);
// The VideoInput record of one file from the probe of its container and streams.
sidecar::Json video_input(const std::string& path, const sidecar::Json& probe, bool with_metadata);

}  // namespace video
