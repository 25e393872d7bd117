#include "path_tokens.hpp"

#include <utility>
#include <vector>

#include "host/text.hpp"
#include "worker_pool.hpp"

namespace sidecar {

namespace {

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

bool valid_utf8(const std::string& text) { return host::is_valid_utf8(text); }

std::string path_token(const std::string& path) { return host::path_token(path); }

std::string path_from_token(const std::string& text) { return host::path_from_token(text); }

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
  each_string(value, [](const std::string& s) { return s.starts_with(host::kPathTokenPrefix); }, [](std::string& s) { s = path_from_token(s); });
  return value;
}

std::string stored_text(const sidecar::Json& record) { return dump(tokens_out(record)); }

sidecar::Json from_stored_text(std::string_view text) {
  sidecar::Json value = sidecar::Json::parse(text, nullptr, false);
  return value.is_discarded() ? value : tokens_in(std::move(value));
}

}  // namespace sidecar
