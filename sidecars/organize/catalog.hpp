// The organize sidecar's catalog: registered roots, indexed files with a quick content hash, and
// scan records (for continuing an interrupted index walk), kept in one SQLite database in the
// user's application-data folder. Safe for several threads and for a second process on the same file.
#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "common/protocol.hpp"
#include "common/sqlite.hpp"

namespace organize {

class Catalog {
 public:
  // Opens (creating when needed) the database at `file`; throws CommandError with a sentence.
  explicit Catalog(const std::filesystem::path& file);
  ~Catalog();
  Catalog(const Catalog&) = delete;
  Catalog& operator=(const Catalog&) = delete;

  const std::filesystem::path& file() const { return file_; }

  sidecar::Json list_roots();
  sidecar::Json register_root(const std::string& root_path, const std::optional<std::string>& label);
  bool remove_root(const std::string& root_path);
  sidecar::Json touch_scan(const std::string& root_path, std::int64_t file_count);
  sidecar::Json list_scans(bool resumable_only);
  bool dismiss_scan(std::int64_t scan_id);
  // The catalog_index_walk command.
  sidecar::Json index_walk(const sidecar::Json& payload, sidecar::CommandContext& ctx);

 private:
  void exec(const char* sql);
  sidecar::Json root_by_id(const std::string& id);
  std::string ensure_root(const std::string& root_path);

  std::filesystem::path file_;
  sidecar::sql::Database db_;
  std::mutex mu_;
};

// The key a root is stored under: trimmed, backslashes as "/", no trailing "/", lower case only for
// drive-letter and "//" network paths.
std::string identity_key(const std::string& path);
// 16 hex digits of XXH3-64 over the size and the first and last 64 KiB; nullopt when unreadable.
std::optional<std::string> quick_hash(const std::string& path, std::uint64_t size);

}  // namespace organize
