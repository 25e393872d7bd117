// Reading a media file's container and streams in-process with libavformat: the same document ffprobe
// gives with -show_format -show_streams ({format: {format_name, duration, tags}, streams: [{index,
// codec_type, codec_name, channels, sample_rate, duration, disposition: {attached_pic}, tags}]}), without
// starting a process per file (which costs more than converting a short file).
#pragma once

#include <string>

#include "protocol.hpp"

namespace sidecar {

// Throws CommandError "Could not read <path>: <reason>" when the file cannot be opened as media.
Json probe_media(const std::string& path);

}  // namespace sidecar
