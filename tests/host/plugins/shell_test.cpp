// The process service with real children (the fake sidecar): scope refusals, forced arguments, the
// environment the page may add, output events, stdin, kill, and opening links.
#include "plugins/shell.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

#include "sidecar_env.hpp"
#include "support/mock_app.hpp"
#include "support/process_gone.hpp"

using host::Json;
using host::plugins::ProcessService;
using host::plugins::ProcessServiceSettings;
using namespace std::chrono_literals;
using test_support::gone;

namespace {

// The four shipped sidecar entries with arguments, as the spawn grants carry them.
std::vector<Json> shipped_spawn_scope() {
  // Each entry pairs a sidecar name with fixed arguments, so the scope decides what a child is
  // started with as well as which names may start. The names carry the "binaries/" prefix and are
  // compared with it.
  std::vector<Json> allow;
  for (const char* name : {"vorn-audio-sidecar", "vorn-picture-sidecar", "vorn-video-sidecar", "vorn-organize-sidecar"})
    allow.push_back(Json{{"args", {"--gui"}}, {"name", std::string("binaries/") + name}, {"sidecar", true}});
  return allow;
}

// A name has to pass two lists: the sidecars configured here and the scope handed to each spawn.
// The fake sidecar is in this list but not in shipped_spawn_scope(), so tests that start it pass
// fake_scope() instead.
ProcessServiceSettings test_settings() {
  ProcessServiceSettings s;
  s.sidecars = {"binaries/vorn-audio-sidecar", "binaries/vorn-picture-sidecar", "binaries/vorn-video-sidecar",
                "binaries/vorn-organize-sidecar", "binaries/fake-sidecar"};
  s.program_dir = VORN_TEST_BIN_DIR;
  s.page_environment = vorn::page_environment_names();  // the app's list
  return s;
}

std::vector<Json> fake_scope() {
  auto allow = shipped_spawn_scope();
  allow.push_back(Json{{"args", {"--gui"}}, {"name", "binaries/fake-sidecar"}, {"sidecar", true}});
  return allow;
}

// Sets a variable of this process for one test (the fake sidecar inherits it and reads its script).
class ScopedEnv {
 public:
  // Set the variable before the spawn that should inherit it. Only the pointer to the name is
  // kept, so the name must outlive this object, as a string literal does.
  ScopedEnv(const char* name, const std::string& value) : name_(name) { ::setenv(name, value.c_str(), 1); }
  // The variable is removed, not put back to an earlier value.
  ~ScopedEnv() { ::unsetenv(name_); }

 private:
  const char* name_;
};

// The messages of one channel.
struct Channel {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<Json> messages;
  bool closed = false;
  // Latches when a message arrives after the close, so a test can check the order once at the end.
  bool message_after_close = false;

  // The callback keeps a pointer to this Channel, so the Channel must live until the last event
  // has come. Tests that start a child therefore wait for the close before they end.
  ProcessService::Emit emit() {
    return [this](Json m) {
      std::lock_guard lock(mu);
      // Looks at closed before storing the message, under the same lock that close() takes, so the
      // two callbacks have one definite order even when they come from different threads.
      message_after_close = message_after_close || closed;
      messages.push_back(std::move(m));
      cv.notify_all();
    };
  }
  ProcessService::Close close() {
    return [this] {
      std::lock_guard lock(mu);
      closed = true;
      cv.notify_all();
    };
  }
  // Returns false when the limit passes first. A close that came before this call counts too,
  // because the condition is tested before any waiting.
  bool wait_closed(std::chrono::milliseconds limit = 5000ms) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, limit, [&] { return closed; });
  }
  bool wait_for_payload(const Json& payload, std::chrono::milliseconds limit = 5000ms) {
    std::unique_lock lock(mu);
    // Searches the whole list at each wake-up, so a payload that arrived before the call is found
    // as well, whichever event carried it.
    return cv.wait_for(lock, limit, [&] {
      for (auto& m : messages)
        if (m["payload"] == payload) return true;
      return false;
    });
  }
  // Copies the payloads in arrival order under the lock, so the caller can inspect the result
  // while further messages come in.
  std::vector<Json> of(const std::string& event) {
    std::lock_guard lock(mu);
    std::vector<Json> out;
    for (auto& m : messages)
      if (m["event"] == event) out.push_back(m["payload"]);
    return out;
  }
};

// A null env leaves the key out of the options altogether, while null args are still sent as
// "args": null. Tests use that difference to send odd argument shapes.
Json spawn_args(const std::string& program, bool sidecar, Json args = Json::array(), Json env = Json()) {
  Json options = {{"sidecar", sidecar}};
  if (!env.is_null()) options["env"] = env;
  return Json{{"program", program}, {"args", args}, {"options", options}};
}

}  // namespace

TEST(ProcessService, RefusesSpawnsOutsideTheScopeWithTheScopeTexts) {
  struct Case {
    Json args;
    std::string error;
  };
  const std::string audio = "binaries/vorn-audio-sidecar";
  // The texts are compared whole, so they show which check refused the call. The audio sidecar
  // asked for with sidecar false is judged as an ordinary program and fails at the scope; the same
  // name with sidecar true passes that point and fails only because its arguments are the string
  // "--api" and not a list.
  const Case cases[] = {
      {spawn_args(audio, false), "program not allowed on the configured shell scope: binaries/vorn-audio-sidecar"},
      {spawn_args("sh", false, {"-c", "id"}), "program not allowed on the configured shell scope: sh"},
      {spawn_args("binaries/sh", true), "program not allowed on the configured shell scope: binaries/sh"},
      {spawn_args(audio, true, "--api"),
       "Scoped command binaries/vorn-audio-sidecar received arguments in an unexpected format"},
      // Configured by its file name, but no scope entry is named exactly so.
      {spawn_args("vorn-audio-sidecar", true), "Scoped command vorn-audio-sidecar not found"},
      {Json{{"args", Json::array()}},
       "invalid args `program` for command `spawn`: command spawn missing required key program"},
      {Json{{"program", audio}, {"options", {{"sidecar", "yes"}}}},
       "invalid args `options.sidecar` for command `spawn`: invalid type: string \"yes\", expected a boolean"},
  };
  // One service takes all the cases, so the count at the end covers every refusal together.
  ProcessService service(test_settings());
  for (const auto& c : cases) {
    Channel ch;
    auto r = service.spawn(c.args, shipped_spawn_scope(), ch.emit(), ch.close());
    ASSERT_FALSE(r) << c.args.dump();
    EXPECT_EQ(r.error(), c.error) << c.args.dump();
  }
  // A refused spawn must leave no child behind in the service.
  EXPECT_EQ(service.held(), 0u);
}

TEST(ProcessService, StartsTheSidecarFromTheProgramFolderWithOnlyItsFixedArguments) {
  // The dump step makes the fake sidecar print its own argv and environment as one line of JSON.
  // The script then runs out and the child ends by itself, so no kill is needed.
  ScopedEnv steps("FAKE_SIDECAR_STEPS", R"([{"op":"dump"}])");
  // These are things a page might send in place of the scope's arguments, including flags that
  // would select another mode and a plain null. All must lead to the same command line.
  const Json call_args[] = {Json::array(), Json::array({"--presets"}), Json::array({"--api", "--port=9"}),
                            Json(), Json("")};
  for (const Json& a : call_args) {
    // A new service and channel for each shape keep the output of one run out of the next, so
    // exactly one Stdout payload is expected each time.
    ProcessService service(test_settings());
    Channel ch;
    Json args = spawn_args("binaries/fake-sidecar", true, a);
    auto pid = service.spawn(args, fake_scope(), ch.emit(), ch.close());
    ASSERT_TRUE(pid) << pid.error();
    ASSERT_TRUE(ch.wait_closed());
    auto out = ch.of("Stdout");
    ASSERT_EQ(out.size(), 1u);
    Json dump = Json::parse(out[0].get<std::string>());
    // The "binaries/" prefix is gone and the program folder stands in its place. For the page's
    // "--api", "--port=9" the child still sees only its path and "--gui": the scope's arguments
    // replace the page's and are not joined to them.
    EXPECT_EQ(dump["argv"], Json::array({std::string(VORN_TEST_BIN_DIR) + "/fake-sidecar", "--gui"})) << a.dump();
  }
}

TEST(ProcessService, PassesOnlyTheAllowedVariablesThePageAdds) {
  ScopedEnv steps("FAKE_SIDECAR_STEPS", R"([{"op":"dump"}])");
  ProcessService service(test_settings());
  Channel ch;
  // A mix of names on the app's list, names that are not on it, and two that the child may already
  // inherit, PATH and VORN_RESOURCE_DIR. The last two show whether a refused name can still
  // overwrite an inherited value.
  Json env = {{"UV_THREADPOOL_SIZE", "128"},   {"VORN_POSTHOG_KEY", "key"},        {"VORN_POSTHOG_HOST", "h"},
              {"VORN_POSTHOG_APP_SESSION_ID", "s"}, {"VORN_POSTHOG_DISTINCT_ID", "d"}, {"LD_PRELOAD", "/tmp/x.so"},
              {"PATH", "/evil"},               {"VORN_RESOURCE_DIR", "/evil"},     {"FOO", "bar"}};
  auto pid = service.spawn(spawn_args("binaries/fake-sidecar", true, Json::array(), env), fake_scope(), ch.emit(),
                           ch.close());
  ASSERT_TRUE(pid) << pid.error();
  ASSERT_TRUE(ch.wait_closed());
  Json seen = Json::parse(ch.of("Stdout").at(0).get<std::string>())["env"];
  EXPECT_EQ(seen["UV_THREADPOOL_SIZE"], "128");
  EXPECT_EQ(seen["VORN_POSTHOG_KEY"], "key");
  EXPECT_EQ(seen["VORN_POSTHOG_DISTINCT_ID"], "d");
  EXPECT_FALSE(seen.contains("LD_PRELOAD"));
  EXPECT_FALSE(seen.contains("FOO"));
  // The child keeps this process's PATH: the page's value is dropped, but the variable itself
  // stays.
  EXPECT_EQ(seen["PATH"], std::getenv("PATH"));
  // What is right depends on where the test runs. If this process has the variable, the child must
  // see that value; if not, the child must not see the variable at all, since its only source
  // would be the page.
  if (const char* rd = std::getenv("VORN_RESOURCE_DIR")) EXPECT_EQ(seen["VORN_RESOURCE_DIR"], rd);
  else EXPECT_FALSE(seen.contains("VORN_RESOURCE_DIR"));
  EXPECT_EQ(seen["FAKE_SIDECAR_STEPS"], R"([{"op":"dump"}])");  // the shell's own environment is inherited
}

TEST(ProcessService, StreamsLinesWithTheirEndsThenTheEndThenClosesTheChannel) {
  // The text "d" has no line end, and the err step comes before the bytes that finish it. This
  // checks that each stream keeps its own unfinished line.
  ScopedEnv steps("FAKE_SIDECAR_STEPS", Json::array({
                                            {{"op", "out"}, {"text", "a\nb\r\nc\rd"}},
                                            {{"op", "err"}, {"text", "e1\ne2"}},
                                            {{"op", "out"}, {"hex", "ff0a"}},
                                            {{"op", "exit"}, {"code", 7}},
                                        }).dump());
  ProcessService service(test_settings());
  Channel ch;
  auto pid = service.spawn(spawn_args("binaries/fake-sidecar", true), fake_scope(), ch.emit(), ch.close());
  ASSERT_TRUE(pid);
  ASSERT_TRUE(ch.wait_closed());
  // A line feed, a carriage return with line feed, and a lone carriage return each end a line and
  // stay in the payload. The leftover "d" joins the later bytes ff 0a into one line; ff is not
  // valid UTF-8, so it becomes the replacement character, EF BF BD.
  EXPECT_EQ(ch.of("Stdout"), (std::vector<Json>{"a\n", "b\r\n", "c\r", "d\xEF\xBF\xBD\n"}));
  // "e2" never gets a line end, so it is sent as it is when the stream finishes, with nothing
  // added.
  EXPECT_EQ(ch.of("Stderr"), (std::vector<Json>{"e1\n", "e2"}));
  // The end must come after all output. A child that exits by itself has a code and a null signal;
  // one ended by a signal has them the other way round.
  EXPECT_EQ(ch.messages.back(), (Json{{"event", "Terminated"}, {"payload", {{"code", 7}, {"signal", nullptr}}}}));
  EXPECT_FALSE(ch.message_after_close);
  // By the time the channel reports its close, the service must already have let go of the child.
  EXPECT_EQ(service.held(), 0u);
}

TEST(ProcessService, RawEncodingSendsBytes) {
  ScopedEnv steps("FAKE_SIDECAR_STEPS", R"([{"op":"out","text":"hi\n"}])");
  ProcessService service(test_settings());
  Channel ch;
  Json args = spawn_args("binaries/fake-sidecar", true);
  args["options"]["encoding"] = "raw";
  ASSERT_TRUE(service.spawn(args, fake_scope(), ch.emit(), ch.close()));
  ASSERT_TRUE(ch.wait_closed());
  // In raw mode a payload is a list of byte values, line end included: 104, 105, 10 is "hi" and a
  // line feed.
  EXPECT_EQ(ch.of("Stdout"), (std::vector<Json>{Json::array({104, 105, 10})}));
}

TEST(ProcessService, WritesToStdinInOrderAndIgnoresPidsItDidNotStart) {
  // The child echoes three lines and then ends, which matches the three writes below and lets the
  // channel close without a kill.
  ScopedEnv steps("FAKE_SIDECAR_STEPS", R"([{"op":"echo","count":3}])");
  ProcessService service(test_settings());
  Channel ch;
  auto pid = service.spawn(spawn_args("binaries/fake-sidecar", true), fake_scope(), ch.emit(), ch.close());
  ASSERT_TRUE(pid);
  std::vector<std::future<host::Status>> results;
  auto write = [&](Json buffer) {
    // The callback may run after this lambda has returned, so the promise is shared with it.
    // Sharing also makes the callback copyable, which a promise by itself is not.
    auto p = std::make_shared<std::promise<host::Status>>();
    results.push_back(p->get_future());
    service.stdin_write(Json{{"pid", *pid}, {"buffer", buffer}}, [p](host::Status s) { p->set_value(s); });
  };
  write("first\n");
  write(Json::array({104, 105, 10}));
  // 100001 bytes are more than a Linux pipe holds by default (65536), so this write can finish
  // only while the child is reading. It covers a write that needs several goes.
  write(std::string(100000, 'z') + "\n");
  // The results are collected only after all three writes were handed over, so the writes may
  // overlap and the service has to keep their order.
  for (auto& f : results) EXPECT_TRUE(f.get().ok());
  ASSERT_TRUE(ch.wait_closed());
  auto out = ch.of("Stdout");
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[0], "first\n");
  EXPECT_EQ(out[1], "hi\n");
  // 100000 letters and the line feed arrive as a single payload, so a long line is not cut at a
  // buffer's size.
  EXPECT_EQ(out[2].get<std::string>().size(), 100001u);

  // The child has ended and is forgotten: writing to and killing its pid do nothing and succeed.
  std::promise<host::Status> late;
  service.stdin_write(Json{{"pid", *pid}, {"buffer", "x"}}, [&](host::Status s) { late.set_value(s); });
  EXPECT_TRUE(late.get_future().get().ok());
  EXPECT_TRUE(service.kill(Json{{"pid", *pid}}).ok());
  EXPECT_TRUE(service.kill(Json{{"pid", 1}}).ok());  // never started here: init is left alone
}

TEST(ProcessService, AWriteToAClosedStdinFails) {
  ScopedEnv steps("FAKE_SIDECAR_STEPS", R"([{"op":"close-stdin"},{"op":"out","text":"closed\n"},{"op":"hang"}])");
  ProcessService service(test_settings());
  Channel ch;
  auto pid = service.spawn(spawn_args("binaries/fake-sidecar", true), fake_scope(), ch.emit(), ch.close());
  ASSERT_TRUE(pid);
  // The line tells the test that the child's end of stdin is already closed. Without this wait the
  // write could land in the pipe and succeed. The hang step keeps the child alive, so the pid is
  // still known to the service.
  ASSERT_TRUE(ch.wait_for_payload("closed\n"));
  std::promise<host::Status> r;
  service.stdin_write(Json{{"pid", *pid}, {"buffer", "x\n"}}, [&](host::Status s) { r.set_value(s); });
  auto status = r.get_future().get();
  ASSERT_FALSE(status.ok());
  // The system's EPIPE is passed on as text, and the write must not end this process through
  // SIGPIPE.
  EXPECT_EQ(status.error(), "Broken pipe (os error 32)");
  // The child hangs by its script, so only a kill brings the close awaited below.
  EXPECT_TRUE(service.kill(Json{{"pid", *pid}}).ok());
  ASSERT_TRUE(ch.wait_closed());
}

TEST(ProcessService, KillEndsTheChildAndItsGrandchildAtOnce) {
  // The process id in the folder name keeps test runs that go on at the same time from reading
  // each other's pid file.
  auto dir = std::filesystem::temp_directory_path() / ("shell-test-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  std::string pidfile = (dir / "gc.pid").string();
  ScopedEnv steps("FAKE_SIDECAR_STEPS",
                  Json::array({{{"op", "grandchild"}, {"pidfile", pidfile}}, {{"op", "hang"}}}).dump());
  ProcessService service(test_settings());
  Channel ch;
  auto pid = service.spawn(spawn_args("binaries/fake-sidecar", true), fake_scope(), ch.emit(), ch.close());
  ASSERT_TRUE(pid);
  // The grandchild's pid is known only through the file, so this polls for up to 3 seconds (300
  // times 10 ms). If nothing can be read, the pid stays 0 and the check below stops the test
  // before any kill.
  for (int i = 0; i < 300 && !std::filesystem::exists(pidfile); ++i) std::this_thread::sleep_for(10ms);
  pid_t grandchild = 0;
  std::ifstream(pidfile) >> grandchild;
  ASSERT_GT(grandchild, 0);

  ASSERT_TRUE(service.kill(Json{{"pid", *pid}}).ok());
  ASSERT_TRUE(ch.wait_closed());
  EXPECT_EQ(ch.messages.back()["payload"], (Json{{"code", nullptr}, {"signal", SIGKILL}}));
  // The grandchild is not a child of this process and cannot be waited for, and the channel's end
  // speaks only of the direct child. Its end is therefore polled, again for up to 3 seconds.
  for (int i = 0; i < 300 && !gone(grandchild); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(gone(grandchild));
  EXPECT_EQ(service.held(), 0u);
  std::filesystem::remove_all(dir);
}

TEST(ProcessService, EndAllEndsEveryChildItHolds) {
  ScopedEnv steps("FAKE_SIDECAR_STEPS", R"([{"op":"hang"}])");
  ProcessService service(test_settings());
  Channel a, b;
  ASSERT_TRUE(service.spawn(spawn_args("binaries/fake-sidecar", true), fake_scope(), a.emit(), a.close()));
  ASSERT_TRUE(service.spawn(spawn_args("binaries/fake-sidecar", true), fake_scope(), b.emit(), b.close()));
  // Both children hang, so neither can end by itself before this count.
  EXPECT_EQ(service.held(), 2u);
  service.end_all();
  EXPECT_TRUE(a.wait_closed());
  EXPECT_TRUE(b.wait_closed());
  EXPECT_EQ(service.held(), 0u);
}

TEST(ProcessService, EndPageEndsOnlyTheChildrenThatPageStarted) {
  ScopedEnv steps("FAKE_SIDECAR_STEPS", R"([{"op":"hang"}])");
  ProcessService service(test_settings());
  Channel a, b, other;
  // The last argument names the page that owns the child; end_page picks children by that name.
  ASSERT_TRUE(service.spawn(spawn_args("binaries/fake-sidecar", true), fake_scope(), a.emit(), a.close(), "main"));
  ASSERT_TRUE(service.spawn(spawn_args("binaries/fake-sidecar", true), fake_scope(), b.emit(), b.close(), "main"));
  ASSERT_TRUE(service.spawn(spawn_args("binaries/fake-sidecar", true), fake_scope(), other.emit(), other.close(), "second"));
  service.end_page("main");
  EXPECT_TRUE(a.wait_closed());
  EXPECT_TRUE(b.wait_closed());
  EXPECT_EQ(service.held(), 1u);
  // Proving that nothing happens costs the whole limit on every good run, so it is kept to 200 ms
  // instead of the default 5 seconds.
  EXPECT_FALSE(other.wait_closed(200ms));
  // Ends the remaining child so that its channel closes before the Channel object goes away.
  service.end_all();
  EXPECT_TRUE(other.wait_closed());
}

TEST(ProcessService, OpensOnlyLinksOfTheBuiltInRule) {
  std::vector<std::string> opened;
  ProcessServiceSettings settings = test_settings();
  // Records the target instead of starting a real program. The list is captured by reference and
  // so is declared before the service that holds this function.
  settings.open_with_default = [&](const std::string& target) {
    opened.push_back(target);
    return host::Status{};
  };
  ProcessService service(settings);
  struct Case {
    std::string target;
    bool allowed;
  };
  const Case cases[] = {
      {"https://example.com/page", true}, {"http://a.b", true},       {"mailto:me@example.com", true},
      {"tel:12", true},                   {"https://a", false},       {"https://", false},
      {"/etc/passwd", false},             {"file:///etc/passwd", false}, {"javascript:alert(1)", false},
      {"HTTPS://example.com", false},     {"ftp://example.com", false},
  };
  for (const auto& c : cases) {
    auto r = service.open(Json{{"path", c.target}});
    EXPECT_EQ(r.ok(), c.allowed) << c.target;
    if (!c.allowed) {
      EXPECT_EQ(r.error(), "Not allowed to open " + c.target);
    }
  }
  // Only the allowed targets reached the opener, unchanged and in order, so a refusal happens
  // before anything is opened.
  EXPECT_EQ(opened, (std::vector<std::string>{"https://example.com/page", "http://a.b", "mailto:me@example.com", "tel:12"}));
  // The link itself would pass; naming the program to open it with is what gets the call refused.
  auto with = service.open(Json{{"path", "https://example.com"}, {"with", "firefox"}});
  EXPECT_FALSE(with.ok());
}

// ---------------------------------------------------------------------------------------------------
// Through the command bridge with the app's real permission tables: the page's view.

namespace {

class ShellThroughBridge : public test_support::MockAppTest {
 protected:
  void configure(host::Builder& builder) override {
    // Only the program folder is set here. The scope is not passed in by hand as in the tests
    // above; it has to come from the app's permission tables.
    ProcessServiceSettings settings;
    settings.program_dir = VORN_BIN_DIR;  // the stand-in sidecars
    builder.plugin(std::make_unique<host::plugins::ShellPlugin>(settings));
  }
  void TearDown() override {
    // The exit hook is called by hand while the app is still there to be passed to it.
    if (auto* p = builder_.app().plugin("shell")) p->on_exit(builder_.app());
  }

  // The page's call; answers the outcome (callback 11 resolves, 12 rejects).
  host::Outcome call(const std::string& cmd, Json payload) {
    Json msg{{"cmd", cmd}, {"callback", 11}, {"error", 12}, {"payload", payload}, {"key", builder_.app().invoke_key()}};
    // Every call uses the same two callback ids, so only scripts added after this point may count
    // as its answer.
    std::size_t before = backend_->scripts().size();
    backend_->page_message("main", msg.dump());
    for (int i = 0; i < 500; ++i) {
      auto scripts = backend_->scripts();
      for (std::size_t k = before; k < scripts.size(); ++k) {
        for (int id : {11, 12}) {
          std::string head = "window.__VORN_INTERNALS__.runCallback(" + std::to_string(id) + ",";
          if (scripts[k].rfind(head, 0) == 0) {
            // The script is the head, the JSON value and a closing bracket. Taking one character
            // less than the rest drops that bracket: for a script ending in "(11,42)" the parsed
            // text is "42".
            Json v = Json::parse(scripts[k].substr(head.size(), scripts[k].size() - head.size() - 1));
            return id == 11 ? host::Outcome{true, v, {}} : host::Outcome{false, nullptr, v.get<std::string>()};
          }
        }
      }
      // Work queued for the event thread runs only when the test drains the queue, so an answer
      // that depends on it would never appear without this call.
      backend_->run_pending();
      std::this_thread::sleep_for(10ms);
    }
    // After about 5 seconds the call counts as failed with a text of its own, so a test that
    // expects a refusal still fails when it compares the error.
    return {false, nullptr, "no answer"};
  }

  // The messages of channel `id` so far, and whether it has ended.
  std::pair<std::vector<Json>, bool> channel(int id) {
    // Reads every script of the test from the start, so the result is always the complete list. A
    // channel id must therefore not be used twice in one test, nor be 11 or 12.
    std::string head = "window.__VORN_INTERNALS__.runCallback(" + std::to_string(id) + ",";
    std::vector<Json> messages;
    bool ended = false;
    for (auto& s : backend_->scripts()) {
      if (s.rfind(head, 0) != 0) continue;
      Json m = Json::parse(s.substr(head.size(), s.size() - head.size() - 1));
      // The end marker only sets the flag and is not stored, so the last stored message is the
      // last real event.
      if (m.contains("end")) ended = true;
      else messages.push_back(m["message"]);
    }
    return {messages, ended};
  }
  // Waits up to a minute: an engine of the sanitizer build starts in seconds on a loaded machine.
  bool wait_channel(int id, const std::function<bool(const std::vector<Json>&, bool)>& done) {
    for (const auto until = std::chrono::steady_clock::now() + 60s; std::chrono::steady_clock::now() < until;) {
      // Drains the queue before looking, so events waiting there are seen in the same round. The
      // condition gets the full list each time and may simply test its size.
      backend_->run_pending();
      auto [messages, ended] = channel(id);
      if (done(messages, ended)) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }
};

}  // namespace

TEST_F(ShellThroughBridge, ThePageStartsFeedsAndEndsTheAudioSidecarWithGuiAlone) {
  // The 7 in onEvent is the callback id under which channel(7) later finds this child's events.
  // The page asks for "--presets", which must have no effect.
  auto spawned = call("plugin:shell|spawn", {{"program", "binaries/vorn-audio-sidecar"},
                                             {"args", {"--presets"}},
                                             {"options", {{"sidecar", true}, {"env", {{"UV_THREADPOOL_SIZE", "128"}}}}},
                                             {"onEvent", "__CHANNEL__:7"}});
  ASSERT_TRUE(spawned.ok) << spawned.error;
  ASSERT_TRUE(spawned.value.is_number_integer());
  // "--gui" mode, not the preset service: it announces itself.
  ASSERT_TRUE(wait_channel(7, [](auto& m, bool) { return !m.empty(); }));
  EXPECT_EQ(channel(7).first[0],
            (Json{{"event", "Stdout"}, {"payload", "{\"type\":\"ready\",\"protocolVersion\":1}\n"}}));

  auto wrote = call("plugin:shell|stdin_write",
                    {{"pid", spawned.value}, {"buffer", "{\"type\":\"command\",\"requestId\":\"r\",\"command\":\"x\"}\n"}});
  ASSERT_TRUE(wrote.ok) << wrote.error;
  // Only the arrival of a second message is checked, whatever it says: it shows that the line
  // written to stdin reached the engine and was answered.
  ASSERT_TRUE(wait_channel(7, [](auto& m, bool) { return m.size() >= 2; }));

  ASSERT_TRUE(call("plugin:shell|kill", {{"pid", spawned.value}}).ok);
  // Waits for the end of the channel, not just the next message, so that the last message read
  // below really is the final one.
  ASSERT_TRUE(wait_channel(7, [](auto&, bool ended) { return ended; }));
  auto [messages, ended] = channel(7);
  EXPECT_EQ(messages.back(), (Json{{"event", "Terminated"}, {"payload", {{"code", nullptr}, {"signal", SIGKILL}}}}));
}

// A page that reloads asks for its engines to end as it goes; one torn down before it could (a loaded
// machine) left its engine running beside the next page's. The shell ends them when the next page loads.
TEST_F(ShellThroughBridge, AReloadedPagesEnginesEndWhenTheNextPageLoads) {
  auto spawned = call("plugin:shell|spawn", {{"program", "binaries/vorn-audio-sidecar"},
                                             {"args", Json::array()},
                                             {"options", {{"sidecar", true}}},
                                             {"onEvent", "__CHANNEL__:8"}});
  ASSERT_TRUE(spawned.ok) << spawned.error;
  ASSERT_TRUE(wait_channel(8, [](auto& m, bool) { return !m.empty(); }));  // it runs and has said so
  // Stands for the next load of the same page: "main" is the name under which call() sent the
  // spawn, so this child belongs to it. No kill is sent by the page.
  builder_.app().plugin("shell")->on_page_load(builder_.app(), "main");
  ASSERT_TRUE(wait_channel(8, [](auto&, bool ended) { return ended; }));
  EXPECT_EQ(channel(8).first.back(), (Json{{"event", "Terminated"}, {"payload", {{"code", nullptr}, {"signal", SIGKILL}}}}));
}

TEST_F(ShellThroughBridge, RefusedCallsFailWithTheirTexts) {
  struct Case {
    std::string cmd;
    Json args;
    std::string error;
  };
  // The refusals come from different layers: execute is stopped by the permission list before the
  // plugin is asked, while spawn and open are permitted commands that the plugin's own rules
  // refuse.
  const Case cases[] = {
      {"plugin:shell|execute", {{"program", "sh"}, {"args", {"-c", "id"}}}, "Command plugin:shell|execute not allowed by ACL"},
      {"plugin:shell|spawn",
       {{"program", "sh"}, {"args", Json::array()}, {"options", Json::object()}, {"onEvent", "__CHANNEL__:8"}},
       "program not allowed on the configured shell scope: sh"},
      {"plugin:shell|spawn",
       {{"program", "binaries/vorn-video-sidecar"}, {"args", "--api"}, {"options", {{"sidecar", true}}},
        {"onEvent", "__CHANNEL__:8"}},
       "Scoped command binaries/vorn-video-sidecar received arguments in an unexpected format"},
      {"plugin:shell|open", {{"path", "/etc/passwd"}}, "Not allowed to open /etc/passwd"},
  };
  for (const auto& c : cases) {
    auto r = call(c.cmd, c.args);
    ASSERT_FALSE(r.ok) << c.cmd;
    EXPECT_EQ(r.error, c.error);
  }
  // A pid the page never got from spawn: success, nothing done.
  EXPECT_TRUE(call("plugin:shell|kill", {{"pid", 1}}).ok);
  EXPECT_TRUE(call("plugin:shell|stdin_write", {{"pid", 1}, {"buffer", "x"}}).ok);
}
