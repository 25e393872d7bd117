/*
 * Finds the width and height a picture declares by reading only the head of its file, so that one
 * with too many pixels can be turned away before it is decoded. declared_size_problem runs the
 * whole path: read_picture_head loads the bytes, read_picture_header picks a parser by signature,
 * and pixel_limit_problem judges the result. The parsers read through Bytes, so a truncated head
 * mostly ends in no answer instead of a read past the end.
 */
#include "picture_header.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>

namespace sidecar {

namespace {

// Bounds-checked reads of the head; a read past its end answers none.
class Bytes {
 public:
  explicit Bytes(std::string_view data) : data_(data) {}
  // The subtraction comes after at is known to be within the data, so neither side can wrap, even
  // for a huge offset taken from the file.
  bool has(std::size_t at, std::size_t n) const { return at <= data_.size() && n <= data_.size() - at; }
  // Most significant byte first: 01 2C gives 300, which le reads from 2C 01.
  std::optional<std::uint64_t> be(std::size_t at, std::size_t n) const {
    if (!has(at, n)) return std::nullopt;
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < n; ++i) v = v << 8 | byte(at + i);
    return v;
  }
  std::optional<std::uint64_t> le(std::size_t at, std::size_t n) const {
    if (!has(at, n)) return std::nullopt;
    std::uint64_t v = 0;
    for (std::size_t i = n; i-- > 0;) v = v << 8 | byte(at + i);
    return v;
  }
  // Unchecked: call has() for the position first. The cast keeps bytes from 0x80 up from turning
  // negative.
  std::uint8_t byte(std::size_t at) const { return static_cast<std::uint8_t>(data_[at]); }
  bool starts(std::size_t at, std::string_view text) const { return has(at, text.size()) && data_.substr(at, text.size()) == text; }

 private:
  std::string_view data_;
};

std::optional<PictureHeader> sized(const char* format, std::optional<std::uint64_t> w, std::optional<std::uint64_t> h) {
  if (!w || !h) return std::nullopt;
  return PictureHeader{format, *w, *h};
}

std::optional<PictureHeader> png(const Bytes& b) {
  if (!b.starts(12, "IHDR")) return std::nullopt;
  return sized("png", b.be(16, 4), b.be(20, 4));
}

// The logical screen, grown to the first image placed on it (a decoder makes room for it).
std::optional<PictureHeader> gif(const Bytes& b) {
  auto w = b.le(6, 2), h = b.le(8, 2);
  if (!w || !h || !b.has(10, 1)) return std::nullopt;
  PictureHeader out{"gif", *w, *h};
  std::size_t at = 13;
  // The low three bits give the table's size as 3 bytes times 2 to the power of bits + 1: with 7
  // that is 3 << 8 = 768 bytes, and the first block starts at 781.
  if (b.byte(10) & 0x80) at += 3u << ((b.byte(10) & 7) + 1);  // the global colour table
  while (b.has(at, 1)) {
    std::uint8_t kind = b.byte(at);
    if (kind == 0x2C) {  // an image: left, top, width, height
      auto left = b.le(at + 1, 2), top = b.le(at + 3, 2), iw = b.le(at + 5, 2), ih = b.le(at + 7, 2);
      if (left && top && iw && ih) {
        // On a screen 100 wide, an image 80 wide placed at 50 makes the width 130.
        out.width = std::max(out.width, *left + *iw);
        out.height = std::max(out.height, *top + *ih);
      }
      break;
    }
    if (kind != 0x21 || !b.has(at + 1, 1)) break;  // the trailer, or not a GIF block
    at += 2;  // an extension: its label, then sub-blocks up to an empty one
    while (b.has(at, 1) && b.byte(at) != 0) at += 1 + b.byte(at);
    ++at;
  }
  return out;
}

// The first frame header (SOF) among the segments.
std::optional<PictureHeader> jpeg(const Bytes& b) {
  std::size_t at = 2;
  for (;;) {
    while (b.has(at, 1) && b.byte(at) == 0xFF) ++at;  // fill bytes before a marker
    // The byte before the marker must be 0xFF; without one the segments are out of step and
    // nothing after can be relied on.
    if (!b.has(at, 1) || at == 2 || b.byte(at - 1) != 0xFF) return std::nullopt;
    std::uint8_t marker = b.byte(at++);
    if (marker == 0x01 || (marker >= 0xD0 && marker <= 0xD8)) continue;  // markers without a length
    if (marker == 0xD9 || marker == 0xDA) return std::nullopt;           // image end or scan before a frame
    auto length = b.be(at, 2);
    if (!length || *length < 2) return std::nullopt;
    // C4, C8 and CC lie in the frame range but are not frame headers: C4 holds Huffman tables, CC
    // arithmetic coding conditions, and C8 is reserved.
    bool frame = marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
    if (frame) return sized("jpeg", b.be(at + 5, 2), b.be(at + 3, 2));
    // The length counts its own two bytes, and at stands on them, so this lands on the next
    // marker.
    at += *length;
  }
}

std::optional<PictureHeader> webp(const Bytes& b) {
  if (b.starts(12, "VP8 ")) {
    if (!b.starts(23, "\x9d\x01\x2a")) return std::nullopt;
    auto w = b.le(26, 2), h = b.le(28, 2);
    if (!w || !h) return std::nullopt;
    // The lower 14 bits are the size; the upper two are a scaling hint and are masked off.
    return PictureHeader{"webp", *w & 0x3FFF, *h & 0x3FFF};
  }
  if (b.starts(12, "VP8L")) {
    auto bits = b.le(21, 4);
    if (!b.has(20, 1) || b.byte(20) != 0x2F || !bits) return std::nullopt;
    // Width and height are packed as 14 bits each, stored less one: a field of 299 means 300
    // pixels.
    return PictureHeader{"webp", (*bits & 0x3FFF) + 1, (*bits >> 14 & 0x3FFF) + 1};
  }
  if (b.starts(12, "VP8X")) {
    auto w = b.le(24, 3), h = b.le(27, 3);
    if (!w || !h) return std::nullopt;
    return PictureHeader{"webp", *w + 1, *h + 1};
  }
  return std::nullopt;
}

std::optional<PictureHeader> bmp(const Bytes& b) {
  auto info = b.le(14, 4);
  if (!info) return std::nullopt;
  // The old 12-byte header has 16-bit sides; the larger ones read below have 32-bit sides.
  if (*info == 12) return sized("bmp", b.le(18, 2), b.le(20, 2));
  auto w = b.le(18, 4), h = b.le(22, 4);
  if (!w || !h) return std::nullopt;
  // Signed: a negative height is a picture stored top row first.
  auto magnitude = [](std::uint64_t v) { return static_cast<std::uint64_t>(std::abs(static_cast<std::int64_t>(static_cast<std::int32_t>(v)))); };
  // 0xFFFFFF38 reads as -200 and gives 200. Widening to 64 bits before abs keeps the lowest 32-bit
  // value from overflowing.
  return PictureHeader{"bmp", magnitude(*w), magnitude(*h)};
}

// ImageWidth and ImageLength of the first directory.
std::optional<PictureHeader> tiff(const Bytes& b, bool little) {
  auto read = [&](std::size_t at, std::size_t n) { return little ? b.le(at, n) : b.be(at, n); };
  auto ifd = read(4, 4);
  if (!ifd) return std::nullopt;
  auto count = read(*ifd, 2);
  if (!count) return std::nullopt;
  std::optional<std::uint64_t> w, h;
  for (std::uint64_t i = 0; i < *count; ++i) {
    // Two bytes of count, then 12 bytes per entry; a directory that runs past the head gives no
    // answer unless it is complete.
    std::size_t entry = *ifd + 2 + i * 12;
    auto tag = read(entry, 2), type = read(entry + 2, 2);
    if (!tag || !type) return std::nullopt;
    if (*tag != 256 && *tag != 257) continue;
    // Type 3 is a 16-bit value at the start of the four-byte field, type 4 fills it. Another type
    // leaves the side empty, and sized then answers none.
    auto value = *type == 3 ? read(entry + 8, 2) : *type == 4 ? read(entry + 8, 4) : std::nullopt;
    (*tag == 256 ? w : h) = value;
  }
  return sized("tiff", w, h);
}

}  // namespace

std::optional<PictureHeader> read_picture_header(std::string_view head) {
  Bytes b(head);
  if (b.starts(0, "\x89PNG\r\n\x1a\n")) return png(b);
  if (b.starts(0, "GIF87a") || b.starts(0, "GIF89a")) return gif(b);
  if (b.starts(0, "\xff\xd8\xff")) return jpeg(b);
  if (b.starts(0, "RIFF") && b.starts(8, "WEBP")) return webp(b);
  if (b.starts(0, "BM")) return bmp(b);
  // The length is given because the signature contains a zero byte, at which a plain literal would
  // end.
  if (b.starts(0, std::string_view("II*\0", 4))) return tiff(b, true);
  if (b.starts(0, std::string_view("MM\0*", 4))) return tiff(b, false);
  // This format stores the height before the width.
  if (b.starts(0, "8BPS")) return sized("psd", b.be(18, 4), b.be(14, 4));
  return std::nullopt;
}

std::optional<std::string> read_picture_head(const std::string& path) {
  // O_NONBLOCK keeps the open from waiting for a writer when the path is a named pipe; fstat then
  // lets only regular files through.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  std::optional<std::string> head;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    std::string bytes(kPictureHeadBytes, '\0');
    std::size_t got = 0;
    while (got < bytes.size()) {
      ssize_t n = ::read(fd, bytes.data() + got, bytes.size() - got);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
    }
    // A file shorter than the head gives just the bytes it has, possibly none.
    bytes.resize(got);
    head = std::move(bytes);
  }
  ::close(fd);
  return head;
}

std::optional<std::string> pixel_limit_problem(const std::string& name, std::uint64_t width, std::uint64_t height) {
  // Both sides fit in 32 bits for every format read here, so the product cannot wrap.
  if (width * height <= kMaxPicturePixels) return std::nullopt;
  return name + " is too large to decode: " + std::to_string(width) + " × " + std::to_string(height) +
         " pixels (the limit is " + std::to_string(kMaxPicturePixels / 1'000'000) + " megapixels).";
}

// None means either within the limit or that no size could be read, so it does not show that the
// file is a picture.
std::optional<std::string> declared_size_problem(const std::string& path) {
  auto head = read_picture_head(path);
  if (!head) return std::nullopt;
  auto header = read_picture_header(*head);
  if (!header) return std::nullopt;
  return pixel_limit_problem(std::filesystem::path(path).filename().string(), header->width, header->height);
}

}  // namespace sidecar
