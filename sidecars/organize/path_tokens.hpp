// Paths that are not UTF-8 travel as tokens (common/path_tokens.hpp); the organize engine's names for them.
#pragma once

#include "common/path_tokens.hpp"

namespace organize {

using sidecar::path_from_token;
using sidecar::path_token;
using sidecar::tokens_in;
using sidecar::tokens_out;
using sidecar::valid_utf8;

}  // namespace organize
