// Percent-encoding of one address component, as the page's file-address helper writes it: letters,
// digits and -_.!~*'() stay, every other byte (the slashes of a path too) becomes %XX.
// Header-only and free of test-framework code, so the benchmarks use it as well.
#pragma once

#include <cctype>
#include <cstring>
#include <string>

namespace test_support {

inline std::string encode_uri_component(const std::string& s) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || std::strchr("-_.!~*'()", c)) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    }
  }
  return out;
}

}  // namespace test_support
