// The page's content security policy as ordered directives, and the one routine that completes it
// (hash sources of a served page, the loopback file origin).
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace host {

// One directive of a content security policy: its name and its sources in order.
struct CspDirective {
  std::string name;
  std::vector<std::string> sources;
};

// A content security policy as ordered directives. A plain value; any thread.
class ContentSecurityPolicy {
 public:
  ContentSecurityPolicy() = default;
  explicit ContentSecurityPolicy(std::vector<CspDirective> directives) : directives_(std::move(directives)) {}

  const std::vector<CspDirective>& directives() const { return directives_; }
  const CspDirective* find(std::string_view name) const;

  // Adds sources to a directive (hash sources of a served page, the loopback file origin, ...):
  // puts "'self'" first if the directive lacks it, then appends each source it does not hold yet.
  // A directive that is missing is appended at the end. An empty source list changes nothing.
  void add_sources(std::string_view directive, std::span<const std::string> sources);

  // The policy as sent: directives joined by "; ", each its name and sources separated by one blank.
  std::string to_string() const;

 private:
  std::vector<CspDirective> directives_;
};

}  // namespace host
