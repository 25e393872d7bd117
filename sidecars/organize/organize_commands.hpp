// The organize engine's command table over its catalog.
#pragma once

#include <optional>
#include <string>

#include "common/protocol.hpp"

namespace organize {

// Opens the catalog in the application-data folder (once); the sentence when it cannot be opened.
std::optional<std::string> open_catalog();
// Closes the catalog once what it writes after its answers is in.
void close_catalog();
void register_organize_commands(sidecar::Server& server);

}  // namespace organize
