// The cloud archive's commands of the organize engine: the paired session, pairing, the account,
// albums, stored originals and pulls back into a local folder.
#pragma once

#include <functional>
#include <string>

#include "common/protocol.hpp"

namespace organize::archive {

using AddCommand = std::function<void(const std::string& name, sidecar::Handler handler)>;
void register_archive_commands(const AddCommand& add);

}  // namespace organize::archive
