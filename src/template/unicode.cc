/*
 * Maps case and classifies code points for the template engine. Case mapping and the letter and
 * printable tests settle ASCII by range checks and ask the C library's UTF-8 tables about the
 * rest; white space comes from a fixed list. If the locale can't be created, non-ASCII runes keep
 * their case and fail both tests.
 */
#include "template/unicode.h"

#include <clocale>
#include <cwctype>
#include <locale.h>

namespace quorvane::tmpl {
namespace {

// The C library's tables for the UTF-8 locale, independent of the process
// locale.
locale_t utf8Locale() {
  // Created once, on first use, with thread-safe initialization, and kept for the life of the
  // process. It may be null, so callers check it.
  static locale_t loc = [] {
    locale_t l = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
    return l;
  }();
  return loc;
}

}  // namespace

char32_t toUpperRune(char32_t r) {
  if (r < 0x80) return (r >= 'a' && r <= 'z') ? r - 32 : r;
  locale_t l = utf8Locale();
  return l ? char32_t(towupper_l(wint_t(r), l)) : r;
}

char32_t toLowerRune(char32_t r) {
  if (r < 0x80) return (r >= 'A' && r <= 'Z') ? r + 32 : r;
  locale_t l = utf8Locale();
  return l ? char32_t(towlower_l(wint_t(r), l)) : r;
}

char32_t toTitleRune(char32_t r) {
  // The digraphs have a title case distinct from their upper case.
  switch (r) {
    // All three forms map to the middle one: 0x01C6 gives 0x01C5, whereas upper case would be
    // 0x01C4.
    case 0x01C4: case 0x01C5: case 0x01C6: return 0x01C5;
    case 0x01C7: case 0x01C8: case 0x01C9: return 0x01C8;
    case 0x01CA: case 0x01CB: case 0x01CC: return 0x01CB;
    case 0x01F1: case 0x01F2: case 0x01F3: return 0x01F2;
    default: return toUpperRune(r);
  }
}

bool isUnicodeSpace(char32_t r) {
  switch (r) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

bool isLetterOrDigit(char32_t r) {
  if (r < 0x80) return (r >= 'a' && r <= 'z') || (r >= 'A' && r <= 'Z') || (r >= '0' && r <= '9');
  locale_t l = utf8Locale();
  return l && (iswalpha_l(wint_t(r), l) || iswdigit_l(wint_t(r), l));
}

bool isPrintableRune(char32_t r) {
  if (r < 0x80) return r >= 0x20 && r < 0x7F;
  // The ASCII space was already accepted above, so this rejects the remaining spaces, such as
  // 0xA0.
  if (isUnicodeSpace(r)) return false;
  // Format characters that the C library counts as graphic.
  if (r == 0xAD || (r >= 0x200B && r <= 0x200F) || (r >= 0x202A && r <= 0x202E) ||
      (r >= 0x2060 && r <= 0x206F) || r == 0xFEFF || (r >= 0xFFF9 && r <= 0xFFFB))
    return false;
  locale_t l = utf8Locale();
  return l && iswgraph_l(wint_t(r), l);
}

}  // namespace quorvane::tmpl
