// Fuzzes the AI connection's answer readers: the relay service's answers and a sidecar automation
// API's answers. The first byte picks the reader and the status (its low bit: relay or API; the rest:
// one of a few statuses); the other bytes are the body. An accepted answer must be a JSON value nested
// no deeper than the limit that writes out again as JSON which reads back the same; a refused relay
// answer must carry an error code of upper-case letters and "_".
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "ai_answers.hpp"

using namespace vorn;  // the shell's parsers under test

namespace {

void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "broken rule: %s\n", what);
    std::abort();
  }
}

std::size_t depth_of(const host::Json& value) {
  if (!value.is_structured() || value.empty()) return value.is_structured() ? 1 : 0;
  std::size_t deepest = 0;
  for (const auto& item : value) deepest = std::max(deepest, depth_of(item));
  return deepest + 1;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  static const long kStatuses[] = {200, 204, 299, 302, 400, 401, 404, 500};
  const bool relay = (data[0] & 1) != 0;
  const long status = kStatuses[(data[0] >> 1) & 7];
  std::string_view body(reinterpret_cast<const char*>(data + 1), size - 1);

  auto answer = relay ? read_relay_answer(status, body) : read_api_answer(status, body);
  if (!answer) {
    const std::string& code = answer.error();
    for (char c : code) check((c >= 'A' && c <= 'Z') || c == '_', "error code letters");
    check(relay || code == "API_RESPONSE_INVALID", "API answers fail only as invalid");
    return 0;
  }
  const host::Json& value = relay ? *answer : (*answer)["data"];
  if (relay) check(status >= 200 && status <= 299, "relay values only for 2xx");
  else check((*answer)["status"] == status, "API status kept");
  check(depth_of(value) <= kAiAnswerDepthLimit, "nesting within the limit");
  auto again = parse_ai_answer(value.dump());
  check(again && *again == value, "written out and read again the same");
  return 0;
}
