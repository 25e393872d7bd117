// The user's preferred languages for the page, as the desktop names them.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace host {

// The user's interface languages as language tags ("de-DE", "fr"), most preferred first, without
// repeats; empty when the desktop names none (the C or POSIX locale). Linux follows gettext's order:
// the colon list in LANGUAGE (unless the locale is C), then the first of LC_ALL, LC_MESSAGES and
// LANG that is set; the codeset and modifier of a locale name are dropped ("de_DE.UTF-8@euro" is
// "de-DE"). `env` reads one environment variable (nullptr when unset).
std::vector<std::string> preferred_languages(const std::function<const char*(const char*)>& env);

// The same for this process's environment.
std::vector<std::string> preferred_languages();

}  // namespace host
