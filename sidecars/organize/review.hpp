// The review side of the catalog: scan findings kept as open items (catalog_index_scan), read back
// for the review screen (catalog_hydrate_review) and its inbox pages (catalog_list_inbox), the dry-run
// plan with archive destinations for kept files (catalog_build_plan), and marking items done
// (catalog_mark_applied).
#pragma once

#include <string>
#include <vector>

#include "common/protocol.hpp"

namespace organize {

class Catalog;

sidecar::Json index_scan(const sidecar::Json& payload, Catalog& catalog);
sidecar::Json hydrate_review(Catalog& catalog);
sidecar::Json list_inbox(const sidecar::Json& payload, Catalog& catalog);
sidecar::Json build_plan(const sidecar::Json& payload, Catalog& catalog);
sidecar::Json mark_applied(const sidecar::Json& payload, Catalog& catalog);

// Closes the open findings of `kind` (for example "loudness") of `paths`, which a tool has acted on, in
// the catalog at once (an apply is not shown again after a crash before the page marked it); marking
// such a path applied later closes only those findings, not the file's other ones.
void note_applied_kind(Catalog& catalog, const std::vector<std::string>& paths, const std::string& kind);

// Files that moved (from, to) and are at their new place now: their open findings and their place in
// the rename review follow them.
void follow_moves(Catalog& catalog, const std::vector<std::pair<std::string, std::string>>& moves);

// After an undo: the findings marked applied of those of `paths` that are back on disk are open again.
void reopen_findings(Catalog& catalog, const std::vector<std::string>& paths);

}  // namespace organize
