// The automation bridge's HTTP wire: the head's checks in their fixed order, the body under the
// request's deadline, the approval of "apply-" services, and the answer's exact bytes.
#include "watchdog_bridge_wire.hpp"

#include <sys/socket.h>
#include <sys/time.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <vector>

#include "automation_approval.hpp"
#include "host/json_lines.hpp"
#include "host/text.hpp"

namespace vorn {

using host::Json;
using Clock = std::chrono::steady_clock;

namespace {

constexpr const char* kServicePathPrefix = "/api/v1/service/";
// Must equal the length of the prefix above, since the parser cuts this many characters off the
// path.
constexpr std::size_t kServicePathPrefixLength = 16;

enum class ReadStep { kOk, kPastDeadline, kNoTimeout, kFailed, kEnded };

// One read of at most `size` bytes under the request's deadline.
ReadStep read_some(int fd, char* buf, std::size_t size, Clock::time_point deadline, std::size_t& got) {
  // Worked out anew for each read, so a client that sends its body byte by byte still shares one
  // deadline instead of getting a fresh time-out per byte.
  auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - Clock::now());
  if (left.count() <= 0) return ReadStep::kPastDeadline;
  if (!set_socket_timeout(fd, SO_RCVTIMEO, left)) return ReadStep::kNoTimeout;
  ssize_t n;
  do {
    n = ::recv(fd, buf, size, 0);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return ReadStep::kFailed;
  // The peer closed its side before the body was whole; the caller refuses such a request with
  // 400.
  if (n == 0) return ReadStep::kEnded;
  got = static_cast<std::size_t>(n);
  return ReadStep::kOk;
}

bool all_digits(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool port_number(std::string_view text) { return all_digits(text) && host::parse_decimal(text, 65535); }

// 408 is given only when the deadline had passed before a read began; a recv that itself runs into
// the time-out counts as kFailed and gives 400.
int status_of(ReadStep step) {
  switch (step) {
    case ReadStep::kPastDeadline: return 408;
    case ReadStep::kNoTimeout: return 500;
    default: return 400;
  }
}

}  // namespace

bool set_socket_timeout(int fd, int option, std::chrono::microseconds t) {
  if (t.count() < 1) t = std::chrono::microseconds(1);  // zero would mean no time-out at all
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(t.count() / 1000000);
  tv.tv_usec = static_cast<suseconds_t>(t.count() % 1000000);
  return ::setsockopt(fd, SOL_SOCKET, option, &tv, sizeof tv) == 0;
}

std::string bridge_response(int status, const Json& body) {
  // With `replace`, invalid UTF-8 inside a string becomes U+FFFD instead of making dump throw.
  // Content-Length is taken from the finished text, so it counts the bytes really sent.
  std::string text = body.dump(-1, ' ', false, Json::error_handler_t::replace);
  std::string out = "HTTP/1.1 " + std::to_string(status) + " Response\r\nContent-Type: application/json\r\nContent-Length: " +
                    std::to_string(text.size()) + "\r\nConnection: close\r\n\r\n";
  out += text;
  return out;
}

int parse_bridge_head(std::string_view head, std::string_view token, BridgeRequest& out, std::uint64_t& body_length,
                      std::optional<std::string>& approval) {
  if (!host::is_valid_utf8(head)) return 400;
  std::vector<std::string_view> lines;
  // The CR LF CR LF at the end leaves empty entries in the list, which the field loop skips. At
  // least one entry is always pushed, so `lines.front()` exists even for an empty head.
  for (std::size_t at = 0;;) {
    std::size_t end = head.find("\r\n", at);
    lines.push_back(head.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at));
    if (end == std::string_view::npos) break;
    at = end + 2;
  }

  auto parts = host::split_white_space(lines.front());
  if (parts.size() != 3 || parts[0] != "POST" || parts[2] != "HTTP/1.1" || parts[1].size() < kServicePathPrefixLength ||
      !parts[1].starts_with(kServicePathPrefix))
    return 404;
  out.target = std::string(parts[1]);
  // A repeated prefix is stripped too: "/api/v1/service//api/v1/service/x" gives the service "x",
  // while `out.target` keeps the full path, which is what the approval is checked against.
  std::string_view service = parts[1];
  while (service.starts_with(kServicePathPrefix)) service.remove_prefix(kServicePathPrefixLength);
  if (service.empty()) return 400;
  for (char c : service)
    if (!((c >= 'a' && c <= 'z') || c == '-')) return 400;
  out.service = std::string(service);

  std::map<std::string, std::string, std::less<>> fields;
  for (std::size_t i = 1; i < lines.size(); ++i) {
    if (lines[i].empty()) continue;
    // A control character (a NUL, a lone CR or LF) has no place in a header line: a reader that
    // stops at it would see another field than this one.
    for (char c : lines[i])
      if ((static_cast<unsigned char>(c) < 0x20 && c != '\t') || c == 0x7f) return 400;
    std::size_t colon = lines[i].find(':');
    if (colon == std::string_view::npos) return 400;
    std::string name(lines[i].substr(0, colon));
    for (auto& c : name)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    // Names are lower-cased first, so "Host" and "HOST" collide; a repeated field is refused
    // rather than letting one of its two values win.
    if (!fields.emplace(std::move(name), host::trim_white_space(lines[i].substr(colon + 1))).second) return 400;
  }
  // Browsers add Origin to cross-origin POSTs, so web pages are turned away here. The body is
  // measured by Content-Length alone, so no transfer coding can be accepted.
  if (fields.count("origin") || fields.count("transfer-encoding")) return 403;
  auto host = fields.find("host");
  if (host == fields.end()) return 403;
  std::string_view host_value = host->second;
  if (host_value.substr(0, host_value.find(':')) != "127.0.0.1") return 403;
  // The port after the address, when there is one, is a port number: decimal digits only.
  if (auto colon = host_value.find(':'); colon != std::string_view::npos && !port_number(host_value.substr(colon + 1)))
    return 400;
  auto auth = fields.find("authorization");
  if (auth == fields.end()) return 401;
  // The token is checked before the content type and length, so a caller without it gets 401
  // whatever those fields hold.
  if (!host::same_secret(auth->second, "Bearer " + std::string(token))) return 401;
  auto type = fields.find("content-type");
  if (type == fields.end() || type->second != "application/json") return 400;
  auto length = fields.find("content-length");
  if (length == fields.end()) return 400;
  // Decimal digits only: a sign ("+2") is read as a length by some programs and refused by others.
  if (!all_digits(length->second)) return 400;
  auto n = host::parse_decimal(length->second);
  if (!n) return 400;
  // A length of exactly 65536 passes and 65537 gives 413. This bound must hold before
  // `finish_bridge_request`, which allocates the whole body from this number.
  if (*n > kBridgeBodyLimit) return 413;
  body_length = *n;
  auto approval_field = fields.find("x-vorn-approval");
  if (approval_field != fields.end()) approval = approval_field->second;
  else approval.reset();
  return 0;
}

int finish_bridge_request(int fd, std::string_view after_head, std::uint64_t body_length,
                          const std::optional<std::string>& approval, Clock::time_point deadline, BridgeRequest& out) {
  // With a body of 10 bytes, 4 already here leave 6 to read; 25 already here are cut to 10 and the
  // loop below reads nothing.
  out.body.assign(after_head.substr(0, static_cast<std::size_t>(std::min<std::uint64_t>(body_length, after_head.size()))));
  const std::size_t have_already = out.body.size();
  out.body.resize(static_cast<std::size_t>(body_length));
  for (std::size_t have = have_already; have < out.body.size();) {
    std::size_t got = 0;
    if (auto step = read_some(fd, out.body.data() + have, out.body.size() - have, deadline, got); step != ReadStep::kOk)
      return status_of(step);
    have += got;
  }
  // This has to wait for the whole body, because the approval is verified over the method, target
  // and body together. A missing header is passed on as none, and the verifier decides.
  if (out.service.size() >= 6 && out.service.starts_with("apply-")) {
    std::optional<std::string_view> header;
    if (approval) header = *approval;
    if (!verify_approval(header, "POST", out.target, out.body)) return 403;
  }
  return 0;
}

std::optional<Json> parse_bridge_body(std::string_view body) {
  // Every status other than Value ends as none, which the connection thread answers with 400.
  auto frame = host::json_lines::decode(std::string(body), kBridgeBodyDepthLimit);
  if (frame.status != host::json_lines::Status::Value) return std::nullopt;
  return std::move(frame.value);
}

}  // namespace vorn
