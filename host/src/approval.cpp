// Approval signatures and the constant-time compare of secrets.
#include "host/approval.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "host/text.hpp"

namespace host {

// Turns a request into a hex HMAC-SHA256 signature and compares secrets. approval_signature
// decodes the hex key text, then sign_approval joins method, path and body through
// approval_message, runs the HMAC over the result and writes it with hex_lower. A failed step
// yields an error, never a partial signature. same_secret stands apart and shares no state with
// the signing path.
std::string hex_lower(const std::uint8_t* bytes, std::size_t size) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(size * 2);
  for (std::size_t i = 0; i < size; ++i) {
    out.push_back(kDigits[bytes[i] >> 4]);
    out.push_back(kDigits[bytes[i] & 15]);
  }
  return out;
}

std::string hex_lower(std::string_view bytes) {
  return hex_lower(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
}

// Exactly 64 hex digits are accepted, so a 0x prefix or a trailing newline on a full key makes it
// fail. Each pair gives one byte, high digit first: "3f" becomes 3 * 16 + 15 = 63.
std::optional<ApprovalKey> decode_hex_key(std::string_view text) {
  if (text.size() != 64) return std::nullopt;
  ApprovalKey key{};
  for (std::size_t i = 0; i < key.size(); ++i) {
    int hi = hex_digit_value(text[2 * i]), lo = hex_digit_value(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    key[i] = static_cast<std::uint8_t>(hi * 16 + lo);
  }
  return key;
}

// Only the method is folded, to ASCII upper case; path and body enter byte for byte. For "post",
// "/a" and "x" the message is "POST", newline, "/a", newline, "x", so both ends must use the
// identical path spelling.
std::string approval_message(std::string_view method, std::string_view path, std::string_view body) {
  std::string message;
  message.reserve(method.size() + path.size() + body.size() + 2);
  for (char c : method) message.push_back(c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c);
  message.push_back('\n');
  message.append(path);
  message.push_back('\n');
  message.append(body);
  return message;
}

std::string sign_approval(const ApprovalKey& key, std::string_view method, std::string_view path,
                          std::string_view body) {
  const std::string message = approval_message(method, path, body);
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // An empty string reports failure, which approval_signature turns into an error. A real
  // signature is never empty because it starts with "v1=".
  if (!HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
            reinterpret_cast<const unsigned char*>(message.data()), message.size(), mac, &len))
    return {};
  return "v1=" + hex_lower(mac, len);
}

Result<std::string> approval_signature(std::string_view key_text, std::string_view method,
                                             std::string_view path, std::string_view body) {
  auto key = decode_hex_key(key_text);
  if (!key) return make_error(kApprovalKeyInvalid);
  std::string signature = sign_approval(*key, method, path, body);
  if (signature.empty()) return make_error(kApprovalKeyInvalid);
  return signature;
}

// The lengths are compared first because CRYPTO_memcmp needs equal sizes. Its running time does
// not depend on where the contents differ, which an ordinary comparison would reveal.
bool same_secret(std::string_view a, std::string_view b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace host
