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
  };
  for (const auto& [text, error] : cases) {
    auto parsed = parseDuration(text);
    ASSERT_FALSE(parsed) << text;
    EXPECT_EQ(parsed.error().message, error);
  }
}

// The largest duration a configuration accepts, from a clock that has run
// for a while, must not wrap around into the past.
TEST(DeadlineAfter, SaturatesAtTheClocksEnd) {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point now = Clock::now();
  const auto largest = parseDuration("2562047h").value();
  const Clock::time_point aYearOn(std::chrono::hours(24 * 365));
  EXPECT_EQ(deadlineAfter(aYearOn, largest), Clock::time_point::max());
  EXPECT_GT(deadlineAfter(now, largest), now + std::chrono::hours(2562000));
  EXPECT_EQ(deadlineAfter(now, nanoseconds::max()), Clock::time_point::max());
  EXPECT_EQ(deadlineAfter(Clock::time_point::max(), 1ns), Clock::time_point::max());
  EXPECT_EQ(deadlineAfter(now, 90s), now + 90s);
  EXPECT_EQ(deadlineAfter(now, 0s), now);
  EXPECT_EQ(deadlineAfter(now, -5s), now);
  const Clock::time_point late = Clock::time_point::max() - 10s;
  EXPECT_EQ(deadlineAfter(late, 9s), late + 9s);
}

}  // namespace
}  // namespace quorvane
