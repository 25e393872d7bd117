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
