/*
 * Turns off WebKit's hardware acceleration where only software rendering is found. The environment
 * is asked first, then the render nodes in the given folder.
 */
#include "backend/gtk/gtk_rendering.hpp"

#include <fcntl.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <cstdlib>
#include <cstring>
#include <system_error>

namespace host::gtk {

bool software_rendering_only(const std::filesystem::path& dri) {
  const char* forced = std::getenv("LIBGL_ALWAYS_SOFTWARE");
  if (forced && *forced && std::strcmp(forced, "0") != 0 && std::strcmp(forced, "false") != 0) return true;
  std::error_code ec;
  // One node that opens for reading and writing is enough to rule out software rendering. A
  // missing or unreadable folder ends the loop at once and counts as having none.
  for (std::filesystem::directory_iterator it(dri, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().filename().string().rfind("renderD", 0) != 0) continue;
    int fd = ::open(it->path().c_str(), O_RDWR | O_CLOEXEC);
    if (fd >= 0) {
      ::close(fd);
      return false;
    }
  }
  return true;
}

bool choose_drawing_mode(WebKitSettings* settings) {
  if (std::getenv("WEBKIT_DISABLE_COMPOSITING_MODE") || !software_rendering_only()) return false;
  webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  return true;
}

}  // namespace host::gtk
