// Helpers of the scheme request and response types.
#include "host/scheme.hpp"

namespace host {

// Finds a header by name without regard to ASCII case, and cuts the path out of a request URI.
static bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// The first match wins; the result points into `headers`, or is null when no name matches.
const std::string* find_header(const HeaderList& headers, std::string_view name) {
  for (const auto& [k, v] : headers)
    if (iequals(k, name)) return &v;
  return nullptr;
}

std::string SchemeRequest::path() const {
  std::string_view u = uri;
  auto cut = u.find_first_of("?#");
  if (cut != std::string_view::npos) u = u.substr(0, cut);
  auto scheme_end = u.find("://");
  if (scheme_end != std::string_view::npos) {
    auto slash = u.find('/', scheme_end + 3);
    if (slash == std::string_view::npos) return {};
    return std::string(u.substr(slash));
  }
  return std::string(u);
}

}  // namespace host
