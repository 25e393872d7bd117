// Fuzzes the automation bridge's head parser and body reader. Every input is parsed as one head; one
// input in four (by its first byte's low bits) is also taken as a connection's bytes: its head found
// as the intake loop finds it, then checked, then its body read partly from what came with the head
// and partly off a local socket. Whatever is accepted is checked against what the connection relies
// on: a service name of "a" to "z" and "-", the target under the service prefix, a body of the
// announced size within the limit, the body being the bytes after the head; accepted bodies are
// parsed and answered as the connection would.
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <string_view>

#include "http_wire.hpp"
#include "sidecar_env.hpp"
#include "watchdog_bridge_wire.hpp"

using namespace vorn;  // the shell's parsers under test

// The approval key's folder is named by the release channel; this target always names the key file
// itself, so the channel is the shipped one.
const ReleaseChannel& release_channel() {
  static const ReleaseChannel channel{"stable", "Vorn-Suite"};
  return channel;
}

namespace {

constexpr std::string_view kToken = "fuzz-token";

void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "broken rule: %s\n", what);
    std::abort();
  }
}

void check_accepted(const BridgeRequest& r) {
  check(!r.service.empty(), "service named");
  for (char c : r.service) check((c >= 'a' && c <= 'z') || c == '-', "service letters");
  check(r.target.starts_with("/api/v1/service/") && r.target.ends_with(r.service), "target under the prefix");
  check(r.body.size() <= kBridgeBodyLimit, "body within the limit");
  if (auto body = parse_bridge_body(r.body)) {
    std::string answer = bridge_response(200, *body);
    check(answer.starts_with("HTTP/1.1 200 Response\r\nContent-Type: application/json\r\nContent-Length: "), "answer head");
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  std::string key_file = "/tmp/vorn-fuzz-approval-" + std::to_string(::getpid()) + ".key";
  std::ofstream(key_file) << "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f\n";
  ::chmod(key_file.c_str(), 0600);
  ::setenv("VORN_AUTOMATION_APPROVAL_KEY_FILE", key_file.c_str(), 1);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);

  // The whole input as one head.
  BridgeRequest parsed;
  std::uint64_t length = 0;
  std::optional<std::string> approval;
  int status = parse_bridge_head(input, kToken, parsed, length, approval);
  check(status == 0 || status == 400 || status == 401 || status == 403 || status == 404 || status == 413,
        "head refusal status");
  if (status == 0) check(length <= kBridgeBodyLimit, "announced length within the limit");

  // The input as a connection's bytes: the head found as the intake loop finds it, checked, and the
  // body read by the bridge's reader, its first bytes already read with the head and the rest off a
  // local socket whose other end is closed after them, so every read either gets data or sees the end.
  if (size == 0 || (data[0] & 3) != 0) return 0;
  std::string buf(input);
  std::size_t scanned = 0, head_len = 0;
  if (host::http::find_head(buf, scanned, head_len, kBridgeHeadLimit, false) != host::http::HeadResult::kOk) return 0;
  BridgeRequest request;
  std::uint64_t body_length = 0;
  std::optional<std::string> request_approval;
  if (parse_bridge_head(std::string_view(buf).substr(0, head_len), kToken, request, body_length, request_approval) != 0)
    return 0;
  check(buf.size() >= 4 && buf.compare(head_len - 4, 4, "\r\n\r\n") == 0, "accepted head ends with the blank line");
  std::string_view after = std::string_view(buf).substr(head_len);
  const std::size_t already = std::min<std::size_t>(after.size(), data[0] >> 2);
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return 0;
  int sndbuf = 1 << 20;
  ::setsockopt(fds[0], SOL_SOCKET, SO_SNDBUF, &sndbuf, sizeof sndbuf);
  ::setsockopt(fds[1], SOL_SOCKET, SO_RCVBUF, &sndbuf, sizeof sndbuf);
  std::size_t sent = already;
  while (sent < after.size()) {
    ssize_t n = ::send(fds[0], after.data() + sent, after.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n <= 0) break;
    sent += static_cast<std::size_t>(n);
  }
  ::shutdown(fds[0], SHUT_WR);
  int read_status = finish_bridge_request(fds[1], after.substr(0, already), body_length, request_approval,
                                          std::chrono::steady_clock::now() + std::chrono::seconds(3), request);
  check(read_status == 0 || read_status == 400 || read_status == 403, "reader refusal status");  // 408 and 500 need a clock or a socket failure
  if (read_status == 0) {
    check_accepted(request);
    check(after.substr(0, request.body.size()) == request.body, "body is the bytes after the head");
  }
  ::close(fds[0]);
  ::close(fds[1]);
  return 0;
}
