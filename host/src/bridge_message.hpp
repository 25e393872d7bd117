// Internal: the page's bridge messages taken apart, before any check of key or command.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "host/invoke.hpp"
#include "host/json.hpp"

namespace host {

// The deepest nesting of arrays and objects a page message may have (its envelope included). Deeper
// messages are refused before anything copies or walks them.
inline constexpr int kMaxMessageNesting = 64;

// One page message taken apart. Fields the page left out (or sent with the wrong type) stay empty.
struct BridgeMessage {
  std::optional<std::string> key;
  std::optional<std::string> cmd;
  std::optional<std::uint64_t> callback;
  std::optional<std::uint64_t> error;
  Payload payload = Json::object();
  // Why the payload cannot be used ("" when it can): the call is refused with this text.
  std::string refusal;
};

// Decodes the text the page posted; none when it is not a JSON object at all. Never recurses on the
// message's own structure, so any nesting is safe to decode.
std::optional<BridgeMessage> decode_bridge_message(std::string_view text);

}  // namespace host
