// Applying cleanup decisions with an undo journal: every step is written to the journal (and flushed
// to disk) before it is taken, so a revert, also after a crash mid-apply, can put each file back.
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
// The revert_apply_journal command: moves every file a journal moved back to where it was.
sidecar::Json revert_apply_journal(const std::string& journal_path);

// A place reserved in the user's trash (the home trash, or the `.Trash-<uid>` of the file's own volume)
// with its .trashinfo written; the caller moves the file to `file`. Throws CommandError.
struct Trashed {
  std::string file, info;
};
Trashed reserve_trash(const std::string& path);

}  // namespace organize
