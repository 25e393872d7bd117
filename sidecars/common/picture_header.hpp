// The size a picture file declares, read from its first bytes without decoding it, and the one pixel
// limit every engine holds user pictures to before they are decoded. A few bytes can declare a canvas
// of billions of pixels (a 35-byte GIF declares 65535 x 65535, 17 GB once decoded), and some formats
// have no shrink-on-load: a decoder allocates the whole canvas first.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace sidecar {

// Pictures larger than this many pixels are refused before decoding (the largest camera pictures are
// about a quarter of it; 400 megapixels of 8-bit RGBA are 1.6 GB).
inline constexpr std::uint64_t kMaxPicturePixels = 400'000'000;

// How many bytes of a file the header reader looks at: enough for the metadata a JPEG may carry
// before its frame header.
inline constexpr std::size_t kPictureHeadBytes = 256 * 1024;

// What a picture's header declares. For GIF the canvas is the largest of the screen and of the first
// image it places; for animated WebP it is the canvas.
struct PictureHeader {
  const char* format = "";  // "png", "gif", "jpeg", "webp", "bmp", "tiff", "psd"
  std::uint64_t width = 0, height = 0;
};

// The header of the picture whose file starts with `head`; none for other formats and for a header
// that ends or breaks before it names the size.
std::optional<PictureHeader> read_picture_header(std::string_view head);

// The first kPictureHeadBytes of a regular file, read without following it into a device or a pipe;
// none when it cannot be opened as one.
std::optional<std::string> read_picture_head(const std::string& path);

// The sentence refusing a picture of width x height named `name`, or none within the limit.
std::optional<std::string> pixel_limit_problem(const std::string& name, std::uint64_t width, std::uint64_t height);

// The refusal of the file at `path` when the size its header declares is over the limit; none when it
// is within it or the header is not one read here (the decoder's own header is then checked).
std::optional<std::string> declared_size_problem(const std::string& path);

}  // namespace sidecar
