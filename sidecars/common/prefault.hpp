// Memory about to be filled, made resident in one call rather than a fault a page as it is first
// written. A fresh engine's first large buffers (a walk's list, rows read back) took about as long to
// fault in page by page as to fill; the system maps a whole range at once several times faster.
#pragma once

#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>

namespace sidecar {

#ifndef MADV_POPULATE_WRITE
#define MADV_POPULATE_WRITE 23
#endif

// Makes the whole pages inside [data, data + bytes) resident; small ranges, and systems without the
// call, are left as they are (the pages then come one by one, as they would anyway).
inline void prefault(const void* data, std::size_t bytes) {
  if (bytes < (std::size_t{1} << 20)) return;
  const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  const auto begin = (reinterpret_cast<std::uintptr_t>(data) + page - 1) & ~(page - 1);
  const auto end = (reinterpret_cast<std::uintptr_t>(data) + bytes) & ~(page - 1);
  if (end > begin) ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_POPULATE_WRITE);
}

// Reserves room for `count` elements in `v` and makes it resident.
template <typename Vector>
void reserve_resident(Vector& v, std::size_t count) {
  v.reserve(count);
  prefault(v.data(), v.capacity() * sizeof(*v.data()));
}

}  // namespace sidecar
