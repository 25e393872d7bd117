// The cloud archive's credential in the user's secret store.
#include "quillan_credential.hpp"

#include <strings.h>

#include <cstdint>
#include <exception>
#include <set>
#include <utility>
#include <vector>

#include "host/app.hpp"
#include "host/runtime.hpp"
#include "sidecar_env.hpp"

using host::Json;
using host::make_error;
using host::Result;
using host::Status;

namespace {

constexpr std::string_view kServicePrefix = "Vorn Suite Quillan";
constexpr std::string_view kNamespacePrefix = "Vorn-Suite";
constexpr const char* kUser = "paired-device";
constexpr std::size_t kUserMaxBytes = 513;
constexpr std::size_t kTargetMaxBytes = 32767;
constexpr std::size_t kCommentMaxBytes = 256;

// UTF-16 code units of valid UTF-8 text: one per code point, two for those above U+FFFF.
std::size_t utf16_units(std::string_view utf8) {
  std::size_t units = 0;
  for (unsigned char c : utf8) {
    if ((c & 0xC0) == 0x80) continue;  // continuation byte
    // A lead byte of 0xF0 or more starts a four-byte sequence, which is a code point above U+FFFF
    // and takes a surrogate pair. Three ASCII letters and one such sequence are 7 bytes but 5
    // units.
    units += c >= 0xF0 ? 2 : 1;
  }
  return units;
}

bool is_digits(std::string_view s) {
  // Empty text is not a number here; callers that accept an empty port test for that themselves.
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

// One IPv4 part as the URL Standard reads it: decimal, "0x" hexadecimal or "0" octal.
std::optional<std::uint64_t> ipv4_number(std::string_view part) {
  if (part.empty()) return std::nullopt;
  int base = 10;
  if (part.size() >= 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X')) {
    // "0x" alone leaves no digits and so reads as 0, which is also how the URL Standard takes it.
    part.remove_prefix(2);
    base = 16;
  } else if (part.size() >= 2 && part[0] == '0') {
    // A lone "0" does not get here and stays decimal. "0177" is read as 1*64 + 7*8 + 7 = 127.
    part.remove_prefix(1);
    base = 8;
  }
  std::uint64_t value = 0;
  for (char c : part) {
    // Setting bit 0x20 lower-cases a letter; 99 is above every base, so the next line refuses any
    // other character, and also an 8 in an octal part.
    int digit = c >= '0' && c <= '9' ? c - '0' : (c | 0x20) >= 'a' && (c | 0x20) <= 'f' ? (c | 0x20) - 'a' + 10 : 99;
    if (digit >= base) return std::nullopt;
    value = value * static_cast<std::uint64_t>(base) + static_cast<std::uint64_t>(digit);
    // Checked after each digit, so the value entering the next multiplication is at most 32 bits
    // wide and cannot overflow 64 bits, however long the part is.
    if (value > 0xFFFFFFFFull) return std::nullopt;
  }
  return value;
}

// The address of a host that the URL Standard reads as IPv4 (its last label a number), or none.
std::optional<std::uint32_t> whatwg_ipv4(std::string_view host) {
  std::vector<std::string_view> parts;
  for (std::size_t start = 0;;) {
    auto dot = host.find('.', start);
    parts.push_back(host.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  // One trailing dot is allowed, as in "127.1.". An empty host keeps its single empty part, which
  // ipv4_number then refuses.
  if (parts.size() > 1 && parts.back().empty()) parts.pop_back();
  if (parts.empty() || parts.size() > 4) return std::nullopt;
  std::vector<std::uint64_t> numbers;
  for (auto part : parts) {
    auto n = ipv4_number(part);
    if (!n) return std::nullopt;
    numbers.push_back(*n);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i)
    if (numbers[i] > 255) return std::nullopt;
  // The last part fills all the bytes that the earlier parts leave: with four parts it must be
  // below 256, with two below 2^24, and with one below 2^32.
  if (numbers.back() >= (1ull << (8 * (5 - numbers.size())))) return std::nullopt;
  std::uint64_t address = numbers.back();
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) address += numbers[i] << (8 * (3 - i));
  return static_cast<std::uint32_t>(address);
}

// The host of a "http://" address is loopback: localhost, an IPv4 address 127.x.y.z or [::1], with the
// address read as the URL Standard reads it (as the page's own fetch will): tabs and line breaks
// dropped anywhere, "\" a slash, the host after the last "@" and before the first "/", "\", "?" or
// "#". Hosts that the Standard would change further (percent signs, non-ASCII text) count as not
// loopback.
bool is_loopback_http(std::string_view url) {
  // The filtered copy must outlive all the views below, which point into it.
  std::string text;
  for (char c : url)
    if (c != '\t' && c != '\n' && c != '\r') text.push_back(c);
  std::string_view rest = text;
  while (!rest.empty() && static_cast<unsigned char>(rest.front()) <= 0x20) rest.remove_prefix(1);
  while (!rest.empty() && static_cast<unsigned char>(rest.back()) <= 0x20) rest.remove_suffix(1);
  if (rest.size() < 5 || strncasecmp(rest.data(), "http:", 5) != 0) return false;
  rest.remove_prefix(5);
  while (!rest.empty() && (rest.front() == '/' || rest.front() == '\\')) rest.remove_prefix(1);
  // The authority must be cut off before the search for "@", or an "@" in the path or query would
  // be taken for the end of the user part.
  std::string_view authority = rest.substr(0, rest.find_first_of("/\\?#"));
  // In "localhost@other" the host is "other"; looking at the start of the authority would take it
  // for loopback.
  if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  std::string_view host = authority;
  // Brackets come first because the colons of an IPv6 address would otherwise be read as the start
  // of a port.
  if (!host.empty() && host.front() == '[') {
    auto close = host.find(']');
    if (close == std::string_view::npos) return false;
    std::string_view after = host.substr(close + 1);
    if (!after.empty() && (after.front() != ':' || !(after.size() == 1 || is_digits(after.substr(1))))) return false;
    // Only this exact spelling counts; a longer form of the same address is refused.
    return host.substr(1, close - 1) == "::1";
  }
  if (auto colon = host.find(':'); colon != std::string_view::npos) {
    std::string_view port = host.substr(colon + 1);
    // An empty port, as in "localhost:", is accepted; anything but digits makes the address not
    // loopback.
    if (!port.empty() && !is_digits(port)) return false;
    host = host.substr(0, colon);
  }
  for (char c : host)
    if (static_cast<unsigned char>(c) >= 0x80 || c == '%') return false;
  // The length is compared first, so a longer name that merely begins with "localhost" does not
  // match.
  if (host.size() == 9 && strncasecmp(host.data(), "localhost", 9) == 0) return true;
  auto address = whatwg_ipv4(host);
  // The top byte alone decides, so the whole 127 block is loopback, in whatever notation the parts
  // were written.
  return address && (*address >> 24) == 127;
}

// Serializing throws when a string is not valid UTF-8; that becomes an error result here, so
// store_credential can refuse the credential before it writes.
Result<std::string> secret_text(const QuillanCredential& credential) {
  try {
    return credential_to_text(credential);
  } catch (const std::exception&) {
    return make_error(kCredentialInvalid);
  }
}

Result<Json> null_or_error(const Status& st) {
  if (!st) return st.failure();
  return Json();
}

}  // namespace

void wipe_secret(std::string& s) {
  // A plain memset before the text is dropped could be optimized away; explicit_bzero is not. It
  // must come before clear(), which sets the size to 0.
  if (!s.empty()) explicit_bzero(s.data(), s.size());
  s.clear();
}

// Runs a store step on the blocking pool and settles the call with its result. The responder is
// copied into the task, so the handler can return before the step has run.
void settle_store_step(host::CommandCall& call, std::function<Result<Json>()> step) {
  host::run_blocking(host::runtime_of(call.app), [responder = call.responder, step = std::move(step)]() mutable {
    Result<Json> answer = make_error(kCredentialStoreUnavailable);
    try {
      answer = step();
    } catch (...) {
      // An exception must not leave the task, or the call would stay without an answer; it is
      // reported like a store that cannot be reached.
      answer = make_error(kCredentialStoreUnavailable);
    }
    host::settle(responder, std::move(answer));
  });
}

// Checks each member's type before reading it, since a get of the wrong type throws. Members other
// than these three are ignored, and the values themselves are left to validate_credential.
Result<QuillanCredential> credential_from_json(const Json& value) {
  if (!value.is_object()) return make_error("a credential must be an object");
  QuillanCredential c;
  auto url = value.find("serverUrl");
  if (url == value.end() || !url->is_string()) return make_error("serverUrl must be a string");
  auto token = value.find("token");
  if (token == value.end() || !token->is_string()) return make_error("token must be a string");
  c.serverUrl = url->get<std::string>();
  c.token = token->get<std::string>();
  // A missing deviceId and a null one mean the same: the field stays unset.
  if (auto device = value.find("deviceId"); device != value.end() && !device->is_null()) {
    if (!device->is_string()) return make_error("deviceId must be a string or null");
    c.deviceId = device->get<std::string>();
  }
  return c;
}

Result<QuillanCredential> credential_from_text(std::string_view text) {
  // One set of seen keys for each object that is open at this point of the parse. The JSON value
  // would keep just one of two equal keys, so a repeat can be noticed only while parsing.
  std::vector<std::set<std::string>> open;
  bool repeated = false;
  Json parsed = Json::parse(
      text,
      [&](int, Json::parse_event_t event, Json& value) {
        if (event == Json::parse_event_t::object_start) {
          open.emplace_back();
        } else if (event == Json::parse_event_t::object_end) {
          if (!open.empty()) open.pop_back();
        } else if (event == Json::parse_event_t::key && open.size() == 1) {
          // Only keys at an object depth of one are compared: a second "token" beside the first is
          // a repeat, while one inside a nested object is not.
          if (!open.back().insert(value.get<std::string>()).second) repeated = true;
        }
        // True keeps the value; the callback only watches and filters nothing out.
        return true;
      },
      false);
  if (parsed.is_discarded()) return make_error("the stored text is not JSON");
  if (repeated) return make_error("the stored text repeats a key");
  return credential_from_json(parsed);
}

std::string credential_to_text(const QuillanCredential& credential) {
  // The ordered type keeps the members in the order they are set here, and an unset deviceId is
  // written as null, so equal credentials give equal text.
  host::OrderedJson o = host::OrderedJson::object();
  o["serverUrl"] = credential.serverUrl;
  o["token"] = credential.token;
  o["deviceId"] = credential.deviceId ? host::OrderedJson(*credential.deviceId) : host::OrderedJson();
  return o.dump();
}

// The prefixes are matched in lower case only. Plain http is not encrypted, so it is accepted just
// for a loopback host, where the token stays on this machine.
bool validate_credential(const QuillanCredential& c) {
  if (c.token.empty() || c.token.size() > kTokenMaxBytes) return false;
  const bool https = c.serverUrl.rfind("https://", 0) == 0;
  const bool http = c.serverUrl.rfind("http://", 0) == 0;
  if (!https && !http) return false;
  if (c.serverUrl.size() > kServerUrlMaxBytes) return false;
  if (http && !is_loopback_http(c.serverUrl)) return false;
  return true;
}

Result<CredentialEntry> credential_entry(std::string_view ns) {
  // "Vorn-Suite-Beta" leaves "Beta" and gives the service "Vorn Suite Quillan Beta"; "Vorn-Suite"
  // leaves nothing and gives the bare prefix.
  std::string_view rest;
  if (ns.substr(0, kNamespacePrefix.size()) == kNamespacePrefix) rest = ns.substr(kNamespacePrefix.size());
  while (!rest.empty() && rest.front() == '-') rest.remove_prefix(1);
  CredentialEntry e;
  e.service = std::string(kServicePrefix);
  if (!rest.empty()) e.service += " " + std::string(rest);
  e.user = kUser;
  e.target = e.user + "." + e.service;
  e.comment = "Paired device of the cloud archive";
  // The user and the comment are fixed, so only a long namespace can fail here: the target is 33
  // bytes plus the suffix, which allows a suffix of up to 32734 bytes.
  if (e.user.size() > kUserMaxBytes || e.target.empty() || e.target.size() > kTargetMaxBytes ||
      e.comment.size() > kCommentMaxBytes)
    return make_error(kCredentialStoreUnavailable);
  return e;
}


// Keeps two outcomes apart: an error when the store cannot be read, and an empty optional when
// there is no usable credential.
Result<std::optional<QuillanCredential>> load_credential(SecretBackend& backend, const CredentialEntry& entry) {
  auto secret = backend.read(entry);
  if (!secret) return make_error(kCredentialStoreUnavailable);
  if (!*secret) return std::optional<QuillanCredential>{};
  auto credential = credential_from_text(**secret);
  // The parsed credential owns its strings, so the raw text can go now, before any of the returns
  // below.
  wipe_secret(**secret);
  // Stored text that does not parse or breaks the rules counts as no credential, so the caller can
  // store a new one over it.
  if (!credential || !validate_credential(*credential)) return std::optional<QuillanCredential>{};
  return std::optional<QuillanCredential>{std::move(*credential)};
}

Status store_credential(SecretBackend& backend, const CredentialEntry& entry, const QuillanCredential& credential) {
  auto text = secret_text(credential);
  if (!text) return text.failure();
  // A credential too long for the store's secret is refused as invalid: nothing is written and an
  // earlier credential stays.
  if (utf16_units(*text) * 2 > kSecretBlobMaxBytes) {
    wipe_secret(*text);
    return make_error(kCredentialInvalid);
  }
  Status written = backend.write(entry, *text);
  // Wiped before the result is tested, so a failed write does not leave the text behind.
  wipe_secret(*text);
  if (!written) return make_error(kCredentialStoreUnavailable);
  return {};
}

Status clear_credential(SecretBackend& backend, const CredentialEntry& entry) {
  if (!backend.remove(entry)) return make_error(kCredentialStoreUnavailable);
  return {};
}

// The data namespace of the call's app, whose entry the store uses.
std::string namespace_of(const host::CommandCall& call) { return release_channel_of(call.app).appDataNamespace; }

void register_quillan_credential_commands(host::CommandTable& table, std::shared_ptr<SecretBackend> backend) {
  table.add_deferred("quillan_credential_get", host::RunOn::Task,
                     [backend](host::CommandCall& call, const host::Args&) {
                       settle_store_step(call, [backend, ns = namespace_of(call)]() -> Result<Json> {
                         auto entry = credential_entry(ns);
                         if (!entry) return entry.failure();
                         auto loaded = load_credential(*backend, *entry);
                         if (!loaded) return loaded.failure();
                         if (!*loaded) return Json();
                         // Passing through the stored form gives the page all three members, with
                         // deviceId null when it is unset.
                         return Json::parse(credential_to_text(**loaded));
                       });
                     });
  table.add_deferred("quillan_credential_set", host::RunOn::Task,
                     [backend](host::CommandCall& call, const host::Args& args) {
                       auto value = args.get<Json>("credential");
                       if (!value) return host::settle(call.responder, value.failure());
                       auto credential = credential_from_json(*value);
                       // A wrong shape is reported against the argument with its reason; a
                       // well-formed credential that breaks a rule gets the fixed code below. Both
                       // are settled before the store is touched.
                       if (!credential) return host::settle(call.responder, args.invalid("credential", credential.error()));
                       if (!validate_credential(*credential))
                         return host::settle(call.responder, make_error(kCredentialInvalid));
                       // The step owns the credential and is mutable, so that it can wipe the
                       // token once the store call is over, whether or not it succeeded.
                       settle_store_step(call, [backend, ns = namespace_of(call), c = std::move(*credential)]() mutable -> Result<Json> {
                         auto entry = credential_entry(ns);
                         if (!entry) return entry.failure();
                         Status st = store_credential(*backend, *entry, c);
                         wipe_secret(c.token);
                         return null_or_error(st);
                       });
                     });
  table.add_deferred("quillan_credential_delete", host::RunOn::Task,
                     [backend](host::CommandCall& call, const host::Args&) {
                       // Removes the entry without reading it first, so stored text that no longer
                       // parses can be deleted too.
                       settle_store_step(call, [backend, ns = namespace_of(call)]() -> Result<Json> {
                         auto entry = credential_entry(ns);
                         if (!entry) return entry.failure();
                         return null_or_error(clear_credential(*backend, *entry));
                       });
                     });
}
