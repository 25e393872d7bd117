// Small text helpers shared by the framework: UTF-8, percent decoding, Base64, error texts.
#include "host/text.hpp"

#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace host {

namespace {

// The length of the well-formed UTF-8 sequence at the front of `s`, or 0.
std::size_t utf8_sequence(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  // The first byte is read without a size check, so `s` must not be empty; the callers loop only
  // while text remains.
  unsigned char c = p[0];
  if (c < 0x80) return 1;
  std::size_t len;
  std::uint32_t cp;
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2, cp = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3, cp = c & 0x0F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4, cp = c & 0x07;
  } else {
    return 0;  // continuation byte, overlong lead (C0, C1) or beyond F4
  }
  if (len > s.size()) return 0;
  for (std::size_t k = 1; k < len; ++k) {
    if ((p[k] & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (p[k] & 0x3F);
  }
  // A value that fits a shorter sequence is refused: E0 80 AF would decode to 0x2F, which is below
  // 0x800.
  if ((len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000)) return 0;  // overlong
  if (cp >= 0xD800 && cp <= 0xDFFF) return 0;                             // surrogate
  if (cp > 0x10FFFF) return 0;
  return len;
}

// The code point of the sequence at the front of `s` (well-formed UTF-8) and its length.
char32_t decode_front(std::string_view s, std::size_t& len) {
  len = utf8_sequence(s);
  if (len == 0) {
    // A malformed byte counts as one step, so the scanning loops always advance. U+FFFD is not
    // white space, so such a byte stays part of the text around it.
    len = 1;
    return 0xFFFD;
  }
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  if (len == 1) return p[0];
  // The shift keeps just the lead byte's payload bits: the mask is 0x1F for two bytes, 0x0F for
  // three and 0x07 for four.
  char32_t cp = p[0] & (0xFF >> (len + 1));
  for (std::size_t k = 1; k < len; ++k) cp = (cp << 6) | (p[k] & 0x3F);
  return cp;
}

}  // namespace

int hex_digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

std::vector<std::string_view> split_white_space(std::string_view text) {
  std::vector<std::string_view> pieces;
  // npos means that no piece is open. Runs of white space therefore yield no empty pieces, and
  // blank text yields an empty list.
  std::size_t start = std::string_view::npos;
  for (std::size_t i = 0; i < text.size();) {
    std::size_t len;
    bool blank = is_white_space(decode_front(text.substr(i), len));
    if (blank && start != std::string_view::npos) {
      pieces.push_back(text.substr(start, i - start));
      start = std::string_view::npos;
    } else if (!blank && start == std::string_view::npos) {
      start = i;
    }
    i += len;
  }
  if (start != std::string_view::npos) pieces.push_back(text.substr(start));
  return pieces;
}

std::string_view trim_white_space(std::string_view text) {
  // These starting values stand for "nothing found yet"; if they survive the scan, first >= end
  // holds and the result is empty.
  std::size_t first = text.size(), end = 0;
  for (std::size_t i = 0; i < text.size();) {
    std::size_t len;
    if (!is_white_space(decode_front(text.substr(i), len))) {
      if (first == text.size()) first = i;
      end = i + len;
    }
    i += len;
  }
  return first >= end ? std::string_view() : text.substr(first, end - first);
}

bool is_valid_utf8(std::string_view bytes) {
  while (!bytes.empty()) {
    std::size_t len = utf8_sequence(bytes);
    if (len == 0) return false;
    bytes.remove_prefix(len);
  }
  return true;
}

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  while (!bytes.empty()) {
    std::size_t len = utf8_sequence(bytes);
    if (len == 0) {
      // Each bad byte gets its own U+FFFD, so a three-byte sequence cut after two bytes gives two
      // of them.
      out += "\xEF\xBF\xBD";
      len = 1;
    } else {
      out.append(bytes.substr(0, len));
    }
    bytes.remove_prefix(len);
  }
  return out;
}

std::string path_token(std::string_view path) {
  if (is_valid_utf8(path)) return std::string(path);
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out(kPathTokenPrefix);
  while (!path.empty()) {
    std::size_t len = utf8_sequence(path);
    // Once the prefix is used, a literal '%' must be escaped too, or percent_decode could read it
    // as an escape. After the prefix, the bytes 'a', '%', FF become "a%25%FF".
    if (len == 0 || path.front() == '%') {
      const auto c = static_cast<unsigned char>(path.front());
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
      len = 1;
    } else {
      out.append(path.substr(0, len));
    }
    path.remove_prefix(len);
  }
  return out;
}

std::optional<std::string> path_from_token(std::string_view text) {
  if (text.substr(0, kPathTokenPrefix.size()) != kPathTokenPrefix) return std::string(text);
  std::string path = percent_decode(text.substr(kPathTokenPrefix.size()));
  // "%00" could put a NUL into the path, where a C string would end early.
  if (path.empty() || path.find('\0') != std::string::npos) return std::nullopt;
  return path;
}

std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Both digits must be present and valid; otherwise the '%' stays as it is, so "50%" and "%zz"
    // pass unchanged. A '+' is not turned into a space.
    if (text[i] == '%' && i + 2 < text.size()) {
      int hi = hex_digit_value(text[i + 1]), lo = hex_digit_value(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(text[i]);
  }
  return out;
}

std::optional<std::string> base64_decode(std::string_view in) {
  auto value = [](unsigned char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  std::string clean;
  clean.reserve(in.size());
  for (char c : in)
    if (!std::isspace(static_cast<unsigned char>(c))) clean.push_back(c);
  // Padding is optional: "QQ==" and "QQ" both give "A". The loop stops at a length of 4n+1, which
  // is refused below.
  while (!clean.empty() && clean.back() == '=' && clean.size() % 4 != 1) {
    clean.pop_back();
    if (clean.size() % 4 == 0) return std::nullopt;  // too much padding
  }
  // One leftover character carries only 6 bits, too few for a byte.
  if (clean.size() % 4 == 1) return std::nullopt;
  std::string out;
  out.reserve(clean.size() * 3 / 4);
  std::uint32_t acc = 0;
  int bits = 0;
  for (char c : clean) {
    int v = value(static_cast<unsigned char>(c));
    if (v < 0) return std::nullopt;
    // Old bits may shift out of the top of `acc`; just the lowest `bits` bits are still needed,
    // and unsigned overflow is well defined.
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xFF));
    }
  }
  return out;
}

std::optional<std::string> environment_text(const char* name) {
  const char* v = std::getenv(name);
  // An unset variable and one that is not UTF-8 look the same to the caller; one that is set but
  // empty gives an empty string.
  if (v == nullptr || !is_valid_utf8(v)) return std::nullopt;
  return std::string(v);
}

std::string os_error(int err) {
  char buf[256];
  // The GNU form of strerror_r returns the text's address, which need not be `buf`, so the
  // returned pointer is the one to read.
  const char* text = strerror_r(err, buf, sizeof buf);
  return std::string(text) + " (os error " + std::to_string(err) + ")";
}

std::u16string utf8_to_utf16(std::string_view s) {
  std::u16string out;
  for (std::size_t i = 0; i < s.size();) {
    auto b = static_cast<unsigned char>(s[i]);
    // The lead byte alone picks the length and continuation bytes are not checked, so the input
    // should be well-formed UTF-8.
    std::size_t len = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : 4;
    if (i + len > s.size()) len = 1;  // a cut-off sequence: its first byte alone
    char32_t c = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
    for (std::size_t k = 1; k < len; ++k) c = (c << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    i += len;
    if (c >= 0x10000) {
      // A surrogate pair carries 20 bits, 10 in each half: U+1F600 leaves 0xF600, which gives D83D
      // and DE00.
      c -= 0x10000;
      out += static_cast<char16_t>(0xD800 + (c >> 10));
      out += static_cast<char16_t>(0xDC00 + (c & 0x3FF));
    } else {
      out += static_cast<char16_t>(c);
    }
  }
  return out;
}

std::string utf16_to_utf8(std::u16string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    char32_t c = s[i];
    // A high surrogate joins only with a low one right after it, and ++i consumes that unit. A
    // lone surrogate takes the three-byte branch: D800 becomes ED A0 80, which is_valid_utf8
    // refuses.
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < s.size() && s[i + 1] >= 0xDC00 && s[i + 1] <= 0xDFFF)
      c = 0x10000 + ((c - 0xD800) << 10) + (s[++i] - 0xDC00);
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c < 0x800) {
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      out += static_cast<char>(0xE0 | (c >> 12));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (c >> 18));
      out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

std::string trim_ascii(std::string_view text) {
  const auto first = text.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) return {};
  // A character outside the set exists at this point, so find_last_not_of cannot return npos.
  return std::string(text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1));
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  // Bytes outside A to Z stay as they are, so UTF-8 sequences remain intact.
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::string base64_encode(const std::uint8_t* data, std::size_t size) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((size + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= size; i += 3) {
    const std::uint32_t v = (std::uint32_t{data[i]} << 16) | (std::uint32_t{data[i + 1]} << 8) | data[i + 2];
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  // One byte left gives two characters and "==", two give three and "=": "A" becomes "QQ==".
  if (i < size) {
    std::uint32_t v = std::uint32_t{data[i]} << 16;
    if (i + 1 < size) v |= std::uint32_t{data[i + 1]} << 8;
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += i + 1 < size ? kAlphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

std::string base64_encode(std::string_view bytes) {
  return base64_encode(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
}

std::optional<std::uint64_t> parse_decimal(std::string_view text, std::uint64_t max) {
  // One leading '+' is accepted, but a '+' alone is refused as empty.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    auto digit = static_cast<std::uint64_t>(c - '0');
    // Tests value * 10 + digit > max without overflowing, and digit > max comes first so that max
    // - digit cannot wrap. With max 255 and value 25, the digit 5 passes as 250 / 10 is 25, while
    // 6 fails as 249 / 10 is 24.
    if (digit > max || value > (max - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

}  // namespace host
