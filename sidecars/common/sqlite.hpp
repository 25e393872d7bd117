// SQLite for the engines: a database opened for several threads (write-ahead log, busy time-out) and
// prepared statements with bind and column helpers. Failures are CommandErrors that name the store.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

struct sqlite3;
struct sqlite3_stmt;

namespace sidecar::sql {

class Database {
 public:
  // Opens (creating folders and file when needed) `file`; `label` names the store in failures
  // ("Catalog" gives "Catalog query failed: ..."). Throws CommandError.
  Database(const std::filesystem::path& file, std::string label);
  ~Database();
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

  sqlite3* handle() const { return db_; }
  const std::string& label() const { return label_; }
  // Runs statements without results; returns SQLite's message on failure, empty on success.
  std::string try_exec(const char* sql);
  std::int64_t changes() const;
  std::int64_t last_insert_id() const;

 private:
  sqlite3* db_ = nullptr;
  std::string label_;
};

// Many reads as one read transaction, when the connection has none open: each statement on its own
// would take and give back the database's read lock (two system calls and the log's header read
// again). What is read is one state of the database, as one statement would see it.
class ReadTogether {
 public:
  explicit ReadTogether(Database& db);
  ~ReadTogether();
  ReadTogether(const ReadTogether&) = delete;
  ReadTogether& operator=(const ReadTogether&) = delete;

 private:
  Database& db_;
  bool began_ = false;
};

// A prepared statement; finalised with the object.
class Statement {
 public:
  Statement(const Database& db, const char* sql);
  ~Statement();
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  Statement& bind(int i, const std::string& v);
  // The same without a copy: `v` must stay as it is until the statement is reset (for a row written
  // in a tight loop, where copying every text cost more than the rest of binding it).
  Statement& bind_view(int i, std::string_view v);
  Statement& bind(int i, std::int64_t v);
  Statement& bind_blob(int i, const void* data, std::size_t size);
  Statement& bind_null(int i);
  // True for a row, false when done; throws on failure.
  bool step();
  void reset();
  std::string text(int col);
  // The same without a copy, valid until the next step or reset.
  std::string_view text_view(int col);
  std::string blob(int col);  // the bytes of a blob column (empty for null)
  std::int64_t integer(int col);
  bool is_null(int col);

 private:
  const Database& db_;
  sqlite3_stmt* s_ = nullptr;
};

}  // namespace sidecar::sql
