// Unicode case mapping and white space, as the manifest functions need them.
#pragma once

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

}  // namespace quorvane::tmpl
