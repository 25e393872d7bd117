// Preserve marks: "undecided", "preserved" or "skipped" per catalog file, kept by path beside the
// catalog's files so that a file of an unplugged drive keeps its mark.
#include <sys/stat.h>

#include <map>

#include "organize/catalog.hpp"
#include "organize/save_commands.hpp"
#include "organize/save_util.hpp"

namespace organize {

using sidecar::CommandContext;
using sidecar::CommandError;
using sidecar::Json;
using sidecar::Payload;
using Stmt = sidecar::sql::Statement;

namespace {

// Both commands call this before they touch the marks, and IF NOT EXISTS makes later calls do
// nothing. The primary key on path is what the ON CONFLICT(path) in set_mark relies on: without it
// the upsert would not prepare.
void ensure_marks(sidecar::sql::Database& db) {
  std::string why = db.try_exec(
      "CREATE TABLE IF NOT EXISTS preserve_marks(path TEXT PRIMARY KEY, status TEXT NOT NULL, marked_at INTEGER NOT NULL)");
  if (!why.empty()) throw CommandError{"The preserve marks could not be prepared: " + why};
}

// The files of the catalog with their mark, joined once for the list and for the counts.
const char* const kMarked =
    " FROM files f JOIN roots r ON r.id = f.root_id LEFT JOIN preserve_marks m ON m.path = f.path";

// Gives one page of files with their marks. The total follows the filters but not the page, while
// the counts per status ignore the filters.
Json list_items(Catalog& catalog, const Json& payload) {
  Payload p(payload);
  std::string status = p.choice("status", {"undecided", "preserved", "skipped", ""}, "");
  std::string search = p.optional_text("search").value_or("");
  // For a search of blanks only, find_first_not_of gives npos and this erase empties the string;
  // below, npos + 1 wraps to 0, which is harmless on an empty string. An empty search matches all
  // files.
  search.erase(0, search.find_first_not_of(" \t\r\n"));
  search.erase(search.find_last_not_of(" \t\r\n") + 1);
  auto extensions = p.has("extensions") ? p.texts("extensions", false) : std::vector<std::string>{};
  // The extensions end up in a LIKE pattern, where % and _ are wildcards, so only letters and
  // digits may pass.
  for (const auto& e : extensions)
    for (char c : e)
      if (!std::isalnum(static_cast<unsigned char>(c))) p.refuse("extensions", "a list of extensions of letters and digits");
  std::int64_t limit = p.integer("limit", 100, 1, 500), offset = p.integer("offset", 0, 0, INT64_MAX);
  // Each filter has a value that switches it off: '' for status and search, '[]' for extensions. A
  // file without a mark row counts as 'undecided' through COALESCE. The extension "jpg" becomes
  // the pattern '%.jpg'.
  std::string where = std::string(kMarked) +
                      " WHERE (?1 = '' OR COALESCE(m.status, 'undecided') = ?1)"
                      " AND (?2 = '' OR instr(lower(f.path), lower(?2)) > 0)"
                      " AND (?3 = '[]' OR EXISTS (SELECT 1 FROM json_each(?3) e WHERE f.path LIKE '%.' || e.value))";
  std::string exts = Json(extensions).dump();
  return catalog.with_db([&](sidecar::sql::Database& db) -> Json {
    ensure_marks(db);
    Stmt total(db, ("SELECT COUNT(*)" + where).c_str());
    // The statement is stepped once and not reset, so its single row can still be read when the
    // answer is built.
    total.bind(1, status).bind(2, search).bind(3, exts).step();
    Stmt q(db, ("SELECT f.rowid, f.path, f.size, f.mtime_ns, COALESCE(m.status, 'undecided'), r.root_path" + where +
                " ORDER BY f.path LIMIT ?4 OFFSET ?5")
                   .c_str());
    q.bind(1, status).bind(2, search).bind(3, exts).bind(4, limit).bind(5, offset);
    // Each root is checked on disk once per call, however many files of the page lie under it.
    std::map<std::string, bool> online;  // root folder -> connected
    Json items = Json::array();
    while (q.step()) {
      std::string root = q.text(5);
      auto it = online.find(root);
      if (it == online.end()) {
        struct stat st{};
        it = online.emplace(root, ::stat(root.c_str(), &st) == 0 && S_ISDIR(st.st_mode)).first;
      }
      std::string path = q.text(1);
      items.push_back({{"id", q.integer(0)},
                       {"name", save::last_segment(path)},
                       {"path", path},
                       {"preserveStatus", q.text(4)},
                       {"online", it->second},
                       {"modifiedAt", q.integer(3) / 1000000},
                       {"sizeBytes", q.integer(2)}});
    }
    // Seeded with zeros because GROUP BY gives no row for a status that no file has.
    Json counts = {{"undecided", 0}, {"preserved", 0}, {"skipped", 0}};
    Stmt c(db, (std::string("SELECT COALESCE(m.status, 'undecided'), COUNT(*)") + kMarked + " GROUP BY 1").c_str());
    while (c.step()) counts[c.text(0)] = c.integer(1);
    return {{"items", items}, {"total", total.integer(0)}, {"counts", counts}};
  });
}

Json set_mark(Catalog& catalog, const Json& payload) {
  Payload p(payload);
  std::string status = p.choice("status", {"undecided", "preserved", "skipped"}, "");
  if (status.empty()) p.refuse("status", "\"undecided\", \"preserved\" or \"skipped\"");
  const Json& raw = p.raw("fileIds");
  if (!raw.is_array()) p.refuse("fileIds", "a list of file ids");
  std::vector<std::int64_t> ids;
  for (const auto& v : raw) {
    if (v.is_number_integer()) {
      // At most 18 digits pass as text, and the largest such number is below the 64-bit limit, so
      // stoll cannot overflow.
      ids.push_back(v.get<std::int64_t>());
    } else if (v.is_string() && !v.get<std::string>().empty() &&
               v.get<std::string>().find_first_not_of("0123456789") == std::string::npos && v.get<std::string>().size() < 19) {
      ids.push_back(std::stoll(v.get<std::string>()));
    } else {
      p.refuse("fileIds", "a list of file ids");
    }
  }
  return catalog.with_db([&](sidecar::sql::Database& db) -> Json {
    ensure_marks(db);
    std::int64_t marked = 0;
    save::in_transaction(db, [&] {
      // Selecting from files stores the path rather than the id, and an unknown id inserts
      // nothing. Ids 5, 5 and 99, with only 5 in the catalog, give 2 marked and 1 missing, since a
      // repeated id is counted each time.
      Stmt up(db, "INSERT INTO preserve_marks(path, status, marked_at) SELECT path, ?, ? FROM files WHERE rowid = ?"
                  " ON CONFLICT(path) DO UPDATE SET status = excluded.status, marked_at = excluded.marked_at");
      for (auto id : ids) {
        up.bind(1, status).bind(2, save::now_ms()).bind(3, id).step();
        marked += db.changes();
        up.reset();
      }
    });
    return {{"marked", marked}, {"missing", static_cast<std::int64_t>(ids.size()) - marked}};
  });
}

}  // namespace

// The catalog is asked for when a command runs, not when this list is built.
CommandList preserve_commands(std::function<Catalog&()> catalog) {
  return {
      {"catalog_list_preserve_items", [catalog](const Json& j, CommandContext&) { return list_items(catalog(), j); }},
      {"catalog_set_preserve_mark", [catalog](const Json& j, CommandContext&) { return set_mark(catalog(), j); }},
  };
}

}  // namespace organize
