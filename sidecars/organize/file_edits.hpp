// The organize tools over single files, each through an undo journal: match loudness (ReplayGain tags,
// or a re-encode whose new sound is written into the file itself only once it is checked, the original
// kept in the journal's folder), trim edge silence into a sibling "<name>.trimmed.<ext>", rename by a
// template of tag and name tokens, and tag fixes. A file is written in place, so that every other name
// of it (a second hard link, a symbolic link to it) keeps leading to it, and only while it and its
// folders are still what the review saw.
#pragma once

#include "common/protocol.hpp"

namespace organize {

class Catalog;

sidecar::Json apply_loudness(const sidecar::Json& payload, Catalog& catalog, sidecar::CommandContext& ctx);
sidecar::Json apply_trim_silence(const sidecar::Json& payload, Catalog& catalog, sidecar::CommandContext& ctx);
sidecar::Json plan_rename(const sidecar::Json& payload, sidecar::CommandContext& ctx);
sidecar::Json apply_rename(const sidecar::Json& payload, Catalog& catalog, sidecar::CommandContext& ctx);
sidecar::Json apply_metadata_fixes(const sidecar::Json& payload, Catalog& catalog, sidecar::CommandContext& ctx);

}  // namespace organize
