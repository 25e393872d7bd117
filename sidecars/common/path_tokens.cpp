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

// What a payload's member holds, told by its name: paths (and whatever else the page sends: ids,
// numbers, choices), or text the user typed, which stays as it was typed even where it begins as a
// token does. Tag values and tag edits ("tags", "fields" of a metadata fix, the tag operations "ops",
// "metadata"), naming templates (every member whose name ends in "template"), search and replace
// patterns and the free text of titles, labels and searches are the user's text; "overlay" maps files
// (paths, its keys) to tag edits (the user's text).
enum class Holds { paths, users_text, paths_to_users_text };

bool ends_with_ascii_lower(std::string_view name, std::string_view tail) {
  if (name.size() < tail.size()) return false;
  name.remove_prefix(name.size() - tail.size());
  for (std::size_t i = 0; i < tail.size(); ++i) {
    const char c = name[i] >= 'A' && name[i] <= 'Z' ? static_cast<char>(name[i] - 'A' + 'a') : name[i];
    if (c != tail[i]) return false;
  }
  return true;
}

Holds what_member_holds(std::string_view name, const sidecar::Json& value) {
  static constexpr std::string_view kUsersText[] = {"tags", "fields", "ops", "metadata", "pattern", "replacement",
                                                    "query", "search", "title", "label", "description", "comment"};
  for (std::string_view text : kUsersText)
    if (name.size() == text.size() && ends_with_ascii_lower(name, text)) return Holds::users_text;
  // A template's text is the user's; an object named so (a rename's settings) says member by member.
  if (ends_with_ascii_lower(name, "template") && !value.is_object()) return Holds::users_text;
  if (name == "overlay") return Holds::paths_to_users_text;
  return Holds::paths;
}

// The path a token in member `name` stands for, in place; a token of what no path can be is refused.
void path_in(std::string& s, std::string_view name) {
  if (!s.starts_with(host::kPathTokenPrefix)) return;
  auto path = host::path_from_token(s);
  if (!path) throw CommandError{"Invalid payload: \"" + std::string(name) + "\" holds a path token that stands for no path."};
  s = std::move(*path);
}

void paths_in(sidecar::Json& value, std::string_view name) {
  if (value.is_string()) {
    path_in(value.get_ref<std::string&>(), name);
  } else if (value.is_array()) {
    for (auto& item : value) paths_in(item, name);
  } else if (value.is_object()) {
    bool keys_change = false;
    for (auto it = value.begin(); it != value.end(); ++it) {
      keys_change = keys_change || it.key().starts_with(host::kPathTokenPrefix);
      switch (what_member_holds(it.key(), *it)) {
        case Holds::paths: paths_in(*it, it.key()); break;
        case Holds::users_text: break;
        case Holds::paths_to_users_text: {
          // Its keys are files; what each is given stays as the user typed it.
          sidecar::Json renamed = sidecar::Json::object();
          if (!it->is_object()) break;
          for (auto member = it->begin(); member != it->end(); ++member) {
            std::string k = member.key();
            path_in(k, it.key());
            renamed[k] = std::move(*member);
          }
          *it = std::move(renamed);
          break;
        }
      }
    }
    if (!keys_change) return;
    sidecar::Json renamed = sidecar::Json::object();
    for (auto it = value.begin(); it != value.end(); ++it) {
      std::string k = it.key();
      path_in(k, name);
      renamed[k] = std::move(*it);
    }
    value = std::move(renamed);
  }
}

}  // namespace

bool valid_utf8(const std::string& text) { return host::is_valid_utf8(text); }

std::string path_token(const std::string& path) { return host::path_token(path); }

std::optional<std::string> path_from_token(const std::string& text) { return host::path_from_token(text); }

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
  paths_in(value, "payload");
  return value;
}

std::string stored_text(const sidecar::Json& record) {
  // A text of the record that begins as a token does without being one (a tag value the user typed so)
  // is kept as the token of itself, "%" written "%25": it is read back as it was.
  sidecar::Json value = record;
  each_string(value, [](const std::string& s) { return s.starts_with(host::kPathTokenPrefix); }, [](std::string& s) {
    std::string kept(host::kPathTokenPrefix);
    for (char c : s) kept += c == '%' ? std::string("%25") : std::string(1, c);
    s = std::move(kept);
  });
  return dump(tokens_out(std::move(value)));
}

sidecar::Json from_stored_text(std::string_view text) {
  sidecar::Json value = sidecar::Json::parse(text, nullptr, false);
  if (value.is_discarded()) return value;
  // What this engine stored: every token it holds is one it wrote (a text that is no path stays).
  each_string(value, [](const std::string& s) { return s.starts_with(host::kPathTokenPrefix); }, [](std::string& s) {
    if (auto path = path_from_token(s)) s = std::move(*path);
  });
  return value;
}

}  // namespace sidecar
