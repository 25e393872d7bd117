// What a media file's header says, as the organize engine keeps it for each file in its catalog: the
// few figures the detectors and tools use, read once a file.
#pragma once

#include <string>

#include "common/protocol.hpp"

namespace organize {

// What a media file's header says: {duration, bitRate, audio, video, width, height, codec, tags (lower-case
// keys)}, or {error} when it cannot be read.
sidecar::Json probe_fact(const std::string& path, const sidecar::CancelToken* cancel);
// The same fact of a header document as sidecar::probe_media gives it.
sidecar::Json media_fact(const sidecar::Json& document);

}  // namespace organize
