// The organize sidecar: the JSON-lines protocol (--gui) and the automation API (--api --port=N) over
// its catalog (SQLite) with a parallel folder walk and quick content hashes. So far: catalog sources,
// the index walk with its progress, cancelling and continuing.
#include <sqlite3.h>
#include <xxhash.h>

#include <memory>

#include "common/app_data.hpp"
#include "common/app_main.hpp"
#include "organize/catalog.hpp"
#include "common/worker_pool.hpp"

using sidecar::CommandContext;
using sidecar::CommandError;
using sidecar::Json;

int main(int argc, char** argv) {
  std::unique_ptr<organize::Catalog> catalog;
  std::optional<std::string> problem;
  try {
    auto dir = sidecar::app_data_dir();
    if (!dir) throw CommandError{"The application data folder is not available (HOME is not set)."};
    catalog = std::make_unique<organize::Catalog>(*dir / "catalog" / "catalog.sqlite3");
  } catch (const CommandError& e) {
    problem = e.message;
  }
  auto need = [&]() -> organize::Catalog& {
    if (!catalog) throw CommandError{*problem};
    return *catalog;
  };

  sidecar::Program program;
  program.name = "vorn-organize-sidecar";
  program.capabilities_command = "get_capabilities";
  program.check_engine = [&] { return problem; };
  program.add_commands = [&](sidecar::Server& server) {
    server.add("get_capabilities", [&](const Json&, CommandContext&) -> Json {
      Json caps = {{"engines", {{"sqlite", sqlite3_libversion()},
                                {"xxhash", std::to_string(XXH_versionNumber() / 10000) + "." +
                                               std::to_string(XXH_versionNumber() / 100 % 100) + "." +
                                               std::to_string(XXH_versionNumber() % 100)}}},
                   {"workers", sidecar::shared_pool().size()}};
      caps["catalog"] = catalog ? Json(catalog->file().string()) : Json();
      return caps;
    });
    server.add("catalog_list_roots", [&](const Json&, CommandContext&) { return need().list_roots(); });
    server.add("catalog_register_root", [&](const Json& p, CommandContext&) {
      return need().register_root(sidecar::require_string(p, "rootPath"), sidecar::optional_string(p, "label"));
    });
    server.add("catalog_remove_root", [&](const Json& p, CommandContext&) -> Json {
      return {{"removed", need().remove_root(sidecar::require_string(p, "rootPath"))}};
    });
    server.add("catalog_touch_scan", [&](const Json& p, CommandContext&) {
      return need().touch_scan(sidecar::require_string(p, "rootPath"),
                               sidecar::optional_int(p, "fileCount", 0, 0, INT64_MAX));
    });
    server.add("catalog_list_scans", [&](const Json& p, CommandContext&) {
      return need().list_scans(p.is_object() && sidecar::optional_bool(p, "resumableOnly", false));
    });
    server.add("catalog_dismiss_scan", [&](const Json& p, CommandContext&) -> Json {
      auto id = sidecar::optional_int(p, "scanId", -1, 0, INT64_MAX);
      if (id < 0) throw CommandError{"Invalid payload: \"scanId\" must be a whole number."};
      return {{"dismissed", need().dismiss_scan(id)}};
    });
    server.add("catalog_index_walk", [&](const Json& p, CommandContext& ctx) { return need().index_walk(p, ctx); }, "scan");
    server.add("cancel_scan", [&server](const Json& p, CommandContext&) -> Json {
      std::string reason = p.is_object() ? sidecar::optional_string(p, "reason").value_or("user requested") : "user requested";
      return {{"cancelled", server.cancel_group("scan", reason) > 0}};
    });
  };
  return sidecar::program_main(argc, argv, program);
}
