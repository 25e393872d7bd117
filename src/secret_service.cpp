// The credential store on the desktop's secret service, through libsecret: one item per entry in the
// default collection, found by its target name, holding the secret as text.
#include <libsecret/secret.h>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

#include "quillan_credential.hpp"

namespace vorn {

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

// Runs one call to the service on a thread of its own and waits for it at most `limit`. A call that
// takes longer (a keyring prompt nobody answers, a service that never replies) is cancelled and
// answered with an error at once, so the caller's thread is free again; the call's own thread ends
// whenever the service lets it go.
template <class T>
T within(std::chrono::milliseconds limit, std::function<T(GCancellable*)> work) {
  struct Shared {
    std::mutex mu;
    std::condition_variable done;
    std::optional<T> answer;
    GCancellable* cancellable = g_cancellable_new();
    ~Shared() { g_object_unref(cancellable); }
  };
  auto shared = std::make_shared<Shared>();
  try {
    std::thread([shared, work = std::move(work)] {
      T answer = work(shared->cancellable);
      std::lock_guard lock(shared->mu);
      shared->answer = std::move(answer);
      shared->done.notify_all();
    }).detach();
  } catch (const std::system_error&) {
    return host::make_error("the secret service cannot be reached");
  }
  std::unique_lock lock(shared->mu);
  if (!shared->done.wait_for(lock, limit, [&] { return shared->answer.has_value(); })) {
    g_cancellable_cancel(shared->cancellable);
    return host::make_error("the secret service did not answer in time");
  }
  return std::move(*shared->answer);
}

class SecretServiceBackend final : public SecretBackend {
 public:
  explicit SecretServiceBackend(std::chrono::milliseconds timeout) : timeout_(timeout) {}

  host::Result<std::optional<std::string>> read(const CredentialEntry& entry) override {
    return within<host::Result<std::optional<std::string>>>(
        timeout_, [target = entry.target](GCancellable* cancellable) { return lookup(target, cancellable); });
  }

  host::Status write(const CredentialEntry& entry, const std::string& secret) override {
    return within<host::Status>(timeout_, [entry, secret](GCancellable* cancellable) { return store(entry, secret, cancellable); });
  }

  host::Status remove(const CredentialEntry& entry) override {
    return within<host::Status>(timeout_, [target = entry.target](GCancellable* cancellable) { return clear(target, cancellable); });
  }

 private:
  static host::Result<std::optional<std::string>> lookup(const std::string& target, GCancellable* cancellable) {
    GError* error = nullptr;
    gchar* secret = secret_password_lookup_sync(credential_schema(), cancellable, &error, "target", target.c_str(),
                                                nullptr);
    if (error) return take(error);
    if (!secret) return std::optional<std::string>{};
    std::string text(secret);
    secret_password_free(secret);
    return std::optional<std::string>{std::move(text)};
  }

  static host::Status store(const CredentialEntry& entry, const std::string& secret, GCancellable* cancellable) {
    GError* error = nullptr;
    // The label is what keyring managers show; the comment has no place of its own here.
    std::string label = entry.target + " (" + entry.comment + ")";
    gboolean ok = secret_password_store_sync(credential_schema(), SECRET_COLLECTION_DEFAULT, label.c_str(),
                                             secret.c_str(), cancellable, &error, "target", entry.target.c_str(),
                                             "service", entry.service.c_str(), "username", entry.user.c_str(), nullptr);
    if (error) return take(error);
    if (!ok) return host::make_error("the secret service did not store the secret");
    return {};
  }

  static host::Status clear(const std::string& target, GCancellable* cancellable) {
    GError* error = nullptr;
    // FALSE without an error: there was nothing to delete.
    secret_password_clear_sync(credential_schema(), cancellable, &error, "target", target.c_str(), nullptr);
    if (error) return take(error);
    return {};
  }

  std::chrono::milliseconds timeout_;
};

}  // namespace

std::shared_ptr<SecretBackend> make_secret_service_backend(std::chrono::milliseconds timeout) {
  return std::make_shared<SecretServiceBackend>(timeout);
}

}  // namespace vorn
