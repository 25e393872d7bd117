/*
 * Binds command names to their handlers on the server it is given. Capabilities, thumbnails,
 * samples and icon sets go to free functions; scans, plans and runs go through the shared Engine
 * instance, which holds the plans between commands. Icon-set and conversion runs are registered
 * under cancel groups, by which other commands reach them.
 */
#include "picture/picture_commands.hpp"

#include "common/batch_runner.hpp"
#include "picture/picture_engine.hpp"

namespace picture {

using sidecar::CommandContext;
using sidecar::CommandError;
using sidecar::Json;

void register_picture_commands(sidecar::Server& server) {
  server.add("get_capabilities", capabilities);
  server.add("read_thumbnail", read_thumbnail);
  server.add("preview_conversion", preview_conversion);
  server.add("preview_icon_set", preview_icon_set);
  server.add("make_icon_set", make_icon_set, kIconSetGroup);
  // True only when cancel_group returns more than zero. The handler holds the server by reference,
  // so the server must outlive it.
  server.add("cancel_icon_set", [&server](const Json& p, CommandContext&) -> Json {
    std::string reason = sidecar::Payload(p).optional_text("reason").value_or("user-cancel");
    return {{"cancelled", server.cancel_group(kIconSetGroup, reason) > 0}};
  });
  using Method = Json (Engine::*)(const Json&, CommandContext&);
  const std::pair<const char*, Method> methods[] = {
      {"scan_images", &Engine::scan_images},
      {"plan_conversions", &Engine::plan_conversions},
      {"get_prepared_plan", &Engine::get_prepared_plan},
      {"resolve_prepared_plan_conflicts", &Engine::resolve_prepared_plan_conflicts},
      {"apply_prepared_encoding_overrides", &Engine::apply_prepared_encoding_overrides},
      {"list_runs", &Engine::list_runs},
  };
  // Each handler copies its member pointer, since the local table is gone once registration
  // returns.
  for (const auto& [name, method] : methods)
    server.add(name, [method = method](const Json& p, CommandContext& ctx) { return (Engine::instance().*method)(p, ctx); });
  // The run is in the convert cancel group, which is also the name it is paused and resumed by.
  server.add("convert_images", [](const Json& p, CommandContext& ctx) { return Engine::instance().convert_images(p, ctx); },
             kConvertGroup);
  // Sharing the group lets the same controls reach a resumed run.
  server.add("resume_run", [](const Json& p, CommandContext& ctx) { return Engine::instance().resume_run(p, ctx); }, kConvertGroup);
  sidecar::add_run_controls(server, kConvertGroup);
}

}  // namespace picture
