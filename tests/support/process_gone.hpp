// Whether a process has ended, as a test that killed or stopped one sees it.
#pragma once

#include <sys/types.h>

#include <fstream>
#include <iterator>
#include <string>

namespace test_support {

// True once the process is gone or only a zombie (reaped by someone else later).
inline bool gone(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return true;
  std::string text((std::istreambuf_iterator<char>(stat)), {});
  auto close = text.rfind(')');
  return close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'Z';
}

}  // namespace test_support
