// The setup hook: runs once on the event thread after the window "main" exists.
#pragma once

#include "host/app.hpp"
#include "host/result.hpp"

namespace vorn {

// Takes in the waiting Explorer requests, starts logging (the log plugin at level Info) and fits
// the window "main" to its monitor. Fails only when the log plugin cannot be added; the window is
// then not fitted. Event thread.
host::Status setup_app(host::App& app);

}  // namespace vorn
