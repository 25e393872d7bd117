// The catalog's file search: indexed files under a folder whose name holds a text, a page at a time.
#include "common/sqlite.hpp"
#include "organize/catalog.hpp"
#include "organize/catalog_rows.hpp"

namespace organize {

using sidecar::CommandError;
using sidecar::Json;
using Stmt = sidecar::sql::Statement;

namespace {

// A folder key and the upper bound of the paths under it ('0' follows '/').
std::pair<std::string, std::string> path_range(const std::string& folder) {
  std::string key = identity_key(folder);
  if (key != "/") key += "/";
  std::string end = key;
  end.back() = '0';
  return {key, end};
}

}  // namespace

Json Catalog::search_files(const std::string& root_path, const std::string& search, std::int64_t offset,
                           std::int64_t limit) {
  std::string key = identity_key(root_path);
  if (key.empty() || key.front() != '/') throw CommandError{"Choose a folder to search (an absolute path): " + root_path};
  auto [from, to] = path_range(key);
  std::string needle = host::trim_ascii(search);
  // The name is what follows the last "/"; a plain substring test, so "%" and "_" match themselves.
  const char* where = " FROM files WHERE path >= ?1 AND path < ?2 AND (?3 = '' OR instr(lower("
                      "substr(path, length(rtrim(path, replace(path, '/', ''))) + 1)), lower(?3)) > 0)";
  std::lock_guard lock(mu_);
  Stmt count(*db_, (std::string("SELECT COUNT(*)") + where).c_str());
  count.bind(1, from).bind(2, to).bind(3, needle);
  count.step();
  Stmt q(*db_, (std::string("SELECT rowid, path, size") + where + " ORDER BY path LIMIT ?4 OFFSET ?5").c_str());
  q.bind(1, from).bind(2, to).bind(3, needle).bind(4, limit).bind(5, offset);
  Json files = Json::array();
  while (q.step()) {
    std::string path = q.text(1);
    auto slash = path.find_last_of('/');
    files.push_back({{"id", q.integer(0)},
                     {"name", path.substr(slash + 1)},
                     {"path", path},
                     {"dir", slash == 0 ? "/" : path.substr(0, slash)},
                     {"sizeBytes", q.integer(2)}});
  }
  return {{"files", files}, {"count", count.integer(0)}};
}

}  // namespace organize
