#include "path_tokens.hpp"

#include <utility>
#include <vector>

#include "worker_pool.hpp"

namespace sidecar {

namespace {

constexpr const char* kPrefix = "vorn-path:";
constexpr std::size_t kPrefixSize = 10;

// The length of the valid UTF-8 sequence at `i`, or 0.
std::size_t sequence_at(const std::string& s, std::size_t i) {
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  if (c < 0x80) return 1;
  std::size_t n = c >= 0xc2 && c <= 0xdf ? 2 : c >= 0xe0 && c <= 0xef ? 3 : c >= 0xf0 && c <= 0xf4 ? 4 : 0;
  if (n == 0 || i + n > s.size()) return 0;
  for (std::size_t k = 1; k < n; ++k)
    if ((b(i + k) & 0xc0) != 0x80) return 0;
  if (c == 0xe0 && b(i + 1) < 0xa0) return 0;  // overlong
  if (c == 0xed && b(i + 1) > 0x9f) return 0;  // surrogates
  if (c == 0xf0 && b(i + 1) < 0x90) return 0;  // overlong
  if (c == 0xf4 && b(i + 1) > 0x8f) return 0;  // beyond U+10FFFF
  return n;
}

// Applies `f` to every string in `value` that `needs` it, object keys included (a map from root paths
// to counts); an object is rebuilt only when one of its keys changes (answers are walked on every
// command, and most of their strings are left as they are).
template <typename Needs, typename F>
void each_string(sidecar::Json& value, const Needs& needs, const F& f) {
  if (value.is_string()) {
    auto& s = value.get_ref<std::string&>();
    if (needs(s)) f(s);
  } else if (value.is_array()) {
    for (auto& item : value) each_string(item, needs, f);
  } else if (value.is_object()) {
    bool keys_change = false;
    for (auto it = value.begin(); it != value.end(); ++it) {
      keys_change = keys_change || needs(it.key());
      each_string(*it, needs, f);
    }
    if (!keys_change) return;
    sidecar::Json renamed = sidecar::Json::object();
    for (auto it = value.begin(); it != value.end(); ++it) {
      std::string k = it.key();
      if (needs(k)) f(k);
      renamed[k] = std::move(*it);
    }
    value = std::move(renamed);
  }
}

}  // namespace

bool valid_utf8(const std::string& text) {
  for (std::size_t i = 0; i < text.size();) {
    std::size_t n = sequence_at(text, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string path_token(const std::string& path) {
  if (valid_utf8(path)) return path;
  static const char* hex = "0123456789ABCDEF";
  std::string out = kPrefix;
  for (std::size_t i = 0; i < path.size();) {
    std::size_t n = sequence_at(path, i);
    if (n == 0 || path[i] == '%') {
      unsigned char c = static_cast<unsigned char>(path[i]);
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
      ++i;
    } else {
      out.append(path, i, n);
      i += n;
    }
  }
  return out;
}

std::string path_from_token(const std::string& text) {
  if (text.compare(0, kPrefixSize, kPrefix) != 0) return text;
  auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
  };
  std::string out;
  for (std::size_t i = kPrefixSize; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() + 0 && digit(text[i + 1]) >= 0 && digit(text[i + 2]) >= 0) {
      out += static_cast<char>(digit(text[i + 1]) * 16 + digit(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

sidecar::Json tokens_out(sidecar::Json value) {
  const auto needs = [](const std::string& s) { return !s.empty() && s[0] == '/' && !valid_utf8(s); };
  const auto out = [](std::string& s) { s = path_token(s); };
  // An answer's long lists are gone through over the pool, the rest here.
  std::vector<std::pair<std::string, sidecar::Json>> lists;
  if (value.is_object())
    for (auto it = value.begin(); it != value.end(); ++it)
      if (it->is_array() && it->size() >= kLongAnswerList) lists.emplace_back(it.key(), std::move(*it));
  each_string(value, needs, out);
  for (auto& [key, list] : lists) {
    auto& items = list.get_ref<sidecar::Json::array_t&>();
    run_shares(items.size(), kAnswerShare, [&](std::size_t first, std::size_t end) {
      for (std::size_t i = first; i < end; ++i) each_string(items[i], needs, out);
    });
    if (needs(key)) out(key);
    value[key] = std::move(list);
  }
  return value;
}

sidecar::Json tokens_in(sidecar::Json value) {
  each_string(value, [](const std::string& s) { return s.compare(0, kPrefixSize, kPrefix) == 0; },
              [](std::string& s) { s = path_from_token(s); });
  return value;
}

}  // namespace sidecar
