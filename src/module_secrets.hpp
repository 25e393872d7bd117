// Secrets that the page's modules keep for online services (a record database's personal token, a
// fingerprint service's key): each one entry of the user's secret store, read, replaced and deleted
// by name. Only the names listed here are accepted, so the page cannot read or overwrite any other
// entry of the store (the cloud archive's credential included).
#pragma once

#include <array>
#include <memory>
#include <string_view>

#include "host/command.hpp"
#include "host/result.hpp"
#include "quillan_credential.hpp"

inline constexpr std::array<std::string_view, 2> kModuleSecretNames = {"audio.discogs-token", "audio.acoustid-key"};
// The longest secret kept, in bytes.
inline constexpr std::size_t kModuleSecretMaxBytes = 4096;

bool is_module_secret_name(std::string_view name);

// The store entry of one named secret for an application-data namespace: service "Vorn Suite" (with
// the namespace's suffix, as the cloud archive's entry), user the secret's name.
host::Result<CredentialEntry> module_secret_entry(std::string_view app_data_namespace, std::string_view name);

// Declares "module_secret_get" {name} (the text, or null when none is stored), "module_secret_set"
// {name, value} (1 to 4096 bytes) and "module_secret_delete" {name} over `backend`. An unknown name
// is refused before the store is touched; a store that cannot be reached answers
// "CREDENTIAL_STORE_UNAVAILABLE". The store work runs on the blocking pool.
void register_module_secret_commands(host::CommandTable& table, std::shared_ptr<SecretBackend> backend);
