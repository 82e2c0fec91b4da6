#include "support/numbers.h"

#include <charconv>

namespace quorvane {

std::optional<int> parseSmallNumber(std::string_view text, int maximum) {
  // from_chars would take a leading "-"; only digits are a number here.
  if (text.empty() || text.front() < '0' || text.front() > '9') return std::nullopt;
  int value = 0;
  const char* end = text.data() + text.size();
  auto [stop, error] = std::from_chars(text.data(), end, value);
  if (error != std::errc() || stop != end || value > maximum) return std::nullopt;
  return value;
}

}  // namespace quorvane
