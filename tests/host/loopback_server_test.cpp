// The loopback file origin: secret, Host check, methods, routing, keep-alive, streaming and bad input.
#include "host/loopback_server.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "loopback_client.hpp"

using testing_http::Connection;
using testing_http::request;

namespace {

// Records what it was handed and answers with fixed headers and the uri as the body.
struct EchoScheme {
  std::shared_ptr<std::vector<host::SchemeRequest>> seen = std::make_shared<std::vector<host::SchemeRequest>>();
  std::shared_ptr<std::mutex> mu = std::make_shared<std::mutex>();
  host::SchemeHandler handler() {
    return [seen = seen, mu = mu](host::SchemeRequest req, host::SchemeResponder respond) {
      std::thread([seen, mu, req = std::move(req), respond = std::move(respond)]() mutable {
        host::SchemeResponse r;
        r.status = 206;
        r.headers = {{"X-First", "1"}, {"Content-Type", "text/plain"}, {"Content-Length", "999"}, {"X-Last", "2"}};
        r.body.assign(req.uri.begin(), req.uri.end());
        {
          std::lock_guard lock(*mu);
          seen->push_back(std::move(req));
        }
        respond(std::move(r));  // from a thread of its own
      }).detach();
    };
  }
};

// A body handed out in small pieces.
class CountingStream : public host::BodyStream {
 public:
  explicit CountingStream(std::size_t total) : left_(total) {}
  long long read(std::uint8_t* buf, std::size_t cap) override {
    std::size_t n = std::min<std::size_t>({cap, left_, 1000});
    for (std::size_t i = 0; i < n; ++i) buf[i] = 'a' + static_cast<std::uint8_t>((at_ + i) % 26);
    at_ += n;
    left_ -= n;
    return static_cast<long long>(n);
  }

 private:
  std::size_t left_, at_ = 0;
};

class LoopbackServerTest : public ::testing::Test {
 protected:
  void start(host::LoopbackOptions options = {}) {
    std::map<std::string, host::SchemeHandler> schemes;
    schemes["echo"] = echo_.handler();
    schemes["stream"] = [](host::SchemeRequest req, host::SchemeResponder respond) {
      host::SchemeResponse r;
      r.headers = {{"Content-Type", "application/octet-stream"}};
      if (req.uri != "/nolength") r.headers.emplace_back("Content-Length", "5000");
      r.stream = std::make_shared<CountingStream>(5000);
      respond(std::move(r));
    };
    schemes["short"] = [](host::SchemeRequest, host::SchemeResponder respond) {
      host::SchemeResponse r;
      r.headers = {{"Content-Length", "5000"}};
      r.stream = std::make_shared<CountingStream>(10);  // ends before its announced length
      respond(std::move(r));
    };
    schemes["silent"] = [](host::SchemeRequest, host::SchemeResponder) {};  // drops its responder
    schemes["throws"] = [](host::SchemeRequest, host::SchemeResponder) { throw std::runtime_error("boom"); };
    schemes["evil"] = [](host::SchemeRequest, host::SchemeResponder respond) {
      host::SchemeResponse r;
      r.headers = {{"X-Split", "a\r\nSet-Cookie: x=1"}, {"Connection", "upgrade"}, {"X-Ok", "yes"}};
      respond(std::move(r));
    };
    auto s = host::LoopbackServer::start(std::move(schemes), options);
    ASSERT_TRUE(s.ok()) << s.error();
    server_ = std::move(*s);
  }
  std::string base() const { return "/" + server_->secret(); }
  std::uint16_t port() const { return server_->port(); }

  EchoScheme echo_;
  std::unique_ptr<host::LoopbackServer> server_;
};

}  // namespace

TEST_F(LoopbackServerTest, OriginCarriesThePortAndAFreshSecret) {
  start();
  EXPECT_EQ(server_->secret().size(), 32u);
  EXPECT_EQ(server_->secret().find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(server_->origin(), "http://127.0.0.1:" + std::to_string(port()) + "/" + server_->secret());
  auto other = host::LoopbackServer::start({});
  ASSERT_TRUE(other.ok());
  EXPECT_NE((*other)->secret(), server_->secret());
  EXPECT_NE((*other)->port(), port());
}

TEST_F(LoopbackServerTest, RoutesToTheSchemeWithTheEncodedRestAndItsHeadersInOrder) {
  start();
  Connection c(port());
  ASSERT_TRUE(c.send(request("GET", base() + "/echo/%2Ftmp%2Fa%20b.mp4?t=5", port(), "Range: bytes=0-1\r\n")));
  auto r = c.read_reply();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 206);
  EXPECT_EQ(r->body, "/%2Ftmp%2Fa%20b.mp4?t=5");
  ASSERT_EQ(r->headers.size(), 4u);
  EXPECT_EQ(r->headers[0].first, "X-First");
  EXPECT_EQ(r->headers[1].first, "Content-Type");
  EXPECT_EQ(r->headers[2], (std::pair<std::string, std::string>{"Content-Length", "23"}));  // the real length
  EXPECT_EQ(r->headers[3].first, "X-Last");
  std::lock_guard lock(*echo_.mu);
  ASSERT_EQ(echo_.seen->size(), 1u);
  EXPECT_EQ((*echo_.seen)[0].method, "GET");
  EXPECT_EQ((*echo_.seen)[0].path(), "/%2Ftmp%2Fa%20b.mp4");
  ASSERT_NE((*echo_.seen)[0].header("range"), nullptr);
  EXPECT_EQ(*(*echo_.seen)[0].header("range"), "bytes=0-1");
}

TEST_F(LoopbackServerTest, RefusesWhatIsNotForIt) {
  start();
  const std::string good_host = "127.0.0.1:" + std::to_string(port());
  std::string wrong_secret = server_->secret();
  wrong_secret[0] = wrong_secret[0] == 'a' ? 'b' : 'a';
  struct Case {
    std::string what, raw;
    int status;
  };
  const Case cases[] = {
      {"wrong secret", request("GET", "/" + wrong_secret + "/echo/x", port()), 404},
      {"no secret", request("GET", "/echo/x", port()), 404},
      {"secret alone", request("GET", base(), port()), 404},
      {"unknown scheme", request("GET", base() + "/nope/x", port()), 404},
      {"scheme without a path", request("GET", base() + "/echo", port()), 404},
      {"foreign Host", "GET " + base() + "/echo/x HTTP/1.1\r\nHost: evil.example:80\r\n\r\n", 421},
      {"localhost by name", "GET " + base() + "/echo/x HTTP/1.1\r\nHost: localhost:" + std::to_string(port()) + "\r\n\r\n",
       421},
      {"no Host", "GET " + base() + "/echo/x HTTP/1.1\r\n\r\n", 421},
      {"two Hosts", "GET " + base() + "/echo/x HTTP/1.1\r\nHost: " + good_host + "\r\nHost: " + good_host + "\r\n\r\n",
       421},
      {"POST", request("POST", base() + "/echo/x", port(), "Content-Length: 3\r\n") + "abc", 405},
      {"DELETE", request("DELETE", base() + "/echo/x", port()), 405},
      {"OPTIONS without a preflight", request("OPTIONS", base() + "/echo/x", port()), 405},
      {"preflight for PUT", request("OPTIONS", base() + "/echo/x", port(), "Access-Control-Request-Method: PUT\r\n"), 405},
      {"preflight without the secret",
       request("OPTIONS", "/echo/x", port(), "Access-Control-Request-Method: GET\r\n"), 404},
      {"preflight for a ranged GET",
       request("OPTIONS", base() + "/echo/x", port(),
               "Access-Control-Request-Method: GET\r\nAccess-Control-Request-Headers: range\r\n"),
       204},
      {"garbage", "\x16\x03\x01 hello there\r\n\r\n", 400},
      {"no version", "GET /x\r\n\r\n", 400},
      {"other HTTP version", "GET " + base() + "/echo/x HTTP/2.0\r\nHost: " + good_host + "\r\n\r\n", 505},
      {"folded header", "GET " + base() + "/echo/x HTTP/1.1\r\nHost: " + good_host + "\r\n continued\r\n\r\n", 400},
      {"header without colon", "GET " + base() + "/echo/x HTTP/1.1\r\nHost: " + good_host + "\r\nnocolon\r\n\r\n", 400},
      {"bad Content-Length", request("GET", base() + "/echo/x", port(), "Content-Length: -1\r\n"), 400},
      {"head too large", request("GET", base() + "/echo/x", port(), "X-Big: " + std::string(20000, 'x') + "\r\n"), 431},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Connection conn(port());
    ASSERT_TRUE(conn.ok());
    conn.send(c.raw);
    auto r = conn.read_reply();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status);
  }
  // The server still serves after all of that.
  Connection after(port());
  after.send(request("GET", base() + "/echo/ok", port()));
  auto r = after.read_reply();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 206);
}

TEST_F(LoopbackServerTest, KeepsTheConnectionForFurtherRequests) {
  start();
  Connection c(port());
  // Two pipelined requests, then a third after the answers, on one connection.
  ASSERT_TRUE(c.send(request("GET", base() + "/echo/one", port()) + request("HEAD", base() + "/echo/two", port())));
  auto a = c.read_reply();
  auto b = c.read_reply(true);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->body, "/one");
  EXPECT_EQ(b->status, 206);
  EXPECT_EQ(*b->header("Content-Length"), "999") << "HEAD keeps the length the handler gives";
  ASSERT_TRUE(c.send(request("GET", base() + "/echo/three", port())));
  auto d = c.read_reply();
  ASSERT_TRUE(d);
  EXPECT_EQ(d->body, "/three");
  // A wrong secret does not end the connection either; "Connection: close" does.
  ASSERT_TRUE(c.send(request("GET", "/x/echo/four", port())));
  auto e = c.read_reply();
  ASSERT_TRUE(e);
  EXPECT_EQ(e->status, 404);
  ASSERT_TRUE(c.send(request("GET", base() + "/echo/five", port(), "Connection: close\r\n")));
  auto f = c.read_reply();
  ASSERT_TRUE(f);
  EXPECT_EQ(*f->header("Connection"), "close");
  EXPECT_TRUE(c.closed_by_peer());
}

TEST_F(LoopbackServerTest, StreamsBodiesAndEndsConnectionsItCannotComplete) {
  start();
  Connection c(port());
  ASSERT_TRUE(c.send(request("GET", base() + "/stream/x", port())));
  auto r = c.read_reply();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body.size(), 5000u);
  EXPECT_EQ(r->body.substr(0, 3), "abc");
  EXPECT_EQ(r->body[4999], 'a' + 4999 % 26);
  // Without a length the body goes out in chunks.
  ASSERT_TRUE(c.send(request("GET", base() + "/stream/nolength", port())));
  auto chunked = c.read_reply(true);
  ASSERT_TRUE(chunked);
  EXPECT_EQ(*chunked->header("Transfer-Encoding"), "chunked");

  Connection s(port());
  ASSERT_TRUE(s.send(request("GET", base() + "/short/x", port())));
  auto partial = s.read_reply(true);
  ASSERT_TRUE(partial);
  EXPECT_EQ(*partial->header("Content-Length"), "5000");
  EXPECT_TRUE(s.closed_by_peer()) << "a body shorter than announced ends the connection";
}

TEST_F(LoopbackServerTest, HandlersThatFailStillGetAnAnswerOut) {
  start();
  for (const char* scheme : {"silent", "throws"}) {
    SCOPED_TRACE(scheme);
    Connection c(port());
    ASSERT_TRUE(c.send(request("GET", base() + "/" + scheme + "/x", port())));
    auto r = c.read_reply();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 500);
  }
  Connection c(port());
  ASSERT_TRUE(c.send(request("GET", base() + "/evil/x", port())));
  auto r = c.read_reply();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->header("Set-Cookie"), nullptr) << "a header value cannot split the answer";
  EXPECT_EQ(r->header("X-Split"), nullptr);
  EXPECT_NE(r->header("X-Ok"), nullptr);
  EXPECT_EQ(r->header("Connection"), nullptr);
}

TEST_F(LoopbackServerTest, BoundsConnectionsAndTimesOutSlowClients) {
  host::LoopbackOptions o;
  o.max_connections = 2;
  o.head_timeout = std::chrono::milliseconds(300);
  o.idle_timeout = std::chrono::milliseconds(600);
  start(o);
  Connection slow(port());
  ASSERT_TRUE(slow.send("GET / HTTP/1.1\r\nHo"));  // never finishes its head
  Connection idle(port());
  ASSERT_TRUE(idle.ok());
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  Connection third(port());
  auto busy = third.read_reply();
  ASSERT_TRUE(busy);
  EXPECT_EQ(busy->status, 503);
  auto timeout = slow.read_reply();
  ASSERT_TRUE(timeout);
  EXPECT_EQ(timeout->status, 408);
  EXPECT_TRUE(idle.closed_by_peer(3000));
  // Both slots are free again.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  Connection again(port());
  again.send(request("GET", base() + "/echo/x", port()));
  auto r = again.read_reply();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 206);
}

TEST_F(LoopbackServerTest, StopEndsOpenConnections) {
  start();
  Connection open_conn(port());
  ASSERT_TRUE(open_conn.send(request("GET", base() + "/echo/x", port())));
  ASSERT_TRUE(open_conn.read_reply());
  auto t0 = std::chrono::steady_clock::now();
  server_->stop();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(2));
  EXPECT_TRUE(open_conn.closed_by_peer());
  server_->stop();  // twice is fine
  Connection refused(port());
  EXPECT_FALSE(refused.ok());
}
