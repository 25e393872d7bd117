// The loopback file origin: a small HTTP/1.1 endpoint on 127.0.0.1 through which the window host shows
// the app's file schemes ("media", "asset") to the page, since the web view's media elements cannot play
// from custom URI schemes. Every path starts with a per-start random secret; only GET and HEAD are served.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "host/result.hpp"
#include "host/scheme.hpp"

namespace host {

struct LoopbackOptions {
  std::size_t max_connections = 32;                      // requests served at once (a thread each); more get 503
  std::size_t max_waiting = 256;                         // new connections without a whole request yet
  std::size_t max_head_bytes = 16 * 1024;                // request line + headers
  std::size_t max_headers = 100;
  std::chrono::milliseconds first_head_timeout{5000};    // a new connection's whole first request head
  std::chrono::milliseconds head_timeout{10000};         // a kept-alive connection's next head once it began
  std::chrono::milliseconds idle_timeout{30000};         // a kept-alive connection with no new request
  std::chrono::milliseconds write_timeout{30000};        // a client that stops reading
  std::chrono::milliseconds handler_timeout{120000};     // a scheme handler that does not answer
};

// Requests are routed as  /<secret>/<scheme>/<rest>  to the handler registered under <scheme>, which
// receives method, uri "/<rest>" (still percent-encoded, query kept) and the request headers; its status,
// headers (in order) and body (bytes or stream) are written back. Refusals: a Host other than
// "127.0.0.1:<port>" gets 421, a wrong secret or an unknown scheme 404, a method other than GET or HEAD
// 405, a malformed or oversized head 400/431, a head not received in time 408, a request while every
// serving thread is busy 503; the connection closes after each of them.
// Until a connection has sent a whole request it waits in the shared intake loop (the same request
// reader as the automation bridge's), not in a serving thread, under its own deadline; when
// `max_waiting` new ones wait, the oldest is closed to let a new one in. So local processes without
// the secret that open or trickle many connections cannot keep the page's requests out. A kept-alive
// connection goes back to that loop between requests.
class LoopbackServer {
 public:
  // Binds 127.0.0.1 on a free port and starts serving. Fails when the socket cannot be set up or no
  // random secret can be drawn. Any thread.
  static Result<std::unique_ptr<LoopbackServer>> start(std::map<std::string, SchemeHandler> schemes,
                                                       LoopbackOptions options = {});
  ~LoopbackServer();  // stops
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  // "http://127.0.0.1:<port>/<secret>" (no closing "/"). Any thread.
  std::string origin() const;
  std::uint16_t port() const;
  const std::string& secret() const;  // 32 lower-case hex characters

  // Stops accepting, closes every connection and waits for the connection threads to end.
  // Idempotent. Not from a scheme handler's own thread while it serves a request.
  void stop();

  struct Impl;

 private:
  explicit LoopbackServer(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;
};

}  // namespace host
