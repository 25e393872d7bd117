#include "host/large_buffer.hpp"

#include <sys/mman.h>

#include <cstdint>

namespace host {

namespace {
// Below this the page faults are too few to matter, and large pages would mostly hold nothing.
constexpr std::size_t kLarge = std::size_t{4} << 20;
constexpr std::uintptr_t kLargePage = std::uintptr_t{2} << 20;
}  // namespace

void reserve_large(std::string& text, std::size_t bytes) {
  if (bytes <= text.capacity()) return;
  text.reserve(bytes);
  if (bytes < kLarge) return;
  // The whole large pages inside the room; its pages that were already written stay as they are.
  const auto begin = reinterpret_cast<std::uintptr_t>(text.data());
  const std::uintptr_t first = (begin + kLargePage - 1) & ~(kLargePage - 1);
  const std::uintptr_t end = (begin + text.capacity()) & ~(kLargePage - 1);
  if (first < end) ::madvise(reinterpret_cast<void*>(first), end - first, MADV_HUGEPAGE);
}

}  // namespace host
