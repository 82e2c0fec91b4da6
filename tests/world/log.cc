/*
 * Splits captured log text into messages, using the fixed-width timestamp at the start of a line
 * to tell a new message from a continuation.
 */
#include "world/log.h"

#include <cctype>

namespace quorvane::testing {

bool hasLogTimestamp(std::string_view line) {
  static constexpr std::string_view shape = "dddd/dd/dd dd:dd:dd ";
  if (line.size() < shape.size()) return false;
  for (std::size_t i = 0; i < shape.size(); ++i) {
    bool digit = std::isdigit(static_cast<unsigned char>(line[i])) != 0;
    // A 'd' accepts any digit, and other characters must match exactly. Only the form counts:
    // "9999/99/99 99:99:99 " passes.
    if (shape[i] == 'd' ? !digit : line[i] != shape[i]) return false;
  }
  return true;
}

std::vector<std::string> logMessagesOf(std::string_view text) {
  std::vector<std::string> messages;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string_view line(text.data() + start, end - start);
    if (hasLogTimestamp(line)) {
      // 20 is the length of the timestamp's shape, final space included.
      messages.emplace_back(line.substr(20));
    } else if (!messages.empty()) {
      messages.back() += "\n";
      messages.back() += line;
    } else {
      messages.emplace_back(line);
    }
    start = end + 1;
  }
  return messages;
}

}  // namespace quorvane::testing
