#include "name_fit.hpp"

namespace sidecar {

namespace {

// An extension longer than this is taken for part of the name.
constexpr std::size_t kNameExtensionBytes = 16;

bool continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

}  // namespace

std::string cut_at_character(const std::string& text, std::size_t limit) {
  if (text.size() <= limit) return text;
  // A UTF-8 character has at most three bytes after its first: a cut moves back over those only, so
  // a name that is not UTF-8 loses no more than that.
  std::size_t n = limit;
  for (int back = 0; back < 3 && n > 0 && continuation(text[n]); ++back) --n;
  if (continuation(text[n])) n = limit;
  return text.substr(0, n);
}

std::string fit_name(const std::string& head, const std::string& tail, bool* shortened, std::size_t limit) {
  const bool fits = head.size() + tail.size() <= limit;
  if (shortened) *shortened = !fits;
  if (fits) return head + tail;
  if (tail.size() >= limit) return cut_at_character(head + tail, limit);
  return cut_at_character(head, limit - tail.size()) + tail;
}

std::string fit_name(const std::string& name, bool* shortened, std::size_t limit) {
  std::size_t dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0 || name.size() - dot > kNameExtensionBytes) return fit_name(name, std::string(), shortened, limit);
  return fit_name(name.substr(0, dot), name.substr(dot), shortened, limit);
}

bool is_plain_folder_name(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.size() <= kNameMaxBytes && name.find_first_of(std::string("/\\\0", 3)) == std::string::npos;
}

}  // namespace sidecar
