// The page side of the bridge, installed before any page script: __VORN_INTERNALS__ and __VORN__.
// The scripts themselves are host/scripts/*.js.
#include "bridge.hpp"

#include "host/json.hpp"
#include "src/page_scripts.hpp"

namespace host {

std::string page_script(std::string_view function_text, const Json& options) {
  // A file ends with its function expression; a trailing semicolon or blank is dropped before the call.
  while (!function_text.empty() &&
         (function_text.back() == ';' || function_text.back() == '\n' || function_text.back() == ' ' ||
          function_text.back() == '\r' || function_text.back() == '\t'))
    function_text.remove_suffix(1);
  std::string s(function_text);
  s += "(";
  s += options.dump();
  s += ");\n";
  return s;
}

std::string bridge_bootstrap_script(const std::string& invoke_key, const std::string& window_label,
                                    const std::string& webview_label, const std::string& file_origin) {
  return page_script(page_scripts::bridge_js(), Json{{"key", invoke_key},
                                                     {"windowLabel", window_label},
                                                     {"webviewLabel", webview_label},
                                                     {"fileOrigin", file_origin}});
}

std::string core_global_api_script() { return page_script(page_scripts::core_js()); }

}  // namespace host
