/*
 * Holds the process's one catalog and the table that binds command names to the functions working
 * on it. open_catalog fills the file-wide catalog or, on failure, the sentence that explains it;
 * handlers then reach the catalog through need(), which throws that sentence when there is none.
 * Registration wraps handlers so that payloads and answers pass through the path-token conversion.
 * Long commands carry the group "scan" or "apply", and cancel_scan stops both groups at once.
 */
#include "organize/organize_commands.hpp"

#include <sqlite3.h>
#include <xxhash.h>

#include <memory>

#include "common/app_data.hpp"
#include "common/payload_audit.hpp"
#include "common/worker_pool.hpp"
#include "organize/apply.hpp"
#include "organize/archive_commands.hpp"
#include "organize/catalog.hpp"
#include "organize/journal.hpp"
#include "organize/path_tokens.hpp"
#include "organize/pictures.hpp"
#include "organize/review.hpp"
#include "organize/save_commands.hpp"
#include "organize/scan.hpp"
#include "organize/file_edits.hpp"

namespace organize {

using sidecar::CommandContext;
using sidecar::CommandError;
using sidecar::Json;

namespace {

// Null before open_catalog succeeds and again after close_catalog; need() throws in both states.
std::unique_ptr<Catalog> g_catalog;
// Set when opening failed and not cleared afterwards, so later calls report the same sentence.
std::optional<std::string> g_problem;
std::vector<std::string> g_recovered;  // applies brought to a whole state at start

// The catalog, once the work the last commands left after their answers is done.
Catalog& need() {
  // Without a stored problem the catalog was either not opened yet or already closed, hence the
  // general sentence.
  if (!g_catalog) throw CommandError{g_problem.value_or("The catalog is not open.")};
  g_catalog->wait_after_answers();
  return *g_catalog;
}

}  // namespace

std::optional<std::string> open_catalog() {
  // A repeated call returns the outcome of the first: no second Catalog is made on the same file,
  // and a failed opening is not tried again.
  if (g_catalog || g_problem) return g_problem;
  try {
    auto dir = sidecar::app_data_dir();
    if (!dir) throw CommandError{"The application data folder is not available (HOME is not set)."};
    g_catalog = std::make_unique<Catalog>(*dir / "catalog" / "catalog.sqlite3");
    // Recovery comes before pruning, so that an unfinished journal is dealt with before old
    // journals are dropped by age and total size.
    g_recovered = recover_unfinished_journals();
    for (const auto& note : g_recovered) std::fprintf(stderr, "[vorn-organize-sidecar] %s\n", note.c_str());
    if (int dropped = prune_journals(kJournalMaxAgeMs, kJournalMaxBytes))
      std::fprintf(stderr, "[vorn-organize-sidecar] %d old undo journal(s) removed\n", dropped);
  } catch (const CommandError& e) {
    g_problem = e.message;
  }
  return g_problem;
}

void close_catalog() { g_catalog.reset(); }

// The handlers stored here outlive this call, so they may not refer to the local wrapper below;
// they hold copies of what they need, or the real server.
void register_organize_commands(sidecar::Server& real) {
  // Every path in and out passes through the token form of names that are not UTF-8.
  struct Tokened {
    sidecar::Server& server;
    void add(const std::string& name, sidecar::Handler handler, const std::string& group = {}) {
      server.add(name, [handler](const Json& p, CommandContext& ctx) {
        // The handler works on a converted copy, not on the payload it was sent, and its answer is
        // converted on the way back. A command added past this wrapper would have to do both
        // itself.
        const Json own = tokens_in(p);
        sidecar::audit_payload_copy(p, own);
        return tokens_out(handler(own, ctx));
      }, group);
    }
  } server{real};
  server.add("get_capabilities", [](const Json&, CommandContext&) -> Json {
    Json caps = {{"engines", {{"sqlite", sqlite3_libversion()},
                              {"xxhash", std::to_string(XXH_versionNumber() / 10000) + "." +
                                             std::to_string(XXH_versionNumber() / 100 % 100) + "." +
                                             std::to_string(XXH_versionNumber() % 100)}}},
                 {"workers", sidecar::shared_pool().size()}};
    // Reads g_catalog directly instead of through need(), so this command still answers when the
    // catalog could not be opened; "catalog" is null then.
    caps["catalog"] = g_catalog ? Json(g_catalog->file().string()) : Json();
    if (g_catalog && !g_catalog->notice().empty()) caps["catalogNotice"] = g_catalog->notice();
    if (!g_recovered.empty()) caps["recoveredApplies"] = g_recovered;
    return caps;
  });
  server.add("catalog_list_roots", [](const Json&, CommandContext&) { return need().list_roots(); });
  server.add("catalog_register_root", [](const Json& p, CommandContext&) {
    return need().register_root(sidecar::require_string(p, "rootPath"), sidecar::optional_string(p, "label"));
  });
  server.add("catalog_remove_root", [](const Json& p, CommandContext&) -> Json {
    return {{"removed", need().remove_root(sidecar::require_string(p, "rootPath"))}};
  });
  server.add("catalog_touch_scan", [](const Json& p, CommandContext&) {
    return need().touch_scan(sidecar::require_string(p, "rootPath"), sidecar::optional_int(p, "fileCount", 0, 0, INT64_MAX));
  });
  server.add("catalog_list_scans", [](const Json& p, CommandContext&) {
    // The object test comes first so that a call without a payload object lists all scans instead
    // of being read for a field.
    return need().list_scans(p.is_object() && sidecar::optional_bool(p, "resumableOnly", false));
  });
  server.add("catalog_dismiss_scan", [](const Json& p, CommandContext&) -> Json {
    // The default -1 lies below the accepted range, so it can only mean that no scanId was given.
    auto id = sidecar::optional_int(p, "scanId", -1, 0, INT64_MAX);
    if (id < 0) throw CommandError{"Invalid payload: \"scanId\" must be a whole number."};
    return {{"dismissed", need().dismiss_scan(id)}};
  });
  // The group "scan" is what lets cancel_scan reach this command; a long command added without a
  // group could not be stopped that way.
  server.add("catalog_index_walk", [](const Json& p, CommandContext& ctx) { return need().index_walk(p, ctx); }, "scan");
  server.add("catalog_search_files", [](const Json& p, CommandContext&) {
    return need().search_files(sidecar::require_string(p, "rootPath"), sidecar::optional_string(p, "search").value_or(""),
                               sidecar::optional_int(p, "offset", 0, 0, INT64_MAX), sidecar::optional_int(p, "limit", 50, 1, 500));
  });
  server.add("catalog_analyze_duplicates", [](const Json&, CommandContext& ctx) { return need().analyze_duplicates(ctx); }, "scan");
  server.add("catalog_list_duplicate_groups", [](const Json&, CommandContext&) { return need().list_duplicate_groups(); });
  server.add("catalog_ignore_duplicate", [](const Json& p, CommandContext&) -> Json {
    need().ignore_duplicate(sidecar::require_string(p, "fullHash"), sidecar::optional_string(p, "reason"));
    return {{"ignored", true}};
  });
  server.add("catalog_unignore_duplicate", [](const Json& p, CommandContext&) -> Json {
    return {{"restored", need().unignore_duplicate(sidecar::require_string(p, "fullHash"))}};
  });
  server.add("catalog_list_ignored_duplicates", [](const Json&, CommandContext&) { return need().list_ignored_duplicates(); });
  server.add("scan_folder", [](const Json& p, CommandContext& ctx) { return scan_folder(p, need(), ctx); }, "scan");
  server.add("catalog_index_scan", [](const Json& p, CommandContext&) { return index_scan(p, need()); });
  server.add("catalog_hydrate_review", [](const Json&, CommandContext&) { return hydrate_review(need()); });
  server.add("catalog_list_inbox", [](const Json& p, CommandContext&) { return list_inbox(p, need()); });
  server.add("catalog_build_plan", [](const Json& p, CommandContext&) { return build_plan(p, need()); });
  server.add("catalog_mark_applied", [](const Json& p, CommandContext&) { return mark_applied(p, need()); });
  server.add("catalog_apply_plan", [](const Json& p, CommandContext& ctx) { return apply_plan_moves(p, need(), ctx); }, "apply");
  server.add("apply_dedupe", [](const Json& p, CommandContext& ctx) { return apply_dedupe(p, need(), ctx); }, "apply");
  server.add("apply_junk", [](const Json& p, CommandContext& ctx) { return apply_junk(p, need(), ctx); }, "apply");
  server.add("apply_loudness", [](const Json& p, CommandContext& ctx) { return apply_loudness(p, need(), ctx); }, "apply");
  server.add("apply_trim_silence", [](const Json& p, CommandContext& ctx) { return apply_trim_silence(p, need(), ctx); }, "apply");
  // Planning takes no catalog, so it also works when none is open, and it has no group, so
  // cancel_scan does not reach it.
  server.add("plan_rename", [](const Json& p, CommandContext& ctx) { return plan_rename(p, ctx); });
  server.add("apply_rename", [](const Json& p, CommandContext& ctx) { return apply_rename(p, need(), ctx); }, "apply");
  server.add("apply_metadata_fixes", [](const Json& p, CommandContext& ctx) { return apply_metadata_fixes(p, need(), ctx); }, "apply");
  server.add("revert_apply_journal", [](const Json& p, CommandContext&) {
    // The files put back are in the catalog again with their findings open; names they left are not.
    JournalTouch touched;
    // The files go back first, and `touched` collects what moved; the catalog calls below depend
    // on it and on the files being in their final places.
    Json answer = revert_apply_journal(sidecar::require_string(p, "journalPath"), &touched);
    std::vector<std::pair<std::string, std::string>> back;
    // The pairs are turned round: a recorded move from A to B is handed to follow_moves as B to A,
    // the way the file has just gone.
    for (const auto& [from, to] : touched.moves) back.emplace_back(to, from);
    need().refresh_paths(touched.paths);
    follow_moves(need(), back);
    reopen_findings(need(), touched.paths);
    return answer;
  });
  server.add("list_undo_journals", [](const Json& p, CommandContext&) -> Json {
    // Called for its effects alone: it throws when the catalog is not open and waits for work left
    // after earlier answers, before the journals are listed.
    need();
    return {{"journals", list_undo_journals(p.is_object() ? sidecar::optional_string(p, "kind").value_or("") : "")}};
  });
  // The function need itself is handed over, not the catalog it returns, so registering does not
  // require an open catalog at this point.
  for (auto& [name, handler] : save_commands(need)) server.add(name, handler);
  for (auto& [name, handler] : preserve_commands(need)) server.add(name, handler);
  // This callback borrows the local wrapper, so it may be called only while registration runs, not
  // kept for later.
  archive::register_archive_commands([&server](const std::string& name, sidecar::Handler h) { server.add(name, std::move(h)); });
  // The picture commands get the real server because they do their own token conversion; going
  // through the wrapper as well would convert twice.
  register_picture_commands(real);
  server.add("cancel_scan", [&real](const Json& p, CommandContext&) -> Json {
    std::string reason = p.is_object() ? sidecar::optional_string(p, "reason").value_or("user requested") : "user requested";
    // One stop for the engine's long commands: scans, index walks and applies. A stopped apply ends
    // between two files, its journal closed and revertible.
    std::size_t stopped = real.cancel_group("scan", reason) + real.cancel_group("apply", reason);
    return {{"cancelled", stopped > 0}};
  });
}

}  // namespace organize
