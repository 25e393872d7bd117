// Internal: the command bridge's checkpoint (invoke key, admission, routing) and the bootstrap script.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "host/acl.hpp"
#include "host/app.hpp"
#include "host/result.hpp"

namespace host {

// The origins whose pages are the app's own: its page's scheme and the file schemes named.
std::shared_ptr<const LocalOrigins> app_local_origins(const Context& context,
                                                      const std::vector<std::string>& file_schemes);

// Admission of one call by the app's permission tables: the grants that fit, or the refusal text
// "Command <key> not allowed by ACL". `page_uri` decides, by `origins`, whether the call is local or
// remote.
Result<std::shared_ptr<const std::vector<CommandGrant>>> admit_call(const Context& context, const LocalOrigins& origins,
                                                                    const std::string& key, const std::string& window,
                                                                    const std::string& webview,
                                                                    const std::string& page_uri);

// The script that hands `value` to the page's callback `id` (answers, events, channel messages).
std::string callback_script(std::uint64_t id, const Json& value);

// The script that sets up the page side of the bridge (window.__VORN_INTERNALS__).
std::string bridge_bootstrap_script(const std::string& invoke_key, const std::string& window_label,
                                    const std::string& webview_label, const std::string& file_origin);

// The core global API object (window.__VORN__) with its event, window, webview, app and path members.
std::string core_global_api_script();

class Bridge {
 public:
  // Handles one message posted by a page: checks the invoke key, admits, routes, answers.
  // Event thread.
  static void on_message(App& app, const std::string& webview, const std::string& message,
                         const std::string& page_uri);

 private:
  // Hands an admitted call to its plugin or to the app's commands; false when nobody knows the key.
  static bool route(App& app, const std::string& key, CommandCall& call);
};

}  // namespace host
