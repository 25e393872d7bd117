/*
 * Binds each video command's name to its handler on the server. Some handlers are plain functions,
 * while planning, converting and run handling go to the object that Engine::instance() returns.
 * The group given as the last argument of an add is what the cancel commands and run controls
 * below act on, so a command added without one is out of their reach.
 */
#include "video/video_commands.hpp"

#include "common/batch_runner.hpp"
#include "video/conversion_engine.hpp"
#include "video/clip_tools.hpp"
#include "video/video_engine.hpp"

namespace video {

using sidecar::CommandContext;
using sidecar::Json;

void register_video_commands(sidecar::Server& server) {
  server.add("get_capabilities", capabilities);
  server.add("scan_videos", scan_videos);
  server.add("extract_metadata", extract_metadata, kToolGroup);
  using Method = Json (Engine::*)(const Json&, CommandContext&);
  const std::pair<const char*, Method> methods[] = {
      {"plan_conversions", &Engine::plan_conversions},
      {"get_prepared_plan", &Engine::get_prepared_plan},
      {"resolve_prepared_plan_conflicts", &Engine::resolve_conflicts},
      {"list_runs", &Engine::list_runs},
  };
  // The init-capture copies the member pointer, so the stored handler keeps no reference to this
  // local table after the function returns.
  for (const auto& [name, method] : methods)
    server.add(name, [method = method](const Json& p, CommandContext& ctx) { return (Engine::instance().*method)(p, ctx); });
  // Conversions share one cancel group, which is also the name they are paused and resumed by.
  server.add("convert_videos", [](const Json& p, CommandContext& ctx) { return Engine::instance().convert_videos(p, ctx); }, kConvertGroup);
  // In the same group as convert_videos, so a resumed run answers to the same controls.
  server.add("resume_run", [](const Json& p, CommandContext& ctx) { return Engine::instance().resume_run(p, ctx); }, kConvertGroup);
  sidecar::add_run_controls(server, kConvertGroup);
  server.add("preview_encode", preview_encode, kPreviewGroup);
  // The handler keeps a reference to the server, which must outlive it. When cancel_group returns
  // 0 the answer is false, not an error.
  server.add("cancel_preview", [&server](const Json&, CommandContext&) -> Json {
    return {{"cancelled", server.cancel_group(kPreviewGroup, "user-cancel") > 0}};
  });
  server.add("read_thumbnail", read_thumbnail);
  server.add("extract_thumbnails", extract_thumbnails, kToolGroup);
  server.add("make_clip_export", make_clip_export, kToolGroup);
  server.add("extract_streams", extract_streams, kToolGroup);
  server.add("cancel_secondary", [&server](const Json&, CommandContext&) -> Json {
    return {{"cancelled", server.cancel_group(kToolGroup, "user-cancel") > 0}};
  });
}

}  // namespace video
