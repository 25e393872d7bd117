// Copy plans of the pictures organiser: pictures of a collection laid out in a new folder tree under a
// destination, never over an existing file; applied through verified copies with a results log, and
// undone by removing only the copies the job made that are still as it made them.
#pragma once

#include <filesystem>

#include "common/protocol.hpp"
#include "organize/pictures_index.hpp"

namespace organize {

// picture_build_copy_plan: {job, items, blockedReason?}.
sidecar::Json build_copy_plan(PictureIndex& index, const sidecar::Json& payload);
// picture_apply_copy_plan: {job}; the results log goes into `log_dir`.
sidecar::Json apply_copy_plan(PictureIndex& index, const sidecar::Json& payload, const std::filesystem::path& log_dir,
                              sidecar::CommandContext& ctx);
// picture_undo_copy: {job}.
sidecar::Json undo_copy(PictureIndex& index, const sidecar::Json& payload);
// A copy job left "running" by an engine that ended mid-apply becomes "interrupted".
void close_interrupted_copies(PictureIndex& index);

}  // namespace organize
