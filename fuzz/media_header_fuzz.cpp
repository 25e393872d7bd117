// Fuzzes the picture header reader that the engines consult before any decoder sees a user's file:
// whatever it reads, the sizes stay within what the formats can declare (so the pixel product cannot
// wrap), the limit's verdict follows the product, and a header cut short never reads past its end.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "picture_header.hpp"

namespace {

void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "broken rule: %s\n", what);
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > sidecar::kPictureHeadBytes) return 0;
  // A copy of exactly the input's length, so that a read past its end is caught by the sanitizer.
  std::string bytes(reinterpret_cast<const char*>(data), size);
  auto header = sidecar::read_picture_header(bytes);
  if (!header) return 0;
  check(!std::string_view(header->format).empty(), "a format is named");
  check(header->width <= (1ull << 32) && header->height <= (1ull << 32), "sides fit the formats' fields");
  auto problem = sidecar::pixel_limit_problem("f", header->width, header->height);
  check(problem.has_value() == (header->width * header->height > sidecar::kMaxPicturePixels), "the limit follows the product");
  return 0;
}
