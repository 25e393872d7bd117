#include "api_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace sidecar {

namespace {

constexpr std::size_t kMaxHead = 16 * 1024;
constexpr int kMaxConnections = 16;
constexpr int kIoTimeoutMs = 10000;
constexpr std::size_t kRememberedKeys = 128;

// The answers of POSTs by idempotency key, oldest first out.
class IdempotencyMemory {
 public:
  struct Entry {
    std::string body;
    std::optional<ApiResponse> answer;  // none while the first request runs
  };
  // The answer to give instead of routing, or none when this request is the key's first.
  std::optional<ApiResponse> claim(const std::string& key, const std::string& body) {
    std::lock_guard lock(mu_);
    auto it = entries_.find(key);
    if (it == entries_.end()) {
      if (order_.size() >= kRememberedKeys) {
        entries_.erase(order_.front());
        order_.erase(order_.begin());
      }
      entries_[key] = Entry{body, std::nullopt};
      order_.push_back(key);
      return std::nullopt;
    }
    if (it->second.body == body && it->second.answer) return it->second.answer;
    return ApiResponse{409, {{"ok", false}, {"error", "IDEMPOTENCY_CONFLICT"}}};
  }
  void settle(const std::string& key, const ApiResponse& answer) {
    std::lock_guard lock(mu_);
    auto it = entries_.find(key);
    if (it != entries_.end()) it->second.answer = answer;
  }

 private:
  std::mutex mu_;
  std::map<std::string, Entry> entries_;
  std::vector<std::string> order_;
};

std::string lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::string trim(const std::string& s) {
  std::size_t b = s.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return {};
  std::size_t e = s.find_last_not_of(" \t\r\n");
  return s.substr(b, e - b + 1);
}

bool hex_digit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
int hex_value(char c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; }

const char* reason_phrase(int status) {
  switch (status) {
    case 200: return "OK";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 411: return "Length Required";
    case 413: return "Payload Too Large";
    case 431: return "Request Header Fields Too Large";
    case 503: return "Service Unavailable";
    default: return status < 400 ? "OK" : "Error";
  }
}

bool send_all(int fd, const std::string& data) {
  std::size_t done = 0;
  while (done < data.size()) {
    pollfd p{fd, POLLOUT, 0};
    if (::poll(&p, 1, kIoTimeoutMs) <= 0) return false;
    ssize_t n = ::send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

void respond(int fd, int status, const nlohmann::json& body) {
  std::string text = body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  std::string head = "HTTP/1.1 " + std::to_string(status) + " " + reason_phrase(status) +
                     "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(text.size()) +
                     "\r\nCache-Control: no-store\r\nConnection: close\r\n\r\n";
  send_all(fd, head + text);
}

nlohmann::json error_body(const std::string& message) { return {{"ok", false}, {"error", message}}; }

// Reads until the head is complete, then the body by Content-Length. Answers an error status itself
// and returns nullopt when the request cannot be read.
std::optional<ApiRequest> read_request(int fd, const ApiConfig& config, std::string& authorization,
                                       std::optional<std::string>& approval) {
  std::string data;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kIoTimeoutMs);
  auto fill = [&]() -> bool {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
    char buf[16384];
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return false;
    data.append(buf, static_cast<std::size_t>(n));
    return true;
  };
  std::size_t head_end;
  while ((head_end = data.find("\r\n\r\n")) == std::string::npos) {
    if (data.size() > kMaxHead) {
      respond(fd, 431, error_body("The request head is too large."));
      return std::nullopt;
    }
    if (!fill()) {
      if (!data.empty()) respond(fd, 408, error_body("The request did not arrive in time."));
      return std::nullopt;
    }
  }
  if (head_end > kMaxHead) {
    respond(fd, 431, error_body("The request head is too large."));
    return std::nullopt;
  }
  std::string head = data.substr(0, head_end);
  std::string rest = data.substr(head_end + 4);
  std::size_t line_end = head.find("\r\n");
  std::string request_line = head.substr(0, line_end);
  auto sp1 = request_line.find(' ');
  auto sp2 = sp1 == std::string::npos ? std::string::npos : request_line.find(' ', sp1 + 1);
  if (sp2 == std::string::npos || request_line.compare(sp2 + 1, 5, "HTTP/") != 0) {
    respond(fd, 400, error_body("The request line is malformed."));
    return std::nullopt;
  }
  ApiRequest req;
  req.method = request_line.substr(0, sp1);
  std::string target = request_line.substr(sp1 + 1, sp2 - sp1 - 1);
  req.path = target.substr(0, target.find('?'));
  if (req.path.empty() || req.path.front() != '/') {
    respond(fd, 400, error_body("The request target must be a path."));
    return std::nullopt;
  }
  std::optional<std::size_t> length;
  bool chunked = false;
  std::size_t pos = line_end == std::string::npos ? head.size() : line_end + 2;
  while (pos < head.size()) {
    std::size_t e = head.find("\r\n", pos);
    if (e == std::string::npos) e = head.size();
    std::string field = head.substr(pos, e - pos);
    pos = e + 2;
    auto colon = field.find(':');
    if (colon == std::string::npos || colon == 0) {
      respond(fd, 400, error_body("A request header is malformed."));
      return std::nullopt;
    }
    std::string name = lower(field.substr(0, colon));
    std::string value = trim(field.substr(colon + 1));
    if (name == "content-length") {
      if (value.empty() || value.size() > 18 || !std::all_of(value.begin(), value.end(), ::isdigit) ||
          (length && *length != std::stoull(value))) {
        respond(fd, 400, error_body("Content-Length is malformed."));
        return std::nullopt;
      }
      length = std::stoull(value);
    } else if (name == "transfer-encoding") {
      chunked = true;
    } else if (name == "authorization") {
      authorization = value;
    } else if (name == "x-vorn-approval") {
      approval = value;
    } else if (name == "idempotency-key") {
      req.idempotency_key = value;
    }
  }
  if (chunked) {
    respond(fd, 411, error_body("Send the body with a Content-Length."));
    return std::nullopt;
  }
  std::size_t want = length.value_or(0);
  if (want > config.max_body) {
    respond(fd, 413, error_body("The request body is larger than 1 MiB."));
    return std::nullopt;
  }
  data = std::move(rest);
  while (data.size() < want) {
    if (!fill()) {
      respond(fd, 408, error_body("The request body did not arrive in time."));
      return std::nullopt;
    }
  }
  req.body = data.substr(0, want);
  return req;
}

void serve_connection(int fd, const ApiConfig& config, const ApiRouter& router, IdempotencyMemory& memory) {
  std::string authorization;
  std::optional<std::string> approval;
  auto req = read_request(fd, config, authorization, approval);
  if (!req) return;
  const std::string prefix = "Bearer ";
  if (authorization.compare(0, prefix.size(), prefix) != 0 ||
      !same_text(trim(authorization.substr(prefix.size())), config.token)) {
    respond(fd, 401, error_body("A valid bearer token is required."));
    return;
  }
  if (needs_approval(req->method, req->path)) {
    auto expected = approval_signature(config.approval_key, req->method, req->path, req->body);
    if (!expected || !approval || !same_text(trim(*approval), *expected)) {
      respond(fd, 403, error_body("This request needs a valid approval signature."));
      return;
    }
  }
  const bool remembered = req->method == "POST" && req->idempotency_key.has_value();
  if (remembered) {
    if (auto earlier = memory.claim(*req->idempotency_key, req->body)) {
      respond(fd, earlier->status, earlier->body);
      return;
    }
  }
  std::optional<ApiResponse> answer;
  try {
    answer = router(*req);
  } catch (const std::exception& e) {
    answer = ApiResponse{500, error_body(std::string("Internal error: ") + e.what())};
  }
  if (!answer) answer = ApiResponse{404, error_body("Unknown API path: " + req->method + " " + req->path + ".")};
  if (remembered) memory.settle(*req->idempotency_key, *answer);
  respond(fd, answer->status, answer->body);
}

}  // namespace

std::optional<std::string> approval_signature(const std::string& key_hex, const std::string& method,
                                              const std::string& path, const std::string& body) {
  if (key_hex.size() != 64 || !std::all_of(key_hex.begin(), key_hex.end(), hex_digit)) return std::nullopt;
  unsigned char key[32];
  for (int i = 0; i < 32; ++i) key[i] = static_cast<unsigned char>(hex_value(key_hex[2 * i]) * 16 + hex_value(key_hex[2 * i + 1]));
  std::string upper = method;
  for (auto& c : upper)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
  std::string message = upper + "\n" + path + "\n" + body;
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (!HMAC(EVP_sha256(), key, sizeof key, reinterpret_cast<const unsigned char*>(message.data()), message.size(),
            mac, &len))
    return std::nullopt;
  static const char* digits = "0123456789abcdef";
  std::string out = "v1=";
  for (unsigned i = 0; i < len; ++i) {
    out.push_back(digits[mac[i] >> 4]);
    out.push_back(digits[mac[i] & 15]);
  }
  return out;
}

bool needs_approval(const std::string& method, const std::string& path) {
  if (method != "POST") return false;
  return path == "/api/v1/jobs" || path.rfind("/api/v1/service/apply-", 0) == 0;
}

bool same_text(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

std::optional<std::string> serve_api(const ApiConfig& config, const ApiRouter& router, const std::atomic<bool>& stop) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::string("Could not open a socket: ") + std::strerror(errno);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(config.port);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 64) != 0) {
    std::string why = std::strerror(errno);
    ::close(fd);
    return "Could not listen on 127.0.0.1:" + std::to_string(config.port) + ": " + why;
  }
  if (config.on_listening) config.on_listening();
  IdempotencyMemory memory;
  std::mutex mu;
  std::condition_variable cv;
  int active = 0;
  while (!stop.load()) {
    pollfd p{fd, POLLIN, 0};
    int n = ::poll(&p, 1, 200);
    if (n <= 0) continue;
    int client = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) continue;
    {
      std::lock_guard lock(mu);
      if (active >= kMaxConnections) {
        respond(client, 503, error_body("Too many connections."));
        ::close(client);
        continue;
      }
      ++active;
    }
    std::thread([client, &config, &router, &memory, &mu, &cv, &active] {
      serve_connection(client, config, router, memory);
      ::shutdown(client, SHUT_RDWR);
      ::close(client);
      std::lock_guard lock(mu);
      --active;
      cv.notify_all();
    }).detach();
  }
  ::close(fd);
  std::unique_lock lock(mu);
  cv.wait(lock, [&] { return active == 0; });
  return std::nullopt;
}

}  // namespace sidecar
