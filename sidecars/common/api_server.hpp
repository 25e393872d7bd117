// The automation API of a sidecar started with --api --port=N: HTTP/1.1 on 127.0.0.1 only. Every
// request must carry the bearer token from VORN_AUTOMATION_API_TOKEN; requests that change something
// (POST /api/v1/jobs and POST /api/v1/service/apply-...) must also carry an approval signature made
// with the key from VORN_AUTOMATION_APP_APPROVAL_KEY (host/approval.hpp, shared with the
// shell). Answers are JSON.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "host/approval.hpp"

namespace sidecar {

struct ApiRequest {
  std::string method;  // as received
  std::string path;    // request target without the query
  std::string body;
  std::optional<std::string> idempotency_key;  // the Idempotency-Key header
};

struct ApiResponse {
  int status = 200;
  nlohmann::json body;
};

// Routes a request that passed the token and approval checks. Answer nullopt for an unknown path.
using ApiRouter = std::function<std::optional<ApiResponse>(const ApiRequest&)>;

struct ApiConfig {
  std::uint16_t port = 0;
  std::string token;         // required, not empty
  std::string approval_key;  // 64 lower-case hex digits, or empty: signed requests are refused
  std::size_t max_body = 1u << 20;
  // Called once the port is bound and listened on, before the first request is accepted.
  std::function<void()> on_listening;
};

// Whether the request needs a signed approval.
bool needs_approval(const std::string& method, const std::string& path);

// A POST that carries an Idempotency-Key is answered once: a repeat with the same key and body gets the
// first answer again without being routed, a repeat with another body (or while the first still runs)
// is refused with 409 "IDEMPOTENCY_CONFLICT". The last 128 keys are remembered.
//
// Binds 127.0.0.1:port and serves until `stop` becomes true (checked every 200 ms). Returns an error
// sentence when the port cannot be bound. A request is refused unless its Host names 127.0.0.1 and it
// has no Origin (403), it shows the token (401), it has a Content-Length body (411) within max_body
// (413). Connections wait apart until they have sent a whole head (at most 64; the oldest gives way),
// within 10 s for head and body together; only a request that passed the checks takes one of the 16
// serving places (503 when none is free).
std::optional<std::string> serve_api(const ApiConfig& config, const ApiRouter& router, const std::atomic<bool>& stop);

}  // namespace sidecar
