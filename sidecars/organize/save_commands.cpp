/*
 * Builds the table that maps save command names to handlers, each of which reads its fields from
 * the JSON payload and passes them on. All but the folder inspection go through one shared engine,
 * which is opened by the first command that needs it, not while the table is built. Starting a
 * walk, check or transfer only sets it going, so callers follow progress with the get and list
 * commands.
 */
#include "organize/save_commands.hpp"

#include <memory>
#include <mutex>

#include "common/worker_pool.hpp"
#include "organize/catalog.hpp"
#include "organize/save_engine.hpp"

namespace organize {

using sidecar::CommandContext;
using sidecar::Json;
using sidecar::Payload;

// The handlers capture the two helpers below by value, because the returned table outlives this
// call and references to its locals would dangle.
CommandList save_commands(std::function<Catalog&()> catalog) {
  // One engine for the process, opened beside the catalog on first use. The worker pool is made first,
  // so that it outlives the engine's threads at exit.
  auto engine = [catalog]() -> SaveEngine& {
    // These statics are shared by every copy of the lambda, so the catalog function that first
    // succeeds decides which store is used. The lock covers creation only; commands then use the
    // engine concurrently.
    static std::mutex mu;
    static std::unique_ptr<SaveEngine> one;
    std::lock_guard lock(mu);
    if (!one) {
      // If this throws, the pointer stays empty and the next command tries again.
      Catalog& c = catalog();
      sidecar::shared_pool();
      // The engine keeps a plain pointer to the catalog, which must therefore outlive it. A
      // catalog at data/catalog.db would put the store at data/saves.sqlite3.
      one = std::make_unique<SaveEngine>(c.file().parent_path() / "saves.sqlite3", &c);
    }
    return *one;
  };
  // The limit argument is the default page size: with 20 and neither field sent, the result is
  // offset 0 and limit 20.
  auto page = [](const Payload& p, std::int64_t limit) {
    return std::make_pair(p.integer("offset", 0, 0, INT64_MAX), p.integer("limit", limit, 1, 500));
  };
  return {
      {"catalog_start_save_inventory",
       [engine](const Json& j, CommandContext&) { return engine().start_inventory(Payload(j).text("rootPath")); }},
      {"catalog_get_save_inventory",
       [engine](const Json& j, CommandContext&) { return engine().get_inventory(Payload(j).text("inventoryId")); }},
      {"catalog_cancel_save_inventory",
       [engine](const Json& j, CommandContext&) -> Json {
         // The call returns nothing, so the reply is a fixed acknowledgement, not the inventory's
         // state.
         engine().cancel_inventory(Payload(j).text("inventoryId"));
         return {{"cancelled", true}};
       }},
      {"catalog_check_save_inventory_files",
       [engine](const Json& j, CommandContext&) { return engine().check_inventory(Payload(j).text("inventoryId")); }},
      {"catalog_set_save_inventory_label",
       [engine](const Json& j, CommandContext&) {
         Payload p(j);
         auto label = p.optional_text("label");
         // This must not return, since the label is dereferenced next.
         if (!label) p.refuse("label", "a text");
         return engine().set_inventory_label(p.text("inventoryId"), *label);
       }},
      {"catalog_list_save_inventories",
       [engine, page](const Json& j, CommandContext&) {
         auto [offset, limit] = page(Payload(j), 20);
         return engine().list_inventories(offset, limit);
       }},
      {"catalog_list_save_inventory_files",
       [engine, page](const Json& j, CommandContext&) {
         Payload p(j);
         auto [offset, limit] = page(p, 50);
         return engine().list_inventory_files(p.text("inventoryId"), offset, limit);
       }},
      {"catalog_find_save_duplicates",
       [engine](const Json& j, CommandContext&) { return engine().find_duplicates(Payload(j).texts("inventoryIds", true)); }},
      {"catalog_inspect_save_folder", [](const Json& j, CommandContext&) { return inspect_save_folder(Payload(j).text("path")); }},
      {"catalog_prepare_save_transfer", [engine](const Json& j, CommandContext&) { return engine().prepare_transfer(j); }},
      {"catalog_start_save_transfer",
       [engine](const Json& j, CommandContext&) {
         // A missing confirmation counts as false, and the engine gets to see it.
         Payload p(j);
         return engine().start_transfer(p.text("planId"), p.flag("confirmed", false));
       }},
      {"catalog_get_save_transfer", [engine](const Json& j, CommandContext&) { return engine().get_transfer(Payload(j).text("id")); }},
      {"catalog_list_save_transfers",
       [engine, page](const Json& j, CommandContext&) {
         Payload p(j);
         auto [offset, limit] = page(p, 20);
         return engine().list_transfers(offset, limit, p.optional_text("query").value_or(""));
       }},
      {"catalog_pause_save_transfer",
       [engine](const Json& j, CommandContext&) -> Json {
         // The reply says pausing, not paused: the state reached is read with
         // catalog_get_save_transfer.
         engine().pause_transfer(Payload(j).text("id"));
         return {{"pausing", true}};
       }},
      {"catalog_stop_save_transfer", [engine](const Json& j, CommandContext&) { return engine().stop_transfer(Payload(j).text("id")); }},
      {"catalog_list_save_attempts",
       [engine, page](const Json& j, CommandContext&) {
         Payload p(j);
         auto [offset, limit] = page(p, 50);
         return engine().list_attempts(p.text("id"), offset, limit);
       }},
      {"catalog_list_save_artifacts",
       [engine, page](const Json& j, CommandContext&) {
         Payload p(j);
         auto [offset, limit] = page(p, 50);
         return engine().list_artifacts(p.text("id"), offset, limit);
       }},
  };
}

}  // namespace organize
