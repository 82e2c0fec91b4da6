// Durations written as text, such as "90s", "10m" or "1h30m".
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "support/error.h"

namespace quorvane {

// Reads a duration the way Go's time.ParseDuration does: an optional sign,
// then one or more decimal numbers (a fraction allowed: "1.5h") each followed
// by a unit, "h", "m", "s", "ms", "us" (or "µs") or "ns"; "0" alone needs no
// unit; a fraction is rounded as Go's float64 arithmetic rounds it, and the
// least duration, -2562047h47m16.854775808s, is accepted too. Errors:
// `invalid duration "TEXT"` (also beyond about 292 years), `missing unit in
// duration "TEXT"`, `unknown unit "UNIT" in duration "TEXT"`.
[[nodiscard]] Result<std::chrono::nanoseconds> parseDuration(std::string_view text);

// A duration of the configuration, rounded up to whole milliseconds, with
// the text it was read from (for messages).
struct ConfiguredDuration {
  std::chrono::milliseconds limit{0};
  std::string text;
};

// Reads the configuration key `key`'s value `configured` with parseDuration;
// empty text or "<no value>" means `fallback`. Errors: `Invalid KEY "TEXT":
// WHY; write it as EXAMPLES` for a text that is not a duration (WHY:
// parseDuration's error) or a negative one (WHY: "it must not be negative").
[[nodiscard]] Result<ConfiguredDuration> parseConfiguredDuration(std::string_view key,
                                                                 std::string_view configured,
                                                                 std::string_view fallback,
                                                                 std::string_view examples);

// The moment `limit` after `now`, saturating at the clock's last moment: a
// configured limit may be as long as about 292 years, and `now + limit`
// would wrap into the past (a wait that ends at once). A limit of zero or
// less is `now`.
std::chrono::steady_clock::time_point deadlineAfter(std::chrono::steady_clock::time_point now,
                                                    std::chrono::milliseconds limit);

}  // namespace quorvane
