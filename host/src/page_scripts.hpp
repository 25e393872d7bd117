// Internal: the page-side bindings, written as script files in host/scripts/ and embedded at build
// time. Each file is one function expression; page_script() turns it into the script a page runs.
#pragma once

#include <string>
#include <string_view>

#include "host/json.hpp"

namespace host {

namespace page_scripts {
// The files' texts, exactly as in the repository. Any thread.
std::string_view bridge_js();   // window.__VORN_INTERNALS__: invoke, callbacks, channels, convertFileSrc
std::string_view core_js();     // window.__VORN__ with its core, event, window, webview, app, path members
std::string_view fs_js();       // window.__VORN__.fs
std::string_view shell_js();    // window.__VORN__.shell
std::string_view dialog_js();   // window.__VORN__.dialog
std::string_view opener_js();   // window.__VORN__.opener
std::string_view links_js();    // new-window web links to the default browser
std::string_view updater_js();  // window.__VORN__.updater
std::string_view log_js();      // window.__VORN__.log
}  // namespace page_scripts

// The script that calls a page script's function with `options` (a JSON value, so no label or origin
// can break out of the script).
std::string page_script(std::string_view function_text, const Json& options = Json::object());

}  // namespace host
