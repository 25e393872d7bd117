// Pictures in memory for icon sets and the container files made of them: PNG through libvips, Windows
// .ico (PNG or BMP entries) and Apple .icns (PNG entries).
#pragma once

#include <string>
#include <vector>

namespace picture {

// Straight (not premultiplied) 8-bit pixels, rows top to bottom: RGBA, or RGB when `channels` is 3.
struct Bitmap {
  int width = 0, height = 0, channels = 4;
  std::vector<unsigned char> pixels;
  unsigned char* at(int x, int y) { return &pixels[(static_cast<std::size_t>(y) * width + x) * channels]; }
  const unsigned char* at(int x, int y) const { return &pixels[(static_cast<std::size_t>(y) * width + x) * channels]; }
};

// A PNG file of the bitmap (metadata-free, best compression). Throws CommandError.
std::string encode_png(const Bitmap& bitmap);

// One picture of an .ico file: its bitmap (RGBA, at most 256 square) and whether it is stored as PNG
// (else as a 32-bit BMP with its mask).
struct IcoEntry {
  const Bitmap* bitmap;
  bool png;
};
std::string make_ico(const std::vector<IcoEntry>& entries);

// The .icns entry types (PNG payloads) for a pixel size: several types share a size (32 px is both
// 32 @1x and 16 @2x).
std::vector<const char*> icns_types(int pixels);
// An .icns file of (type, PNG data) entries.
std::string make_icns(const std::vector<std::pair<std::string, std::string>>& entries);

}  // namespace picture
