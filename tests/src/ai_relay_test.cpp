// The AI connection's relay client, pairing, poll, reply and disconnect against a loopback HTTPS relay
// stand-in whose certificate is signed by a test authority made for this suite.
#include "ai_relay.hpp"

#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

#include "ai_answers.hpp"
#include "ai_connection.hpp"
#include "shell_commands.hpp"
#include "support/temp_dir.hpp"
#include "support/test_certificates.hpp"

namespace vorn {

namespace fs = std::filesystem;
using host::Json;

namespace {

using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;

struct Received {
  std::string path;
  // Parsed with exceptions off, so a body that is not JSON is kept as a discarded value instead of
  // throwing on a server thread.
  Json body;
  std::string user_agent;
  std::string content_type;
};

// The server and everything it touches are static because one server lives for the whole suite and
// its handlers run on its own threads, not inside a fixture object. Only the handlers and the
// recorded requests are emptied between tests.
class RelayStandIn : public ::testing::Test {
 protected:
  static inline std::unique_ptr<test_support::TempDir> dir;
  static inline std::unique_ptr<httplib::SSLServer> server;
  static inline std::thread thread;
  static inline int port = 0;
  // Guards handlers, received and release_all, which the test thread and the server's threads both
  // use.
  static inline std::mutex mutex;
  // Keyed by the exact request path. A path with no entry is answered with 404 and NOT_FOUND.
  static inline std::map<std::string, Handler> handlers;
  static inline std::vector<Received> received;
  // Releases a handler that holds its answer, so the suite can end.
  static inline std::condition_variable released;
  static inline bool release_all = false;

  static void SetUpTestSuite() {
    dir = std::make_unique<test_support::TempDir>("vorn-relay-test");
    auto at = [](const char* name) { return (dir->path() / name).string(); };
    // The certificates must be written before the server is built, because it is given the paths
    // of server.pem and server.key. An empty string means they were made.
    ASSERT_EQ(test_support::make_test_certificates(dir->path()), "");
    server = std::make_unique<httplib::SSLServer>(at("server.pem").c_str(), at("server.key").c_str());
    server->Post(".*", [](const httplib::Request& req, httplib::Response& res) {
      Handler handler;
      {
        std::lock_guard lock(mutex);
        // Recorded before a handler is looked up, so a request that ends in 404 is counted too.
        // Tests that expect nothing to be sent rely on this.
        received.push_back({req.path, Json::parse(req.body, nullptr, false), req.get_header_value("User-Agent"),
                            req.get_header_value("Content-Type")});
        auto it = handlers.find(req.path);
        if (it != handlers.end()) handler = it->second;
      }
      if (handler) {
        handler(req, res);
      } else {
        res.status = 404;
        res.set_content(R"({"error":"NOT_FOUND"})", "application/json");
      }
    });
    // Binding comes before the thread starts, so the port chosen by the system is known to
    // settings(). Listening blocks until the server is stopped, which is why it has a thread of
    // its own.
    port = server->bind_to_any_port("127.0.0.1");
    ASSERT_GT(port, 0);
    thread = std::thread([] { server->listen_after_bind(); });
    // Gives the server at most 500 pauses of 2 ms, about one second, to start running before the
    // first test connects.
    for (int i = 0; i < 500 && !server->is_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }

  static void TearDownTestSuite() {
    {
      // The flag is set under the mutex so that a waiting handler cannot check it, miss the change
      // and then sleep through the notification.
      std::lock_guard lock(mutex);
      release_all = true;
    }
    released.notify_all();
    if (server) server->stop();
    // The thread uses the server, so it is joined before the server is destroyed; the folder with
    // the certificates goes last.
    if (thread.joinable()) thread.join();
    server.reset();
    dir.reset();
  }

  // Some handlers hold a reference to a test's local state. Emptying the map here keeps a later
  // test's request from reaching one whose state is gone.
  void SetUp() override {
    std::lock_guard lock(mutex);
    handlers.clear();
    received.clear();
  }

  // Replaces an earlier handler for the same path, so a test can change the relay's answer between
  // two calls.
  static void on(const std::string& path, Handler handler) {
    std::lock_guard lock(mutex);
    handlers[path] = std::move(handler);
  }
  static void answer(const std::string& path, int status, const std::string& body) {
    on(path, [status, body](const httplib::Request&, httplib::Response& res) {
      res.status = status;
      res.set_content(body, "application/json");
    });
  }
  // Returns a copy, so the caller can walk it without the lock while the server goes on recording.
  static std::vector<Received> requests() {
    std::lock_guard lock(mutex);
    return received;
  }

  static AiConnectionSettings settings() {
    AiConnectionSettings s;
    // The trailing slash is deliberate: the connector URL expected in the round trip has a single
    // slash before "mcp", so it has to be dropped on the way.
    s.relay_base_url = "https://localhost:" + std::to_string(port) + "/";
    // Makes the client accept the test authority. Clearing this field is how the certificate test
    // gets an untrusted server.
    s.ca_file = (dir->path() / "ca.pem").string();
    return s;
  }

  // A well-formed pairing code is 64 hexadecimal digits, so the default is valid and a test can
  // spoil it by one character.
  static std::string code(char c = 'a') { return std::string(64, c); }

  // Reviews and approves, answering the relay's two pairing calls.
  static void pair(AiConnectionState& state, const std::string& device_id = "dev-1") {
    answer("/pair/review", 200, R"({"claim":"claim-1","client":"Assistant","callback":"https://cb","expires":99})");
    answer("/pair/approve", 200, Json{{"deviceId", device_id}, {"deviceToken", "tok-" + device_id}}.dump());
    // A failed ASSERT leaves only this helper, not the calling test, which would then carry on
    // with an unpaired state.
    ASSERT_TRUE(ai_connection_review(state, code()).ok());
    auto approved = ai_connection_approve(state);
    ASSERT_TRUE(approved.ok()) << approved.error();
  }
};

// The "ok: " prefix keeps a success from being mistaken for a code, and shows the unexpected
// answer in the failure message.
std::string error_of(const host::Result<Json>& r) { return r.ok() ? "ok: " + r.value().dump() : r.error(); }

TEST(RelayBaseUrl, OnlyAnHttpsOriginIsConfigured) {
  struct Case {
    const char* text;
    const char* base;  // nullptr: not configured
  };
  // A single trailing slash is dropped and a port is kept. A second slash, a path, a query, a
  // fragment, user details, a leading space or another scheme makes the whole address unusable
  // rather than being trimmed away.
  const Case cases[] = {
      {"https://relay.example", "https://relay.example"},
      {"https://relay.example/", "https://relay.example"},
      {"https://relay.example:8443", "https://relay.example:8443"},
      {"https://relay.example//", nullptr},
      {"http://relay.example", nullptr},
      {"https://user@relay.example", nullptr},
      {"https://user:pw@relay.example", nullptr},
      {"https://relay.example/api", nullptr},
      {"https://relay.example/?", nullptr},
      {"https://relay.example#top", nullptr},
      {"https://", nullptr},
      {" https://relay.example", nullptr},
      {"relay.example", nullptr},
      {"", nullptr},
  };
  for (const auto& c : cases) {
    AiConnectionSettings s;
    s.relay_base_url = c.text;
    auto base = relay_base_url(s);
    if (c.base) {
      ASSERT_TRUE(base.ok()) << c.text;
      EXPECT_EQ(*base, c.base) << c.text;
    } else {
      EXPECT_EQ(base.ok() ? "ok" : base.error(), "AI_SERVICE_NOT_CONFIGURED") << c.text;
    }
  }
}

TEST_F(RelayStandIn, PairingPollReplyAndDisconnectRoundTrip) {
  AiConnectionState state(settings());
  EXPECT_EQ(ai_connection_info(state),
            (Json{{"configured", true}, {"connected", false},
                  {"connectorUrl", "https://localhost:" + std::to_string(port) + "/mcp"}}));

  // The answer has no "client", which must come back as null. The claim is absent from the
  // expected review: it is kept in the state for the approval and not handed to the caller.
  answer("/pair/review", 200, R"({"claim":"claim-1","callback":"https://cb","expires":1900000000000})");
  const std::string upper = code('F');
  auto review = ai_connection_review(state, upper);
  ASSERT_TRUE(review.ok()) << review.error();
  EXPECT_EQ(*review, (Json{{"callback", "https://cb"}, {"client", nullptr}, {"expires", 1900000000000}}));

  answer("/pair/approve", 200, R"({"deviceId":"dev-7","deviceToken":"secret-7"})");
  ASSERT_TRUE(ai_connection_approve(state).ok());
  EXPECT_EQ(ai_connection_info(state)["connected"], true);
  // An approval uses up the review, so a second one is refused until a new code has been reviewed.
  EXPECT_EQ(error_of(ai_connection_approve(state)), "PAIRING_NOT_REVIEWED");

  answer("/device/poll", 200, R"({"command":{"id":"c1","request":{"method":"GET"}},"longPoll":true})");
  auto polled = ai_connection_poll(state);
  ASSERT_TRUE(polled.ok()) << polled.error();
  // The relay's answer is handed on unchanged, "longPoll" included.
  EXPECT_EQ(*polled, Json::parse(R"({"command":{"id":"c1","request":{"method":"GET"}},"longPoll":true})"));

  answer("/device/reply", 200, R"({"ok":true})");
  auto replied = ai_connection_reply(state, "c1", Json{{"status", 200}, {"data", {1, 2}}});
  ASSERT_TRUE(replied.ok()) << replied.error();
  // The relay's own {"ok":true} is not passed on; a delivered reply yields null.
  EXPECT_TRUE(replied->is_null());

  answer("/device/revoke", 200, "{}");
  auto gone = ai_connection_disconnect(state);
  ASSERT_TRUE(gone.ok()) << gone.error();
  EXPECT_EQ(ai_connection_info(state)["connected"], false);
  EXPECT_EQ(error_of(ai_connection_poll(state)), "AI_NOT_CONNECTED");
  EXPECT_TRUE(ai_connection_disconnect(state).ok());  // nothing left to revoke

  auto seen = requests();
  // Review, approve, poll, reply and revoke make five. The second approval, the poll after the
  // disconnect and the second disconnect were therefore settled without contacting the relay.
  ASSERT_EQ(seen.size(), 5u);
  EXPECT_EQ(seen[0].path, "/pair/review");
  EXPECT_EQ(seen[0].body, (Json{{"code", upper}}));  // sent as entered
  // The approval repeats the reviewed code next to the claim, so the state has to keep both
  // between the two calls.
  EXPECT_EQ(seen[1].body, (Json{{"claim", "claim-1"}, {"code", upper}, {"consent", true}}));
  EXPECT_EQ(seen[2].body, (Json{{"deviceId", "dev-7"}, {"deviceToken", "secret-7"}, {"wait", true}}));
  EXPECT_EQ(seen[3].body, (Json{{"deviceId", "dev-7"}, {"deviceToken", "secret-7"}, {"id", "c1"},
                                {"result", {{"data", {1, 2}}, {"status", 200}}}}));
  EXPECT_EQ(seen[4].path, "/device/revoke");
  EXPECT_EQ(seen[4].body, (Json{{"deviceId", "dev-7"}, {"deviceToken", "secret-7"}}));
  for (const auto& r : seen) {
    EXPECT_EQ(r.content_type, "application/json") << r.path;
    // The lookup gives an empty string for a missing header, so this holds when no User-Agent is
    // sent at all.
    EXPECT_EQ(r.user_agent, "") << r.path;
  }
}

TEST_F(RelayStandIn, AnswersMapToCodes) {
  // Two bytes short of 1 MiB, to leave room for the two quotation marks that make it a JSON
  // string.
  const std::string megabyte(1048576 - 2, 'x');
  struct Case {
    const char* name;
    Handler handler;
    const char* expected;  // "ok: <json>" or the code
  };
  auto fixed = [](int status, std::string body, const char* type = "application/json") {
    // Captures by value, because the returned handler outlives the parameters of this call.
    return [=](const httplib::Request&, httplib::Response& res) {
      res.status = status;
      res.set_content(body, type);
    };
  };
  const std::string exactly = "\"" + megabyte + "\"";  // 1,048,576 bytes of JSON text
  // A depth of 2 gives "[[]]".
  auto nested = [](std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  // A named variable, because the case below keeps only a pointer to its characters and the text
  // must outlive the table.
  const std::string deepest_allowed = "ok: " + nested(kAiAnswerDepthLimit);
  const Case cases[] = {
      {"relay code", fixed(401, R"({"error":"DEVICE_UNAUTHORIZED"})"), "DEVICE_UNAUTHORIZED"},
      {"code with a space", fixed(401, R"({"error":"DEVICE UNAUTHORIZED"})"), "AI_CONNECTION_FAILED"},
      {"code with a digit", fixed(401, R"({"error":"CODE_2"})"), "AI_CONNECTION_FAILED"},
      {"code in lower case", fixed(401, R"({"error":"Device_unauthorized"})"), "AI_CONNECTION_FAILED"},
      {"error object", fixed(401, R"({"error":{"code":"X"}})"), "AI_CONNECTION_FAILED"},
      {"empty code", fixed(401, R"({"error":""})"), ""},
      {"plain text", fixed(401, "unauthorized", "text/plain"), "AI_RESPONSE_INVALID"},
      {"redirect",
       [](const httplib::Request&, httplib::Response& res) {
         // The target is given a valid 200 answer further down, so a client that followed the
         // redirect would report success instead of the expected code.
         res.status = 302;
         res.set_header("Location", "/device/elsewhere");
         res.set_content(R"({"moved":true})", "application/json");
       },
       "AI_CONNECTION_FAILED"},
      {"empty body", fixed(200, ""), "AI_RESPONSE_INVALID"},
      {"null", fixed(200, "null"), "ok: null"},
      {"array", fixed(200, "[1]"), "ok: [1]"},
      // Nesting is bounded: the answer is written out again by recursion on its way to the page.
      {"at the limit", fixed(200, nested(kAiAnswerDepthLimit)), deepest_allowed.c_str()},
      {"one past the limit", fixed(200, nested(kAiAnswerDepthLimit + 1)), "AI_RESPONSE_INVALID"},
      {"100,000 deep", fixed(200, nested(100000)), "AI_RESPONSE_INVALID"},
      {"100,000 deep error", fixed(401, "{\"error\":" + nested(100000) + "}"), "AI_RESPONSE_INVALID"},
      {"number out of range", fixed(200, "{\"expires\":1e999}"), "AI_RESPONSE_INVALID"},
      {"exactly 1 MiB", fixed(200, exactly), nullptr},
      {"declared 1 MiB + 1", fixed(200, exactly + " "), "AI_RESPONSE_TOO_LARGE"},
      {"streamed past 1 MiB",
       [](const httplib::Request&, httplib::Response& res) {
         // A chunked answer declares no length, so the limit has to be applied while the body is
         // being read. Pieces of 65,536 bytes are offered until the offset passes 2 MiB, which is
         // 33 pieces if the client reads them all.
         res.set_chunked_content_provider("application/json", [](size_t offset, httplib::DataSink& sink) {
           if (offset > 2 * 1048576) {
             sink.done();
             return true;
           }
           std::string piece(65536, ' ');
           sink.write(piece.data(), piece.size());
           return true;
         });
       },
       "AI_RESPONSE_TOO_LARGE"},
  };
  on("/device/elsewhere", fixed(200, R"({"followed":true})"));
  for (const auto& c : cases) {
    on("/device/poll", c.handler);
    AiConnectionState state(settings());
    // Puts a device straight into a fresh state, so each case polls without going through pairing.
    state.device.value = PairedDevice{"d", "t"};
    auto r = ai_connection_poll(state);
    // A null expectation marks the 1 MiB case. Its answer is compared by length, 1,048,574
    // characters without the quotation marks, to keep a megabyte of text out of a failure message.
    if (c.expected) {
      EXPECT_EQ(error_of(r), c.expected) << c.name;
    } else {
      ASSERT_TRUE(r.ok()) << c.name << ": " << r.error();
      EXPECT_EQ(r->get<std::string>().size(), megabyte.size()) << c.name;
    }
  }
  for (const auto& r : requests()) EXPECT_NE(r.path, "/device/elsewhere") << "a redirect was followed";
}

TEST_F(RelayStandIn, CertificatesAreCheckedAndFailuresAreUnavailable) {
  answer("/device/poll", 200, "{}");
  AiConnectionSettings untrusted = settings();
  untrusted.ca_file.clear();  // the system's authorities do not know the test CA
  AiConnectionSettings closed = settings();
  // Nothing is expected to listen on port 1, so the connection itself fails. A refused connection
  // and a rejected certificate give the same code.
  closed.relay_base_url = "https://localhost:1";
  for (const auto& s : {untrusted, closed}) {
    AiConnectionState state(s);
    state.device.value = PairedDevice{"d", "t"};
    EXPECT_EQ(error_of(ai_connection_poll(state)), "AI_CONNECTION_UNAVAILABLE") << s.relay_base_url;
  }
  AiConnectionSettings unconfigured = settings();
  unconfigured.relay_base_url = "http://localhost:1";
  AiConnectionState state(unconfigured);
  state.device.value = PairedDevice{"d", "t"};
  EXPECT_EQ(error_of(ai_connection_poll(state)), "AI_SERVICE_NOT_CONFIGURED");
  // Configured and connected are independent: the device is still held although the address is
  // unusable, and only the connector URL becomes null.
  EXPECT_EQ(ai_connection_info(state), (Json{{"configured", false}, {"connected", true}, {"connectorUrl", nullptr}}));
  // A disconnect whose revoke cannot be sent still forgets the device.
  EXPECT_EQ(error_of(ai_connection_disconnect(state)), "AI_SERVICE_NOT_CONFIGURED");
  EXPECT_EQ(ai_connection_info(state)["connected"], false);
}

TEST_F(RelayStandIn, AnAnswerHeldPastTheTimeLimitFailsAsUnavailable) {
  // The app's limit is 35 s; the same limit path is timed here with a short one.
  EXPECT_EQ(AiConnectionSettings{}.relay_timeout, std::chrono::milliseconds(35000));
  const std::chrono::milliseconds limit(2000);
  // The handler holds its answer for up to 3 s, one second longer than the client waits. Waiting
  // on the condition variable frees the mutex meanwhile, and lets the suite's teardown cut the
  // wait short.
  on("/device/poll", [limit](const httplib::Request&, httplib::Response& res) {
    std::unique_lock lock(mutex);
    released.wait_for(lock, limit + std::chrono::seconds(1), [] { return release_all; });
    res.set_content("{}", "application/json");
  });
  AiConnectionSettings short_limit = settings();
  short_limit.relay_timeout = limit;
  AiConnectionState state(short_limit);
  state.device.value = PairedDevice{"d", "t"};
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(error_of(ai_connection_poll(state)), "AI_CONNECTION_UNAVAILABLE");
  auto waited = std::chrono::steady_clock::now() - start;
  // Accepts 1.5 s to 3 s. The lower bound shows that the poll really waited, and the upper one is
  // the moment at which the held answer would be sent.
  EXPECT_GE(waited, limit - std::chrono::milliseconds(500));
  EXPECT_LT(waited, limit + std::chrono::milliseconds(1000));
}

TEST_F(RelayStandIn, ReviewRefusesBeforeSending) {
  AiConnectionState state(settings());
  // In turn: 63 digits, 65 digits, 64 characters ending in "g", and no code at all.
  for (const std::string& bad : {code().substr(1), code() + "a", code().substr(1) + "g", std::string()})
    EXPECT_EQ(error_of(ai_connection_review(state, bad)), "PAIRING_INVALID") << bad;
  EXPECT_TRUE(requests().empty());

  // A claim that is a number, and then a missing one, is refused like a bad code. Neither leaves a
  // review behind, so the approval that follows has nothing to approve.
  answer("/pair/review", 200, R"({"claim":7,"client":"x"})");
  EXPECT_EQ(error_of(ai_connection_review(state, code())), "PAIRING_INVALID");
  answer("/pair/review", 200, R"({"client":"x"})");
  EXPECT_EQ(error_of(ai_connection_review(state, code())), "PAIRING_INVALID");
  EXPECT_EQ(error_of(ai_connection_approve(state)), "PAIRING_NOT_REVIEWED");

  pair(state);
  // The count is taken after pairing, so the refusal is shown to happen without a request.
  const auto before = requests().size();
  EXPECT_EQ(error_of(ai_connection_review(state, code())), "DISCONNECT_BEFORE_PAIRING");
  EXPECT_EQ(requests().size(), before);
}

TEST_F(RelayStandIn, ADisconnectWhileTheRelayAnswersCancelsThePairing) {
  AiConnectionState state(settings());
  answer("/device/revoke", 200, "{}");
  // This runs on a server thread while the test's thread is still waiting inside the review. The
  // disconnect can finish only because the review does not hold the device lock during its
  // request.
  on("/pair/review", [&state](const httplib::Request&, httplib::Response& res) {
    ASSERT_TRUE(ai_connection_disconnect(state).ok());
    res.set_content(R"({"claim":"c"})", "application/json");
  });
  EXPECT_EQ(error_of(ai_connection_review(state, code())), "PAIRING_CANCELLED");
  EXPECT_EQ(error_of(ai_connection_approve(state)), "PAIRING_NOT_REVIEWED");

  answer("/pair/review", 200, R"({"claim":"c"})");
  ASSERT_TRUE(ai_connection_review(state, code()).ok());
  // The relay has already issued a device when the cancelled approval gets its answer. That device
  // must not be adopted, and it must be revoked with the credentials just received, or it would
  // stay registered at the relay.
  on("/pair/approve", [&state](const httplib::Request&, httplib::Response& res) {
    ASSERT_TRUE(ai_connection_disconnect(state).ok());
    res.set_content(R"({"deviceId":"late","deviceToken":"late-token"})", "application/json");
  });
  EXPECT_EQ(error_of(ai_connection_approve(state)), "PAIRING_CANCELLED");
  EXPECT_EQ(ai_connection_info(state)["connected"], false);
  auto seen = requests();
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.back().path, "/device/revoke");
  EXPECT_EQ(seen.back().body, (Json{{"deviceId", "late"}, {"deviceToken", "late-token"}}));
}

TEST_F(RelayStandIn, ABrokenDeviceLockFailsEveryCommandButInfo) {
  AiConnectionState state(settings());
  pair(state);
  try {
    // The exception leaves the scope while the lock is held, which marks the lock as broken, so
    // later attempts to acquire it fail with a code.
    auto held = state.device.mutex.acquire(kAiConnectionFailed);
    throw std::runtime_error("holder failed");
  } catch (const std::runtime_error&) {
  }
  // Info has no failure to report here: it answers as if no device were paired, while the commands
  // below return the code.
  EXPECT_EQ(ai_connection_info(state)["connected"], false);
  EXPECT_EQ(error_of(ai_connection_review(state, code())), "AI_CONNECTION_FAILED");
  EXPECT_EQ(error_of(ai_connection_poll(state)), "AI_CONNECTION_FAILED");
  EXPECT_EQ(error_of(ai_connection_reply(state, "x", nullptr)), "AI_CONNECTION_FAILED");
  EXPECT_EQ(error_of(ai_connection_disconnect(state)), "AI_CONNECTION_FAILED");
}

TEST(AiConnectionCommands, AllTenAreDeclared) {
  auto table = shell_commands();
  // Checks presence only: a missing command fails by name, while an additional one in the table
  // goes unnoticed.
  for (const char* name : {"ai_connection_info", "ai_connection_review", "ai_connection_approve", "ai_connection_poll",
                           "ai_connection_reply", "ai_connection_disconnect", "ai_connection_api",
                           "ai_connection_confirmation_open", "ai_connection_confirmation_consume",
                           "ai_connection_confirmation_cancel"})
    EXPECT_TRUE(table.contains(name)) << name;
}

}  // namespace

}  // namespace vorn
