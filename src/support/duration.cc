#include "support/duration.h"

#include <array>
#include <cstdint>
#include <limits>
#include <string>
#include <utility>

namespace quorvane {
namespace {

constexpr std::int64_t kNanosecond = 1;
constexpr std::int64_t kMicrosecond = 1000 * kNanosecond;
constexpr std::int64_t kMillisecond = 1000 * kMicrosecond;
constexpr std::int64_t kSecond = 1000 * kMillisecond;
constexpr std::int64_t kMinute = 60 * kSecond;
constexpr std::int64_t kHour = 60 * kMinute;
// The largest fraction's digits, as a number: 1<<63.
constexpr std::uint64_t kMaxFraction = std::uint64_t{1} << 63;

// The lookup in parseDuration takes a size of 0 to mean that no name matched, so each unit here
// needs a non-zero size.
constexpr std::array<std::pair<std::string_view, std::int64_t>, 8> kUnits{{
    {"ns", kNanosecond},
    {"us", kMicrosecond},
    {"\xc2\xb5s", kMicrosecond},  // U+00B5 micro sign
    {"\xce\xbcs", kMicrosecond},  // U+03BC Greek small letter mu
    {"ms", kMillisecond},
    {"s", kSecond},
    {"m", kMinute},
    {"h", kHour},
}};

bool isDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

Result<std::chrono::nanoseconds> parseDuration(std::string_view text) {
  // Built step by step: g++ 12 takes "\"" + std::string(text) for an
  // overlapping copy (-Wrestrict) in optimised builds.
  std::string quoted(1, '"');
  quoted.append(text);
  quoted.push_back('"');
  auto invalid = [&] { return fail("invalid duration " + quoted); };
  std::string_view rest = text;
  bool negative = false;
  if (!rest.empty() && (rest.front() == '-' || rest.front() == '+')) {
    negative = rest.front() == '-';
    rest.remove_prefix(1);
  }
  if (rest == "0") return std::chrono::nanoseconds(0);
  if (rest.empty()) return invalid();

  // Sums in 128 bits so that an overflow is seen rather than wrapped. As in
  // Go, a sum may reach 1<<63 (the least duration, negated), and each number
  // may too before its unit is read (an unknown unit is named even then).
  constexpr __int128 kLimit = static_cast<__int128>(1) << 63;
  __int128 total = 0;
  while (!rest.empty()) {
    // The number: digits, optionally "." and more digits, at least one in all.
    __int128 whole = 0;
    std::size_t i = 0;
    bool anyDigit = false;
    for (; i < rest.size() && isDigit(rest[i]); ++i) {
      whole = whole * 10 + (rest[i] - '0');
      if (whole > kLimit) return invalid();
      anyDigit = true;
    }
    // The fraction's digits count while they fit in 63 bits, as Go's do;
    // later digits are read and change nothing.
    std::uint64_t fraction = 0;
    double scale = 1;
    if (i < rest.size() && rest[i] == '.') {
      bool full = false;
      for (++i; i < rest.size() && isDigit(rest[i]); ++i) {
        anyDigit = true;
        if (full) continue;
        const std::uint64_t next = fraction * 10 + static_cast<std::uint64_t>(rest[i] - '0');
        if (fraction > (kMaxFraction - 1) / 10 || next > kMaxFraction) {
          full = true;
          continue;
        }
        fraction = next;
        scale *= 10;
      }
    }
    if (!anyDigit) return invalid();
    rest.remove_prefix(i);

    std::size_t unitLength = 0;
    while (unitLength < rest.size() && rest[unitLength] != '.' && !isDigit(rest[unitLength])) {
      ++unitLength;
    }
    if (unitLength == 0) return fail("missing unit in duration " + quoted);
    std::string_view unitText = rest.substr(0, unitLength);
    rest.remove_prefix(unitLength);
    std::int64_t unit = 0;
    for (const auto& [name, size] : kUnits) {
      if (name == unitText) unit = size;
    }
    if (unit == 0) {
      return fail("unknown unit \"" + std::string(unitText) + "\" in duration " + quoted);
    }
    total += whole * unit;
    // The fraction through a float64, as Go computes it: exact to the
    // nanosecond for any fraction of an hour, and rounded as Go rounds
    // ("0.9999999999999999999s" is one second).
    if (fraction > 0) {
      const double part = static_cast<double>(fraction) * (static_cast<double>(unit) / scale);
      total += static_cast<std::int64_t>(part);
    }
    if (total > kLimit) return invalid();
  }
  if (negative) return std::chrono::nanoseconds(static_cast<std::int64_t>(-total));
  if (total == kLimit) return invalid();
  return std::chrono::nanoseconds(static_cast<std::int64_t>(total));
}

Result<ConfiguredDuration> parseConfiguredDuration(std::string_view key, std::string_view configured,
                                                   std::string_view fallback, std::string_view examples) {
  std::string text = configured.empty() || configured == "<no value>" ? std::string(fallback)
                                                                       : std::string(configured);
  // Quotes the text actually read, so a bad fallback is shown as itself and not as the empty
  // setting.
  auto invalid = [&](const std::string& why) {
    return fail("Invalid " + std::string(key) + " \"" + text + "\": " + why + "; write it as " +
                std::string(examples));
  };
  auto duration = parseDuration(text);
  if (!duration) return invalid(duration.error().message);
  if (duration->count() < 0) return invalid("it must not be negative");
  // Rounding up keeps a short non-zero limit from turning into zero: "1ns" gives 1 ms.
  return ConfiguredDuration{std::chrono::ceil<std::chrono::milliseconds>(*duration), std::move(text)};
}

std::chrono::steady_clock::time_point deadlineAfter(std::chrono::steady_clock::time_point now,
                                                    std::chrono::milliseconds limit) {
  using std::chrono::steady_clock;
  if (limit <= std::chrono::milliseconds::zero()) return now;
  // Compared in milliseconds: converting a limit near the maximum to the
  // clock's nanoseconds would itself overflow. The room left is rounded
  // down, so a limit within it fits.
  const auto room =
      std::chrono::floor<std::chrono::milliseconds>(steady_clock::time_point::max() - now);
  if (limit >= room) return steady_clock::time_point::max();
  return now + limit;
}

}  // namespace quorvane
