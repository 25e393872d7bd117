// Applying cleanup decisions (duplicates, junk, plan moves) through an undo journal.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/protocol.hpp"

namespace organize {

class Catalog;

// Why the file at `path` is not to be moved, trashed or deleted now, or nothing when it may be. Its
// folders are opened one by one from the library root that holds it (from "/" when none does)
// without following a link, and the entry found there must still be the file the review saw: the
// catalog's size, modification time, device and inode of it, where the catalog holds it. A folder
// replaced by a link, a file rewritten or put in place of another, is "changed since the review".
std::optional<std::string> changed_since_review(Catalog& catalog, const std::string& path);

// The apply_dedupe command: per cluster, skip it or delete, move or recycle (freedesktop Trash) every
// member other than the kept one, each only after its content is checked to be the keeper's.
sidecar::Json apply_dedupe(const sidecar::Json& payload, Catalog& catalog, sidecar::CommandContext& ctx);
// The apply_junk command: per file, delete, move, recycle (freedesktop Trash) or skip it.
sidecar::Json apply_junk(const sidecar::Json& payload, Catalog& catalog, sidecar::CommandContext& ctx);
// The catalog_apply_plan command: moves each source to its destination (never over another file).
sidecar::Json apply_plan_moves(const sidecar::Json& payload, Catalog& catalog, sidecar::CommandContext& ctx);

}  // namespace organize
