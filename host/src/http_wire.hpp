// HTTP/1.1 wire code shared by the app's loopback endpoints (the file origin, the automation bridge):
// finding a request head within limits as it arrives, checking it, header rules, and sending with a
// time limit. Plain functions; any thread.
#pragma once

#include <sys/uio.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host/scheme.hpp"

namespace host::http {

using Clock = std::chrono::steady_clock;

// What a request head may be.
struct HeadLimits {
  std::size_t max_head_bytes = 16 * 1024;  // request line + headers
  std::size_t max_headers = 100;
};

struct Request {
  std::string method;
  std::string target;
  bool http10 = false;
  HeaderList headers;
  bool has_body = false;  // the client announced a body (not read; the connection closes afterwards)
  bool wants_close = false;
};

// The reason phrase of a status ("Not Found"), "Status" for one not listed.
const char* reason_phrase(int status);
// A token (method, header name) of RFC 9110.
bool is_token(std::string_view s);
// A header value may hold visible characters, blanks, tabs and bytes >= 0x80, nothing else.
bool is_field_value(std::string_view s);
// ASCII case-insensitive equality (header names).
bool iequals(std::string_view a, std::string_view b);
std::string_view trim_ows(std::string_view s);
// A Content-Length value: decimal digits only, at most 19 of them.
std::optional<std::uint64_t> parse_length(std::string_view s);
// Milliseconds left until `deadline` (0 when past), for poll().
int remaining_ms(Clock::time_point deadline);
// Headers that belong to one connection, never passed on from a handler's answer.
bool is_hop_header(std::string_view name);

// Sends every byte of the pieces, waiting at most `timeout` for each bit of progress.
bool send_all(int fd, std::vector<iovec> iov, std::chrono::milliseconds timeout);
bool send_text(int fd, std::string_view text, std::chrono::milliseconds timeout);

// Ends a connection so that the client still reads what was sent: no more writing, then whatever the
// client had already sent is read away (unread bytes would turn the close into a reset), then closed.
void close_gently(int fd);

// A refusal by the endpoint itself: a plain-text answer with its length, not cached.
std::string plain_answer(int status, std::string_view text, bool close, std::string_view extra = {});

enum class HeadResult { kOk, kIncomplete, kTooLarge };

// Looks for a whole request head (ended by an empty line) at the start of `buf` as bytes arrive, and
// sets its length. Blank lines before a request are dropped from `buf` (allowed between kept-alive
// requests). `scanned` carries how far earlier calls looked: 0 for a new buffer, kept between calls.
// With `bare_lf` false only CR LF CR LF ends a head.
HeadResult find_head(std::string& buf, std::size_t& scanned, std::size_t& head_len, std::size_t max_head_bytes,
                     bool bare_lf = true);

// Parses a request head; returns 0 or the status with which to refuse it (400, 431, 505).
int parse_head(std::string_view head, const HeadLimits& opt, Request& req);

}  // namespace host::http
