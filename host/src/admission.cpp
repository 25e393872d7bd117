// The bridge's admission step: the page's origin is settled, then the permission tables decide.
#include <array>

#include "bridge.hpp"
#include "host/acl.hpp"

namespace host {

Result<std::shared_ptr<const std::vector<CommandGrant>>> admit_call(const Context& context, const std::string& key,
                                                                    const std::string& window,
                                                                    const std::string& webview,
                                                                    const std::string& page_uri) {
  if (!context.authority) return make_error(acl_refusal(key));
  // The page is served from the app's own scheme; the file schemes count as the app's own too.
  static const std::array<std::string, 2> kSchemes{"media", "asset"};
  static const LocalOrigins kOrigins = LocalOrigins::for_app("vorn://localhost", kSchemes);
  auto grants = context.authority->admit(key, window, webview, kOrigins.classify(page_uri));
  if (!grants) return make_error(grants.error());
  return std::make_shared<const std::vector<CommandGrant>>(std::move(*grants));
}

}  // namespace host
