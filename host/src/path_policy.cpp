// The path policy: scope patterns with base-folder variables, compiled once; deny wins and fails closed.
#include "host/path_policy.hpp"

#include "host/base_directories.hpp"

namespace host {

namespace stdfs = std::filesystem;

namespace {

// A folder as literal pattern text: every wildcard character stands for itself.
std::string glob_literal(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '*' || c == '?' || c == '[' || c == ']') {
      out += '[';
      out += c;
      out += ']';
    } else {
      out += c;
    }
  }
  return out;
}

struct Expanded {
  std::vector<std::string> patterns;  // empty: the pattern cannot be used here
  std::string fault;                  // set: the pattern is not valid at all
};

// "$NAME/rest" becomes "<folder>/rest" for the folder as written and, when links lead elsewhere, for
// its resolved form too (a resolved path below the folder must match as well).
Expanded expand(const std::string& pattern, const PathVariables& variables) {
  if (pattern.empty() || pattern[0] != '$') return {{pattern}, {}};
  std::size_t end = pattern.find('/');
  if (end == std::string::npos) end = pattern.size();
  std::string_view name = std::string_view(pattern).substr(1, end - 1);
  if (!variables.known || !variables.known(name)) return {{}, "unknown variable in path pattern: " + pattern};
  auto folder = variables.folder ? variables.folder(name) : std::nullopt;
  if (!folder || folder->empty()) return {};
  std::string rest = pattern.substr(end);
  std::vector<std::string> forms{normal_path_form(*folder).native()};
  std::error_code ec;
  auto resolved = stdfs::weakly_canonical(*folder, ec);
  if (!ec && normal_path_form(resolved).native() != forms.front()) forms.push_back(normal_path_form(resolved).native());
  Expanded out;
  for (const auto& f : forms) out.patterns.push_back(glob_literal(f == "/" && !rest.empty() ? "" : f) + rest);
  return out;
}

bool has_parent_component(std::string_view path) {
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    if (path.substr(start, end - start) == "..") return true;
    start = end + 1;
  }
  return false;
}

bool any_match(const std::vector<Glob>& globs, std::string_view text) {
  for (const Glob& g : globs)
    if (g.matches(text)) return true;
  return false;
}

}  // namespace

stdfs::path normal_path_form(const stdfs::path& p) {
  std::string s = p.lexically_normal().native();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return stdfs::path(s);
}

PathVariables base_directory_variables(std::string identifier) {
  PathVariables v;
  v.known = [](std::string_view name) { return base_directory_of_variable(name).has_value(); };
  v.folder = [identifier = std::move(identifier)](std::string_view name) -> std::optional<std::string> {
    auto dir = base_directory_of_variable(name);
    if (!dir) return std::nullopt;
    auto path = base_directory_path(*dir, identifier);
    if (!path) return std::nullopt;
    return path->native();
  };
  return v;
}

std::shared_ptr<const PathRules> PathRules::compile(const std::vector<std::string>& allow,
                                                    const std::vector<std::string>& deny,
                                                    const PathVariables& variables) {
  auto rules = std::make_shared<PathRules>();
  auto add = [&](const std::string& pattern, bool is_deny) {
    Expanded e = expand(pattern, variables);
    if (!e.fault.empty()) rules->faults_.push_back(e.fault);
    if (e.patterns.empty() && is_deny) rules->deny_all_ = true;
    for (const auto& p : e.patterns) {
      auto g = Glob::compile(p, GlobFlavor::Path);
      if (!g) {
        rules->faults_.push_back(g.error());
        if (is_deny) rules->deny_all_ = true;
        continue;
      }
      (is_deny ? rules->deny_ : rules->allow_).push_back(std::move(g.value()));
    }
  };
  for (const auto& p : deny) add(p, true);
  for (const auto& p : allow) add(p, false);
  return rules;
}

bool PathRules::allows(std::string_view text) const { return any_match(allow_, text); }

bool PathRules::denies(std::string_view text) const { return deny_all_ || any_match(deny_, text); }

PathPolicy PathPolicy::of(const std::vector<std::string>& allow, const std::vector<std::string>& deny,
                          const PathVariables& variables) {
  return PathPolicy({PathRules::compile(allow, deny, variables)});
}

bool PathPolicy::matches(std::string_view path) const {
  if (path.empty() || has_parent_component(path)) return false;
  for (const auto& r : rules_)
    if (r->denies(path)) return false;
  for (const auto& r : rules_)
    if (r->allows(path)) return true;
  return false;
}

bool PathPolicy::admits(const stdfs::path& path) const {
  stdfs::path normal = normal_path_form(path);
  if (!matches(normal.native())) return false;
  std::error_code ec;
  stdfs::path resolved = stdfs::weakly_canonical(normal, ec);
  // A path the system cannot resolve (past its length limit, a loop of links) could lead anywhere
  // through a link inside it: refused, since no file operation could reach it by that name anyway.
  if (ec) return false;
  resolved = normal_path_form(resolved);
  return resolved == normal || matches(resolved.native());
}

}  // namespace host
