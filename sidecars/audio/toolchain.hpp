// The audio engine's tools: ffmpeg and ffprobe (with the versions a plan is pinned to), FluidSynth and
// the General MIDI soundfonts, and the tools check the page shows.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "common/protocol.hpp"

namespace audio {

struct Soundfont {
  std::string id, name, path;
  bool bundled = false;
  std::uint64_t size = 0;
  sidecar::Json to_json() const;
};

// The installed soundfonts: the user's (in the data folder's "soundfonts") and the system's.
std::vector<Soundfont> soundfonts();
// The user's soundfont folder (empty when there is no data folder).
std::filesystem::path user_soundfonts_dir();
// Fetches the General MIDI soundfont from the address set in the data folder's
// "audio/soundfont-sources.json" ({"fluidr3-gm": {"url": "https://…", "sha256": "…"}}) and installs it
// into the user's soundfont folder once its SHA-256 matches.
sidecar::Json download_and_install_soundfont(const sidecar::Json& payload, sidecar::CommandContext& ctx);
// The paths of ffmpeg and ffprobe, looked up once.
const std::string& ffmpeg_path();
const std::string& ffprobe_path();
// The tool builds a plan was made with: {ffmpeg, ffprobe}, each "<path>@<size>-<change time>".
sidecar::Json toolchain_pin();
sidecar::Json preflight(const sidecar::Json& payload, sidecar::CommandContext& ctx);

}  // namespace audio
