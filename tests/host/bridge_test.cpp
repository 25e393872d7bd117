// The command bridge end to end inside the process: invoke key, admission, routing, answers, events
// and channels, on the mock back end with the app's real permission tables.
#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "loopback_client.hpp"
#include "plugins/fs.hpp"
#include "src/bridge.hpp"
#include "src/bridge_message.hpp"
#include "support/mock_app.hpp"
#include "support/temp_dir.hpp"

namespace {

using host::Json;

class BridgeTest : public test_support::MockAppTest {
 protected:
  void configure(host::Builder& builder) override {
    builder.invoke_handler([this](host::CommandCall& call) {
      if (call.name == "preset_library") {
        handled_.push_back(call.name);
        auto responder = call.responder;
        if (const Json* req = call.arg("request"); req && req->contains("hold")) {
          held_.push_back(responder);  // answered later by the test
          return true;
        }
        if (const Json* req = call.arg("request"); req && req->contains("throw")) throw std::runtime_error("boom");
        if (const Json* req = call.arg("request"); req && req->contains("file")) {
          host::OpenResult opened = host::open_for_reading(req->at("file").get<std::string>());
          responder.resolve_file({std::make_shared<host::FileHandle>(std::move(opened.handle)), "shown/path"});
          return true;
        }
        if (const Json* req = call.arg("request"); req && req->contains("bytes")) {
          std::vector<std::uint8_t> bytes(req->at("bytes").get<std::size_t>());
          for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i % 251);
          responder.resolve(Json::binary(std::move(bytes)));
          return true;
        }
        std::thread([responder] { responder.resolve(Json{{"from", "another thread"}}); }).detach();
        return true;
      }
      return false;
    });
  }

  // Sends one call as the page would; the answer is the next evaluated script.
  std::string call(const std::string& cmd, Json payload = Json::object(), const std::string& key = "",
                   const std::string& uri = "vorn://localhost/index.html", const std::string& webview = "main") {
    Json msg{{"cmd", cmd}, {"callback", 11}, {"error", 12}, {"payload", payload},
             {"key", key.empty() ? builder_.app().invoke_key() : key}};
    std::size_t before = backend_->scripts().size();
    backend_->page_message(webview, msg.dump(), uri);
    if (!backend_->wait_for_scripts(before + 1, std::chrono::milliseconds(2000))) return "";
    return backend_->scripts()[before];
  }

  // Emits an event whose payload is `payload_text` as written, and answers with the next script.
  std::string emit_raw(const std::string& payload_text) {
    std::string msg = "{\"cmd\":\"plugin:event|emit\",\"callback\":11,\"error\":12,\"key\":" +
                      Json(builder_.app().invoke_key()).dump() + ",\"payload\":{\"event\":\"e\",\"payload\":" +
                      payload_text + "}}";
    std::size_t before = backend_->scripts().size();
    backend_->page_message("main", msg);
    if (!backend_->wait_for_scripts(before + 1, std::chrono::milliseconds(2000))) return std::string();
    return backend_->scripts()[before];
  }

  std::vector<std::string> handled_;
  std::vector<host::Responder> held_;
};

TEST_F(BridgeTest, RefusalsNameTheKeyAndNeverReachTheHandler) {
  struct Case {
    std::string cmd, uri, webview;
  } cases[] = {
      {"plugin:shell|execute", "vorn://localhost/index.html", "main"},
      {"plugin:window|set_size", "vorn://localhost/index.html", "main"},
      {"preset_library", "vorn://localhost/index.html", "Main"},
      {"preset_library", "https://example.org/", "main"},
      {"no_such_command", "vorn://localhost/index.html", "main"},
  };
  for (const auto& c : cases) {
    std::string answer = call(c.cmd, Json::object(), "", c.uri, c.webview);
    EXPECT_EQ(answer, "window.__VORN_INTERNALS__.runCallback(12,\"Command " + c.cmd + " not allowed by ACL\")")
        << c.cmd << " from " << c.uri << " in " << c.webview;
  }
  EXPECT_TRUE(handled_.empty());
}

TEST_F(BridgeTest, AdmittedCallIsRoutedAndAnsweredFromAnyThread) {
  std::string answer = call("preset_library", Json{{"request", {{"action", "list"}}}});
  EXPECT_EQ(answer, "window.__VORN_INTERNALS__.runCallback(11,{\"from\":\"another thread\"})");
  EXPECT_EQ(handled_, std::vector<std::string>{"preset_library"});
}

TEST_F(BridgeTest, AHandlerThatThrowsFailsItsCallAndTheBridgeGoesOn) {
  EXPECT_EQ(call("preset_library", Json{{"request", {{"throw", true}}}}),
            "window.__VORN_INTERNALS__.runCallback(12,\"command preset_library failed: boom\")");
  EXPECT_EQ(call("preset_library", Json{{"request", {{"action", "list"}}}}),
            "window.__VORN_INTERNALS__.runCallback(11,{\"from\":\"another thread\"})");
}

TEST_F(BridgeTest, AdmittedButUnhandledNameFailsAsNotFound) {
  // Granted by the tables, but no feature answers it here.
  EXPECT_EQ(call("watchdog_bridge_start"),
            "window.__VORN_INTERNALS__.runCallback(12,\"Command watchdog_bridge_start not found\")");
}

TEST_F(BridgeTest, CallWithWrongOrMissingKeyIsDroppedWithoutAnswer) {
  testing::internal::CaptureStderr();
  std::size_t before = backend_->scripts().size();
  backend_->page_message("main", Json{{"cmd", "plugin:app|version"}, {"callback", 1}, {"error", 2}, {"key", "bad"}}.dump());
  backend_->page_message("main", Json{{"cmd", "plugin:app|version"}, {"callback", 1}, {"error", 2}}.dump());
  backend_->page_message("main", "not json at all");
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_FALSE(backend_->wait_for_scripts(before + 1, std::chrono::milliseconds(200)));
  EXPECT_NE(err.find("dropped a call of `plugin:app|version` that did not carry this start's invoke key"),
            std::string::npos)
      << err;
}

TEST_F(BridgeTest, CoreCommandsAnswerFromTheContext) {
  EXPECT_EQ(call("plugin:app|version"), "window.__VORN_INTERNALS__.runCallback(11,\"1.0.0-beta.6\")");
  EXPECT_EQ(call("plugin:app|name"), "window.__VORN_INTERNALS__.runCallback(11,\"Vorn Suite\")");
  EXPECT_EQ(call("plugin:window|minimize", Json{{"label", "main"}}), "window.__VORN_INTERNALS__.runCallback(11,null)");
  EXPECT_EQ(backend_->mock_window("main")->calls, std::vector<std::string>{"minimize"});
}

TEST_F(BridgeTest, ThePagesBackgroundIsPaintedAtOnceAndIsTheNextStartsFirstFrame) {
  EXPECT_EQ(context_.host_context().windows.at(0).background, "#0e1320");  // the default theme's, at a first start
  test_support::TempDir config("vorn-config");
  ASSERT_TRUE(config.ok());
  const char* old = std::getenv("XDG_CONFIG_HOME");
  const std::string kept_old = old ? old : "";
  ::setenv("XDG_CONFIG_HOME", config.str().c_str(), 1);
  const std::string refusal =
      "invalid args `color` for command `set_background_color`: expected \"#rrggbb\", \"#rgb\" or [red, green, blue(, alpha)] of 0 to 255";
  for (const Json& bad : {Json("white"), Json::array({1, 2}), Json(nullptr)})
    EXPECT_EQ(call("plugin:window|set_background_color", Json{{"label", "main"}, {"color", bad}}),
              "window.__VORN_INTERNALS__.runCallback(12," + Json(refusal).dump() + ")");
  EXPECT_EQ(call("plugin:window|set_background_color", Json{{"label", "main"}, {"color", "#F3F5F8"}}),
            "window.__VORN_INTERNALS__.runCallback(11,null)");
  EXPECT_EQ(backend_->mock_window("main")->background, "#f3f5f8");

  // The next start: its window is made with the kept colour.
  auto next = std::make_shared<host::MockBackend>();
  host::Builder builder;
  builder.backend(next);
  ASSERT_TRUE(builder.start(context_.host_context()).ok());
  next->run_pending();
  EXPECT_EQ(next->mock_window("main")->spec.background, "#f3f5f8");
  if (old) ::setenv("XDG_CONFIG_HOME", kept_old.c_str(), 1);
  else ::unsetenv("XDG_CONFIG_HOME");
}

TEST_F(BridgeTest, CoreCommandsRefuseBadArgumentsInTheOneFormat) {
  struct Case {
    const char* cmd;
    Json args;
    std::string error;
  } rows[] = {
      {"plugin:event|listen", {{"event", ""}, {"handler", 3}},
       "invalid args `event` for command `listen`: expected a non-empty string"},
      {"plugin:event|listen", {{"event", "ping"}},
       "invalid args `handler` for command `listen`: command listen missing required key handler"},
      {"plugin:event|listen", {{"event", "ping"}, {"handler", "3"}},
       "invalid args `handler` for command `listen`: invalid type: string \"3\", expected u64"},
      {"plugin:resources|close", {{"rid", -1}},
       "invalid args `rid` for command `close`: invalid value: integer `-1`, expected u64"},
      {"plugin:path|resolve_directory", Json::object(),
       "invalid args `directory` for command `resolve_directory`: command resolve_directory missing required key directory"},
      {"plugin:window|minimize", {{"label", 5}},
       "invalid args `label` for command `minimize`: invalid type: integer `5`, expected a string"},
      {"plugin:window|minimize", {{"label", "nowhere"}}, "window not found"},
  };
  for (const auto& row : rows)
    EXPECT_EQ(call(row.cmd, row.args), "window.__VORN_INTERNALS__.runCallback(12," + Json(row.error).dump() + ")")
        << row.cmd << " " << row.args.dump();
  EXPECT_TRUE(backend_->mock_window("main")->calls.empty());
}

TEST_F(BridgeTest, PathModuleNamesTheSameFoldersAsTheFileSystem) {
  for (const char* dir : {"appData", "appLocalData", "appLog", "home", "temp"}) {
    auto expected = host::base_directory_path(*host::parse_base_directory(Json(dir)),
                                                       "com.vornsuite.suite");
    ASSERT_TRUE(expected.ok()) << dir;
    EXPECT_EQ(call("plugin:path|resolve_directory", Json{{"directory", dir}}),
              "window.__VORN_INTERNALS__.runCallback(11," + Json(expected->string()).dump() + ")")
        << dir;
  }
  EXPECT_EQ(call("plugin:path|resolve_directory", Json{{"directory", "nowhere"}}).rfind(
                "window.__VORN_INTERNALS__.runCallback(12,", 0),
            0u);
}

TEST_F(BridgeTest, EventsReachListenersUntilTheyUnlisten) {
  std::string id_answer = call("plugin:event|listen", Json{{"event", "ping"}, {"handler", 77}});
  ASSERT_EQ(id_answer.rfind("window.__VORN_INTERNALS__.runCallback(11,", 0), 0u);
  std::uint64_t event_id = std::stoull(id_answer.substr(std::string("window.__VORN_INTERNALS__.runCallback(11,").size()));

  std::size_t before = backend_->scripts().size();
  builder_.app().emit("ping", Json{{"n", 1}});
  ASSERT_TRUE(backend_->wait_for_scripts(before + 1));
  EXPECT_EQ(backend_->scripts()[before], "window.__VORN_INTERNALS__.runCallback(77,{\"event\":\"ping\",\"id\":" +
                                             std::to_string(event_id) + ",\"payload\":{\"n\":1}})");

  call("plugin:event|unlisten", Json{{"event", "ping"}, {"eventId", event_id}});
  before = backend_->scripts().size();
  builder_.app().emit("ping", Json{{"n", 2}});
  EXPECT_FALSE(backend_->wait_for_scripts(before + 1, std::chrono::milliseconds(100)));
}

TEST_F(BridgeTest, DroppedFilesReachThePageAndANameThatIsNotUtf8AsItsToken) {
  call("plugin:event|listen", Json{{"event", "vorn://drag-drop"}, {"handler", 9}});
  std::size_t before = backend_->scripts().size();
  backend_->hooks.on_drag_drop("main", "drop", {"/m/a.flac", "/m/caf\xE9.flac"}, 3, 4);
  ASSERT_TRUE(backend_->wait_for_scripts(before + 1));
  const std::string script = backend_->scripts()[before];
  EXPECT_NE(script.find(R"("paths":["/m/a.flac","vorn-path:/m/caf%E9.flac"])"), std::string::npos) << script;
}

TEST_F(BridgeTest, ClosingAsksThePageOnlyWhileItListens) {
  auto window = backend_->mock_window("main");
  call("plugin:event|listen", Json{{"event", "vorn://close-requested"}, {"handler", 5}});
  call("plugin:window|close", Json{{"label", "main"}});
  EXPECT_FALSE(window->destroyed);
  backend_->hooks.on_page_load("main");  // a reload drops the page's listeners
  call("plugin:window|close", Json{{"label", "main"}});
  EXPECT_TRUE(window->destroyed);
  EXPECT_TRUE(backend_->exited());
  EXPECT_EQ(backend_->exit_code(), 0);
}

TEST_F(BridgeTest, ChannelMessagesKeepTheirOrderAndEnd) {
  host::Channel ch = builder_.app().channel_from_arg(Json("__CHANNEL__:42"), "main");
  ASSERT_TRUE(ch.valid());
  EXPECT_FALSE(builder_.app().channel_from_arg(Json("__CHANNEL__:x"), "main").valid());
  EXPECT_FALSE(builder_.app().channel_from_arg(Json(42), "main").valid());
  std::size_t before = backend_->scripts().size();
  ch.send("a");
  ch.send("b");
  ch.close();
  ch.send("late");
  ASSERT_TRUE(backend_->wait_for_scripts(before + 3));
  auto s = backend_->scripts();
  ASSERT_EQ(s.size(), before + 3);
  EXPECT_EQ(s[before], "window.__VORN_INTERNALS__.runCallback(42,{\"index\":0,\"message\":\"a\"})");
  EXPECT_EQ(s[before + 1], "window.__VORN_INTERNALS__.runCallback(42,{\"index\":1,\"message\":\"b\"})");
  EXPECT_EQ(s[before + 2], "window.__VORN_INTERNALS__.runCallback(42,{\"end\":true,\"index\":2})");
}

// A program's output reader can still hold the page's channel when the shell ends: what it sends
// after the app is gone is dropped, not evaluated through a freed app.
TEST(ChannelTest, OutlivesItsAppQuietly) {
  auto ctx = vorn::build_app_context(vorn::frontend_assets());
  ASSERT_TRUE(ctx.ok()) << ctx.error();
  auto backend = std::make_shared<host::MockBackend>();
  host::Channel ch;
  {
    host::Builder builder;
    builder.backend(backend);
    ASSERT_TRUE(builder.start(ctx->host_context()).ok());
    backend->run_pending();
    ch = builder.app().channel_from_arg(Json("__CHANNEL__:7"), "main");
    ASSERT_TRUE(ch.valid());
  }
  std::size_t before = backend->scripts().size();
  ch.send("after the end");
  ch.close();
  EXPECT_EQ(backend->scripts().size(), before);
}

TEST(ChannelTest, AnAnswerAfterItsAppEndedIsDropped) {
  // A child's reader thread may settle a call after the shell has closed: its answer finds no app.
  auto ctx = vorn::build_app_context(vorn::frontend_assets());
  ASSERT_TRUE(ctx.ok()) << ctx.error();
  auto backend = std::make_shared<host::MockBackend>();
  host::Responder held;
  bool routed = false;
  {
    host::Builder builder;
    builder.backend(backend);
    builder.invoke_handler([&held, &routed](host::CommandCall& call) {
      held = call.responder;
      routed = true;
      return true;
    });
    ASSERT_TRUE(builder.start(ctx->host_context()).ok());
    backend->run_pending();
    backend->page_message("main", Json{{"cmd", "preset_library"}, {"callback", 1}, {"error", 2},
                                       {"payload", {{"request", Json::object()}}}, {"key", builder.app().invoke_key()}}
                                      .dump(),
                          "vorn://localhost/index.html");
    ASSERT_TRUE(routed);
  }
  std::size_t before = backend->scripts().size();
  std::thread([held] { held.resolve(Json("late")); }).join();
  EXPECT_EQ(backend->scripts().size(), before);
}

TEST_F(BridgeTest, BytesPayloadArrivesAsBytes) {
  // "iVBO" is the Base64 start of a PNG; set_icon must refuse it as an incomplete image, not crash.
  Json msg{{"cmd", "plugin:window|set_icon"}, {"callback", 1}, {"error", 2}, {"raw", "iVBORw0KGgo="},
           {"key", builder_.app().invoke_key()}};
  std::size_t before = backend_->scripts().size();
  backend_->page_message("main", msg.dump());
  ASSERT_TRUE(backend_->wait_for_scripts(before + 1));
  EXPECT_EQ(backend_->scripts()[before].rfind("window.__VORN_INTERNALS__.runCallback(2,", 0), 0u);
}

// A payload nested tens of thousands of levels deep once overflowed the event thread's stack in a
// recursive copy. It is refused before dispatch with an answer to the caller; a payload just inside
// the limit still reaches its command, and the bridge goes on answering.
TEST_F(BridgeTest, DeeplyNestedCallsAreRefusedBeforeDispatch) {
  // The envelope and the object holding the value take two levels of the limit.
  auto emit = [&](int depth) { return emit_raw(std::string(depth, '[') + std::string(depth, ']')); };
  const std::string refused = "window.__VORN_INTERNALS__.runCallback(12,\"Command plugin:event|emit refused: "
                              "the call's arguments nest deeper than 64 levels\")";
  EXPECT_EQ(emit(60000), refused);
  EXPECT_EQ(emit(host::kMaxMessageNesting - 1), refused);
  EXPECT_EQ(emit(host::kMaxMessageNesting - 2), "window.__VORN_INTERNALS__.runCallback(11,null)");
  EXPECT_EQ(call("plugin:app|name"), "window.__VORN_INTERNALS__.runCallback(11,\"Vorn Suite\")");
}

// The page's JSON.stringify writes a lone surrogate (text cut inside a pair) as an escape no JSON
// parser takes: the call is answered with an error instead of never settling.
TEST_F(BridgeTest, ALoneSurrogateInAnArgumentFailsTheCall) {
  auto emit = [&](const std::string& text) { return emit_raw("\"" + text + "\""); };
  const std::string refused = "window.__VORN_INTERNALS__.runCallback(12,\"Command plugin:event|emit refused: "
                              "the call's arguments hold text that is not valid Unicode (a lone surrogate)\")";
  for (const char* text : {"a\\ud800", "\\udc00b", "\\ud800\\ud800", "\\uDBFF x", "\\\\\\ud800"})
    EXPECT_EQ(emit(text), refused) << text;
  // Pairs, escaped backslashes before "u", and other escapes are text like any other.
  for (const char* text : {"\\ud83d\\ude00", "\\\\ud800", "\\n\\u00e9"})
    EXPECT_EQ(emit(text), "window.__VORN_INTERNALS__.runCallback(11,null)") << text;
}

// When the page's web process dies, the page is loaded again with a log line; when it dies again at
// once, the window shows a plain error page instead, and the dead page's listeners no longer hold
// the window open.
TEST_F(BridgeTest, AStoppedPageIsLoadedAgainOnceThenAnErrorPageCanCloseTheWindow) {
  call("plugin:event|listen", Json{{"event", "vorn://close-requested"}, {"handler", 5}});
  testing::internal::CaptureStderr();
  backend_->hooks.on_web_process_gone("main", "its web process crashed");
  std::string first = testing::internal::GetCapturedStderr();
  EXPECT_EQ(backend_->reloads(), std::vector<std::string>{"main"});
  EXPECT_TRUE(backend_->error_pages().empty());
  EXPECT_NE(first.find("the page in web view main stopped (its web process crashed); loading it again"),
            std::string::npos) << first;

  testing::internal::CaptureStderr();
  backend_->hooks.on_web_process_gone("main", "its web process crashed");
  std::string second = testing::internal::GetCapturedStderr();
  EXPECT_EQ(backend_->reloads().size(), 1u) << "no second reload right after the first";
  auto pages = backend_->error_pages();
  ASSERT_EQ(pages.size(), 1u);
  EXPECT_EQ(pages[0].first, "main");
  EXPECT_EQ(pages[0].second.title, "Vorn Suite stopped unexpectedly");
  EXPECT_EQ(pages[0].second.close_label, "Close Window");
  EXPECT_NE(second.find("showing an error page"), std::string::npos) << second;

  auto window = backend_->mock_window("main");
  ASSERT_TRUE(window->close().ok());
  EXPECT_TRUE(window->destroyed);
}

// Bytes answer as an ArrayBuffer: small ones inside the script, large ones as a binary body that the
// page fetches once from the file endpoint (never as a JSON list of numbers). A reload drops what the
// old page did not fetch.
TEST_F(BridgeTest, ByteAnswersReachThePageAsBytes) {
  std::string small = call("preset_library", Json{{"request", {{"bytes", 10}}}});
  EXPECT_NE(small.find("atob(\"AAECAwQFBgcICQ==\")"), std::string::npos) << small;
  EXPECT_NE(small.find("runCallback(11,b.buffer)"), std::string::npos) << small;

  const std::string origin = builder_.app().file_origin();
  const std::uint16_t port = static_cast<std::uint16_t>(std::stoi(origin.substr(origin.rfind(':') + 1)));
  auto fetch_target = [&](const std::string& script) {
    std::size_t at = script.find(origin + "/answer/");
    if (at == std::string::npos) return std::string();
    std::size_t end = script.find('"', at);
    return script.substr(at + origin.find('/', 7), end - at - origin.find('/', 7));  // the path after host:port
  };
  auto get = [&](const std::string& target) {
    testing_http::Connection c(port);
    EXPECT_TRUE(c.send(testing_http::request("GET", target, port)));
    return c.read_reply();
  };

  const std::size_t size = 3 * 1024 * 1024 + 7;
  std::string large = call("preset_library", Json{{"request", {{"bytes", size}}}});
  EXPECT_EQ(large.find("atob"), std::string::npos);
  EXPECT_LT(large.size(), 1024u);
  std::string target = fetch_target(large);
  ASSERT_FALSE(target.empty()) << large;
  auto r = get(target);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  ASSERT_EQ(r->body.size(), size);
  EXPECT_EQ(static_cast<unsigned char>(r->body[size - 1]), (size - 1) % 251);
  ASSERT_NE(r->header("Access-Control-Allow-Origin"), nullptr);
  auto again = get(target);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->status, 404) << "an answer is fetched once";

  std::string unfetched = fetch_target(call("preset_library", Json{{"request", {{"bytes", size}}}}));
  backend_->hooks.on_page_load("main");
  auto after_reload = get(unfetched);
  ASSERT_TRUE(after_reload);
  EXPECT_EQ(after_reload->status, 404);
}

// A file answer goes to the page's own process, which reads it; where the page cannot take files the
// shell reads it and answers as with any large bytes (a read error reaches the call's error callback).
TEST_F(BridgeTest, FileAnswersGoToThePageProcessOrAreReadHere) {
  test_support::TempDir dir("vorn-bridge-file");
  const std::string file = dir / "f.bin";
  std::string content(300 * 1024 + 1, '\0');
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i % 253);
  std::ofstream(file, std::ios::binary) << content;

  // The answer is sent from the event thread (run here); the next evaluated script, if any.
  auto answer_of = [&](const std::string& path, std::chrono::milliseconds wait = std::chrono::milliseconds(2000)) {
    Json msg{{"cmd", "preset_library"}, {"callback", 11}, {"error", 12},
             {"payload", {{"request", {{"file", path}}}}}, {"key", builder_.app().invoke_key()}};
    std::size_t before = backend_->scripts().size();
    backend_->page_message("main", msg.dump());
    backend_->run_pending();
    return backend_->wait_for_scripts(before + 1, wait) ? backend_->scripts()[before] : std::string();
  };

  backend_->takes_files = true;
  EXPECT_EQ(answer_of(file, std::chrono::milliseconds(100)), "") << "no script carries the answer";
  auto sent = backend_->sent_files();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].webview, "main");
  EXPECT_EQ(sent[0].ok_id, 11u);
  EXPECT_EQ(sent[0].err_id, 12u);
  EXPECT_EQ(sent[0].shown_path, "shown/path");
  std::vector<std::uint8_t> bytes;
  ASSERT_EQ(host::read_whole_file(sent[0].file->get(), 0, bytes), 0);
  EXPECT_EQ(std::string(bytes.begin(), bytes.end()), content);

  backend_->takes_files = false;
  const std::string origin = builder_.app().file_origin();
  const std::uint16_t port = static_cast<std::uint16_t>(std::stoi(origin.substr(origin.rfind(':') + 1)));
  std::string script = answer_of(file);
  std::size_t at = script.find(origin + "/answer/");
  ASSERT_NE(at, std::string::npos) << script;
  std::size_t path_at = at + origin.find('/', 7);
  testing_http::Connection c(port);
  ASSERT_TRUE(c.send(testing_http::request("GET", script.substr(path_at, script.find('"', at) - path_at), port)));
  auto r = c.read_reply();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, content);

  std::string failed = answer_of(dir.path().string());
  EXPECT_EQ(failed, "window.__VORN_INTERNALS__.runCallback(12,\"failed to read file at path `shown/path`: Is a directory\")");

  // A page loaded again before the event thread sends the file never gets it.
  backend_->takes_files = true;
  Json msg{{"cmd", "preset_library"}, {"callback", 11}, {"error", 12},
           {"payload", {{"request", {{"file", file}}}}}, {"key", builder_.app().invoke_key()}};
  backend_->page_message("main", msg.dump());
  backend_->hooks.on_page_load("main");
  backend_->run_pending();
  EXPECT_EQ(backend_->sent_files().size(), 1u);
}

// Callback ids start again with each page load: an answer, an error or a channel message for a call
// of the page before a reload must never settle a call of the new page that happens to have the
// same ids.
TEST_F(BridgeTest, AnswersToACallMadeBeforeAReloadNeverReachTheNewPage) {
  Json msg{{"cmd", "preset_library"}, {"callback", 11}, {"error", 12}, {"payload", {{"request", {{"hold", true}}}}},
           {"key", builder_.app().invoke_key()}};
  backend_->page_message("main", msg.dump());
  backend_->page_message("main", msg.dump());
  ASSERT_EQ(held_.size(), 2u);
  host::Channel old_channel = builder_.app().channel_from_arg(Json("__CHANNEL__:11"), "main");

  backend_->hooks.on_page_load("main");
  // The new page's first call has the same ids as the old page's.
  EXPECT_EQ(call("plugin:app|name"), "window.__VORN_INTERNALS__.runCallback(11,\"Vorn Suite\")");
  std::size_t before = backend_->scripts().size();
  held_[0].resolve("stale answer");
  held_[1].reject("stale failure");
  old_channel.send("stale message");
  old_channel.close();
  EXPECT_FALSE(backend_->wait_for_scripts(before + 1, std::chrono::milliseconds(200)));

  // Calls and channels of the page now shown are answered as before.
  backend_->page_message("main", msg.dump());
  ASSERT_EQ(held_.size(), 3u);
  held_[2].resolve("fresh");
  ASSERT_TRUE(backend_->wait_for_scripts(before + 1));
  EXPECT_EQ(backend_->scripts()[before], "window.__VORN_INTERNALS__.runCallback(11,\"fresh\")");
  builder_.app().channel_from_arg(Json("__CHANNEL__:9"), "main").send("new");
  ASSERT_TRUE(backend_->wait_for_scripts(before + 2));
}

TEST(BridgeMessageDecoding, FieldsOfTheWrongKindStayEmpty) {
  EXPECT_FALSE(host::decode_bridge_message("[1,2]"));
  EXPECT_FALSE(host::decode_bridge_message("{\"cmd\":"));
  auto m = host::decode_bridge_message(R"({"cmd":5,"callback":-1,"error":"2","key":"k","raw":"%%"})");
  ASSERT_TRUE(m);
  EXPECT_FALSE(m->cmd);
  EXPECT_FALSE(m->callback);
  EXPECT_FALSE(m->error);
  EXPECT_EQ(m->key, "k");
  EXPECT_EQ(m->refusal, "invalid raw payload");
  // A deep value anywhere in the message refuses it, even one the host would not read.
  auto deep = host::decode_bridge_message("{\"cmd\":\"x\",\"other\":" + std::string(100000, '[') + std::string(100000, ']') + "}");
  ASSERT_TRUE(deep);
  EXPECT_EQ(deep->cmd, "x");
  EXPECT_NE(deep->refusal.find("deeper than 64 levels"), std::string::npos);
}

}  // namespace

namespace {

TEST_F(BridgeTest, ReportOfADroppedCallCannotForgeLines) {
  testing::internal::CaptureStderr();
  backend_->page_message("main", Json{{"cmd", "x\n[2026-01-01][00:00:00][app_lib::fake][ERROR] forged" + std::string(300, 'y')},
                                      {"callback", 1}, {"error", 2}, {"key", "bad"}}.dump());
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
  EXPECT_NE(err.find("x\\x0a[2026"), std::string::npos) << err;
  EXPECT_LT(err.size(), 250u);
}

// The app names its page's scheme; only that scheme's page and the app's file schemes are its own.
TEST(Admission, TheAppsOwnOriginsComeFromItsNames) {
  host::Context context;
  context.app_scheme = "studio";
  auto origins = host::app_local_origins(context, {"media", "asset"});
  const std::pair<const char*, bool> rows[] = {
      {"studio://localhost/index.html", true}, {"http://media.localhost/x", true},  {"https://asset.localhost/", true},
      {"vorn://localhost/index.html", false},  {"http://other.localhost/", false}, {"https://example.org/", false},
  };
  for (const auto& [uri, local] : rows) EXPECT_EQ(origins->classify(uri).is_local(), local) << uri;
}

}  // namespace
