// Splitting an address into scheme, host, port and path, as far as origins and scopes need it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "host/result.hpp"

namespace host {

// An absolute address. Scheme and host are lower-cased; the rest is kept as written.
// For addresses without "//" (mailto:, data:, about:) `has_authority` is false and `path` holds the rest.
struct Url {
  std::string scheme;
  bool has_authority = false;
  bool has_userinfo = false;
  std::string host;  // IPv6 literals keep their brackets
  std::optional<std::uint16_t> port;
  std::string path;
  std::string query;     // without the '?'
  std::string fragment;  // without the '#'

  // "scheme://host[:port]" for addresses with an authority; empty otherwise.
  std::string origin() const;
};

// Parses an absolute address. Fails with a text naming the fault (no scheme, bad port, empty host of a
// scheme that needs one). Any thread.
Result<Url> parse_url(std::string_view text);

}  // namespace host
