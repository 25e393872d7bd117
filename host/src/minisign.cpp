// Minisign signatures: public-key and signature files, Ed25519 over the data or its BLAKE2b-512, and
// the global signature over the trusted comment.
#include "host/minisign.hpp"

#include <openssl/evp.h>

#include <array>
#include <cstring>
#include <vector>

#include "host/text.hpp"
#include "split.hpp"

namespace host {

namespace {


// Checks data against a Base64-wrapped minisign signature file and a public key. The key is parsed
// first; then the decoded signature text is split into four lines, the two key ids are compared,
// and the main signature is verified over the data or its digest. Only after that is the second
// signature checked, over the first one plus the trusted comment. The first step that fails
// returns its error, so success means that both signatures verified under the given key.
std::vector<std::string> lines_of(std::string_view text) {
  std::vector<std::string> lines;
  for (auto part : split(text, '\n')) {
    std::string line(part);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(std::move(line));
  }
  while (!lines.empty() && lines.back().empty()) lines.pop_back();
  return lines;
}

struct MinisignKey {
  std::array<unsigned char, 8> id{};
  std::array<unsigned char, 32> key{};
};

Result<MinisignKey> parse_public_key(std::string_view pubkey) {
  auto decoded = base64_decode(pubkey);
  if (!decoded) return make_error("the public key is not valid Base64");
  std::string key_line;
  // A bare key line decodes to 42 bytes: 2 for "Ed", 8 for the id and 32 for the key. Anything
  // else is taken as a whole key file in Base64, so its second line is decoded once more below.
  if (decoded->size() == 42 && decoded->compare(0, 2, "Ed") == 0) {
    key_line = std::string(pubkey);  // the bare key line
  } else {
    auto lines = lines_of(*decoded);
    if (lines.size() != 2 || lines[0].rfind("untrusted comment:", 0) != 0)
      return make_error("the public key is not a minisign public-key file");
    key_line = lines[1];
  }
  auto raw = base64_decode(key_line);
  if (!raw || raw->size() != 42 || raw->compare(0, 2, "Ed") != 0)
    return make_error("the public key is not a minisign Ed25519 key");
  MinisignKey k;
  std::memcpy(k.id.data(), raw->data() + 2, 8);
  std::memcpy(k.key.data(), raw->data() + 10, 32);
  return k;
}

// `sig` must point to 64 readable bytes, as its length is not passed. A failing OpenSSL call gives
// false, just like a wrong signature.
bool ed25519_verify(const MinisignKey& key, const unsigned char* sig, std::string_view message) {
  EVP_PKEY* pkey = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.key.data(), key.key.size());
  if (!pkey) return false;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  // Ed25519 hashes internally, so OpenSSL wants a null digest here and the whole message in one
  // call.
  bool ok = ctx && EVP_DigestVerifyInit(ctx, nullptr, nullptr, nullptr, pkey) == 1 &&
            EVP_DigestVerify(ctx, sig, 64, reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
  EVP_MD_CTX_free(ctx);
  EVP_PKEY_free(pkey);
  return ok;
}

std::optional<std::string> blake2b512(std::string_view data) {
  std::string out(64, '\0');
  unsigned int len = 0;
  if (EVP_Digest(data.data(), data.size(), reinterpret_cast<unsigned char*>(out.data()), &len, EVP_blake2b512(),
                 nullptr) != 1 ||
      len != 64)
    return std::nullopt;
  return out;
}

std::string key_id_hex(const std::array<unsigned char, 8>& id) {
  // minisign prints the id as a little-endian 64-bit number in upper-case hex.
  static const char* digits = "0123456789ABCDEF";
  std::string s;
  // The last byte goes first: the bytes 01 02 03 04 05 06 07 08 print as "0807060504030201".
  for (int i = 7; i >= 0; --i) {
    s.push_back(digits[id[i] >> 4]);
    s.push_back(digits[id[i] & 0xf]);
  }
  return s;
}

}  // namespace

Status verify_minisign(std::string_view data, std::string_view pubkey, std::string_view signature) {
  auto key = parse_public_key(pubkey);
  if (!key) return make_error("minisign public key: " + key.error());
  auto sig_text = base64_decode(signature);
  if (!sig_text) return make_error("the signature is not valid Base64");
  auto lines = lines_of(*sig_text);
  if (lines.size() != 4 || lines[0].rfind("untrusted comment:", 0) != 0 ||
      lines[2].rfind("trusted comment: ", 0) != 0)
    return make_error("the signature is not a minisign signature file");
  auto sig = base64_decode(lines[1]);
  // 2 bytes of algorithm, 8 of key id and 64 of signature make 74; the fixed offsets below rely on
  // this check.
  if (!sig || sig->size() != 74) return make_error("the signature line is malformed");
  std::string algorithm = sig->substr(0, 2);
  if (algorithm != "Ed" && algorithm != "ED") return make_error("unsupported signature algorithm");
  std::array<unsigned char, 8> sig_key_id{};
  std::memcpy(sig_key_id.data(), sig->data() + 2, 8);
  if (sig_key_id != key->id)
    return make_error("the signature was made with key " + key_id_hex(sig_key_id) + ", not with the trusted key " +
                      key_id_hex(key->id));
  const auto* sig_bytes = reinterpret_cast<const unsigned char*>(sig->data() + 10);

  bool ok = false;
  if (algorithm == "ED") {
    auto digest = blake2b512(data);
    if (!digest) return make_error("BLAKE2b-512 is not available");
    ok = ed25519_verify(*key, sig_bytes, *digest);
  } else {
    ok = ed25519_verify(*key, sig_bytes, data);
  }
  if (!ok) return make_error("the signature does not match the file");

  std::string trusted_comment = lines[2].substr(std::strlen("trusted comment: "));
  auto global = base64_decode(lines[3]);
  if (!global || global->size() != 64) return make_error("the global signature line is malformed");
  // The global signature covers the 64 raw signature bytes followed by the comment without its
  // prefix, which ties the comment to this one signature.
  std::string signed_comment = sig->substr(10, 64) + trusted_comment;
  if (!ed25519_verify(*key, reinterpret_cast<const unsigned char*>(global->data()), signed_comment))
    return make_error("the trusted comment's signature does not match");
  return {};
}

}  // namespace host
