// Whether a video shows nothing: a few frames spread over its length, each shrunk to a small grey
// picture, all of one flat colour (black, or any other).
#pragma once

#include <optional>
#include <string>

#include "common/protocol.hpp"

namespace organize {

struct BlankFrames {
  bool blank = false;
  int brightness = 0;  // 0 to 255, of the last frame looked at
};

// Looks at up to five frames of a video `duration` seconds long; nothing when no frame can be decoded.
std::optional<BlankFrames> blank_frames(const std::string& path, double duration, const sidecar::CancelToken* cancel);

}  // namespace organize
