// Fuzzes the loopback endpoints' request head scanner and parser. The first byte picks how the rest
// arrives (pieces of 1 to 16 bytes) and whether tight limits apply; heads are taken off the stream one
// after the other as on a kept-alive connection, and every head found is parsed. Whatever either
// accepts is checked against the rules the server relies on; the whole input is also parsed as one head.
#include <algorithm>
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
  std::string_view stream(reinterpret_cast<const char*>(data) + 1, size - 1);

  check_parsed(stream, limits);

  std::string buf;
  std::size_t scanned = 0, heads = 0;
  for (std::size_t at = 0; at < stream.size() && heads < 64;) {
    std::size_t n = std::min(piece, stream.size() - at);
    buf.append(stream.substr(at, n));
    at += n;
    for (;;) {
      std::size_t head_len = 0;
      HeadResult r = find_head(buf, scanned, head_len, limits.max_head_bytes);
      if (r == HeadResult::kTooLarge) {
        check(buf.size() > limits.max_head_bytes || buf.find('\n') != std::string::npos, "too large only past the limit");
        return 0;
      }
      if (r == HeadResult::kIncomplete) {
        check(buf.size() <= limits.max_head_bytes, "an incomplete head within the limit");
        check(buf.empty() || (buf[0] != '\r' && buf[0] != '\n'), "blank lines before a head dropped");
        break;
      }
      check(head_len > 0 && head_len <= buf.size(), "head length within the buffer");
      check(head_len <= limits.max_head_bytes, "head within the size limit");
      check(buf[0] != '\r' && buf[0] != '\n', "blank lines before a head dropped");
      check(buf[head_len - 1] == '\n', "head ends with a line end");
      std::string_view head(buf.data(), head_len);
      check(head.find("\n\n") == head_len - 2 || head.find("\n\r\n") == head_len - 3, "head ends at its first empty line");
      check_parsed(head, limits);
      buf.erase(0, head_len);
      ++heads;
    }
  }
  return 0;
}
