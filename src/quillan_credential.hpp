// The cloud archive's paired-device credential, kept in the user's secret store: three commands
// that read, replace and delete the one entry. Nothing is held in memory between calls; each call
// builds the entry afresh and talks to the store on the blocking pool.
#pragma once

#include <cstddef>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "host/command.hpp"
#include "host/json.hpp"
#include "host/result.hpp"

inline constexpr const char* kCredentialInvalid = "CREDENTIAL_INVALID";
inline constexpr const char* kCredentialStoreUnavailable = "CREDENTIAL_STORE_UNAVAILABLE";

inline constexpr std::size_t kServerUrlMaxBytes = 2048;
inline constexpr std::size_t kTokenMaxBytes = 4096;
// The stored secret: the credential's compact JSON as UTF-16, at most this many bytes.
inline constexpr std::size_t kSecretBlobMaxBytes = 2560;

// The paired device: where the archive lives, its token and the device id it gave this computer.
struct QuillanCredential {
  std::string serverUrl;
  std::string token;
  std::optional<std::string> deviceId;
};

// Reads a credential from a parsed JSON value: "serverUrl" and "token" are required strings,
// "deviceId" a string, null or absent; other keys are ignored. Fails with a one-line reason.
host::Result<QuillanCredential> credential_from_json(const host::Json& value);
// Reads a credential from stored text; a key given twice also makes the text unreadable.
host::Result<QuillanCredential> credential_from_text(std::string_view text);
// The compact JSON text, keys "serverUrl", "token", "deviceId" (null when none), in this order.
std::string credential_to_text(const QuillanCredential& credential);

// Whether the credential may be stored: a token of 1 to 4096 bytes, a server address beginning
// with "https://" or "http://" (case as written), of at most 2048 bytes; a plain "http://" address
// only for a loopback host (localhost, 127.0.0.0/8, [::1]), so the token never crosses a network
// in the clear. The device id is not tested.
bool validate_credential(const QuillanCredential& credential);

// The store entry of the credential for one application-data namespace.
struct CredentialEntry {
  std::string service;     // "Vorn Suite Quillan", or that, a blank and the namespace's suffix
  std::string user;        // "paired-device"
  std::string target;      // user, ".", service
  std::string comment;     // shown by keyring managers
};

// The entry for `app_data_namespace`; fails with "CREDENTIAL_STORE_UNAVAILABLE" when its names
// break the store's limits.
host::Result<CredentialEntry> credential_entry(std::string_view app_data_namespace);

// The user's secret store, one secret per entry (looked up by the entry's target name). Every
// failure to reach or use the store is an error; its text is not shown to anyone.
class SecretBackend {
 public:
  virtual ~SecretBackend() = default;
  // The secret text of the entry; none when the store holds no such entry.
  virtual host::Result<std::optional<std::string>> read(const CredentialEntry& entry) = 0;
  // Creates or replaces the entry's secret.
  virtual host::Status write(const CredentialEntry& entry, const std::string& secret) = 0;
  // Deletes the entry; an entry that does not exist is no failure.
  virtual host::Status remove(const CredentialEntry& entry) = 0;
};

// How long one call to the secret service may take (an unlock prompt included) before it is cancelled
// and fails.
inline constexpr std::chrono::milliseconds kSecretServiceTimeout{60000};

// The desktop's secret service (D-Bus org.freedesktop.secrets) through libsecret, in the default
// collection. Each call fails after `timeout`, leaving the service's work to end on its own thread.
// Blocks; any thread but the event thread.
std::shared_ptr<SecretBackend> make_secret_service_backend(std::chrono::milliseconds timeout = kSecretServiceTimeout);

// Overwrites a secret's bytes before the string is freed.
void wipe_secret(std::string& s);

// Runs one store step on the blocking pool and settles the call with its answer; a step that throws
// answers "CREDENTIAL_STORE_UNAVAILABLE".
void settle_store_step(host::CommandCall& call, std::function<host::Result<host::Json>()> step);

// The module's steps. Each gives its answer or an error code (one of the two above). Block.
host::Result<std::optional<QuillanCredential>> load_credential(SecretBackend& backend, const CredentialEntry& entry);
host::Status store_credential(SecretBackend& backend, const CredentialEntry& entry, const QuillanCredential& credential);
host::Status clear_credential(SecretBackend& backend, const CredentialEntry& entry);

// Declares "quillan_credential_get", "quillan_credential_set" {credential} and
// "quillan_credential_delete" over `backend`; the store work runs on the blocking pool.
void register_quillan_credential_commands(host::CommandTable& table, std::shared_ptr<SecretBackend> backend);
