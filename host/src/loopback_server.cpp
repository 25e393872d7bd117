// The loopback file origin: HTTP/1.1 on 127.0.0.1 behind a per-start secret, routing to scheme handlers.
#include "host/loopback_server.hpp"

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

const char* reason_phrase(int status) {
  switch (status) {
    case 200: return "OK";
    case 204: return "No Content";
    case 206: return "Partial Content";
    case 304: return "Not Modified";
    case 400: return "Bad Request";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 413: return "Content Too Large";
    case 416: return "Range Not Satisfiable";
    case 421: return "Misdirected Request";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    default: return "Status";
  }
}

bool is_tchar(unsigned char c) {
  if (c >= '0' && c <= '9') return true;
  if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
  return std::strchr("!#$%&'*+-.^_`|~", c) != nullptr && c != 0;
}

bool is_token(std::string_view s) {
  if (s.empty()) return false;
  for (unsigned char c : s)
    if (!is_tchar(c)) return false;
  return true;
}

// A header value may hold visible characters, blanks, tabs and bytes >= 0x80, nothing else.
bool is_field_value(std::string_view s) {
  for (unsigned char c : s)
    if ((c < 0x20 && c != '\t') || c == 0x7F) return false;
  return true;
}

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

std::string_view trim_ows(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

std::optional<std::uint64_t> parse_length(std::string_view s) {
  s = trim_ows(s);
  if (s.empty() || s.size() > 19) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return v;
}

int remaining_ms(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left <= 0 ? 0 : static_cast<int>(std::min<long long>(left, 1 << 30));
}

// Sends every byte of the pieces, waiting at most `timeout` for each bit of progress.
bool send_all(int fd, std::vector<iovec> iov, std::chrono::milliseconds timeout) {
  std::size_t at = 0;
  while (at < iov.size()) {
    if (iov[at].iov_len == 0) {
      ++at;
      continue;
    }
    msghdr msg{};
    msg.msg_iov = iov.data() + at;
    msg.msg_iovlen = iov.size() - at;
    ssize_t n = ::sendmsg(fd, &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return false;
      pollfd p{fd, POLLOUT, 0};
      int r = ::poll(&p, 1, static_cast<int>(timeout.count()));
      if (r <= 0 || (p.revents & (POLLERR | POLLHUP | POLLNVAL))) return false;
      continue;
    }
    auto left = static_cast<std::size_t>(n);
    while (left > 0 && at < iov.size()) {
      if (left >= iov[at].iov_len) {
        left -= iov[at].iov_len;
        ++at;
      } else {
        iov[at].iov_base = static_cast<char*>(iov[at].iov_base) + left;
        iov[at].iov_len -= left;
        left = 0;
      }
    }
  }
  return true;
}

bool send_text(int fd, std::string_view text, std::chrono::milliseconds timeout) {
  return send_all(fd, {iovec{const_cast<char*>(text.data()), text.size()}}, timeout);
}

struct Request {
  std::string method;
  std::string target;
  bool http10 = false;
  HeaderList headers;
  bool has_body = false;  // the client announced a body (not read; the connection closes afterwards)
  bool wants_close = false;
};

// A refusal of the endpoint itself (not of a scheme handler).
std::string plain_answer(int status, std::string_view text, bool close, std::string_view extra = {}) {
  std::string out = "HTTP/1.1 " + std::to_string(status) + " " + reason_phrase(status) + "\r\n";
  out += "Content-Type: text/plain; charset=utf-8\r\n";
  out += "Content-Length: " + std::to_string(text.size()) + "\r\n";
  out += "Cache-Control: no-store\r\n";
  out += extra;
  if (close) out += "Connection: close\r\n";
  out += "\r\n";
  out += text;
  return out;
}

enum class HeadResult { kOk, kClosed, kTimeout, kTooLarge };

// Reads until the buffer holds a whole request head (ended by an empty line); returns its length.
HeadResult read_head(int fd, std::string& buf, std::size_t& head_len, const LoopbackOptions& opt,
                     const std::atomic<bool>& stopping) {
  auto idle_deadline = Clock::now() + opt.idle_timeout;
  std::optional<Clock::time_point> head_deadline;
  std::size_t scanned = 0;
  for (;;) {
    // Skip blank lines before a request (allowed between kept-alive requests).
    while (!buf.empty() && (buf[0] == '\r' || buf[0] == '\n')) buf.erase(0, 1), scanned = 0;
    if (!buf.empty() && !head_deadline) head_deadline = Clock::now() + opt.head_timeout;
    for (std::size_t i = scanned; i < buf.size(); ++i) {
      if (buf[i] != '\n') continue;
      std::size_t end = 0;
      if (i + 1 < buf.size() && buf[i + 1] == '\n') end = i + 2;
      if (i + 2 < buf.size() && buf[i + 1] == '\r' && buf[i + 2] == '\n') end = i + 3;
      if (end == 0) continue;
      if (end > opt.max_head_bytes) return HeadResult::kTooLarge;
      head_len = end;
      return HeadResult::kOk;
    }
    scanned = buf.size() >= 2 ? buf.size() - 2 : 0;
    if (buf.size() > opt.max_head_bytes) return HeadResult::kTooLarge;
    if (stopping) return HeadResult::kClosed;
    pollfd p{fd, POLLIN, 0};
    int wait = remaining_ms(head_deadline ? *head_deadline : idle_deadline);
    if (wait == 0) return head_deadline ? HeadResult::kTimeout : HeadResult::kClosed;
    int r = ::poll(&p, 1, wait);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return HeadResult::kClosed;
    if (r == 0) continue;  // the deadline check above ends it
    char chunk[8192];
    ssize_t n = ::recv(fd, chunk, sizeof chunk, MSG_DONTWAIT);
    if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
    if (n <= 0) return HeadResult::kClosed;
    buf.append(chunk, static_cast<std::size_t>(n));
  }
}

// Parses a request head; returns 0 or the status with which to refuse it.
int parse_head(std::string_view head, const LoopbackOptions& opt, Request& req) {
  std::vector<std::string_view> lines;
  while (!head.empty()) {
    auto nl = head.find('\n');
    std::string_view line = head.substr(0, nl);
    head = nl == std::string_view::npos ? std::string_view() : head.substr(nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) break;
    lines.push_back(line);
  }
  if (lines.empty()) return 400;
  std::string_view rl = lines[0];
  auto sp1 = rl.find(' ');
  if (sp1 == std::string_view::npos) return 400;
  auto sp2 = rl.find(' ', sp1 + 1);
  if (sp2 == std::string_view::npos || rl.find(' ', sp2 + 1) != std::string_view::npos) return 400;
  std::string_view method = rl.substr(0, sp1), target = rl.substr(sp1 + 1, sp2 - sp1 - 1), version = rl.substr(sp2 + 1);
  if (!is_token(method) || target.empty()) return 400;
  for (unsigned char c : target)
    if (c <= 0x20 || c >= 0x7F) return 400;
  if (version == "HTTP/1.1") {
    req.http10 = false;
  } else if (version == "HTTP/1.0") {
    req.http10 = true;
  } else if (version.substr(0, 5) == "HTTP/") {
    return 505;
  } else {
    return 400;
  }
  if (lines.size() - 1 > opt.max_headers) return 431;
  req.method = std::string(method);
  req.target = std::string(target);
  for (std::size_t i = 1; i < lines.size(); ++i) {
    std::string_view line = lines[i];
    if (line.front() == ' ' || line.front() == '\t') return 400;  // folded lines are not accepted
    auto colon = line.find(':');
    if (colon == std::string_view::npos) return 400;
    std::string_view name = line.substr(0, colon), value = trim_ows(line.substr(colon + 1));
    if (!is_token(name) || !is_field_value(value)) return 400;
    req.headers.emplace_back(std::string(name), std::string(value));
  }
  std::optional<std::uint64_t> length;
  for (const auto& [k, v] : req.headers) {
    if (iequals(k, "Transfer-Encoding")) {
      req.has_body = true;
    } else if (iequals(k, "Content-Length")) {
      auto n = parse_length(v);
      if (!n || (length && *length != *n)) return 400;
      length = n;
      if (*n > 0) req.has_body = true;
    } else if (iequals(k, "Connection")) {
      std::string_view rest = v;
      while (!rest.empty()) {
        auto comma = rest.find(',');
        if (iequals(trim_ows(rest.substr(0, comma)), "close")) req.wants_close = true;
        rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
      }
    }
  }
  if (req.http10) req.wants_close = true;  // HTTP/1.0 clients get one answer per connection
  return 0;
}

bool is_hop_header(std::string_view name) {
  return iequals(name, "Connection") || iequals(name, "Keep-Alive") || iequals(name, "Transfer-Encoding") ||
         iequals(name, "Upgrade") || iequals(name, "Content-Length");
}

}  // namespace

// Serves one connection until it closes, fails, idles out or the server stops.
void LoopbackServer::Impl::serve(int fd) {
  std::string buf;
  const auto& opt = options;
  for (;;) {
    std::size_t head_len = 0;
    HeadResult hr = read_head(fd, buf, head_len, opt, stopping);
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
    int refusal = parse_head(std::string_view(buf).substr(0, head_len), opt, req);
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
