// The compiled-in application context: configuration, permission authority and embedded front end.
#pragma once

#include <memory>

#include "host/acl.hpp"
#include "host/app.hpp"
#include "host/assets.hpp"
#include "host/config.hpp"

namespace vorn {

// The app's own names, handed to the window host: the scheme its page is served from
// (vorn://localhost/...) and its program name.
inline constexpr const char* kAppScheme = "vorn";
inline constexpr const char* kProgramName = "vorn-suite-shell";
// The page's background in its default theme (dark, default palette): the first frame's colour at a
// first start.
inline constexpr const char* kDefaultPageBackground = "#0e1320";

struct AppContext {
  std::shared_ptr<const host::AppConfig> config;
  std::shared_ptr<host::CommandAuthority> authority;
  std::shared_ptr<const host::AssetProvider> assets;
  host::PathPolicy asset_scope;  // the configured asset scope, compiled once
  host::RgbaImage default_window_icon;
  std::vector<std::string> global_api_scripts;

  // What the window host needs of it.
  host::Context host_context() const;
};

// The front end's constant tables, gathered for the context build.
host::FrontendAssets frontend_assets();

// Builds the context from constants (no file is read; the "$VAR" folders of path patterns come from
// the environment, as the page's base directories do). A failure is a build defect:
// the caller ends the process with exit code 101.
host::Result<AppContext> build_app_context(host::FrontendAssets assets);

}  // namespace vorn
