// The pictures organiser: an analysis of the pictures under chosen folders (dates, cameras, the review
// pile and, with a model pack, embeddings), smart collections the user's yes/no labels adjust, search
// by file name and by description, and copy plans into a new folder tree, applied through verified
// copies and undone by removing only what the plan made. Sources are only ever read.
#pragma once

#include "common/protocol.hpp"

namespace organize {

// Adds the picture_* commands; their index lives in `<application data>/catalog/pictures.sqlite3`.
void register_picture_commands(sidecar::Server& server);

}  // namespace organize
