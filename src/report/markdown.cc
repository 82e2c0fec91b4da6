#include "report/markdown.h"

#include <algorithm>

#include "support/utf8.h"

namespace quorvane {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Calls `take` with each character of `text`: a line break ("\r\n", "\n" or
// "\r") as "\n", a control character other than the tab or a byte that is
// not well-formed UTF-8 as U+FFFD, anything else as its own bytes.
template <class Take>
void forEachCharacter(std::string_view text, Take take) {
  while (!text.empty()) {
    const unsigned char c = static_cast<unsigned char>(text.front());
    if (c == '\r' || c == '\n') {
      take(std::string_view("\n"));
      text.remove_prefix(c == '\r' && text.size() > 1 && text[1] == '\n' ? 2 : 1);
      continue;
    }
    if ((c < 0x20 && c != '\t') || c == 0x7F) {
      take(kReplacement);
      text.remove_prefix(1);
      continue;
    }
    std::size_t length = 0;
    const bool malformed = decodeRune(text, length) == kRuneError && length == 1;
    take(malformed ? kReplacement : text.substr(0, length));
    text.remove_prefix(length);
  }
}

std::size_t longestBacktickRun(std::string_view text) {
  std::size_t longest = 0;
  std::size_t run = 0;
  for (char c : text) {
    run = c == '`' ? run + 1 : 0;
    longest = std::max(longest, run);
  }
  return longest;
}

}  // namespace

std::string markdownText(std::string_view text) {
  static constexpr std::string_view kSpecial = "\\`*_[]<>&~|$";
  std::string out;
  out.reserve(text.size());
  forEachCharacter(text, [&](std::string_view character) {
    if (character == "\n") {
      out += "<br>";
      return;
    }
    if (character.size() == 1 && kSpecial.find(character.front()) != std::string_view::npos) out += '\\';
    out += character;
  });
  return out;
}

std::string markdownCode(std::string_view text, MarkdownPlace place) {
  if (text.empty()) return "";
  std::string inside;
  inside.reserve(text.size());
  forEachCharacter(text, [&](std::string_view character) {
    if (character == "\n") {
      inside += ' ';
    } else if (character == "|" && place == MarkdownPlace::tableCell) {
      inside += "\\|";
    } else {
      inside += character;
    }
  });
  // The reader strips one space inside each fence when both are there
  // (unless the span is all spaces), and a backtick beside a fence would
  // lengthen it.
  const bool allSpaces = inside.find_first_not_of(' ') == std::string::npos;
  const bool pad = !allSpaces && (inside.front() == '`' || inside.back() == '`' || inside.front() == ' ' ||
                                  inside.back() == ' ');
  const std::string fence(longestBacktickRun(inside) + 1, '`');
  std::string out = fence;
  if (pad) out += ' ';
  out += inside;
  if (pad) out += ' ';
  out += fence;
  return out;
}

std::string markdownFence(std::string_view text) {
  return std::string(std::max<std::size_t>(3, longestBacktickRun(text) + 1), '`');
}

std::string markdownVerbatim(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  forEachCharacter(text, [&](std::string_view character) { out += character; });
  return out;
}

}  // namespace quorvane
