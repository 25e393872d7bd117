// The page's bridge messages taken apart: envelope fields, payload, and the nesting limit.
#include "bridge_message.hpp"

#include <vector>

#include "host/text.hpp"

namespace host {

namespace {

// The UTF-16 unit of a "\uXXXX" escape starting at `at`, or -1.
int escaped_unit(std::string_view text, std::size_t at) {
  if (at + 6 > text.size() || text[at] != '\\' || text[at + 1] != 'u') return -1;
  int unit = 0;
  for (std::size_t i = at + 2; i < at + 6; ++i) {
    int d = hex_digit_value(text[i]);
    if (d < 0) return -1;
    unit = unit * 16 + d;
  }
  return unit;
}

// The text with every escaped lone surrogate (a "\uD800" to "\uDFFF" that is not half of a pair)
// written as "\uFFFD", or none when it holds none. The page's JSON.stringify writes such text (a
// string cut in the middle of a pair, say) that no JSON parser takes.
std::optional<std::string> without_lone_surrogates(std::string_view text) {
  std::optional<std::string> out;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (!in_string) {
      in_string = c == '"';
      continue;
    }
    if (c == '"') {
      in_string = false;
    } else if (c == '\\') {
      int unit = escaped_unit(text, i);
      if (unit >= 0xD800 && unit <= 0xDBFF) {
        int low = escaped_unit(text, i + 6);
        if (low >= 0xDC00 && low <= 0xDFFF) {
          i += 11;  // a whole pair
          continue;
        }
      }
      if (unit >= 0xD800 && unit <= 0xDFFF) {
        if (!out) out = std::string(text);
        out->replace(i, 6, "\\uFFFD");
        i += 5;
      } else {
        i += 1;  // the escaped character
      }
    }
  }
  return out;
}

}  // namespace

std::optional<BridgeMessage> decode_bridge_message(std::string_view text) {
  // The parser is iterative; containers nested too deep are dropped as they are met (with all they
  // hold), so the value built here stays shallow whatever the page sent.
  bool too_deep = false;
  auto limit = [&too_deep](int depth, Json::parse_event_t event, Json&) {
    if ((event == Json::parse_event_t::object_start || event == Json::parse_event_t::array_start) &&
        depth >= kMaxMessageNesting) {
      too_deep = true;
      return false;
    }
    return true;
  };
  Json msg = Json::parse(text.begin(), text.end(), limit, false);
  // A message whose arguments hold a lone surrogate is still answered: its envelope is read from the
  // text with the surrogates replaced, and the call is refused.
  bool not_unicode = false;
  if (msg.is_discarded()) {
    if (auto repaired = without_lone_surrogates(text)) {
      too_deep = false;
      msg = Json::parse(repaired->begin(), repaired->end(), limit, false);
      not_unicode = true;
    }
  }
  if (msg.is_discarded() || !msg.is_object()) return std::nullopt;

  BridgeMessage out;
  auto text_of = [&msg](const char* name) -> std::optional<std::string> {
    auto it = msg.find(name);
    if (it == msg.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  auto id_of = [&msg](const char* name) -> std::optional<std::uint64_t> {
    auto it = msg.find(name);
    if (it == msg.end() || !it->is_number_unsigned()) return std::nullopt;
    return it->get<std::uint64_t>();
  };
  out.key = text_of("key");
  out.cmd = text_of("cmd");
  out.callback = id_of("callback");
  out.error = id_of("error");
  if (not_unicode) {
    out.refusal = "the call's arguments hold text that is not valid Unicode (a lone surrogate)";
    return out;
  }
  if (too_deep) {
    out.refusal = "the call's arguments nest deeper than " + std::to_string(kMaxMessageNesting) + " levels";
    return out;
  }
  if (auto raw = msg.find("raw"); raw != msg.end() && raw->is_string()) {
    auto bytes = base64_decode(raw->get_ref<const std::string&>());
    if (!bytes) out.refusal = "invalid raw payload";
    else out.payload = std::vector<std::uint8_t>(bytes->begin(), bytes->end());
  } else if (auto p = msg.find("payload"); p != msg.end()) {
    out.payload = std::move(*p);
  }
  return out;
}

}  // namespace host
