// The dispatcher: selection by exact name, argument decoding and its failure texts, and where each
// command runs.
#include "commands.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>

using host::App;
using host::Json;
using host::Outcome;
using host::Payload;
using host::Responder;

namespace {

// What the fake operations saw: which one ran, its decoded arguments, and on which thread.
struct Seen {
  // Name the fake passes to record(); each fake uses the command's own name, so a test can compare
  // it with the name it dispatched.
  std::string op;
  // JSON array of the decoded arguments in parameter order, empty for an operation that takes
  // none. An absent optional is stored as null.
  Json args;
  // Thread the operation itself ran on, kept apart from the thread that delivered the answer
  // (Call::answer_thread).
  std::thread::id thread;
};
// Guards g_seen: operations of async commands record from another thread than the test's.
std::mutex g_mu;
// Global because the fakes are free-standing lambdas without access to the fixture. It outlives
// each test, so the Dispatcher constructor empties it.
std::vector<Seen> g_seen;

// Called first in each fake, before the call is answered. The answer wakes the waiting test, which
// reads seen() right away; recording after it would race with that read.
void record(std::string op, Json args) {
  std::lock_guard lock(g_mu);
  // The thread id is taken here, inside the operation, so it tells where the operation runs and
  // not where it was dispatched from.
  g_seen.push_back({std::move(op), std::move(args), std::this_thread::get_id()});
}

// Turns none into null and keeps a present empty string as "", so a test can tell a missing lease
// from an empty one.
Json opt(const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); }

// Builds a full set of fakes that record and then answer at once. Operations that return a
// SyncAnswer leave the delivery to the dispatcher, while those that are handed a Responder answer
// through it. Three fail on purpose (watchdog_bridge_start, ai_connection_review,
// ai_connection_confirmation_consume), so that error texts are covered along both ways.
CommandOperations fake_operations() {
  CommandOperations o;
  o.preset_library = [](App&, Json request, Responder r) {
    record("preset_library", {request});
    r.resolve("preset data");
  };
  // The comma operator sequences its operands from left to right, so the record is still made
  // before the answer.
  o.quillan_credential_get = [](Responder r) { record("quillan_credential_get", Json::array()), r.resolve(nullptr); };
  o.quillan_credential_set = [](QuillanCredentialArg c, Responder r) {
    // Stores the three decoded fields, not the raw object, so an extra key in the payload cannot
    // show up in the recorded arguments.
    record("quillan_credential_set", {c.serverUrl, c.token, opt(c.deviceId)});
    r.resolve(nullptr);
  };
  o.quillan_credential_delete = [](Responder r) { record("quillan_credential_delete", Json::array()), r.resolve(nullptr); };
  o.explorer_convert_drain_requests = [](ExplorerConvertState&, App&) -> SyncAnswer {
    record("explorer_convert_drain_requests", Json::array());
    return Json::array();
  };
  o.explorer_convert_ack_request = [](std::string id, ExplorerConvertState&, App&) -> SyncAnswer {
    record("explorer_convert_ack_request", {id});
    return Json(nullptr);
  };
  o.explorer_convert_registration_status = [](App&) -> SyncAnswer {
    record("explorer_convert_registration_status", Json::array());
    return Json{{"supported", false}};
  };
  o.explorer_convert_set_registration = [](bool a, bool b, App&) -> SyncAnswer {
    record("explorer_convert_set_registration", {a, b});
    return Json{{"supported", false}};
  };
  o.watchdog_bridge_start = [](App&, WatchdogBridgeState&) -> SyncAnswer {
    record("watchdog_bridge_start", Json::array());
    // A returned error has to reach the caller as a failed Outcome with this exact text, although
    // the operation did run and was recorded.
    return host::make_error("Bridge lock failed");
  };
  o.watchdog_bridge_stop = [](WatchdogBridgeState&, std::optional<std::string> lease) -> SyncAnswer {
    record("watchdog_bridge_stop", {opt(lease)});
    return Json(nullptr);
  };
  o.watchdog_bridge_reply = [](WatchdogBridgeState&, std::string id, Json body) -> SyncAnswer {
    record("watchdog_bridge_reply", {id, body});
    return Json(nullptr);
  };
  o.ai_connection_info = [](AiConnectionState&) -> SyncAnswer {
    record("ai_connection_info", Json::array());
    return Json{{"configured", true}};
  };
  o.ai_connection_review = [](AiConnectionState&, std::string code, Responder r) {
    record("ai_connection_review", {code});
    // The failing counterpart on the responder way: reject() must come out as ok == false with
    // this text as the error.
    r.reject("PAIRING_INVALID");
  };
  o.ai_connection_approve = [](AiConnectionState&, Responder r) { record("ai_connection_approve", Json::array()), r.resolve(nullptr); };
  o.ai_connection_disconnect = [](AiConnectionState&, Responder r) {
    record("ai_connection_disconnect", Json::array()), r.resolve(nullptr);
  };
  o.ai_connection_poll = [](AiConnectionState&, Responder r) { record("ai_connection_poll", Json::array()), r.resolve(Json::object()); };
  o.ai_connection_reply = [](AiConnectionState&, std::string id, Json result, Responder r) {
    record("ai_connection_reply", {id, result});
    r.resolve(nullptr);
  };
  o.ai_connection_api = [](App&, AiConnectionState&, Json request, std::optional<std::uint64_t> expires, Responder r) {
    // Expires 0 is recorded as 0 and a missing one as null; testing the number itself instead of
    // the optional would merge the two.
    record("ai_connection_api", {request, expires ? Json(*expires) : Json(nullptr)});
    r.resolve(Json{{"status", 200}});
  };
  o.ai_connection_confirmation_open = [](AiConnectionState&, Json request) -> SyncAnswer {
    record("ai_connection_confirmation_open", {request});
    return Json{{"expires", 1}, {"id", "00"}};
  };
  o.ai_connection_confirmation_consume = [](AiConnectionState&, std::string id, Json request) -> SyncAnswer {
    record("ai_connection_confirmation_consume", {id, request});
    return host::make_error("CONFIRMATION_CONSUMED_BY_SIGNER");
  };
  o.ai_connection_confirmation_cancel = [](AiConnectionState&, std::string id) -> SyncAnswer {
    record("ai_connection_confirmation_cancel", {id});
    return Json(nullptr);
  };
  return o;
}

// The list a new command must join. EveryCommandReachesItsOwnOperationWithItsArguments compares
// its length, 21, with the number of its cases, so a name added here without a case fails there.
const char* const kAllNames[] = {
    "preset_library", "quillan_credential_get", "quillan_credential_set", "quillan_credential_delete",
    "explorer_convert_drain_requests", "explorer_convert_ack_request", "explorer_convert_registration_status",
    "explorer_convert_set_registration", "watchdog_bridge_start", "watchdog_bridge_stop", "watchdog_bridge_reply",
    "ai_connection_info", "ai_connection_review", "ai_connection_approve", "ai_connection_disconnect",
    "ai_connection_poll", "ai_connection_reply", "ai_connection_api", "ai_connection_confirmation_open",
    "ai_connection_confirmation_consume", "ai_connection_confirmation_cancel",
};

// One call through the dispatcher with a capturing responder.
struct Call {
  // What the dispatcher returned. When it is false nobody waited for an answer, and the answer
  // fields below keep their defaults.
  bool handled = false;
  bool answered_inside = false;  // answered before dispatch returned
  // Thread on which the responder's callback ran; a default id, equal to no running thread, if no
  // answer came.
  std::thread::id answer_thread;
  Outcome outcome;
  // False when no answer came within the five seconds dispatch() waits, which keeps a lost answer
  // apart from a failed one.
  bool answered = false;
};

// Fixture that sends one call through dispatch_command_with and gathers everything observable
// about it in a Call. It registers the three state types the operations take by reference, so the
// tests need no real back end.
class Dispatcher : public ::testing::Test {
 protected:
  Dispatcher() {
    builder_.manage(std::make_shared<ExplorerConvertState>());
    builder_.manage(std::make_shared<WatchdogBridgeState>());
    builder_.manage(std::make_shared<AiConnectionState>());
    // Drops what an earlier test in the same process recorded; tests that check for an empty list
    // or a total count depend on it.
    std::lock_guard lock(g_mu);
    g_seen.clear();
  }

  // Sends the call and blocks until it is answered or five seconds pass, so callers can inspect
  // sync and async commands in the same way. Pass other operations to replace the fakes for a
  // single call.
  Call dispatch(const std::string& name, Payload payload, const CommandOperations& ops = fake_operations()) {
    // Shared with the callback, not a local: if the wait times out, this function returns while a
    // task may still answer, and that late answer needs a living mutex and condition variable.
    auto state = std::make_shared<Shared>();
    host::CommandCall call;
    call.name = name;
    call.payload = std::move(payload);
    call.app = &builder_.app();
    call.window = call.webview = "main";
    // The outcome, the thread and the flag are set under one lock, so a waiter that sees done also
    // sees the other two complete.
    call.responder = Responder([state](Outcome o) {
      std::lock_guard lock(state->m);
      state->outcome = std::move(o);
      state->thread = std::this_thread::get_id();
      state->done = true;
      state->cv.notify_all();
    });
    Call result;
    result.handled = dispatch_command_with(call, ops);
    {
      // Sampled right after the dispatcher returns. A quick async task may already have answered
      // by then, so true alone does not prove that a command is sync; the thread ids settle that.
      std::lock_guard lock(state->m);
      result.answered_inside = state->done;
    }
    // An unselected command gets no answer here, so waiting would cost the full five seconds for
    // each unknown name.
    if (!result.handled) return result;
    std::unique_lock lock(state->m);
    // The predicate is tested before any sleep, so an answer that came inside dispatch is not
    // missed, and a spurious wake-up does not end the wait early. At the timeout it returns false.
    result.answered = state->cv.wait_for(lock, std::chrono::seconds(5), [&] { return state->done; });
    result.outcome = state->outcome;
    result.answer_thread = state->thread;
    return result;
  }

  // Returns a copy made under the lock, so the caller can read it while a task is still recording.
  // Callers that use back() need at least one recorded operation, which they get by checking that
  // the call succeeded or by dispatching one that runs.
  std::vector<Seen> seen() {
    std::lock_guard lock(g_mu);
    return g_seen;
  }

  // Meeting point between the waiting test and the answering thread; m guards the three plain
  // fields.
  struct Shared {
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    Outcome outcome;
    std::thread::id thread;
  };
  // Owns the app whose address goes into each call. It is built anew for each test, so no managed
  // state carries over.
  host::Builder builder_;
};

// A payload that is not JSON. Its three values do not matter, just the fact that a key cannot be
// looked up in it.
Payload bytes() { return std::vector<std::uint8_t>{1, 2, 3}; }

}  // namespace

TEST_F(Dispatcher, OnlyAnExactNameOfABuiltCommandIsSelected) {
  // Near misses that a loose comparison would let through: another case, a space on either side, a
  // bare prefix, one changed letter, a plugin name, the empty name and a name that is one letter
  // short.
  for (const char* name : {"Preset_library", "preset_library ", " preset_library", "preset", "AI_CONNECTION_INFO",
                           "ai_connection_inf0", "plugin:log|log", "", "explorer_convert_registration_statu"}) {
    Call c = dispatch(name, Json::object());
    EXPECT_FALSE(c.handled) << name;
    // An unselected call must also stay unanswered, since its responder is still the caller's to
    // use; answering here as well would give two answers.
    EXPECT_FALSE(c.answered_inside) << name;
  }
  EXPECT_TRUE(seen().empty());
  // A command whose feature is not built answers like an unknown one.
  Call c = dispatch("ai_connection_info", Json::object(), CommandOperations{});
  // The name is exact this time; what differs is that CommandOperations{} holds no operation for
  // it.
  EXPECT_FALSE(c.handled);
  EXPECT_FALSE(c.answered_inside);
}

TEST_F(Dispatcher, EveryCommandReachesItsOwnOperationWithItsArguments) {
  // Sent nested inside the payload and expected back unchanged, which shows that a free-form
  // argument is passed on without being decoded further.
  const Json request = {{"method", "POST"}, {"path", "/jobs"}, {"mediaType", "audio"}};
  struct Case {
    const char* name;
    Json payload;
    // Expected Seen::args, in the order of the operation's parameters and not of the payload's
    // keys.
    Json args;
    // Expected answer as ok, value, error. A failure carries a null value and a success an empty
    // error text.
    Outcome answer;
  };
  // Two payloads carry a key the command does not know (other in the credential, extra beside
  // requestId), and both calls succeed: unknown keys are ignored, not refused.
  const Case cases[] = {
      {"preset_library", {{"request", nullptr}}, {nullptr}, {true, "preset data", ""}},
      {"quillan_credential_get", Json::object(), Json::array(), {true, nullptr, ""}},
      {"quillan_credential_set", {{"credential", {{"serverUrl", "https://a"}, {"token", "t"}, {"other", 1}}}},
       {"https://a", "t", nullptr}, {true, nullptr, ""}},
      {"quillan_credential_delete", Json::object(), Json::array(), {true, nullptr, ""}},
      {"explorer_convert_drain_requests", Json::object(), Json::array(), {true, Json::array(), ""}},
      {"explorer_convert_ack_request", {{"requestId", "r-1"}, {"extra", true}}, {"r-1"}, {true, nullptr, ""}},
      {"explorer_convert_registration_status", Json::object(), Json::array(), {true, {{"supported", false}}, ""}},
      {"explorer_convert_set_registration", {{"convertEnabled", true}, {"catalogEnabled", false}}, {true, false},
       {true, {{"supported", false}}, ""}},
      {"watchdog_bridge_start", Json::object(), Json::array(), {false, nullptr, "Bridge lock failed"}},
      {"watchdog_bridge_stop", {{"lease", "L1"}}, {"L1"}, {true, nullptr, ""}},
      {"watchdog_bridge_reply", {{"id", "7"}, {"body", {1, 2}}}, {"7", {1, 2}}, {true, nullptr, ""}},
      {"ai_connection_info", Json::object(), Json::array(), {true, {{"configured", true}}, ""}},
      {"ai_connection_review", {{"code", "abc"}}, {"abc"}, {false, nullptr, "PAIRING_INVALID"}},
      {"ai_connection_approve", Json::object(), Json::array(), {true, nullptr, ""}},
      {"ai_connection_disconnect", Json::object(), Json::array(), {true, nullptr, ""}},
      {"ai_connection_poll", Json::object(), Json::array(), {true, Json::object(), ""}},
      {"ai_connection_reply", {{"id", "9"}, {"result", "done"}}, {"9", "done"}, {true, nullptr, ""}},
      {"ai_connection_api", {{"request", request}, {"expires", 1700000000000ULL}}, {request, 1700000000000ULL},
       {true, {{"status", 200}}, ""}},
      {"ai_connection_confirmation_open", {{"request", request}}, {request}, {true, {{"expires", 1}, {"id", "00"}}, ""}},
      {"ai_connection_confirmation_consume", {{"id", "c"}, {"request", request}}, {"c", request},
       {false, nullptr, "CONFIRMATION_CONSUMED_BY_SIGNER"}},
      {"ai_connection_confirmation_cancel", {{"id", "c"}}, {"c"}, {true, nullptr, ""}},
  };
  // Compares lengths alone; that a case reaches the right operation is checked for each one in the
  // loop.
  ASSERT_EQ(std::size(cases), std::size(kAllNames));
  for (const auto& c : cases) {
    {
      // Emptied before each case, so that a size of one below means this very call ran exactly one
      // operation.
      std::lock_guard lock(g_mu);
      g_seen.clear();
    }
    Call r = dispatch(c.name, c.payload);
    ASSERT_TRUE(r.handled) << c.name;
    ASSERT_TRUE(r.answered) << c.name;
    auto s = seen();
    ASSERT_EQ(s.size(), 1u) << c.name;
    // Catches a command wired to its neighbour's operation, which the answer alone would not show,
    // since many of the fakes resolve with null.
    EXPECT_EQ(s[0].op, c.name);
    EXPECT_EQ(s[0].args, c.args) << c.name;
    EXPECT_EQ(r.outcome.ok, c.answer.ok) << c.name;
    EXPECT_EQ(r.outcome.value, c.answer.value) << c.name;
    EXPECT_EQ(r.outcome.error, c.answer.error) << c.name;
  }
}

// Arguments are decoded in parameter order and the first refusal is the answer. A refused call is
// still handled, because the name was selected, but its operation must not run.
TEST_F(Dispatcher, RefusedArgumentsFailWithTheFirstRefusalAndRunNothing) {
  // Common ending of the failures for a bytes payload, appended to the text that names the command
  // and the key.
  const std::string bytes_reason = " but the IPC call used a bytes payload";
  struct Case {
    const char* name;
    Payload payload;
    std::string failure;
  };
  // Some payloads are wrong twice, to pin the order: with both switches set to 1 convertEnabled is
  // named, and an expires of -1 without a request reports the missing request. For expires the
  // number's written form counts: 1e3 is a whole value but parses as floating point 1000.0 and is
  // refused, and 18446744073709551616, one past the largest u64, becomes a float too. A credential
  // may be an object or an array, and the array needs all three elements.
  const Case cases[] = {
      {"explorer_convert_ack_request", bytes(),
       "invalid args `requestId` for command `explorer_convert_ack_request`: command explorer_convert_ack_request "
       "expected a value for key requestId" + bytes_reason},
      {"explorer_convert_ack_request", Json{{"RequestId", "x"}},
       "invalid args `requestId` for command `explorer_convert_ack_request`: command explorer_convert_ack_request "
       "missing required key requestId"},
      {"explorer_convert_ack_request", Json::array({"x"}),
       "invalid args `requestId` for command `explorer_convert_ack_request`: command explorer_convert_ack_request "
       "missing required key requestId"},
      {"explorer_convert_ack_request", Json{{"requestId", nullptr}},
       "invalid args `requestId` for command `explorer_convert_ack_request`: invalid type: null, expected a string"},
      {"explorer_convert_set_registration", Json{{"convertEnabled", "true"}, {"catalogEnabled", true}},
       "invalid args `convertEnabled` for command `explorer_convert_set_registration`: invalid type: string "
       "\"true\", expected a boolean"},
      {"explorer_convert_set_registration", Json{{"convertEnabled", true}},
       "invalid args `catalogEnabled` for command `explorer_convert_set_registration`: command "
       "explorer_convert_set_registration missing required key catalogEnabled"},
      {"explorer_convert_set_registration", Json{{"convertEnabled", 1}, {"catalogEnabled", 1}},
       "invalid args `convertEnabled` for command `explorer_convert_set_registration`: invalid type: integer `1`, "
       "expected a boolean"},
      {"watchdog_bridge_stop", Json{{"lease", 5}},
       "invalid args `lease` for command `watchdog_bridge_stop`: invalid type: integer `5`, expected a string"},
      {"watchdog_bridge_stop", bytes(),
       "invalid args `lease` for command `watchdog_bridge_stop`: command watchdog_bridge_stop expected a value for "
       "key lease" + bytes_reason},
      {"watchdog_bridge_reply", Json{{"id", "1"}},
       "invalid args `body` for command `watchdog_bridge_reply`: command watchdog_bridge_reply missing required key "
       "body"},
      {"watchdog_bridge_reply", Json{{"id", Json::array()}},
       "invalid args `id` for command `watchdog_bridge_reply`: invalid type: sequence, expected a string"},
      {"ai_connection_confirmation_cancel", Json{{"id", Json{{"a", 1}}}},
       "invalid args `id` for command `ai_connection_confirmation_cancel`: invalid type: map, expected a string"},
      {"ai_connection_confirmation_consume", Json{{"id", false}},
       "invalid args `id` for command `ai_connection_confirmation_consume`: invalid type: boolean `false`, expected "
       "a string"},
      {"ai_connection_api", Json{{"request", Json::object()}, {"expires", -1}},
       "invalid args `expires` for command `ai_connection_api`: invalid value: integer `-1`, expected u64"},
      {"ai_connection_api", Json{{"request", Json::object()}, {"expires", 1.5}},
       "invalid args `expires` for command `ai_connection_api`: invalid type: floating point `1.5`, expected u64"},
      {"ai_connection_api", Json{{"request", Json::object()}, {"expires", Json::parse("1e3")}},
       "invalid args `expires` for command `ai_connection_api`: invalid type: floating point `1000.0`, expected u64"},
      {"ai_connection_api", Json{{"request", Json::object()}, {"expires", Json::parse("18446744073709551616")}},
       "invalid args `expires` for command `ai_connection_api`: invalid type: floating point `1.8446744073709552e+19`, "
       "expected u64"},
      {"ai_connection_api", Json{{"expires", -1}},
       "invalid args `request` for command `ai_connection_api`: command ai_connection_api missing required key "
       "request"},
      {"ai_connection_review", Json{{"code", 12}},
       "invalid args `code` for command `ai_connection_review`: invalid type: integer `12`, expected a string"},
      {"ai_connection_reply", bytes(),
       "invalid args `id` for command `ai_connection_reply`: command ai_connection_reply expected a value for key "
       "id" + bytes_reason},
      {"preset_library", Json::object(),
       "invalid args `request` for command `preset_library`: command preset_library missing required key request"},
      {"quillan_credential_set", Json{{"credential", Json{{"token", "t"}}}},
       "invalid args `credential` for command `quillan_credential_set`: missing field `serverUrl`"},
      {"quillan_credential_set", Json{{"credential", Json{{"serverUrl", "u"}, {"token", 3}}}},
       "invalid args `credential` for command `quillan_credential_set`: invalid type: integer `3`, expected a string"},
      {"quillan_credential_set", Json{{"credential", Json{{"serverUrl", "u"}, {"token", "t"}, {"deviceId", 1}}}},
       "invalid args `credential` for command `quillan_credential_set`: invalid type: integer `1`, expected a string"},
      {"quillan_credential_set", Json{{"credential", Json::array({"u", "t"})}},
       "invalid args `credential` for command `quillan_credential_set`: invalid length 2, expected a credential of 3 "
       "elements"},
      {"quillan_credential_set", Json{{"credential", "u"}},
       "invalid args `credential` for command `quillan_credential_set`: invalid type: string \"u\", expected struct "
       "QuillanCredential"},
  };
  for (const auto& c : cases) {
    Call r = dispatch(c.name, c.payload);
    // Handled must be true here: a bad argument is the command's own failure and must not look
    // like an unknown command.
    ASSERT_TRUE(r.handled) << c.name;
    ASSERT_TRUE(r.answered) << c.name;
    EXPECT_FALSE(r.outcome.ok) << c.name;
    EXPECT_EQ(r.outcome.error, c.failure);
  }
  // Checked once after the loop, which is enough because the list started empty and nothing clears
  // it in between.
  EXPECT_TRUE(seen().empty()) << "no operation ran";
}

TEST_F(Dispatcher, OptionalArgumentsTakeAbsenceAndNullAsNone) {
  // Absent and null both decode to none, while an empty lease stays an empty string and is passed
  // on.
  const std::pair<Json, Json> stops[] = {
      {Json::object(), nullptr}, {Json{{"lease", nullptr}}, nullptr}, {Json{{"lease", ""}}, ""}};
  for (const auto& [payload, lease] : stops) {
    Call r = dispatch("watchdog_bridge_stop", payload);
    ASSERT_TRUE(r.outcome.ok) << payload;
    // The last entry belongs to the call just made: it succeeded, so its operation ran and
    // recorded itself before answering.
    EXPECT_EQ(seen().back().args, Json::array({lease})) << payload;
  }
  // The edges of expires: absent, null, 0, which must not be taken for none, and
  // 18446744073709551615, the largest u64, which must arrive without rounding. One more than that
  // is refused in the test above.
  const std::pair<Json, Json> apis[] = {
      {Json{{"request", 1}}, nullptr},
      {Json{{"request", 1}, {"expires", nullptr}}, nullptr},
      {Json{{"request", 1}, {"expires", 0}}, 0},
      {Json::parse(R"({"request":1,"expires":18446744073709551615})"), 18446744073709551615ULL},
  };
  for (const auto& [payload, expires] : apis) {
    Call r = dispatch("ai_connection_api", payload);
    ASSERT_TRUE(r.outcome.ok) << payload;
    EXPECT_EQ(seen().back().args, Json::array({1, expires})) << payload;
  }
  // The credential's array form, with no device id.
  Call r = dispatch("quillan_credential_set", Json{{"credential", Json::array({"u", "t", nullptr})}});
  ASSERT_TRUE(r.outcome.ok);
  // The array form maps by position: server URL, token, device id. The null in third place is
  // required for the length and decodes to none.
  EXPECT_EQ(seen().back().args, Json::array({"u", "t", nullptr}));
}

TEST_F(Dispatcher, CommandsWithoutKeyedArgumentsRunWithAnyPayload) {
  // Commands that look up no key. watchdog_bridge_start takes no argument either, but its fake
  // answers with an error, so it would fail the success check below.
  const char* names[] = {"explorer_convert_drain_requests", "explorer_convert_registration_status",
                         "quillan_credential_get", "quillan_credential_delete", "ai_connection_info",
                         "ai_connection_approve", "ai_connection_disconnect", "ai_connection_poll"};
  // The bytes and the null payload matter most: a command with a required key refuses them, so
  // success here shows that the payload is not looked at.
  const Payload payloads[] = {Json::object(), Json::array({1, 2}), bytes(), Json(nullptr)};
  for (const char* name : names) {
    for (const auto& payload : payloads) {
      Call r = dispatch(name, payload);
      ASSERT_TRUE(r.handled && r.answered) << name;
      EXPECT_TRUE(r.outcome.ok) << name;
    }
  }
  // Eight names times four payloads: 32 operations must have run, one for each call.
  EXPECT_EQ(seen().size(), std::size(names) * std::size(payloads));
}

TEST_F(Dispatcher, SyncCommandsRunOnTheDeliveringThreadAndAsyncOnesInATask) {
  // The test's thread plays the part of the delivering thread, since it calls the dispatcher
  // directly.
  const auto here = std::this_thread::get_id();
  Call sync = dispatch("ai_connection_confirmation_cancel", Json{{"id", "x"}});
  EXPECT_TRUE(sync.answered_inside);
  EXPECT_EQ(seen().back().thread, here);
  // Both the operation and its answer stay on this thread, so a slow sync operation would hold up
  // the thread that delivered the call.
  EXPECT_EQ(sync.answer_thread, here);

  Call async = dispatch("ai_connection_review", Json{{"code", "c"}});
  // Compared by thread and not by answered_inside, which a fast task could also set.
  EXPECT_NE(seen().back().thread, here);
  EXPECT_NE(async.answer_thread, here);
  // A refused argument of an async command is reported from its task as well.
  Call refused = dispatch("ai_connection_review", Json::object());
  EXPECT_FALSE(refused.outcome.ok);
  EXPECT_NE(refused.answer_thread, here);
}

TEST_F(Dispatcher, AnOperationThatThrowsFailsItsCallInsteadOfEndingTheProcess) {
  CommandOperations ops = fake_operations();
  ops.ai_connection_info = [](AiConnectionState&) -> SyncAnswer { throw std::runtime_error("boom"); };
  // Throws without touching its Responder, so the answer the test waits for can come from nowhere
  // but the dispatcher.
  ops.ai_connection_poll = [](AiConnectionState&, Responder) { throw std::runtime_error("bang"); };
  Call sync = dispatch("ai_connection_info", Json::object(), ops);
  EXPECT_FALSE(sync.outcome.ok);
  // The failure text is built from the command's name and the exception's what().
  EXPECT_EQ(sync.outcome.error, "command ai_connection_info failed: boom");
  Call async = dispatch("ai_connection_poll", Json::object(), ops);
  // A task that let the exception escape or dropped the call would show up here as a missing
  // answer.
  ASSERT_TRUE(async.answered);
  EXPECT_EQ(async.outcome.error, "command ai_connection_poll failed: bang");
}
