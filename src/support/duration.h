// Durations written as text, such as "90s", "10m" or "1h30m".
#pragma once

#include <chrono>
#include <string_view>

#include "support/error.h"

namespace quorvane {

// Reads a duration the way Go's time.ParseDuration does: an optional sign,
// then one or more decimal numbers (a fraction allowed: "1.5h") each followed
// by a unit, "h", "m", "s", "ms", "us" (or "µs") or "ns"; "0" alone needs no
// unit. Errors: `invalid duration "TEXT"` (also beyond about 292 years),
// `missing unit in duration "TEXT"`, `unknown unit "UNIT" in duration "TEXT"`.
[[nodiscard]] Result<std::chrono::nanoseconds> parseDuration(std::string_view text);

}  // namespace quorvane
