// The automation bridge's HTTP wire: checking a request head, reading the body within its size and
// time limits, and writing the exact bytes of an answer. (Heads are read by the shared intake loop,
// host/src/http_intake.hpp.) Plain functions; any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "host/json.hpp"

namespace vorn {

inline constexpr std::size_t kBridgeHeadLimit = 8192;
inline constexpr std::uint64_t kBridgeBodyLimit = 65536;
// Nesting of the request body beyond which it is refused as malformed (it is serialised again, by
// recursion, on its way to the page).
inline constexpr std::size_t kBridgeBodyDepthLimit = 128;

// Sets a socket's SO_RCVTIMEO or SO_SNDTIMEO; a time-out below 1 us is set as 1 us (0 would be none).
bool set_socket_timeout(int fd, int option, std::chrono::microseconds timeout);

// A request that passed every check up to its body.
struct BridgeRequest {
  std::string target;   // as it stood in the request line
  std::string service;  // the name after the prefix(es)
  std::string body;     // the bytes as received
};

// Parses a whole request head (ended by CR LF CR LF) and checks its fields against `token`. Returns 0
// with `out.target`, `out.service`, the body length and the approval value (when the field exists),
// or the status that refuses the request (400, 401, 403, 404, 413).
int parse_bridge_head(std::string_view head, std::string_view token, BridgeRequest& out, std::uint64_t& body_length,
                      std::optional<std::string>& approval);

// Reads the rest of a request whose head passed `parse_bridge_head` from a connected blocking socket
// until `deadline`: the body of `body_length` bytes (the first of them in `after_head`, which may hold
// more than the body; the rest is ignored), then the approval of an "apply-" service. Returns 0 with
// `out.body`, or the status that refuses the request (400, 403, 408, 500).
int finish_bridge_request(int fd, std::string_view after_head, std::uint64_t body_length,
                          const std::optional<std::string>& approval, std::chrono::steady_clock::time_point deadline,
                          BridgeRequest& out);

// The body as one JSON document (white space around it allowed, nesting up to the limit); none when
// it is not one.
std::optional<host::Json> parse_bridge_body(std::string_view body);

// The exact bytes of a response: "HTTP/1.1 <status> Response", the three header lines, the body.
std::string bridge_response(int status, const host::Json& body);

}  // namespace vorn
