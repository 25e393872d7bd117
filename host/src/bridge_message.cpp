// The page's bridge messages taken apart: envelope fields, payload, and the nesting limit.
#include "bridge_message.hpp"

#include <vector>

#include "host/text.hpp"

namespace host {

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
