// HTTP/1.1 wire code for the app's loopback endpoints: reading and checking a request head, header
// rules, and sending with a time limit. No sockets are opened here.
#include "http_wire.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>

namespace host::http {

// Holds the text rules and socket helpers that HTTP endpoints share. find_head looks for the end
// of a head in a growing buffer, and parse_head then splits that head into a Request or names the
// status to refuse it with, using the small character and number checks here. Answers go out
// through send_all, which does not block in the send itself but waits in poll, and close_gently
// ends a connection so that the last answer can still arrive.
const char* reason_phrase(int status) {
  switch (status) {
    case 200: return "OK";
    case 204: return "No Content";
    case 206: return "Partial Content";
    case 304: return "Not Modified";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 411: return "Length Required";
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

static bool is_tchar(unsigned char c) {
  if (c >= '0' && c <= '9') return true;
  // Setting bit 0x20 folds upper case onto lower: 'A' (0x41) becomes 'a' (0x61).
  if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
  // strchr also finds the terminating zero, so a NUL byte has to be ruled out separately.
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
  // CR, LF and NUL fall under the first test, so a value cannot carry a line break. An empty value
  // passes.
  for (unsigned char c : s)
    if ((c < 0x20 && c != '\t') || c == 0x7F) return false;
  return true;
}

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  // The casts matter: tolower is undefined for a negative char, which bytes from 0x80 up can be.
  for (std::size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

// The result points into the caller's text and must not outlive it.
std::string_view trim_ows(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

std::optional<std::uint64_t> parse_length(std::string_view s) {
  s = trim_ows(s);
  // 19 digits are at most 9999999999999999999, which fits in 64 bits, so the loop below cannot
  // overflow. Leading zeros count toward the 19, and a sign is refused.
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
  // The cap keeps a far deadline, beyond about 12 days, within an int for poll.
  return left <= 0 ? 0 : static_cast<int>(std::min<long long>(left, 1 << 30));
}

// Sends every byte of the pieces, waiting at most `timeout` for each bit of progress.
bool send_all(int fd, std::vector<iovec> iov, std::chrono::milliseconds timeout) {
  std::size_t at = 0;
  while (at < iov.size()) {
    // Empty pieces are skipped because a send of 0 bytes would advance nothing and the loop would
    // not end.
    if (iov[at].iov_len == 0) {
      ++at;
      continue;
    }
    msghdr msg{};
    msg.msg_iov = iov.data() + at;
    msg.msg_iovlen = iov.size() - at;
    // MSG_NOSIGNAL turns a closed peer into an error return instead of SIGPIPE, and MSG_DONTWAIT
    // keeps even a blocking socket from waiting here.
    ssize_t n = ::sendmsg(fd, &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return false;
      pollfd p{fd, POLLOUT, 0};
      // The timeout starts anew at each wait, so the whole send may take longer. With 0, a full
      // send buffer fails at once.
      int r = ::poll(&p, 1, static_cast<int>(timeout.count()));
      if (r <= 0 || (p.revents & (POLLERR | POLLHUP | POLLNVAL))) return false;
      continue;
    }
    auto left = static_cast<std::size_t>(n);
    // Steps past what was sent: with pieces of 100 and 50 bytes and n = 120, the first is done and
    // the second goes on 20 bytes in with 30 left. The vector is this function's own copy, so the
    // caller's pieces stay as they were.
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
  // iovec has no const form; sendmsg only reads the bytes.
  return send_all(fd, {iovec{const_cast<char*>(text.data()), text.size()}}, timeout);
}

// Takes over fd and closes it. Closing a TCP socket with unread input can send a reset that
// discards the answer on its way, so the sending side is shut first and pending input is read off,
// at most 16 times 4096 bytes and without waiting.
void close_gently(int fd) {
  ::shutdown(fd, SHUT_WR);
  char sink[4096];
  for (int i = 0; i < 16; ++i)
    if (::recv(fd, sink, sizeof sink, MSG_DONTWAIT) <= 0) break;
  ::close(fd);
}

// A refusal of the endpoint itself (not of a scheme handler).
std::string plain_answer(int status, std::string_view text, bool close, std::string_view extra) {
  std::string out = "HTTP/1.1 " + std::to_string(status) + " " + reason_phrase(status) + "\r\n";
  out += "Content-Type: text/plain; charset=utf-8\r\n";
  out += "Content-Length: " + std::to_string(text.size()) + "\r\n";
  out += "Cache-Control: no-store\r\n";
  // extra is copied as it is, so it must be whole header lines, each with its own CR LF.
  out += extra;
  if (close) out += "Connection: close\r\n";
  out += "\r\n";
  out += text;
  return out;
}


// Works on a buffer that grows between calls; scanned must be kept with it. head_len is set only
// on kOk. For "GET / HTTP/1.1" with CR LF CR LF, the first LF is at 15 and end is 18.
HeadResult find_head(std::string& buf, std::size_t& scanned, std::size_t& head_len, std::size_t max_head_bytes,
                     bool bare_lf) {
  std::size_t blank = 0;
  while (blank < buf.size() && (buf[blank] == '\r' || buf[blank] == '\n')) ++blank;
  if (blank > 0) {
    buf.erase(0, blank);
    // Erasing moved the bytes, so the old position no longer fits.
    scanned = 0;
  }
  for (std::size_t i = scanned; i < buf.size(); ++i) {
    if (buf[i] != '\n') continue;
    std::size_t end = 0;
    if (!bare_lf) {
      if (i >= 1 && buf[i - 1] == '\r' && i + 2 < buf.size() && buf[i + 1] == '\r' && buf[i + 2] == '\n') end = i + 3;
    } else {
      if (i + 1 < buf.size() && buf[i + 1] == '\n') end = i + 2;
      if (i + 2 < buf.size() && buf[i + 1] == '\r' && buf[i + 2] == '\n') end = i + 3;
    }
    if (end == 0) continue;
    if (end > max_head_bytes) return HeadResult::kTooLarge;
    head_len = end;
    scanned = 0;  // the next head starts after this one
    return HeadResult::kOk;
  }
  // Two bytes back, because an end may be split between reads: a buffer ending in CR LF CR has to
  // be checked again from that LF.
  scanned = buf.size() >= 2 ? buf.size() - 2 : 0;
  return buf.size() > max_head_bytes ? HeadResult::kTooLarge : HeadResult::kIncomplete;
}

// Parses a request head; returns 0 or the status with which to refuse it.
int parse_head(std::string_view head, const HeadLimits& opt, Request& req) {
  std::vector<std::string_view> lines;
  while (!head.empty()) {
    auto nl = head.find('\n');
    std::string_view line = head.substr(0, nl);
    head = nl == std::string_view::npos ? std::string_view() : head.substr(nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) break;
    lines.push_back(line);
  }
  // From here on lines holds no empty line, which makes the front() calls below valid.
  if (lines.empty()) return 400;
  std::string_view rl = lines[0];
  auto sp1 = rl.find(' ');
  if (sp1 == std::string_view::npos) return 400;
  auto sp2 = rl.find(' ', sp1 + 1);
  // Exactly two spaces are allowed, so a target with a space in it is refused.
  if (sp2 == std::string_view::npos || rl.find(' ', sp2 + 1) != std::string_view::npos) return 400;
  std::string_view method = rl.substr(0, sp1), target = rl.substr(sp1 + 1, sp2 - sp1 - 1), version = rl.substr(sp2 + 1);
  if (!is_token(method) || target.empty()) return 400;
  for (unsigned char c : target)
    if (c <= 0x20 || c >= 0x7F) return 400;
  if (version == "HTTP/1.1") {
    req.http10 = false;
  } else if (version == "HTTP/1.0") {
    // Another version such as "HTTP/2.0" gets 505, while a word that does not start with "HTTP/"
    // is a malformed line and gets 400.
    req.http10 = true;
  } else if (version.substr(0, 5) == "HTTP/") {
    return 505;
  } else {
    return 400;
  }
  if (lines.size() - 1 > opt.max_headers) return 431;
  req.method = std::string(method);
  req.target = std::string(target);
  // Headers are appended and the flags below are only ever switched on, so req should be a fresh
  // Request. After a refusal it may be partly filled.
  for (std::size_t i = 1; i < lines.size(); ++i) {
    std::string_view line = lines[i];
    if (line.front() == ' ' || line.front() == '\t') return 400;  // folded lines are not accepted
    auto colon = line.find(':');
    if (colon == std::string_view::npos) return 400;
    std::string_view name = line.substr(0, colon), value = trim_ows(line.substr(colon + 1));
    // A blank before the colon stays in the name and fails is_token, so "Host : a" gets 400; so
    // does an empty name.
    if (!is_token(name) || !is_field_value(value)) return 400;
    req.headers.emplace_back(std::string(name), std::string(value));
  }
  std::optional<std::uint64_t> length;
  for (const auto& [k, v] : req.headers) {
    if (iequals(k, "Transfer-Encoding")) {
      req.has_body = true;
    } else if (iequals(k, "Content-Length")) {
      auto n = parse_length(v);
      // Repeated lengths must agree: 5 and 5 pass, 5 and 6 get 400.
      if (!n || (length && *length != *n)) return 400;
      length = n;
      if (*n > 0) req.has_body = true;
    } else if (iequals(k, "Connection")) {
      std::string_view rest = v;
      // The value is a comma-separated list, so "keep-alive, Close" asks for a close as well.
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

// Content-Length counts here beside the connection headers; names match in either letter case.
bool is_hop_header(std::string_view name) {
  return iequals(name, "Connection") || iequals(name, "Keep-Alive") || iequals(name, "Transfer-Encoding") ||
         iequals(name, "Upgrade") || iequals(name, "Content-Length");
}

}  // namespace host::http
