// The one path policy of the framework: which local paths a scope lets the page reach. Built once from
// allow and deny patterns (host/glob.hpp, path flavour) and used by the fs plugin, the asset scheme
// and the opener alike, so the three never disagree.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host/glob.hpp"

namespace host {

// The folder a pattern variable names ("APPDATA" of "$APPDATA/**"), or none when the name is not a
// variable or its folder cannot be determined on this system.
struct PathVariables {
  std::function<bool(std::string_view name)> known;                            // the name is a variable
  std::function<std::optional<std::string>(std::string_view name)> folder;     // its folder, if any
};

// The base-directory table (host/base_directories.hpp) for the app of `identifier`: "$APPDATA",
// "$HOME", "$TEMP", ... resolved the way the page's relative paths are.
PathVariables base_directory_variables(std::string identifier);

// One scope's patterns, compiled once. A pattern may begin with "$NAME" (a base folder). A deny entry
// that cannot be used (an unclosed "[", an unknown variable, a folder this system does not have)
// denies every path: deny fails closed. An allow entry that cannot be used admits nothing.
// Immutable; any thread.
class PathRules {
 public:
  static std::shared_ptr<const PathRules> compile(const std::vector<std::string>& allow,
                                                  const std::vector<std::string>& deny,
                                                  const PathVariables& variables = {});

  bool allows(std::string_view text) const;
  bool denies(std::string_view text) const;
  // The patterns that could not be read (bad syntax or unknown variable), as one-line texts.
  const std::vector<std::string>& faults() const { return faults_; }

 private:
  std::vector<Glob> allow_, deny_;
  bool deny_all_ = false;
  std::vector<std::string> faults_;
};

// The policy of one use: the rules of every scope that applies (a call's command scopes and its
// plugin's global scope, or the asset scope). A denial in any rules wins; otherwise an allow in any
// rules admits. The default policy admits nothing. A cheap value; any thread.
class PathPolicy {
 public:
  PathPolicy() = default;
  explicit PathPolicy(std::vector<std::shared_ptr<const PathRules>> rules) : rules_(std::move(rules)) {}
  // A policy of one set of patterns.
  static PathPolicy of(const std::vector<std::string>& allow, const std::vector<std::string>& deny = {},
                       const PathVariables& variables = {});

  // The check on the text as written: an empty path or one with a ".." component is refused (patterns
  // are matched on the text, so it could climb out); then deny wins, then allow.
  bool matches(std::string_view path) const;

  // The whole check of a local path: its lexically normal form must match, and so must the resolved
  // form of what exists of it (links followed), so a link cannot lead out of the scope.
  bool admits(const std::filesystem::path& path) const;

  bool empty() const { return rules_.empty(); }

 private:
  std::vector<std::shared_ptr<const PathRules>> rules_;
};

// Lexically normal, without a trailing separator (except for the root itself).
std::filesystem::path normal_path_form(const std::filesystem::path& p);

}  // namespace host
