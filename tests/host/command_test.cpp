// The command table: exact names, typed arguments and their one failure format, where each body
// runs, bodies that throw, and a responder that delivers only its first answer.
#include "host/command.hpp"
#include "host/text.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <stdexcept>
#include <thread>

#include "shell_commands.hpp"

using host::Args;
using host::CommandCall;
using host::CommandTable;
using host::Json;
using host::Outcome;
using host::Payload;
using host::Result;
using host::RunOn;

namespace {

// Collects what one dispatch did. When the name is not handled, or no answer comes within the
// wait, outcome and thread keep their default values.
struct Answer {
  bool handled = false;
  bool answered_inside = false;  // answered before dispatch returned
  Outcome outcome;
  std::thread::id thread;
};

// Sends one call through the table and blocks for its answer. The responder's callback notes the
// thread it runs on, and that is how the tests learn where a body answered.
Answer dispatch(const CommandTable& table, const std::string& name, Payload payload) {
  // The callback holds its own share of the promise, so an answer that arrives after this function
  // has stopped waiting still finds a live object to write to.
  auto promise = std::make_shared<std::promise<std::pair<Outcome, std::thread::id>>>();
  auto future = promise->get_future();
  CommandCall call;
  call.name = name;
  call.payload = std::move(payload);
  // A promise takes one value and throws on a second, so this callback relies on the responder
  // delivering a single answer.
  call.responder = host::Responder([promise](Outcome o) { promise->set_value({std::move(o), std::this_thread::get_id()}); });
  Answer a;
  a.handled = table.dispatch(call);
  // A zero wait only polls. It has to come straight after dispatch, and it proves something only
  // for bodies that answer on the calling thread; a worker may or may not have finished by now.
  a.answered_inside = future.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
  // The tests expect an unhandled call to stay unanswered, so returning here saves the five-second
  // wait for every unknown name.
  if (!a.handled) return a;
  if (future.wait_for(std::chrono::seconds(5)) != std::future_status::ready) return a;
  auto [outcome, thread] = future.get();
  a.outcome = std::move(outcome);
  a.thread = thread;
  return a;
}

// Echoes the decoded value of one key as T.
template <class T>
CommandTable::Body echo(const char* key) {
  // The body keeps the key as a bare pointer, so the text must outlive the table. The string
  // literals passed below do.
  return [key](CommandCall&, const Args& args) -> Result<Json> {
    auto v = args.get<T>(key);
    if (!v) return v.failure();
    // v-> reaches the decoded T, so this branch is compiled only for std::optional targets. An
    // empty optional becomes "none", which keeps an absent or null key distinct from a present
    // empty string: {"lease": ""} comes back as "".
    if constexpr (requires { v->has_value(); }) {
      if (!v->has_value()) return Json("none");
      return Json(**v);
    } else {
      return Json(*v);
    }
  };
}

// The payload kind that has no keys. Looking up an argument in it must fail even when the argument
// is optional, unlike an empty JSON object.
Payload bytes() { return std::vector<std::uint8_t>{1, 2, 3}; }

}  // namespace

TEST(CommandTableTest, OnlyAnExactNameIsSelected) {
  CommandTable t;
  t.add("preset_library", RunOn::EventThread, [](CommandCall&, const Args&) -> Result<Json> { return Json(1); });
  // Near misses: different case, a trailing or leading space, a bare prefix, an empty name and a
  // plugin-style name. None may be trimmed, folded or completed into a match.
  for (const char* name : {"Preset_library", "preset_library ", " preset_library", "preset", "", "plugin:log|log"}) {
    Answer a = dispatch(t, name, Json::object());
    EXPECT_FALSE(a.handled) << name;
    EXPECT_FALSE(a.answered_inside) << name;
  }
  // The exact name still works on the same table, so the refusals above come from the names and
  // not from a broken registration.
  EXPECT_TRUE(dispatch(t, "preset_library", Json::object()).outcome.ok);
}

TEST(CommandTableTest, ArgumentsDecodeByTypeAndRefuseInOneFormat) {
  CommandTable t;
  t.add("text", RunOn::EventThread, echo<std::string>("id"));
  t.add("flag", RunOn::EventThread, echo<bool>("convertEnabled"));
  t.add("u64", RunOn::EventThread, echo<std::uint64_t>("expires"));
  t.add("opt_text", RunOn::EventThread, echo<std::optional<std::string>>("lease"));
  t.add("opt_u64", RunOn::EventThread, echo<std::optional<std::uint64_t>>("expires"));
  t.add("any", RunOn::EventThread, echo<Json>("request"));
  // A member object reads like the payload and names its members as "<key>.<member>".
  t.add("nested", RunOn::EventThread, [](CommandCall&, const Args& args) -> Result<Json> {
    // A null member is not refused here. With {"options": null} both object() calls succeed and
    // the failure appears at get, naming options.deep.n as missing. A member of the wrong type
    // fails at once: {"deep": 1} is refused as options.deep. A bytes payload already fails at
    // options.
    auto options = args.object("options");
    if (!options) return options.failure();
    auto deep = options->object("deep");
    if (!deep) return deep.failure();
    auto n = deep->get<std::uint64_t>("n");
    if (!n) return n.failure();
    return Json(*n);
  });
  const std::string bytes_reason = " but the IPC call used a bytes payload";
  // An empty failure means the arguments must decode and value is compared; otherwise the error
  // text must match exactly and value is ignored.
  struct Case {
    const char* name;
    Payload payload;
    Json value;           // when decoded
    std::string failure;  // when refused
  };
  // The u64 rows sit on the edges of the range. 18446744073709551615 is the largest u64; one more
  // is parsed as a floating point number, so it fails by type, while -1 is still an integer and
  // fails by value. For optional targets a missing key and a null both give "none", but a wrong
  // type is still refused. A Json target accepts a present null yet still requires the key. An
  // array payload has no keys, so it reports a missing one.
  const Case cases[] = {
      {"text", Json{{"id", "r-1"}, {"extra", true}}, "r-1", ""},
      {"text", bytes(), nullptr, "invalid args `id` for command `text`: command text expected a value for key id" + bytes_reason},
      {"text", Json{{"Id", "x"}}, nullptr, "invalid args `id` for command `text`: command text missing required key id"},
      {"text", Json::array({"x"}), nullptr, "invalid args `id` for command `text`: command text missing required key id"},
      {"text", Json{{"id", nullptr}}, nullptr, "invalid args `id` for command `text`: invalid type: null, expected a string"},
      {"text", Json{{"id", Json::array()}}, nullptr, "invalid args `id` for command `text`: invalid type: sequence, expected a string"},
      {"text", Json{{"id", Json{{"a", 1}}}}, nullptr, "invalid args `id` for command `text`: invalid type: map, expected a string"},
      {"text", Json{{"id", false}}, nullptr, "invalid args `id` for command `text`: invalid type: boolean `false`, expected a string"},
      {"flag", Json{{"convertEnabled", true}}, true, ""},
      {"flag", Json{{"convertEnabled", "true"}}, nullptr,
       "invalid args `convertEnabled` for command `flag`: invalid type: string \"true\", expected a boolean"},
      {"flag", Json{{"convertEnabled", 1}}, nullptr,
       "invalid args `convertEnabled` for command `flag`: invalid type: integer `1`, expected a boolean"},
      {"u64", Json::parse(R"({"expires":18446744073709551615})"), 18446744073709551615ULL, ""},
      {"u64", Json{{"expires", -1}}, nullptr, "invalid args `expires` for command `u64`: invalid value: integer `-1`, expected u64"},
      {"u64", Json{{"expires", 1.5}}, nullptr,
       "invalid args `expires` for command `u64`: invalid type: floating point `1.5`, expected u64"},
      {"u64", Json{{"expires", Json::parse("18446744073709551616")}}, nullptr,
       "invalid args `expires` for command `u64`: invalid type: floating point `1.8446744073709552e+19`, expected u64"},
      {"opt_text", Json::object(), "none", ""},
      {"opt_text", Json{{"lease", nullptr}}, "none", ""},
      {"opt_text", Json{{"lease", ""}}, "", ""},
      {"opt_text", Json{{"lease", 5}}, nullptr, "invalid args `lease` for command `opt_text`: invalid type: integer `5`, expected a string"},
      {"opt_text", bytes(), nullptr,
       "invalid args `lease` for command `opt_text`: command opt_text expected a value for key lease" + bytes_reason},
      {"opt_u64", Json{{"expires", 0}}, 0, ""},
      {"opt_u64", Json{{"expires", nullptr}}, "none", ""},
      {"any", Json{{"request", nullptr}}, nullptr, ""},
      {"any", Json::object(), nullptr, "invalid args `request` for command `any`: command any missing required key request"},
      {"nested", Json{{"options", {{"deep", {{"n", 7}}}}}}, 7, ""},
      {"nested", Json{{"options", {{"deep", {{"n", "7"}}}}}}, nullptr,
       "invalid args `options.deep.n` for command `nested`: invalid type: string \"7\", expected u64"},
      {"nested", Json{{"options", nullptr}}, nullptr,
       "invalid args `options.deep.n` for command `nested`: command nested missing required key options.deep.n"},
      {"nested", Json{{"options", {{"deep", 1}}}}, nullptr,
       "invalid args `options.deep` for command `nested`: invalid type: integer `1`, expected a map"},
      {"nested", bytes(), nullptr,
       "invalid args `options` for command `nested`: command nested expected a value for key options" + bytes_reason},
  };
  for (const auto& c : cases) {
    Answer a = dispatch(t, c.name, c.payload);
    ASSERT_TRUE(a.handled) << c.name;
    if (c.failure.empty()) {
      EXPECT_TRUE(a.outcome.ok) << c.name << ": " << a.outcome.error;
      EXPECT_EQ(a.outcome.value, c.value) << c.name;
    } else {
      EXPECT_FALSE(a.outcome.ok) << c.name;
      EXPECT_EQ(a.outcome.error, c.failure);
    }
  }
}

TEST(CommandTableTest, EachBodyRunsWhereItWasDeclaredAndAThrowFailsOnlyItsCall) {
  CommandTable t;
  // The returned value does not matter here; the thread that dispatch records is what gets
  // checked.
  auto where = [](CommandCall&, const Args&) -> Result<Json> { return Json(nullptr); };
  t.add("here", RunOn::EventThread, where);
  t.add("task", RunOn::Task, where);
  t.add("blocking", RunOn::Blocking, where);
  t.add_deferred("later", RunOn::Task, [](CommandCall& call, const Args&) {
    // The responder is copied into the new thread because call is only a reference and may be gone
    // once the body returns. The body itself returns nothing, so this copy is the only source of
    // an answer.
    std::thread([r = call.responder] { r.resolve("late"); }).detach();
  });
  t.add("throws", RunOn::EventThread, [](CommandCall&, const Args&) -> Result<Json> { throw std::runtime_error("boom"); });
  t.add("throws_in_task", RunOn::Task, [](CommandCall&, const Args&) -> Result<Json> { throw std::runtime_error("bang"); });
  // A failing file call names a path of foreign bytes; the answer must still be text the page can take.
  t.add("throws_bytes", RunOn::Blocking,
        [](CommandCall&, const Args&) -> Result<Json> { throw std::runtime_error("cannot open /m/\xff\xfe.wav"); });

  const auto here = std::this_thread::get_id();
  Answer sync = dispatch(t, "here", Json::object());
  EXPECT_TRUE(sync.answered_inside);
  EXPECT_EQ(sync.thread, here);
  // Only the thread is compared. Whether a worker answers before dispatch returns is a race, so
  // answered_inside is left unchecked.
  for (const char* name : {"task", "blocking"}) {
    Answer a = dispatch(t, name, Json::object());
    EXPECT_TRUE(a.outcome.ok) << name;
    EXPECT_NE(a.thread, here) << name;
  }
  EXPECT_EQ(dispatch(t, "later", Json::object()).outcome.value, "late");
  // The exception's text is put behind the command's name, and the calls that follow still work on
  // the same table.
  EXPECT_EQ(dispatch(t, "throws", Json::object()).outcome.error, "command throws failed: boom");
  EXPECT_EQ(dispatch(t, "throws_in_task", Json::object()).outcome.error, "command throws_in_task failed: bang");
  const std::string lossy = dispatch(t, "throws_bytes", Json::object()).outcome.error;
  EXPECT_EQ(lossy, "command throws_bytes failed: " + host::utf8_lossy("cannot open /m/\xff\xfe.wav"));
  // The bytes 0xff and 0xfe can't occur in valid UTF-8, so serialising the error shows that the
  // replacement took place before the answer was delivered.
  EXPECT_NO_THROW((void)Json(lossy).dump());
}

TEST(ResponderTest, OnlyTheFirstAnswerIsDelivered) {
  std::vector<Outcome> delivered;
  std::mutex mu;
  // The callback refers to locals of this test, so every racing thread must be joined before they
  // go out of scope.
  host::Responder r([&](Outcome o) {
    // The lock lets a responder that delivers twice show up as a wrong count instead of a data
    // race on the vector.
    std::lock_guard lock(mu);
    delivered.push_back(std::move(o));
  });
  host::Responder copy = r;  // copies share the one answer
  std::vector<std::thread> racers;
  // Even numbers resolve through r and odd ones reject through the copy. Any of the eight may win,
  // so the checks below look at the count and not at the value. i is captured by value because the
  // loop goes on changing it.
  for (int i = 0; i < 8; ++i)
    racers.emplace_back([&, i] { i % 2 ? copy.reject("late " + std::to_string(i)) : r.resolve(i); });
  for (auto& t : racers) t.join();
  // A late answer, here and through settle below, must be dropped quietly and not throw or replace
  // the first one.
  r.resolve("after");
  ASSERT_EQ(delivered.size(), 1u);
  EXPECT_TRUE(r.answered() && copy.answered());
  host::settle(copy, Json("again"));
  EXPECT_EQ(delivered.size(), 1u);
}

TEST(ShellCommands, OnlyBuiltFeaturesDeclareCommands) {
  const CommandTable t = vorn::shell_commands();
  for (const char* name : {"preset_library", "quillan_credential_get", "quillan_credential_set",
                           "quillan_credential_delete", "explorer_convert_drain_requests", "explorer_convert_ack_request",
                           "explorer_convert_drain_rejections",
                           "explorer_convert_registration_status", "explorer_convert_set_registration",
                           "ai_connection_info", "ai_connection_api", "watchdog_bridge_start",
                           "watchdog_bridge_stop", "watchdog_bridge_reply", "module_secret_get",
                           "module_secret_set", "module_secret_delete"})
    EXPECT_TRUE(t.contains(name)) << name;
  // Refused arguments fail before the exchange starts.
  Answer a = dispatch(t, "preset_library", Json::object());
  // The shell's own commands report a missing key in the same format as the table's test commands
  // above.
  EXPECT_EQ(a.outcome.error,
            "invalid args `request` for command `preset_library`: command preset_library missing required key request");
}
