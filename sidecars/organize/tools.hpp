// The organize tools over single files, each through an undo journal: match loudness (ReplayGain tags,
// or a re-encode that replaces the file only once the new one is checked, keeping the original as
// ".bak"), trim edge silence into a sibling "<name>.trimmed.<ext>", rename by a template of tag and name
// tokens, and tag fixes.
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
