/*
 * Wraps one SQLite connection and its prepared statements so that failures to open, prepare or
 * step are thrown as CommandError with the store's label, while try_exec hands its message back. A
 * Statement is prepared on a Database, given its values by the bind calls, stepped row by row and
 * reset before it is used again. It keeps a reference to the Database, which must outlive it. Bind
 * results are not checked.
 */
#include "sqlite.hpp"

#include <sqlite3.h>

#include "protocol.hpp"

namespace sidecar::sql {

Database::Database(const std::filesystem::path& file, std::string label) : label_(std::move(label)) {
  std::error_code ec;
  std::filesystem::create_directories(file.parent_path(), ec);
  // No count of SQLite's memory in use (nothing reads it): keeping it takes a process-wide lock at
  // every allocation, a few for each row written. Set before SQLite starts, so once, here.
  static const bool configured = sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0) == SQLITE_OK;
  (void)configured;
  if (sqlite3_open_v2(file.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX,
                      nullptr) != SQLITE_OK) {
    // SQLite usually gives a handle even when opening fails: it holds the message, so it is read
    // before the close. A null handle means that none could be allocated.
    std::string why = db_ ? sqlite3_errmsg(db_) : "out of memory";
    sqlite3_close(db_);
    db_ = nullptr;
    std::string lower = label_;
    if (!lower.empty()) lower[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(lower[0])));
    throw CommandError{"The " + lower + " could not be opened (" + file.string() + "): " + why};
  }
  // A statement that meets another connection's lock retries for up to 5 seconds before it fails
  // as busy.
  sqlite3_busy_timeout(db_, 5000);
}

Database::~Database() { sqlite3_close(db_); }

std::string Database::try_exec(const char* sql) {
  char* err = nullptr;
  if (sqlite3_exec(db_, sql, nullptr, nullptr, &err) == SQLITE_OK) return {};
  std::string why = err ? err : "unknown error";
  sqlite3_free(err);
  return why;
}

std::int64_t Database::changes() const { return sqlite3_changes(db_); }
std::int64_t Database::last_insert_id() const { return sqlite3_last_insert_rowid(db_); }

Statement::Statement(const Database& db, const char* sql) : db_(db) {
  if (sqlite3_prepare_v2(db.handle(), sql, -1, &s_, nullptr) != SQLITE_OK)
    throw CommandError{db.label() + " query failed: " + sqlite3_errmsg(db.handle())};
}

Statement::~Statement() { sqlite3_finalize(s_); }

Statement& Statement::bind(int i, const std::string& v) {
  sqlite3_bind_text(s_, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
  return *this;
}

Statement& Statement::bind_view(int i, std::string_view v) {
  // A view whose data pointer is null, as a default one has, binds NULL and not an empty text.
  sqlite3_bind_text(s_, i, v.data(), static_cast<int>(v.size()), SQLITE_STATIC);
  return *this;
}

Statement& Statement::bind(int i, std::int64_t v) {
  sqlite3_bind_int64(s_, i, v);
  return *this;
}

Statement& Statement::bind_blob(int i, const void* data, std::size_t size) {
  sqlite3_bind_blob(s_, i, data, static_cast<int>(size), SQLITE_TRANSIENT);
  return *this;
}

Statement& Statement::bind_null(int i) {
  sqlite3_bind_null(s_, i);
  return *this;
}

bool Statement::step() {
  int rc = sqlite3_step(s_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  throw CommandError{db_.label() + " update failed: " + sqlite3_errmsg(db_.handle())};
}

void Statement::reset() {
  // A reset alone keeps the bound values, so they are cleared too: a parameter not bound again is
  // NULL, not the previous row's value.
  sqlite3_reset(s_);
  sqlite3_clear_bindings(s_);
}

std::string Statement::text(int col) {
  auto p = sqlite3_column_text(s_, col);
  // The length is asked after the text, since fetching the text may convert the column and change
  // its byte count.
  return p ? std::string(reinterpret_cast<const char*>(p), static_cast<std::size_t>(sqlite3_column_bytes(s_, col))) : "";
}

std::string_view Statement::text_view(int col) {
  auto p = sqlite3_column_text(s_, col);
  return p ? std::string_view(reinterpret_cast<const char*>(p), static_cast<std::size_t>(sqlite3_column_bytes(s_, col)))
           : std::string_view();
}

std::string Statement::blob(int col) {
  auto p = sqlite3_column_blob(s_, col);
  return p ? std::string(static_cast<const char*>(p), static_cast<std::size_t>(sqlite3_column_bytes(s_, col))) : "";
}

std::int64_t Statement::integer(int col) { return sqlite3_column_int64(s_, col); }

bool Statement::is_null(int col) { return sqlite3_column_type(s_, col) == SQLITE_NULL; }

ReadTogether::ReadTogether(Database& db) : db_(db) {
  // Autocommit is off inside a transaction; BEGIN there would fail, so the outer one is left to
  // its owner.
  began_ = sqlite3_get_autocommit(db_.handle()) != 0 && db_.try_exec("BEGIN").empty();
}

ReadTogether::~ReadTogether() {
  // An error may have rolled the transaction back already, leaving nothing to commit.
  if (began_ && sqlite3_get_autocommit(db_.handle()) == 0) db_.try_exec("COMMIT");
}

}  // namespace sidecar::sql
