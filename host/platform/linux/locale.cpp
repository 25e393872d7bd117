// The user's preferred languages from the locale environment, in gettext's order.
#include "host/locale.hpp"

#include <algorithm>
#include <cstdlib>
#include <string_view>

namespace host {

namespace {

// "de_DE.UTF-8@euro" -> "de-DE"; empty for C, POSIX and anything that is not a language name.
std::string language_tag(std::string_view locale) {
  locale = locale.substr(0, locale.find_first_of(".@"));
  if (locale.empty() || locale == "C" || locale == "POSIX") return {};
  std::string tag;
  for (char c : locale) {
    if (c == '_') c = '-';
    const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (!letter && !(c >= '0' && c <= '9') && c != '-') return {};
    tag.push_back(c);
  }
  return tag.front() == '-' ? std::string() : tag;
}

}  // namespace

std::vector<std::string> preferred_languages(const std::function<const char*(const char*)>& env) {
  auto value = [&env](const char* name) -> std::string_view {
    const char* v = env(name);
    return v ? std::string_view(v) : std::string_view();
  };
  std::string_view locale;
  for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    locale = value(name);
    if (!locale.empty()) break;
  }
  const std::string main = language_tag(locale);
  std::vector<std::string> out;
  auto add = [&out](std::string tag) {
    if (!tag.empty() && std::find(out.begin(), out.end(), tag) == out.end()) out.push_back(std::move(tag));
  };
  // gettext ignores LANGUAGE while the locale itself is C: the program is meant to run untranslated.
  if (!main.empty()) {
    std::string_view list = value("LANGUAGE");
    while (!list.empty()) {
      std::size_t colon = list.find(':');
      add(language_tag(list.substr(0, colon)));
      if (colon == std::string_view::npos) break;
      list.remove_prefix(colon + 1);
    }
  }
  add(main);
  return out;
}

std::vector<std::string> preferred_languages() {
  return preferred_languages([](const char* name) { return std::getenv(name); });
}

}  // namespace host
