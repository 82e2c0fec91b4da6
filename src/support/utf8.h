// UTF-8 helpers with Go's conventions: a malformed byte decodes as U+FFFD
// and consumes one byte. The template engine, the JSON writer and the
// Markdown of the summary read text through them alike.
#pragma once

#include <string>
#include <string_view>

namespace quorvane {

constexpr char32_t kRuneError = 0xFFFD;

// Decodes the rune at `s[pos]` and advances `pos` past it.
inline char32_t decodeRune(std::string_view s, size_t& pos) {
  unsigned char c = static_cast<unsigned char>(s[pos]);
  if (c < 0x80) {
    ++pos;
    return c;
  }
  int n = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 0;
  if (n == 0 || c > 0xF4 || pos + size_t(n) > s.size()) {
    ++pos;
    return kRuneError;
  }
  char32_t r = c & (0x7F >> n);
  for (int k = 1; k < n; ++k) {
    unsigned char cc = static_cast<unsigned char>(s[pos + size_t(k)]);
    if ((cc & 0xC0) != 0x80) {
      ++pos;
      return kRuneError;
    }
    r = (r << 6) | (cc & 0x3F);
  }
  static constexpr char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  if (r < kMin[n] || r > 0x10FFFF || (r >= 0xD800 && r < 0xE000)) {
    ++pos;
    return kRuneError;
  }
  pos += size_t(n);
  return r;
}

// Appends the UTF-8 form of `r`; invalid runes become U+FFFD.
inline void appendRune(std::string& out, char32_t r) {
  if (r > 0x10FFFF || (r >= 0xD800 && r < 0xE000)) r = kRuneError;
  if (r < 0x80) {
    out += char(r);
  } else if (r < 0x800) {
    out += char(0xC0 | (r >> 6));
    out += char(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    out += char(0xE0 | (r >> 12));
    out += char(0x80 | ((r >> 6) & 0x3F));
    out += char(0x80 | (r & 0x3F));
  } else {
    out += char(0xF0 | (r >> 18));
    out += char(0x80 | ((r >> 12) & 0x3F));
    out += char(0x80 | ((r >> 6) & 0x3F));
    out += char(0x80 | (r & 0x3F));
  }
}

}  // namespace quorvane
