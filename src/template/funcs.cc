// The functions manifests may call.
#include "template/template.h"
#include "template/unicode.h"
#include "support/utf8.h"

namespace quorvane::tmpl {
namespace {

using Args = std::span<const std::string>;
using Out = std::expected<std::string, std::string>;

// decodeRune moves p past the rune it reads, which is what drives the loop. The result can differ
// in length from the input, so the reserved size is only a first estimate.
std::string mapRunes(std::string_view s, char32_t (*f)(char32_t)) {
  std::string out;
  out.reserve(s.size());
  for (size_t p = 0; p < s.size();) {
    size_t start = p;
    char32_t r = decodeRune(s, p);
    // The width tells a bad byte from a real U+FFFD in the text, which takes three bytes and goes
    // through f like other runes.
    if (r == kRuneError && p - start == 1) {
      // invalid bytes become U+FFFD, as a rune-wise mapping does
      appendRune(out, kRuneError);
      continue;
    }
    appendRune(out, f(r));
  }
  return out;
}

bool isSeparator(char32_t r) {
  if (r <= 0x7F) {
    if ((r >= '0' && r <= '9') || (r >= 'a' && r <= 'z') || (r >= 'A' && r <= 'Z') || r == '_') return false;
    return true;
  }
  // Of the non-ASCII runes only spaces separate words.
  return isUnicodeSpace(r);
}

std::string title(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  // Starting with a space makes the first rune count as the start of a word.
  char32_t prev = ' ';
  for (size_t p = 0; p < s.size();) {
    size_t start = p;
    char32_t r = decodeRune(s, p);
    if (r == kRuneError && p - start == 1)
      appendRune(out, kRuneError);  // invalid bytes become U+FFFD
    else if (isSeparator(prev))
      appendRune(out, toTitleRune(r));
    else
      out.append(s.substr(start, p - start));
    // The original rune is kept, not its title form. After an invalid byte this is U+FFFD, which
    // is no separator, so "\xffab" keeps its small a.
    prev = r;
  }
  return out;
}

// Makes at most n replacements, left to right, and never searches the inserted text again: "aaa"
// with "aa" to "b" gives "ba".
std::string replaceN(std::string_view s, std::string_view old, std::string_view repl, int n) {
  std::string out;
  size_t pos = 0;
  int done = 0;
  while (done < n) {
    size_t at;
    size_t adv = 0;
    if (old.empty()) {
      // an empty pattern matches before each rune and at the end
      if (pos > s.size()) break;
      at = pos;
      // From the second round on, one rune is copied before the next insertion, so "abc" with "-"
      // becomes "-a-b-c-" and an empty text gets a single insertion.
      if (done > 0) {
        if (pos >= s.size()) break;
        size_t q = pos;
        decodeRune(s, q);
        out.append(s.substr(pos, q - pos));
        at = pos = q;
      }
      out += repl;
      ++done;
      continue;
    }
    at = s.find(old, pos);
    if (at == std::string_view::npos) break;
    out.append(s.substr(pos, at - pos));
    out += repl;
    pos = at + old.size() + adv;
    ++done;
  }
  // Copies what follows the last match, including further matches once n is used up.
  if (pos < s.size()) out.append(s.substr(pos));
  return out;
}

}  // namespace

// The number beside each function is its argument count; the bodies index their arguments without
// checking, so it must cover the highest index used. A piped value arrives last, which is why the
// text to work on is the last argument. The table is built on the first call and lives until the
// program ends.
const FunctionTable& manifestFunctions() {
  static const FunctionTable table = {
      {"ToUpper", {1, [](Args a) -> Out { return mapRunes(a[0], toUpperRune); }}},
      {"ToLower", {1, [](Args a) -> Out { return mapRunes(a[0], toLowerRune); }}},
      {"Title", {1, [](Args a) -> Out { return title(a[0]); }}},
      {"TrimPrefix",
       {2, [](Args a) -> Out {
          std::string_view s = a[1];
          // Removes the prefix once at most, so "vv1" without "v" is "v1"; a text that lacks it
          // comes back unchanged.
          if (s.starts_with(a[0])) s.remove_prefix(a[0].size());
          return std::string(s);
        }}},
      {"TrimSuffix",
       {2, [](Args a) -> Out {
          std::string_view s = a[1];
          if (s.ends_with(a[0])) s.remove_suffix(a[0].size());
          return std::string(s);
        }}},
      {"Replace", {3, [](Args a) -> Out { return replaceN(a[2], a[0], a[1], 1000); }}},
  };
  return table;
}

}  // namespace quorvane::tmpl
