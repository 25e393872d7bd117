#include "host/text.hpp"

#include <gtest/gtest.h>

TEST(ParseDecimal, SignDigitsAndTheUpperBound) {
  struct Case {
    const char* text;
    std::uint64_t max;
    std::optional<std::uint64_t> want;
  };
  const Case cases[] = {
      {"47835", 65535, 47835},
      {"+47835", 65535, 47835},
      {"0047835", 65535, 47835},
      {"65535", 65535, 65535},
      {"65536", 65535, std::nullopt},
      {"99999999999999999999", 65535, std::nullopt},
      {"18446744073709551615", UINT64_MAX, UINT64_MAX},
      {"18446744073709551616", UINT64_MAX, std::nullopt},
      {"7", 5, std::nullopt},  // a single digit above a small bound
      {"", UINT64_MAX, std::nullopt},
      {"+", UINT64_MAX, std::nullopt},
      {"++1", UINT64_MAX, std::nullopt},
      {"-1", UINT64_MAX, std::nullopt},
      {" 1", UINT64_MAX, std::nullopt},
      {"1 ", UINT64_MAX, std::nullopt},
      {"0x10", UINT64_MAX, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(host::parse_decimal(c.text, c.max), c.want) << c.text;
}

// The engines' names, extensions and header fields: only ASCII letters change case, so a UTF-8 name
// keeps its bytes; only the white space of JSON and XML is trimmed, never a no-break space.
TEST(AsciiText, LowerCaseAndTrimLeaveOtherBytesAsTheyAre) {
  EXPECT_EQ(host::ascii_lower("Track 01.FLAC"), "track 01.flac");
  EXPECT_EQ(host::ascii_lower("\xC3\x89T\xC3\x89.MP3"), "\xC3\x89t\xC3\x89.mp3");  // "ÉTÉ" keeps its É
  EXPECT_EQ(host::ascii_lower(""), "");
  struct Case {
    const char* text;
    const char* want;
  };
  const Case cases[] = {
      {"  Road trip\t\r\n", "Road trip"},
      {"\n\t ", ""},
      {"", ""},
      {"a  b", "a  b"},
      {"\xC2\xA0name\xC2\xA0", "\xC2\xA0name\xC2\xA0"},  // U+00A0 stays
      {"\vname\f", "\vname\f"},
  };
  for (const auto& c : cases) EXPECT_EQ(host::trim_ascii(c.text), c.want) << c.text;
  EXPECT_EQ(host::base64_encode(std::string_view("hello")), "aGVsbG8=");
}
