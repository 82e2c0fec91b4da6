// Feeds arbitrary text to the duration readers and arbitrary moments and
// limits to deadlineAfter. parseDuration must accept exactly what Go's
// time.ParseDuration accepts, with the same value and the same kind of
// error; parseConfiguredDuration must accept what Go accepts unless it is
// negative, rounded up to milliseconds; a deadline never lies before its
// moment, and is the moment plus the limit unless that passes the clock's
// end.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "check.h"
#include "support/duration.h"

namespace {

// Go's time.ParseDuration, step by step as Go writes it (the sign, the "0"
// alone, then [0-9]*(\.[0-9]*)? and a unit, again and again), with its
// float64 reading of fractions. The one departure: Go's uint64 sum may wrap
// ("-9223372036854775808ns9223372036854775808ns" reads as 0) where the sum
// here does not, and is refused as any other overflow.
struct GoVerdict {
  std::optional<std::int64_t> nanoseconds;
  std::string error;  // Go's text without its "time: " prefix, the input unquoted
};

GoVerdict goParseDuration(std::string_view original) {
  const std::string quoted = "\"" + std::string(original) + "\"";
  const GoVerdict invalid{std::nullopt, "invalid duration " + quoted};
  constexpr unsigned __int128 kTwo63 = static_cast<unsigned __int128>(1) << 63;
  std::string_view s = original;
  bool negative = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s == "0") return {0, ""};
  if (s.empty()) return invalid;
  unsigned __int128 total = 0;
  while (!s.empty()) {
    if (!(s[0] == '.' || (s[0] >= '0' && s[0] <= '9'))) return invalid;
    // leadingInt: at most 1<<63.
    std::uint64_t whole = 0;
    std::size_t i = 0;
    for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
      if (whole > (std::uint64_t{1} << 63) / 10) return invalid;
      whole = whole * 10 + static_cast<std::uint64_t>(s[i] - '0');
      if (whole > (std::uint64_t{1} << 63)) return invalid;
    }
    const bool pre = i > 0;
    s.remove_prefix(i);
    // leadingFraction: stops gaining precision where Go's does.
    std::uint64_t fraction = 0;
    double scale = 1;
    bool post = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      bool overflow = false;
      std::size_t j = 0;
      for (; j < s.size() && s[j] >= '0' && s[j] <= '9'; ++j) {
        if (overflow) continue;
        if (fraction > ((std::uint64_t{1} << 63) - 1) / 10) {
          overflow = true;
          continue;
        }
        std::uint64_t next = fraction * 10 + static_cast<std::uint64_t>(s[j] - '0');
        if (next > (std::uint64_t{1} << 63)) {
          overflow = true;
          continue;
        }
        fraction = next;
        scale *= 10;
      }
      post = j > 0;
      s.remove_prefix(j);
    }
    if (!pre && !post) return invalid;
    std::size_t unitLength = 0;
    while (unitLength < s.size() && s[unitLength] != '.' && !(s[unitLength] >= '0' && s[unitLength] <= '9')) {
      ++unitLength;
    }
    if (unitLength == 0) return {std::nullopt, "missing unit in duration " + quoted};
    const std::string_view unitText = s.substr(0, unitLength);
    s.remove_prefix(unitLength);
    std::uint64_t unit = 0;
    if (unitText == "ns") unit = 1;
    if (unitText == "us" || unitText == "\xc2\xb5s" || unitText == "\xce\xbcs") unit = 1'000;
    if (unitText == "ms") unit = 1'000'000;
    if (unitText == "s") unit = 1'000'000'000;
    if (unitText == "m") unit = 60'000'000'000;
    if (unitText == "h") unit = 3'600'000'000'000;
    if (unit == 0) {
      return {std::nullopt, "unknown unit \"" + std::string(unitText) + "\" in duration " + quoted};
    }
    if (whole > (std::uint64_t{1} << 63) / unit) return invalid;
    unsigned __int128 value = static_cast<unsigned __int128>(whole) * unit;
    if (fraction > 0) {
      const double part = static_cast<double>(fraction) * (static_cast<double>(unit) / scale);
      value += static_cast<std::uint64_t>(part);
      if (value > kTwo63) return invalid;
    }
    total += value;
    if (total > kTwo63) return invalid;
  }
  if (negative) return {static_cast<std::int64_t>(-static_cast<__int128>(total)), ""};
  if (total > kTwo63 - 1) return invalid;
  return {static_cast<std::int64_t>(total), ""};
}

template <class T>
T takeFromEnd(std::string_view& data) {
  T value{};
  if (data.size() < sizeof value) return value;
  std::memcpy(&value, data.data() + data.size() - sizeof value, sizeof value);
  data.remove_suffix(sizeof value);
  return value;
}

void checkDeadline(std::chrono::steady_clock::time_point now, std::chrono::milliseconds limit) {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point deadline = quorvane::deadlineAfter(now, limit);
  FUZZ_CHECK(deadline >= now);
  if (limit.count() <= 0) {
    FUZZ_CHECK(deadline == now);
    return;
  }
  // The sum, exact in 128 bits, against the clock's end.
  const __int128 wanted = static_cast<__int128>(now.time_since_epoch().count()) +
                          static_cast<__int128>(limit.count()) * 1'000'000;
  const __int128 end = Clock::time_point::max().time_since_epoch().count();
  if (deadline == Clock::time_point::max()) {
    // Saturated: the limit reaches the end, or comes within the millisecond
    // that deadlineAfter rounds the room left down by.
    FUZZ_CHECK(wanted >= end - 1'000'000);
  } else {
    FUZZ_CHECK(static_cast<__int128>(deadline.time_since_epoch().count()) == wanted);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  const GoVerdict go = goParseDuration(text);
  auto parsed = quorvane::parseDuration(text);
  FUZZ_CHECK(parsed.has_value() == go.nanoseconds.has_value());
  if (parsed) {
    FUZZ_CHECK(parsed->count() == *go.nanoseconds);
  } else {
    FUZZ_CHECK(parsed.error().message == go.error);
  }

  auto configured = quorvane::parseConfiguredDuration("waitTimeout", text, "5m", "\"5m\" or \"1h30m\"");
  if (text.empty() || text == "<no value>") {
    FUZZ_CHECK(configured && configured->limit == std::chrono::minutes(5) && configured->text == "5m");
  } else if (!go.nanoseconds) {
    FUZZ_CHECK(!configured && configured.error().message == "Invalid waitTimeout \"" + std::string(text) +
                                                              "\": " + go.error +
                                                              "; write it as \"5m\" or \"1h30m\"");
  } else if (*go.nanoseconds < 0) {
    FUZZ_CHECK(!configured && configured.error().message == "Invalid waitTimeout \"" + std::string(text) +
                                                              "\": it must not be negative" +
                                                              "; write it as \"5m\" or \"1h30m\"");
  } else {
    FUZZ_CHECK(configured && configured->text == text);
    // Rounded up: never shorter than asked, and less than a millisecond more.
    const __int128 ns = *go.nanoseconds;
    const __int128 ms = configured->limit.count();
    FUZZ_CHECK(ms * 1'000'000 >= ns && ms * 1'000'000 - ns < 1'000'000);
  }

  // A moment the steady clock can give (from its start to its end) and any
  // limit, both from the input's last bytes; then the configured limit from
  // that moment.
  std::string_view rest = text;
  const auto limit = std::chrono::milliseconds(takeFromEnd<std::int64_t>(rest));
  std::int64_t ticks = takeFromEnd<std::int64_t>(rest);
  if (ticks < 0) ticks = ticks == INT64_MIN ? 0 : -ticks;
  const std::chrono::steady_clock::time_point now{std::chrono::nanoseconds(ticks)};
  checkDeadline(now, limit);
  if (configured) checkDeadline(now, configured->limit);
  return 0;
}
