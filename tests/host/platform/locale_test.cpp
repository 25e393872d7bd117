// The page's preferred languages from the desktop's locale environment.
#include "host/locale.hpp"

#include <gtest/gtest.h>

#include <map>

namespace {

TEST(PreferredLanguages, FollowTheLocaleEnvironmentInGettextOrder) {
  using Env = std::map<std::string, std::string>;
  struct Row {
    Env env;
    std::vector<std::string> languages;
  } rows[] = {
      {{{"LANG", "de_DE.UTF-8"}}, {"de-DE"}},
      {{{"LANG", "en_US.UTF-8"}, {"LC_MESSAGES", "de_AT.UTF-8@euro"}}, {"de-AT"}},
      {{{"LANG", "de_DE.UTF-8"}, {"LC_ALL", "fr_FR.UTF-8"}, {"LC_MESSAGES", "en_GB"}}, {"fr-FR"}},
      {{{"LANG", "de_DE.UTF-8"}, {"LANGUAGE", "fr:de_CH:fr"}}, {"fr", "de-CH", "de-DE"}},
      {{{"LANG", "de_DE.UTF-8"}, {"LC_ALL", ""}}, {"de-DE"}},  // an empty variable counts as unset
      {{{"LANG", "C.UTF-8"}, {"LANGUAGE", "de"}}, {}},          // the C locale: LANGUAGE is ignored
      {{{"LANG", "POSIX"}}, {}},
      {{}, {}},
      {{{"LANG", "de_DE.UTF-8"}, {"LANGUAGE", "../x:;:de"}}, {"de", "de-DE"}},  // nonsense entries are skipped
  };
  for (const auto& r : rows) {
    auto got = host::preferred_languages([&](const char* name) -> const char* {
      auto it = r.env.find(name);
      return it == r.env.end() ? nullptr : it->second.c_str();
    });
    std::string where;
    for (const auto& [k, v] : r.env) where += k + "=" + v + " ";
    EXPECT_EQ(got, r.languages) << where;
  }
}

}  // namespace
