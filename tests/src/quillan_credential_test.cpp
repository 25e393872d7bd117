// The cloud archive's credential: validation order and limits, the entry's names per namespace, and
// the three commands over an in-memory store (round trip, refusals, a store that cannot be reached,
// stored text that no longer reads as a credential); the secret service's time-out.
#include "quillan_credential.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <stdexcept>

#include "support/call_command.hpp"
#include "support/fake_secret_backend.hpp"
#include "support/temp_dir.hpp"

using host::Json;
using test_support::call_command;
using test_support::FakeSecretBackend;

namespace {

constexpr const char* kTarget = "paired-device.Vorn Suite Quillan";

QuillanCredential cred(std::string url, std::string token) { return {std::move(url), std::move(token), std::nullopt}; }

class CredentialCommandsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    backend_ = std::make_shared<FakeSecretBackend>();
    register_quillan_credential_commands(table_, backend_);
  }
  test_support::CommandAnswer call(const std::string& name, Json args = Json::object()) {
    auto a = call_command(table_, name, std::move(args));
    EXPECT_TRUE(a.answered) << name;
    return a;
  }
  Json set(Json credential) { return call("quillan_credential_set", {{"credential", std::move(credential)}}).outcome.value; }
  std::string set_error(Json credential) {
    return call("quillan_credential_set", {{"credential", std::move(credential)}}).outcome.error;
  }

  std::shared_ptr<FakeSecretBackend> backend_;
  host::CommandTable table_;
};

}  // namespace

TEST(QuillanCredentialTest, ValidationTakesTheLimitsInOrderAndRefusesCleartextOffLoopback) {
  struct Case {
    std::string url;
    std::size_t token_bytes;
    bool valid;
  };
  const std::string https = "https://q.example/";
  const Case cases[] = {
      {https, 1, true},
      {https, 4096, true},
      {https, 4097, false},
      {https, 0, false},
      {"HTTPS://q.example/", 5, false},
      {"ftp://q.example/", 5, false},
      {https + std::string(2048 - https.size(), 'a'), 5, true},
      {https + std::string(2049 - https.size(), 'a'), 5, false},
      // Plain http only to this computer: the token would cross the network in the clear.
      {"http://localhost:8080/api", 5, true},
      {"http://LOCALHOST", 5, true},
      {"http://127.0.0.1/", 5, true},
      {"http://127.4.5.6:9/x", 5, true},
      {"http://[::1]:443/", 5, true},
      {"http://user:pw@localhost/", 5, true},
      {"http://q.example/", 5, false},
      {"http://10.0.0.2/", 5, false},
      {"http://localhost.q.example/", 5, false},
      {"http://127.0.0.1.q.example/", 5, false},
      {"http://localhost@q.example/", 5, false},
      {"http://127.0.0.256/", 5, false},
      {"http://[::2]/", 5, false},
      {"http://localhost:80x/", 5, false},
      // The host as the page's own fetch reads the address (the URL Standard): "\\" ends the authority,
      // tabs and line breaks are dropped, numbers in other bases and fewer parts still name 127.x.
      {"http://evil.example\\@127.0.0.1/", 5, false},
      {"http://evil.example\\127.0.0.1/", 5, false},
      {"http://127.0.0.1\t@evil.example/", 5, false},
      {"http://127.0.0.1\n@evil.example/", 5, false},
      {"http://127.0.0.1%2eq.example/", 5, false},
      {"http://127.0.0.1/\\@evil.example", 5, true},
      {"http://127.1/", 5, true},
      {"http://0x7f.0.0.1/", 5, true},
      {"http://0177.0.0.1/", 5, true},
      {"http://2130706433/", 5, true},
      {"http://127.0.0.1./", 5, true},
      {"http://0x7g.0.0.1/", 5, false},
      {"http://128.0.0.1/", 5, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(validate_credential(cred(c.url, std::string(c.token_bytes, 't'))), c.valid)
        << c.url << " token " << c.token_bytes;
}

TEST(QuillanCredentialTest, TheEntryIsNamedAfterTheNamespace) {
  struct Case {
    std::string ns, service;
  };
  const Case cases[] = {
      {"Vorn-Suite", "Vorn Suite Quillan"},
      {"Vorn-Suite-Beta", "Vorn Suite Quillan Beta"},
      {"Vorn-Suite--Dev", "Vorn Suite Quillan Dev"},
      {"Elsewhere", "Vorn Suite Quillan"},
  };
  for (const auto& c : cases) {
    auto e = credential_entry(c.ns);
    ASSERT_TRUE(e.ok()) << c.ns;
    EXPECT_EQ(e->service, c.service);
    EXPECT_EQ(e->user, "paired-device");
    EXPECT_EQ(e->target, "paired-device." + c.service);
  }
}

TEST(QuillanCredentialTest, StoredTextReadsBackOnlyWhenItIsAWholeValidCredential) {
  FakeSecretBackend backend;
  auto entry = *credential_entry("Vorn-Suite");
  ASSERT_TRUE(store_credential(backend, entry, {"https://q.example", "tok\"en", "dev-1"}).ok());
  EXPECT_EQ(backend.secrets[kTarget], R"({"serverUrl":"https://q.example","token":"tok\"en","deviceId":"dev-1"})");
  auto loaded = load_credential(backend, entry);
  ASSERT_TRUE(loaded.ok() && *loaded);
  EXPECT_EQ((*loaded)->token, "tok\"en");
  EXPECT_EQ((*loaded)->deviceId, "dev-1");

  // Another namespace keeps its own entry.
  auto beta = *credential_entry("Vorn-Suite-Beta");
  EXPECT_FALSE(*load_credential(backend, beta));

  const char* unreadable[] = {
      R"({"serverUrl":"https://q.example","token":""})",                       // invalid token
      R"({"serverUrl":"https://q.example"})",                                  // missing key
      R"({"serverUrl":"https://q.example","token":"a","token":"b"})",          // key given twice
      R"({"serverUrl":"https://q.example","token":"a","deviceId":5})",         // wrong type
      R"(["https://q.example","a"])",
      "not json",
  };
  for (const char* text : unreadable) {
    backend.secrets[kTarget] = text;
    auto r = load_credential(backend, entry);
    ASSERT_TRUE(r.ok()) << text;
    EXPECT_FALSE(*r) << text;
    EXPECT_EQ(backend.secrets[kTarget], text) << "the entry is left as it was";
  }
}

TEST_F(CredentialCommandsTest, SetGetDeleteRoundTrip) {
  EXPECT_EQ(call("quillan_credential_get").outcome.value, Json());
  // An extra key is accepted and not stored; a missing device id comes back as null.
  EXPECT_EQ(set({{"serverUrl", "https://q.example"}, {"token", "t1"}, {"extra", 1}}), Json());
  EXPECT_EQ(backend_->secrets[kTarget], R"({"serverUrl":"https://q.example","token":"t1","deviceId":null})");
  auto got = call("quillan_credential_get").outcome;
  ASSERT_TRUE(got.ok) << got.error;
  EXPECT_EQ(got.value, (Json{{"serverUrl", "https://q.example"}, {"token", "t1"}, {"deviceId", nullptr}}));

  EXPECT_EQ(set({{"serverUrl", "https://q.example"}, {"token", "t2"}, {"deviceId", "d"}}), Json());
  EXPECT_EQ(call("quillan_credential_get").outcome.value["token"], "t2");

  for (int i = 0; i < 2; ++i) {
    auto del = call("quillan_credential_delete").outcome;
    EXPECT_TRUE(del.ok);
    EXPECT_EQ(del.value, Json());
  }
  EXPECT_EQ(call("quillan_credential_get").outcome.value, Json());
}

TEST_F(CredentialCommandsTest, RefusalsLeaveTheStoredCredentialInPlace) {
  ASSERT_EQ(set({{"serverUrl", "https://q.example"}, {"token", "keep"}}), Json());
  const std::string kept = backend_->secrets[kTarget];
  const int writes = backend_->writes;

  EXPECT_EQ(set_error({{"serverUrl", "HTTPS://q.example"}, {"token", "x"}}), "CREDENTIAL_INVALID");
  EXPECT_EQ(set_error({{"serverUrl", "http://q.example"}, {"token", "x"}}), "CREDENTIAL_INVALID");
  EXPECT_EQ(backend_->writes, writes) << "an invalid credential never reaches the store";
  // Valid by its fields but too long for the store's secret (1280 UTF-16 units of JSON): refused as
  // invalid, since trying again cannot help; also when the length comes from characters outside
  // the basic plane, which take two units each.
  EXPECT_EQ(set_error({{"serverUrl", "https://q.example"}, {"token", std::string(3000, 'x')}}), "CREDENTIAL_INVALID");
  std::string astral;
  for (int i = 0; i < 620; ++i) astral += "\xF0\x9F\x8E\xB5";  // 2480 bytes, 1240 units
  EXPECT_EQ(set_error({{"serverUrl", "https://q.example"}, {"token", astral}}), "CREDENTIAL_INVALID");
  EXPECT_EQ(backend_->secrets[kTarget], kept);

  auto missing = call("quillan_credential_set", Json::object()).outcome;
  EXPECT_EQ(missing.error,
            "invalid args `credential` for command `quillan_credential_set`: command quillan_credential_set missing "
            "required key credential");
  auto wrong = call("quillan_credential_set", {{"credential", {{"serverUrl", "https://q"}, {"token", 5}}}}).outcome;
  EXPECT_EQ(wrong.error.rfind("invalid args `credential` for command `quillan_credential_set`: ", 0), 0u) << wrong.error;
  EXPECT_EQ(backend_->secrets[kTarget], kept);
}

TEST_F(CredentialCommandsTest, AStoreThatCannotBeReachedAnswersUnavailable) {
  backend_->unreachable = true;
  for (const auto& [name, args] : std::vector<std::pair<std::string, Json>>{
           {"quillan_credential_get", Json::object()},
           {"quillan_credential_set", {{"credential", {{"serverUrl", "https://q"}, {"token", "t"}}}}},
           {"quillan_credential_delete", Json::object()}}) {
    auto a = call(name, args).outcome;
    EXPECT_FALSE(a.ok) << name;
    EXPECT_EQ(a.error, "CREDENTIAL_STORE_UNAVAILABLE") << name;
  }
  backend_->unreachable = false;
  backend_->throws = true;
  EXPECT_EQ(call("quillan_credential_get").outcome.error, "CREDENTIAL_STORE_UNAVAILABLE");
}

// A secret service that never answers (a bus that accepts the connection and stays silent, as a
// keyring prompt nobody answers would) holds no thread past the time-out: every call fails in time.
TEST(SecretServiceBackendTest, ACallThatGetsNoAnswerFailsAtItsTimeOut) {
  test_support::TempDir dir("vorn-silent-bus");
  const std::string socket_path = (dir.path() / "bus").string();
  int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", socket_path.c_str());
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(listener, 8), 0);
  const char* old = ::getenv("DBUS_SESSION_BUS_ADDRESS");
  std::optional<std::string> saved = old ? std::optional<std::string>(old) : std::nullopt;
  ::setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + socket_path).c_str(), 1);

  auto backend = make_secret_service_backend(std::chrono::milliseconds(300));
  CredentialEntry entry{"Vorn Suite Quillan", "paired-device", "paired-device.Vorn Suite Quillan", "test"};
  auto t0 = std::chrono::steady_clock::now();
  auto read = backend->read(entry);
  auto wrote = backend->write(entry, "secret");
  auto removed = backend->remove(entry);
  auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_FALSE(read.ok());
  EXPECT_FALSE(wrote.ok());
  EXPECT_FALSE(removed.ok());
  EXPECT_LT(took, std::chrono::seconds(3));
  if (!read.ok()) EXPECT_EQ(read.error(), "the secret service did not answer in time");

  if (saved) ::setenv("DBUS_SESSION_BUS_ADDRESS", saved->c_str(), 1);
  else ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
  ::close(listener);  // the calls' own threads end when the bus goes away
}
