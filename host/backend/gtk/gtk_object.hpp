// Internal to the GTK back end: GObject ownership and the event loop's thread.
#pragma once

#include "platform/linux/gobject_ptr.hpp"

namespace host {

// Whether the caller runs on the GTK main thread (the one that runs the event loop).
bool on_gtk_main_thread();

}  // namespace host
