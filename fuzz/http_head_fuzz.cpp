// Fuzzes the loopback endpoints' request head reader and parser. The first byte picks how the rest
// arrives (pieces of 1 to 16 bytes, one message each, on a local socket) and whether tight limits
// apply; the reader then takes heads off the stream one after the other as a kept-alive connection
// does, and every head it hands over is parsed. Whatever either accepts is checked against the rules
// the server relies on, and the whole input is also parsed as one head.
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstdio>
#include <string>
#include <string_view>

#include "http_wire.hpp"

namespace {

using namespace host::http;

void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "broken rule: %s\n", what);
    std::abort();
  }
}

void check_parsed(std::string_view head, const HeadLimits& limits) {
  Request req;
  int status = parse_head(head, limits, req);
  check(status == 0 || status == 400 || status == 431 || status == 505, "refusal status");
  if (status != 0) return;
  check(is_token(req.method), "method is a token");
  check(!req.target.empty(), "target present");
  for (unsigned char c : req.target) check(c > 0x20 && c < 0x7F, "target is visible ASCII");
  check(req.headers.size() <= limits.max_headers, "header count within the limit");
  for (const auto& [name, value] : req.headers) {
    check(is_token(name), "header name is a token");
    check(is_field_value(value), "header value holds no control character");
    check(trim_ows(value).size() == value.size(), "header value trimmed");
  }
  check(!req.http10 || req.wants_close, "HTTP/1.0 closes");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t piece = (data[0] & 15) + 1;
  HeadLimits limits;
  if (data[0] & 16) {
    limits.max_head_bytes = 64;
    limits.max_headers = 3;
  }
  limits.head_timeout = std::chrono::milliseconds(1000);
  limits.idle_timeout = std::chrono::milliseconds(1000);
  std::string_view stream(reinterpret_cast<const char*>(data) + 1, size - 1);

  check_parsed(stream, limits);

  int sv[2];
  if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv) != 0) return 0;
  // At most 64 messages of `piece` bytes, then the rest in one, so the socket's buffer never fills.
  std::size_t at = 0;
  for (int sent = 0; at < stream.size(); ++sent) {
    std::size_t n = sent < 64 ? std::min(piece, stream.size() - at) : stream.size() - at;
    if (::send(sv[1], stream.data() + at, n, MSG_NOSIGNAL) != static_cast<ssize_t>(n)) break;
    at += n;
  }
  ::shutdown(sv[1], SHUT_WR);

  std::atomic<bool> stopping{false};
  std::string buf;
  for (int heads = 0; heads < 64; ++heads) {
    std::size_t head_len = 0;
    HeadResult r = read_head(sv[0], buf, head_len, limits, stopping);
    if (r != HeadResult::kOk) break;
    check(head_len > 0 && head_len <= buf.size(), "head length within the buffer");
    check(head_len <= limits.max_head_bytes, "head within the size limit");
    check(buf[0] != '\r' && buf[0] != '\n', "blank lines before a head skipped");
    check(buf[head_len - 1] == '\n', "head ends with a line end");
    check_parsed(std::string_view(buf).substr(0, head_len), limits);
    buf.erase(0, head_len);
  }
  ::close(sv[0]);
  ::close(sv[1]);
  return 0;
}
