/*
 * Maps the build's platform and the running machine's processor to short fixed names.
 */
#include "platform_info.hpp"

#include <sys/utsname.h>

namespace sidecar {

std::string platform_name() {
#if defined(__linux__)
  return "linux";
#elif defined(__APPLE__)
  return "darwin";
#elif defined(_WIN32)
  return "win32";
#else
  return "other";
#endif
}

std::string arch_name() {
  utsname u{};
  if (::uname(&u) != 0) return "unknown";
  std::string m = u.machine;
  if (m == "x86_64" || m == "amd64") return "x64";
  if (m == "aarch64" || m == "arm64") return "arm64";
  // Covers i386 to i686: "i686" has "86" from index 2. Other names pass through unchanged.
  if (m.size() == 4 && m[0] == 'i' && m.substr(2) == "86") return "ia32";
  return m;
}

}  // namespace sidecar
