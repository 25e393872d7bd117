// Small helpers shared by the save inventory and transfer code.
#pragma once

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <random>
#include <string>
#include <utility>

#include "common/sqlite.hpp"
#include "common/wall_clock.hpp"

namespace organize::save {

using sidecar::now_ms;

// "<prefix>-" and 24 random hex digits.
inline std::string new_id(const char* prefix) {
  static thread_local std::mt19937_64 gen{std::random_device{}()};
  char text[40];
  std::snprintf(text, sizeof text, "%s-%08llx%016llx", prefix, static_cast<unsigned long long>(gen() & 0xffffffffu),
                static_cast<unsigned long long>(gen()));
  return text;
}

// The last path segment after trailing slashes ("/media/E/" gives "E"); the whole text when none.
inline std::string last_segment(std::string path) {
  while (path.size() > 1 && (path.back() == '/' || path.back() == '\\')) path.pop_back();
  auto cut = path.find_last_of("/\\");
  std::string name = cut == std::string::npos ? path : path.substr(cut + 1);
  return name.empty() ? path : name;
}

// Whether another process that may have left work in the store still runs (a second copy of the engine
// may share it); this process's own id in an old record was another process's.
inline bool owner_alive(std::int64_t pid) {
  return pid > 0 && pid != ::getpid() && (::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM);
}

// The path `rel` below `root` ("/" joins them once).
inline std::string join(const std::string& root, const std::string& rel) {
  if (root.empty()) return rel;
  return root.back() == '/' ? root + rel : root + "/" + rel;
}

// Runs `f` inside one write transaction of `db` (rolled back when it throws).
template <typename F>
void in_transaction(sidecar::sql::Database& db, F&& f) {
  db.try_exec("BEGIN IMMEDIATE");
  try {
    f();
  } catch (...) {
    db.try_exec("ROLLBACK");
    throw;
  }
  db.try_exec("COMMIT");
}

}  // namespace organize::save
