// The permission tables as constant data: the build-time resolver writes them, the authority reads them.
#pragma once

#include <cstdint>
#include <span>

namespace host::acl_tables {

using Strings = std::span<const char* const>;

// One permission of a manifest. Command lists hold command keys ("plugin:fs|read_file", "preset_library").
// Scope lists are JSON array texts, nullptr when the permission has none.
struct Permission {
  const char* identifier;
  std::uint32_t version;    // 0: none
  const char* description;  // nullptr: none
  Strings allow;
  Strings deny;
  const char* scope_allow_json;
  const char* scope_deny_json;
  bool all_platforms;  // true: no platform restriction
  Strings platforms;
};

// A permission set. Members are identifiers of the same manifest or qualified "<manifest>:<identifier>".
struct PermissionSet {
  const char* identifier;
  const char* description;
  Strings permissions;
};

struct Manifest {
  const char* key;
  const PermissionSet* default_set;  // nullptr: none
  std::span<const Permission> permissions;  // ordered by identifier
  std::span<const PermissionSet> sets;      // ordered by identifier; the default set is not among them
};

// One grant of a command: local, or remote with an address pattern; window and webview label patterns;
// a command-scope id when has_scope is set.
struct Grant {
  bool remote;
  const char* url;  // remote only
  Strings windows;
  Strings webviews;
  bool has_scope;
  std::uint64_t scope_id;
};

struct CommandEntry {
  const char* key;
  std::span<const Grant> grants;
};

struct CommandScope {
  std::uint64_t id;
  const char* allow_json;  // JSON array text
  const char* deny_json;
};

struct GlobalScope {
  const char* manifest;
  const char* allow_json;
  const char* deny_json;
};

// Everything the resolver gives. Command tables are ordered by key (byte order), scopes by id or key.
struct Tables {
  std::span<const Manifest> manifests;  // ordered by key
  std::span<const CommandEntry> allowed;
  std::span<const CommandEntry> denied;
  std::span<const CommandScope> command_scopes;
  std::span<const GlobalScope> global_scopes;
  bool app_command_check;
};

}  // namespace host::acl_tables
