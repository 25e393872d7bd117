// The loopback file origin: HTTP/1.1 on 127.0.0.1 behind a per-start secret, routing to scheme handlers.
// The shared intake loop (http_intake.hpp) holds every connection that waits for a request; a request
// that passes every check is served on a thread of its own, after which a kept-alive connection goes
// back to the intake.
#include "host/loopback_server.hpp"

#include "http_intake.hpp"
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

// A checked request bound for a scheme handler.
struct Routed {
  Request req;
  std::string uri;  // "/<rest>"
  const SchemeHandler* handler = nullptr;
  bool close_after = false;
};

// The text of a refusal by the endpoint itself.
const char* refusal_text(int status) {
  switch (status) {
    case 408: return "request timeout";
    case 431: return "request head too large";
    case 421: return "misdirected request";
    case 404: return "not found";
    case 503: return "too busy";
    case 405: return "method not allowed";
    default: return "bad request";
  }
}

// A short refusal into a fresh socket (never waits), then the connection ends.
void refuse(FileHandle fd, int status) {
  std::string extra = status == 405 ? "Allow: GET, HEAD\r\n" : "";
  send_text(fd.get(), plain_answer(status, refusal_text(status), true, extra), std::chrono::milliseconds(0));
  close_gently(fd.release());
}

}  // namespace

struct LoopbackServer::Impl : std::enable_shared_from_this<Impl> {
  std::map<std::string, SchemeHandler> schemes;
  LoopbackOptions options;
  std::uint16_t port = 0;
  std::string secret;
  std::string expected_host;

  std::atomic<bool> stopping{false};
  std::mutex mu;
  std::condition_variable cv;
  std::size_t active = 0;     // serving threads
  std::set<int> connections;  // their sockets
  bool stopped = false;
  // Connections wait here for their heads, the new ones under their own budget; kept-alive ones come
  // back between requests.
  std::unique_ptr<Intake> intake;

  // A kept-alive connection back to the intake (set under `mu` once started).
  void give_back(FileHandle fd, std::string rest) {
    std::lock_guard lock(mu);
    if (intake) intake->give_back(std::move(fd), std::move(rest));
  }
  void on_head(Arrival arrival);
  int route(Request& req, Routed& out) const;
  void dispatch(FileHandle fd, Routed routed, std::string rest);
  bool serve(int fd, Routed& routed);
};

// On the intake's thread, for each whole head: refusals and preflights are answered here, a request
// for a scheme goes to a serving thread.
void LoopbackServer::Impl::on_head(Arrival arrival) {
  Request req;
  int refusal = parse_head(std::string_view(arrival.bytes).substr(0, arrival.head_length),
                           HeadLimits{options.max_head_bytes, options.max_headers}, req);
  std::string rest = arrival.bytes.substr(arrival.head_length);
  if (refusal) return refuse(std::move(arrival.fd), refusal);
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
    if (!send_text(arrival.fd.get(), out, std::chrono::milliseconds(0)) || routed.close_after)
      return close_gently(arrival.fd.release());
    return give_back(std::move(arrival.fd), std::move(rest));
  }
  if (status) return refuse(std::move(arrival.fd), status);
  {
    std::lock_guard lock(mu);
    if (active >= options.max_connections) status = 503;
  }
  if (status) return refuse(std::move(arrival.fd), status);  // after reading the request, so that the client sees the answer
  dispatch(std::move(arrival.fd), std::move(routed), std::move(rest));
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

// Serves one request on a thread of its own; a kept-alive connection then goes back to the intake.
void LoopbackServer::Impl::dispatch(FileHandle conn, Routed routed, std::string rest) {
  const int fd = conn.release();
  {
    std::lock_guard lock(mu);
    ++active;
    connections.insert(fd);
  }
  auto finish = [](Impl& self, int fd, bool keep, std::string rest) {
    {
      std::lock_guard guard(self.mu);
      self.connections.erase(fd);
    }
    if (keep && !self.stopping) self.give_back(FileHandle(fd), std::move(rest));
    else close_gently(fd);
    std::lock_guard guard(self.mu);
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

  FileHandle listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!listener.valid()) return make_error(std::string("cannot open the loopback socket: ") + std::strerror(errno));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  if (::bind(listener.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
    return make_error(std::string("cannot bind the loopback socket: ") + std::strerror(errno));
  if (::listen(listener.get(), 128) != 0)
    return make_error(std::string("cannot listen on the loopback socket: ") + std::strerror(errno));
  socklen_t len = sizeof addr;
  if (::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0)
    return make_error(std::string("cannot read the loopback port: ") + std::strerror(errno));
  impl->port = ntohs(addr.sin_port);
  impl->expected_host = "127.0.0.1:" + std::to_string(impl->port);
  IntakeOptions intake_options;
  intake_options.max_waiting = impl->options.max_waiting;
  intake_options.max_head_bytes = impl->options.max_head_bytes;
  intake_options.head_timeout = impl->options.first_head_timeout;
  intake_options.next_head_timeout = impl->options.head_timeout;
  intake_options.idle_timeout = impl->options.idle_timeout;
  std::lock_guard lock(impl->mu);  // the intake's first arrivals wait for it to be stored
  auto intake = Intake::start(
      std::move(listener), intake_options, [raw = impl.get()](Arrival arrival) { raw->on_head(std::move(arrival)); },
      // A connection that ends or idles out before a head began is closed quietly.
      [](int status, bool began) {
        if (status == 400 || (status == 408 && !began)) return std::string();
        return plain_answer(status, refusal_text(status), true);
      });
  if (!intake) return make_error("cannot start the loopback endpoint: " + intake.error());
  impl->intake = std::move(*intake);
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
  s.intake->stop();  // new connections are refused from here on
  std::unique_lock lock(s.mu);
  for (int fd : s.connections) ::shutdown(fd, SHUT_RDWR);
  s.cv.wait(lock, [&] { return s.active == 0; });
}

}  // namespace host
