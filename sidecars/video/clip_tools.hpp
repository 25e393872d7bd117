// The video tools beside conversion: stills, thumbnails, clip exports, stream extraction and sample
// encodes for the preview.
#pragma once

#include "common/protocol.hpp"

namespace video {

// read_thumbnail {path, atSeconds, maxSize} -> {mimeType, base64}.
sidecar::Json read_thumbnail(const sidecar::Json& payload, sidecar::CommandContext& ctx);
// extract_thumbnails {plan: {inputPath, outputDir, outputBaseName, options: {mode, ...}, conflict}}
// -> {outputs: [{path}], warnings}.
sidecar::Json extract_thumbnails(const sidecar::Json& payload, sidecar::CommandContext& ctx);
// make_clip_export {plan: {inputPath, outputDir, outputBaseName, options: {format, ...}, conflict}}
// -> {output: {path, bytes}}.
sidecar::Json make_clip_export(const sidecar::Json& payload, sidecar::CommandContext& ctx);
// extract_streams {inputPath, outputDir, streams: [{index}], conflict} -> {outputs: [{status, path, detail}]}.
sidecar::Json extract_streams(const sidecar::Json& payload, sidecar::CommandContext& ctx);
// preview_encode {plan: {input, outputDir, atSeconds, previewSeconds, variants}} -> VideoPreviewResult.
sidecar::Json preview_encode(const sidecar::Json& payload, sidecar::CommandContext& ctx);

// Cancel groups of the tools and of previews.
inline constexpr const char* kToolGroup = "secondary";
inline constexpr const char* kPreviewGroup = "preview";

}  // namespace video
