#include "support/duration.h"

#include <gtest/gtest.h>

namespace quorvane {
namespace {

using std::chrono::nanoseconds;
using namespace std::chrono_literals;

TEST(ParseDuration, ReadsGoDurations) {
  const std::pair<std::string, nanoseconds> cases[] = {
      {"0", 0ns},
      {"0s", 0ns},
      {"90s", 90s},
      {"10m", 10min},
      {"1h30m", 90min},
      {"1h30m15s", 5415s},
      {"1.5h", 90min},
      {".5s", 500ms},
      {"1.s", 1s},
      {"250ms", 250ms},
      {"3us", 3us},
      {"3\xc2\xb5s", 3us},
      {"3\xce\xbcs", 3us},
      {"7ns", 7ns},
      {"+5m", 5min},
      {"-5m", -5min},
      {"1m1m", 2min},  // units may repeat, as Go allows
      {"0.000000001s", 1ns},
      {"2562047h", 2562047h},
      {"2562047h47m16.854775807s", nanoseconds::max()},
      {"-2562047h47m16.854775808s", nanoseconds::min()},
      {"-9223372036854775808ns", nanoseconds::min()},
      // Fractions are read as Go reads them, through a float64: nineteen
      // nines of a second are one second, not a nanosecond less.
      {"0.9999999999999999999s", 1s},
      {"10.99999999999999999995s", 11s},
      {"0.0000000000000000009h", 0ns},
  };
  for (const auto& [text, expected] : cases) {
    auto parsed = parseDuration(text);
    ASSERT_TRUE(parsed) << text << ": " << parsed.error().message;
    EXPECT_EQ(*parsed, expected) << text;
  }
}

TEST(ParseDuration, RejectsWhatGoRejects) {
  const std::pair<std::string, std::string> cases[] = {
      {"", "invalid duration \"\""},
      {"-", "invalid duration \"-\""},
      {"s", "invalid duration \"s\""},
      {".s", "invalid duration \".s\""},
      {"10", "missing unit in duration \"10\""},
      {"1h30", "missing unit in duration \"1h30\""},
      {"1d", "unknown unit \"d\" in duration \"1d\""},
      {"10 m", "unknown unit \" m\" in duration \"10 m\""},
      {"5M", "unknown unit \"M\" in duration \"5M\""},
      {"9223372037s", "invalid duration \"9223372037s\""},
      {"99999999999999999999ns", "invalid duration \"99999999999999999999ns\""},
      {"9223372036854775808ns", "invalid duration \"9223372036854775808ns\""},
      // A number up to 1<<63 is read before its unit is looked at, as Go does.
      {"9223372036854775808", "missing unit in duration \"9223372036854775808\""},
      {"1s9223372036854775808x", "unknown unit \"x\" in duration \"1s9223372036854775808x\""},
      {"9223372036854775809x", "invalid duration \"9223372036854775809x\""},
  };
  for (const auto& [text, error] : cases) {
    auto parsed = parseDuration(text);
    ASSERT_FALSE(parsed) << text;
    EXPECT_EQ(parsed.error().message, error);
  }
}

// The largest duration the reader accepts, as a configured limit (rounded up
// to milliseconds), lies beyond the clock's end from any moment: the
// deadline is then the clock's last moment, never a moment that wrapped into
// the past. Shorter limits are added as they are.
TEST(DeadlineAfter, SaturatesAtTheClocksEnd) {
  using std::chrono::milliseconds;
  using Clock = std::chrono::steady_clock;
  auto largest = parseConfiguredDuration("lockWait", "2562047h47m16.854775807s", "10m", "");
  ASSERT_TRUE(largest) << largest.error().message;
  const Clock::time_point now = Clock::now();
  const Clock::time_point max = Clock::time_point::max();
  const std::pair<milliseconds, Clock::time_point> cases[] = {
      {largest->limit, max},
      {milliseconds::max(), max},
      {milliseconds(0), now},
      {milliseconds(-5), now},
      {milliseconds(1500), now + milliseconds(1500)},
      {std::chrono::ceil<milliseconds>(24h * 365 * 100), now + 24h * 365 * 100},
  };
  for (const auto& [limit, deadline] : cases) {
    EXPECT_EQ(deadlineAfter(now, limit), deadline) << limit.count() << "ms";
  }
  // Whether 2562047h fits depends on how long the clock has run: either way
  // the deadline lies that far ahead or at the end.
  const Clock::time_point far = deadlineAfter(now, 2562047h);
  EXPECT_TRUE(far == max || far - now == 2562047h);
  EXPECT_GT(far, now + 24h * 365 * 100);
  // Right at the end of the clock, any limit is the end.
  EXPECT_EQ(deadlineAfter(max - 1ms, 5ms), max);
}

}  // namespace
}  // namespace quorvane
