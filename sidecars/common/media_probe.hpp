// Reading a media file's container and streams in-process with libavformat: the same document ffprobe
// gives with -show_format -show_streams ({format: {format_name, duration, tags}, streams: [{index,
// codec_type, codec_name, channels, sample_rate, duration, disposition: {attached_pic}, tags}]}), without
// starting a process per file (which costs more than converting a short file).
#pragma once

#include <string>

#include "protocol.hpp"

namespace sidecar {

// Throws CommandError "Could not read <path>: <reason>" when the file cannot be opened as media.
// `container`, when given, names the demuxer (a file the engine wrote itself): the guessing of the
// container, which runs every known reader over the file's start, is left out.
Json probe_media(const std::string& path, const char* container = nullptr);

}  // namespace sidecar
