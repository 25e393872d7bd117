// The tag editor's engine side: tag sessions read in the background and answered in windows of
// their current sort and filter order, change previews built from bulk operations and cell edits,
// commits (in place with backups, or as converted copies) with an append-only history that can
// revert them, tag lists, cover art, renames from tags and the online lookups.
#pragma once

#include "common/protocol.hpp"

namespace audio::tags {

// Adds the tag editor's commands to the audio engine's table.
void register_tag_commands(sidecar::Server& server);

}  // namespace audio::tags
