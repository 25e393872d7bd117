// The loopback origin that shows the file schemes ("media", "asset") to the page.
#include <map>
#include <memory>

#include "host/app.hpp"
#include "host/asset_scheme.hpp"
#include "host/loopback_server.hpp"

namespace host {

SchemeHandler make_asset_scheme_for(const Context& context) {
  return make_asset_scheme_handler(context.asset_scope);
}

Result<std::string> start_file_endpoint(App&, std::map<std::string, SchemeHandler> schemes) {
  // One endpoint per process; it lives until the process ends, like the app.
  static std::unique_ptr<LoopbackServer> server;
  if (server) return server->origin();
  auto started = LoopbackServer::start(std::move(schemes));
  if (!started) return make_error(started.error());
  server = std::move(*started);
  return server->origin();
}

}  // namespace host
