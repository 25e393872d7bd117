// Library migration: reading a library export, matching its tracks to files on disk (by the exported
// location, then under the media folders, then by tags), planning the conversion, and writing the
// library's playlists (M3U8) for the converted files.
#pragma once

#include <set>
#include <string>

#include "common/protocol.hpp"

namespace audio {

sidecar::Json parse_library_export(const sidecar::Json& payload, sidecar::CommandContext& ctx);
sidecar::Json match_library_tracks(const sidecar::Json& payload, sidecar::CommandContext& ctx);
sidecar::Json plan_library_migration(const sidecar::Json& payload, sidecar::CommandContext& ctx);
sidecar::Json export_migration_playlists(const sidecar::Json& payload, sidecar::CommandContext& ctx);

// A playlist's file name (without ".m3u8") made from its name: one plain name in the folder it is
// written to (no separators, control characters, characters other systems refuse, leading or trailing
// dots and spaces, device names or invalid UTF-8), at most 100 bytes, and not one of `taken` (compared
// without case; a repeat gets " (2)", " (3)" …). The result is added to `taken`.
std::string playlist_file_stem(const std::string& name, std::set<std::string>& taken);

}  // namespace audio
