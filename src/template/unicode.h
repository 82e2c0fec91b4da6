// Unicode case mapping and white space, as the manifest functions need them.
#pragma once

#include <string_view>

namespace quorvane::tmpl {

char32_t toUpperRune(char32_t r);
char32_t toLowerRune(char32_t r);
char32_t toTitleRune(char32_t r);
// White_Space: the ASCII spaces, U+0085, U+00A0, U+1680, U+2000-U+200A,
// U+2028, U+2029, U+202F, U+205F, U+3000.
bool isUnicodeSpace(char32_t r);
// A letter or a decimal digit in any script, as template names allow them.
// U+FFFD (what malformed UTF-8 decodes to) is neither.
bool isLetterOrDigit(char32_t r);
// Whether a rune is shown as itself in messages: graphic characters and the
// ASCII space, but no other spaces, controls or invisible format characters.
bool isPrintableRune(char32_t r);

// Whether a and b are equal when ASCII letters are compared without case, as
// HTML tag names, attribute names and URL schemes are.
inline bool equalFoldAscii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t k = 0; k < a.size(); ++k) {
    char x = a[k], y = b[k];
    if (x >= 'A' && x <= 'Z') x = char(x + 32);
    if (y >= 'A' && y <= 'Z') y = char(y + 32);
    if (x != y) return false;
  }
  return true;
}

}  // namespace quorvane::tmpl
