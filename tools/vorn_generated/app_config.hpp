// The configuration document (config/app.json) compiled into the program; read with host::parse_app_config.
#pragma once

#include <string_view>

namespace vorn::generated {
// The document's text, exactly as in the repository. Any thread.
std::string_view app_config_json();
}  // namespace vorn::generated
