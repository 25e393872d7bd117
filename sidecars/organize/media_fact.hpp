// What a media file's header says, as the organize engine keeps it for each file in its catalog: the
// few figures the detectors and tools use, read once a file.
#pragma once

#include <optional>
#include <string>

#include "common/protocol.hpp"

namespace organize {

// What a media file's header says: {duration, bitRate, audio, video, width, height, codec, tags (lower-case
// keys)}, or {error} when it cannot be read.
sidecar::Json probe_fact(const std::string& path, const sidecar::CancelToken* cancel);
// The same fact of a header document as sidecar::probe_media gives it.
sidecar::Json media_fact(const sidecar::Json& document);

// Why the sound of an audio file is damaged, or nothing when its last seconds decode to the length its
// header gives (or the header gives no length to hold it to, as a stream or an MP3 without a frame
// count). A download cut short keeps its header and tags but ends early; a file whose end decodes to
// nothing but errors is damaged too. Reads only the file's last seconds. Throws nothing.
std::optional<std::string> audio_damage(const std::string& path, const sidecar::CancelToken* cancel);

}  // namespace organize
