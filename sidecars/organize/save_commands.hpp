// The save and preserve command groups of the organize engine, for its command table.
#pragma once

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "common/protocol.hpp"

namespace organize {

class Catalog;
using CommandList = std::vector<std::pair<std::string, sidecar::Handler>>;

// Inventories, destination folders and transfers; `catalog` gives the open catalog or throws.
CommandList save_commands(std::function<Catalog&()> catalog);
// Preserve marks on the catalog's files.
CommandList preserve_commands(std::function<Catalog&()> catalog);

}  // namespace organize
