// Named secrets of the page's modules in the user's secret store.
#include "module_secrets.hpp"

#include <algorithm>
#include <string>

#include "sidecar_env.hpp"

using host::Json;
using host::make_error;
using host::Result;

namespace {

constexpr std::string_view kService = "Vorn Suite";
constexpr std::string_view kNamespacePrefix = "Vorn-Suite";

// The call's secret name, checked against the list; an error settles the call.
Result<std::string> name_of(const host::Args& args) {
  auto name = args.get<std::string>("name");
  if (!name) return name.failure();
  if (!is_module_secret_name(*name)) return args.invalid("name", "not a module secret");
  return *name;
}

std::string namespace_of(const host::CommandCall& call) { return release_channel_of(call.app).appDataNamespace; }

}  // namespace

// Compares whole names byte for byte, so a name in another case, a mere prefix of a listed name or
// an empty name is refused.
bool is_module_secret_name(std::string_view name) {
  return std::find(kModuleSecretNames.begin(), kModuleSecretNames.end(), name) != kModuleSecretNames.end();
}

Result<CredentialEntry> module_secret_entry(std::string_view ns, std::string_view name) {
  // The commands have already checked the name; this second check holds the list for any other
  // caller, so no entry is built for an unlisted name.
  if (!is_module_secret_name(name)) return make_error(kCredentialInvalid);
  // A namespace "Vorn-Suite-Beta" leaves "Beta" here and gives the service "Vorn Suite Beta";
  // "Vorn-Suite" itself, or a namespace without that prefix, leaves nothing and gives plain "Vorn
  // Suite".
  std::string_view rest;
  if (ns.substr(0, kNamespacePrefix.size()) == kNamespacePrefix) rest = ns.substr(kNamespacePrefix.size());
  while (!rest.empty() && rest.front() == '-') rest.remove_prefix(1);
  CredentialEntry e;
  e.service = std::string(kService);
  if (!rest.empty()) e.service += " " + std::string(rest);
  e.user = std::string(name);
  // The name "audio.acoustid-key" with the suffix "Beta" gives "audio.acoustid-key.Vorn Suite
  // Beta", so both the name and the suffix keep entries apart.
  e.target = e.user + "." + e.service;
  e.comment = "Vorn Suite: " + std::string(name);
  return e;
}

void register_module_secret_commands(host::CommandTable& table, std::shared_ptr<SecretBackend> backend) {
  table.add_deferred("module_secret_get", host::RunOn::Task, [backend](host::CommandCall& call, const host::Args& args) {
    auto name = name_of(args);
    if (!name) return host::settle(call.responder, name.failure());
    // The namespace and the name are copied into the step, because it runs later on the blocking
    // pool and must not refer to the call's arguments.
    settle_store_step(call, [backend, ns = namespace_of(call), name = *name]() -> Result<Json> {
      auto entry = module_secret_entry(ns, name);
      if (!entry) return entry.failure();
      auto secret = backend->read(*entry);
      if (!secret) return make_error(kCredentialStoreUnavailable);
      if (!*secret) return Json();
      // The answer takes its own copy first; wiping before this line would hand the page an empty
      // text.
      Json answer = **secret;
      wipe_secret(**secret);
      return answer;
    });
  });
  table.add_deferred("module_secret_set", host::RunOn::Task, [backend](host::CommandCall& call, const host::Args& args) {
    auto name = name_of(args);
    if (!name) return host::settle(call.responder, name.failure());
    auto value = args.get<std::string>("value");
    if (!value) return host::settle(call.responder, value.failure());
    // The size counts bytes, not characters: 4096 pass, 4097 are refused. The refused text is
    // wiped here because no step will run to do it.
    if (value->empty() || value->size() > kModuleSecretMaxBytes) {
      wipe_secret(*value);
      return host::settle(call.responder, make_error(kCredentialInvalid));
    }
    settle_store_step(call, [backend, ns = namespace_of(call), name = *name, value = std::move(*value)]() mutable -> Result<Json> {
      auto entry = module_secret_entry(ns, name);
      if (!entry) return entry.failure();
      host::Status written = backend->write(*entry, value);
      // Wiped before the result is looked at, so that a failed write clears the text as well.
      wipe_secret(value);
      if (!written) return make_error(kCredentialStoreUnavailable);
      return Json();
    });
  });
  table.add_deferred("module_secret_delete", host::RunOn::Task, [backend](host::CommandCall& call, const host::Args& args) {
    auto name = name_of(args);
    if (!name) return host::settle(call.responder, name.failure());
    settle_store_step(call, [backend, ns = namespace_of(call), name = *name]() -> Result<Json> {
      auto entry = module_secret_entry(ns, name);
      if (!entry) return entry.failure();
      // As in the other two commands, the store's own error is dropped for the one fixed code.
      if (!backend->remove(*entry)) return make_error(kCredentialStoreUnavailable);
      return Json();
    });
  });
}
