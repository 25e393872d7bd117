// Applying cleanup decisions (duplicates, junk, plan moves) through an undo journal.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "common/protocol.hpp"

namespace organize {

class Catalog;

// The apply_dedupe command: per cluster, skip it or delete, move or recycle (freedesktop Trash) every
// member other than the kept one, each only after its content is checked to be the keeper's.
sidecar::Json apply_dedupe(const sidecar::Json& payload, Catalog& catalog, sidecar::CommandContext& ctx);
// The apply_junk command: per file, delete, move, recycle (freedesktop Trash) or skip it.
sidecar::Json apply_junk(const sidecar::Json& payload, Catalog& catalog, sidecar::CommandContext& ctx);
// The catalog_apply_plan command: moves each source to its destination (never over another file).
sidecar::Json apply_plan_moves(const sidecar::Json& payload, Catalog& catalog, sidecar::CommandContext& ctx);

}  // namespace organize
