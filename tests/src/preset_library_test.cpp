// The preset library bridge against a scripted preset service (the fake sidecar): request checks, the
// request line, reply reading and mapping, every failure sentence, limits and the deadline.
#include "preset_library.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "host/process.hpp"

namespace vorn {

using host::Json;
using namespace std::chrono_literals;

namespace {

// Runs the preset library call against a small service program that follows a script. A test
// passes the steps to script(), which puts them in an environment variable that the service
// inherits, so this has to happen before run(). The test then judges the result, the time taken
// and, in some cases, files in which the service recorded what it received. After each test the
// variable is cleared and no service process may be left.
constexpr const char* kTimedOut = "Preset service timed out. Check the preset library before retrying a save.";
constexpr const char* kNoValidResponse = "Preset service exited without a valid response.";

class PresetLibrary : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process number and the test's name together keep test processes that run side by side
    // out of each other's folders.
    dir_ = std::filesystem::temp_directory_path() /
           ("preset-test-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
    // Only the first entry is started; the second is there to show that it is passed over.
    settings_.sidecars = {"binaries/fake-sidecar", "binaries/vorn-picture-sidecar"};
    settings_.program_dir = VORN_TEST_BIN_DIR;
    settings_.timeout = 3000ms;  // a sanitizer build on a busy machine starts the service slowly
  }
  void TearDown() override {
    ::unsetenv("FAKE_SIDECAR_STEPS");
    std::filesystem::remove_all(dir_);
    // No service process outlives its call.
    EXPECT_EQ(host::process::live_children(), 0u);
  }

  void script(const Json& steps) { ::setenv("FAKE_SIDECAR_STEPS", steps.dump().c_str(), 1); }
  std::string path(const std::string& name) const { return (dir_ / name).string(); }
  static std::string read(const std::string& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  host::Result<Json> run(const Json& request) { return run_preset_library(request, settings_); }

  std::filesystem::path dir_;
  PresetServiceSettings settings_;
};

// The text is sent exactly as given. A line feed has to be part of it, and some tests leave it out
// on purpose.
Json reply_line(const std::string& text) { return {{"op", "out"}, {"text", text}}; }
const Json kRead = {{"op", "read"}};
// With this as the last step the service stays alive after its reply, so a call that succeeds has
// not waited for it to exit.
const Json kHang = {{"op", "hang"}};

}  // namespace

TEST_F(PresetLibrary, RefusesBadRequestsBeforeStartingAnything) {
  settings_.sidecars = {"binaries/no-such-program"};  // a start would fail differently
  struct Case {
    Json request;
    std::string error;
  };
  // The action must be a string inside an object, and it is matched with regard to case, so "LIST"
  // is unsupported. In the last row the padding alone is as long as the limit, so the JSON around
  // it takes the request over.
  const Case cases[] = {
      {Json(), "Invalid preset request."},
      {Json("list"), "Invalid preset request."},
      {Json::array({"list"}), "Invalid preset request."},
      {Json::object(), "Invalid preset request."},
      {Json{{"action", 5}}, "Invalid preset request."},
      {Json{{"action", "LIST"}}, "Unsupported preset action."},
      {Json{{"action", "delete"}}, "Unsupported preset action."},
      {Json{{"action", "list"}, {"pad", std::string(kPresetRequestLimit, 'x')}}, "Preset request is too large."},
  };
  for (const auto& c : cases) {
    auto r = run(c.request);
    // The text is cut to 80 characters because the oversized request would otherwise fill the log.
    ASSERT_FALSE(r) << c.request.dump().substr(0, 80);
    EXPECT_EQ(r.error(), c.error) << c.request.dump().substr(0, 80);
  }
}

TEST_F(PresetLibrary, NamesAMissingOrUnusableServiceApartFromOneThatCannotStart) {
  struct Case {
    std::vector<std::string> sidecars;
    std::string error;
  };
  // An empty list, an entry with no name after its slash and a name that is not UTF-8 all count as
  // not installed. A well-formed name with no program behind it gets as far as the start and fails
  // there.
  const Case cases[] = {
      {{}, "Preset service is not installed."},
      {{"binaries/"}, "Preset service is not installed."},
      {{"binaries/\xff\xfe"}, "Preset service is not installed."},
      // The first entry counts, by position, even when a later one would work.
      {{"binaries/no-such-program", "binaries/fake-sidecar"}, "Preset service could not start."},
  };
  for (const auto& c : cases) {
    settings_.sidecars = c.sidecars;
    auto r = run(Json{{"action", "list"}});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.error);
  }
}

TEST_F(PresetLibrary, StartsTheServiceWithPresetsAndWritesOneSortedCompactLine) {
  script(Json::array({{{"op", "dump"}, {"file", path("dump.json")}},
                      {{"op", "read"}, {"file", path("request.txt")}},
                      reply_line("{\"ok\":true,\"data\":{\"presets\":[]}}\n"),
                      kHang}));
  // The keys are given in reverse order at both levels, so the line recorded below shows that
  // sorting reaches nested objects too.
  auto r = run(Json::parse(R"({"preset": {"z": 1, "a": [true, null]}, "action": "list"})"));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, Json::parse(R"({"presets":[]})"));
  EXPECT_EQ(read(path("request.txt")), "{\"action\":\"list\",\"preset\":{\"a\":[true,null],\"z\":1}}\n");
  Json dump = Json::parse(read(path("dump.json")));
  // The folder part of the configured entry is dropped: "binaries/fake-sidecar" is started from
  // the program folder itself.
  EXPECT_EQ(dump["argv"], Json::array({std::string(VORN_TEST_BIN_DIR) + "/fake-sidecar", "--presets"}));
}

TEST_F(PresetLibrary, SendsARequestOfExactlyTheLimit) {
  script(Json::array({{{"op", "read"}, {"file", path("request.txt")}}, reply_line("{\"ok\":true}\n")}));
  Json request = {{"action", "save"}, {"pad", ""}};
  const std::size_t overhead = request.dump().size();
  // The letter needs no escaping in JSON, so each one adds exactly one byte and the request ends
  // up precisely at the limit.
  request["pad"] = std::string(kPresetRequestLimit - overhead, 'p');
  ASSERT_EQ(request.dump().size(), kPresetRequestLimit);
  auto r = run(request);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, Json());
  // The line feed that ends the request is added on top and does not count towards the limit.
  EXPECT_EQ(read(path("request.txt")).size(), kPresetRequestLimit + 1);
}

TEST_F(PresetLibrary, MapsTheReply) {
  struct Case {
    std::string reply;
    bool ok;
    Json data;
    std::string error;
  };
  // Only the boolean true means success; the string "true" and the number 1 do not. An error text
  // is passed on as it stands, even when empty, while one that is missing or not a string gives
  // the general sentence. Success without data gives null.
  const Case cases[] = {
      {R"({"ok":true})", true, Json(), ""},
      {R"({"ok":true,"data":{"presets":[]}})", true, Json{{"presets", Json::array()}}, ""},
      {R"({"data":{"b":1,"a":2},"ok":true})", true, Json{{"a", 2}, {"b", 1}}, ""},
      {R"({"ok":false,"error":"Preset name must be 1-100 characters."})", false, Json(),
       "Preset name must be 1-100 characters."},
      {R"({"ok":false,"error":""})", false, Json(), ""},
      {R"({"ok":false})", false, Json(), "Preset service failed."},
      {R"({"ok":"true","data":1})", false, Json(), "Preset service failed."},
      {R"({"ok":1,"error":7})", false, Json(), "Preset service failed."},
      {R"([true])", false, Json(), "Preset service failed."},
      {R"(42)", false, Json(), "Preset service failed."},
  };
  for (const auto& c : cases) {
    script(Json::array({kRead, reply_line("  " + c.reply + "  \n"), kHang}));
    auto r = run(Json{{"action", "list"}});
    ASSERT_EQ(r.ok(), c.ok) << c.reply;
    if (c.ok) EXPECT_EQ(*r, c.data) << c.reply;
    else EXPECT_EQ(r.error(), c.error) << c.reply;
  }
}

TEST_F(PresetLibrary, ReadsTheReplyAsTheServiceWritesIt) {
  struct Case {
    const char* what;
    Json steps;
    bool ok;
    std::string error;
  };
  // A reply counts once everything received so far forms one whole document at a line feed or at
  // the end of the stream. That is why braces inside a string must not end it early, and why text
  // in front of it spoils it for good. The same reply without a line feed succeeds if the service
  // exits and times out if it stays.
  const Case cases[] = {
      {"over several lines, taken at the last",
       Json::array({kRead, reply_line("{\n  \"ok\": true,\n"), {{"op", "sleep"}, {"ms", 50}},
                    reply_line("  \"data\": {\"s\": \"}{\\\"\"}\n}\n"), kHang}),
       true, ""},
      {"stderr in between never counts",
       Json::array({kRead, {{"op", "err"}, {"text", "noise {\n"}}, reply_line("{\"ok\":true,\"data\":1}\n"), kHang}),
       true, ""},
      {"without a final line feed, taken when the stream ends",
       Json::array({kRead, reply_line("{\"ok\":true,\"data\":1}"), {{"op", "exit"}, {"code", 0}}}), true, ""},
      {"without a final line feed while the service stays: not seen",
       Json::array({kRead, reply_line("{\"ok\":true,\"data\":1}"), kHang}), false, kTimedOut},
      {"other text before the reply, then an exit",
       Json::array({kRead, reply_line("starting\n{\"ok\":true}\n"), {{"op", "exit"}, {"code", 0}}}), false,
       kNoValidResponse},
      {"other text before the reply, service stays", Json::array({kRead, reply_line("starting\n{\"ok\":true}\n"), kHang}),
       false, kTimedOut},
      {"exit 0 without a reply", Json::array({kRead, {{"op", "exit"}, {"code", 0}}}), false, kNoValidResponse},
      {"killed by a signal", Json::array({kRead, {{"op", "signal"}, {"signal", 9}}}), false, kNoValidResponse},
      {"never answers", Json::array({kRead, kHang}), false, kTimedOut},
  };
  for (const auto& c : cases) {
    script(c.steps);
    auto start = std::chrono::steady_clock::now();
    auto r = run(Json{{"action", "list"}});
    auto took = std::chrono::steady_clock::now() - start;
    ASSERT_EQ(r.ok(), c.ok) << c.what << (r ? "" : ": " + r.error());
    if (!c.ok) {
      EXPECT_EQ(r.error(), c.error) << c.what;
    }
    // The other outcomes must arrive before the limit, which shows that the call ended on the
    // reply or the exit and not on the deadline.
    if (c.error == kTimedOut) EXPECT_LT(took, settings_.timeout + 1s) << c.what;
    else EXPECT_LT(took, settings_.timeout) << c.what;
  }
}

TEST_F(PresetLibrary, CapsTheOutputAtTheLimit) {
  // "[" and spaces: never a whole document. At the limit the call keeps waiting (here until the service
  // ends); one byte more fails at once.
  settings_.timeout = 10s;
  // The bracket and the line feed are one byte each, so total - 2 spaces bring the output to
  // exactly the total.
  for (std::size_t total : {kPresetResponseLimit, kPresetResponseLimit + 1}) {
    script(Json::array({kRead, reply_line("["), {{"op", "bytes"}, {"count", total - 2}, {"char", " "}},
                        reply_line("\n"), {{"op", "exit"}, {"code", 0}}}));
    auto r = run(Json{{"action", "list"}});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), total > kPresetResponseLimit ? "Preset response is too large." : kNoValidResponse) << total;
  }
}

TEST_F(PresetLibrary, AServiceThatNeverReadsCannotHoldTheCallPastTheDeadline) {
  script(Json::array({kHang}));
  Json request = {{"action", "save"}, {"pad", std::string(120000, 'p')}};  // more than a pipe holds
  auto start = std::chrono::steady_clock::now();
  auto r = run(request);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), kTimedOut);
  // The bound is deliberately loose: with a limit of 3 s the call has to be back within 7 s.
  EXPECT_LT(std::chrono::steady_clock::now() - start, settings_.timeout * 2 + 1s);
}

TEST_F(PresetLibrary, AServiceThatEndsBeforeReadingFailsTheInput) {
  // The pause lets the call fill the pipe first. The request is larger than the pipe's usual
  // capacity, so part of it is still unsent when the service ends, and the write fails.
  script(Json::array({{{"op", "sleep"}, {"ms", 100}}, {{"op", "exit"}, {"code", 1}}}));
  auto r = run(Json{{"action", "save"}, {"pad", std::string(120000, 'p')}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Preset service input failed.");
}

TEST_F(PresetLibrary, RunsCallsOneAtATime) {
  script(Json::array({kRead, {{"op", "sleep"}, {"ms", 300}}, reply_line("{\"ok\":true}\n")}));
  auto start = std::chrono::steady_clock::now();
  std::thread other([&] { EXPECT_TRUE(run(Json{{"action", "save"}})); });
  EXPECT_TRUE(run(Json{{"action", "save"}}));
  other.join();
  // Two calls of at least 300 ms each need 600 ms one after the other; overlapping calls could
  // finish in about half of that.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 600ms);
}

// A call queued behind a slow one keeps its own limit, waiting included: with three calls on a
// service that never answers, the last does not wait out the two before it and then its own limit.
TEST_F(PresetLibrary, AQueuedCallKeepsOneLimitWaitingIncluded) {
  script(Json::array({kRead, kHang}));
  // With 800 ms each call must be back within 1300 ms. If the limit began only when a call's turn
  // came, the third would need about 2400 ms.
  settings_.timeout = 800ms;
  // Both vectors get their full size before the threads start, so each thread writes only its own
  // element and no lock is needed. They are read after every thread has been joined.
  std::vector<std::chrono::steady_clock::duration> took(3);
  std::vector<std::string> errors(3);
  std::vector<std::thread> calls;
  for (int i = 0; i < 3; ++i)
    calls.emplace_back([&, i] {
      auto start = std::chrono::steady_clock::now();
      auto r = run(Json{{"action", "list"}});
      took[i] = std::chrono::steady_clock::now() - start;
      errors[i] = r ? "" : r.error();
    });
  for (auto& t : calls) t.join();
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(errors[i], kTimedOut) << i;
    EXPECT_LT(took[i], settings_.timeout + 500ms) << i;
  }
}

}  // namespace vorn
