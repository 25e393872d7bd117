// The wall clock as the engines record it: milliseconds since the Unix epoch.
#pragma once

#include <chrono>
#include <cstdint>

namespace sidecar {

inline std::int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

}  // namespace sidecar
