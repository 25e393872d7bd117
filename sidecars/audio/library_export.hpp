// Reading a music library's XML export (a property list): streamed, so a large export is never held
// whole, with bounds on nesting, text length and the size of what is kept. Only what migration needs
// is kept: each track's names, numbers, location and the library-only figures (rating, play count…),
// and the user's playlists as lists of track ids.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "common/protocol.hpp"

namespace audio {

struct LibraryLimits {
  std::uint64_t max_file_bytes = 2ull << 30;
  std::size_t max_model_bytes = 12u << 20;  // what is kept, as JSON (the page sends it back whole)
  std::size_t max_text = 64u << 10;         // one string, key or number
  int max_depth = 32;
};

// The library model: {tracks: [{id, name, artist?, album?, …, location?, path?}], playlists: [{id,
// name, trackIds}], musicFolder?, trackCount, playlistCount}. Throws CommandError with a sentence
// (and the line) when the file is not a readable export or passes a bound.
sidecar::Json read_library_export(const std::string& path, const sidecar::CancelToken* cancel,
                                  const LibraryLimits& limits = {});

// The local path of a "file://" location ("file://localhost/Users/a%20b.mp3" → "/Users/a b.mp3",
// "file:///C:/Music/x.mp3" → "C:/Music/x.mp3"); empty when it is not a file location or decodes to a
// path with a NUL or a line break.
std::string location_to_path(const std::string& location);

}  // namespace audio
