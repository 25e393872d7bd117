// Whether a picture file is whole, told from its structure without decoding its pixels: a JPEG's
// end marker (or, without one at the end of the file, its segments and entropy-coded data up to it),
// a PNG's chunks up to IEND, a WebP's RIFF length. These are the files an interrupted copy or download leaves behind; the decoders refuse them
// only once they reach the missing part, which would be half way through a conversion.
#include <vips/vips.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <vector>

#include "picture/picture_engine.hpp"

namespace picture {

namespace {

constexpr const char* kEndsEarly = "the file ends before the picture does";

std::optional<std::string> jpeg_damage(std::istream& in, std::uint64_t size) {
  // Nearly every whole JPEG ends with its end marker: then the file is not read through. The others
  // (a cut-off file, a trailer after the picture as some phones write) are walked segment by segment.
  if (size >= 4) {
    char tail[2];
    in.seekg(static_cast<std::streamoff>(size - 2));
    if (in.read(tail, 2) && static_cast<unsigned char>(tail[0]) == 0xFF && static_cast<unsigned char>(tail[1]) == 0xD9)
      return std::nullopt;
    in.clear();
    in.seekg(0);
  }
  std::vector<unsigned char> data((std::istreambuf_iterator<char>(in)), {});
  std::size_t n = data.size(), at = 2;
  if (n < 4 || data[0] != 0xFF || data[1] != 0xD8) return "it does not start like a JPEG";
  while (true) {
    // A marker: one or more 0xFF, then its code.
    if (at >= n || data[at] != 0xFF) return at >= n ? std::optional<std::string>(kEndsEarly) : "a segment of it is broken";
    while (at < n && data[at] == 0xFF) ++at;
    if (at >= n) return kEndsEarly;
    unsigned char code = data[at++];
    if (code == 0xD9) return std::nullopt;  // the end of the picture
    if (code == 0x01 || (code >= 0xD0 && code <= 0xD7)) continue;  // markers without a length
    if (at + 2 > n) return kEndsEarly;
    std::size_t length = static_cast<std::size_t>(data[at]) << 8 | data[at + 1];
    if (length < 2) return "a segment of it is broken";
    if (at + length > n) return kEndsEarly;
    at += length;
    if (code != 0xDA) continue;
    // Entropy-coded data after a start of scan: runs until a marker other than a stuffed byte or a restart.
    while (true) {
      const unsigned char* ff = static_cast<const unsigned char*>(std::memchr(data.data() + at, 0xFF, n - at));
      if (!ff) return kEndsEarly;
      at = static_cast<std::size_t>(ff - data.data());
      if (at + 1 >= n) return kEndsEarly;
      unsigned char next = data[at + 1];
      if (next == 0x00 || next == 0xFF || (next >= 0xD0 && next <= 0xD7)) {
        at += next == 0xFF ? 1 : 2;
        continue;
      }
      break;
    }
  }
}

std::optional<std::string> png_damage(std::istream& in) {
  char head[8];
  if (!in.read(head, 8) || std::memcmp(head, "\x89PNG\r\n\x1a\n", 8) != 0) return "it does not start like a PNG";
  while (true) {
    unsigned char chunk[8];
    if (!in.read(reinterpret_cast<char*>(chunk), 8)) return kEndsEarly;
    std::uint32_t length = static_cast<std::uint32_t>(chunk[0]) << 24 | chunk[1] << 16 | chunk[2] << 8 | chunk[3];
    if (std::memcmp(chunk + 4, "IEND", 4) == 0) return std::nullopt;
    in.seekg(static_cast<std::streamoff>(length) + 4, std::ios::cur);  // the data and its checksum
    if (!in || in.peek() == std::char_traits<char>::eof()) return kEndsEarly;
  }
}

std::optional<std::string> webp_damage(std::istream& in, std::uint64_t size) {
  unsigned char head[12];
  if (!in.read(reinterpret_cast<char*>(head), 12) || std::memcmp(head, "RIFF", 4) != 0 || std::memcmp(head + 8, "WEBP", 4) != 0)
    return "it does not start like a WebP";
  std::uint64_t riff = static_cast<std::uint64_t>(head[4]) | head[5] << 8 | head[6] << 16 | static_cast<std::uint64_t>(head[7]) << 24;
  if (riff + 8 > size) return kEndsEarly;
  return std::nullopt;
}

}  // namespace

// The format a file's first bytes name ("jpeg", "png", "webp", or "other" for another known picture
// signature), or empty when they name none of these.
std::string format_by_content(std::istream& in) {
  unsigned char head[12] = {};
  in.read(reinterpret_cast<char*>(head), sizeof head);
  const auto got = static_cast<std::size_t>(in.gcount());
  in.clear();
  in.seekg(0);
  auto at = [&](std::size_t offset, const char* bytes, std::size_t n) { return got >= offset + n && std::memcmp(head + offset, bytes, n) == 0; };
  if (at(0, "\xFF\xD8\xFF", 3)) return "jpeg";
  if (at(0, "\x89PNG\r\n\x1a\n", 8)) return "png";
  if (at(0, "RIFF", 4) && at(8, "WEBP", 4)) return "webp";
  if (at(0, "GIF8", 4) || at(0, "II*\0", 4) || at(0, "MM\0*", 4) || at(0, "BM", 2) || at(4, "ftyp", 4)) return "other";
  return {};
}

std::optional<std::string> damage_of(const std::string& path, const std::string& named) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;  // unreadable files are told as such elsewhere
  in.seekg(0, std::ios::end);
  auto size = static_cast<std::uint64_t>(std::max<std::streamoff>(0, in.tellg()));
  in.seekg(0);
  // A picture is checked as what its contents are, whatever its name says (a JPEG named .png is a
  // whole JPEG); a file whose first bytes name no picture is checked as what its name says.
  std::string format = format_by_content(in);
  if (format.empty()) format = named;
  if (format == "jpeg") return jpeg_damage(in, size);
  if (format == "png") return png_damage(in);
  if (format == "webp") return webp_damage(in, size);
  return std::nullopt;
}

bool decodes_whole(const std::string& path) {
  ImageRef img(vips_image_new_from_file(path.c_str(), "access", VIPS_ACCESS_SEQUENTIAL, "fail_on", VIPS_FAIL_ON_TRUNCATED, nullptr));
  double mean = 0;
  bool whole = img && vips_avg(img.get(), &mean, nullptr) == 0;
  vips_error_clear();
  return whole;
}

}  // namespace picture
