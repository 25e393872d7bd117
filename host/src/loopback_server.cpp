// The loopback file origin: HTTP/1.1 on 127.0.0.1 behind a per-start secret, routing to scheme handlers.
// One thread polls the listening socket and every connection that waits for a request; a request that
// passes every check is served on a thread of its own, after which a kept-alive connection goes back to
// the poll loop.
#include "host/loopback_server.hpp"

#include "http_wire.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <cstdio>
#include <future>
#include <limits>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <vector>

namespace host {

using Clock = std::chrono::steady_clock;
using namespace http;

namespace {

// A connection in the poll loop, waiting for a whole request head.
struct Waiting {
  std::string buf;
  std::size_t scanned = 0;
  Clock::time_point since;     // accepted, or handed back after a request
  Clock::time_point deadline;  // closed then (408 when a head had begun)
  bool proven = false;         // has been served a request that showed the secret
  bool began = false;          // a head has begun to arrive
};

// A checked request bound for a scheme handler.
struct Routed {
  Request req;
  std::string uri;  // "/<rest>"
  const SchemeHandler* handler = nullptr;
  bool close_after = false;
};

// Ends a connection so that the client still reads what was sent: no more writing, then whatever the
// client had already sent is read away (unread bytes would turn the close into a reset).
void close_connection(int fd) {
  ::shutdown(fd, SHUT_WR);
  char sink[4096];
  for (int i = 0; i < 16; ++i)
    if (::recv(fd, sink, sizeof sink, MSG_DONTWAIT) <= 0) break;
  ::close(fd);
}

}  // namespace

struct LoopbackServer::Impl : std::enable_shared_from_this<Impl> {
  std::map<std::string, SchemeHandler> schemes;
  LoopbackOptions options;
  int listen_fd = -1;
  int wake[2] = {-1, -1};
  std::uint16_t port = 0;
  std::string secret;
  std::string expected_host;

  std::atomic<bool> stopping{false};
  std::mutex mu;
  std::condition_variable cv;
  std::size_t active = 0;                             // serving threads
  std::set<int> connections;                          // their sockets
  std::vector<std::pair<int, std::string>> returned;  // kept-alive sockets (and bytes read ahead) back from them
  std::thread acceptor;
  bool stopped = false;

  std::map<int, Waiting> waiting;  // the poll loop's own
  std::size_t unproven = 0;        // of `waiting`, connections yet to show the secret

  ~Impl() {
    if (listen_fd >= 0) ::close(listen_fd);
    if (wake[0] >= 0) ::close(wake[0]);
    if (wake[1] >= 0) ::close(wake[1]);
  }

  void poll_loop();
  void accept_new();
  void adopt(int fd, std::string buf, bool proven);
  void drop(int fd, int status = 0);
  void drop_oldest_unproven();
  void on_readable(int fd);
  void take_heads(int fd);
  int route(Request& req, Routed& out) const;
  void dispatch(int fd, Routed routed, std::string rest);
  bool serve(int fd, Routed& routed);
};

void LoopbackServer::Impl::adopt(int fd, std::string buf, bool proven) {
  Waiting w;
  w.buf = std::move(buf);
  w.since = Clock::now();
  w.proven = proven;
  w.began = !w.buf.empty();
  w.deadline = w.since + (proven ? (w.began ? options.head_timeout : options.idle_timeout) : options.first_head_timeout);
  if (!proven) ++unproven;
  waiting.emplace(fd, std::move(w));
}

// Closes a waiting connection, with a short answer first when `status` is set.
void LoopbackServer::Impl::drop(int fd, int status) {
  auto it = waiting.find(fd);
  if (it == waiting.end()) return;
  if (!it->second.proven) --unproven;
  waiting.erase(it);
  if (status) {
    const char* text = status == 408   ? "request timeout"
                       : status == 431 ? "request head too large"
                       : status == 421 ? "misdirected request"
                       : status == 404 ? "not found"
                       : status == 503 ? "too busy"
                       : status == 405 ? "method not allowed"
                                       : "bad request";
    std::string extra = status == 405 ? "Allow: GET, HEAD\r\n" : "";
    // A few hundred bytes into an idle socket's send buffer: never waits.
    send_text(fd, plain_answer(status, text, true, extra), std::chrono::milliseconds(0));
  }
  close_connection(fd);
}

void LoopbackServer::Impl::drop_oldest_unproven() {
  int oldest = -1;
  Clock::time_point at = Clock::time_point::max();
  for (const auto& [fd, w] : waiting)
    if (!w.proven && w.since < at) at = w.since, oldest = fd;
  if (oldest >= 0) drop(oldest);
}

void LoopbackServer::Impl::accept_new() {
  for (int i = 0; i < 64; ++i) {
    int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      if ((errno == EMFILE || errno == ENFILE) && unproven > 0) {
        drop_oldest_unproven();  // out of descriptors: the connection that waited longest gives way
        continue;
      }
      if (errno == EMFILE || errno == ENFILE) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      return;
    }
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (unproven >= options.max_waiting) drop_oldest_unproven();
    adopt(fd, {}, false);
  }
}

void LoopbackServer::Impl::on_readable(int fd) {
  Waiting& w = waiting.at(fd);
  char chunk[8192];
  ssize_t n = ::recv(fd, chunk, sizeof chunk, MSG_DONTWAIT);
  if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) return;
  if (n <= 0) {
    drop(fd);
    return;
  }
  w.buf.append(chunk, static_cast<std::size_t>(n));
  take_heads(fd);
}

// Acts on every whole head in the connection's buffer: answers refusals and preflights here, hands a
// request for a scheme to a serving thread.
void LoopbackServer::Impl::take_heads(int fd) {
  for (;;) {
    auto it = waiting.find(fd);
    if (it == waiting.end()) return;
    Waiting& w = it->second;
    std::size_t head_len = 0;
    HeadResult hr = find_head(w.buf, w.scanned, head_len, options.max_head_bytes);
    if (hr == HeadResult::kTooLarge) return drop(fd, 431);
    if (hr == HeadResult::kIncomplete) {
      if (!w.buf.empty() && !w.began) {
        w.began = true;
        if (w.proven) w.deadline = Clock::now() + options.head_timeout;
      }
      return;
    }
    Request req;
    int refusal = parse_head(std::string_view(w.buf).substr(0, head_len),
                             HeadLimits{options.max_head_bytes, options.max_headers}, req);
    w.buf.erase(0, head_len);
    if (refusal) return drop(fd, refusal);
    Routed routed;
    int status = route(req, routed);
    if (status == 204) {
      // A cross-origin preflight from the page (a fetch that asks for a byte range): the file schemes
      // admit GET and HEAD with a Range header from any origin, as their own answers do.
      std::string out =
          "HTTP/1.1 204 No Content\r\nAccess-Control-Allow-Origin: *\r\nAccess-Control-Allow-Methods: GET, HEAD\r\n"
          "Access-Control-Allow-Headers: Range\r\nAccess-Control-Max-Age: 600\r\nContent-Length: 0\r\n";
      if (routed.close_after) out += "Connection: close\r\n";
      out += "\r\n";
      if (!send_text(fd, out, std::chrono::milliseconds(0)) || routed.close_after) return drop(fd);
      if (!w.proven) --unproven;
      w.proven = true;
      w.began = !w.buf.empty();
      w.since = Clock::now();
      w.deadline = w.since + (w.began ? options.head_timeout : options.idle_timeout);
      continue;
    }
    if (status) return drop(fd, status);
    std::string rest = std::move(w.buf);
    {
      std::lock_guard lock(mu);
      if (active >= options.max_connections) status = 503;
    }
    if (status) return drop(fd, status);  // after reading the request, so that the client sees the answer
    if (!w.proven) --unproven;
    waiting.erase(it);
    dispatch(fd, std::move(routed), std::move(rest));
    return;
  }
}

// Checks Host, secret, method and scheme; returns 0 for a request to serve, 204 for a preflight to
// answer, or the status of the refusal.
int LoopbackServer::Impl::route(Request& req, Routed& out) const {
  // A body is never read; the connection ends after the answer so its bytes are not taken for a request.
  out.close_after = req.wants_close || req.has_body;
  const std::string* host = find_header(req.headers, "Host");
  int host_count = 0;
  for (const auto& h : req.headers) host_count += iequals(h.first, "Host");
  if (!host || host_count != 1 || !iequals(*host, expected_host)) return 421;

  // /<secret>/<scheme>/<rest>
  std::string_view target = req.target;
  std::string_view path = target.substr(0, target.find_first_of("?#"));
  std::string_view given_secret, scheme_name;
  std::size_t rest_at = std::string_view::npos;
  if (path.size() > 1 && path[0] == '/') {
    auto s1 = path.find('/', 1);
    if (s1 != std::string_view::npos) {
      given_secret = path.substr(1, s1 - 1);
      auto s2 = path.find('/', s1 + 1);
      if (s2 != std::string_view::npos) {
        scheme_name = path.substr(s1 + 1, s2 - s1 - 1);
        rest_at = s2;
      }
    }
  }
  bool secret_ok = given_secret.size() == secret.size() &&
                   CRYPTO_memcmp(given_secret.data(), secret.data(), secret.size()) == 0;
  if (!secret_ok) return 404;
  if (req.method == "OPTIONS") {
    const std::string* asked = find_header(req.headers, "Access-Control-Request-Method");
    if (asked && (*asked == "GET" || *asked == "HEAD")) return 204;
  }
  if (req.method != "GET" && req.method != "HEAD") return 405;
  auto handler_it = rest_at == std::string_view::npos ? schemes.end() : schemes.find(std::string(scheme_name));
  if (handler_it == schemes.end() || !handler_it->second) return 404;
  out.handler = &handler_it->second;
  out.uri = std::string(target.substr(rest_at));
  out.req = std::move(req);
  return 0;
}

// Serves one request on a thread of its own; a kept-alive connection then returns to the poll loop.
void LoopbackServer::Impl::dispatch(int fd, Routed routed, std::string rest) {
  {
    std::lock_guard lock(mu);
    ++active;
    connections.insert(fd);
  }
  auto finish = [](Impl& self, int fd, bool keep, std::string rest) {
    std::lock_guard guard(self.mu);
    self.connections.erase(fd);
    if (keep && !self.stopping) {
      self.returned.emplace_back(fd, std::move(rest));
      char b = 1;
      [[maybe_unused]] ssize_t w = ::write(self.wake[1], &b, 1);
    } else {
      close_connection(fd);
    }
    --self.active;
    self.cv.notify_all();
  };
  try {
    std::thread([self = shared_from_this(), fd, routed = std::move(routed), rest = std::move(rest), finish]() mutable {
      bool keep = false;
      try {
        keep = self->serve(fd, routed);
      } catch (...) {
      }
      finish(*self, fd, keep, std::move(rest));
    }).detach();
  } catch (...) {  // no thread could be started
    finish(*this, fd, false, {});
  }
}

// Runs the handler and writes its answer; returns whether the connection may carry another request.
bool LoopbackServer::Impl::serve(int fd, Routed& routed) {
  const auto& opt = options;
  Request& req = routed.req;
  bool close_after = routed.close_after;
  const bool head = req.method == "HEAD";

  SchemeRequest sreq;
  sreq.method = req.method;
  sreq.uri = std::move(routed.uri);
  sreq.headers = std::move(req.headers);

  auto promise = std::make_shared<std::promise<SchemeResponse>>();
  std::future<SchemeResponse> answer = promise->get_future();
  auto answered = std::make_shared<std::atomic<bool>>(false);
  SchemeResponder responder = [promise, answered](SchemeResponse r) {
    if (!answered->exchange(true)) promise->set_value(std::move(r));
  };
  promise.reset();  // a handler that drops its responder unanswered breaks the promise
  try {
    (*routed.handler)(std::move(sreq), std::move(responder));
  } catch (...) {
    // a throwing handler is answered below (broken promise or our own 500)
  }
  std::optional<SchemeResponse> response;
  auto give_up = Clock::now() + opt.handler_timeout;
  bool timed_out = false;
  for (;;) {
    if (answer.wait_for(std::chrono::milliseconds(100)) == std::future_status::ready) {
      try {
        response = answer.get();
      } catch (...) {
      }
      break;
    }
    if (stopping) break;
    if (Clock::now() >= give_up) {
      timed_out = true;
      break;
    }
  }
  if (stopping) return false;
  if (!response) {
    send_text(fd, timed_out ? plain_answer(504, "no answer", true) : plain_answer(500, "no answer", true),
              opt.write_timeout);
    return false;
  }

  // Status line and the handler's headers in their order; the framing headers are ours.
  SchemeResponse& r = *response;
  int status = (r.status >= 200 && r.status <= 599) ? r.status : 500;
  bool no_body_status = status == 204 || status == 304;
  std::optional<std::uint64_t> declared;
  if (const std::string* cl = r.header("Content-Length")) declared = parse_length(*cl);
  std::optional<std::uint64_t> length;  // Content-Length we send, if any
  bool chunked = false;
  if (no_body_status) {
    length.reset();
  } else if (r.stream) {
    if (declared) {
      length = declared;
    } else if (head) {
      length.reset();
    } else if (req.http10) {
      close_after = true;  // delimited by the end of the connection
    } else {
      chunked = true;
    }
  } else {
    length = (head && declared) ? *declared : static_cast<std::uint64_t>(r.body.size());
  }
  std::string out = "HTTP/1.1 " + std::to_string(status) + " " + reason_phrase(status) + "\r\n";
  bool length_written = false;
  for (const auto& [k, v] : r.headers) {
    if (!is_token(k) || !is_field_value(v)) continue;
    if (iequals(k, "Content-Length")) {
      if (length && !length_written) {
        out += "Content-Length: " + std::to_string(*length) + "\r\n";
        length_written = true;
      }
      continue;
    }
    if (is_hop_header(k)) continue;
    out += k;
    out += ": ";
    out += v;
    out += "\r\n";
  }
  if (length && !length_written) out += "Content-Length: " + std::to_string(*length) + "\r\n";
  if (chunked) out += "Transfer-Encoding: chunked\r\n";
  if (close_after) out += "Connection: close\r\n";
  out += "\r\n";

  bool ok;
  if (head || no_body_status) {
    ok = send_text(fd, out, opt.write_timeout);
  } else if (!r.stream) {
    ok = send_all(fd, {iovec{out.data(), out.size()}, iovec{r.body.data(), r.body.size()}}, opt.write_timeout);
  } else {
    ok = send_text(fd, out, opt.write_timeout);
    constexpr std::size_t kPiece = 256 * 1024;
    std::vector<std::uint8_t> piece(kPiece);
    std::uint64_t left = length.value_or(std::numeric_limits<std::uint64_t>::max());
    while (ok && left > 0 && !stopping) {
      std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(kPiece, left));
      long long n = r.stream->read(piece.data(), want);
      if (n < 0 || static_cast<std::uint64_t>(n) > want) {
        ok = false;  // the body cannot be completed: the client sees the connection end early
        break;
      }
      if (n == 0) {
        if (length) ok = false;  // shorter than announced
        break;
      }
      if (chunked) {
        char size_line[32];
        int len = std::snprintf(size_line, sizeof size_line, "%llx\r\n", n);
        ok = send_all(fd,
                      {iovec{size_line, static_cast<std::size_t>(len)}, iovec{piece.data(), static_cast<std::size_t>(n)},
                       iovec{const_cast<char*>("\r\n"), 2}},
                      opt.write_timeout);
      } else {
        ok = send_all(fd, {iovec{piece.data(), static_cast<std::size_t>(n)}}, opt.write_timeout);
      }
      if (length) left -= static_cast<std::uint64_t>(n);
    }
    if (ok && chunked) ok = send_text(fd, "0\r\n\r\n", opt.write_timeout);
    if (stopping) ok = false;
  }
  return ok && !close_after;
}

void LoopbackServer::Impl::poll_loop() {
  std::vector<pollfd> fds;
  for (;;) {
    if (stopping) break;
    {
      std::vector<std::pair<int, std::string>> back;
      {
        std::lock_guard lock(mu);
        back.swap(returned);
      }
      for (auto& [fd, rest] : back) {
        adopt(fd, std::move(rest), true);
        take_heads(fd);  // a request may have come in behind the last one
      }
    }
    auto now = Clock::now();
    Clock::time_point next = Clock::time_point::max();
    std::vector<int> expired;
    for (const auto& [fd, w] : waiting) {
      if (w.deadline <= now)
        expired.push_back(fd);
      else
        next = std::min(next, w.deadline);
    }
    for (int fd : expired) drop(fd, waiting.at(fd).began ? 408 : 0);

    fds.clear();
    fds.push_back({listen_fd, POLLIN, 0});
    fds.push_back({wake[0], POLLIN, 0});
    for (const auto& [fd, w] : waiting) fds.push_back({fd, POLLIN, 0});
    int r = ::poll(fds.data(), fds.size(), next == Clock::time_point::max() ? -1 : std::max(1, remaining_ms(next)));
    if (stopping) break;
    if (r < 0) {
      if (errno != EINTR) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      continue;
    }
    if (fds[1].revents) {
      char sink[64];
      while (::read(wake[0], sink, sizeof sink) > 0) {
      }
    }
    for (std::size_t i = 2; i < fds.size(); ++i)
      if (fds[i].revents && waiting.count(fds[i].fd)) on_readable(fds[i].fd);
    if (fds[0].revents & POLLIN) accept_new();
  }
  for (auto& [fd, w] : waiting) ::close(fd);
  waiting.clear();
  unproven = 0;
}

LoopbackServer::LoopbackServer(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

LoopbackServer::~LoopbackServer() { stop(); }

Result<std::unique_ptr<LoopbackServer>> LoopbackServer::start(std::map<std::string, SchemeHandler> schemes,
                                                               LoopbackOptions options) {
  auto impl = std::make_shared<Impl>();
  impl->schemes = std::move(schemes);
  impl->options = options;
  if (impl->options.max_connections == 0) impl->options.max_connections = 1;
  if (impl->options.max_waiting == 0) impl->options.max_waiting = 1;

  unsigned char raw[16];
  if (RAND_bytes(raw, sizeof raw) != 1) return make_error("cannot draw the loopback secret");
  static const char* kHex = "0123456789abcdef";
  for (unsigned char b : raw) {
    impl->secret.push_back(kHex[b >> 4]);
    impl->secret.push_back(kHex[b & 15]);
  }
  OPENSSL_cleanse(raw, sizeof raw);

  impl->listen_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (impl->listen_fd < 0) return make_error(std::string("cannot open the loopback socket: ") + std::strerror(errno));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  if (::bind(impl->listen_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
    return make_error(std::string("cannot bind the loopback socket: ") + std::strerror(errno));
  if (::listen(impl->listen_fd, 128) != 0)
    return make_error(std::string("cannot listen on the loopback socket: ") + std::strerror(errno));
  socklen_t len = sizeof addr;
  if (::getsockname(impl->listen_fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
    return make_error(std::string("cannot read the loopback port: ") + std::strerror(errno));
  impl->port = ntohs(addr.sin_port);
  impl->expected_host = "127.0.0.1:" + std::to_string(impl->port);
  if (::pipe2(impl->wake, O_CLOEXEC | O_NONBLOCK) != 0) return make_error(std::string("cannot make a pipe: ") + std::strerror(errno));
  try {
    impl->acceptor = std::thread([raw_impl = impl.get()] { raw_impl->poll_loop(); });
  } catch (const std::exception& e) {
    return make_error(std::string("cannot start the loopback thread: ") + e.what());
  }
  return std::unique_ptr<LoopbackServer>(new LoopbackServer(std::move(impl)));
}

std::string LoopbackServer::origin() const {
  return "http://127.0.0.1:" + std::to_string(impl_->port) + "/" + impl_->secret;
}
std::uint16_t LoopbackServer::port() const { return impl_->port; }
const std::string& LoopbackServer::secret() const { return impl_->secret; }

void LoopbackServer::stop() {
  Impl& s = *impl_;
  {
    std::lock_guard lock(s.mu);
    if (s.stopped) return;
    s.stopped = true;
  }
  s.stopping = true;
  char b = 1;
  [[maybe_unused]] ssize_t w = ::write(s.wake[1], &b, 1);
  if (s.acceptor.joinable()) s.acceptor.join();
  if (s.listen_fd >= 0) {
    ::close(s.listen_fd);  // new connections are refused from here on
    s.listen_fd = -1;
  }
  std::unique_lock lock(s.mu);
  for (int fd : s.connections) ::shutdown(fd, SHUT_RDWR);
  s.cv.wait(lock, [&] { return s.active == 0; });
  for (auto& [fd, rest] : s.returned) ::close(fd);
  s.returned.clear();
}

}  // namespace host
