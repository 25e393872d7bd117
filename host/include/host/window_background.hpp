// The colour a window shows before its page paints. The page gives it with
// plugin:window|set_background_color whenever its own background changes (a theme switch); the
// framework applies it at once and keeps it, so the next start's first frame already has it instead
// of the toolkit's grey and the web view's white.
#pragma once

#include <optional>
#include <string>

#include "host/json.hpp"
#include "host/result.hpp"

namespace host {

// "#rrggbb" in lower case, from "#rgb", "#rrggbb" or [r, g, b] / [r, g, b, a] with 0..255 numbers (the
// alpha is dropped: a window is opaque); none for anything else.
std::optional<std::string> parse_background_color(const Json& value);

// The colour kept for the window `label` of the app `identifier`, when one was kept and still reads.
std::optional<std::string> remembered_window_background(const std::string& identifier, const std::string& label);

// Keeps `color` (as parse_background_color answers it) for the next start; the file is replaced whole.
Status remember_window_background(const std::string& identifier, const std::string& label, const std::string& color);

}  // namespace host
