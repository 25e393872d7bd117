// HTTP exchanges with the cloud archive service through libcurl. Tokens go only over HTTPS with
// certificate and host-name checks; plain HTTP is allowed for a loopback host alone (a service on this
// computer), never through a proxy. Redirects are not followed. Blocks: run it off the command thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/protocol.hpp"

namespace organize::archive {

// An address the client may talk to: "https://host[:port][/base]" or, for 127.0.0.0/8, [::1] and
// localhost only, "http://". Parsed into its parts; nullopt for anything else (user info, control
// characters, another scheme, no host).
struct ServiceAddress {
  std::string scheme;  // "https" or "http"
  std::string host;    // lower case; an IPv6 host without its brackets
  std::string port;    // empty: the scheme's own
  std::string base;    // the address without a trailing "/"
};
std::optional<ServiceAddress> parse_service_address(const std::string& text);
bool is_loopback_host(const std::string& host);

struct HttpRequest {
  std::string method = "GET";  // GET, POST, DELETE
  std::string url;
  std::vector<std::string> headers;             // "Name: value"
  std::optional<std::string> json_body;         // sent as application/json
  // A body streamed from a file instead (uploads): its path and size.
  std::optional<std::string> file_body;
  std::uint64_t file_size = 0;
  // Body bytes of a 2xx answer go here instead of into `body`; false stops the transfer.
  std::function<bool(const char*, std::size_t)> sink;
  // Told the status of a 2xx answer before its first body byte reaches `sink`.
  std::function<void(long status)> on_start;
  const sidecar::CancelToken* cancel = nullptr;  // a cancel stops the transfer at once
  std::chrono::seconds connect_timeout{15};
  std::chrono::seconds stall_timeout{60};        // no byte for this long fails the exchange
  std::chrono::seconds time_limit{0};            // the whole exchange may take this long (0: no limit)
  std::size_t max_body = 4u << 20;               // gathered bodies (not sunk ones)
};

struct HttpResponse {
  long status = 0;
  std::string body;                 // the gathered body (all of a non-2xx one, up to the cap)
  std::vector<std::string> headers;  // of the final answer, "name: value" with the name in lower case
  std::string header(const std::string& lower_name) const;
};

// Thrown when no answer came (no connection, a broken transfer, a time limit, a cancel); the message
// is a sentence for the user.
struct NetworkError {
  std::string message;
  bool cancelled = false;
};

// Runs one exchange; refuses (NetworkError) an address that `parse_service_address` refuses.
HttpResponse http_call(const HttpRequest& request);

// Percent-encodes every byte but unreserved ASCII (for paths and header values).
std::string percent_encode(const std::string& text);

}  // namespace organize::archive
