// How the GTK back end's web views draw. GPU compositing is a loss where the GPU is only emulated in
// software: the first frame of a page then takes several times as long as without it, so the web
// views draw without compositing where no hardware rendering device can be used.
#pragma once

#include <filesystem>

typedef struct _WebKitSettings WebKitSettings;

namespace host::gtk {

// Whether only software rendering is available to this process: the GL library is told to render in
// software (LIBGL_ALWAYS_SOFTWARE), or no render node under `dri` (renderD*) can be opened for
// reading and writing.
bool software_rendering_only(const std::filesystem::path& dri = "/dev/dri");

// Turns compositing off in `settings` where only software rendering is available, unless the user
// chose the mode (WEBKIT_DISABLE_COMPOSITING_MODE set), which the web engine then follows itself.
// Answers whether compositing was turned off.
bool choose_drawing_mode(WebKitSettings* settings);

}  // namespace host::gtk
