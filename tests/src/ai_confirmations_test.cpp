// App confirmations: open, consume and cancel against the AI connection's state with a set clock.
#include "ai_confirmations.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <set>

namespace vorn {

using host::Json;

namespace {

// Fixed start time in milliseconds. Expiry checks add 600000 to it, giving 1'800'000'600'000.
constexpr std::uint64_t kNow = 1'800'000'000'000;

// Fixture with a paired connection state whose time moves only when a test stores a new value in
// now. Tests open a confirmation for a request, change the time, device, generation or request,
// and then check which code consuming it returns.
class Confirmations : public ::testing::Test {
 protected:
  std::shared_ptr<std::atomic<std::uint64_t>> now = std::make_shared<std::atomic<std::uint64_t>>(kNow);
  std::unique_ptr<AiConnectionState> state;

  void SetUp() override {
    AiConnectionSettings s;
    s.relay_base_url = "https://relay.test";
    // The lambda holds its own shared pointer to the same atomic, so a later now->store is seen by
    // the state at once.
    s.clock = [clock = now]() -> host::Result<std::uint64_t> { return clock->load(); };
    state = std::make_unique<AiConnectionState>(std::move(s));
    pair("dev-1");
  }

  // Replaces the paired device and leaves the generation alone, which lets a test change one
  // without the other.
  void pair(const std::string& id) { state->device.value = PairedDevice{id, "token"}; }

  // The standard sidecar request. Calling it twice gives equal requests, so one call can open a
  // confirmation and another can consume it.
  static Json jobs(Json body = Json{{"files", {"a.wav"}}, {"format", "mp3"}}) {
    return Json{{"method", "POST"}, {"path", "/jobs"}, {"mediaType", "audio"}, {"key", "k1"}, {"body", std::move(body)}};
  }
  static Json watchdog(const std::string& service = "apply-run") {
    return Json{{"method", "POST"}, {"path", "/service/" + service}, {"mediaType", "watchdog"}, {"body", {{"id", 1}}}};
  }

  // A refused open is recorded as a test failure and gives an empty id, so the test carries on
  // instead of throwing on a missing value.
  std::string open(const Json& request) {
    auto r = ai_connection_confirmation_open(*state, request);
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error());
    return r.ok() ? (*r)["id"].get<std::string>() : std::string();
  }
  // Reads the generation at the moment of the call, so it always matches the current one. A test
  // of an outdated generation has to call consume_app_confirmation itself.
  std::string consume(const std::string& id, const Json& request) {
    auto r = consume_app_confirmation(*state, id, request, state->generation.load());
    return r.ok() ? "ok" : r.error();
  }
};

// Reduces a result of any value type to one string, so success and each error code can be compared
// the same way.
template <class T>
std::string code_of(const host::Result<T>& r) {
  return r.ok() ? "ok" : r.error();
}

TEST_F(Confirmations, OpenAnswersAnIdAndItsExpiry) {
  auto opened = ai_connection_confirmation_open(*state, jobs());
  ASSERT_TRUE(opened.ok()) << opened.error();
  const std::string id = (*opened)["id"].get<std::string>();
  // The id is 32 lower-case hexadecimal digits, which is 16 bytes written as text.
  EXPECT_EQ(id.size(), 32u);
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ((*opened)["expires"], kNow + 600000);
  EXPECT_NE(open(watchdog()), id);
}

TEST_F(Confirmations, OpenRefusals) {
  struct Case {
    const char* name;
    Json request;
    const char* code;
  };
  Json no_media = jobs();
  no_media.erase("mediaType");
  Json no_method = jobs();
  no_method.erase("method");
  // Two kinds of refusal: a well-formed request that needs no confirmation, and one whose required
  // fields are missing or of the wrong type. The method match is case-sensitive, so "post" falls
  // in the first group.
  const Case cases[] = {
      {"GET", Json{{"method", "GET"}, {"path", "/jobs"}, {"mediaType", "audio"}}, "CONFIRMATION_NOT_REQUIRED"},
      {"lower-case post", Json{{"method", "post"}, {"path", "/jobs"}, {"mediaType", "audio"}}, "CONFIRMATION_NOT_REQUIRED"},
      {"preview", Json{{"method", "POST"}, {"path", "/jobs/preview"}, {"mediaType", "audio"}}, "CONFIRMATION_NOT_REQUIRED"},
      {"prepare", watchdog("prepare-run"), "CONFIRMATION_NOT_REQUIRED"},
      {"apply- alone", Json{{"method", "POST"}, {"path", "/service/apply"}, {"mediaType", "x"}}, "CONFIRMATION_NOT_REQUIRED"},
      {"no media type", no_media, "INVALID_REQUEST"},
      {"no method", no_method, "INVALID_REQUEST"},
      {"path not a text", Json{{"method", "POST"}, {"path", 5}, {"mediaType", "audio"}}, "INVALID_REQUEST"},
      {"not an object", Json::array(), "INVALID_REQUEST"},
  };
  for (const auto& c : cases) EXPECT_EQ(code_of(ai_connection_confirmation_open(*state, c.request)), c.code) << c.name;
  // The prefix with its hyphen is enough, even with nothing after it; "/service/apply" without the
  // hyphen was refused above.
  EXPECT_EQ(code_of(ai_connection_confirmation_open(
                *state, Json{{"method", "POST"}, {"path", "/service/apply-"}, {"mediaType", "cleanup"}})),
            "ok");
  // The request is valid, so the missing device is the only possible reason for the refusal.
  state->device.value.reset();
  EXPECT_EQ(code_of(ai_connection_confirmation_open(*state, jobs())), "AI_NOT_CONNECTED");
}

TEST_F(Confirmations, TheScopeIgnoresKeyOrderAndWhitespaceButNotValues) {
  const std::string id = open(jobs());
  // Besides the new order and spacing, key changes from "k1" to "other" and humanConfirmed is
  // added. Consuming still succeeds, so neither field is part of the scope.
  Json reordered = Json::parse(
      "{ \"body\" : {\"format\":\"mp3\",   \"files\":[ \"a.wav\" ]}, \"mediaType\":\"audio\",\n"
      "  \"path\":\"/jobs\", \"method\":\"POST\", \"key\":\"other\", \"humanConfirmed\": true }");
  EXPECT_EQ(consume(id, reordered), "ok");
  EXPECT_EQ(consume(id, reordered), "CONFIRMATION_INVALID_OR_USED");  // single use

  Json no_body = Json{{"method", "POST"}, {"path", "/jobs"}, {"mediaType", "audio"}};
  Json null_body = no_body;
  null_body["body"] = nullptr;
  // A request without a body and one with a null body give the same digest, so either can stand
  // for the other.
  EXPECT_EQ(*confirmation_scope_digest(no_body), *confirmation_scope_digest(null_body));

  struct Change {
    const char* name;
    Json request;
  };
  Json other_media = jobs();
  other_media["mediaType"] = "video";
  // Each entry differs from jobs() in one scoped field: body, path or media type.
  const Change changes[] = {
      {"body value", jobs(Json{{"files", {"a.wav"}}, {"format", "flac"}})},
      {"path", Json{{"method", "POST"}, {"path", "/service/apply-run"}, {"mediaType", "audio"}, {"body", jobs()["body"]}}},
      {"media type", other_media},
  };
  for (const auto& c : changes) {
    // Every round needs a fresh id because a scope mismatch uses the confirmation up; the correct
    // request is then refused as well.
    const std::string changed = open(jobs());
    EXPECT_EQ(consume(changed, c.request), "CONFIRMATION_SCOPE_CHANGED") << c.name;
    EXPECT_EQ(consume(changed, jobs()), "CONFIRMATION_INVALID_OR_USED") << c.name;
  }
}

TEST_F(Confirmations, ExpiryIsExactAndOnlyFourLive) {
  const std::string early = open(jobs());
  // One millisecond before the expiry still succeeds. At exactly kNow + 600000 the confirmation
  // has expired, so the limit itself is excluded.
  now->store(kNow + 600000 - 1);
  EXPECT_EQ(consume(early, jobs()), "ok");

  now->store(kNow);
  const std::string late = open(jobs());
  now->store(kNow + 600000);
  EXPECT_EQ(consume(late, jobs()), "CONFIRMATION_EXPIRED");
  // The expired attempt removed the entry, so a second try finds an unknown id rather than
  // reporting expiry again.
  EXPECT_EQ(consume(late, jobs()), "CONFIRMATION_INVALID_OR_USED");

  now->store(kNow);
  std::set<std::string> ids;
  for (int i = 0; i < 4; ++i) ids.insert(open(jobs()));
  EXPECT_EQ(ids.size(), 4u);
  EXPECT_EQ(code_of(ai_connection_confirmation_open(*state, jobs())), "TOO_MANY_CONFIRMATIONS");
  now->store(kNow + 600000);  // all four expire together; the next open prunes them
  EXPECT_EQ(code_of(ai_connection_confirmation_open(*state, jobs())), "ok");
  // Four expired entries were pruned and one was added, so exactly one remains.
  EXPECT_EQ(state->confirmations.value.size(), 1u);
}

TEST_F(Confirmations, ConsumeBelongsToTheConnectionThatOpened) {
  // The consume command takes Watchdog requests only; a sidecar request's confirmation stays usable.
  const std::string audio = open(jobs());
  EXPECT_EQ(code_of(ai_connection_confirmation_consume(*state, audio, jobs())), "CONFIRMATION_CONSUMED_BY_SIGNER");
  // Even a request that isn't an object gets this refusal, and the confirmation survives both
  // attempts.
  EXPECT_EQ(code_of(ai_connection_confirmation_consume(*state, audio, Json("x"))), "CONFIRMATION_CONSUMED_BY_SIGNER");
  EXPECT_EQ(consume(audio, jobs()), "ok");

  const std::string dog = open(watchdog());
  EXPECT_EQ(code_of(ai_connection_confirmation_consume(*state, dog, watchdog())), "ok");
  EXPECT_EQ(code_of(ai_connection_confirmation_consume(*state, dog, watchdog())), "CONFIRMATION_INVALID_OR_USED");

  // A generation captured before a reset cancels and removes the confirmation.
  const std::string stale = open(jobs());
  const std::uint64_t before = state->generation.load();
  // Raises the generation by hand, without a reset, so the device stays paired and the map keeps
  // its entry until the consume call removes it.
  state->generation.fetch_add(1);
  EXPECT_EQ(code_of(consume_app_confirmation(*state, stale, jobs(), before)), "AI_CONNECTION_CANCELLED");
  EXPECT_TRUE(state->confirmations.value.empty());

  // A disconnect empties the map: the old id is unknown after pairing again.
  const std::string old = open(jobs());
  ASSERT_TRUE(reset_connection(*state).ok());
  // With no device paired, the connection error is reported before the id is judged.
  EXPECT_EQ(consume(old, jobs()), "AI_NOT_CONNECTED");
  pair("dev-2");
  EXPECT_EQ(consume(old, jobs()), "CONFIRMATION_INVALID_OR_USED");

  // Opened for one device, consumed while another is paired under the same generation.
  const std::string first = open(jobs());
  pair("dev-3");
  EXPECT_EQ(consume(first, jobs()), "CONFIRMATION_WRONG_DEVICE");

  // Cancelling an unknown id succeeds, so a caller may cancel twice or after use without handling
  // an error.
  EXPECT_EQ(code_of(ai_connection_confirmation_cancel(*state, "never-opened")), "ok");
  const std::string cancelled = open(jobs());
  ASSERT_TRUE(ai_connection_confirmation_cancel(*state, cancelled).ok());
  EXPECT_EQ(consume(cancelled, jobs()), "CONFIRMATION_INVALID_OR_USED");
}

TEST_F(Confirmations, ABrokenLockFailsOpenConsumeAndCancel) {
  const std::string id = open(jobs());
  // The exception unwinds while held still owns the lock, which leaves the mutex marked as broken.
  // From then on open, consume and cancel must each return an error instead of working on state
  // that may be half changed.
  try {
    auto held = state->confirmations.mutex.acquire(kAiConnectionFailed);
    throw std::runtime_error("holder failed");
  } catch (const std::runtime_error&) {
  }
  EXPECT_EQ(code_of(ai_connection_confirmation_open(*state, jobs())), "AI_CONNECTION_FAILED");
  EXPECT_EQ(consume(id, jobs()), "AI_CONNECTION_FAILED");
  EXPECT_EQ(code_of(ai_connection_confirmation_cancel(*state, id)), "AI_CONNECTION_FAILED");
}

}  // namespace

}  // namespace vorn
