// App confirmations: open, consume and cancel.
#include "ai_confirmations.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include "automation_approval.hpp"

namespace vorn {

using host::Json;
using host::make_error;
using host::Result;

namespace {

const std::string* text_member(const Json& request, const char* key) {
  if (!request.is_object()) return nullptr;
  auto it = request.find(key);
  return it != request.end() && it->is_string() ? &it->get_ref<const std::string&>() : nullptr;
}

// An entry is dead at the very millisecond of expiresAt, the same bound that
// consume_app_confirmation applies.
void prune_expired_confirmations(std::map<std::string, AppConfirmation>& confirmations, std::uint64_t now) {
  std::erase_if(confirmations, [now](const auto& entry) { return entry.second.expiresAt <= now; });
}

}  // namespace

bool needs_app_confirmation(const std::string& method, const std::string& path) {
  if (method != "POST") return false;
  // The prefix is 15 bytes long, and the bare prefix with nothing after it also counts.
  return path == "/jobs" || (path.size() >= 15 && path.compare(0, 15, "/service/apply-") == 0);
}

Result<std::array<std::uint8_t, 32>> confirmation_scope_digest(const Json& request) {
  const std::string* method = text_member(request, "method");
  const std::string* path = text_member(request, "path");
  const std::string* media = text_member(request, "mediaType");
  if (!method || !path || !media) return make_error("INVALID_REQUEST");
  auto body = request.find("body");
  std::string message;
  try {
    // The zero bytes keep the fields apart; without them "ab" then "c" would hash like "a" then
    // "bc". An absent body and a JSON null give the same digest. dump() throws on text that is not
    // valid UTF-8, which the catch turns into a refusal.
    message = *method + '\0' + *path + '\0' + *media + '\0' + (body == request.end() ? "null" : body->dump());
  } catch (const std::exception&) {
    return make_error("INVALID_REQUEST");
  }
  std::array<std::uint8_t, 32> digest{};
  unsigned int length = 0;
  if (!EVP_Digest(message.data(), message.size(), digest.data(), &length, EVP_sha256(), nullptr) || length != 32)
    return make_error("INVALID_REQUEST");
  return digest;
}

// Checks and uses up one confirmation. The operation lock is held throughout, and reset_connection
// takes the same lock before it raises the generation, so a disconnect cannot slip in between the
// checks. Locks are taken in the order operation, device, confirmations.
host::Status consume_app_confirmation(AiConnectionState& state, const std::string& id, const Json& request,
                                      std::uint64_t generation) {
  auto op = state.operation.acquire(kAiConnectionFailed);
  if (!op) return op.failure();
  auto device = paired_device(state);
  if (!device) return device.failure();
  auto held = state.confirmations.mutex.acquire(kAiConnectionFailed);
  if (!held) return held.failure();
  auto& confirmations = state.confirmations.value;
  // The connection was reset after the caller captured its generation, so the id is dropped along
  // with the request.
  if (state.generation.load() != generation) {
    confirmations.erase(id);
    return make_error("AI_CONNECTION_CANCELLED");
  }
  auto now = state.settings.clock();
  // A clock failure returns before the removal below, so the confirmation can still be used.
  if (!now) return now.failure();
  auto found = confirmations.find(id);
  if (found == confirmations.end()) return make_error("CONFIRMATION_INVALID_OR_USED");
  // Copied first because erase destroys the entry. Removing it before the checks means that a
  // wrong device or an altered request also costs the confirmation, and the id cannot be tried
  // again with another request.
  AppConfirmation confirmation = found->second;
  confirmations.erase(found);
  if (*now >= confirmation.expiresAt) return make_error("CONFIRMATION_EXPIRED");
  if (confirmation.deviceId != device->deviceId || confirmation.generation != generation)
    return make_error("CONFIRMATION_WRONG_DEVICE");
  auto digest = confirmation_scope_digest(request);
  if (!digest) return digest.failure();
  // Compares in a time that does not depend on where the digests first differ.
  if (CRYPTO_memcmp(digest->data(), confirmation.digest.data(), digest->size()) != 0)
    return make_error("CONFIRMATION_SCOPE_CHANGED");
  return {};
}

// Stores what consume_app_confirmation later compares: the device, the generation and the
// request's digest. The request is checked before anything is stored, so a refused one takes up no
// place.
Result<Json> ai_connection_confirmation_open(AiConnectionState& state, const Json& request) {
  auto op = state.operation.acquire(kAiConnectionFailed);
  if (!op) return op.failure();
  auto device = paired_device(state);
  if (!device) return device.failure();
  const std::uint64_t generation = state.generation.load();
  auto held = state.confirmations.mutex.acquire(kAiConnectionFailed);
  if (!held) return held.failure();
  auto now = state.settings.clock();
  if (!now) return now.failure();
  const std::string* method = text_member(request, "method");
  if (!method) return make_error("INVALID_REQUEST");
  const std::string* path = text_member(request, "path");
  if (!path) return make_error("INVALID_REQUEST");
  if (!needs_app_confirmation(*method, *path)) return make_error("CONFIRMATION_NOT_REQUIRED");
  auto digest = confirmation_scope_digest(request);
  if (!digest) return digest.failure();
  auto& confirmations = state.confirmations.value;
  // Pruning comes before the count so that expired entries hold no place. With four live ones a
  // fifth is refused until one is used, cancelled or expires.
  prune_expired_confirmations(confirmations, *now);
  if (confirmations.size() >= kMaxConfirmations) return make_error("TOO_MANY_CONFIRMATIONS");
  // 16 random bytes become an id of 32 hexadecimal digits.
  std::array<unsigned char, 16> bytes{};
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) return make_error("CONFIRMATION_FAILED");
  std::string id = host::hex_lower(bytes.data(), bytes.size());
  // Opened at 1,000 ms, it would expire at 601,000 ms.
  const std::uint64_t expires = *now + kConfirmationLifeMs;
  confirmations[id] = AppConfirmation{device->deviceId, generation, *digest, expires};
  return Json{{"expires", expires}, {"id", id}};
}

// Only "watchdog" requests are used up through this command. Any other media type is turned away
// before the confirmation is touched, so it stays valid for consume_app_confirmation to use
// elsewhere.
Result<Json> ai_connection_confirmation_consume(AiConnectionState& state, const std::string& id, const Json& request) {
  const std::string* media = text_member(request, "mediaType");
  if (!media || *media != "watchdog") return make_error("CONFIRMATION_CONSUMED_BY_SIGNER");
  auto consumed = consume_app_confirmation(state, id, request, state.generation.load());
  if (!consumed) return consumed.failure();
  return Json();
}

// Takes only the confirmations lock, so it does not wait for a running operation. An unknown or
// already used id is a success too.
Result<Json> ai_connection_confirmation_cancel(AiConnectionState& state, const std::string& id) {
  auto held = state.confirmations.mutex.acquire(kAiConnectionFailed);
  if (!held) return held.failure();
  state.confirmations.value.erase(id);
  return Json();
}

}  // namespace vorn
