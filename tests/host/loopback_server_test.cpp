// The loopback file origin: secret, Host check, methods, routing, keep-alive, streaming and bad input.
#include "host/loopback_server.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <atomic>
#include <fstream>
#include <future>
#include <thread>

#include "host/asset_scheme.hpp"
#include "loopback_client.hpp"
#include "support/temp_dir.hpp"
#include "support/uri_component.hpp"

using testing_http::Connection;
using testing_http::request;

namespace {

// Records what it was handed and answers with fixed headers and the uri as the body.
struct EchoScheme {
  // The record and its mutex are shared with every copy of the handler and with the detached
  // threads, so a thread that is still running when the fixture goes away keeps them alive.
  std::shared_ptr<std::vector<host::SchemeRequest>> seen = std::make_shared<std::vector<host::SchemeRequest>>();
  std::shared_ptr<std::mutex> mu = std::make_shared<std::mutex>();
  host::SchemeHandler handler() {
    return [seen = seen, mu = mu](host::SchemeRequest req, host::SchemeResponder respond) {
      // The lambda is mutable because it moves the request and the response out of its captures.
      std::thread([seen, mu, req = std::move(req), respond = std::move(respond)]() mutable {
        host::SchemeResponse r;
        // A 206 that no request here has to earn shows that an answer came from this handler and
        // not from the server itself. The Content-Length of 999 is wrong on purpose: a GET must
        // replace it with the real length, while a HEAD must pass it on.
        r.status = 206;
        r.headers = {{"X-First", "1"}, {"Content-Type", "text/plain"}, {"Content-Length", "999"}, {"X-Last", "2"}};
        // The uri is copied into the body before the request is moved into the record below.
        r.body.assign(req.uri.begin(), req.uri.end());
        {
          // The request is recorded before the answer is sent, so a test that has read its reply
          // finds the request in seen. The lock ends with this block and is not held while
          // responding.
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
    // A read gives at most 1000 bytes whatever the buffer holds, so a body of 5000 takes at least
    // five reads. Once left_ is 0 the read returns 0, which is the end of the body.
    std::size_t n = std::min<std::size_t>({cap, left_, 1000});
    // The byte at offset k of the whole body is 'a' + k % 26. at_ carries the offset from one read
    // to the next, so a lost or repeated piece shifts the letters after it.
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
      // The uri a handler gets starts after the scheme name, so a request for
      // /<secret>/stream/nolength arrives here as /nolength.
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
      // The line break in X-Split would start a header line of its own if it were written as it
      // is, and Connection is the server's to decide. X-Ok is there to show that the other headers
      // still go out.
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
  // A server with no schemes still starts. Both servers are listening at this point, so their
  // ports must differ as well as their secrets.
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
  // Exactly the handler's four headers: the server adds none to this answer and corrects
  // Content-Length in its place. The body "/%2Ftmp%2Fa%20b.mp4?t=5" is 23 bytes long.
  ASSERT_EQ(r->headers.size(), 4u);
  EXPECT_EQ(r->headers[0].first, "X-First");
  EXPECT_EQ(r->headers[1].first, "Content-Type");
  EXPECT_EQ(r->headers[2], (std::pair<std::string, std::string>{"Content-Length", "23"}));  // the real length
  EXPECT_EQ(r->headers[3].first, "X-Last");
  std::lock_guard lock(*echo_.mu);
  ASSERT_EQ(echo_.seen->size(), 1u);
  EXPECT_EQ((*echo_.seen)[0].method, "GET");
  // path() drops the query but leaves the escapes undecoded, so a slash inside the file name part
  // stays apart from a slash of the URL.
  EXPECT_EQ((*echo_.seen)[0].path(), "/%2Ftmp%2Fa%20b.mp4");
  // The client sent "Range", so the lookup must not depend on the case of the name.
  ASSERT_NE((*echo_.seen)[0].header("range"), nullptr);
  EXPECT_EQ(*(*echo_.seen)[0].header("range"), "bytes=0-1");
}

TEST_F(LoopbackServerTest, RefusesWhatIsNotForIt) {
  start();
  const std::string good_host = "127.0.0.1:" + std::to_string(port());
  std::string wrong_secret = server_->secret();
  // Changes one digit and keeps the length and the hex alphabet, so only the value can give it
  // away.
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
    // Each case needs a connection of its own, because a refusal closes the one it came on.
    Connection conn(port());
    ASSERT_TRUE(conn.ok());
    // The result is not checked: the server may refuse a request and close before it has taken all
    // the bytes, as with the head of 20000. What counts is the reply.
    conn.send(c.raw);
    auto r = conn.read_reply();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status);
    // The 204 is the one answer in the table that is no refusal. Its connection may stay open, and
    // closed_by_peer would then wait out its time and return false.
    if (c.status != 204) {
      const std::string* connection = r->header("Connection");
      EXPECT_TRUE(connection && *connection == "close");
      EXPECT_TRUE(conn.closed_by_peer()) << "a refusal ends the connection";
    }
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
  // Only the head is read, because a HEAD answer has no body. Without the flag the client would
  // wait for the 999 bytes that Content-Length names.
  auto b = c.read_reply(true);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->body, "/one");
  EXPECT_EQ(b->status, 206);
  EXPECT_EQ(*b->header("Content-Length"), "999") << "HEAD keeps the length the handler gives";
  ASSERT_TRUE(c.send(request("GET", base() + "/echo/three", port())));
  auto d = c.read_reply();
  ASSERT_TRUE(d);
  EXPECT_EQ(d->body, "/three");
  // So does a preflight; "Connection: close" ends it.
  ASSERT_TRUE(c.send(request("OPTIONS", base() + "/echo/x", port(), "Access-Control-Request-Method: GET\r\n")));
  auto e = c.read_reply();
  ASSERT_TRUE(e);
  EXPECT_EQ(e->status, 204);
  ASSERT_TRUE(c.send(request("GET", base() + "/echo/five", port(), "Connection: close\r\n")));
  auto f = c.read_reply();
  ASSERT_TRUE(f);
  EXPECT_EQ(*f->header("Connection"), "close");
  EXPECT_TRUE(c.closed_by_peer());
  // A wrong secret on a kept-alive connection ends it too.
  Connection g(port());
  // The second request has "x" where the secret belongs. Although both arrive together, the first
  // must be answered in full before the second ends the connection.
  ASSERT_TRUE(g.send(request("GET", base() + "/echo/six", port()) + request("GET", "/x/echo/seven", port())));
  auto six = g.read_reply();
  auto seven = g.read_reply();
  ASSERT_TRUE(six && seven);
  EXPECT_EQ(six->body, "/six");
  EXPECT_EQ(seven->status, 404);
  EXPECT_TRUE(g.closed_by_peer());
}

TEST_F(LoopbackServerTest, StreamsBodiesAndEndsConnectionsItCannotComplete) {
  start();
  Connection c(port());
  ASSERT_TRUE(c.send(request("GET", base() + "/stream/x", port())));
  auto r = c.read_reply();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body.size(), 5000u);
  EXPECT_EQ(r->body.substr(0, 3), "abc");
  // 4999 % 26 is 7, so the last letter is 'h'; a body with the right size but a piece out of place
  // would fail here.
  EXPECT_EQ(r->body[4999], 'a' + 4999 % 26);
  // Without a length the body goes out in chunks.
  ASSERT_TRUE(c.send(request("GET", base() + "/stream/nolength", port())));
  // The client does not decode chunks, so it reads the head alone. The chunked body is left unread
  // on this connection, which is why the next check opens a new one.
  auto chunked = c.read_reply(true);
  ASSERT_TRUE(chunked);
  EXPECT_EQ(*chunked->header("Transfer-Encoding"), "chunked");

  Connection s(port());
  ASSERT_TRUE(s.send(request("GET", base() + "/short/x", port())));
  // Only the head can be read in full: the body stops at 10 of 5000 bytes, and a full read would
  // return nothing.
  auto partial = s.read_reply(true);
  ASSERT_TRUE(partial);
  EXPECT_EQ(*partial->header("Content-Length"), "5000");
  // Closing is the only way left to mark the end. On a connection kept open, the next answer would
  // be taken for the missing 4990 bytes.
  EXPECT_TRUE(s.closed_by_peer()) << "a body shorter than announced ends the connection";
}

TEST_F(LoopbackServerTest, HandlersThatFailStillGetAnAnswerOut) {
  start();
  // One handler destroys its responder without calling it, the other throws before it responds.
  // Either way the client must get a 500 and not wait for an answer that cannot come.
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
  // Only the offending header is dropped; the rest of the answer is still sent.
  EXPECT_NE(r->header("X-Ok"), nullptr);
  EXPECT_EQ(r->header("Connection"), nullptr);
}

TEST_F(LoopbackServerTest, WaitingConnectionsHaveTheirOwnDeadlineAndBudget) {
  host::LoopbackOptions o;
  // With room for two waiting connections, a third and a fourth must push out the first two. The
  // two timeouts differ so that a connection that has been served outlasts one that never finished
  // a head.
  o.max_waiting = 2;
  o.first_head_timeout = std::chrono::milliseconds(400);
  o.idle_timeout = std::chrono::milliseconds(600);
  start(o);
  Connection slow(port());
  ASSERT_TRUE(slow.send("GET / HTTP/1.1\r\nHo"));  // never finishes its head
  Connection idle(port());
  ASSERT_TRUE(idle.ok());
  // Gives the server time to take in both connections, so that they are clearly the oldest when
  // the next two arrive.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // Two more connections than the budget: the two that waited longest give way.
  Connection third(port()), fourth(port());
  ASSERT_TRUE(third.ok() && fourth.ok());
  EXPECT_TRUE(slow.closed_by_peer(1000));
  EXPECT_TRUE(idle.closed_by_peer(1000));
  // fourth came last and so kept its place. It has to send its head within the 400 ms allowed for
  // a first one.
  ASSERT_TRUE(fourth.send(request("GET", base() + "/echo/x", port())));
  auto served = fourth.read_reply();
  ASSERT_TRUE(served);
  EXPECT_EQ(served->status, 206);
  // A head begun but not finished in time gets 408; a connection that sent nothing is closed quietly.
  Connection trickle(port());
  ASSERT_TRUE(trickle.send("GET " + base() + "/echo/x HTTP/1.1\r\n"));
  // The answer comes only when the head's 400 ms have run out, so the client's own limit of 3000
  // ms must be longer.
  auto timeout = trickle.read_reply(false, false, nullptr, 3000);
  ASSERT_TRUE(timeout);
  EXPECT_EQ(timeout->status, 408);
  EXPECT_TRUE(third.closed_by_peer(3000));
  // The kept-alive connection of a served request idles out after its own, longer time.
  EXPECT_TRUE(fourth.closed_by_peer(3000));
}

TEST_F(LoopbackServerTest, AnswersBusyOnlyAfterReadingTheRequest) {
  host::LoopbackOptions o;
  o.max_connections = 1;
  std::promise<void> release;
  // A shared future, because the handler runs once for each request it gets and every run waits on
  // its own copy. After the release the wait returns at once, so the later request is not held.
  std::shared_future<void> released = release.get_future().share();
  auto hold = host::LoopbackServer::start(
      {{"hold", [released](host::SchemeRequest, host::SchemeResponder respond) {
          // The handler itself returns straight away and a thread keeps the responder, so the slot
          // must stay taken until the answer is given, not just until the handler returns.
          std::thread([released, respond] {
            released.wait();
            respond(host::SchemeResponse{});
          }).detach();
        }}},
      o);
  ASSERT_TRUE(hold.ok());
  const auto& held = **hold;
  const std::string target = "/" + held.secret() + "/hold/x";
  Connection first(held.port());
  ASSERT_TRUE(first.send(request("GET", target, held.port())));
  // Lets the first request reach its handler, so that the only slot is taken before the second
  // arrives.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  // Every serving thread is busy: the request is read whole, then answered 503 and the connection closed.
  Connection second(held.port());
  // The padding makes a head of over 4000 bytes, still within what the server accepts. It must be
  // read to its end: closing a TCP socket with unread input can reset the connection and lose the
  // 503 on its way.
  ASSERT_TRUE(second.send(request("GET", target, held.port(), "X-Pad: " + std::string(4000, 'p') + "\r\n")));
  auto busy = second.read_reply();
  ASSERT_TRUE(busy);
  EXPECT_EQ(busy->status, 503);
  EXPECT_TRUE(second.closed_by_peer());
  release.set_value();
  auto done = first.read_reply();
  ASSERT_TRUE(done);
  // The handler sets no status, so this is the default of SchemeResponse.
  EXPECT_EQ(done->status, 200);
  // The slot is free again.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  Connection third(held.port());
  ASSERT_TRUE(third.send(request("GET", target, held.port())));
  auto again = third.read_reply();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->status, 200);
}

TEST_F(LoopbackServerTest, StopEndsOpenConnections) {
  start();
  Connection open_conn(port());
  ASSERT_TRUE(open_conn.send(request("GET", base() + "/echo/x", port())));
  // Reading the reply first makes this an idle kept-alive connection by the time stop() is called.
  ASSERT_TRUE(open_conn.read_reply());
  auto t0 = std::chrono::steady_clock::now();
  server_->stop();
  // stop() must end the connection itself and not wait for the client to leave or for the idle
  // time to pass.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(2));
  EXPECT_TRUE(open_conn.closed_by_peer());
  server_->stop();  // twice is fine
  Connection refused(port());
  EXPECT_FALSE(refused.ok());
}

// A local process without the secret holds 500 connections open (half of them with a head begun) and
// keeps 32 more sending wrong-secret requests; the page's ranged reads of a real file still go through,
// on new connections and on a kept-alive one.
TEST(LoopbackServerUnderLoad, ServesThePageWhileIdleAndHostileConnectionsRun) {
  // Both ends of each connection live in this process, so 500 idle and 32 hostile ones need 1064
  // descriptors, more than the common soft limit of 1024. A process may raise its soft limit up to
  // the hard one without privileges.
  rlimit files{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &files), 0);
  if (files.rlim_cur < 4096 && files.rlim_max > files.rlim_cur) {
    files.rlim_cur = std::min<rlim_t>(files.rlim_max, 4096);
    ::setrlimit(RLIMIT_NOFILE, &files);
  }
  test_support::TempDir tmp("vorn-loopback-load");
  ASSERT_TRUE(tmp.ok());
  std::string content(1 << 20, '\0');
  // The i / 251 term moves the letters on by one every 251 bytes, so the content does not simply
  // repeat every 26 bytes and a range that is off by 26 does not match.
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
  // The temporary stream closes at the end of the statement, so the file is complete before the
  // server reads it.
  std::ofstream(tmp / "clip.mp4", std::ios::binary) << content;
  auto started = host::LoopbackServer::start(
      {{"asset", host::make_asset_scheme_handler(host::PathPolicy::of({tmp.str() + "/**"}))}});
  ASSERT_TRUE(started.ok()) << started.error();
  auto& server = **started;
  const std::uint16_t port = server.port();
  const std::string target =
      "/" + server.secret() + "/asset/" + test_support::encode_uri_component(tmp / "clip.mp4");
  std::string wrong = server.secret();
  // The first five digits stay right, so a comparison that looked only at the start would let
  // these requests through.
  wrong[5] = wrong[5] == '0' ? '1' : '0';

  // Held by pointer, because Connection closes its socket when destroyed: a copy made as the
  // vector grows would be left with a closed one.
  std::vector<std::unique_ptr<Connection>> idle;
  for (int i = 0; i < 500; ++i) {
    idle.push_back(std::make_unique<Connection>(port));
    ASSERT_TRUE(idle.back()->ok()) << i;
    if (i % 2) idle.back()->send("GET /" + wrong + "/asset/x HTTP/1.1\r\nHost: 127.0.0.1:");
  }
  std::atomic<bool> done{false};
  std::atomic<int> refused{0}, other{0};
  // Stops and joins the threads even when an ASSERT below leaves the test early, since destroying
  // a std::thread that is still joinable ends the process. It is declared after done and the
  // counters, so it is destroyed before them while the threads still use them.
  struct Joined : std::vector<std::thread> {
    std::atomic<bool>& done;
    explicit Joined(std::atomic<bool>& d) : done(d) {}
    ~Joined() {
      done = true;
      for (auto& t : *this) t.join();
    }
  } hostile(done);
  for (int i = 0; i < 32; ++i) {
    hostile.emplace_back([&] {
      // The outer loop opens a new connection whenever the inner one ends. Each 404 closes its
      // connection, so the next send or read on it fails and the thread connects again.
      while (!done) {
        Connection c(port);
        while (!done && c.send(request("GET", "/" + wrong + "/asset/x", port))) {
          auto r = c.read_reply(false, false, nullptr, 2000);
          if (!r) break;
          (r->status == 404 ? refused : other)++;
          std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
      }
    });
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(200));

  Connection kept(port);
  for (int i = 0; i < 24; ++i) {
    SCOPED_TRACE(i);
    // Both ends of a range count, so this asks for 4096 bytes. The last round reads 920000 to
    // 924095, still inside the file of 1048576 bytes.
    const std::size_t first = static_cast<std::size_t>(i) * 40000, last = first + 4095;
    const std::string range = "Range: bytes=" + std::to_string(first) + "-" + std::to_string(last) + "\r\n";
    Connection fresh(port);
    // Odd rounds reuse the kept connection and even ones use the new one, twelve reads each.
    Connection& c = i % 2 ? kept : fresh;
    auto t0 = std::chrono::steady_clock::now();
    ASSERT_TRUE(c.send(request("GET", target, port, range)));
    auto r = c.read_reply(false, false, nullptr, 5000);
    ASSERT_TRUE(r) << "no answer";
    EXPECT_EQ(r->status, 206);
    // Compared as a bool so that a failure prints the size and the first 80 bytes instead of two
    // whole bodies.
    EXPECT_TRUE(r->body == content.substr(first, 4096)) << r->body.size() << " bytes: " << r->body.substr(0, 80);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(3));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  done = true;
  // The threads are joined before the counters are read. Clearing the list then leaves the
  // destructor nothing to join, as joining a thread twice throws.
  for (auto& t : hostile) t.join();
  hostile.clear();
  // More refusals than there are threads, so the hostile load went on past one request each. Any
  // status but 404 would have counted in other.
  EXPECT_GT(refused.load(), 32);
  EXPECT_EQ(other.load(), 0);
}
