// Internal to the GTK back end: the custom-scheme request handler.
#pragma once

#include <webkit2/webkit2.h>

#include "backend/gtk/gtk_object.hpp"
#include "host/scheme.hpp"

namespace host {

// WebKit's callback for a registered scheme; `user_data` is the SchemeHandler* (kept for the life
// of the web context). The handler may answer from any thread.
void on_scheme_request(WebKitURISchemeRequest* request, gpointer user_data);

}  // namespace host
