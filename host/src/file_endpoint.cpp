// The loopback origin that shows the file schemes ("media", "asset") to the page.
#include <map>
#include <memory>

#include "host/app.hpp"
#include "host/asset_scheme.hpp"
#include "host/loopback_server.hpp"

namespace host {

SchemeHandler make_asset_scheme_for(const Context& context, Runtime& runtime) {
  return make_asset_scheme_handler(context.asset_scope, &runtime);
}

Result<std::shared_ptr<LoopbackServer>> start_file_endpoint(std::map<std::string, SchemeHandler> schemes) {
  auto started = LoopbackServer::start(std::move(schemes));
  if (!started) return make_error(started.error());
  return std::shared_ptr<LoopbackServer>(std::move(*started));
}

}  // namespace host
