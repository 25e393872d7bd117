// The rule by which files of the extensions other files share (".ts" and ".mts" are as often
// TypeScript program source) are told to be media: their first bytes are an MPEG transport stream.
// Header only and without dependencies, so the Explorer command library judges by it as well.
#pragma once

#include <cstddef>

namespace vorn::formats {

// The bytes to read from the start of a file for the check: five packets of the longer kind.
inline constexpr std::size_t kContentHeadBytes = 5 * 192;

// Whether `head` (the first `size` bytes of a file) is a transport stream: packets of 188 bytes each
// starting with the sync byte 0x47, or of 192 bytes with a 4-byte time code before it (BDAV, as in
// .m2ts and a camera's .mts), every whole packet of the head and at least two of them.
inline bool looks_like_transport_stream(const unsigned char* head, std::size_t size) {
  constexpr unsigned char kSync = 0x47;
  auto packets = [&](std::size_t length, std::size_t sync_at) {
    const std::size_t whole = size / length;
    if (head == nullptr || whole < 2) return false;
    for (std::size_t i = 0; i < whole; ++i)
      if (head[i * length + sync_at] != kSync) return false;
    return true;
  };
  return packets(188, 0) || packets(192, 4);
}

}  // namespace vorn::formats
