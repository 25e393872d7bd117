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
//
// An apply that writes a file's content asks for `opened`: it then also receives a descriptor (read and
// write) on the file checked, opened from the checked folder and checked again to be that file, for
// the new content to be written into the file itself, so that every other name of it (a second hard
// link, a symbolic link to it) keeps leading to it. A name that is a symbolic link leads to the file
// written only when the review saw that file through it; a link the catalog does not know is never
// written through.
struct ReviewedFile {
  int fd = -1;
  ReviewedFile() = default;
  ReviewedFile(const ReviewedFile&) = delete;
  ReviewedFile& operator=(const ReviewedFile&) = delete;
  ~ReviewedFile();
};
std::optional<std::string> changed_since_review(Catalog& catalog, const std::string& path, ReviewedFile* opened = nullptr);

// Why nothing is to be moved to `to` now, or nothing when it may be: each folder on its way that
// exists, below the library root that holds it, must be a folder and not a link (a folder replaced by
// a link after the review would take the file wherever the link leads). `from` is the file to move.
std::optional<std::string> destination_changed(Catalog& catalog, const std::string& from, const std::string& to);

// Why moving `from` to `to` would leave a link leading elsewhere than it led, or nothing: a symbolic
// link the catalog knows that leads to the file at `from` would lead nowhere once it moved, and a
// symbolic link with a relative target that moves to another folder would lead to another place.
std::optional<std::string> move_breaks_links(Catalog& catalog, const std::string& from, const std::string& to);

// The apply_dedupe command: per cluster, skip it or delete, move or recycle (freedesktop Trash) every
// member other than the kept one, each only after its content is checked to be the keeper's.
sidecar::Json apply_dedupe(const sidecar::Json& payload, Catalog& catalog, sidecar::CommandContext& ctx);
// The apply_junk command: per file, delete, move, recycle (freedesktop Trash) or skip it.
sidecar::Json apply_junk(const sidecar::Json& payload, Catalog& catalog, sidecar::CommandContext& ctx);
// The catalog_apply_plan command: moves each source to its destination (never over another file).
sidecar::Json apply_plan_moves(const sidecar::Json& payload, Catalog& catalog, sidecar::CommandContext& ctx);

}  // namespace organize
