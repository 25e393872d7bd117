// The relay service's client and the pairing, poll and reply commands.
#include "ai_relay.hpp"

#include "ai_answers.hpp"
#include "ai_http.hpp"
#include "host/url.hpp"

namespace vorn {

using host::Json;
using host::make_error;
using host::Result;

namespace {

// In bytes; a body of exactly this size is still accepted.
constexpr std::size_t kMaxRelayAnswer = 1048576;

// Takes 64 hex digits in either case. Checking here means a mistyped code costs no request.
bool is_pairing_code(const std::string& code) {
  if (code.size() != 64) return false;
  for (char c : code)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
  return true;
}

// The member of an object answer, or null.
Json member_or_null(const Json& answer, const char* key) {
  if (!answer.is_object()) return nullptr;
  auto it = answer.find(key);
  return it == answer.end() ? Json() : *it;
}

// The pointer leads into `answer`, so it is valid only while that value lives unchanged. A missing
// member and one that is not a text both give null; an empty text counts as present.
const std::string* answer_text_member(const Json& answer, const char* key) {
  if (!answer.is_object()) return nullptr;
  auto it = answer.find(key);
  return it != answer.end() && it->is_string() ? &it->get_ref<const std::string&>() : nullptr;
}

}  // namespace

Result<std::string> relay_base_url(const AiConnectionSettings& settings) {
  const std::string& text = settings.relay_base_url;
  const host::Error not_configured = make_error("AI_SERVICE_NOT_CONFIGURED");
  // The text itself becomes every address, so nothing that a parser would strip or escape may be in it.
  for (unsigned char c : text)
    if (c <= 0x20 || c >= 0x7F || c == '?' || c == '#' || c == '\\') return not_configured;
  auto url = host::parse_url(text);
  if (!url || url->scheme != "https" || !url->has_authority || url->host.empty() || url->has_userinfo ||
      !(url->path.empty() || url->path == "/"))
    return not_configured;
  // Built from the configured text, not from the parsed parts. Without its trailing slash, a path
  // such as "/pair/review" can be appended directly.
  std::string base = text;
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base;
}

Result<Json> relay_post(const AiConnectionSettings& settings, const std::string& path, const Json& body) {
  auto base = relay_base_url(settings);
  if (!base) return base.failure();
  HttpExchange exchange;
  exchange.url = *base + path;
  exchange.headers = {"Content-Type: application/json"};
  exchange.body = body.dump();  // compact; object members in ascending byte order of their keys
  exchange.timeout = settings.relay_timeout;
  exchange.max_body = kMaxRelayAnswer;
  exchange.ca_file = settings.ca_file;
  HttpOutcome outcome = http_exchange(exchange);
  // Only transport failures are mapped here; an answer with an error status has Failure::None and
  // goes on to read_relay_answer. Unavailable and ReadFailed share one code, so a caller cannot
  // tell from it whether the relay received the request.
  switch (outcome.failure) {
    case HttpOutcome::Failure::None: break;
    case HttpOutcome::Failure::TooLarge: return make_error("AI_RESPONSE_TOO_LARGE");
    case HttpOutcome::Failure::Unavailable:
    case HttpOutcome::Failure::ReadFailed: return make_error("AI_CONNECTION_UNAVAILABLE");
  }
  return read_relay_answer(outcome.status, outcome.body);
}

Result<Json> ai_connection_review(AiConnectionState& state, const std::string& code) {
  // Captured before anything else, so that a reset at any later point, the network call included,
  // shows as a changed counter.
  const std::uint64_t generation = state.generation.load();
  if (!is_pairing_code(code)) return make_error("PAIRING_INVALID");
  {
    // This lock ends with the block, before the network call.
    auto device = state.device.mutex.acquire(kAiConnectionFailed);
    if (!device) return device.failure();
    if (state.device.value) return make_error("DISCONNECT_BEFORE_PAIRING");
  }
  auto answer = relay_post(state.settings, "/pair/review", Json{{"code", code}});
  if (!answer) return answer.failure();
  const std::string* claim = answer_text_member(*answer, "claim");
  if (!claim) return make_error("PAIRING_INVALID");

  // The counter is compared and the review stored under `operation`, taken before the data lock as
  // the lock order demands. If 4 was captured and a reset during the call made it 5, the claim is
  // dropped.
  auto op = state.operation.acquire(kAiConnectionFailed);
  if (!op) return op.failure();
  if (state.generation.load() != generation) return make_error("PAIRING_CANCELLED");
  {
    auto pending = state.pending_pairing.mutex.acquire(kAiConnectionFailed);
    if (!pending) return pending.failure();
    // Replaces any earlier review. The code is kept beside the claim because approval sends both.
    state.pending_pairing.value = PendingPairing{code, *claim};
  }
  // Members the relay left out become null. The claim is not handed to the caller.
  return Json{{"callback", member_or_null(*answer, "callback")},
              {"client", member_or_null(*answer, "client")},
              {"expires", member_or_null(*answer, "expires")}};
}

Result<Json> ai_connection_approve(AiConnectionState& state) {
  // Read before the review is taken: read afterwards, a reset in between would go unnoticed by
  // commit_paired_device.
  const std::uint64_t generation = state.generation.load();
  std::optional<PendingPairing> taken;
  {
    auto pending = state.pending_pairing.mutex.acquire(kAiConnectionFailed);
    if (!pending) return pending.failure();
    // Taking the review out makes it good for one attempt. A second approval, or a retry after a
    // failed call, gets "PAIRING_NOT_REVIEWED" until a new review is made.
    taken = std::exchange(state.pending_pairing.value, std::nullopt);
  }
  if (!taken) return make_error("PAIRING_NOT_REVIEWED");
  auto answer = relay_post(state.settings, "/pair/approve",
                           Json{{"claim", taken->claim}, {"code", taken->code}, {"consent", true}});
  if (!answer) return answer.failure();
  const std::string* id = answer_text_member(*answer, "deviceId");
  if (!id) return make_error("PAIRING_INVALID");
  const std::string* token = answer_text_member(*answer, "deviceToken");
  if (!token) return make_error("PAIRING_INVALID");
  PairedDevice device{*id, *token};
  // The captured counter goes along, so a device approved for a connection that was reset
  // meanwhile is not held.
  auto committed = commit_paired_device(state, generation, device);
  if (!committed) return committed.failure();
  // Success answers null, so the device token does not reach the caller.
  if (*committed) return Json();
  // Disconnected while the relay approved: the new device must not stay valid there.
  (void)relay_post(state.settings, "/device/revoke",
                   Json{{"deviceId", device.deviceId}, {"deviceToken", device.deviceToken}});
  // The outcome of the revocation is ignored; the caller learns of the cancellation either way.
  return make_error("PAIRING_CANCELLED");
}

Result<Json> ai_connection_poll(AiConnectionState& state) {
  // Works on a copy, so the `device` lock is free while the relay holds the request open.
  auto device = paired_device(state);
  if (!device) return device.failure();
  return relay_post(state.settings, "/device/poll",
                    Json{{"deviceId", device->deviceId}, {"deviceToken", device->deviceToken}, {"wait", true}});
}

Result<Json> ai_connection_reply(AiConnectionState& state, const std::string& id, const Json& result) {
  auto device = paired_device(state);
  if (!device) return device.failure();
  auto answer = relay_post(state.settings, "/device/reply",
                           Json{{"deviceId", device->deviceId}, {"deviceToken", device->deviceToken}, {"id", id},
                                {"result", result}});
  if (!answer) return answer.failure();
  // The relay's answer to a reply is dropped; the caller learns only that it succeeded.
  return Json();
}

}  // namespace vorn
