// Command admission: which calls of the page may run, from which window, web view and origin, and the
// scopes that travel with an admitted call to the plugin that handles it.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "host/acl_tables.hpp"
#include "host/glob.hpp"
#include "host/json.hpp"
#include "host/path_policy.hpp"
#include "host/result.hpp"

namespace host {

// The internal command that hands queued channel data to the page; it is always admitted.
inline constexpr std::string_view kChannelFetchKey = "plugin:__channel__|fetch";

// "Command <key> not allowed by ACL", the key exactly as the page sent it.
std::string acl_refusal(std::string_view key);

// One grant that admitted a call. A plain value; it travels with the call (CommandCall::grants).
struct CommandGrant {
  bool remote = false;      // false: the application's own content only
  std::string url_pattern;  // remote grants: the page address pattern
  std::vector<std::string> windows;
  std::vector<std::string> webviews;
  std::optional<std::uint64_t> scope_id;
};

// Where a call comes from: the application's own content (local) or a page at some other address.
class CallOrigin {
 public:
  static CallOrigin local() { return CallOrigin(false, {}); }
  static CallOrigin remote(std::string url) { return CallOrigin(true, std::move(url)); }
  bool is_local() const { return !remote_; }
  const std::string& url() const { return url_; }  // remote only

 private:
  CallOrigin(bool remote, std::string url) : remote_(remote), url_(std::move(url)) {}
  bool remote_;
  std::string url_;
};

// The origins whose pages count as the application's own content. Compared on scheme, host and port
// exactly (scheme and host without regard to case); user info makes an address remote.
class LocalOrigins {
 public:
  // `app_origin` is where the embedded front end is served ("vorn://localhost"); each scheme name adds
  // "http://<name>.localhost" and "https://<name>.localhost".
  static LocalOrigins for_app(std::string_view app_origin, std::span<const std::string> scheme_names);
  explicit LocalOrigins(std::vector<std::string> origins);

  // Local when the page address has one of the origins; otherwise remote with the address as given
  // (also for addresses that do not parse). Any thread.
  CallOrigin classify(std::string_view page_url) const;
  const std::vector<std::string>& origins() const { return origins_; }

 private:
  std::vector<std::string> origins_;  // normalised "scheme://host[:port]"
};

// Scope entries as plugins read them.
struct PathEntry {
  std::string path;
  static std::optional<PathEntry> from_json(const Json& j);
};
struct UrlEntry {
  std::string url;
  static std::optional<UrlEntry> from_json(const Json& j);
};
struct ProgramEntry {
  std::string name;
  bool sidecar = false;
  std::optional<std::vector<std::string>> args;  // fixed arguments; absent for kill/stdin_write entries
  static std::optional<ProgramEntry> from_json(const Json& j);
};

// One scope (command scope or global scope): allow and deny lists of JSON values, with the "path" and
// "url" patterns of its entries compiled once ("$VAR" bases of path patterns expanded by `variables`).
// Fails on a pattern that does not compile or names an unknown variable.
class ResolvedScope {
 public:
  static Result<ResolvedScope> build(Json allow, Json deny, const PathVariables& variables = {});
  const std::vector<Json>& allow() const { return allow_; }
  const std::vector<Json>& deny() const { return deny_; }

 private:
  friend class CallScope;
  std::vector<Json> allow_, deny_;
  std::shared_ptr<const PathRules> paths_;
  std::vector<Glob> allow_urls_, deny_urls_;
};

// The scope a plugin sees for one admitted call: the command scopes of the grants that admitted it,
// in grant order, and the global scope of the plugin's manifest. Valid while the authority lives.
class CallScope {
 public:
  const std::vector<const ResolvedScope*>& command_scopes() const { return command_; }
  const ResolvedScope* global() const { return global_; }

  // Allow entries: those of the command scopes first, then those of the global scope. Same for deny.
  std::vector<const Json*> allowed() const;
  std::vector<const Json*> denied() const;
  template <class Entry>
  std::vector<Entry> allowed_as() const {
    std::vector<Entry> out;
    for (const Json* j : allowed())
      if (auto e = Entry::from_json(*j)) out.push_back(std::move(*e));
    return out;
  }

  // The "path" entries of these scopes as one policy (host/path_policy.hpp): a denied pattern in any
  // scope refuses, otherwise an allowed one in any scope admits.
  PathPolicy path_policy() const;
  // An address is allowed when an allowed "url" pattern matches it and no denied one does.
  bool allows_url(std::string_view url) const;

 private:
  friend class CommandAuthority;
  std::vector<const ResolvedScope*> command_;
  const ResolvedScope* global_ = nullptr;
};

// The admission authority, built once from the resolved tables and kept for the life of the process.
// Its tables never change; one mutex covers each admission (look-up and grant test).
class CommandAuthority {
 public:
  // Compiles every window, webview and address pattern and parses every scope. Fails on a pattern that
  // does not compile or a scope text that is not a JSON list. `tables` must outlive the authority
  // (they are the program's constant data).
  // `variables` expands "$VAR" bases of path patterns (host::base_directory_variables).
  static Result<std::shared_ptr<CommandAuthority>> build(const acl_tables::Tables& tables,
                                                         const PathVariables& variables = {});

  // Admits a call of `key` from a page in web view `webview` of window `window`: the grants that fit,
  // in table order, or the refusal "Command <key> not allowed by ACL". The channel-data command passes
  // with no grants. Any thread (the bridge calls it on the event thread).
  Result<std::vector<CommandGrant>> admit(std::string_view key, std::string_view window, std::string_view webview,
                                          const CallOrigin& origin) const;

  // The scope of an admitted call for the plugin whose manifest key is `manifest` ("fs", "shell").
  CallScope scope_for(std::span<const CommandGrant> grants, std::string_view manifest) const;

  const ResolvedScope* command_scope(std::uint64_t id) const;
  const ResolvedScope* global_scope(std::string_view manifest) const;
  const acl_tables::Manifest* manifest(std::string_view key) const;
  std::span<const acl_tables::Manifest> manifests() const { return tables_->manifests; }
  std::size_t allowed_key_count() const { return allowed_.size(); }
  bool app_command_check() const { return app_command_check_; }

 private:
  struct CompiledGrant {
    CommandGrant grant;
    std::vector<Glob> windows, webviews;
    std::optional<Glob> url;
  };
  using GrantTable = std::map<std::string, std::vector<CompiledGrant>, std::less<>>;
  CommandAuthority() = default;
  static bool fits(const CompiledGrant& g, std::string_view window, std::string_view webview,
                   const CallOrigin& origin);

  const acl_tables::Tables* tables_ = nullptr;
  GrantTable allowed_, denied_;
  std::map<std::uint64_t, ResolvedScope> command_scopes_;
  std::map<std::string, ResolvedScope, std::less<>> global_scopes_;
  bool app_command_check_ = true;
  mutable std::mutex mutex_;
};

// The tables in the resolver's JSON form (manifest summary, grants, scopes, flag); used to check the
// compiled-in tables against the reviewed copy.
OrderedJson describe_acl_tables(const acl_tables::Tables& tables);

}  // namespace host
