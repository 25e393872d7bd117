// The local automation bridge over real loopback sockets: start, stop and leases; every refusal with
// its exact bytes; the page's replies; the busy and unavailable answers; idle, unauthorised and slow
// clients; and the token kept away from child programs.
#include "watchdog_bridge.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <thread>

#include "automation_approval.hpp"
#include "host/process.hpp"
#include "../host/loopback_client.hpp"
#include "support/loopback_socket.hpp"
#include "support/temp_dir.hpp"

namespace vorn {

using host::Json;
using namespace std::chrono_literals;
using namespace std::string_literals;

namespace {

constexpr const char* kToken = "secret-token";
constexpr const char* kKey = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";

std::string response(int status, const std::string& body) {
  return "HTTP/1.1 " + std::to_string(status) + " Response\r\nContent-Type: application/json\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}
std::string rejected(int status) { return response(status, R"({"error":{"code":"REQUEST_REJECTED"}})"); }

// Whether something accepts connections on the port.
bool listening(std::uint16_t port) {
  int fd = test_support::connect_loopback(port);
  if (fd >= 0) ::close(fd);
  return fd >= 0;
}

using Client = testing_http::Connection;

// The bridge's connection threads alive in this process.
std::size_t connection_threads() {
  std::size_t n = 0;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    if (std::getline(comm, name) && name == "bridge-conn") ++n;
  }
  return n;
}

std::string post(const std::string& target, const std::string& body, const std::string& extra = {},
                 const std::string& token = kToken) {
  return "POST " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + token +
         "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" + extra +
         "\r\n" + body;
}

class WatchdogBridge : public ::testing::Test {
 protected:
  void SetUp() override {
    port_ = test_support::free_loopback_port();
    set_env(kBridgeTokenVariable, kToken);
    set_env(kBridgePortVariable, std::to_string(port_).c_str());
    state_.shared->reply_wait = 400ms;
  }
  void TearDown() override {
    detach_watchdog_bridge(state_);
    EXPECT_FALSE(listening(port_));  // closed by the stop itself
    for (auto& [name, value] : saved_env_) {
      if (value) ::setenv(name.c_str(), value->c_str(), 1);
      else ::unsetenv(name.c_str());
    }
  }
  void set_env(const char* name, const char* value) {
    if (!saved_env_.count(name)) {
      const char* old = ::getenv(name);
      saved_env_[name] = old ? std::optional<std::string>(old) : std::nullopt;
    }
    if (value) ::setenv(name, value, 1);
    else ::unsetenv(name);
  }

  // Starts with an emitter that records each request and answers it through `page_` (when set) from
  // another thread, as the page does.
  host::Result<Json> start() {
    return start_watchdog_bridge(state_, [this](const Json& request) {
      {
        std::lock_guard lock(mu_);
        emitted_.push_back(request);
      }
      cv_.notify_all();
      if (page_) {
        auto answer = page_(request);
        if (answer) std::thread([this, id = request["id"].get<std::string>(), a = *answer] {
                      reply_watchdog_bridge(state_, id, a);
                    }).detach();
      }
      return emit_ok_;
    });
  }
  std::string exchange(const std::string& bytes) {
    Client c(port_);
    EXPECT_TRUE(c.ok());
    c.send(bytes);
    c.finish();
    return c.read_to_end();
  }
  // `n` clients that have each sent a whole request (the page has yet to answer them).
  std::vector<std::unique_ptr<Client>> send_requests(int n) {
    std::vector<std::unique_ptr<Client>> clients;
    for (int i = 0; i < n; ++i) {
      clients.push_back(std::make_unique<Client>(port_));
      clients.back()->send(post("/api/v1/service/list", "{}"));
    }
    return clients;
  }
  std::vector<Json> emitted() {
    std::lock_guard lock(mu_);
    return emitted_;
  }
  bool wait_emitted(std::size_t n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 5s, [&] { return emitted_.size() >= n; });
  }

  std::uint16_t port_ = 0;
  WatchdogBridgeState state_;
  std::function<std::optional<Json>(const Json&)> page_;
  bool emit_ok_ = true;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Json> emitted_;
  std::map<std::string, std::optional<std::string>> saved_env_;
};

TEST_F(WatchdogBridge, NoUsableTokenMeansNoListener) {
  for (const char* token : {static_cast<const char*>(nullptr), "", "  \t ", "abc\ndef", "abc\n", "\rabc"}) {
    set_env(kBridgeTokenVariable, token);
    auto lease = start();
    ASSERT_TRUE(lease.ok()) << lease.error();
    EXPECT_TRUE(lease->is_null()) << (token ? token : "unset");
    EXPECT_FALSE(listening(port_));
  }
  // Nothing was drawn: the first real start still answers "0".
  set_env(kBridgeTokenVariable, kToken);
  EXPECT_EQ(start().value(), "0");
}

TEST_F(WatchdogBridge, PortValues) {
  const std::string p = std::to_string(port_);
  for (const std::string& bad : {std::string("0"), std::string("65536"), " " + p, std::string("+"), std::string(""),
                                 "-" + p, p + " ", std::string("0x10")}) {
    set_env(kBridgePortVariable, bad.c_str());
    auto r = start();
    ASSERT_FALSE(r.ok()) << bad;
    EXPECT_EQ(r.error(), "Invalid Watchdog port") << bad;
  }
  for (const std::string& good : {"+" + p, "000" + p}) {
    set_env(kBridgePortVariable, good.c_str());
    auto lease = start();
    ASSERT_TRUE(lease.ok()) << good << ": " << lease.error();
    EXPECT_TRUE(listening(port_)) << good;
    stop_watchdog_bridge(state_, lease->get<std::string>());
    for (int i = 0; i < 100 && listening(port_); ++i) std::this_thread::sleep_for(10ms);
  }
  // A port held by another listener.
  int other = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a = test_support::loopback_address(port_);
  ASSERT_EQ(::bind(other, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(other, 1), 0);
  set_env(kBridgePortVariable, p.c_str());
  auto busy = start();
  ::close(other);
  ASSERT_FALSE(busy.ok());
  EXPECT_EQ(busy.error(), "Watchdog API port is unavailable");
}

TEST_F(WatchdogBridge, LeasesStopsAndRequestIds) {
  EXPECT_EQ(start().value(), "0");
  EXPECT_EQ(start().value(), "1");  // keeps the listener, replaces the lease
  for (const std::optional<std::string>& lease : {std::optional<std::string>("0"), std::optional<std::string>(),
                                                  std::optional<std::string>("7")})
    stop_watchdog_bridge(state_, lease);
  ASSERT_TRUE(listening(port_));
  page_ = [](const Json& request) { return Json{{"seen", request["action"]}}; };
  std::string body = R"({"seen":"health"})";
  // The client does not end its side first: the bridge closes first, and its end of the connection
  // stays in TIME_WAIT.
  Client client(port_);
  client.send(post("/api/v1/service/health", "{}"));
  EXPECT_EQ(client.read_to_end(),
            "HTTP/1.1 200 Response\r\nContent-Type: application/json\r\nContent-Length: 17\r\nConnection: close\r\n\r\n" +
                body);
  ASSERT_EQ(emitted().size(), 1u);
  EXPECT_EQ(emitted()[0], (Json{{"id", "2"}, {"lease", "1"}, {"action", "health"}, {"body", Json::object()}}));
  stop_watchdog_bridge(state_, std::string("1"));
  EXPECT_FALSE(listening(port_));
  // Right after traffic (its connections in TIME_WAIT) the port binds again.
  auto again = start();
  ASSERT_TRUE(again.ok()) << again.error();
  EXPECT_EQ(again.value(), "3");
}

TEST_F(WatchdogBridge, RefusalsWithTheirExactBytes) {
  ASSERT_TRUE(start().ok());
  const std::string ok_head_tail = "Content-Type: application/json\r\nContent-Length: 2\r\n\r\n{}";
  auto with_host = [](const std::string& host_line) {
    return "POST /api/v1/service/health HTTP/1.1\r\n" + host_line + "Authorization: Bearer " + kToken +
           "\r\nContent-Type: application/json\r\nContent-Length: 2\r\n\r\n{}";
  };
  struct Case {
    std::string request;
    int status;
  } cases[] = {
      {"GET /api/v1/service/health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", 404},
      {"POST /api/v1/service/health HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n", 404},
      {"POST /api/v1/other HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", 404},
      {"POST  /api/v1/service/health  HTTP/1.1 extra\r\n\r\n", 404},
      {post("/api/v1/service/", "{}"), 400},
      {post("/api/v1/service/health?x=1", "{}"), 400},
      {post("/api/v1/service/Health", "{}"), 400},
      {post("/api/v1/service/a/b", "{}"), 400},
      {"POST /api/v1/service/health HTTP/1.1\r\nno colon here\r\n\r\n", 400},
      {post("/api/v1/service/health", "{}", "content-length: 2\r\n"), 400},
      {post("/api/v1/service/health", "{}", "Origin: http://evil\r\n"), 403},
      {post("/api/v1/service/health", "{}", "Transfer-Encoding: chunked\r\n"), 403},
      {with_host(""), 403},
      {with_host("Host: localhost\r\n"), 403},
      {with_host("Host : 127.0.0.1\r\n"), 403},
      {with_host("Host: 127.0.0.10\r\n"), 403},
      {"POST /api/v1/service/health HTTP/1.1\r\nHost: 127.0.0.1\r\n" + ok_head_tail, 401},
      {post("/api/v1/service/health", "{}", "", "wrong-token!"), 401},
      {post("/api/v1/service/health", "{}", "", "secret-tokeN"), 401},
      {"POST /api/v1/service/health HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: bearer secret-token\r\n" + ok_head_tail, 401},
      {"POST /api/v1/service/health HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer secret-token\r\n"
       "Content-Type: application/json; charset=utf-8\r\nContent-Length: 2\r\n\r\n{}",
       400},
      {"POST /api/v1/service/health HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer secret-token\r\n"
       "Content-Type: application/json\r\n\r\n{}",
       400},
      {"POST /api/v1/service/health HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer secret-token\r\n"
       "Content-Type: application/json\r\nContent-Length: -2\r\n\r\n{}",
       400},
      {"POST /api/v1/service/health HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer secret-token\r\n"
       "Content-Type: application/json\r\nContent-Length: 65537\r\n\r\n",
       413},
      {"POST /api/v1/service/health HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer secret-token\r\n"
       "Content-Type: application/json\r\nContent-Length: 99999999999999999999999\r\n\r\n",
       400},
      {post("/api/v1/service/health", ""), 400},
      {post("/api/v1/service/health", "{\"a\":"), 400},
      {post("/api/v1/service/health", std::string(129, '[') + std::string(129, ']')), 400},
      {post("/api/v1/service/health", "{}\xff"), 400},
      {post("/api/v1/service/health", "{\"a\":1e999}"), 400},
      {"POST /api/v1/service/health HTTP/1.1\r\nHost: 127.0.0.1\r\nX: \xff\r\n\r\n", 400},
      // A signed length, a port that is not a number, control characters inside a header line.
      {"POST /api/v1/service/health HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer secret-token\r\n"
       "Content-Type: application/json\r\nContent-Length: +2\r\n\r\n{}",
       400},
      {with_host("Host: 127.0.0.1:bogus\r\n"), 400},
      {with_host("Host: 127.0.0.1:\r\n"), 400},
      {with_host("Host: 127.0.0.1:65536\r\n"), 400},
      {with_host("Host: 127.0.0.1:80:80\r\n"), 400},
      {with_host("Host: 127.0.0.1\0.evil\r\n"s), 400},
      {with_host("X-Note: a\0b\r\nHost: 127.0.0.1\r\n"s), 400},
      {with_host("X-Note: a\rb\r\nHost: 127.0.0.1\r\n"), 400},
      {post("/api/v1/service/health", "{\"a\":1}").substr(0, 120), 400},  // ends early
      {"POST /api/v1/service/health HTTP/1.1\r\n" + std::string(8193 - 38, 'a'), 413},
  };
  for (const auto& c : cases) EXPECT_EQ(exchange(c.request), rejected(c.status)) << c.request;
  // None of them reached the page.
  EXPECT_TRUE(emitted().empty());
}

TEST_F(WatchdogBridge, AcceptedShapesAndLimits) {
  ASSERT_TRUE(start().ok());
  page_ = [](const Json& r) { return Json{{"action", r["action"]}, {"body", r["body"]}}; };
  auto served = [&](const std::string& request) { return exchange(request).starts_with("HTTP/1.1 200 Response\r\n"); };
  // The prefix twice names the service after it; Host with a port; blanks around values; leading zeros.
  EXPECT_TRUE(served(post("/api/v1/service//api/v1/service/health", "{}")));
  EXPECT_EQ(emitted().back()["action"], "health");
  EXPECT_TRUE(served("POST /api/v1/service/health HTTP/1.1\r\nHOST:127.0.0.1:47835\r\nauthorization:   Bearer secret-token  "
                     "\r\ncontent-type: application/json\r\nContent-Length: 0002\r\n\r\n{}"));
  EXPECT_TRUE(served(post("/api/v1/service/run-status", " \n[1,2] \n")));
  EXPECT_EQ(emitted().back()["body"], Json::array({1, 2}));
  // Nesting up to the limit.
  EXPECT_TRUE(served(post("/api/v1/service/list", std::string(128, '[') + std::string(128, ']'))));
  // The body limit exactly; a head of exactly 8,192 bytes, then one more.
  std::string big = "\"" + std::string(65534, 'x') + "\"";
  EXPECT_TRUE(served(post("/api/v1/service/list", big)));
  std::string base = post("/api/v1/service/list", "{}", "X-Pad: \r\n");
  std::string head = base.substr(0, base.size() - 6);  // up to "X-Pad: ", without "\r\n\r\n{}"
  std::string pad(8192 - head.size() - 4, 'p');
  ASSERT_EQ((head + pad + "\r\n\r\n").size(), 8192u);
  EXPECT_TRUE(served(head + pad + "\r\n\r\n{}"));
  std::string over = head + pad + "p\r\n\r\n{}";
  EXPECT_EQ(exchange(over), rejected(413));
}

TEST_F(WatchdogBridge, ThePageAnswerDecidesTheStatus) {
  ASSERT_TRUE(start().ok());
  struct Case {
    Json answer;
    int status;
  } cases[] = {
      {Json{{"error", {{"code", "PREVIEW_EXPIRED"}}}}, 422},
      {Json{{"error", nullptr}}, 422},
      {Json::array({Json{{"error", 1}}}), 200},
      {Json("error"), 200},
      {Json{{"watches", Json::array()}, {"é", "ü"}}, 200},
  };
  for (const auto& c : cases) {
    page_ = [&](const Json&) { return c.answer; };
    EXPECT_EQ(exchange(post("/api/v1/service/list", "{}")), response(c.status, c.answer.dump()));
  }
}

TEST_F(WatchdogBridge, UnansweredOrUnemittedRequestsAreUnavailableAndLateRepliesDropped) {
  ASSERT_TRUE(start().ok());
  const std::string expected = response(503, R"({"error":{"code":"WATCHDOG_UNAVAILABLE"}})");
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(exchange(post("/api/v1/service/list", "{}")), expected);  // nobody answers within the wait
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 350ms);
  // A reply after the wait, to an unknown id, or a second reply, changes nothing.
  reply_watchdog_bridge(state_, emitted().back()["id"].get<std::string>(), Json{{"late", true}});
  reply_watchdog_bridge(state_, "no-such-id", Json(1));
  EXPECT_TRUE(state_.shared->awaiting.empty());

  emit_ok_ = false;
  t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(exchange(post("/api/v1/service/list", "{}")), expected);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 300ms);  // no wait when nothing was emitted

  // Two replies to one id: only the first is delivered.
  emit_ok_ = true;
  page_ = [this](const Json& r) {
    std::string id = r["id"];
    reply_watchdog_bridge(state_, id, Json("first"));
    reply_watchdog_bridge(state_, id, Json("second"));
    return std::nullopt;
  };
  EXPECT_TRUE(exchange(post("/api/v1/service/list", "{}")).ends_with("\r\n\r\n\"first\""));
}

TEST_F(WatchdogBridge, ApplyServicesNeedTheApproval) {
  test_support::TempDir dir("bridge-key");
  std::ofstream(dir / "automation-approval.key") << kKey << "\n";
  std::filesystem::permissions(dir / "automation-approval.key", std::filesystem::perms::owner_read);
  set_env("VORN_AUTOMATION_APPROVAL_KEY_FILE", (dir / "automation-approval.key").c_str());
  ASSERT_TRUE(start().ok());
  page_ = [](const Json&) { return Json{{"operationId", "op"}}; };
  const std::string target = "/api/v1/service/apply-run", body = "{\"planId\":\"p1\"}";
  const std::string sig = host::approval_signature(kKey, "POST", target, body).value();
  std::string upper = sig;
  for (std::size_t i = 3; i < upper.size(); ++i) upper[i] = static_cast<char>(std::toupper(upper[i]));
  EXPECT_TRUE(exchange(post(target, body, "X-Vorn-Approval: " + sig + "\r\n")).starts_with("HTTP/1.1 200 "));
  for (const std::string& header : {std::string(), "X-Vorn-Approval: " + upper + "\r\n",
                                    "X-Vorn-Approval: v1=" + std::string(64, '0') + "\r\n"})
    EXPECT_EQ(exchange(post(target, body, header)), rejected(403)) << header;
  // The approval is checked before the body is parsed, and covers the target as written.
  const std::string broken = "{\"planId\":";
  EXPECT_EQ(exchange(post(target, broken)), rejected(403));
  const std::string twice = "/api/v1/service//api/v1/service/apply-run";
  EXPECT_EQ(exchange(post(twice, body, "X-Vorn-Approval: " + sig + "\r\n")), rejected(403));
  const std::string sig_twice = host::approval_signature(kKey, "POST", twice, body).value();
  EXPECT_TRUE(exchange(post(twice, body, "X-Vorn-Approval: " + sig_twice + "\r\n")).starts_with("HTTP/1.1 200 "));
  EXPECT_EQ(emitted().size(), 2u);
}

TEST_F(WatchdogBridge, NinthConnectionIsBusyWhileEightAreHeld) {
  state_.shared->reply_wait = 5s;
  ASSERT_TRUE(start().ok());
  auto held = send_requests(8);
  ASSERT_TRUE(wait_emitted(8));
  auto t0 = std::chrono::steady_clock::now();
  Client ninth(port_);
  ninth.send(post("/api/v1/service/list", "{}"));
  EXPECT_EQ(ninth.read_to_end(2000), response(503, R"({"error":{"code":"WATCHDOG_BUSY"}})"));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 500ms);
  // Answering the held ones frees their places.
  for (const auto& e : emitted()) reply_watchdog_bridge(state_, e["id"].get<std::string>(), Json{{"ok", true}});
  for (auto& c : held) EXPECT_TRUE(c->read_to_end().starts_with("HTTP/1.1 200 "));
  Client tenth(port_);
  tenth.send(post("/api/v1/service/list", "{}"));
  ASSERT_TRUE(wait_emitted(9));
  reply_watchdog_bridge(state_, emitted().back()["id"].get<std::string>(), Json(1));
  EXPECT_TRUE(tenth.read_to_end().starts_with("HTTP/1.1 200 "));
}

// Connections that show no whole head wait apart: twelve that connect and send nothing, over and over,
// while others trickle a head or send one without the token, leave every place to the client with it.
TEST_F(WatchdogBridge, IdleAndUnauthorisedConnectionsHoldNoPlace) {
  ASSERT_TRUE(start().ok());
  page_ = [](const Json&) { return Json{{"ok", true}}; };
  std::atomic<bool> done{false};
  std::vector<std::thread> attackers;
  for (int i = 0; i < 12; ++i)
    attackers.emplace_back([&, i] {
      while (!done) {
        Client idle(port_);
        if (i % 3 == 1) idle.send("POST /api/v1/service/list HTTP/1.1\r\nHost: 127.0.0.1\r\n");
        if (i % 3 == 2) idle.send(post("/api/v1/service/list", "{}", "", "no-token"));
        for (int t = 0; t < 50 && !done; ++t) std::this_thread::sleep_for(10ms);
      }
    });
  std::this_thread::sleep_for(200ms);
  for (int i = 0; i < 10; ++i)
    EXPECT_TRUE(exchange(post("/api/v1/service/list", "{}")).starts_with("HTTP/1.1 200 Response\r\n")) << i;
  done = true;
  for (auto& t : attackers) t.join();
  EXPECT_EQ(emitted().size(), 10u);

  // Past the waiting budget the oldest connection is closed to let a new one in (once the closed
  // ones above are gone).
  std::this_thread::sleep_for(200ms);
  std::vector<std::unique_ptr<Client>> waiting;
  for (std::size_t i = 0; i < kBridgeWaitingLimit + 1; ++i) waiting.push_back(std::make_unique<Client>(port_));
  EXPECT_TRUE(exchange(post("/api/v1/service/list", "{}")).starts_with("HTTP/1.1 200 Response\r\n"));
  EXPECT_TRUE(waiting.front()->closed_by_peer(1000));
}

// The page stops and starts the bridge whenever its handler changes: each start binds the port again.
TEST_F(WatchdogBridge, StopThenStartAgainAndAgain) {
  page_ = [](const Json&) { return Json{{"ok", true}}; };
  for (int round = 0; round < 3; ++round) {
    auto lease = start();
    ASSERT_TRUE(lease.ok()) << round << ": " << lease.error();
    EXPECT_TRUE(exchange(post("/api/v1/service/list", "{}")).starts_with("HTTP/1.1 200 Response\r\n")) << round;
    Client waiting(port_);  // a connection without a head when the bridge stops
    stop_watchdog_bridge(state_, lease->get<std::string>());
    EXPECT_FALSE(listening(port_)) << round;
    EXPECT_TRUE(waiting.closed_by_peer(1000)) << round;
  }
}

// The end of the app while requests wait for the page, one is still sending its body and others keep
// arriving: each waiting client has its 503 at once, the one sending is refused, and no connection thread
// is left to run on into the process's teardown.
TEST_F(WatchdogBridge, TheAppsEndEndsEveryConnectionThread) {
  state_.shared->reply_wait = 60s;
  ASSERT_TRUE(start().ok());
  auto waiting = send_requests(5);
  ASSERT_TRUE(wait_emitted(5));
  Client sending(port_);
  const std::string request = post("/api/v1/service/list", R"({"a":1})");
  sending.send(request.substr(0, request.size() - 3));
  for (int i = 0; i < 500 && connection_threads() < 6; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(connection_threads(), 6u);

  std::atomic<bool> ended{false};
  std::thread arriving([&] {
    while (!ended) {
      Client c(port_);
      if (c.ok()) c.send(post("/api/v1/service/list", "{}"));
    }
  });
  std::this_thread::sleep_for(50ms);
  const auto t0 = std::chrono::steady_clock::now();
  detach_watchdog_bridge(state_);
  const auto took = std::chrono::steady_clock::now() - t0;
  ended = true;
  arriving.join();

  EXPECT_EQ(connection_threads(), 0u);
  EXPECT_LT(took, kBridgeRequestTime);  // the body that never came did not hold the end for its time
  for (auto& c : waiting) EXPECT_EQ(c->read_to_end(1000), response(503, R"({"error":{"code":"WATCHDOG_UNAVAILABLE"}})"));
  EXPECT_EQ(sending.read_to_end(1000), rejected(400));
}

TEST_F(WatchdogBridge, SlowClientsEndWithinTheRequestTime) {
  ASSERT_TRUE(start().ok());
  // A head that stops coming: the read times out at the deadline.
  Client stalled(port_);
  stalled.send("POST /api/v1/service/health HTTP/1.1\r\nHost: 127.0.0.1\r\n");
  // A client that trickles bytes past the deadline: the next read finds it passed.
  Client trickling(port_);
  auto t0 = std::chrono::steady_clock::now();
  std::thread trickle([&] {
    std::string head = post("/api/v1/service/health", "{}");
    for (std::size_t i = 0; i < head.size() && std::chrono::steady_clock::now() - t0 < 3500ms; ++i) {
      trickling.send(head.substr(i, 1));
      std::this_thread::sleep_for(40ms);
    }
  });
  std::string a = stalled.read_to_end(5000);
  std::string b = trickling.read_to_end(5000);
  trickle.join();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 4500ms);
  EXPECT_TRUE(a == rejected(400) || a == rejected(408)) << a;
  EXPECT_TRUE(b == rejected(400) || b == rejected(408)) << b;
  EXPECT_TRUE(emitted().empty());
}

TEST(WatchdogBridgeToken, ChildrenDoNotInheritIt) {
  const char* old = ::getenv(kBridgeTokenVariable);
  std::optional<std::string> saved = old ? std::optional<std::string>(old) : std::nullopt;
  ::setenv(kBridgeTokenVariable, "  child-secret ", 1);
  withhold_bridge_token_from_children();
  EXPECT_EQ(::getenv(kBridgeTokenVariable), nullptr);
  EXPECT_EQ(bridge_token_variable(), "  child-secret ");
  host::process::SpawnOptions o;
  o.program = "/usr/bin/env";
  o.stdin_mode = host::process::Stdio::Null;
  auto child = host::process::Child::spawn(o);
  ASSERT_TRUE(child.ok()) << child.error();
  std::mutex mu;
  std::string out;
  std::condition_variable cv;
  bool done = false;
  (*child)->read_output([&](host::process::OutputEvent e) {
    std::lock_guard lock(mu);
    if (e.kind == host::process::OutputKind::Stdout) out += e.data;
    if (e.kind == host::process::OutputKind::Terminated) done = true;
    cv.notify_all();
  });
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, 5s, [&] { return done; }));
    EXPECT_NE(out.find("PATH="), std::string::npos);
    EXPECT_EQ(out.find("child-secret"), std::string::npos);
  }
  // Withholding again with the variable unset forgets the token.
  withhold_bridge_token_from_children();
  EXPECT_EQ(bridge_token_variable(), std::nullopt);
  if (saved) ::setenv(kBridgeTokenVariable, saved->c_str(), 1);
}

}  // namespace

}  // namespace vorn
