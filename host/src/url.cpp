// Splitting an address into scheme, host, port and path.
#include "host/text.hpp"
#include "host/url.hpp"

#include <cctype>

namespace host {
namespace {

bool needs_host(const std::string& scheme) {
  return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss";
}

}  // namespace

std::string Url::origin() const {
  if (!has_authority) return {};
  std::string out = scheme + "://" + host;
  if (port) out += ":" + std::to_string(*port);
  return out;
}

Result<Url> parse_url(std::string_view text) {
  const std::string shown(text);
  if (text.empty()) return make_error("invalid address '': empty");
  std::size_t colon = text.find(':');
  if (colon == std::string_view::npos || colon == 0 || !std::isalpha(static_cast<unsigned char>(text[0])))
    return make_error("invalid address '" + shown + "': no scheme");
  for (std::size_t i = 1; i < colon; ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (!std::isalnum(c) && c != '+' && c != '-' && c != '.')
      return make_error("invalid address '" + shown + "': no scheme");
  }
  Url url;
  url.scheme = host::ascii_lower(text.substr(0, colon));
  std::string_view rest = text.substr(colon + 1);

  if (rest.substr(0, 2) == "//") {
    url.has_authority = true;
    rest.remove_prefix(2);
    std::size_t end = rest.find_first_of("/?#");
    std::string_view authority = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end);
    // The last '@' ends the user part, so an earlier one belongs to it. Its text is dropped and
    // only the flag is kept.
    if (std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
      url.has_userinfo = true;
      authority.remove_prefix(at + 1);
    }
    std::string_view host = authority;
    std::string_view port;
    // A bracketed host, as in "[::1]:80", keeps its brackets. It is cut at ']' first because its
    // own colons would be taken for the port separator.
    if (!authority.empty() && authority.front() == '[') {
      std::size_t close = authority.find(']');
      if (close == std::string_view::npos) return make_error("invalid address '" + shown + "': bad host");
      host = authority.substr(0, close + 1);
      std::string_view after = authority.substr(close + 1);
      if (!after.empty()) {
        if (after.front() != ':') return make_error("invalid address '" + shown + "': bad host");
        port = after.substr(1);
        if (port.empty()) port = {};
      }
    } else if (std::size_t pc = authority.rfind(':'); pc != std::string_view::npos) {
      host = authority.substr(0, pc);
      port = authority.substr(pc + 1);
    }
    if (!port.empty()) {
      unsigned long value = 0;
      for (char c : port) {
        if (!std::isdigit(static_cast<unsigned char>(c))) return make_error("invalid address '" + shown + "': bad port");
        value = value * 10 + static_cast<unsigned long>(c - '0');
        // Checked after each digit, so `value` stays small and a long run of digits cannot
        // overflow it.
        if (value > 65535) return make_error("invalid address '" + shown + "': bad port");
      }
      url.port = static_cast<std::uint16_t>(value);
    }
    url.host = host::ascii_lower(host);
    if (url.host.empty() && needs_host(url.scheme)) return make_error("invalid address '" + shown + "': empty host");
  } else if (needs_host(url.scheme)) {
    return make_error("invalid address '" + shown + "': empty host");
  }

  // The fragment comes off before the query, because a '?' after '#' belongs to the fragment:
  // "a#b?c" has no query.
  std::size_t hash = rest.find('#');
  if (hash != std::string_view::npos) {
    url.fragment = std::string(rest.substr(hash + 1));
    rest = rest.substr(0, hash);
  }
  std::size_t q = rest.find('?');
  if (q != std::string_view::npos) {
    url.query = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  url.path = std::string(rest);
  return url;
}

}  // namespace host
