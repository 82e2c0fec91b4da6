/*
 * Turns the values that template actions print into text fit for one place in an HTML document.
 * runEscaper is the entry for the contextual escapers: it picks a routine by Builtin code, and
 * every routine but the script value one works on the arguments already joined into a single
 * string. Some routines replace characters and keep the rest, others judge the whole value and put
 * a fixed marker in its place. htmlEscapeString, jsEscapeString and queryEscapeString stand apart
 * from that dispatch and use their own, slightly different replacements. Nothing here keeps state
 * between calls.
 */
#include "template/escfuncs.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <vector>

#include "template/unicode.h"
#include "support/utf8.h"

namespace quorvane::tmpl {

std::string decodeCSS(std::string_view s);

namespace {

// Stands in for a value that a filter refuses. It is made of letters only, so it needs no escaping
// itself as a CSS value, an attribute name or part of a URL.
constexpr std::string_view kFailsafe = "ZgotmplZ";

// The text an escaper sees: a lone string as is; otherwise fmt.Sprint of the
// arguments with untyped nils left out.
std::string stringify(std::span<const Value> args) {
  if (args.size() == 1 && args[0].kind == Kind::String) return std::string(args[0].str());
  std::vector<Value> v;
  // A lone nil is dropped too, so a missing key leaves sprint an empty list and
  // title="{{.MISSING}}" comes out as title="".
  for (auto& a : args)
    if (a.kind != Kind::Nil && a.kind != Kind::Invalid) v.push_back(a);
  return sprint(v);
}

// Replaces runes by the table (indexed by ASCII code) plus U+2028/U+2029
// when `jsLineSeps`.
template <size_t N>
std::string replaceTable(std::string_view s, const std::string_view (&table)[N], bool jsLineSeps) {
  std::string b;
  size_t written = 0;
  for (size_t i = 0; i < s.size();) {
    size_t st = i;
    char32_t r = decodeRune(s, i);
    std::string_view repl;
    char ctl[8];
    // The length check comes first because the tables stop after the last character they replace.
    // An empty entry means the table has nothing to say, and the rune falls through to the tests
    // below.
    if (r < N && !table[r].empty()) {
      repl = table[r];
    } else if (r < 0x20 && jsLineSeps) {
      // the JS escapers write every other control character as \u00XX
      std::snprintf(ctl, sizeof ctl, "\\u%04x", unsigned(r));
      repl = ctl;
    }
    else if (jsLineSeps && r == 0x2028)
      repl = "\\u2028";
    else if (jsLineSeps && r == 0x2029)
      repl = "\\u2029";
    else
      continue;
    b.append(s.substr(written, st - written));
    b += repl;
    written = i;
  }
  // A replacement always moves written past at least one byte, so zero proves that nothing
  // matched.
  if (written == 0) return std::string(s);
  b.append(s.substr(written));
  return b;
}

// With nospace the result goes into an unquoted attribute value, where white space would end the
// value. That is why alt={{"a b"}} prints a&#32;b. Each continue in the switches moves on to the
// next rune and so skips the plain copy at the bottom.
std::string htmlReplacer(std::string_view s, bool nospace) {
  std::string b;
  b.reserve(s.size() + 16);
  for (size_t i = 0; i < s.size();) {
    size_t st = i;
    char32_t r = decodeRune(s, i);
    switch (r) {
      case 0: b += nospace ? "&#xfffd;" : "\uFFFD"; continue;
      case '"': b += "&#34;"; continue;
      case '&': b += "&amp;"; continue;
      case '\'': b += "&#39;"; continue;
      case '+': b += "&#43;"; continue;
      case '<': b += "&lt;"; continue;
      case '>': b += "&gt;"; continue;
      default: break;
    }
    if (nospace) {
      switch (r) {
        case '\t': b += "&#9;"; continue;
        case '\n': b += "&#10;"; continue;
        case '\v': b += "&#11;"; continue;
        case '\f': b += "&#12;"; continue;
        case '\r': b += "&#13;"; continue;
        case ' ': b += "&#32;"; continue;
        case '=': b += "&#61;"; continue;
        case '`': b += "&#96;"; continue;
        default: break;
      }
    }
    b.append(s.substr(st, i - st));
  }
  return b;
}

constexpr std::string_view kJsStrTable[] = {
    "\\u0000", "", "", "", "", "", "", "", "", "\\t", "\\n", "\\u000b", "\\f", "\\r", "", "",
    "", "", "", "", "", "", "", "", "", "", "", "", "", "", "", "",
    "", "", "\\u0022", "", "", "", "\\u0026", "\\u0027", "", "", "", "\\u002b", "", "", "", "\\/",
    "", "", "", "", "", "", "", "", "", "", "", "", "\\u003c", "", "\\u003e", "",
    "", "", "", "", "", "", "", "", "", "", "", "", "", "", "", "",
    "", "", "", "", "", "", "", "", "", "", "", "", "\\\\", "", "", "",
    "\\u0060"};

// Also escapes the characters that have a meaning in a pattern, so that the value matches itself:
// "a.b*c" becomes a\.b\*c.
constexpr std::string_view kJsRegexpTable[] = {
    "\\u0000", "", "", "", "", "", "", "", "", "\\t", "\\n", "\\u000b", "\\f", "\\r", "", "",
    "", "", "", "", "", "", "", "", "", "", "", "", "", "", "", "",
    "", "", "\\u0022", "", "\\$", "", "\\u0026", "\\u0027", "\\(", "\\)", "\\*", "\\u002b", "", "\\-", "\\.", "\\/",
    "", "", "", "", "", "", "", "", "", "", "", "", "\\u003c", "", "\\u003e", "\\?",
    "", "", "", "", "", "", "", "", "", "", "", "", "", "", "", "",
    "", "", "", "", "", "", "", "", "", "", "", "\\[", "\\\\", "\\]", "\\^", "",
    "\\u0060", "", "", "", "", "", "", "", "", "", "", "", "", "", "", "",
    "", "", "", "", "", "", "", "", "", "", "", "\\{", "\\|", "\\}"};

constexpr std::string_view kCssTable[] = {
    "\\0", "", "", "", "", "", "", "", "", "\\9", "\\a", "", "\\c", "\\d", "", "",
    "", "", "", "", "", "", "", "", "", "", "", "", "", "", "", "",
    "", "", "\\22", "", "", "", "\\26", "\\27", "\\28", "\\29", "", "\\2b", "", "", "", "\\2f",
    "", "", "", "", "", "", "", "", "", "", "\\3a", "\\3b", "\\3c", "", "\\3e", "",
    "", "", "", "", "", "", "", "", "", "", "", "", "", "", "", "",
    "", "", "", "", "", "", "", "", "", "", "", "", "\\\\", "", "", "",
    "", "", "", "", "", "", "", "", "", "", "", "", "", "", "", "",
    "", "", "", "", "", "", "", "", "", "", "", "\\7b", "", "\\7d"};

bool isHexChar(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool isCSSSpace(char c) { return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' '; }

std::string cssEscaper(std::string_view s) {
  std::string b;
  size_t written = 0;
  for (size_t i = 0; i < s.size();) {
    size_t st = i;
    char32_t r = decodeRune(s, i);
    if (r >= std::size(kCssTable) || kCssTable[r].empty()) continue;
    std::string_view repl = kCssTable[r];
    b.append(s.substr(written, st - written));
    b += repl;
    written = i;
    // A CSS hex escape runs on through any hex digits after it and swallows one following space.
    // "<b" must become "\3c b", since "\3cb" would name another character. At the end of the value
    // the space is added as well, because the template text that follows is unknown here. An
    // escaped backslash is no hex escape and needs none.
    if (repl != "\\\\" && (written == s.size() || isHexChar(s[written]) || isCSSSpace(s[written]))) b += ' ';
  }
  if (written == 0) return std::string(s);
  b.append(s.substr(written));
  return b;
}

bool isCSSNmchar(char32_t r) {
  return (r >= 'a' && r <= 'z') || (r >= 'A' && r <= 'Z') || (r >= '0' && r <= '9') || r == '-' || r == '_' ||
         (r >= 0x80 && r <= 0xD7FF) || (r >= 0xE000 && r <= 0xFFFD) || (r >= 0x10000 && r <= 0x10FFFF);
}

std::string cssValueFilter(std::string_view s) {
  // Escapes are decoded before the checks, so a forbidden character cannot hide behind its hex
  // form. The decoded text is also what is returned: "\61 b" prints as ab.
  std::string b = decodeCSS(s);
  std::string id;
  for (size_t i = 0; i < b.size(); ++i) {
    char c = b[i];
    switch (c) {
      case 0: case '"': case '\'': case '(': case ')': case '/': case ';': case '@': case '[':
      case '\\': case ']': case '`': case '{': case '}': case '<': case '>':
        return std::string(kFailsafe);
      case '-':
        // Two hyphens in a row are refused, so a--b fails while a-b passes.
        if (i != 0 && b[i - 1] == '-') return std::string(kFailsafe);
        break;
      default:
        // Gathers only ASCII name characters in lower case, for the word search below. Hyphens
        // were taken by the case above and spaces are dropped, so "-moz-binding" is collected as
        // "mozbinding" and "ex pression" as "expression". Other bytes stay in the output but do
        // not count here.
        if (static_cast<unsigned char>(c) < 0x80 && isCSSNmchar(char32_t(c)))
          id += (c >= 'A' && c <= 'Z') ? char(c + 32) : c;
    }
  }
  if (id.find("expression") != std::string::npos || id.find("mozbinding") != std::string::npos)
    return std::string(kFailsafe);
  return b;
}

bool isSafeURL(std::string_view s) {
  size_t colon = s.find(':');
  if (colon != std::string_view::npos) {
    std::string_view protocol = s.substr(0, colon);
    if (protocol.find('/') == std::string_view::npos) {
      return equalFoldAscii(protocol, "http") || equalFoldAscii(protocol, "https") ||
             equalFoldAscii(protocol, "mailto");
    }
  }
  return true;
}

// Percent-encodes what must not appear raw in a URL; with `norm`, reserved
// characters and existing escapes are kept. Returns whether anything changed.
bool processURLOnto(std::string_view s, bool norm, std::string& b) {
  size_t written = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    switch (c) {
      case '!': case '#': case '$': case '&': case '*': case '+': case ',': case '/': case ':':
      case ';': case '=': case '?': case '@': case '[': case ']':
        if (norm) continue;
        break;
      case '-': case '.': case '_': case '~':
        continue;
      case '%':
        // An existing escape is kept only if two hex digits follow; the length test must come
        // first to stay inside the string. "%41%zz" becomes "%41%25zz".
        if (norm && i + 2 < s.size() && isHexChar(s[i + 1]) && isHexChar(s[i + 2])) continue;
        break;
      default:
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) continue;
    }
    b.append(s.substr(written, i - written));
    char buf[4];
    // Works byte by byte, so a two-byte rune gives two escapes. The cast to unsigned char stops a
    // negative char from widening to eight hex digits, which would not fit the buffer.
    std::snprintf(buf, sizeof buf, "%%%02x", unsigned(static_cast<unsigned char>(c)));
    b += buf;
    written = i + 1;
  }
  b.append(s.substr(written));
  return written != 0;
}

std::string urlProcessor(bool norm, std::string_view s) {
  std::string b;
  processURLOnto(s, norm, b);
  return b;
}

bool isHTMLSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == '\v'; }

void filterSrcsetElement(std::string_view s, size_t left, size_t right, std::string& b) {
  size_t start = left;
  while (start < right && isHTMLSpace(s[start])) ++start;
  size_t end = right;
  for (size_t i = start; i < right; ++i)
    if (isHTMLSpace(s[i])) {
      end = i;
      break;
    }
  std::string_view url = s.substr(start, end - start);
  if (isSafeURL(url)) {
    bool metadataOk = true;
    for (size_t i = end; i < right; ++i) {
      char c = s[i];
      if (!isHTMLSpace(c) && !((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) {
        metadataOk = false;
        break;
      }
    }
    if (metadataOk) {
      b.append(s.substr(left, start - left));
      processURLOnto(url, true, b);
      b.append(s.substr(end, right - end));
      return;
    }
  }
  b += "#";
  b += kFailsafe;
}

std::string srcsetEscaper(std::string_view s) {
  std::string b;
  size_t written = 0;
  for (size_t i = 0; i < s.size(); ++i)
    if (s[i] == ',') {
      filterSrcsetElement(s, written, i, b);
      b += ',';
      written = i + 1;
    }
  // Covers what follows the last comma, or the whole value when there is none.
  filterSrcsetElement(s, written, s.size(), b);
  return b;
}

bool isAttrTypeNonPlain(std::string_view name);

// Takes a copy because it lowers the case in place before any check: "ONCLICK1" is seen as
// "onclick1" and refused for its "on". The lowered name is what gets printed.
std::string htmlNameFilter(std::string s) {
  if (s.empty()) return std::string(kFailsafe);
  for (auto& c : s)
    if (c >= 'A' && c <= 'Z') c = char(c + 32);
  if (isAttrTypeNonPlain(s)) return std::string(kFailsafe);
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z'))) return std::string(kFailsafe);
  return s;
}

bool isAttrTypeNonPlain(std::string_view name) {
  // Names whose values are URLs, scripts, styles or otherwise sensitive:
  // an action may not produce them.
  std::string n(name);
  if (n.starts_with("data-")) {
    n = n.substr(5);
  } else if (size_t c = n.find(':'); c != std::string::npos) {
    if (n.substr(0, c) == "xmlns") return true;
    n = n.substr(c + 1);
  }
  static const char* sensitive[] = {
      "accept-charset", "action", "archive", "async", "background", "challenge", "charset", "cite",
      "classid", "codebase", "content", "crossorigin", "data", "defer", "enctype", "form", "formaction",
      "formenctype", "formmethod", "formnovalidate", "href", "http-equiv", "icon", "keytype", "language",
      "longdesc", "manifest", "method", "novalidate", "pattern", "poster", "profile", "rel", "sandbox",
      "src", "srcdoc", "srcset", "style", "type", "usemap", "value", "xmlns"};
  for (auto x : sensitive)
    if (n == x) return true;
  if (n.starts_with("on")) return true;
  // Matches anywhere in the name, so made-up names such as "imgsrc" are caught although the list
  // lacks them.
  return n.find("src") != std::string::npos || n.find("uri") != std::string::npos ||
         n.find("url") != std::string::npos;
}

// ---- JSON, for values in script ----

void jsonString(std::string& b, std::string_view s) {
  b += '"';
  static const char* hx = "0123456789abcdef";
  for (size_t i = 0; i < s.size();) {
    size_t st = i;
    char32_t r = decodeRune(s, i);
    // The width tells a bad byte from a real U+FFFD in the input, which takes three bytes and is
    // copied as it is.
    if (r == kRuneError && i - st == 1) {
      b += "\\ufffd";
      continue;
    }
    switch (r) {
      case '"': b += "\\\""; continue;
      case '\\': b += "\\\\"; continue;
      case '\n': b += "\\n"; continue;
      case '\r': b += "\\r"; continue;
      case '\t': b += "\\t"; continue;
      case 0x2028: b += "\\u2028"; continue;
      case 0x2029: b += "\\u2029"; continue;
      default: break;
    }
    if (r < 0x20 || r == '<' || r == '>' || r == '&') {
      b += "\\u00";
      b += hx[r >> 4];
      b += hx[r & 15];
      continue;
    }
    b.append(s.substr(st, i - st));
  }
  b += '"';
}

// On failure it returns false with err set and has added nothing to b, so the caller can write
// something else instead.
bool jsonValue(std::string& b, const Value& v, std::string& err) {
  switch (v.kind) {
    case Kind::Invalid:
    case Kind::Nil:
      b += "null";
      return true;
    case Kind::String:
      jsonString(b, v.str());
      return true;
    case Kind::Int:
    case Kind::Uint8:
      b += std::to_string(v.integer);
      return true;
    case Kind::Bool:
      b += v.boolean ? "true" : "false";
      return true;
    case Kind::Float: {
      double f = v.real;
      if (std::isnan(f) || std::isinf(f)) {
        std::string s;
        appendValue(s, v);
        err = "json: unsupported value: " + s;
        return false;
      }
      double a = std::fabs(f);
      char buf[512];
      // Very small and very large numbers take an exponent: 1e-7 does, 0.000001 does not. Zero is
      // excluded by hand, as it lies below the lower limit but must print as 0.
      bool expo = a != 0 && (a < 1e-6 || a >= 1e21);
      auto r = std::to_chars(buf, buf + sizeof buf, f, expo ? std::chars_format::scientific : std::chars_format::fixed);
      std::string t(buf, r.ptr);
      if (expo) {
        // Go writes e-07 as e-7
        size_t n = t.size();
        // In "1e-07" the character at n - 2 is the padding zero, and removing it gives "1e-7".
        // Positive exponents start at 21 and have no such zero.
        if (n >= 4 && t[n - 4] == 'e' && t[n - 3] == '-' && t[n - 2] == '0') t.erase(n - 2, 1);
      }
      b += t;
      return true;
    }
    case Kind::Complex:
      err = "json: unsupported type: complex128";
      return false;
    case Kind::Map: {
      b += '{';
      bool first = true;
      for (auto& [k, val] : *v.map) {
        if (!first) b += ',';
        first = false;
        jsonString(b, k);
        b += ':';
        jsonString(b, val);
      }
      b += '}';
      return true;
    }
  }
  return true;
}

bool isJSIdentPart(char32_t r) {
  return r == '$' || r == '_' || (r >= '0' && r <= '9') || (r >= 'a' && r <= 'z') || (r >= 'A' && r <= 'Z');
}

// Works on the typed value instead of joined text, so the number 1 prints bare while the string
// "1" keeps its quotes.
std::string jsValEscaper(std::span<const Value> args) {
  std::string b;
  std::string err;
  bool ok;
  if (args.size() == 1) {
    ok = jsonValue(b, args[0], err);
  } else {
    ok = jsonValue(b, Value::ofString(sprint(args)), err);
  }
  if (!ok) {
    std::string e = err;
    // Splits any comment end inside the message with a space, as it would otherwise close the
    // comment written below. The search resumes after the three characters just put in. The null
    // that follows the comment leaves the script a value to use.
    for (size_t p = e.find("*/"); p != std::string::npos; p = e.find("*/", p + 3)) e.replace(p, 2, "* /");
    return " /* " + e + " */null ";
  }
  if (b.empty()) return " null ";
  char first = b.front(), last = b.back();
  // Spaces keep a number or word from merging with script text beside it. One matching end pads
  // both: -1.5 starts with a sign but ends in a digit.
  if (isJSIdentPart(char32_t(static_cast<unsigned char>(first))) ||
      isJSIdentPart(char32_t(static_cast<unsigned char>(last))))
    return " " + b + " ";
  return b;
}

}  // namespace

// Can go byte by byte because no byte of a multi-byte UTF-8 rune equals an ASCII character. Unlike
// htmlReplacer it leaves "+" alone.
std::string htmlEscapeString(std::string_view s) {
  std::string b;
  b.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '\0': b += "\uFFFD"; break;
      case '"': b += "&#34;"; break;
      case '\'': b += "&#39;"; break;
      case '&': b += "&amp;"; break;
      case '<': b += "&lt;"; break;
      case '>': b += "&gt;"; break;
      default: b += c;
    }
  }
  return b;
}

bool isPrintRune(char32_t r);

std::string jsEscapeString(std::string_view s) {
  std::string b;
  for (size_t i = 0; i < s.size();) {
    size_t st = i;
    char32_t r = decodeRune(s, i);
    switch (r) {
      case '\\': b += "\\\\"; continue;
      case '\'': b += "\\'"; continue;
      case '"': b += "\\\""; continue;
      case '<': b += "\\u003C"; continue;
      case '>': b += "\\u003E"; continue;
      case '&': b += "\\u0026"; continue;
      case '=': b += "\\u003D"; continue;
      default: break;
    }
    if (r < ' ' || (r >= 0x80 && !isPrintRune(r))) {
      char buf[16];
      std::snprintf(buf, sizeof buf, "\\u%04X", unsigned(r));
      b += buf;
      continue;
    }
    b.append(s.substr(st, i - st));
  }
  return b;
}

bool isPrintRune(char32_t r) {
  // Must come first, or the ranges below would decide the fate of the replacement rune.
  if (r == kRuneError) return true;
  if (r < 0xA0) return r >= 0x20 && r < 0x7F;
  if (r == 0xAD || (r >= 0x2028 && r <= 0x202E) || (r >= 0x2060 && r <= 0x206F) || r == 0xFEFF) return false;
  if (r >= 0xD800 && r < 0xE000) return false;
  if (r >= 0xE000 && r < 0xF900) return false;  // private use
  return r <= 0x10FFFF;
}

// Differs from urlProcessor in two visible ways: a space becomes "+" rather than %20, and hex
// digits are upper case, so "a+b" gives a%2Bb.
std::string queryEscapeString(std::string_view s) {
  std::string b;
  static const char* hx = "0123456789ABCDEF";
  for (char c : s) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
        c == '.' || c == '~') {
      b += c;
    } else if (c == ' ') {
      b += '+';
    } else {
      unsigned char u = static_cast<unsigned char>(c);
      b += '%';
      b += hx[u >> 4];
      b += hx[u & 15];
    }
  }
  return b;
}

std::string runEscaper(Builtin b, std::span<const Value> args) {
  switch (b) {
    // Handled before stringify, which would lose the type of the value.
    case Builtin::EscJsVal:
      return jsValEscaper(args);
    default:
      break;
  }
  std::string s = stringify(args);
  switch (b) {
    case Builtin::EscHtml:
    case Builtin::EscRcdata:
    case Builtin::EscAttr:
      return htmlReplacer(s, false);
    case Builtin::EscHtmlNoSpace:
      return htmlReplacer(s, true);
    case Builtin::EscComment:
      return "";
    case Builtin::EscUrlFilter:
      // The "#" turns the marker into a fragment, so the link stays on the page. An accepted URL
      // is returned unencoded.
      if (!isSafeURL(s)) return std::string("#").append(kFailsafe);
      return s;
    case Builtin::EscUrlNormalizer:
      return urlProcessor(true, s);
    case Builtin::EscUrl:
      return urlProcessor(false, s);
    case Builtin::EscSrcset:
      return srcsetEscaper(s);
    case Builtin::EscJsStr:
      return replaceTable(s, kJsStrTable, true);
    case Builtin::EscJsRegexp: {
      std::string r = replaceTable(s, kJsRegexpTable, true);
      // An empty value between two slashes would read as the start of a line comment. The empty
      // group keeps it a regular expression that matches the empty string.
      return r.empty() ? "(?:)" : r;
    }
    case Builtin::EscCss:
      return cssEscaper(s);
    case Builtin::EscCssValueFilter:
      return cssValueFilter(s);
    case Builtin::EscHtmlNameFilter:
      return htmlNameFilter(s);
    default:
      return s;
  }
}

}  // namespace quorvane::tmpl
