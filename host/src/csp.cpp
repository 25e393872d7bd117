// Content security policy: directives in order, sources added once with 'self' first.
#include "host/csp.hpp"

namespace host {

// Builds one policy string from directives kept in the order they were first added. Adding sources
// to a directive creates it when missing and drops repeats; to_string joins directives with "; "
// and puts a space before each source.
const CspDirective* ContentSecurityPolicy::find(std::string_view name) const {
  for (const auto& d : directives_)
    if (d.name == name) return &d;
  return nullptr;
}

void ContentSecurityPolicy::add_sources(std::string_view directive, std::span<const std::string> sources) {
  // Returning here keeps an empty call from creating a directive that would then hold only 'self'.
  if (sources.empty()) return;
  CspDirective* target = nullptr;
  for (auto& d : directives_)
    if (d.name == directive) target = &d;
  if (!target) {
    directives_.push_back(CspDirective{std::string(directive), {}});
    target = &directives_.back();
  }
  auto holds = [&](const std::string& s) {
    for (const auto& have : target->sources)
      if (have == s) return true;
    return false;
  };
  if (!holds("'self'")) target->sources.insert(target->sources.begin(), "'self'");
  // A source repeated within this one call is dropped too.
  for (const auto& s : sources)
    if (!holds(s)) target->sources.push_back(s);
}

std::string ContentSecurityPolicy::to_string() const {
  std::string out;
  for (std::size_t i = 0; i < directives_.size(); ++i) {
    if (i) out += "; ";
    out += directives_[i].name;
    for (const auto& s : directives_[i].sources) out += " " + s;
  }
  return out;
}

}  // namespace host
