/*
 * Fills a server's command table, tying each command name to the code that answers it. Some names
 * go straight to free functions, others to methods of the one shared Engine, and the tag and
 * ripping modules add their own. Engine methods with no cancel group come from a table of member
 * pointers, while the two that convert are added by hand because they need the group.
 */
#include "audio/audio_commands.hpp"

#include "audio/audio_engine.hpp"
#include "audio/migration.hpp"
#include "audio/named_presets.hpp"
#include "audio/preview.hpp"
#include "audio/tags/tag_engine.hpp"
#include "audio/rip/ripper.hpp"
#include "audio/toolchain.hpp"
#include "common/batch_runner.hpp"

namespace audio {

using sidecar::CommandContext;
using sidecar::CommandError;
using sidecar::Json;

// The names are a contract with callers: the API jobs reach "prepare_batch" and "run_conversion"
// by these strings, so a rename has to be made there too.
void register_audio_commands(sidecar::Server& server) {
  server.add("preflight", preflight);
  server.add("preview_conversion", preview_conversion);
  server.add("read_audio_preview", read_audio_preview);
  server.add("probe_loop_tags", probe_loop_tags);
  server.add("install_tool_from_downloads", install_tool_from_downloads);
  server.add("download_and_install_fluidsynth", download_and_install_fluidsynth);
  server.add("download_and_install_soundfont", download_and_install_soundfont);
  server.add("list_saved_presets", list_saved_presets);
  server.add("save_preset", save_preset);
  server.add("delete_preset", delete_preset);
  server.add("parse_library_export", parse_library_export);
  server.add("match_library_tracks", match_library_tracks);
  server.add("plan_library_migration", plan_library_migration);
  server.add("export_migration_playlists", export_migration_playlists);
  using Method = Json (Engine::*)(const Json&, CommandContext&);
  // The listed methods share one signature, which is what lets a single table hold them. A new
  // engine command without a cancel group needs only a row here.
  const std::pair<const char*, Method> methods[] = {
      {"scan_files", &Engine::scan_files},
      {"list_soundfonts", &Engine::list_soundfonts},
      {"group_same_name", &Engine::group_same_name},
      {"prepare_batch", &Engine::prepare_batch},
      {"get_prepared_batch", &Engine::get_prepared_batch},
      {"apply_prepared_encoding_overrides", &Engine::apply_prepared_encoding_overrides},
      {"get_conversion_result_window", &Engine::get_conversion_result_window},
      {"restore_quarantined_output", &Engine::restore_quarantined_output},
      {"list_jobs", &Engine::list_jobs},
      {"delete_job", &Engine::delete_job},
  };
  // The lambda takes its own copy of the member pointer, because the table is local and gone by
  // the time a command runs. The engine instance is looked up on each call, not at registration.
  for (const auto& [name, method] : methods)
    server.add(name, [method = method](const Json& p, CommandContext& ctx) { return (Engine::instance().*method)(p, ctx); });
  // Conversions share one cancel group, which is also the name they are paused and resumed by.
  server.add("run_conversion", [](const Json& p, CommandContext& ctx) { return Engine::instance().run_conversion(p, ctx); }, kConvertGroup);
  // A retry converts too, so it joins the same group as run_conversion.
  server.add("retry_failed_job", [](const Json& p, CommandContext& ctx) { return Engine::instance().retry_failed_job(p, ctx); }, kConvertGroup);
  sidecar::add_run_controls(server, kConvertGroup);
  tags::register_tag_commands(server);
  // CD and DVD ripping and auto-rip take no engine lock: they run beside a conversion.
  rip::register_rip_commands(server);
}

}  // namespace audio
