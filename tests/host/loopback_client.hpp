// A raw HTTP/1.1 client over one TCP connection to 127.0.0.1, for tests of the loopback file origin:
// it sends exactly the bytes it is given (foreign Host headers, garbage) and reads answers one by one.
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <strings.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "support/loopback_socket.hpp"

namespace testing_http {

struct Reply {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  const std::string* header(const std::string& name) const {
    for (const auto& [k, v] : headers)
      if (strcasecmp(k.c_str(), name.c_str()) == 0) return &v;
    return nullptr;
  }
};

class Connection {
 public:
  explicit Connection(std::uint16_t port) : fd_(test_support::connect_loopback(port)) {}
  ~Connection() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool ok() const { return fd_ >= 0; }

  bool send(const std::string& bytes) {
    std::size_t at = 0;
    while (at < bytes.size()) {
      ssize_t n = ::send(fd_, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
      if (n <= 0) return false;
      at += static_cast<std::size_t>(n);
    }
    return true;
  }

  // Reads one answer. With `head_only` the body is not read (answer to HEAD). `discard_body` counts the
  // body's bytes into `body_size` without keeping them (large bodies).
  std::optional<Reply> read_reply(bool head_only = false, bool discard_body = false, std::uint64_t* body_size = nullptr,
                                  int timeout_ms = 10000) {
    std::size_t end;
    while ((end = buf_.find("\r\n\r\n")) == std::string::npos)
      if (!fill(timeout_ms)) return std::nullopt;
    Reply r;
    std::string head = buf_.substr(0, end);
    buf_.erase(0, end + 4);
    std::size_t nl = head.find("\r\n");
    std::string status_line = head.substr(0, nl);
    if (status_line.size() < 12) return std::nullopt;
    r.status = std::stoi(status_line.substr(9, 3));
    std::size_t pos = nl == std::string::npos ? head.size() : nl + 2;
    while (pos < head.size()) {
      std::size_t e = head.find("\r\n", pos);
      if (e == std::string::npos) e = head.size();
      std::string line = head.substr(pos, e - pos);
      auto colon = line.find(':');
      std::string value = line.substr(colon + 1);
      while (!value.empty() && value[0] == ' ') value.erase(0, 1);
      r.headers.emplace_back(line.substr(0, colon), value);
      pos = e + 2;
    }
    if (head_only) return r;
    const std::string* cl = r.header("Content-Length");
    if (!cl) {  // delimited by the end of the connection
      while (fill(timeout_ms)) {
      }
      if (body_size) *body_size = buf_.size();
      if (!discard_body) r.body = std::move(buf_);
      buf_.clear();
      return r;
    }
    std::uint64_t want = std::stoull(*cl), got = 0;
    for (;;) {
      std::uint64_t take = std::min<std::uint64_t>(want - got, buf_.size());
      if (!discard_body) r.body.append(buf_, 0, take);
      buf_.erase(0, take);
      got += take;
      if (got == want) break;
      if (!fill(timeout_ms)) return std::nullopt;
    }
    if (body_size) *body_size = got;
    return r;
  }

  // Everything the server writes (past what was read) until it closes the connection or
  // `timeout_ms` have passed in all.
  std::string read_to_end(int timeout_ms = 6000) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0 || !fill(static_cast<int>(left.count()))) break;
    }
    return std::exchange(buf_, {});
  }

  // Ends the sending side: the server reads the end of the request.
  void finish() { ::shutdown(fd_, SHUT_WR); }

  // Whether the server has closed the connection (reads nothing more within the time).
  bool closed_by_peer(int timeout_ms = 3000) {
    while (fill(timeout_ms)) {
    }
    return last_eof_;
  }

 private:
  bool fill(int timeout_ms) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, timeout_ms) <= 0) return false;
    char chunk[1 << 16];
    ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n <= 0) {
      last_eof_ = true;
      return false;
    }
    buf_.append(chunk, static_cast<std::size_t>(n));
    return true;
  }

  int fd_ = -1;
  std::string buf_;
  bool last_eof_ = false;
};

// "GET <target> HTTP/1.1" with Host 127.0.0.1:<port> and any extra header lines.
inline std::string request(const std::string& method, const std::string& target, std::uint16_t port,
                           const std::string& extra = {}) {
  return method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n" + extra + "\r\n";
}

}  // namespace testing_http
