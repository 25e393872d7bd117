// The bridge's admission step: the page's origin is settled, then the permission tables decide.
#include "bridge.hpp"
#include "host/acl.hpp"

namespace host {

// Settles which origins count as the app's own, then passes each call through the authority. The
// origin set is built once from the app scheme and the file schemes, and admit_call classifies the
// page address against it before asking for grants.
std::shared_ptr<const LocalOrigins> app_local_origins(const Context& context,
                                                      const std::vector<std::string>& file_schemes) {
  return std::make_shared<const LocalOrigins>(LocalOrigins::for_app(context.app_scheme + "://localhost", file_schemes));
}

Result<std::shared_ptr<const std::vector<CommandGrant>>> admit_call(const Context& context, const LocalOrigins& origins,
                                                                    const std::string& key, const std::string& window,
                                                                    const std::string& webview,
                                                                    const std::string& page_uri) {
  // Without an authority every command is refused.
  if (!context.authority) return make_error(acl_refusal(key));
  auto grants = context.authority->admit(key, window, webview, origins.classify(page_uri));
  if (!grants) return make_error(grants.error());
  // The shared list may be empty, which still means admitted.
  return std::make_shared<const std::vector<CommandGrant>>(std::move(*grants));
}

}  // namespace host
