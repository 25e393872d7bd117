#include "api_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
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

#include "host/file_handle.hpp"
#include "src/http_intake.hpp"
#include "src/http_wire.hpp"

namespace sidecar {

namespace {

constexpr std::size_t kMaxHead = 16 * 1024;
constexpr std::size_t kMaxHeaders = 100;
// Requests served at once (a thread each), and connections still sending their head (the oldest gives
// way to a new one).
constexpr int kMaxConnections = 16;
constexpr std::size_t kMaxWaiting = 64;
// A request's whole head and body, from its connection's accept.
constexpr std::chrono::milliseconds kIoTimeout{10000};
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

nlohmann::json error_body(const std::string& message) { return {{"ok", false}, {"error", message}}; }

std::string answer_text(int status, const nlohmann::json& body) {
  std::string text = body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  return "HTTP/1.1 " + std::to_string(status) + " " + host::http::reason_phrase(status) +
         "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(text.size()) +
         "\r\nCache-Control: no-store\r\nConnection: close\r\n\r\n" + text;
}

void respond(int fd, int status, const nlohmann::json& body) {
  host::http::send_text(fd, answer_text(status, body), kIoTimeout);
}

// Answers on the intake's thread and ends the connection: a short answer into a fresh socket.
void refuse(host::http::Arrival& arrival, int status, const std::string& message) {
  host::http::send_text(arrival.fd.get(), answer_text(status, error_body(message)), std::chrono::milliseconds(0));
  host::http::close_gently(arrival.fd.release());
}

// A request whose head passed every check but the approval, which needs the body.
struct CheckedHead {
  host::http::Arrival arrival;
  ApiRequest request;
  std::size_t body_length = 0;
  std::optional<std::string> approval;
};

// The checks of a whole head, in the bridge's order: the request line, Host and Origin, the bearer
// token, the framing, the size. 0 or the status that refuses it, with `message`.
int check_head(const host::http::Request& head, const ApiConfig& config, CheckedHead& out, std::string& message) {
  auto count = [&](std::string_view name) {
    int n = 0;
    for (const auto& [k, v] : head.headers) n += host::http::iequals(k, name);
    return n;
  };
  if (head.target.empty() || head.target.front() != '/') {
    message = "The request target must be a path.";
    return 400;
  }
  // Only a client on this computer that names the loopback address: a web page that another program
  // shows (a browser reaching 127.0.0.1 by a name of its own, or sending an Origin) is refused.
  const std::string* host = host::find_header(head.headers, "Host");
  if (!host || count("Host") != 1 || std::string_view(*host).substr(0, host->find(':')) != "127.0.0.1" ||
      count("Origin") != 0) {
    message = "Only local clients without an Origin may call this API.";
    return 403;
  }
  const std::string* authorization = host::find_header(head.headers, "Authorization");
  const std::string prefix = "Bearer ";
  if (!authorization || count("Authorization") != 1 || authorization->compare(0, prefix.size(), prefix) != 0 ||
      !host::same_secret(host::http::trim_ows(std::string_view(*authorization).substr(prefix.size())), config.token)) {
    message = "A valid bearer token is required.";
    return 401;
  }
  if (host::find_header(head.headers, "Transfer-Encoding")) {
    message = "Send the body with a Content-Length.";
    return 411;
  }
  std::uint64_t length = 0;
  if (const std::string* text = host::find_header(head.headers, "Content-Length")) length = *host::http::parse_length(*text);
  if (length > config.max_body) {
    message = "The request body is larger than 1 MiB.";
    return 413;
  }
  out.request.method = head.method;
  out.request.path = head.target.substr(0, head.target.find('?'));
  out.body_length = static_cast<std::size_t>(length);
  if (const std::string* key = host::find_header(head.headers, "Idempotency-Key")) out.request.idempotency_key = *key;
  if (const std::string* approval = host::find_header(head.headers, "X-Vorn-Approval")) out.approval = *approval;
  return 0;
}

// Reads the rest of the body (its first bytes came with the head) until the request's deadline.
bool read_body(CheckedHead& head) {
  const int fd = head.arrival.fd.get();
  std::string& body = head.request.body;
  body = head.arrival.bytes.substr(head.arrival.head_length, head.body_length);
  const auto deadline = head.arrival.accepted + kIoTimeout;
  while (body.size() < head.body_length) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, host::http::remaining_ms(deadline)) <= 0) return false;
    char buf[16384];
    ssize_t n = ::recv(fd, buf, std::min(sizeof buf, head.body_length - body.size()), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    body.append(buf, static_cast<std::size_t>(n));
  }
  return true;
}

void serve_connection(CheckedHead& head, const ApiConfig& config, const ApiRouter& router, IdempotencyMemory& memory) {
  const int fd = head.arrival.fd.get();
  if (!read_body(head)) {
    respond(fd, 408, error_body("The request body did not arrive in time."));
    return;
  }
  ApiRequest* req = &head.request;
  if (needs_approval(req->method, req->path)) {
    auto expected = host::approval_signature(config.approval_key, req->method, req->path, req->body);
    if (!expected || !head.approval || !host::same_secret(host::http::trim_ows(*head.approval), *expected)) {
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

bool needs_approval(const std::string& method, const std::string& path) {
  if (method != "POST") return false;
  return path == "/api/v1/jobs" || path.rfind("/api/v1/service/apply-", 0) == 0;
}

std::optional<std::string> serve_api(const ApiConfig& config, const ApiRouter& router, const std::atomic<bool>& stop) {
  host::FileHandle listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!listener.valid()) return std::string("Could not open a socket: ") + std::strerror(errno);
  int one = 1;
  ::setsockopt(listener.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(config.port);
  if (::bind(listener.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listener.get(), 64) != 0)
    return "Could not listen on 127.0.0.1:" + std::to_string(config.port) + ": " + std::strerror(errno);

  // Connections wait in the intake until their head is whole; only one that passed the checks takes
  // one of the serving places (a thread each).
  struct Serving {
    std::mutex mu;
    std::condition_variable cv;
    int active = 0;
  };
  auto serving = std::make_shared<Serving>();
  IdempotencyMemory memory;
  host::http::IntakeOptions options;
  options.max_waiting = kMaxWaiting;
  options.max_head_bytes = kMaxHead;
  options.head_timeout = kIoTimeout;
  auto on_head = [&config, &router, &memory, serving](host::http::Arrival arrival) {
    host::http::Request parsed;
    std::string_view text = std::string_view(arrival.bytes).substr(0, arrival.head_length);
    if (int status = host::http::parse_head(text, host::http::HeadLimits{kMaxHead, kMaxHeaders}, parsed); status != 0)
      return refuse(arrival, status, "The request head is malformed.");
    auto head = std::make_shared<CheckedHead>();
    std::string message;
    if (int status = check_head(parsed, config, *head, message); status != 0) return refuse(arrival, status, message);
    head->arrival = std::move(arrival);
    {
      std::lock_guard lock(serving->mu);
      if (serving->active >= kMaxConnections) return refuse(head->arrival, 503, "Too many connections.");
      ++serving->active;
    }
    try {
      std::thread([head, &config, &router, &memory, serving] {
        serve_connection(*head, config, router, memory);
        host::http::close_gently(head->arrival.fd.release());
        std::lock_guard lock(serving->mu);
        --serving->active;
        serving->cv.notify_all();
      }).detach();
    } catch (const std::system_error&) {
      std::lock_guard lock(serving->mu);
      --serving->active;
      refuse(head->arrival, 503, "Too many connections.");
    }
  };
  auto intake = host::http::Intake::start(std::move(listener), options, on_head, [](int status, bool began) {
    if (!began) return std::string();  // a connection that never sent a byte is closed without an answer
    return answer_text(status, error_body(status == 408   ? "The request did not arrive in time."
                                          : status == 431 ? "The request head is too large."
                                                          : "The request ended early."));
  });
  if (!intake) return intake.error();
  if (config.on_listening) config.on_listening();
  while (!stop.load()) std::this_thread::sleep_for(std::chrono::milliseconds(200));
  (*intake)->stop();
  std::unique_lock lock(serving->mu);
  serving->cv.wait(lock, [&] { return serving->active == 0; });
  return std::nullopt;
}

}  // namespace sidecar
