// One HTTP exchange of the AI connection through libcurl: the relay service over HTTPS (certificates
// checked, system proxies) and a sidecar's automation API over loopback HTTP (no proxy). Redirects are
// never followed, one total time limit covers the whole exchange, no User-Agent is sent, no connection
// is reused, and the answer body is gathered only up to a cap. Blocks: run it on a pool thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace vorn {

struct HttpExchange {
  std::string method = "POST";             // "GET" or "POST"
  std::string url;
  bool https = true;                       // false: plain HTTP to 127.0.0.1, proxies bypassed
  std::vector<std::string> headers;        // "Name: value" lines
  std::optional<std::string> body;         // sent as given; none: no body
  std::chrono::milliseconds timeout{35000};
  std::size_t max_body = 1048576;
  std::string ca_file;                     // extra trusted authorities; empty: the system's
};

struct HttpOutcome {
  enum class Failure {
    None,
    Unavailable,  // could not connect or send, or the time limit passed before the head arrived
    TooLarge,     // the declared length or the gathered body passed the cap
    ReadFailed,   // the body broke off (the time limit included) after the head had arrived
  };
  Failure failure = Failure::None;
  bool head_arrived = false;
  long status = 0;
  std::string body;
};

// Runs the exchange. A status of 300 to 399 is an answer like any other.
HttpOutcome http_exchange(const HttpExchange& exchange);

// Whether a header value is free of control characters (a value with one could end the header line).
bool is_safe_header_value(const std::string& value);

}  // namespace vorn
