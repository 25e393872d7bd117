/*
 * Keeps what scans found as rows in the catalog database and follows each row until it is applied.
 * index_scan flattens a scan result into rows, hydrate_review and list_inbox read them back, and
 * build_plan turns the open ones into proposed actions without changing a file or a row. Rows go
 * from 'open' to 'applied' through mark_applied or note_applied_kind and back through
 * reopen_findings; follow_moves corrects their paths after a move. note_applied_kind and
 * mark_applied share an in-memory record of kinds per path, so for a given path the first has to
 * run before the second.
 */
#include "organize/review.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <ctime>
#include <map>
#include <mutex>
#include <set>

#include "common/folder_walk.hpp"
#include "common/sqlite.hpp"
#include "organize/catalog.hpp"
#include "organize/journal.hpp"
#include "organize/path_tokens.hpp"
#include "organize/scan.hpp"

namespace organize {

using sidecar::CommandError;
using sidecar::Json;
using Stmt = sidecar::sql::Statement;
using Db = sidecar::sql::Database;

namespace {

// How many entries of each list the review answer carries; its counts are always the totals.
constexpr std::int64_t kReviewListLimit = 10000;
// Limits the keeper rows added to a plan, not the files looked at; rows that come from findings do
// not count towards it.
constexpr std::size_t kPlanKeeperLimit = 10000;

// BEGIN IMMEDIATE takes the write lock at the start, so a busy database fails before the body has
// run. A failed COMMIT lands in the same handler as a failed body, and the result of ROLLBACK is
// ignored so that the first error reaches the caller. Calls cannot be nested, as SQLite refuses a
// BEGIN inside a transaction.
void transaction(Db& db, const std::function<void()>& body) {
  if (auto why = db.try_exec("BEGIN IMMEDIATE"); !why.empty()) throw CommandError{"Catalog update failed: " + why};
  try {
    body();
    if (auto why = db.try_exec("COMMIT"); !why.empty()) throw CommandError{"Catalog update failed: " + why};
  } catch (...) {
    db.try_exec("ROLLBACK");
    throw;
  }
}

// A missing key, a value of another type and a parent that is no object all give "", so callers
// need just one test.
std::string text(const Json& j, const char* key) {
  return j.is_object() && j.contains(key) && j[key].is_string() ? j[key].get<std::string>() : std::string();
}

// Returns a reference into j, or to a static empty array, so the result is valid only as long as j
// lives and is not changed.
const Json& list(const Json& j, const char* key) {
  static const Json empty = Json::array();
  return j.is_object() && j.contains(key) && j[key].is_array() ? j[key] : empty;
}

std::string fixed(double v, int decimals) {
  char out[32];
  std::snprintf(out, sizeof out, "%.*f", decimals, v);
  return out;
}

// One row of findings before it is stored. An empty group means the finding stands alone. data
// holds the scan's own record; for duplicates that is the whole cluster, repeated in the row of
// each member, so that hydrate_review can rebuild the cluster from one of them.
struct Item {
  std::string kind, path, action, risk, reason, group;
  std::optional<double> score;
  Json data;
};

std::vector<Item> items_of(const Json& result) {
  std::vector<Item> items;
  for (const auto& c : list(result, "clusters")) {
    const Json& members = list(c, "members");
    // A single file has nothing to be a duplicate of.
    if (members.size() < 2) continue;
    // A numeric id is written out as text, so the ids 7 and "7" both give the group "dup:7".
    std::string id = c.contains("id") ? (c["id"].is_string() ? c["id"].get<std::string>() : c["id"].dump()) : "";
    std::string strategy = text(c, "strategy");
    bool exact = strategy.find("exact") != std::string::npos;
    std::size_t keep = c.value("recommendedKeepIndex", 0);
    // An index outside the list falls back to the first member. A negative one does too, since -1
    // becomes a huge value as size_t.
    if (keep >= members.size()) keep = 0;
    std::string keep_path = text(members[keep], "path");
    for (std::size_t k = 0; k < members.size(); ++k) {
      std::string path = text(members[k], "path");
      if (path.empty()) continue;
      // One member is kept and the others are proposed for recycling. With three members and a
      // keep index of 1, the rows are recycle, keep, recycle; the risk depends only on whether the
      // match is exact.
      Item it{exact ? "exact_duplicate" : "perceptual_duplicate", path, k == keep ? "keep" : "recycle",
              exact ? "low" : "medium",
              k == keep ? "The copy to keep of " + std::to_string(members.size()) + " " + (exact ? "identical" : "similar") + " files."
                        : std::string(exact ? "Identical to " : "Similar to ") + keep_path + ".",
              "dup:" + id, std::nullopt, c};
      if (members[k].contains("score") && members[k]["score"].is_number()) it.score = members[k]["score"].get<double>();
      items.push_back(std::move(it));
    }
  }
  for (const auto& j : list(result, "junk")) {
    double confidence = j.value("confidence", 0.0);
    std::string reasons;
    for (const auto& r : list(j, "reasons"))
      if (r.is_string()) reasons += (reasons.empty() ? "" : ", ") + r.get<std::string>();
    // Action and risk have separate steps: 0.9 gives recycle with low risk, 0.7 recycle with
    // medium, 0.5 recycle with high, and 0.4 only review with high.
    items.push_back({"junk", text(j, "path"), confidence >= 0.5 ? "recycle" : "review",
                     confidence >= 0.85 ? "low" : confidence >= 0.6 ? "medium" : "high",
                     reasons.empty() ? "Looks like junk." : reasons, "", confidence, j});
  }
  for (const auto& l : list(result, "loudness")) {
    bool measured = l.contains("integratedLufs") && l["integratedLufs"].is_number();
    std::string reason = measured ? "Integrated loudness " + fixed(l["integratedLufs"].get<double>(), 1) + " LUFS."
                                  : (text(l, "error").empty() ? "Not measured." : text(l, "error"));
    // A file that could not be measured still gets a row, with the action 'none'. The review
    // answer can then show its error, while the inbox and plans leave it out.
    items.push_back({"loudness", text(l, "path"), measured ? "normalize" : "none", "medium", reason, "", std::nullopt, l});
  }
  for (const auto& t : list(result, "trimSilence")) {
    bool trim = t.value("shouldTrim", false);
    // An error is shown before a note, and the measured times serve only when there is neither.
    std::string reason = !text(t, "error").empty() ? text(t, "error") : !text(t, "note").empty() ? text(t, "note") : "";
    if (reason.empty() && t["leadingSec"].is_number() && t["trailingSec"].is_number())
      reason = "Quiet start " + fixed(t["leadingSec"].get<double>(), 2) + " s, quiet end " + fixed(t["trailingSec"].get<double>(), 2) + " s.";
    items.push_back({"trim_silence", text(t, "path"), trim ? "trim_silence" : "none", "low", reason, "", std::nullopt, t});
  }
  for (const auto& m : list(result, "metadataProposals")) {
    std::string fields;
    // Only the names of the changed fields go into the reason, for example "title, artist"; the
    // proposed values stay in the stored record.
    for (const auto& d : list(m, "diffs")) fields += (fields.empty() ? "" : ", ") + text(d, "field");
    std::optional<double> mean;
    if (m.contains("meanConfidence") && m["meanConfidence"].is_number()) mean = m["meanConfidence"].get<double>();
    items.push_back({"metadata", text(m, "path"), "fix_metadata", "low", "Proposed: " + fields + ".", "", mean, m});
  }
  // Done once at the end for all kinds. Later steps find rows by absolute path, so an item with an
  // empty or relative one could not be matched.
  items.erase(std::remove_if(items.begin(), items.end(), [](const Item& i) { return i.path.empty() || i.path[0] != '/'; }),
              items.end());
  return items;
}

// The range of paths at or under a folder: [key, key + "/" ... key + "0").
std::pair<std::string, std::string> under(const std::string& folder) {
  // '0' is the character right after '/', so the half-open range holds exactly the paths that
  // begin with the folder and a slash. For "/a/b" it runs from "/a/b/" to "/a/b0": "/a/b/c" is
  // inside, "/a/bc" and "/a/b-c" are not. The folder's own path is outside too, so callers test it
  // separately.
  std::string key = folder;
  while (key.size() > 1 && key.back() == '/') key.pop_back();
  return {key + "/", key + "0"};
}

// Columns are read by position, so each SELECT handed to this must keep the order given below.
// NULL columns are left out of the answer instead of being sent as empty values.
Json item_json(Stmt& q) {
  // id, kind, source_path, destination_path, proposed_action, risk_level, keep_score, reason
  Json item = {{"id", std::to_string(q.integer(0))}, {"kind", q.text(1)},         {"sourcePath", q.text(2)},
               {"proposedAction", q.text(4)},       {"riskLevel", q.text(5)},     {"reason", q.text(7)}};
  if (!q.is_null(3)) item["destinationPath"] = q.text(3);
  if (!q.is_null(6)) item["keepScore"] = std::stod(q.text(6));
  return item;
}

// "kind IN (?, ?...)" for a list of texts, or "1" when the list is empty.
std::string in_list(const char* column, std::size_t n) {
  // The 1 is true in SQL, so an empty filter lets all rows through. Otherwise the caller must bind
  // exactly n values at this place in the parameter order.
  if (n == 0) return "1";
  std::string s = std::string(column) + " IN (";
  for (std::size_t i = 0; i < n; ++i) s += i ? ", ?" : "?";
  return s + ")";
}

// Shared by the inbox count and the plan so that both mean the same rows. It has no parameters, so
// bindings in a statement that uses it start at 1.
const char* kWork = "status = 'open' AND proposed_action NOT IN ('keep', 'none')";

std::string media_folder(const std::string& kind) {
  static const std::map<std::string, std::string> names = {
      {"audio", "Audio"}, {"image", "Images"}, {"video", "Video"}, {"document", "Documents"}, {"archive", "Archives"}};
  auto it = names.find(kind);
  return it == names.end() ? "Other" : it->second;
}

// A token's value as one safe path component.
std::string component(std::string v) {
  // Separators and control characters become "_" first, then blanks and dots at the end and blanks
  // at the start are cut. "AC/DC. " gives "AC_DC".
  for (auto& c : v)
    if (c == '/' || c == '\\' || static_cast<unsigned char>(c) < 0x20) c = '_';
  while (!v.empty() && (v.back() == ' ' || v.back() == '.')) v.pop_back();
  while (!v.empty() && v.front() == ' ') v.erase(0, 1);
  // A value of ".." has already lost its dots and is empty here. It becomes "_", so a token cannot
  // climb out of the archive folder.
  if (v.empty() || v == "." || v == "..") return "_";
  return v;
}

std::mutex g_kinds_mu;
// An entry stays until mark_applied takes it out for that path. It lives in memory only and is
// guarded by the mutex above.
std::map<std::string, std::set<std::string>> g_applied_kinds;  // path -> kinds a tool acted on

}  // namespace

// Closes only the findings of the kind a tool has dealt with, and remembers that kind for
// mark_applied. After a file's loudness is normalized, for example, its open junk finding stays
// open.
void note_applied_kind(Catalog& catalog, const std::vector<std::string>& paths, const std::string& kind) {
  {
    // The lock ends with this block, before with_db is called. mark_applied takes it inside
    // with_db, and the two must not be taken in opposite orders.
    std::lock_guard lock(g_kinds_mu);
    for (const auto& p : paths) g_applied_kinds[p].insert(kind);
  }
  if (paths.empty()) return;
  catalog.with_db([&](Db& db) {
    transaction(db, [&] {
      Stmt close(db, "UPDATE findings SET status = 'applied' WHERE source_path = ? AND kind = ? AND status = 'open'");
      for (const auto& p : paths) {
        close.reset();
        close.bind(1, p).bind(2, kind).step();
      }
    });
    return 0;
  });
}

// Stores a scan in one transaction, so a failure leaves the earlier findings as they were.
Json index_scan(const Json& payload, Catalog& catalog) {
  sidecar::Payload p(payload);
  auto paths = p.texts("paths", false);
  const Json& result = p.raw("scanResult");
  if (!result.is_object()) p.refuse("scanResult", "an object");
  bool merge = p.flag("merge", false), rename = p.flag("includeRename", false);
  auto items = items_of(result);
  std::int64_t now = now_ms();
  return catalog.with_db([&](Db& db) -> Json {
    transaction(db, [&] {
      // Without merge, the scanned folders are emptied first, so that a finding the new scan no
      // longer reports disappears. Applied findings are kept. With merge, only rows that the new
      // items replace are dropped.
      if (!merge) {
        Stmt close(db, "DELETE FROM findings WHERE status = 'open' AND (source_path = ?1 OR (source_path >= ?2 AND source_path < ?3))");
        Stmt files(db, "DELETE FROM review_files WHERE path = ?1 OR (path >= ?2 AND path < ?3)");
        for (const auto& raw : paths) {
          std::string key = identity_key(raw);
          auto [from, to] = under(key);
          close.reset();
          close.bind(1, key).bind(2, from).bind(3, to).step();
          files.reset();
          files.bind(1, key).bind(2, from).bind(3, to).step();
        }
      }
      Stmt drop_group(db, "DELETE FROM findings WHERE status = 'open' AND group_key = ?");
      Stmt drop(db, "DELETE FROM findings WHERE status = 'open' AND kind = ? AND source_path = ?");
      Stmt add(db, "INSERT INTO findings(kind, source_path, proposed_action, risk_level, keep_score, reason, group_key, data,"
                   " created_at) VALUES(?, ?, ?, ?, ?, ?, ?, ?, ?)");
      std::set<std::string> groups;
      for (const auto& it : items) {
        if (!it.group.empty()) {
          // The old rows of a group go once, when its first member comes up. Deleting them for
          // each member would remove the members just added.
          if (groups.insert(it.group).second) {
            drop_group.reset();
            drop_group.bind(1, it.group).step();
          }
        }
        // Replaces an open finding of the same kind and path, so a repeated scan with merge does
        // not pile up copies.
        drop.reset();
        drop.bind(1, it.kind).bind(2, it.path).step();
        add.reset();
        add.bind(1, it.kind).bind(2, it.path).bind(3, it.action).bind(4, it.risk);
        // The score is stored as text with four decimals, 0.87654 as "0.8765", and item_json turns
        // it back into a number.
        if (it.score) add.bind(5, fixed(*it.score, 4));
        else add.bind_null(5);
        add.bind(6, it.reason);
        // Stored as NULL rather than "", because hydrate_review and follow_moves tell groups from
        // single findings by IS NULL.
        if (it.group.empty()) add.bind_null(7);
        else add.bind(7, it.group);
        add.bind(8, sidecar::stored_text(it.data)).bind(9, now).step();
      }
      if (rename) {
        // A path that is already listed keeps its first added_at.
        Stmt file(db, "INSERT INTO review_files(path, added_at) VALUES(?, ?) ON CONFLICT(path) DO NOTHING");
        for (const auto& f : list(result, "files")) {
          std::string path = text(f, "path");
          if (path.empty() || path[0] != '/') continue;
          file.reset();
          file.bind(1, path).bind(2, now).step();
        }
      }
    });
    return {{"stored", items.size()}};
  });
}

Json hydrate_review(Catalog& catalog) {
  return catalog.with_db([&](Db& db) -> Json {
    Json counts = Json::object();
    auto count = [&](const std::string& sql) {
      Stmt q(db, sql.c_str());
      q.step();
      return q.integer(0);
    };
    // Gives back the stored scan records, not the columns, so rows with the action 'none' are
    // included as well.
    auto rows = [&](const char* kind) {
      Json out = Json::array();
      Stmt q(db, "SELECT data FROM findings WHERE status = 'open' AND kind = ? ORDER BY source_path LIMIT ?");
      q.bind(1, std::string(kind)).bind(2, kReviewListLimit);
      while (q.step()) out.push_back(sidecar::from_stored_text(q.text(0)));
      return out;
    };
    // Clusters, with only the members still open (a member applied elsewhere has left its group).
    Json clusters = Json::array();
    {
      // Sorting by group_key puts the members of a group next to each other, which lets the loop
      // finish a cluster as soon as the key changes.
      Stmt q(db, "SELECT group_key, source_path, data FROM findings WHERE status = 'open' AND group_key IS NOT NULL"
                 " ORDER BY group_key, id");
      std::string group;
      Json data;
      std::set<std::string> open;
      // Finishes the group read so far. Called before the first row, it finds group empty and does
      // nothing.
      auto close = [&] {
        if (group.empty() || !data.is_object()) return;
        Json members = Json::array();
        std::size_t keep = data.value("recommendedKeepIndex", 0), new_keep = 0;
        // This refers into data, so the members there may be replaced only after the loop below.
        const Json& all = list(data, "members");
        std::string keep_path = keep < all.size() ? text(all[keep], "path") : "";
        for (const auto& m : all)
          if (open.count(text(m, "path"))) {
            // The keep index has to follow the shortened list. With members A, B, C and C kept,
            // once A is applied the list is B, C and the index goes from 2 to 1. If the kept file
            // itself is gone, it becomes 0.
            if (text(m, "path") == keep_path) new_keep = members.size();
            members.push_back(m);
          }
        // A group with fewer than two open members is no longer a choice between copies, so it is
        // left out.
        if (members.size() >= 2 && static_cast<std::int64_t>(clusters.size()) < kReviewListLimit) {
          data["members"] = members;
          data["recommendedKeepIndex"] = new_keep;
          clusters.push_back(data);
        }
      };
      while (q.step()) {
        if (q.text(0) != group) {
          // Must come before group and data are overwritten, as it works on the old ones.
          close();
          group = q.text(0);
          // The group's rows carry the same cluster record, so the first one is enough.
          data = sidecar::from_stored_text(q.text(2));
          open.clear();
        }
        open.insert(q.text(1));
      }
      // No change of key follows the last group, so it is finished here.
      close();
    }
    Json indexed = Json::array();
    {
      Stmt q(db, "SELECT path FROM review_files ORDER BY path LIMIT ?");
      q.bind(1, kReviewListLimit);
      while (q.step()) indexed.push_back({{"path", q.text(0)}});
    }
    // The kind is put straight into the SQL text, so this may only be called with fixed words.
    auto open_of = [&](const char* kind) {
      return count(std::string("SELECT COUNT(*) FROM findings WHERE status = 'open' AND kind = '") + kind + "'");
    };
    counts["inbox"] = count(std::string("SELECT COUNT(*) FROM findings WHERE ") + kWork);
    counts["dedupe"] = clusters.size();
    counts["junk"] = open_of("junk");
    counts["loudness"] = open_of("loudness");
    counts["trimSilence"] = open_of("trim_silence");
    counts["metadata"] = open_of("metadata");
    counts["rename"] = count("SELECT COUNT(*) FROM review_files");
    // Looks at all open findings, including 'keep' and 'none', so it can be true while the inbox
    // count is 0.
    bool any = count("SELECT COUNT(*) FROM findings WHERE status = 'open'") > 0 || counts["rename"].get<std::int64_t>() > 0;
    return {{"fromCatalog", any},
            {"counts", counts},
            {"clusters", clusters},
            {"junk", rows("junk")},
            {"loudness", rows("loudness")},
            {"trimSilence", rows("trim_silence")},
            {"metadataProposals", rows("metadata")},
            {"indexedFiles", indexed}};
  });
}

Json list_inbox(const Json& payload, Catalog& catalog) {
  sidecar::Payload p(payload);
  std::string status = p.choice("status", {"open", "applied"}, "open");
  auto kinds = p.texts("kinds", false);
  auto actions = p.texts("proposedActions", false);
  auto root = p.optional_text("rootFilter");
  auto limit = p.integer("limit", 500, 1, 5000), offset = p.integer("offset", 0, 0, INT64_MAX);
  // The placeholders come in the order status, kinds, actions and folder, and bind_all has to fill
  // them in that same order.
  std::string where = "status = ? AND proposed_action NOT IN ('keep', 'none') AND " + in_list("kind", kinds.size()) + " AND " +
                      in_list("proposed_action", actions.size());
  std::string prefix;
  if (root && !root->empty()) {
    prefix = identity_key(*root);
    while (!prefix.empty() && prefix.back() == '/') prefix.pop_back();
    where += " AND (lower(source_path) = lower(?) OR substr(lower(source_path), 1, ?) = lower(?))";
  }
  // Fills the filter for both the count and the page, and returns the next free position. With a
  // status, two kinds and nothing else, that is 4.
  auto bind_all = [&](Stmt& q) {
    int i = 1;
    q.bind(i++, status);
    for (const auto& k : kinds) q.bind(i++, k);
    for (const auto& a : actions) q.bind(i++, a);
    if (!prefix.empty()) {
      q.bind(i++, prefix);
      q.bind(i++, static_cast<std::int64_t>(prefix.size() + 1));
      q.bind(i++, prefix + "/");
    }
    return i;
  };
  return catalog.with_db([&](Db& db) -> Json {
    Stmt count(db, ("SELECT COUNT(*) FROM findings WHERE " + where).c_str());
    bind_all(count);
    count.step();
    // The id at the end of the sort makes the order definite, so that rows with the same kind and
    // path do not change places between pages.
    Stmt q(db, ("SELECT id, kind, source_path, destination_path, proposed_action, risk_level, keep_score, reason FROM findings"
                " WHERE " + where + " ORDER BY kind, source_path, id LIMIT ? OFFSET ?").c_str());
    int next = bind_all(q);
    q.bind(next, limit).bind(next + 1, offset);
    Json items = Json::array();
    while (q.step()) items.push_back(item_json(q));
    return {{"items", items}, {"total", count.integer(0)}};
  });
}

// Lists what would be done: first the findings that call for work, then, when asked for, the kept
// files with a place in the archive.
Json build_plan(const Json& payload, Catalog& catalog) {
  sidecar::Payload p(payload);
  auto kinds = p.texts("includeKinds", false);
  auto organize = p.object("organize");
  std::string archive_root = organize.optional_text("archiveRoot").value_or("");
  std::string archive_template = organize.optional_text("archiveTemplate").value_or("{person}/{mediaKind}/{year}/{name}.{ext}");
  std::string outlier_root = organize.optional_text("outlierRoot").value_or("");
  for (auto* root : {&archive_root, &outlier_root}) {
    *root = identity_key(*root);
    if (!root->empty() && (*root)[0] != '/') p.refuse("organize", "absolute folders for archiveRoot and outlierRoot");
  }
  std::vector<std::pair<std::string, std::string>> persons;  // root key -> label, longest first
  const Json& map = organize.raw("personMap");
  if (map.is_object())
    for (const auto& [root, label] : map.items())
      if (label.is_string() && !identity_key(root).empty()) persons.emplace_back(identity_key(root), label.get<std::string>());
  // The first match wins below, so longer roots must come first: "/p/ann" has to be tried before
  // "/p" for "/p/ann/x.jpg".
  std::sort(persons.begin(), persons.end(), [](const auto& a, const auto& b) { return a.first.size() > b.first.size(); });
  // Without an archive folder there is nowhere to file kept copies, so the flag has no effect.
  bool keepers = p.flag("includeOrganizeKeepers", false) && !archive_root.empty();

  Json rows = Json::array();
  std::map<std::string, std::int64_t> by_action;
  auto add = [&](Json row) {
    // The action is read before the row is moved from; the other way round it would be gone.
    ++by_action[row["action"].get<std::string>()];
    rows.push_back(std::move(row));
  };
  std::vector<std::string> scope;
  std::set<std::string> leaving;  // files a finding proposes to remove
  catalog.with_db([&](Db& db) {
    Stmt q(db, ("SELECT id, kind, source_path, destination_path, proposed_action, risk_level, keep_score, reason FROM findings"
                " WHERE " + std::string(kWork) + " AND " + in_list("kind", kinds.size()) + " ORDER BY kind, source_path, id").c_str());
    for (std::size_t i = 0; i < kinds.size(); ++i) q.bind(static_cast<int>(i + 1), kinds[i]);
    while (q.step()) {
      Json item = item_json(q);
      Json row = {{"id", item["id"]},           {"kind", item["kind"]},           {"action", item["proposedAction"]},
                  {"sourcePath", item["sourcePath"]}, {"riskLevel", item["riskLevel"]}, {"undoAvailable", item["proposedAction"] != "delete"},
                  {"reason", item["reason"]}};
      if (item.contains("destinationPath")) row["destinationPath"] = item["destinationPath"];
      add(std::move(row));
    }
    if (!keepers) return 0;
    // Not narrowed by the kinds asked for: a file proposed for recycling is kept out of the
    // archive even when the plan lists only other kinds.
    Stmt gone(db, "SELECT source_path FROM findings WHERE status = 'open' AND kind IN ('exact_duplicate', 'perceptual_duplicate', 'junk')"
                  " AND proposed_action NOT IN ('keep', 'none')");
    while (gone.step()) leaving.insert(gone.text(0));
    Stmt files(db, "SELECT path FROM review_files ORDER BY path");
    while (files.step())
      if (!leaving.count(files.text(0))) scope.push_back(files.text(0));
    return 0;
  });
  std::size_t keeper_rows = 0;
  // Runs after with_db has returned, so the catalog is not held while files are looked up on disk.
  for (const auto& path : scope) {
    if (keeper_rows >= kPlanKeeperLimit) break;
    struct stat st{};
    // A file that has gone since the scan gets no row.
    if (::stat(path.c_str(), &st) != 0) continue;
    std::string person;
    // The added slash makes "/p/ann" match "/p/ann/x.jpg" but not "/p/anna/x.jpg". The root "/"
    // already ends in one, and "//" would match nothing.
    for (const auto& [root, label] : persons)
      if (path == root || path.rfind(root == "/" ? root : root + "/", 0) == 0) {
        person = label;
        break;
      }
    // Only the last extension is split off: "a.tar.gz" gives the name "a.tar" and the extension
    // "gz".
    std::string name = std::filesystem::path(path).stem().string(), ext = std::filesystem::path(path).extension().string();
    if (!ext.empty()) ext.erase(0, 1);
    std::tm local{};
    // The year comes from the time of last modification, in local time.
    std::time_t t = st.st_mtim.tv_sec;
    ::localtime_r(&t, &local);
    std::map<std::string, std::string> tokens = {{"person", person},
                                                 {"mediaKind", media_folder(file_kind(path))},
                                                 {"year", std::to_string(local.tm_year + 1900)},
                                                 {"name", name},
                                                 {"ext", ext}};
    // A missing person matters only when the template asks for one.
    bool unmatched = person.empty() && archive_template.find("{person}") != std::string::npos;
    // This id is not a number, so mark_applied skips it when it is sent back; a keeper is reported
    // by its path instead.
    Json row = {{"id", "keeper:" + path}, {"kind", "keeper"}, {"sourcePath", path}, {"riskLevel", "low"}, {"undoAvailable", true}};
    if (unmatched) {
      // Without an outlier folder, a file with no person is left out of the plan.
      if (outlier_root.empty()) continue;
      row["action"] = "review";
      row["destinationPath"] = outlier_root + "/" + component(std::filesystem::path(path).filename().string());
      row["reason"] = "No person rule matches this file's source; it goes to the outlier folder for a decision.";
    } else {
      // Each "/"-separated part of the template becomes one folder level; token values never add levels.
      std::string rel, part;
      auto flush = [&] {
        // Empty parts are dropped, so "a//b" gives two levels. For a file without an extension,
        // "{name}.{ext}" becomes "README." and component cuts the dot.
        if (!part.empty()) rel += (rel.empty() ? "" : "/") + component(part);
        part.clear();
      };
      // Only slashes of the template itself end a part. "{person}/{year}/{name}.{ext}" with Ann,
      // 2021, a and jpg gives "Ann/2021/a.jpg".
      for (std::size_t i = 0; i < archive_template.size(); ++i) {
        char c = archive_template[i];
        if (c == '/' || c == '\\') {
          flush();
        } else if (c == '{') {
          auto close = archive_template.find('}', i);
          std::string token = close == std::string::npos ? "" : archive_template.substr(i + 1, close - i - 1);
          if (close != std::string::npos && tokens.count(token)) {
            part += tokens[token];
            // Stops on the closing brace, which the loop's own step then passes.
            i = close;
          } else {
            // An unknown token or a brace that is never closed is kept as plain text, so "{foo}"
            // stays "{foo}".
            part += c;
          }
        } else {
          part += c;
        }
      }
      // The last part has no slash after it, so it is added here.
      flush();
      if (rel.empty()) continue;
      row["action"] = "move";
      row["destinationPath"] = archive_root + "/" + rel;
      row["reason"] = "Kept copy, filed by the archive template.";
    }
    // A file that is already in its place needs no row and does not count towards the limit.
    if (row["destinationPath"] == path) continue;
    ++keeper_rows;
    add(std::move(row));
  }
  return {{"rows", rows}, {"summary", {{"total", rows.size()}, {"byAction", by_action}}}};
}

// Closes findings by id and by path. The result counts only rows that were still open: an id sent
// twice counts once, and rows already closed by note_applied_kind do not count again.
Json mark_applied(const Json& payload, Catalog& catalog) {
  sidecar::Payload p(payload);
  std::vector<std::int64_t> ids;
  const Json& raw_ids = p.raw("itemIds");
  if (!raw_ids.is_null() && !raw_ids.is_array()) p.refuse("itemIds", "a list of item ids");
  if (raw_ids.is_array())
    for (const auto& id : raw_ids) {
      // Entries that are neither whole numbers nor short strings of digits are passed over without
      // an error.
      if (id.is_number_integer()) ids.push_back(id.get<std::int64_t>());
      else if (id.is_string() && !id.get<std::string>().empty() &&
               id.get<std::string>().find_first_not_of("0123456789") == std::string::npos && id.get<std::string>().size() < 19)
        ids.push_back(std::stoll(id.get<std::string>()));
    }
  auto paths = p.texts("appliedPaths", false);
  return catalog.with_db([&](Db& db) -> Json {
    std::int64_t marked = 0;
    transaction(db, [&] {
      Stmt by_id(db, "UPDATE findings SET status = 'applied' WHERE id = ? AND status = 'open'");
      for (auto id : ids) {
        by_id.reset();
        by_id.bind(1, id).step();
        marked += db.changes();
      }
      Stmt by_path(db, "UPDATE findings SET status = 'applied' WHERE source_path = ? AND status = 'open'");
      Stmt by_kind(db, "UPDATE findings SET status = 'applied' WHERE source_path = ? AND kind = ? AND status = 'open'");
      Stmt file(db, "DELETE FROM review_files WHERE path = ?");
      for (const auto& path : paths) {
        std::set<std::string> only;
        {
          std::lock_guard lock(g_kinds_mu);
          auto it = g_applied_kinds.find(path);
          if (it != g_applied_kinds.end()) {
            // Taken out and erased in one go, so a record is used once. The next report of this
            // path without a new record closes all its open findings.
            only = std::move(it->second);
            g_applied_kinds.erase(it);
          }
        }
        // No record means that nothing is known about which kind was applied, so all open findings
        // of the path are closed.
        if (only.empty()) {
          by_path.reset();
          by_path.bind(1, path).step();
          marked += db.changes();
        }
        for (const auto& kind : only) {
          by_kind.reset();
          by_kind.bind(1, path).bind(2, kind).step();
          marked += db.changes();
        }
        if (!lexists(path)) {  // moved or renamed away: no longer in the rename scope
          file.reset();
          file.bind(1, path).step();
        }
      }
    });
    return {{"marked", marked}};
  });
}

// Takes pairs of old and new path and moves the open single findings and the rename list along
// with the files.
void follow_moves(Catalog& catalog, const std::vector<std::pair<std::string, std::string>>& moves) {
  std::vector<std::pair<std::string, std::string>> done;
  for (const auto& [from, to] : moves) {
    struct stat st{};
    // Accepts only moves that really took place: nothing at the old path and something at the new
    // one. lstat looks at a link itself, so a moved link counts even when its target is missing.
    if (::lstat(from.c_str(), &st) != 0 && ::lstat(to.c_str(), &st) == 0) done.emplace_back(from, to);
  }
  if (done.empty()) return;
  catalog.with_db([&](Db& db) {
    transaction(db, [&] {
      // A finding of one file holds its path in its record too; a group's members are left to the
      // group's own checks.
      Stmt found(db, "SELECT id, data FROM findings WHERE source_path = ? AND status = 'open' AND group_key IS NULL");
      Stmt moved(db, "UPDATE findings SET source_path = ?, data = ? WHERE id = ?");
      Stmt files(db, "UPDATE OR IGNORE review_files SET path = ? WHERE path = ?");
      for (const auto& [from, to] : done) {
        // The rows are read in full before the first update, because changing source_path while
        // the query on it is still running could alter what it returns.
        std::vector<std::pair<std::int64_t, Json>> rows;
        found.reset();
        found.bind(1, from);
        while (found.step()) rows.emplace_back(found.integer(0), sidecar::from_stored_text(found.text(1)));
        found.reset();
        for (auto& [id, data] : rows) {
          // Keeps the path inside the record equal to the column, as hydrate_review hands out the
          // record.
          if (data.is_object() && data.contains("path")) data["path"] = to;
          moved.reset();
          moved.bind(1, to).bind(2, sidecar::stored_text(data)).bind(3, id).step();
        }
        // When the new path is already in the list, OR IGNORE skips the change instead of failing
        // the whole transaction.
        files.reset();
        files.bind(1, to).bind(2, from).step();
      }
    });
    return 0;
  });
}

void reopen_findings(Catalog& catalog, const std::vector<std::string>& paths) {
  std::vector<std::string> back;
  for (const auto& p : paths) {
    struct stat st{};
    // Only files that are back at their old path are reopened; for the others the finding would
    // point at nothing.
    if (::lstat(p.c_str(), &st) == 0) back.push_back(p);
  }
  if (back.empty()) return;
  catalog.with_db([&](Db& db) {
    transaction(db, [&] {
      // Reopens the applied findings of the path whatever their kind.
      Stmt open(db, "UPDATE findings SET status = 'open' WHERE source_path = ? AND status = 'applied'");
      for (const auto& p : back) {
        open.reset();
        open.bind(1, p).step();
      }
    });
    return 0;
  });
}

}  // namespace organize
