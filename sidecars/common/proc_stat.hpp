// The fields of a process's /proc/<pid>/stat line, read past its command name.
#pragma once

#include <sys/types.h>

#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

namespace sidecar {

// The fields after the command name, which stands in parentheses and may hold anything (spaces and
// parentheses too): element 0 is the line's 3rd field (the state), element 11 its 14th (user time),
// element 19 its 22nd (start time). Empty when the process is gone.
inline std::vector<std::string> proc_stat_fields(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), {});
  auto close = text.rfind(')');
  if (close == std::string::npos || close + 2 > text.size()) return {};
  std::istringstream stream(text.substr(close + 2));
  std::vector<std::string> fields;
  for (std::string field; stream >> field;) fields.push_back(std::move(field));
  return fields;
}

}  // namespace sidecar
