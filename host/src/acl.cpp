// Command admission from the resolved permission tables, call origins, and scopes for plugins.
#include "host/acl.hpp"

#include <set>

#include "host/url.hpp"

namespace host {
namespace {

// Decides whether a page may call a command, and which scopes then bind the call.
// CommandAuthority::build compiles the static permission tables once, so a bad pattern fails there
// and not in the middle of a call. For a call, LocalOrigins::classify turns the page address into
// a local or remote origin, admit collects the grants that fit it, and scope_for turns those
// grants into a CallScope. That CallScope points into the authority's stored scopes, so the
// authority must outlive it. The tables must in turn outlive the authority, which keeps their
// address.
std::string normalise_origin(const Url& u) {
  Url v = u;
  if ((v.scheme == "http" || v.scheme == "ws") && v.port == 80) v.port.reset();
  if ((v.scheme == "https" || v.scheme == "wss") && v.port == 443) v.port.reset();
  return v.origin();
}

// Stops at the first pattern that does not compile, so a caller gets either the whole list or an
// error and never a shortened list.
Result<std::vector<Glob>> compile_all(acl_tables::Strings patterns, GlobFlavor flavor) {
  std::vector<Glob> out;
  for (const char* p : patterns) {
    auto g = Glob::compile(p ? p : "", flavor);
    if (!g) return make_error(g.error());
    out.push_back(std::move(g.value()));
  }
  return out;
}

Result<Json> parse_list(const char* text, std::string_view what) {
  // A row without text is an empty list, not an error.
  if (!text) return Json::array();
  // Exceptions are off here: malformed text comes back as a discarded value, which the next line
  // turns into an error.
  Json j = Json::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_array()) return make_error(std::string(what) + ": scope is not a JSON list");
  return j;
}

// Sorts the entries by key: URL patterns are compiled at once, while paths are only collected,
// because PathRules needs the allow and deny lists together with the path variables. An entry with
// both keys feeds both lists. One with neither as a string adds nothing here, but stays in the
// scope's raw lists for allowed() and denied().
Result<void> add_patterns(const std::vector<Json>& entries, std::vector<std::string>& paths, std::vector<Glob>& urls) {
  for (const Json& e : entries) {
    if (!e.is_object()) continue;
    if (auto it = e.find("path"); it != e.end() && it->is_string()) paths.push_back(it->get<std::string>());
    if (auto it = e.find("url"); it != e.end() && it->is_string()) {
      auto g = Glob::compile(it->get_ref<const std::string&>(), GlobFlavor::Url);
      if (!g) return make_error(g.error());
      urls.push_back(std::move(g.value()));
    }
  }
  return {};
}

bool any_match(const std::vector<Glob>& globs, std::string_view text) {
  for (const Glob& g : globs)
    if (g.matches(text)) return true;
  return false;
}

// The scopes of one call in the order they are read: the command scopes of its grants, then the
// plugin's global scope.
std::vector<const ResolvedScope*> in_order(const std::vector<const ResolvedScope*>& command,
                                          const ResolvedScope* global) {
  std::vector<const ResolvedScope*> all = command;
  if (global) all.push_back(global);
  return all;
}

// `list` selects the allow or the deny accessor. The accessors return references, so the pointers
// collected here lead into the scopes themselves and last only as long as those do.
std::vector<const Json*> entries_of(const std::vector<const ResolvedScope*>& scopes,
                                    const std::vector<Json>& (ResolvedScope::*list)() const) {
  std::vector<const Json*> out;
  for (const ResolvedScope* s : scopes)
    for (const Json& j : (s->*list)()) out.push_back(&j);
  return out;
}

// A denied pattern in any scope refuses, whatever allows it; otherwise an allowed one in any scope admits.
bool deny_then_allow(const std::vector<const ResolvedScope*>& scopes, std::vector<Glob> ResolvedScope::*deny,
                     std::vector<Glob> ResolvedScope::*allow, std::string_view text) {
  // The deny pass runs over all scopes before any allow list is read. With one loop doing both, an
  // allow in a command scope would win over a deny in the global scope, which comes last.
  for (const ResolvedScope* s : scopes)
    if (any_match(s->*deny, text)) return false;
  for (const ResolvedScope* s : scopes)
    if (any_match(s->*allow, text)) return true;
  // No match means refusal, so a call without any scope, or with scopes that list no URL, is
  // refused every address.
  return false;
}

OrderedJson strings_json(acl_tables::Strings list) {
  OrderedJson out = OrderedJson::array();
  for (const char* s : list) out.push_back(s);
  return out;
}

OrderedJson scope_json(const char* text) {
  if (!text) return OrderedJson::array();
  OrderedJson j = OrderedJson::parse(text, nullptr, false);
  // Text that does not parse is shown as null, which keeps it apart from the empty list of a row
  // without text and lets the rest of the description go on.
  return j.is_discarded() ? OrderedJson() : j;
}

OrderedJson grants_json(std::span<const acl_tables::CommandEntry> table) {
  OrderedJson out = OrderedJson::object();
  for (const auto& entry : table) {
    OrderedJson list = OrderedJson::array();
    for (const auto& g : entry.grants) {
      OrderedJson grant;
      grant["context"] = g.remote ? "remote" : "local";
      if (g.remote) grant["url"] = g.url ? g.url : "";
      grant["windows"] = strings_json(g.windows);
      grant["webviews"] = strings_json(g.webviews);
      // Null marks a grant without a scope; writing the bare id would make it look like a
      // reference to a scope.
      grant["scope"] = g.has_scope ? OrderedJson(g.scope_id) : OrderedJson();
      list.push_back(std::move(grant));
    }
    out[entry.key] = std::move(list);
  }
  return out;
}

}  // namespace

std::string acl_refusal(std::string_view key) { return "Command " + std::string(key) + " not allowed by ACL"; }

LocalOrigins LocalOrigins::for_app(std::string_view app_origin, std::span<const std::string> scheme_names) {
  std::vector<std::string> origins{std::string(app_origin)};
  for (const auto& name : scheme_names) {
    origins.push_back("http://" + name + ".localhost");
    origins.push_back("https://" + name + ".localhost");
  }
  return LocalOrigins(std::move(origins));
}

LocalOrigins::LocalOrigins(std::vector<std::string> origins) {
  for (const auto& o : origins) {
    auto u = parse_url(o);
    // An origin that does not parse, has no authority or carries user info is dropped without an
    // error. Pages from it are then classified as remote.
    if (u && u->has_authority && !u->has_userinfo) origins_.push_back(normalise_origin(*u));
  }
}

CallOrigin LocalOrigins::classify(std::string_view page_url) const {
  auto u = parse_url(page_url);
  if (!u || !u->has_authority || u->has_userinfo) return CallOrigin::remote(std::string(page_url));
  const std::string origin = normalise_origin(*u);
  for (const auto& o : origins_)
    if (o == origin) return CallOrigin::local();
  return CallOrigin::remote(std::string(page_url));
}

std::optional<PathEntry> PathEntry::from_json(const Json& j) {
  if (!j.is_object()) return std::nullopt;
  auto it = j.find("path");
  if (it == j.end() || !it->is_string()) return std::nullopt;
  return PathEntry{it->get<std::string>()};
}

std::optional<UrlEntry> UrlEntry::from_json(const Json& j) {
  if (!j.is_object()) return std::nullopt;
  auto it = j.find("url");
  if (it == j.end() || !it->is_string()) return std::nullopt;
  return UrlEntry{it->get<std::string>()};
}

// A missing "sidecar" or "args" leaves the field at its default, but one of the wrong type rejects
// the whole entry: {"name": "x", "args": ["a", 1]} gives nothing, not an entry with a shortened
// argument list.
std::optional<ProgramEntry> ProgramEntry::from_json(const Json& j) {
  if (!j.is_object()) return std::nullopt;
  auto name = j.find("name");
  if (name == j.end() || !name->is_string()) return std::nullopt;
  ProgramEntry e;
  e.name = name->get<std::string>();
  if (auto sc = j.find("sidecar"); sc != j.end()) {
    if (!sc->is_boolean()) return std::nullopt;
    e.sidecar = sc->get<bool>();
  }
  if (auto args = j.find("args"); args != j.end()) {
    if (!args->is_array()) return std::nullopt;
    std::vector<std::string> list;
    for (const Json& a : *args) {
      if (!a.is_string()) return std::nullopt;
      list.push_back(a.get<std::string>());
    }
    e.args = std::move(list);
  }
  return e;
}

Result<ResolvedScope> ResolvedScope::build(Json allow, Json deny, const PathVariables& variables) {
  ResolvedScope s;
  if (!allow.is_array() || !deny.is_array()) return make_error("scope lists must be JSON lists");
  s.allow_.assign(allow.begin(), allow.end());
  s.deny_.assign(deny.begin(), deny.end());
  std::vector<std::string> allow_paths, deny_paths;
  if (auto r = add_patterns(s.allow_, allow_paths, s.allow_urls_); !r) return make_error(r.error());
  if (auto r = add_patterns(s.deny_, deny_paths, s.deny_urls_); !r) return make_error(r.error());
  // Allowed and denied paths go into one rule set, held by shared pointer so that path policies
  // can use it without a copy.
  s.paths_ = PathRules::compile(allow_paths, deny_paths, variables);
  // PathRules gathers its faults instead of failing, so they must be checked here; the first one
  // rejects the scope.
  if (!s.paths_->faults().empty()) return make_error(s.paths_->faults().front());
  return s;
}

std::vector<const Json*> CallScope::allowed() const {
  return entries_of(in_order(command_, global_), &ResolvedScope::allow);
}

std::vector<const Json*> CallScope::denied() const {
  return entries_of(in_order(command_, global_), &ResolvedScope::deny);
}

// Each scope's rules are handed over as a separate set, command scopes first. The policy shares
// ownership of them, so it does not depend on this CallScope staying alive.
PathPolicy CallScope::path_policy() const {
  std::vector<std::shared_ptr<const PathRules>> rules;
  for (const ResolvedScope* s : in_order(command_, global_))
    if (s->paths_) rules.push_back(s->paths_);
  return PathPolicy(std::move(rules));
}

bool CallScope::allows_url(std::string_view url) const {
  return deny_then_allow(in_order(command_, global_), &ResolvedScope::deny_urls_, &ResolvedScope::allow_urls_, url);
}

Result<std::shared_ptr<CommandAuthority>> CommandAuthority::build(const acl_tables::Tables& tables,
                                                                  const PathVariables& variables) {
  std::shared_ptr<CommandAuthority> a(new CommandAuthority());
  // Only the address is kept; manifest() reads the tables through it later.
  a->tables_ = &tables;
  a->app_command_check_ = tables.app_command_check;
  auto load = [](std::span<const acl_tables::CommandEntry> rows, GrantTable& into) -> Result<void> {
    for (const auto& row : rows) {
      // This creates the key even for a row without grants. That matters for the denied table,
      // where admit looks only for the key. Several rows with the same key add up in one list.
      auto& list = into[row.key];
      for (const auto& g : row.grants) {
        CompiledGrant cg;
        cg.grant.remote = g.remote;
        cg.grant.url_pattern = g.remote && g.url ? g.url : "";
        for (const char* w : g.windows) cg.grant.windows.emplace_back(w);
        for (const char* w : g.webviews) cg.grant.webviews.emplace_back(w);
        if (g.has_scope) cg.grant.scope_id = g.scope_id;
        auto windows = compile_all(g.windows, GlobFlavor::Label);
        if (!windows) return make_error("grant of " + std::string(row.key) + ": " + windows.error());
        auto webviews = compile_all(g.webviews, GlobFlavor::Label);
        if (!webviews) return make_error("grant of " + std::string(row.key) + ": " + webviews.error());
        cg.windows = std::move(windows.value());
        cg.webviews = std::move(webviews.value());
        // Only a remote grant gets a URL matcher, and fits turns down a remote grant that has
        // none.
        if (g.remote) {
          auto url = Glob::compile(cg.grant.url_pattern, GlobFlavor::Url);
          if (!url) return make_error("grant of " + std::string(row.key) + ": " + url.error());
          cg.url = std::move(url.value());
        }
        list.push_back(std::move(cg));
      }
    }
    return {};
  };
  if (auto r = load(tables.allowed, a->allowed_); !r) return make_error(r.error());
  if (auto r = load(tables.denied, a->denied_); !r) return make_error(r.error());
  // One stored scope row (its allow and deny lists as JSON text), named `what` in errors.
  auto resolve = [&variables](const auto& row, const std::string& what) -> Result<ResolvedScope> {
    auto allow = parse_list(row.allow_json, what);
    if (!allow) return make_error(allow.error());
    auto deny = parse_list(row.deny_json, what);
    if (!deny) return make_error(deny.error());
    auto scope = ResolvedScope::build(std::move(allow.value()), std::move(deny.value()), variables);
    if (!scope) return make_error(what + ": " + scope.error());
    return scope;
  };
  for (const auto& s : tables.command_scopes) {
    auto scope = resolve(s, "command scope " + std::to_string(s.id));
    if (!scope) return make_error(scope.error());
    a->command_scopes_.emplace(s.id, std::move(scope.value()));
  }
  for (const auto& s : tables.global_scopes) {
    auto scope = resolve(s, std::string("global scope ") + s.manifest);
    if (!scope) return make_error(scope.error());
    a->global_scopes_.emplace(s.manifest, std::move(scope.value()));
  }
  return a;
}

// A grant serves one kind of origin: a local grant never fits a remote page, nor a remote grant a
// local one.
bool CommandAuthority::fits(const CompiledGrant& g, std::string_view window, std::string_view webview,
                            const CallOrigin& origin) {
  if (g.grant.remote) {
    if (origin.is_local() || !g.url || !g.url->matches(origin.url())) return false;
  } else if (!origin.is_local()) {
    return false;
  }
  // Either label is enough: a grant with windows ["main"] and no webviews fits every web view in
  // the window "main". A grant with no label patterns at all fits nothing.
  return any_match(g.webviews, webview) || any_match(g.windows, window);
}

// Success can carry an empty list, meaning the call is admitted without any grant, so callers must
// test the result and not the size of the list.
Result<std::vector<CommandGrant>> CommandAuthority::admit(std::string_view key, std::string_view window,
                                                          std::string_view webview, const CallOrigin& origin) const {
  std::vector<CommandGrant> fitting;
  bool denied = false;
  {
    std::lock_guard lock(mutex_);
    // A denial goes by the key alone; the windows, web views and origin of the denied row are not
    // compared. It also keeps the allowed table from being read, so no grant can outweigh it.
    denied = denied_.find(key) != denied_.end();
    if (!denied) {
      if (auto it = allowed_.find(key); it != allowed_.end())
        for (const auto& g : it->second)
          if (fits(g, window, webview, origin)) fitting.push_back(g.grant);
    }
  }
  if (!fitting.empty()) return fitting;
  // This key passes without a grant, before the denial and the origin are looked at.
  if (key == kChannelFetchKey) return fitting;
  // With the app-command check clear, local calls of the app's own commands pass; a denial still holds.
  if (!denied && !app_command_check_ && origin.is_local() && !key.starts_with("plugin:")) return fitting;
  // The text is the same whether the command was denied or simply not granted to this window or
  // origin.
  return make_error(acl_refusal(key));
}

// Grants without a scope id, or with an id that has no stored scope, add nothing. Two grants
// sharing an id add that scope twice, so its entries then appear twice in allowed() and denied().
CallScope CommandAuthority::scope_for(std::span<const CommandGrant> grants, std::string_view manifest) const {
  CallScope scope;
  for (const auto& g : grants)
    if (g.scope_id)
      if (const ResolvedScope* s = command_scope(*g.scope_id)) scope.command_.push_back(s);
  // This may be null when the manifest has no global scope; in_order leaves it out then.
  scope.global_ = global_scope(manifest);
  return scope;
}

const ResolvedScope* CommandAuthority::command_scope(std::uint64_t id) const {
  auto it = command_scopes_.find(id);
  return it == command_scopes_.end() ? nullptr : &it->second;
}

const ResolvedScope* CommandAuthority::global_scope(std::string_view manifest) const {
  auto it = global_scopes_.find(manifest);
  return it == global_scopes_.end() ? nullptr : &it->second;
}

// The result points into the tables, not into the authority, and is null for an unknown key.
const acl_tables::Manifest* CommandAuthority::manifest(std::string_view key) const {
  for (const auto& m : tables_->manifests)
    if (key == m.key) return &m;
  return nullptr;
}

OrderedJson describe_acl_tables(const acl_tables::Tables& tables) {
  OrderedJson out;
  OrderedJson manifests = OrderedJson::object();
  for (const auto& m : tables.manifests) {
    // A set, so that a command named by several permissions counts once: one permission allowing
    // "open" and another denying it give a count of 1.
    std::set<std::string> commands;
    for (const auto& p : m.permissions) {
      for (const char* c : p.allow) commands.insert(c);
      for (const char* c : p.deny) commands.insert(c);
    }
    OrderedJson summary;
    summary["commands"] = commands.size();
    summary["permissions"] = m.permissions.size();
    summary["permission_sets"] = m.sets.size();
    // Null means the manifest has no default set, while an empty list means it has one without
    // permissions.
    summary["default"] = m.default_set ? strings_json(m.default_set->permissions) : OrderedJson();
    manifests[m.key] = std::move(summary);
  }
  out["manifests"] = std::move(manifests);
  out["allowed"] = grants_json(tables.allowed);
  out["denied"] = grants_json(tables.denied);
  OrderedJson scopes = OrderedJson::array();
  for (const auto& s : tables.command_scopes)
    scopes.push_back({{"id", s.id}, {"allow", scope_json(s.allow_json)}, {"deny", scope_json(s.deny_json)}});
  out["command_scopes"] = std::move(scopes);
  OrderedJson globals = OrderedJson::object();
  for (const auto& s : tables.global_scopes)
    globals[s.manifest] = {{"allow", scope_json(s.allow_json)}, {"deny", scope_json(s.deny_json)}};
  out["global_scopes"] = std::move(globals);
  out["app_command_check"] = tables.app_command_check;
  return out;
}

}  // namespace host
