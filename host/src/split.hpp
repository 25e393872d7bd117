// Splitting text at a separator, for the small parsers of the host (versions, signature files).
#pragma once

#include <string_view>
#include <vector>

namespace host {

// The pieces of `s` between the separators, empty ones included: "a..b" gives "a", "", "b" and ""
// gives one empty piece. The pieces point into `s`.
inline std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  for (;;) {
    std::size_t at = s.find(sep, start);
    out.push_back(s.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
    if (at == std::string_view::npos) return out;
    start = at + 1;
  }
}

}  // namespace host
