// The pictures organiser's own SQLite store: one row per analysed picture (what it was analysed from,
// its facts, its embedding), the user's labels, and the records of analysis and copy jobs.
#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/protocol.hpp"
#include "common/sqlite.hpp"

namespace organize {

// Bumped when the analysis learns more of a picture: rows made by an older one are analysed again.
inline constexpr int kFactsVersion = 1;

struct PictureRow {
  std::int64_t id = 0;
  std::string path, root;
  std::int64_t size = 0, mtime_ns = 0, inode = 0;
  int facts_version = 0;
  std::string date_iso, camera, category;
  std::vector<std::string> reasons;
  sidecar::Json data = sidecar::Json::object();  // width, height, date {iso, source, confidence}, signals, score
  std::string model_id;
  std::vector<float> embedding;
};

class PictureIndex {
 public:
  explicit PictureIndex(const std::filesystem::path& file);

  // The row of a path (without its embedding unless asked).
  std::optional<PictureRow> find(const std::string& path, bool with_embedding = false);
  // Writes rows (new or replacing the row of their path) in one transaction.
  void put(const std::vector<PictureRow>& rows);
  void forget(const std::vector<std::string>& paths);
  // Paths of the rows under a root folder.
  std::vector<std::string> paths_under(const std::string& root);

  // {collections: [{id, name, count}]}: "all" first, then the review pile, categories, cameras, years,
  // "undated"; a collection is listed while it has pictures.
  sidecar::Json list_collections();
  // Throws CommandError for an id that names no kind of collection.
  void check_collection(const std::string& id, bool for_labels);
  // The pictures of a collection (rules adjusted by labels), newest first; a page, or all when limit < 0.
  std::vector<PictureRow> members(const std::string& collection, std::int64_t offset, std::int64_t limit,
                                  bool with_embeddings);
  std::int64_t count(const std::string& collection);
  // Pictures by id; throws CommandError naming an id that is not there.
  std::vector<PictureRow> by_ids(const std::vector<std::int64_t>& ids);
  // labels: {fileId, collectionId, label "positive" | "negative"}; checked whole before any is kept.
  void set_labels(const sidecar::Json& labels);

  // Job records (kind "analysis" or "copy") kept as JSON; new ones get the next id.
  std::int64_t new_job(const std::string& kind, sidecar::Json record);
  void save_job(const std::string& kind, const sidecar::Json& record);
  std::optional<sidecar::Json> job(const std::string& kind, std::int64_t id);
  std::optional<sidecar::Json> latest_job(const std::string& kind);
  // The items of a copy job, in plan order.
  void put_copy_items(std::int64_t job, const std::vector<sidecar::Json>& items);
  void save_copy_item(std::int64_t job, const sidecar::Json& item);
  std::vector<sidecar::Json> copy_items(std::int64_t job);

 private:
  std::unique_ptr<sidecar::sql::Database> db_;
  std::mutex mu_;
};

// The item the page shows (PictureItem).
sidecar::Json picture_item(const PictureRow& row);
// The display name of a collection id.
std::string collection_name(const std::string& id);

}  // namespace organize
