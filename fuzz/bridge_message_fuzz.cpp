// Fuzzes the decoder of the page's bridge messages. Whatever the page posts, the decoder answers
// without recursing on the message: a message it accepts holds no value nested past the limit, and
// its payload can be copied and written out again (what command bodies and answers do with it).
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <utility>
#include <vector>

#include "bridge_message.hpp"

namespace {

using host::Json;

void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "broken rule: %s\n", what);
    std::abort();
  }
}

// The deepest nesting of `root`, counted without recursion (the root container is level 1).
int nesting(const Json& root) {
  int deepest = 0;
  std::vector<std::pair<const Json*, int>> todo{{&root, root.is_structured() ? 1 : 0}};
  while (!todo.empty()) {
    auto [v, depth] = todo.back();
    todo.pop_back();
    deepest = std::max(deepest, depth);
    if (v->is_structured())
      for (const auto& child : *v) todo.push_back({&child, depth + (child.is_structured() ? 1 : 0)});
  }
  return deepest;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto msg = host::decode_bridge_message(text);
  if (!msg) return 0;
  if (!msg->refusal.empty()) return 0;
  if (host::is_bytes(msg->payload)) return 0;
  const Json& payload = std::get<Json>(msg->payload);
  // The envelope is one level; the payload has the rest.
  check(nesting(payload) < host::kMaxMessageNesting, "payload nested within the limit");
  Json copy = payload;
  check(copy == payload, "payload copies whole");
  (void)copy.dump(-1, ' ', false, Json::error_handler_t::replace);
  return 0;
}
