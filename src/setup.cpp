// The setup hook of the shell: Explorer requests first, then logging, then the window fit.
#include "setup.hpp"

#include "explorer_convert.hpp"
#include "host/log.hpp"
#include "window_fit.hpp"

namespace vorn {

host::Status setup_app(host::App& app) {
  init_explorer_requests(app);

  host::log::Options options;
  options.level = host::log::Level::Info;
  options.identifier = app.context().identifier;
  options.product_name = app.context().product_name;
  if (auto added = app.add_plugin(host::log::make_plugin(std::move(options))); !added) return added;

  fit_window_to_monitor(app);
  return {};
}

}  // namespace vorn
