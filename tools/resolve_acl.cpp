// Build-time permission resolver: reads the permission manifests and the capability, resolves the grants,
// command scopes and global scopes, and writes them as constant C++ tables and as a JSON description.
//
//   resolve_acl --permissions <dir> --capability <file> [--capability <file>...] [--platform linux]
//               [--cpp <out.cpp>] [--json <out.json>]
//
// Manifest files (<dir>/*.json) are written compactly:
//   key             manifest key: "__app-acl__", "core:<module>" or the plugin's name
//   commands        bare command names; each gets "allow-<name>" and "deny-<name>" ("_" written "-")
//   permissions     further permissions, or replacements of derived ones:
//                   {identifier, description?, version?, platforms?, commands?: {allow?, deny?},
//                    scope?: {allow?, deny?}}
//   pathScopes      {directory: [base paths]}: "scope-<dir>", "scope-<dir>-index", "scope-<dir>-recursive"
//                   and the six sets "allow-<dir>-{meta,meta-recursive,read,read-recursive,write,write-recursive}"
//   permissionSets  [{identifier, description, permissions}]
//   default         {description, permissions}: the default set, named "default"
// Command keys: bare names in "__app-acl__"; "plugin:<module>|<name>" in "core:<module>";
// "plugin:<key>|<name>" in the other manifests.
//
// A capability names its windows, webviews, whether it admits local content ("local", default true)
// and remote addresses ("remote": {"urls": [...]}), and its permissions: each a name ("fs:allow-stat",
// "core:default", "allow-preset-library" for the application's own manifest) or an object
// {identifier, allow?, deny?} that adds scope values.
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace fs = std::filesystem;
using Json = nlohmann::json;
using OJson = nlohmann::ordered_json;

namespace {

// Carries the message of a rejected input up the stack. check_sets and resolve_capability catch
// it, put the set or capability in front of the text and throw it again; main prints the result
// and returns 1.
struct Fault : std::runtime_error {
  using std::runtime_error::runtime_error;
};

[[noreturn]] void fail(const std::string& what) { throw Fault(what); }

// One permission of a manifest. With command keys it produces grants, and its scope values belong
// to those commands; without command keys its scope values go to the global scope of its manifest.
struct Permission {
  std::string id;
  // 0 means that no version was given, which is why load_manifest refuses an explicit 0.
  std::uint32_t version = 0;
  std::optional<std::string> description;
  std::vector<std::string> allow, deny;  // command keys
  Json scope_allow = Json::array(), scope_deny = Json::array();
  // These tell a missing scope list from an empty one: write_cpp emits nullptr for the first and
  // the text "[]" for the second.
  bool has_scope_allow = false, has_scope_deny = false;
  // No value means every platform, while an empty list matches no platform at all (see
  // Catalogue::applies).
  std::optional<std::vector<std::string>> platforms;
};

// Members stay names as written. Catalogue::expand looks them up later, reading a bare name as one
// of the manifest that owns the set.
struct PermSet {
  std::string id;
  std::string description;
  std::vector<std::string> members;
};

// Permissions and sets sit in sorted maps, so the generated output does not depend on their order
// in the file. The file name is kept to report two manifests with the same key.
struct Manifest {
  std::string key;
  std::string file;
  std::map<std::string, Permission> perms;
  std::map<std::string, PermSet> sets;
  std::optional<PermSet> default_set;
};

// One admission to a command key: either local content, with url left empty, or a single remote
// address. A capability with local content and two addresses therefore yields three grants for
// each command.
struct Grant {
  bool remote = false;
  std::string url;
  std::vector<std::string> windows, webviews;
  // Id of an entry in Resolved::command_scopes, shared by all grants that came from the same
  // permission; no value means the command has no scope values.
  std::optional<std::uint64_t> scope;
};

struct Scope {
  Json allow = Json::array(), deny = Json::array();
};

// Collects the results of all capabilities in turn. The grant maps are keyed by command key,
// global_scopes by manifest key, and command_scopes is in ascending order of id because ids are
// handed out as entries are appended.
struct Resolved {
  std::map<std::string, std::vector<Grant>> allowed, denied;
  std::vector<std::pair<std::uint64_t, Scope>> command_scopes;
  std::map<std::string, Scope> global_scopes;
  bool app_command_check = true;
};

// Parsing runs without exceptions so that the error can name the file.
Json read_json(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) fail("cannot read " + p.string());
  std::stringstream ss;
  ss << in.rdbuf();
  Json j = Json::parse(ss.str(), nullptr, false);
  if (j.is_discarded()) fail(p.string() + ": not valid JSON");
  return j;
}

// Turns a misspelt key into an error instead of a setting that is silently ignored. It also proves
// that the value is an object, which callers rely on when they go on to use contains and the index
// operator.
void only_keys(const Json& obj, const std::string& where, std::initializer_list<const char*> keys) {
  if (!obj.is_object()) fail(where + ": expected an object");
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    bool known = false;
    for (const char* k : keys)
      if (it.key() == k) known = true;
    if (!known) fail(where + ": unknown key '" + it.key() + "'");
  }
}

// An empty list is accepted, an empty text inside one is not. Callers that need at least one
// element check for it themselves.
std::vector<std::string> string_list(const Json& v, const std::string& where) {
  if (!v.is_array()) fail(where + ": expected a list of texts");
  std::vector<std::string> out;
  for (const Json& e : v) {
    if (!e.is_string() || e.get_ref<const std::string&>().empty()) fail(where + ": expected a list of non-empty texts");
    out.push_back(e.get<std::string>());
  }
  return out;
}

// Used for identifiers only; command keys keep their underscores. Two commands that differ just in
// '_' and '-' end up with the same identifier, which load_manifest reports as declared twice.
std::string dashed(std::string s) {
  std::replace(s.begin(), s.end(), '_', '-');
  return s;
}

// For example "core:window" gives "plugin:window|", "fs" gives "plugin:fs|", and the application's
// own manifest gives an empty prefix.
std::string command_prefix(const std::string& key) {
  if (key == "__app-acl__") return "";
  if (key.rfind("core:", 0) == 0) return "plugin:" + key.substr(5) + "|";
  return "plugin:" + key + "|";
}

// The identifier comes from the caller, because the default set is always called "default" and an
// identifier in its object is not read. Member names are not looked up here: they may belong to a
// manifest that is not loaded yet, so check_sets does that later.
PermSet read_set(const Json& j, const std::string& where, std::string id) {
  only_keys(j, where, {"identifier", "description", "permissions"});
  PermSet s;
  s.id = std::move(id);
  if (j.contains("description")) {
    if (!j["description"].is_string()) fail(where + ": description must be a text");
    s.description = j["description"].get<std::string>();
  }
  if (!j.contains("permissions")) fail(where + ": missing 'permissions'");
  s.members = string_list(j["permissions"], where + ".permissions");
  return s;
}

// Builds a manifest in a fixed order: permissions derived from commands and pathScopes first, then
// the explicit ones, which may replace them, then the sets. The checks for clashing identifiers
// come last, when both maps are complete.
Manifest load_manifest(const fs::path& file) {
  const Json j = read_json(file);
  const std::string where = file.filename().string();
  only_keys(j, where, {"key", "description", "commands", "permissions", "pathScopes", "permissionSets", "default"});
  Manifest m;
  m.file = where;
  if (!j.contains("key") || !j["key"].is_string() || j["key"].get_ref<const std::string&>().empty())
    fail(where + ": missing 'key'");
  m.key = j["key"].get<std::string>();
  const std::string prefix = command_prefix(m.key);
  const std::string mw = where + " (" + m.key + ")";

  // Derived permissions must be new; explicit ones pass replace and overwrite whatever is stored
  // under their identifier.
  auto add_perm = [&](Permission p, bool replace) {
    if (!replace && m.perms.count(p.id)) fail(mw + ": permission '" + p.id + "' declared twice");
    m.perms[p.id] = std::move(p);
  };

  if (j.contains("commands")) {
    for (const std::string& c : string_list(j["commands"], mw + ".commands")) {
      Permission a, d;
      // In the manifest "fs", a command read_file becomes "allow-read-file" and "deny-read-file",
      // both holding the command key "plugin:fs|read_file".
      a.id = "allow-" + dashed(c);
      a.allow = {prefix + c};
      d.id = "deny-" + dashed(c);
      d.deny = {prefix + c};
      add_perm(std::move(a), false);
      add_perm(std::move(d), false);
    }
  }

  if (j.contains("pathScopes")) {
    const Json& ps = j["pathScopes"];
    if (!ps.is_object()) fail(mw + ".pathScopes: expected an object of folders");
    for (auto it = ps.begin(); it != ps.end(); ++it) {
      const std::string dir = it.key();
      const auto bases = string_list(it.value(), mw + ".pathScopes." + dir);
      Permission plain, index, recursive;
      plain.id = "scope-" + dir;
      plain.description = "Allows the " + dir + " folder and its direct entries.";
      index.id = "scope-" + dir + "-index";
      index.description = "Allows the " + dir + " folder itself.";
      recursive.id = "scope-" + dir + "-recursive";
      recursive.description = "Allows the " + dir + " folder and everything below it.";
      for (const auto& b : bases) {
        plain.scope_allow.push_back({{"path", b}});
        plain.scope_allow.push_back({{"path", b + "/*"}});
        index.scope_allow.push_back({{"path", b}});
        recursive.scope_allow.push_back({{"path", b}});
        recursive.scope_allow.push_back({{"path", b + "/**"}});
      }
      // The flag is set even when the folder lists no bases, so such a scope is written as an
      // empty list rather than as missing. The three permissions are moved from here and must not
      // be read afterwards.
      for (Permission* p : {&plain, &index, &recursive}) {
        p->has_scope_allow = true;
        add_perm(std::move(*p), false);
      }
      // read-meta, read-all and write-all are bare names, so a manifest with pathScopes has to
      // define them itself; otherwise check_sets fails. For a folder "temp", "allow-temp-read"
      // joins read-all with scope-temp.
      const std::pair<const char*, std::pair<const char*, std::string>> kinds[] = {
          {"-meta", {"read-meta", "scope-" + dir + "-index"}},
          {"-meta-recursive", {"read-meta", "scope-" + dir + "-recursive"}},
          {"-read", {"read-all", "scope-" + dir}},
          {"-read-recursive", {"read-all", "scope-" + dir + "-recursive"}},
          {"-write", {"write-all", "scope-" + dir}},
          {"-write-recursive", {"write-all", "scope-" + dir + "-recursive"}},
      };
      for (const auto& [suffix, members] : kinds) {
        PermSet s;
        s.id = "allow-" + dir + suffix;
        s.description = "Joins " + std::string(members.first) + " with " + members.second + ".";
        s.members = {members.first, members.second};
        if (m.sets.count(s.id)) fail(mw + ": permission set '" + s.id + "' declared twice");
        m.sets[s.id] = std::move(s);
      }
    }
  }

  if (j.contains("permissions")) {
    if (!j["permissions"].is_array()) fail(mw + ".permissions: expected a list");
    // Since these entries may replace stored permissions, m.perms cannot show that one identifier
    // occurs twice within this list; this set does.
    std::set<std::string> explicit_ids;
    for (const Json& pj : j["permissions"]) {
      only_keys(pj, mw + ".permissions[]", {"identifier", "description", "version", "platforms", "commands", "scope"});
      if (!pj.contains("identifier") || !pj["identifier"].is_string())
        fail(mw + ".permissions[]: missing 'identifier'");
      Permission p;
      p.id = pj["identifier"].get<std::string>();
      const std::string pw = mw + " permission '" + p.id + "'";
      if (!explicit_ids.insert(p.id).second) fail(mw + ": permission '" + p.id + "' declared twice");
      if (pj.contains("description")) {
        if (!pj["description"].is_string()) fail(pw + ": description must be a text");
        p.description = pj["description"].get<std::string>();
      }
      if (pj.contains("version")) {
        // The parser stores non-negative whole numbers as unsigned, so negative and fractional
        // values fail the first test. The upper bound keeps the conversion to 32 bits below from
        // cutting the number.
        if (!pj["version"].is_number_unsigned() || pj["version"].get<std::uint64_t>() == 0 ||
            pj["version"].get<std::uint64_t>() > 0xffffffffu)
          fail(pw + ": version must be a positive integer");
        p.version = pj["version"].get<std::uint32_t>();
      }
      if (pj.contains("platforms")) p.platforms = string_list(pj["platforms"], pw + ".platforms");
      if (pj.contains("commands")) {
        only_keys(pj["commands"], pw + ".commands", {"allow", "deny"});
        // Manifests list bare command names; the prefix turns them into full keys, as for the
        // derived permissions.
        if (pj["commands"].contains("allow"))
          for (const auto& c : string_list(pj["commands"]["allow"], pw + ".commands.allow")) p.allow.push_back(prefix + c);
        if (pj["commands"].contains("deny"))
          for (const auto& c : string_list(pj["commands"]["deny"], pw + ".commands.deny")) p.deny.push_back(prefix + c);
      }
      if (pj.contains("scope")) {
        only_keys(pj["scope"], pw + ".scope", {"allow", "deny"});
        if (pj["scope"].contains("allow")) {
          if (!pj["scope"]["allow"].is_array()) fail(pw + ".scope.allow: expected a list");
          // Scope values are taken over as any JSON, with no check of their shape.
          p.scope_allow = pj["scope"]["allow"];
          p.has_scope_allow = true;
        }
        if (pj["scope"].contains("deny")) {
          if (!pj["scope"]["deny"].is_array()) fail(pw + ".scope.deny: expected a list");
          p.scope_deny = pj["scope"]["deny"];
          p.has_scope_deny = true;
        }
      }
      // Replacement is complete, nothing is merged: an explicit "allow-x" without its own commands
      // loses the command key that the derived "allow-x" had.
      add_perm(std::move(p), /*replace=*/true);
    }
  }

  if (j.contains("permissionSets")) {
    if (!j["permissionSets"].is_array()) fail(mw + ".permissionSets: expected a list");
    for (const Json& sj : j["permissionSets"]) {
      // The identifier is tested before read_set is called because the set's error messages are
      // built from it.
      if (!sj.is_object() || !sj.contains("identifier") || !sj["identifier"].is_string())
        fail(mw + ".permissionSets[]: missing 'identifier'");
      std::string id = sj["identifier"].get<std::string>();
      if (m.sets.count(id)) fail(mw + ": permission set '" + id + "' declared twice");
      m.sets[id] = read_set(sj, mw + " set '" + id + "'", id);
    }
  }

  if (j.contains("default")) m.default_set = read_set(j["default"], mw + ".default", "default");

  // expand searches the sets before the permissions, so a permission sharing its name with a set
  // could never be reached.
  for (const auto& [id, s] : m.sets)
    if (m.perms.count(id)) fail(mw + ": '" + id + "' is both a permission and a permission set");
  // The default set has its own field, and expand maps the identifier "default" to it; an ordinary
  // entry of that name would make the lookup ambiguous.
  if (m.perms.count("default") || m.sets.count("default"))
    fail(mw + ": the identifier 'default' names the default set only");
  return m;
}

// All manifests together with the target platform. Load every manifest before calling check_sets
// or expand, since names may cross manifests. The Permission pointers that expand returns point
// into the manifests map, so leave the map alone while they are in use.
struct Catalogue {
  std::map<std::string, Manifest> manifests;
  std::string platform;

  // A name as written in a capability or a set: "<manifest>:<identifier>" (split at the last ':'), or a
  // bare identifier of `home`.
  std::pair<std::string, std::string> split_name(const std::string& name, const std::string& home) const {
    // Manifest keys may contain a colon themselves: "core:window:allow-close" must give
    // "core:window" and "allow-close", whereas "core:default" gives "core" and "default".
    std::size_t at = name.rfind(':');
    if (at == std::string::npos) return {home, name};
    return {name.substr(0, at), name.substr(at + 1)};
  }

  // Every permission that `name` reaches, in order: a set stands for its members, depth first.
  void expand(const std::string& name, const std::string& home, std::vector<std::string>& stack,
              std::vector<std::pair<std::string, const Permission*>>& out) const {
    auto [key, id] = split_name(name, home);
    auto mit = manifests.find(key);
    if (mit == manifests.end())
      fail("unknown permission '" + name + "': no permission manifest '" + key + "'");
    const Manifest& m = mit->second;
    const PermSet* set = nullptr;
    // A manifest without a default set falls through to the unknown permission error below.
    if (id == "default" && m.default_set) set = &*m.default_set;
    if (auto it = m.sets.find(id); it != m.sets.end()) set = &it->second;
    if (set) {
      const std::string qualified = key + ":" + id;
      // The stack holds only the sets currently being opened. Reaching one set through two
      // different branches is therefore allowed, and only a set that leads back to itself is a
      // cycle, reported as a chain such as "a:x -> a:y -> a:x".
      if (std::find(stack.begin(), stack.end(), qualified) != stack.end()) {
        std::string chain;
        for (const auto& s : stack) chain += s + " -> ";
        fail("permission set cycle: " + chain + qualified);
      }
      stack.push_back(qualified);
      // Passing key instead of home makes bare members refer to the manifest that owns this set,
      // not to the one where the walk began.
      for (const auto& member : set->members) expand(member, key, stack, out);
      stack.pop_back();
      return;
    }
    auto pit = m.perms.find(id);
    if (pit == m.perms.end())
      fail("unknown permission '" + name + "': manifest '" + key + "' has no permission or set '" + id + "'");
    // Nothing is filtered for repeats: a permission reached along two paths is listed twice.
    out.emplace_back(key, &pit->second);
  }

  // Walks every set, including those no capability uses, so that a wrong member name or a cycle
  // stops the build at once. The permissions collected on the way are thrown away.
  void check_sets() const {
    for (const auto& [key, m] : manifests) {
      std::vector<const PermSet*> sets;
      for (const auto& [id, s] : m.sets) sets.push_back(&s);
      if (m.default_set) sets.push_back(&*m.default_set);
      for (const PermSet* s : sets) {
        // Starting with the set itself on the stack catches a cycle the first time it returns to
        // this set.
        std::vector<std::string> stack{key + ":" + s->id};
        std::vector<std::pair<std::string, const Permission*>> out;
        try {
          for (const auto& member : s->members) expand(member, key, stack, out);
        } catch (const Fault& f) {
          fail("permission set '" + key + ":" + s->id + "': " + f.what());
        }
      }
    }
  }

  bool applies(const Permission& p) const {
    if (!p.platforms) return true;
    return std::find(p.platforms->begin(), p.platforms->end(), platform) != p.platforms->end();
  }
};

// Expands each permission entry of one capability and adds the grants and scopes to r. It appends
// to what earlier capabilities left there, and next_scope runs on across calls so that scope ids
// stay unique.
void resolve_capability(const Catalogue& cat, const fs::path& file, Resolved& r, std::uint64_t& next_scope) {
  const Json c = read_json(file);
  const std::string where = file.filename().string();
  only_keys(c, where, {"identifier", "description", "windows", "webviews", "local", "remote", "permissions", "platforms"});
  if (!c.contains("identifier") || !c["identifier"].is_string()) fail(where + ": missing 'identifier'");
  const std::string cw = "capability '" + c["identifier"].get<std::string>() + "'";
  if (c.contains("platforms")) {
    const auto platforms = string_list(c["platforms"], cw + ".platforms");
    // A capability for other platforms adds nothing, and the rest of its content is not checked in
    // this run.
    if (std::find(platforms.begin(), platforms.end(), cat.platform) == platforms.end()) return;
  }
  std::vector<std::string> windows, webviews;
  if (c.contains("windows")) windows = string_list(c["windows"], cw + ".windows");
  if (c.contains("webviews")) webviews = string_list(c["webviews"], cw + ".webviews");
  if (windows.empty() && webviews.empty()) fail(cw + ": names no window and no webview");
  bool local = true;
  if (c.contains("local")) {
    if (!c["local"].is_boolean()) fail(cw + ".local: expected true or false");
    local = c["local"].get<bool>();
  }
  std::vector<std::string> urls;
  if (c.contains("remote")) {
    only_keys(c["remote"], cw + ".remote", {"urls"});
    if (c["remote"].contains("urls")) urls = string_list(c["remote"]["urls"], cw + ".remote.urls");
  }
  // local is true unless stated, so this happens only when a capability switches it off and lists
  // no address; it could then produce no grant.
  if (!local && urls.empty()) fail(cw + ": admits neither local content nor a remote address");
  if (!c.contains("permissions") || !c["permissions"].is_array()) fail(cw + ": missing 'permissions'");

  for (const Json& entry : c["permissions"]) {
    std::string name;
    Json entry_allow = Json::array(), entry_deny = Json::array();
    if (entry.is_string()) {
      name = entry.get<std::string>();
    } else {
      only_keys(entry, cw + ".permissions[]", {"identifier", "allow", "deny"});
      if (!entry.contains("identifier") || !entry["identifier"].is_string())
        fail(cw + ".permissions[]: missing 'identifier'");
      name = entry["identifier"].get<std::string>();
      if (entry.contains("allow")) {
        if (!entry["allow"].is_array()) fail(cw + " entry '" + name + "': allow must be a list");
        entry_allow = entry["allow"];
      }
      if (entry.contains("deny")) {
        if (!entry["deny"].is_array()) fail(cw + " entry '" + name + "': deny must be a list");
        entry_deny = entry["deny"];
      }
    }
    std::vector<std::pair<std::string, const Permission*>> reached;
    std::vector<std::string> stack;
    try {
      // Bare names in a capability mean the application's own manifest. Each entry starts with an
      // empty stack, as cycles can only arise between sets.
      cat.expand(name, "__app-acl__", stack, reached);
    } catch (const Fault& f) {
      fail(cw + ": " + f.what());
    }
    // Every permission reached receives the entry's scope values followed by its own. If an entry
    // for "fs:allow-temp-read" adds a value v, read-all gets v as a command scope, while
    // scope-temp, which has no commands, sends v and its own paths to the global scope of "fs".
    for (const auto& [key, perm] : reached) {
      if (!cat.applies(*perm)) continue;
      Scope scope;
      for (const Json& v : entry_allow) scope.allow.push_back(v);
      for (const Json& v : perm->scope_allow) scope.allow.push_back(v);
      for (const Json& v : entry_deny) scope.deny.push_back(v);
      for (const Json& v : perm->scope_deny) scope.deny.push_back(v);
      const bool scoped = !scope.allow.empty() || !scope.deny.empty();
      // With no command to attach them to, the scope values apply to the whole manifest. The test
      // for scoped comes before the map access, because indexing would create an empty global
      // scope.
      if (perm->allow.empty() && perm->deny.empty()) {
        if (!scoped) continue;
        Scope& global = r.global_scopes[key];
        for (const Json& v : scope.allow) global.allow.push_back(v);
        for (const Json& v : scope.deny) global.deny.push_back(v);
        continue;
      }
      std::optional<std::uint64_t> id;
      if (scoped) {
        // One id serves the whole permission. With two allowed commands, local content and one
        // address, four grants are stored, two under each command key, and all four carry this id.
        id = next_scope++;
        r.command_scopes.emplace_back(*id, scope);
      }
      std::vector<Grant> grants;
      if (local) grants.push_back(Grant{false, "", windows, webviews, id});
      for (const auto& u : urls) grants.push_back(Grant{true, u, windows, webviews, id});
      // Grants are appended, so a command allowed by several permissions or capabilities keeps one
      // set of grants from each, in the order they were resolved.
      for (const auto& k : perm->allow)
        for (const auto& g : grants) r.allowed[k].push_back(g);
      for (const auto& k : perm->deny)
        for (const auto& g : grants) r.denied[k].push_back(g);
    }
  }
}

// Builds the JSON description compared with the reviewed copy. Members appear in the order they
// are inserted here, and the entries taken from maps come sorted by key, so equal input gives
// equal text.
OJson describe(const Catalogue& cat, const Resolved& r) {
  OJson out;
  OJson manifests = OJson::object();
  for (const auto& [key, m] : cat.manifests) {
    // A set, because "allow-x" and "deny-x" name the same command key, which must count once.
    std::set<std::string> commands;
    for (const auto& [id, p] : m.perms) {
      commands.insert(p.allow.begin(), p.allow.end());
      commands.insert(p.deny.begin(), p.deny.end());
    }
    OJson s;
    s["commands"] = commands.size();
    s["permissions"] = m.perms.size();
    s["permission_sets"] = m.sets.size();
    // A manifest without a default set shows null, which differs from a default set with an empty
    // list.
    s["default"] = m.default_set ? OJson(m.default_set->members) : OJson();
    manifests[key] = std::move(s);
  }
  out["manifests"] = std::move(manifests);
  auto table = [](const std::map<std::string, std::vector<Grant>>& t) {
    OJson o = OJson::object();
    for (const auto& [key, grants] : t) {
      OJson list = OJson::array();
      for (const auto& g : grants) {
        OJson gj;
        gj["context"] = g.remote ? "remote" : "local";
        // Only remote grants have a url member, while scope is present in both kinds and null
        // where there is none.
        if (g.remote) gj["url"] = g.url;
        gj["windows"] = g.windows;
        gj["webviews"] = g.webviews;
        gj["scope"] = g.scope ? OJson(*g.scope) : OJson();
        list.push_back(std::move(gj));
      }
      o[key] = std::move(list);
    }
    return o;
  };
  out["allowed"] = table(r.allowed);
  out["denied"] = table(r.denied);
  OJson scopes = OJson::array();
  // Scope values are held in the key-sorting JSON type; dumping and parsing converts them to the
  // ordered type used here.
  for (const auto& [id, s] : r.command_scopes)
    scopes.push_back({{"id", id}, {"allow", OJson::parse(s.allow.dump())}, {"deny", OJson::parse(s.deny.dump())}});
  out["command_scopes"] = std::move(scopes);
  OJson globals = OJson::object();
  for (const auto& [key, s] : r.global_scopes)
    globals[key] = {{"allow", OJson::parse(s.allow.dump())}, {"deny", OJson::parse(s.deny.dump())}};
  out["global_scopes"] = std::move(globals);
  out["app_command_check"] = r.app_command_check;
  return out;
}

// Two levels spread over lines, deeper values on one line each: readable diffs of the reviewed copy.
void write_pretty(std::ostream& os, const OJson& j, int depth) {
  const std::string pad(static_cast<std::size_t>(depth) * 2, ' ');
  // Depths 0 and 1 are spread out, so in "allowed" each command key takes one line with all its
  // grants. Empty containers are also written directly, without an empty pair of lines.
  if (depth >= 2 || !j.is_structured() || j.empty()) {
    os << j.dump();
    return;
  }
  const bool obj = j.is_object();
  os << (obj ? "{\n" : "[\n");
  std::size_t i = 0;
  for (auto it = j.begin(); it != j.end(); ++it, ++i) {
    os << pad << "  ";
    // Dumping the key as a JSON value adds the quotes and escapes it needs.
    if (obj) os << OJson(it.key()).dump() << ": ";
    write_pretty(os, *it, depth + 1);
    os << (i + 1 < j.size() ? ",\n" : "\n");
  }
  os << pad << (obj ? "}" : "]");
}

// Escapes a text as a C++ literal. Octal escapes end after three digits, so a digit that follows
// is not drawn in: a newline and then "1" become \0121. Question marks are written as \077 so that
// no trigraph can form.
std::string c_string(const std::string& s) {
  std::string out = "\"";
  // As unsigned char, bytes from 0x80 up stay positive and give three octal digits, for example
  // 0xC3 as \303; a signed char could be negative here.
  for (unsigned char c : s) {
    if (c == '\\' || c == '"') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c >= 0x7f || c == '?') {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\%03o", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

// Gives each distinct list of texts one named array and returns the expression that refers to it.
// The definitions gather in defs_, which must be written out ahead of any code using those names.
class CppWriter {
 public:
  std::string strings(const std::vector<std::string>& list) {
    // C++ has no arrays of length zero, so an empty list gets no definition.
    if (list.empty()) return "Strings()";
    std::string joined;
    // The zero byte after each text keeps different lists apart: {"ab"} and {"a", "b"} would
    // otherwise share one key.
    for (const auto& s : list) joined += s + '\0';
    auto it = pool_.find(joined);
    if (it != pool_.end()) return "Strings(" + it->second + ")";
    // The pool grows by one with each new list, so its size before insertion is the next free
    // number: kList0, kList1 and so on.
    std::string name = "kList" + std::to_string(pool_.size());
    pool_[joined] = name;
    defs_ << "constexpr const char* " << name << "[] = {";
    for (std::size_t i = 0; i < list.size(); ++i) defs_ << (i ? ", " : "") << c_string(list[i]);
    defs_ << "};\n";
    return "Strings(" + name + ")";
  }
  static std::string opt(const std::optional<std::string>& s) { return s ? c_string(*s) : "nullptr"; }
  std::ostringstream defs_;

 private:
  std::map<std::string, std::string> pool_;
};

// Assembles the source in two streams: w collects the string lists while body receives the tables.
// A call to w.strings may therefore stand in the middle of a row, as its definition goes to the
// other stream.
std::string write_cpp(const Catalogue& cat, const Resolved& r) {
  CppWriter w;
  std::ostringstream body;
  auto set_init = [&](const PermSet& s) {
    return "{" + c_string(s.id) + ", " + c_string(s.description) + ", " + w.strings(s.members) + "}";
  };
  std::vector<std::string> manifest_rows;
  std::size_t mi = 0;
  for (const auto& [key, m] : cat.manifests) {
    const std::string base = "kManifest" + std::to_string(mi++);
    // Initialisers for absent parts, replaced below by the name of an array or the address of a
    // set once that has been written.
    std::string perms = "{}", sets = "{}", def = "nullptr";
    if (!m.perms.empty()) {
      body << "constexpr Permission " << base << "Permissions[] = {\n";
      for (const auto& [id, p] : m.perms) {
        // Values are positional and must follow the member order of the aggregate in
        // host::acl_tables. The true or false before the platform list says whether the permission
        // holds on all platforms, as an empty list alone could not tell that from none.
        body << "    {" << c_string(p.id) << ", " << p.version << ", " << CppWriter::opt(p.description) << ", "
             << w.strings(p.allow) << ", " << w.strings(p.deny) << ", "
             << (p.has_scope_allow ? c_string(p.scope_allow.dump()) : "nullptr") << ", "
             << (p.has_scope_deny ? c_string(p.scope_deny.dump()) : "nullptr") << ", "
             << (p.platforms ? "false" : "true") << ", " << w.strings(p.platforms.value_or(std::vector<std::string>{}))
             << "},\n";
      }
      body << "};\n";
      perms = base + "Permissions";
    }
    if (!m.sets.empty()) {
      body << "constexpr PermissionSet " << base << "Sets[] = {\n";
      for (const auto& [id, s] : m.sets) body << "    " << set_init(s) << ",\n";
      body << "};\n";
      sets = base + "Sets";
    }
    if (m.default_set) {
      body << "constexpr PermissionSet " << base << "Default = " << set_init(*m.default_set) << ";\n";
      def = "&" + base + "Default";
    }
    manifest_rows.push_back("{" + c_string(key) + ", " + def + ", " + perms + ", " + sets + "}");
  }
  // Writes one grant array per command key, then the table that refers to them, and returns the
  // initialiser for that table: its name, or "{}" when there are no entries and so no array to
  // define.
  auto grant_table = [&](const std::map<std::string, std::vector<Grant>>& t, const std::string& name) {
    if (t.empty()) return std::string("{}");
    std::size_t gi = 0;
    std::vector<std::string> rows;
    for (const auto& [key, grants] : t) {
      const std::string g = name + "Grants" + std::to_string(gi++);
      body << "constexpr Grant " << g << "[] = {";
      for (std::size_t i = 0; i < grants.size(); ++i) {
        // A flag precedes the scope id because 0 is written when there is none; real ids start at
        // 1.
        const Grant& x = grants[i];
        body << (i ? ", " : "") << "{" << (x.remote ? "true" : "false") << ", "
             << (x.remote ? c_string(x.url) : "nullptr") << ", " << w.strings(x.windows) << ", "
             << w.strings(x.webviews) << ", " << (x.scope ? "true" : "false") << ", " << x.scope.value_or(0) << "}";
      }
      body << "};\n";
      rows.push_back("{" + c_string(key) + ", " + g + "}");
    }
    body << "constexpr CommandEntry " << name << "[] = {\n";
    for (const auto& row : rows) body << "    " << row << ",\n";
    body << "};\n";
    return name;
  };
  const std::string allowed = grant_table(r.allowed, "kAllowed");
  const std::string denied = grant_table(r.denied, "kDenied");
  std::string scopes = "{}", globals = "{}";
  if (!r.command_scopes.empty()) {
    body << "constexpr CommandScope kCommandScopes[] = {\n";
    // Scope values travel as JSON text inside a string literal, so c_string escapes the quotes
    // that dump produces.
    for (const auto& [id, s] : r.command_scopes)
      body << "    {" << id << ", " << c_string(s.allow.dump()) << ", " << c_string(s.deny.dump()) << "},\n";
    body << "};\n";
    scopes = "kCommandScopes";
  }
  if (!r.global_scopes.empty()) {
    body << "constexpr GlobalScope kGlobalScopes[] = {\n";
    for (const auto& [key, s] : r.global_scopes)
      body << "    {" << c_string(key) << ", " << c_string(s.allow.dump()) << ", " << c_string(s.deny.dump()) << "},\n";
    body << "};\n";
    globals = "kGlobalScopes";
  }
  body << "constexpr Manifest kManifests[] = {\n";
  for (const auto& row : manifest_rows) body << "    " << row << ",\n";
  body << "};\n";
  body << "constexpr Tables kTables{kManifests, " << allowed << ", " << denied << ", " << scopes << ", " << globals
       << ", " << (r.app_command_check ? "true" : "false") << "};\n";

  std::ostringstream out;
  // The list definitions precede body because its rows name them. The tables stay in an unnamed
  // namespace, and acl_tables() is the way in from other code.
  out << "// Permission tables resolved at build time by resolve_acl from config/permissions and\n"
         "// config/capabilities. Generated: edit those files, not this one.\n"
         "#include \"vorn_generated/acl_tables.hpp\"\n\n"
         "namespace {\n"
         "using namespace host::acl_tables;\n"
      << w.defs_.str() << body.str()
      << "}  // namespace\n\n"
         "namespace vorn::generated {\n"
         "const host::acl_tables::Tables& acl_tables() { return kTables; }\n"
         "}  // namespace vorn::generated\n";
  return out.str();
}

void write_file(const fs::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  // A single test is enough for a failed open too: the stream is then already in a failed state
  // and the write does nothing.
  if (!out) fail("cannot write " + path.string());
}

// Loads all manifests, checks their sets, resolves the capabilities and only then writes, so an
// input error leaves earlier output files untouched.
int run(int argc, char** argv) {
  fs::path permissions, cpp_out, json_out;
  std::vector<fs::path> capabilities;
  std::string platform = "linux";
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    // Moves i past the value, so the loop does not take it for an option. Whatever follows is
    // accepted, even a text that begins with dashes.
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) fail("option " + a + " needs a value");
      return argv[++i];
    };
    if (a == "--permissions") permissions = value();
    else if (a == "--capability") capabilities.emplace_back(value());
    else if (a == "--platform") platform = value();
    else if (a == "--cpp") cpp_out = value();
    else if (a == "--json") json_out = value();
    else fail("unknown option " + a);
  }
  if (permissions.empty() || capabilities.empty()) fail("usage: resolve_acl --permissions <dir> --capability <file>");

  Catalogue cat;
  cat.platform = platform;
  std::vector<fs::path> files;
  if (!fs::is_directory(permissions)) fail("no permission folder " + permissions.string());
  for (const auto& e : fs::directory_iterator(permissions))
    if (e.is_regular_file() && e.path().extension() == ".json") files.push_back(e.path());
  // Folder iteration has no defined order; sorting makes it predictable which of two files with
  // the same key is reported.
  std::sort(files.begin(), files.end());
  for (const auto& f : files) {
    Manifest m = load_manifest(f);
    // Needs to come before emplace, which would keep the first manifest and drop the second
    // without a word.
    if (cat.manifests.count(m.key))
      fail(f.filename().string() + ": manifest key '" + m.key + "' also used by " + cat.manifests[m.key].file);
    cat.manifests.emplace(m.key, std::move(m));
  }
  // Only now can members that name other manifests be found.
  cat.check_sets();

  Resolved r;
  // Ids count on through all capabilities, so changing the order of the --capability options
  // renumbers the scopes in both outputs.
  std::uint64_t next_scope = 1;
  for (const auto& c : capabilities) resolve_capability(cat, c, r, next_scope);

  // Both outputs are optional; with neither, the run just validates the input.
  if (!json_out.empty()) {
    std::ostringstream os;
    write_pretty(os, describe(cat, r), 0);
    os << "\n";
    write_file(json_out, os.str());
  }
  if (!cpp_out.empty()) write_file(cpp_out, write_cpp(cat, r));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return run(argc, argv);
  } catch (const Fault& f) {
    // The fixture test compares this text in full, from the prefix to the final newline, so a
    // change of wording here has to be made there as well.
    std::cerr << "resolve_acl: error: " << f.what() << "\n";
  } catch (const std::exception& e) {
    // Reaches errors not raised through fail, such as those thrown by the filesystem library, and
    // reports them in the same form.
    std::cerr << "resolve_acl: error: " << e.what() << "\n";
  }
  return 1;
}
