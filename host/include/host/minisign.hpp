// Verifying minisign signatures (updates, and any signed download).
#pragma once

#include <string_view>

#include "host/result.hpp"

namespace host {

// Verifies a minisign signature (legacy "Ed" and prehashed "ED" forms, key id, and the global
// signature over the trusted comment). `pubkey` is the Base64 of the public-key file (or the bare
// key line); `signature` the Base64 of the signature file. Any thread.
Status verify_minisign(std::string_view data, std::string_view pubkey, std::string_view signature);

}  // namespace host
