/*
 * Builds the bytes of PNG, .ico and .icns files in memory and leaves writing them to the caller.
 * make_ico encodes its entries first, as PNG or as BMP with a mask, because the directory ahead of
 * the data must state each size and offset. make_icns takes payloads that are already encoded, so
 * one PNG can be stored under several of the tags icns_types gives. The little-endian helpers
 * serve .ico and the big-endian one serves .icns.
 */
#include "picture/icon_files.hpp"

#include <vips/vips.h>

#include "picture/picture_engine.hpp"

namespace picture {

using sidecar::CommandError;

namespace {

void le16(std::string& out, unsigned v) { out += char(v & 255), out += char(v >> 8 & 255); }
void le32(std::string& out, unsigned v) { le16(out, v & 0xffff), le16(out, v >> 16); }
void be32(std::string& out, unsigned v) {
  out += char(v >> 24 & 255), out += char(v >> 16 & 255), out += char(v >> 8 & 255), out += char(v & 255);
}

// The BMP form of an .ico entry: a BITMAPINFOHEADER whose height counts the colour rows and the mask
// rows, the BGRA rows bottom up, then the 1-bit mask (set where the pixel is fully transparent).
std::string bmp_entry(const Bitmap& b) {
  std::string out;
  // Mask rows are padded to whole 32-bit words: 16 px gives 47 / 32 = 1 word, so 4 bytes; 48 px
  // gives 79 / 32 = 2 words, so 8 bytes.
  int mask_row = (b.width + 31) / 32 * 4;
  le32(out, 40);
  le32(out, b.width);
  le32(out, b.height * 2);
  le16(out, 1);   // planes
  le16(out, 32);  // bits per pixel
  le32(out, 0);   // no compression
  le32(out, b.width * b.height * 4 + mask_row * b.height);
  for (int i = 0; i < 4; ++i) le32(out, 0);
  for (int y = b.height - 1; y >= 0; --y)
    for (int x = 0; x < b.width; ++x) {
      const unsigned char* p = b.at(x, y);
      out += char(p[2]), out += char(p[1]), out += char(p[0]), out += char(b.channels == 4 ? p[3] : 255);
    }
  for (int y = b.height - 1; y >= 0; --y) {
    std::string row(mask_row, '\0');
    for (int x = 0; x < b.width; ++x)
      if (b.channels == 4 && b.at(x, y)[3] == 0) row[x / 8] = char(row[x / 8] | (0x80 >> (x % 8)));
    out += row;
  }
  return out;
}

}  // namespace

std::string encode_png(const Bitmap& b) {
  // libvips reads these pixels in place without copying them, so the bitmap must stay alive and
  // unchanged until the encode below has finished.
  ImageRef img(vips_image_new_from_memory(b.pixels.data(), b.pixels.size(), b.width, b.height, b.channels,
                                          VIPS_FORMAT_UCHAR));
  if (!img) throw CommandError{"Could not prepare an icon picture: " + vips_problem()};
  void* buf = nullptr;
  size_t len = 0;
  if (vips_pngsave_buffer(img.get(), &buf, &len, "compression", 9, "strip", TRUE, nullptr) != 0)
    throw CommandError{"Could not encode an icon picture: " + vips_problem()};
  std::string png(static_cast<const char*>(buf), len);
  g_free(buf);
  return png;
}

std::string make_ico(const std::vector<IcoEntry>& entries) {
  std::vector<std::string> data;
  for (const auto& e : entries) data.push_back(e.png ? encode_png(*e.bitmap) : bmp_entry(*e.bitmap));
  std::string out;
  le16(out, 0);
  le16(out, 1);  // an icon (not a cursor)
  le16(out, static_cast<unsigned>(entries.size()));
  // The data starts after the 6-byte header and one 16-byte record per entry: with three entries
  // the first picture lies at 6 + 48 = 54.
  std::size_t offset = 6 + 16 * entries.size();
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const Bitmap& b = *entries[i].bitmap;
    out += char(b.width >= 256 ? 0 : b.width);  // 0 means 256
    out += char(b.height >= 256 ? 0 : b.height);
    out += '\0';  // no palette
    out += '\0';
    le16(out, 1);
    le16(out, 32);
    le32(out, static_cast<unsigned>(data[i].size()));
    le32(out, static_cast<unsigned>(offset));
    offset += data[i].size();
  }
  for (const auto& d : data) out += d;
  return out;
}

std::vector<const char*> icns_types(int pixels) {
  switch (pixels) {
    case 16: return {"icp4"};
    case 32: return {"icp5", "ic11"};
    case 64: return {"icp6", "ic12"};
    case 128: return {"ic07"};
    case 256: return {"ic08", "ic13"};
    case 512: return {"ic09", "ic14"};
    case 1024: return {"ic10"};
    default: return {};
  }
}

std::string make_icns(const std::vector<std::pair<std::string, std::string>>& entries) {
  std::string body;
  for (const auto& [type, png] : entries) {
    body += type.substr(0, 4);
    // The stored length includes the 8 bytes of tag and length: a 100-byte PNG is written as 108.
    be32(body, static_cast<unsigned>(png.size() + 8));
    body += png;
  }
  std::string out = "icns";
  be32(out, static_cast<unsigned>(body.size() + 8));
  return out + body;
}

}  // namespace picture
