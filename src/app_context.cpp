// Building the compiled-in application context from the generated constants.
#include "app_context.hpp"

#include "host/log.hpp"
#include "vorn_generated/acl_tables.hpp"
#include "vorn_generated/app_config.hpp"
#include "host/window_background.hpp"

namespace vorn::generated {
host::FrontendAssets frontend_assets();
host::RgbaImage default_window_icon();
}  // namespace vorn::generated

namespace vorn {

host::FrontendAssets frontend_assets() { return generated::frontend_assets(); }

host::Result<AppContext> build_app_context(host::FrontendAssets assets) {
  auto config = host::parse_app_config(generated::app_config_json());
  if (!config) return host::make_error("the compiled-in configuration is invalid: " + config.error());
  // "$APPDATA/**" and the like name the same folders the page's relative paths resolve against.
  const auto variables = host::base_directory_variables(config->identifier);
  auto authority = host::CommandAuthority::build(generated::acl_tables(), variables);
  if (!authority) return host::make_error("the permission tables are invalid: " + authority.error());
  AppContext ctx;
  ctx.config = std::make_shared<const host::AppConfig>(std::move(*config));
  ctx.authority = std::move(*authority);
  ctx.asset_scope = host::PathPolicy::of(ctx.config->security.asset_scope.allow, ctx.config->security.asset_scope.deny,
                                         variables);
  ctx.assets = std::make_shared<const host::AssetProvider>(assets);
  ctx.default_window_icon = generated::default_window_icon();
  ctx.global_api_scripts.push_back(host::log::global_api_script());
  return ctx;
}

host::Context AppContext::host_context() const {
  host::Context c;
  c.identifier = config->identifier;
  c.product_name = config->product_name;
  c.version = config->version;
  c.app_scheme = kAppScheme;
  c.program_name = kProgramName;
  for (const auto& w : config->windows) {
    if (!w.create) continue;
    host::WindowSpec s;
    s.label = w.label;
    s.url = w.url;
    s.title = w.title;
    s.width = w.width;
    s.height = w.height;
    s.min_width = w.min_width.value_or(0);
    s.min_height = w.min_height.value_or(0);
    s.decorations = w.decorations;
    s.resizable = w.resizable;
    s.visible = w.visible;
    s.focus = w.focus;
    s.devtools = w.devtools;
    s.drag_drop = w.drag_drop_enabled;
    s.zoom_hotkeys = w.zoom_hotkeys_enabled;
    // Until the page has given its own (it does at every theme change, and the window host keeps it),
    // the first frame has the configured colour, else that of the page's default theme.
    auto configured = w.background_color ? host::parse_background_color(host::Json(*w.background_color)) : std::nullopt;
    s.background = configured ? *configured : std::string(kDefaultPageBackground);
    c.windows.push_back(std::move(s));
  }
  c.csp = config->security.csp;
  c.asset_scope = asset_scope;
  c.config = config;
  c.authority = authority;
  c.assets = assets;
  c.global_api_scripts = global_api_scripts;
  c.default_window_icon = default_window_icon;
  return c;
}

}  // namespace vorn
