// The loopback file origin: HTTP/1.1 on 127.0.0.1 behind a per-start secret, routing to scheme handlers.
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
#include <cctype>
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
  std::size_t active = 0;
  std::set<int> connections;
  std::thread acceptor;
  bool stopped = false;

  ~Impl() {
    if (listen_fd >= 0) ::close(listen_fd);
    if (wake[0] >= 0) ::close(wake[0]);
    if (wake[1] >= 0) ::close(wake[1]);
  }

  void accept_loop();
  void serve(int fd);
};

namespace {

using namespace http;

http::HeadLimits head_limits(const LoopbackOptions& o) {
  return http::HeadLimits{o.max_head_bytes, o.max_headers, o.head_timeout, o.idle_timeout};
}

}  // namespace

// Serves one connection until it closes, fails, idles out or the server stops.
void LoopbackServer::Impl::serve(int fd) {
  std::string buf;
  const auto& opt = options;
  for (;;) {
    std::size_t head_len = 0;
    HeadResult hr = read_head(fd, buf, head_len, head_limits(opt), stopping);
    if (hr == HeadResult::kTimeout) {
      send_text(fd, plain_answer(408, "request timeout", true), opt.write_timeout);
      break;
    }
    if (hr == HeadResult::kTooLarge) {
      send_text(fd, plain_answer(431, "request head too large", true), opt.write_timeout);
      break;
    }
    if (hr != HeadResult::kOk) break;
    Request req;
    int refusal = parse_head(std::string_view(buf).substr(0, head_len), head_limits(opt), req);
    buf.erase(0, head_len);
    if (refusal) {
      send_text(fd, plain_answer(refusal, "bad request", true), opt.write_timeout);
      break;
    }
    // A body is never read; the connection ends after the answer so its bytes are not taken for a request.
    bool close_after = req.wants_close || req.has_body;

    const std::string* host = find_header(req.headers, "Host");
    int host_count = 0;
    for (const auto& h : req.headers) host_count += iequals(h.first, "Host");
    if (!host || host_count != 1 || !iequals(*host, expected_host)) {
      send_text(fd, plain_answer(421, "misdirected request", true), opt.write_timeout);
      break;
    }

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
    if (!secret_ok) {
      if (!send_text(fd, plain_answer(404, "not found", close_after), opt.write_timeout) || close_after) break;
      continue;
    }
    if (req.method == "OPTIONS") {
      // A cross-origin preflight from the page (a fetch that asks for a byte range): the file schemes
      // admit GET and HEAD with a Range header from any origin, as their own answers do.
      const std::string* asked = find_header(req.headers, "Access-Control-Request-Method");
      if (asked && (*asked == "GET" || *asked == "HEAD")) {
        std::string out =
            "HTTP/1.1 204 No Content\r\nAccess-Control-Allow-Origin: *\r\nAccess-Control-Allow-Methods: GET, HEAD\r\n"
            "Access-Control-Allow-Headers: Range\r\nAccess-Control-Max-Age: 600\r\nContent-Length: 0\r\n";
        if (close_after) out += "Connection: close\r\n";
        out += "\r\n";
        if (!send_text(fd, out, opt.write_timeout) || close_after) break;
        continue;
      }
    }
    if (req.method != "GET" && req.method != "HEAD") {
      send_text(fd, plain_answer(405, "method not allowed", true, "Allow: GET, HEAD\r\n"), opt.write_timeout);
      break;
    }
    auto handler_it = rest_at == std::string_view::npos ? schemes.end() : schemes.find(std::string(scheme_name));
    if (handler_it == schemes.end() || !handler_it->second) {
      if (!send_text(fd, plain_answer(404, "not found", close_after), opt.write_timeout) || close_after) break;
      continue;
    }
    const bool head = req.method == "HEAD";

    SchemeRequest sreq;
    sreq.method = req.method;
    sreq.uri = std::string(target.substr(rest_at));
    sreq.headers = std::move(req.headers);

    auto promise = std::make_shared<std::promise<SchemeResponse>>();
    std::future<SchemeResponse> answer = promise->get_future();
    auto answered = std::make_shared<std::atomic<bool>>(false);
    SchemeResponder responder = [promise, answered](SchemeResponse r) {
      if (!answered->exchange(true)) promise->set_value(std::move(r));
    };
    promise.reset();  // a handler that drops its responder unanswered breaks the promise
    try {
      handler_it->second(std::move(sreq), std::move(responder));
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
    if (stopping) break;
    if (!response) {
      send_text(fd, timed_out ? plain_answer(504, "no answer", true) : plain_answer(500, "no answer", true),
                opt.write_timeout);
      break;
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
    if (!ok || close_after) break;
  }
  ::shutdown(fd, SHUT_RDWR);
}

void LoopbackServer::Impl::accept_loop() {
  for (;;) {
    pollfd fds[2] = {{listen_fd, POLLIN, 0}, {wake[0], POLLIN, 0}};
    int r = ::poll(fds, 2, -1);
    if (stopping) return;
    if (r < 0) {
      if (errno == EINTR) continue;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      continue;
    }
    if (fds[1].revents) return;
    if (!(fds[0].revents & POLLIN)) continue;
    int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EMFILE || errno == ENFILE) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      continue;
    }
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    std::unique_lock lock(mu);
    if (active >= options.max_connections) {
      lock.unlock();
      send_text(fd, plain_answer(503, "too many connections", true), std::chrono::milliseconds(100));
      ::close(fd);
      continue;
    }
    ++active;
    connections.insert(fd);
    lock.unlock();
    try {
      std::thread([self = shared_from_this(), fd] {
        try {
          self->serve(fd);
        } catch (...) {
        }
        std::lock_guard guard(self->mu);
        self->connections.erase(fd);
        ::close(fd);
        --self->active;
        self->cv.notify_all();
      }).detach();
    } catch (...) {  // no thread could be started
      std::lock_guard guard(mu);
      connections.erase(fd);
      ::close(fd);
      --active;
    }
  }
}

LoopbackServer::LoopbackServer(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

LoopbackServer::~LoopbackServer() { stop(); }

Result<std::unique_ptr<LoopbackServer>> LoopbackServer::start(std::map<std::string, SchemeHandler> schemes,
                                                               LoopbackOptions options) {
  auto impl = std::make_shared<Impl>();
  impl->schemes = std::move(schemes);
  impl->options = options;
  if (impl->options.max_connections == 0) impl->options.max_connections = 1;

  unsigned char raw[16];
  if (RAND_bytes(raw, sizeof raw) != 1) return make_error("cannot draw the loopback secret");
  static const char* kHex = "0123456789abcdef";
  for (unsigned char b : raw) {
    impl->secret.push_back(kHex[b >> 4]);
    impl->secret.push_back(kHex[b & 15]);
  }
  OPENSSL_cleanse(raw, sizeof raw);

  impl->listen_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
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
  if (::pipe2(impl->wake, O_CLOEXEC) != 0) return make_error(std::string("cannot make a pipe: ") + std::strerror(errno));
  try {
    impl->acceptor = std::thread([raw_impl = impl.get()] { raw_impl->accept_loop(); });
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
}

}  // namespace host
