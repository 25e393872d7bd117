// The credential store on the desktop's secret service, through libsecret: one item per entry in the
// default collection, found by its target name, holding the secret as text.
#include <libsecret/secret.h>

#include "quillan_credential.hpp"

namespace {

const SecretSchema* credential_schema() {
  static const SecretSchema schema = {
      "com.vornsuite.Credential",
      SECRET_SCHEMA_NONE,
      {
          {"target", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {"username", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
      },
      0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  return &schema;
}

host::Error take(GError* error) {
  host::Error e{error ? error->message : "secret service failed"};
  if (error) g_error_free(error);
  return e;
}

class SecretServiceBackend final : public SecretBackend {
 public:
  host::Result<std::optional<std::string>> read(const CredentialEntry& entry) override {
    GError* error = nullptr;
    gchar* secret = secret_password_lookup_sync(credential_schema(), nullptr, &error, "target", entry.target.c_str(),
                                                nullptr);
    if (error) return take(error);
    if (!secret) return std::optional<std::string>{};
    std::string text(secret);
    secret_password_free(secret);
    return std::optional<std::string>{std::move(text)};
  }

  host::Status write(const CredentialEntry& entry, const std::string& secret) override {
    GError* error = nullptr;
    // The label is what keyring managers show; the comment has no place of its own here.
    std::string label = entry.target + " (" + entry.comment + ")";
    gboolean ok = secret_password_store_sync(credential_schema(), SECRET_COLLECTION_DEFAULT, label.c_str(),
                                             secret.c_str(), nullptr, &error, "target", entry.target.c_str(),
                                             "service", entry.service.c_str(), "username", entry.user.c_str(), nullptr);
    if (error) return take(error);
    if (!ok) return host::make_error("the secret service did not store the secret");
    return {};
  }

  host::Status remove(const CredentialEntry& entry) override {
    GError* error = nullptr;
    // FALSE without an error: there was nothing to delete.
    secret_password_clear_sync(credential_schema(), nullptr, &error, "target", entry.target.c_str(), nullptr);
    if (error) return take(error);
    return {};
  }
};

}  // namespace

std::shared_ptr<SecretBackend> make_secret_service_backend() { return std::make_shared<SecretServiceBackend>(); }
