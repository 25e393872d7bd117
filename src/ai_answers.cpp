// The AI connection's answer bodies: bounded JSON, and the relay's error codes.
#include "ai_answers.hpp"

#include <string>

#include "ai_connection.hpp"
#include "host/json_lines.hpp"

namespace vorn {

using host::Json;
using host::make_error;

namespace {

// Limits what the relay can put into an error: "RATE_LIMITED" passes, while "Rate limited" and
// "E42" fail and are replaced by the general code.
bool is_error_code(const std::string& text) {
  for (char c : text)
    if (!((c >= 'A' && c <= 'Z') || c == '_')) return false;
  return true;
}

}  // namespace

std::optional<Json> parse_ai_answer(std::string_view body) {
  auto frame = host::json_lines::decode(std::string(body), kAiAnswerDepthLimit);
  if (frame.status != host::json_lines::Status::Value) return std::nullopt;
  return std::move(frame.value);
}

host::Result<Json> read_relay_answer(long status, std::string_view body) {
  auto value = parse_ai_answer(body);
  // The body is judged before the status, so a 502 with an HTML page is reported as an invalid
  // response, not as a failed connection.
  if (!value) return make_error("AI_RESPONSE_INVALID");
  if (status >= 200 && status <= 299) return std::move(*value);
  if (value->is_object()) {
    auto it = value->find("error");
    if (it != value->end() && it->is_string() && is_error_code(it->get_ref<const std::string&>()))
      return make_error(it->get<std::string>());
  }
  return make_error(kAiConnectionFailed);
}

// The status is passed on unjudged: a 404 with a JSON body is a success here, and the caller must
// look at "status".
host::Result<Json> read_api_answer(long status, std::string_view body) {
  auto value = parse_ai_answer(body);
  if (!value) return make_error("API_RESPONSE_INVALID");
  return Json{{"status", status}, {"data", std::move(*value)}};
}

}  // namespace vorn
