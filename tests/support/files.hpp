// Whole-file reads and writes for tests, and the checkout's source folder for tests that read files
// of the repository.
#pragma once

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace test_support {

inline std::string read_text(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline void write_text(const std::filesystem::path& p, const std::string& text) {
  std::ofstream(p, std::ios::binary) << text;
}

#ifdef VORN_SOURCE_DIR
inline const std::filesystem::path kSource = VORN_SOURCE_DIR;
#endif

}  // namespace test_support
