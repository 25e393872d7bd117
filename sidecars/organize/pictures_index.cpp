/*
 * Keeps analysed pictures, their labels and job records in SQLite and answers which pictures
 * belong to which collection. Collections are not stored: an id such as "year:2023" is turned into
 * an SQL condition when asked, and the labels then take pictures out or add others. Counting,
 * paging and listing share that one condition, so their figures follow the same rule. Rows enter
 * through an upsert keyed by path and leave with their labels. One mutex guards the connection,
 * and methods that call one another do so without holding it.
 */
#include "organize/pictures_index.hpp"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <map>

#include "common/path_tokens.hpp"
#include "organize/journal.hpp"
#include "organize/pictures_facts.hpp"

namespace organize {

using sidecar::CommandError;
using sidecar::Json;
using Stmt = sidecar::sql::Statement;

namespace {

// read_row fetches these by position, so a column added or moved here needs the same change there.
// Queries that want the embedding append it after them, as column 13.
constexpr const char* kColumns =
  "p.id, p.path, p.root, p.size, p.mtime_ns, p.inode, p.facts_version, p.date_iso, p.camera, p.category, p.reasons,"
  " p.data, p.model_id";

// The keys are the reasons as they stand after "review:" in an id; check_collection refuses a
// review id whose reason is not among them.
const std::map<std::string, std::string> kReviewNames = {
  {kReasonScreenshot, "Screenshots"}, {kReasonMessaging, "Messaging-app images"}, {kReasonTiny, "Tiny images"}};

// Gives the rest of the text behind a prefix: "year:2023" with "year:" gives "2023". A text
// without the prefix and one with nothing behind it both give an empty result, so "camera:" alone
// counts as no camera collection and falls through to the caller's last case.
std::string after(const std::string& s, const std::string& prefix) {
  return s.compare(0, prefix.size(), prefix) == 0 ? s.substr(prefix.size()) : std::string();
}

// A job's or a copy's record as stored: names that are not UTF-8 kept as their tokens, so that a
// picture named so is copied and undone like any other.
Json stored_record(const std::string& text) {
  // Text that cannot be parsed comes back as a discarded value, which is turned into an error here
  // so that callers never work on half a record.
  Json record = sidecar::from_stored_text(text);
  if (record.is_discarded()) throw sidecar::CommandError{"A stored picture job is damaged and cannot be read."};
  return record;
}

// Turns the current result row into a PictureRow. with_embedding may be true only when the query
// selected the embedding behind kColumns, otherwise column 13 does not exist.
PictureRow read_row(Stmt& q, bool with_embedding) {
  PictureRow r;
  r.id = q.integer(0);
  r.path = q.text(1);
  r.root = q.text(2);
  r.size = q.integer(3);
  r.mtime_ns = q.integer(4);
  r.inode = q.integer(5);
  r.facts_version = static_cast<int>(q.integer(6));
  r.date_iso = q.text(7);
  r.camera = q.text(8);
  r.category = q.text(9);
  // Reasons and data are stored as JSON text. Reasons that are not a list leave the row without
  // any, and data that is not an object becomes an empty one, so later key lookups have an object
  // to work on.
  Json reasons = sidecar::from_stored_text(q.text(10));
  if (reasons.is_array())
    for (const auto& x : reasons) r.reasons.push_back(x.get<std::string>());
  r.data = sidecar::from_stored_text(q.text(11));
  if (!r.data.is_object()) r.data = Json::object();
  r.model_id = q.text(12);
  if (with_embedding) {
    // The blob holds the raw floats as put wrote them, so 2048 bytes give 512 numbers with 4-byte
    // floats. Bytes that do not fill a last float are dropped, and a missing embedding leaves the
    // vector empty.
    std::string bytes = q.blob(13);
    r.embedding.resize(bytes.size() / sizeof(float));
    if (!r.embedding.empty()) std::memcpy(r.embedding.data(), bytes.data(), r.embedding.size() * sizeof(float));
  }
  return r;
}

// A collection's own rule (before labels) as SQL over "p", with its text parameters.
std::string rule_of(const std::string& id, std::vector<std::string>& params) {
  // Values from the id travel as bound parameters and not as part of the SQL text, so a quote in a
  // camera name cannot change the query. Each branch adds as many parameters as its condition has
  // question marks.
  if (id == "all") return "1";
  if (id == "undated") return "p.date_iso IS NULL";
  if (auto r = after(id, "review:"); !r.empty()) {
    // Reasons are stored as a JSON list such as ["screenshot","tiny"]. Searching for the word with
    // its quotes matches a whole entry and not a part of a longer one.
    params.push_back("\"" + r + "\"");
    return "instr(p.reasons, ?) > 0";
  }
  if (auto c = after(id, "category:"); !c.empty()) {
    params.push_back(c);
    return "p.category = ?";
  }
  if (auto c = after(id, "camera:"); !c.empty()) {
    params.push_back(c);
    return "p.camera = ?";
  }
  if (auto y = after(id, "year:"); !y.empty()) {
    params.push_back(y);
    return "substr(p.date_iso, 1, 4) = ?";
  }
  throw CommandError{"There is no collection \"" + id + "\"."};
}

// Membership: the rule, less the pictures labelled out, plus those labelled in ("all" takes no labels).
std::string membership(const std::string& id, std::vector<std::string>& params) {
  // The rule's parameters must go in first, as its question marks come first in the finished text.
  // For "camera:X" the list ends up as X, camera:X, camera:X.
  std::string rule = rule_of(id, params);
  if (id == "all") return rule;
  params.push_back(id);
  params.push_back(id);
  // AND binds tighter than OR here, so a positive label brings a picture in whatever the rule
  // says, while a negative one only takes away what the rule gave. A picture has at most one label
  // per collection, by the table's primary key, so the two cannot clash.
  return "((" + rule + ") AND NOT EXISTS (SELECT 1 FROM picture_labels l WHERE l.picture_id = p.id AND l.collection_id = ?"
         " AND l.label = 'negative') OR EXISTS (SELECT 1 FROM picture_labels l WHERE l.picture_id = p.id AND"
         " l.collection_id = ? AND l.label = 'positive'))";
}

// SQLite numbers its parameters from 1, hence the default start.
void bind_all(Stmt& q, const std::vector<std::string>& params, int from = 1) {
  for (std::size_t i = 0; i < params.size(); ++i) q.bind(from + static_cast<int>(i), params[i]);
}

}  // namespace

// Takes an id apart with the same prefixes as rule_of. An unknown review reason is shown as it is,
// and an id of no known kind comes back unchanged instead of raising an error.
std::string collection_name(const std::string& id) {
  if (id == "all") return "All pictures";
  if (id == "undated") return "No date";
  if (auto r = after(id, "review:"); !r.empty()) {
    auto it = kReviewNames.find(r);
    return it == kReviewNames.end() ? r : it->second;
  }
  if (auto c = after(id, "category:"); !c.empty()) {
    c[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(c[0])));
    return c;
  }
  if (auto c = after(id, "camera:"); !c.empty()) return c;
  if (auto y = after(id, "year:"); !y.empty()) return y;
  return id;
}

PictureIndex::PictureIndex(const std::filesystem::path& file)
    : db_(std::make_unique<sidecar::sql::Database>(file, "Pictures index")) {
  // Each statement creates its table or index only when it is missing, so opening an existing
  // index keeps its rows. AUTOINCREMENT keeps SQLite from handing the id of a deleted picture to a
  // new one, so an id kept elsewhere cannot come to mean another picture. An empty result from
  // try_exec means success.
  std::string why = db_->try_exec(
    "CREATE TABLE IF NOT EXISTS pictures(id INTEGER PRIMARY KEY AUTOINCREMENT, path TEXT NOT NULL UNIQUE,"
    " root TEXT NOT NULL, size INTEGER NOT NULL, mtime_ns INTEGER NOT NULL, inode INTEGER NOT NULL,"
    " facts_version INTEGER NOT NULL, date_iso TEXT, camera TEXT NOT NULL DEFAULT '', category TEXT NOT NULL,"
    " reasons TEXT NOT NULL, data TEXT NOT NULL, model_id TEXT NOT NULL DEFAULT '', embedding BLOB,"
    " analyzed_at INTEGER NOT NULL);"
    "CREATE INDEX IF NOT EXISTS pictures_root ON pictures(root);"
    "CREATE TABLE IF NOT EXISTS picture_labels(picture_id INTEGER NOT NULL, collection_id TEXT NOT NULL,"
    " label TEXT NOT NULL, labelled_at INTEGER NOT NULL, PRIMARY KEY(picture_id, collection_id));"
    "CREATE TABLE IF NOT EXISTS picture_jobs(kind TEXT NOT NULL, id INTEGER NOT NULL, data TEXT NOT NULL,"
    " PRIMARY KEY(kind, id));"
    "CREATE TABLE IF NOT EXISTS picture_copy_items(job_id INTEGER NOT NULL, id INTEGER NOT NULL, data TEXT NOT NULL,"
    " PRIMARY KEY(job_id, id));");
  if (!why.empty()) throw CommandError{"The pictures index could not be opened: " + why};
}

std::optional<PictureRow> PictureIndex::find(const std::string& path, bool with_embedding) {
  std::lock_guard lock(mu_);
  // The embedding is selected either way, which keeps one query for both uses; read_row copies it
  // only when asked.
  Stmt q(*db_, (std::string("SELECT ") + kColumns + ", p.embedding FROM pictures p WHERE p.path = ?").c_str());
  q.bind(1, path);
  if (!q.step()) return std::nullopt;
  return read_row(q, with_embedding);
}

void PictureIndex::put(const std::vector<PictureRow>& rows) {
  if (rows.empty()) return;
  std::lock_guard lock(mu_);
  // Takes the write lock at the start, so the batch does not begin as a reader and then fail to
  // become a writer halfway.
  db_->try_exec("BEGIN IMMEDIATE");
  try {
    // The upsert keeps the id of a row whose path is already known, and so its labels, which hang
    // on that id. Deleting and inserting again would give the picture a new id and orphan them.
    // The id in the passed rows is not used.
    Stmt q(*db_,
           "INSERT INTO pictures(path, root, size, mtime_ns, inode, facts_version, date_iso, camera, category, reasons,"
           " data, model_id, embedding, analyzed_at) VALUES(?,?,?,?,?,?,?,?,?,?,?,?,?,?) ON CONFLICT(path) DO UPDATE SET"
           " root = excluded.root, size = excluded.size, mtime_ns = excluded.mtime_ns, inode = excluded.inode,"
           " facts_version = excluded.facts_version, date_iso = excluded.date_iso, camera = excluded.camera,"
           " category = excluded.category, reasons = excluded.reasons, data = excluded.data,"
           " model_id = excluded.model_id, embedding = excluded.embedding, analyzed_at = excluded.analyzed_at");
    for (const auto& r : rows) {
      q.reset();
      q.bind(1, r.path).bind(2, r.root).bind(3, r.size).bind(4, r.mtime_ns).bind(5, r.inode);
      q.bind(6, static_cast<std::int64_t>(r.facts_version));
      // A missing date must be stored as NULL and not as an empty text: the "undated" rule, the
      // list of years and the sort order all test for NULL.
      if (r.date_iso.empty()) q.bind_null(7);
      else q.bind(7, r.date_iso);
      q.bind(8, r.camera).bind(9, r.category).bind(10, sidecar::stored_text(Json(r.reasons))).bind(11, sidecar::stored_text(r.data)).bind(12, r.model_id);
      if (r.embedding.empty()) q.bind_null(13);
      else q.bind_blob(13, r.embedding.data(), r.embedding.size() * sizeof(float));
      q.bind(14, now_ms());
      q.step();
    }
  } catch (...) {
    // The statement was declared inside the try block, so it is already finalised when the
    // rollback runs. The error then goes on to the caller.
    db_->try_exec("ROLLBACK");
    throw;
  }
  db_->try_exec("COMMIT");
}

void PictureIndex::forget(const std::vector<std::string>& paths) {
  if (paths.empty()) return;
  std::lock_guard lock(mu_);
  db_->try_exec("BEGIN IMMEDIATE");
  // Labels must go before the row, because they are found through the id that the row still holds.
  // A path that is not in the index matches nothing and is passed over.
  Stmt labels(*db_, "DELETE FROM picture_labels WHERE picture_id = (SELECT id FROM pictures WHERE path = ?)");
  Stmt rows(*db_, "DELETE FROM pictures WHERE path = ?");
  for (const auto& p : paths) {
    labels.reset();
    labels.bind(1, p).step();
    rows.reset();
    rows.bind(1, p).step();
  }
  db_->try_exec("COMMIT");
}

std::vector<std::string> PictureIndex::paths_under(const std::string& root) {
  // Uses a range of texts instead of LIKE, so "%" or "_" in a folder name has no special meaning
  // and the unique index on path can serve the search. For "/pics/" the range runs from "/pics/"
  // up to, but not including, "/pics0": "/pics/a.jpg" is in it, "/pics2/a.jpg" is not. The root
  // "/" keeps its single slash.
  std::string base = root;
  while (base.size() > 1 && base.back() == '/') base.pop_back();
  std::string from = base == "/" ? "/" : base + "/", to = base == "/" ? "0" : base + "0";  // "0" follows "/"
  std::lock_guard lock(mu_);
  Stmt q(*db_, "SELECT path FROM pictures WHERE path >= ? AND path < ?");
  q.bind(1, from).bind(2, to);
  std::vector<std::string> out;
  while (q.step()) out.push_back(q.text(0));
  return out;
}

void PictureIndex::check_collection(const std::string& id, bool for_labels) {
  // "all" has no label part in membership, so a label on it would be stored without effect.
  if (for_labels && id == "all")
    throw CommandError{"Labels belong to a collection: choose one other than \"all\" (every picture is in it)."};
  if (id == "all" || id == "undated") return;
  std::vector<std::string> params;
  // Called for its exception alone; the condition and its parameters are thrown away. A category,
  // camera or year that no picture has passes, and its collection is simply empty.
  rule_of(id, params);
  if (auto r = after(id, "review:"); !r.empty() && !kReviewNames.count(r))
    throw CommandError{"There is no collection \"" + id + "\"."};
}

std::int64_t PictureIndex::count(const std::string& collection) {
  std::vector<std::string> params;
  std::string where = membership(collection, params);
  std::lock_guard lock(mu_);
  Stmt q(*db_, ("SELECT COUNT(*) FROM pictures p WHERE " + where).c_str());
  bind_all(q, params);
  q.step();
  return q.integer(0);
}

Json PictureIndex::list_collections() {
  // Every collection some picture falls under by rule, and every one with a label into it.
  std::vector<std::string> ids;
  {
    // The block ends the lock before the counting below, since count takes the same mutex and
    // would otherwise wait for itself.
    std::lock_guard lock(mu_);
    auto add_all = [&](const char* sql, const std::string& prefix) {
      Stmt q(*db_, sql);
      while (q.step()) ids.push_back(prefix + q.text(0));
    };
    for (const auto& [reason, name] : kReviewNames) {
      Stmt q(*db_, "SELECT 1 FROM pictures WHERE instr(reasons, ?) > 0 LIMIT 1");
      q.bind(1, "\"" + reason + "\"");
      if (q.step()) ids.push_back("review:" + reason);
    }
    // The review pile's own categories are listed once, as the review collections.
    add_all("SELECT DISTINCT category FROM pictures WHERE category NOT IN ('screenshots', 'messaging', 'tiny')"
            " ORDER BY category", "category:");
    add_all("SELECT DISTINCT camera FROM pictures WHERE camera != '' ORDER BY camera COLLATE NOCASE", "camera:");
    add_all("SELECT DISTINCT substr(date_iso, 1, 4) AS y FROM pictures WHERE date_iso IS NOT NULL ORDER BY y DESC", "year:");
    add_all("SELECT 'undated' FROM pictures WHERE date_iso IS NULL LIMIT 1", "");
    // A picture labelled into a collection may be its first member, so such ids are gathered even
    // when no picture falls under their rule.
    add_all("SELECT DISTINCT collection_id FROM picture_labels WHERE label = 'positive'", "");
  }
  // The review pile in a fixed order, then the rest as listed; one entry per id.
  std::vector<std::string> order = {"all", std::string("review:") + kReasonScreenshot, std::string("review:") + kReasonMessaging,
                                    std::string("review:") + kReasonTiny};
  Json out = Json::array();
  std::vector<std::string> seen;
  auto emit = [&](const std::string& id) {
    // An id can be found twice, by rule and by label, or stand in the fixed order as well; its
    // first place wins.
    if (std::find(seen.begin(), seen.end(), id) != seen.end()) return;
    seen.push_back(id);
    if (id != "all" && std::find(ids.begin(), ids.end(), id) == ids.end()) return;
    std::int64_t n = count(id);
    // A collection whose pictures were all labelled out is found by rule and still counts 0, so it
    // is left out. "all" stays even in an empty index.
    if (n == 0 && id != "all") return;
    out.push_back({{"id", id}, {"name", collection_name(id)}, {"count", n}});
  };
  for (const auto& id : order) emit(id);
  for (const auto& id : ids) emit(id);
  return {{"collections", out}};
}

std::vector<PictureRow> PictureIndex::members(const std::string& collection, std::int64_t offset, std::int64_t limit,
                                              bool with_embeddings) {
  std::vector<std::string> params;
  std::string where = membership(collection, params);
  // Comparing with NULL yields 0 for dated pictures and 1 for the others, which puts undated ones
  // last. The path breaks ties between equal dates, so consecutive pages neither repeat nor skip a
  // picture while the index stays unchanged.
  std::string sql = std::string("SELECT ") + kColumns + (with_embeddings ? ", p.embedding" : "") +
                    " FROM pictures p WHERE " + where +
                    " ORDER BY p.date_iso IS NULL, p.date_iso DESC, p.path LIMIT ? OFFSET ?";
  std::lock_guard lock(mu_);
  Stmt q(*db_, sql.c_str());
  bind_all(q, params);
  // The page limits follow the membership parameters: for "year:2023", which has three, they are
  // numbers 4 and 5, and for "all" 1 and 2. SQLite reads a limit of -1 as no limit.
  q.bind(static_cast<int>(params.size()) + 1, limit < 0 ? std::int64_t(-1) : limit);
  q.bind(static_cast<int>(params.size()) + 2, offset);
  std::vector<PictureRow> out;
  while (q.step()) out.push_back(read_row(q, with_embeddings));
  return out;
}

// Rows come back in the order of the ids, an id given twice giving two rows. The first unknown id
// ends the call with an error, which set_labels uses as its check.
std::vector<PictureRow> PictureIndex::by_ids(const std::vector<std::int64_t>& ids) {
  std::vector<PictureRow> out;
  std::lock_guard lock(mu_);
  Stmt q(*db_, (std::string("SELECT ") + kColumns + " FROM pictures p WHERE p.id = ?").c_str());
  for (auto id : ids) {
    q.reset();
    q.bind(1, id);
    if (!q.step()) throw CommandError{"There is no analysed picture with the id " + std::to_string(id) + "."};
    out.push_back(read_row(q, false));
  }
  return out;
}

void PictureIndex::set_labels(const Json& labels) {
  if (!labels.is_array() || labels.empty()) throw CommandError{"Invalid payload: \"labels\" must be a list of labels."};
  struct Label {
    std::int64_t file;
    std::string collection, label;
  };
  std::vector<Label> parsed;
  std::vector<std::int64_t> ids;
  for (const auto& l : labels) {
    sidecar::Payload p(l);
    Label x{p.integer("fileId", -1, 1, INT64_MAX), p.text("collectionId"), p.choice("label", {"positive", "negative"}, "")};
    // The fallbacks -1 and "" handed over above are no valid values, so finding them here means
    // the field was not given.
    if (x.file < 0) p.refuse("fileId", "a picture id");
    if (x.label.empty()) p.refuse("label", "\"positive\" or \"negative\"");
    check_collection(x.collection, true);
    parsed.push_back(x);
    ids.push_back(x.file);
  }
  // Runs before the lock is taken, because by_ids locks the same mutex. The rows it returns are
  // not needed.
  by_ids(ids);  // every picture is there
  std::lock_guard lock(mu_);
  db_->try_exec("BEGIN IMMEDIATE");
  // Labelling a picture again in the same collection replaces the earlier label and its time.
  Stmt q(*db_,
         "INSERT INTO picture_labels(picture_id, collection_id, label, labelled_at) VALUES(?,?,?,?)"
         " ON CONFLICT(picture_id, collection_id) DO UPDATE SET label = excluded.label, labelled_at = excluded.labelled_at");
  for (const auto& x : parsed) {
    q.reset();
    q.bind(1, x.file).bind(2, x.collection).bind(3, x.label).bind(4, now_ms()).step();
  }
  db_->try_exec("COMMIT");
}

std::int64_t PictureIndex::new_job(const std::string& kind, Json record) {
  std::lock_guard lock(mu_);
  // Ids count up separately for each kind, starting at 1. The lock is held from reading the
  // highest id to the insert, so two threads using this index cannot take the same number.
  Stmt last(*db_, "SELECT COALESCE(MAX(id), 0) FROM picture_jobs WHERE kind = ?");
  last.bind(1, kind).step();
  std::int64_t id = last.integer(0) + 1;
  // The id is also written into the record, because save_job finds the row to update by it.
  record["id"] = id;
  Stmt q(*db_, "INSERT INTO picture_jobs(kind, id, data) VALUES(?,?,?)");
  q.bind(1, kind).bind(2, id).bind(3, sidecar::stored_text(record)).step();
  return id;
}

// Replaces the whole stored record, so the caller passes all of it and not just the changed
// fields. A record without "id" throws, and one whose id was never stored changes nothing.
void PictureIndex::save_job(const std::string& kind, const Json& record) {
  std::lock_guard lock(mu_);
  Stmt q(*db_, "UPDATE picture_jobs SET data = ? WHERE kind = ? AND id = ?");
  q.bind(1, sidecar::stored_text(record)).bind(2, kind).bind(3, record.at("id").get<std::int64_t>()).step();
}

std::optional<Json> PictureIndex::job(const std::string& kind, std::int64_t id) {
  std::lock_guard lock(mu_);
  Stmt q(*db_, "SELECT data FROM picture_jobs WHERE kind = ? AND id = ?");
  q.bind(1, kind).bind(2, id);
  if (!q.step()) return std::nullopt;
  return stored_record(q.text(0));
}

std::optional<Json> PictureIndex::latest_job(const std::string& kind) {
  std::lock_guard lock(mu_);
  Stmt q(*db_, "SELECT data FROM picture_jobs WHERE kind = ? ORDER BY id DESC LIMIT 1");
  q.bind(1, kind);
  if (!q.step()) return std::nullopt;
  return stored_record(q.text(0));
}

// The items carry their own ids, which must differ within the job, as job and id together form the
// key. copy_items sorts by that id.
void PictureIndex::put_copy_items(std::int64_t job, const std::vector<Json>& items) {
  std::lock_guard lock(mu_);
  db_->try_exec("BEGIN IMMEDIATE");
  Stmt q(*db_, "INSERT INTO picture_copy_items(job_id, id, data) VALUES(?,?,?)");
  for (const auto& item : items) {
    q.reset();
    q.bind(1, job).bind(2, item.at("id").get<std::int64_t>()).bind(3, sidecar::stored_text(item)).step();
  }
  db_->try_exec("COMMIT");
}

void PictureIndex::save_copy_item(std::int64_t job, const Json& item) {
  std::lock_guard lock(mu_);
  Stmt q(*db_, "UPDATE picture_copy_items SET data = ? WHERE job_id = ? AND id = ?");
  q.bind(1, sidecar::stored_text(item)).bind(2, job).bind(3, item.at("id").get<std::int64_t>()).step();
}

std::vector<Json> PictureIndex::copy_items(std::int64_t job) {
  std::lock_guard lock(mu_);
  Stmt q(*db_, "SELECT data FROM picture_copy_items WHERE job_id = ? ORDER BY id");
  q.bind(1, job);
  std::vector<Json> out;
  while (q.step()) out.push_back(stored_record(q.text(0)));
  return out;
}

Json picture_item(const PictureRow& row) {
  // Without a slash the search gives npos, and adding 1 wraps to 0, so the whole path is the name.
  // The extension is what follows the last dot: "a.tar.gz" gives "gz", a name without a dot gives
  // an empty text.
  auto slash = row.path.find_last_of('/');
  std::string name = row.path.substr(slash + 1);
  auto dot = name.find_last_of('.');
  Json item = {{"fileId", row.id},
               {"name", name},
               {"path", row.path},
               {"ext", dot == std::string::npos ? "" : name.substr(dot + 1)},
               {"sizeBytes", row.size},
               {"primaryCategory", row.category},
               {"reviewReasons", row.reasons}};
  // Size, camera and date appear in the item only when they are known, so a reader of it must
  // expect the keys to be missing.
  if (row.data.contains("width")) item["width"] = row.data["width"];
  if (row.data.contains("height")) item["height"] = row.data["height"];
  if (!row.camera.empty()) item["camera"] = row.camera;
  if (row.data.contains("date")) {
    const Json& d = row.data["date"];
    item["effectiveDate"] = {{"iso", d["iso"]}, {"yearMonth", d["iso"].get<std::string>().substr(0, 7)},
                             {"source", d["source"]}, {"confidence", d["confidence"]}};
  }
  Json signals = Json::array();
  for (const auto& s : row.data.value("signals", Json::array())) signals.push_back({{"label", s}});
  // The score is the one stored by the analysis, or 1.0 when the data holds none.
  item["scores"] = Json::array({{{"collectionId", "category:" + row.category},
                                 {"score", row.data.value("score", 1.0)},
                                 {"signals", signals}}});
  // Judged by the model id and not by the vector, which is empty in rows read without their
  // embedding.
  item["embedded"] = !row.model_id.empty();
  return item;
}

}  // namespace organize
