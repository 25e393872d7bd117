// Named module secrets: only the listed names reach the store, a round trip per name into entries of
// their own (apart from the cloud archive's), refused values, and a store that cannot be reached.
#include "module_secrets.hpp"

#include <gtest/gtest.h>

#include "support/call_command.hpp"
#include "support/fake_secret_backend.hpp"

using host::Json;
using test_support::call_command;
using test_support::FakeSecretBackend;

namespace {

// Runs the module secret commands through a command table, with a fake store behind them. The
// table and the test share one store object, so a test can call a command and then look straight
// at the entries and counters, or switch the store into failing first. call() also checks that the
// command answered at all. The last test needs no table and checks how an entry's name is built.
class ModuleSecretsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    backend_ = std::make_shared<FakeSecretBackend>();
    register_module_secret_commands(table_, backend_);
  }
  host::Outcome call(const std::string& name, Json args) {
    auto a = call_command(table_, name, std::move(args));
    EXPECT_TRUE(a.answered) << name;
    return a.outcome;
  }
  std::shared_ptr<FakeSecretBackend> backend_;
  host::CommandTable table_;
};

}  // namespace

TEST_F(ModuleSecretsTest, EachNameRoundTripsInItsOwnEntry) {
  for (auto name : kModuleSecretNames) {
    const std::string n(name);
    // Reading a name that was never set gives null.
    EXPECT_EQ(call("module_secret_get", {{"name", n}}).value, Json()) << n;
    ASSERT_TRUE(call("module_secret_set", {{"name", n}, {"value", "v-" + n}}).ok) << n;
  }
  // One entry per listed name. Checking the count first matters because operator[] on the next
  // line would add an entry that is missing.
  ASSERT_EQ(backend_->secrets.size(), 2u);
  EXPECT_EQ(backend_->secrets["audio.discogs-token.Vorn Suite"], "v-audio.discogs-token");
  EXPECT_EQ(call("module_secret_get", {{"name", "audio.acoustid-key"}}).value, "v-audio.acoustid-key");

  ASSERT_TRUE(call("module_secret_delete", {{"name", "audio.discogs-token"}}).ok);
  EXPECT_EQ(call("module_secret_get", {{"name", "audio.discogs-token"}}).value, Json());
  EXPECT_EQ(call("module_secret_get", {{"name", "audio.acoustid-key"}}).value, "v-audio.acoustid-key");
  EXPECT_TRUE(call("module_secret_delete", {{"name", "audio.discogs-token"}}).ok) << "deleting nothing is no failure";
}

TEST_F(ModuleSecretsTest, UnknownNamesAndBadValuesNeverReachTheStore) {
  // Planted under another feature's entry, to show at the end that the refused calls left it
  // alone.
  backend_->secrets["paired-device.Vorn Suite Quillan"] = "archive";
  for (const Json& name : {Json("paired-device"), Json("audio.discogs-token.Vorn Suite"), Json(""), Json(5)}) {
    for (const char* command : {"module_secret_get", "module_secret_set", "module_secret_delete"}) {
      auto a = call(command, {{"name", name}, {"value", "x"}});
      EXPECT_FALSE(a.ok) << command << " " << name.dump();
      // rfind with position 0 tests for a prefix, so the rest of the message is free to change.
      EXPECT_EQ(a.error.rfind("invalid args `name`", 0), 0u) << a.error;
    }
  }
  EXPECT_EQ(call("module_secret_set", {{"name", "audio.acoustid-key"}, {"value", ""}}).error, "CREDENTIAL_INVALID");
  // One byte over the limit; the same call with 4096 bytes succeeds below.
  EXPECT_EQ(call("module_secret_set", {{"name", "audio.acoustid-key"}, {"value", std::string(4097, 'k')}}).error, "CREDENTIAL_INVALID");
  EXPECT_FALSE(call("module_secret_set", {{"name", "audio.acoustid-key"}, {"value", 12}}).ok);
  EXPECT_TRUE(call("module_secret_set", {{"name", "audio.acoustid-key"}, {"value", std::string(4096, 'k')}}).ok);
  // The single write is the accepted 4096-byte value, so every refused call stopped before the
  // store.
  EXPECT_EQ(backend_->reads, 0);
  EXPECT_EQ(backend_->writes, 1);
  EXPECT_EQ(backend_->secrets["paired-device.Vorn Suite Quillan"], "archive");
}

TEST_F(ModuleSecretsTest, AStoreThatFailsAnswersUnavailable) {
  backend_->unreachable = true;
  EXPECT_EQ(call("module_secret_get", {{"name", "audio.acoustid-key"}}).error, kCredentialStoreUnavailable);
  EXPECT_EQ(call("module_secret_set", {{"name", "audio.acoustid-key"}, {"value", "k"}}).error, kCredentialStoreUnavailable);
  EXPECT_EQ(call("module_secret_delete", {{"name", "audio.acoustid-key"}}).error, kCredentialStoreUnavailable);
  // Cleared so that the last call meets only the exception, which must end in the same error as an
  // unreachable store.
  backend_->unreachable = false;
  backend_->throws = true;
  EXPECT_EQ(call("module_secret_get", {{"name", "audio.acoustid-key"}}).error, kCredentialStoreUnavailable);
}

TEST(ModuleSecretEntry, FollowsTheDataNamespace) {
  // Hyphens in the namespace become spaces in the service name, and the target is the secret's
  // name, a dot and that service.
  auto e = module_secret_entry("Vorn-Suite-Beta", "audio.acoustid-key");
  ASSERT_TRUE(e.ok());
  EXPECT_EQ(e->service, "Vorn Suite Beta");
  EXPECT_EQ(e->target, "audio.acoustid-key.Vorn Suite Beta");
  EXPECT_FALSE(module_secret_entry("Vorn-Suite", "other").ok());
}
