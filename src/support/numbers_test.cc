/*
 * Feeds a table of texts to parseSmallNumber and compares each result with the expected number, or
 * with nothing for a refused text.
 */
#include "support/numbers.h"

#include <gtest/gtest.h>

#include <string>

namespace quorvane {
namespace {

TEST(ParseSmallNumber, TakesDigitsOnlyUpToTheMaximum) {
  struct Case {
    std::string text;
    int maximum;
    std::optional<int> expected;
  };
  // The maximum itself is accepted: 65535 passes against 65535, while 65536 gives nothing.
  const Case cases[] = {
      {"0", 65535, 0},
      {"6379", 65535, 6379},
      {"65535", 65535, 65535},
      {"000000000000443", 65535, 443},  // leading zeros, more than an int's digits
      {"65536", 65535, std::nullopt},
      {"99999999999999999999", 65535, std::nullopt},  // beyond int: not wrapped
      {"2147483647", 2147483647, 2147483647},
      {"", 10, std::nullopt},
      {"-1", 10, std::nullopt},
      {"+1", 10, std::nullopt},
      {" 1", 10, std::nullopt},
      {"1 ", 10, std::nullopt},
      {"1a", 10, std::nullopt},
      {"0x1", 10, std::nullopt},
      {"1.0", 10, std::nullopt},
      {"\xd9\xa1", 10, std::nullopt},  // a non-ASCII digit
  };
  for (const Case& c : cases) {
    // The quotes in the failure message make an empty text or a stray space, as in "1 ", visible.
    EXPECT_EQ(parseSmallNumber(c.text, c.maximum), c.expected) << '"' << c.text << '"';
  }
}

}  // namespace
}  // namespace quorvane
