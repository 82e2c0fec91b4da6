// Go's fmt rules for the values a template can hold.
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "support/utf8.h"
#include "template/value.h"

namespace quorvane::tmpl {
namespace {

// Decides which runes quoteRune may write literally and which ones %#U shows beside the code
// point. A rune rejected here comes out of quoteRune as an escape.
bool isPrintableRune(char32_t r) {
  if (r < 0x20 || r == 0x7F) return false;
  if (r >= 0x80 && r < 0xA0) return false;
  if (r == 0xAD) return false;
  if (r >= 0xD800 && r < 0xE000) return false;
  if (r > 0x10FFFF) return false;
  if (r == 0xFEFF || (r >= 0x2028 && r <= 0x202E) || (r >= 0x2060 && r <= 0x206F)) return false;
  return true;
}

// Writes exactly `digits` nibbles, highest first, keeping leading zeros: 0xE9 with 4 digits gives
// 00e9. Bits above the requested digits are dropped.
void appendHex(std::string& out, uint32_t v, int digits) {
  static const char* hx = "0123456789abcdef";
  for (int k = digits - 1; k >= 0; --k) out += hx[(v >> (4 * k)) & 0xF];
}

// strconv.Quote-like quoting of a rune into `out` (without the quotes).
void quoteRune(std::string& out, char32_t r, char quote, bool asciiOnly, size_t width) {
  // This test has to precede the printable one. The quote and the backslash are both printable, so
  // they would otherwise be written bare and end or corrupt the quoted text.
  if (r == char32_t(quote) || r == '\\') {
    out += '\\';
    out += char(r);
    return;
  }
  if (r == kRuneError && width == 1) {
    out += "\\x";
    return;  // caller appends the byte
  }
  if (asciiOnly ? (r < 0x80 && isPrintableRune(r)) : isPrintableRune(r)) {
    appendRune(out, r);
    return;
  }
  switch (r) {
    case '\a': out += "\\a"; return;
    case '\b': out += "\\b"; return;
    case '\f': out += "\\f"; return;
    case '\n': out += "\\n"; return;
    case '\r': out += "\\r"; return;
    case '\t': out += "\\t"; return;
    case '\v': out += "\\v"; return;
    default: break;
  }
  if (r < ' ' || r == 0x7F) {
    out += "\\x";
    appendHex(out, r, 2);
  } else if (r < 0x10000) {
    out += "\\u";
    appendHex(out, r, 4);
  } else {
    out += "\\U";
    appendHex(out, r, 8);
  }
}

std::string quoteString(std::string_view s, bool asciiOnly) {
  std::string out = "\"";
  for (size_t p = 0; p < s.size();) {
    size_t start = p;
    char32_t r = decodeRune(s, p);
    // A width of one byte separates a malformed byte from a genuine U+FFFD, which takes three
    // bytes in UTF-8. The malformed byte is shown by its own value, such as \xff, so the quoted
    // text still tells what the input held.
    if (r == kRuneError && p - start == 1) {
      out += "\\x";
      appendHex(out, static_cast<unsigned char>(s[start]), 2);
      continue;
    }
    quoteRune(out, r, '"', asciiOnly, p - start);
  }
  out += '"';
  return out;
}

// Shortest round-trip digits and decimal exponent of a finite non-zero |f|.
void shortestDigits(double f, std::string& digits, int& exp10) {
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, std::fabs(f), std::chars_format::scientific);
  std::string_view s(buf, size_t(r.ptr - buf));
  size_t e = s.find('e');
  digits.clear();
  for (char c : s.substr(0, e))
    if (c != '.') digits += c;
  // to_chars writes no terminator, so the exponent is copied into a string before atoi reads it.
  // atoi accepts the leading plus sign.
  exp10 = std::atoi(std::string(s.substr(e + 1)).c_str());
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
}

// Pads the exponent to at least two digits: 5 gives e+05, -7 gives e-07, and 100 stays e+100.
std::string expSuffix(int exp, char e) {
  std::string out(1, e);
  out += exp < 0 ? '-' : '+';
  if (exp < 0) exp = -exp;
  if (exp < 10) out += '0';
  out += std::to_string(exp);
  return out;
}

// %v / %g with no precision: the shortest representation, in exponent form
// when the exponent is below -4 or at least `eprec`.
std::string formatShortest(double f, char e, int eprec) {
  // signbit is needed because -0.0 compares equal to 0, and the sign would be lost otherwise.
  if (f == 0) return std::signbit(f) ? "-0" : "0";
  std::string d;
  int x;
  shortestDigits(f, d, x);
  std::string out = f < 0 ? "-" : "";
  if (x < -4 || x >= eprec) {
    out += d[0];
    if (d.size() > 1) {
      out += '.';
      out += d.substr(1);
    }
    return out + expSuffix(x, e);
  }
  // Places the decimal point by exponent. With x = -4 and digits 1, three zeros follow the point:
  // 0.0001. With x = 5 and digits 1, five zeros are appended: 100000. With x = 3 and digits 12345,
  // the split falls after four digits: 1234.5.
  if (x < 0) {
    out += "0.";
    out.append(size_t(-x - 1), '0');
    out += d;
  } else if (size_t(x) + 1 >= d.size()) {
    out += d;
    out.append(size_t(x) + 1 - d.size(), '0');
  } else {
    out += d.substr(0, size_t(x) + 1);
    out += '.';
    out += d.substr(size_t(x) + 1);
  }
  return out;
}

// A negative `prec` means none was given: g then takes the shortest form, while e and f fall back
// to six decimals. NaN and infinities leave first, so the C library's spelling of them never
// reaches the output.
std::string formatFloat(double f, char verb, int prec, bool sharp) {
  if (std::isnan(f)) return "NaN";
  if (std::isinf(f)) return f > 0 ? "+Inf" : "-Inf";
  char buf[512];
  switch (verb) {
    case 'v':
      return formatShortest(f, 'e', 6);
    case 'g':
    case 'G':
      if (prec < 0) return formatShortest(f, verb == 'g' ? 'e' : 'E', 6);
      std::snprintf(buf, sizeof buf, sharp ? "%#.*" "g" : "%.*g", prec == 0 ? 1 : prec, f);
      if (verb == 'G')
        for (char* c = buf; *c; ++c)
          if (*c == 'e') *c = 'E';
      return buf;
    case 'e':
    case 'E':
      std::snprintf(buf, sizeof buf, sharp ? "%#.*e" : "%.*e", prec < 0 ? 6 : prec, f);
      if (verb == 'E')
        for (char* c = buf; *c; ++c)
          if (*c == 'e') *c = 'E';
      return buf;
    case 'f':
    case 'F':
      std::snprintf(buf, sizeof buf, sharp ? "%#.*f" : "%.*f", prec < 0 ? 6 : prec, f);
      return buf;
    case 'x':
    case 'X':
      if (prec < 0)
        std::snprintf(buf, sizeof buf, verb == 'x' ? "%a" : "%A", f);
      else
        std::snprintf(buf, sizeof buf, verb == 'x' ? "%.*a" : "%.*A", prec, f);
      {
        // the exponent has at least two digits
        std::string r = buf;
        // C prints the binary exponent with as few digits as it needs. A p followed by just a sign
        // and one digit gets a zero inserted, turning 0x1.cp+1 into 0x1.cp+01.
        size_t p = r.find_last_of("pP");
        if (p != std::string::npos && p + 3 == r.size()) r.insert(p + 2, 1, '0');
        return r;
      }
    default:
      return "";
  }
}

// Flags, width, precision and verb of one directive. A width or precision of -1 means absent,
// which differs from an explicit 0. sprintf moves `sharp` into `sharpV` for %v, so formatters test
// `sharpV` for Go syntax and `sharp` for the alternate forms of other verbs.
struct Spec {
  bool minus = false, plus = false, sharp = false, space = false, zero = false;
  bool sharpV = false;  // %#v: Go syntax
  int width = -1, prec = -1;
  char verb = 'v';
};

// Field widths count runes rather than bytes, so é fills one column although it takes two bytes.
size_t runeCount(std::string_view s) {
  size_t n = 0;
  for (size_t p = 0; p < s.size();) {
    decodeRune(s, p);
    ++n;
  }
  return n;
}

// Width is a minimum, so a longer body is written whole. Left adjustment is tested before zero
// filling and wins over it.
void pad(std::string& out, std::string_view body, const Spec& sp, bool numeric) {
  size_t n = runeCount(body);
  if (sp.width < 0 || n >= size_t(sp.width)) {
    out += body;
    return;
  }
  size_t fill = size_t(sp.width) - n;
  if (sp.minus) {
    out += body;
    out.append(fill, ' ');
  } else if (sp.zero) {
    // zeros go after a sign
    if (numeric && !body.empty() && (body[0] == '-' || body[0] == '+' || body[0] == ' ')) {
      out += body[0];
      body.remove_prefix(1);
    }
    out.append(fill, '0');
    out += body;
  } else {
    out.append(fill, ' ');
    out += body;
  }
}

std::string formatInt(int64_t v, bool isUnsigned, const Spec& sp) {
  std::string digits;
  // Negating in unsigned arithmetic keeps the smallest int64 valid, as its magnitude does not fit
  // in int64_t.
  uint64_t u = isUnsigned || v >= 0 ? uint64_t(v) : uint64_t(0) - uint64_t(v);
  bool neg = !isUnsigned && v < 0;
  int base = 10;
  bool upper = false;
  switch (sp.verb) {
    case 'b': base = 2; break;
    case 'o': case 'O': base = 8; break;
    case 'x': base = 16; break;
    case 'X': base = 16; upper = true; break;
    default: break;
  }
  const char* dig = upper ? "0123456789ABCDEF" : "0123456789abcdef";
  if (u == 0) digits = "0";
  while (u > 0) {
    digits.insert(digits.begin(), dig[u % uint64_t(base)]);
    u /= uint64_t(base);
  }
  // Precision is a minimum digit count: 7 with %.3d gives 007. An explicit precision of 0 turns
  // the value 0 into no digits at all.
  if (sp.prec >= 0) {
    if (sp.prec == 0 && digits == "0") digits.clear();
    while (digits.size() < size_t(sp.prec)) digits.insert(digits.begin(), '0');
  }
  const char* prefix = "";
  if (sp.verb == 'O') prefix = "0o";
  else if (sp.sharp) {
    if (base == 2) prefix = "0b";
    // The octal prefix is left out when a zero already leads, whether from the value 0 or from
    // precision padding. So 8 gives 010 while 0 stays 0.
    if (base == 8 && (digits.empty() || digits[0] != '0')) prefix = "0";
    if (base == 16) prefix = upper ? "0X" : "0x";
  }
  // A minus outranks the plus flag, which outranks the space flag. The sign goes before the prefix
  // and applies in every base, so -255 with %x gives -ff.
  std::string r = neg ? "-" : sp.plus ? "+" : sp.space ? " " : "";
  r += prefix;
  r += digits;
  return r;
}

// Formats one argument with one verb; false when the verb does not apply.
bool formatOne(std::string& out, const Value& v, const Spec& sp);

// Formats a float64 with one verb; false when the verb does not apply.
bool formatFloatVerb(std::string& out, double f, const Spec& sp) {
  char verb = sp.verb;
  switch (verb) {
    case 'v': case 'e': case 'E': case 'f': case 'F': case 'g': case 'G': case 'x': case 'X': {
      char fv = verb;
      // A precision on %v selects the g rules, where it counts significant digits: 3.14159 with
      // %6.2v gives 3.1 after three spaces. Without one, the shortest form is used.
      if (verb == 'v') fv = sp.sharpV ? 'V' : (sp.prec >= 0 ? 'g' : 'v');
      std::string s = fv == 'V' ? formatShortest(f, 'e', 21) : formatFloat(f, fv, sp.prec, sp.sharp);
      if (s[0] != '-' && s[0] != '+') {
        if (sp.plus) s.insert(s.begin(), '+');
        else if (sp.space) s.insert(s.begin(), ' ');
      }
      Spec ps = sp;
      // Zeros in front of Inf or NaN would make no sense as digits, so these are padded with
      // spaces even under the 0 flag.
      if (std::isinf(f) || std::isnan(f)) ps.zero = false;
      pad(out, s, ps, true);
      return true;
    }
    default:
      return false;
  }
}

// Builds the marker for a map key or value that rejects the verb, such as %!d(string=x). It goes
// through appendValue, which ignores the directive's flags, whereas badArg applies them.
void badVerb(std::string& out, const Value& v, char verb) {
  out += "%!";
  out += verb;
  out += '(';
  if (v.kind == Kind::Nil) {
    out += "<nil>";
  } else {
    out += typeName(v);
    out += '=';
    appendValue(out, v);
  }
  out += ')';
}

// Every `return false` happens before anything is appended to `out`. Callers depend on that to
// write the bad-verb marker in place of the value, so a new case should test its verb before
// producing output.
bool formatOne(std::string& out, const Value& v, const Spec& sp) {
  char verb = sp.verb;
  switch (v.kind) {
    case Kind::Invalid:
    case Kind::Nil:
      if (verb == 'v') {
        pad(out, "<nil>", sp, false);
        return true;
      }
      return false;
    case Kind::Bool:
      if (verb != 'v' && verb != 't') return false;
      pad(out, v.boolean ? "true" : "false", sp, false);
      return true;
    case Kind::Int:
    case Kind::Uint8: {
      bool uns = v.kind == Kind::Uint8;
      switch (verb) {
        case 'v': case 'd': case 'b': case 'o': case 'O': case 'x': case 'X': {
          Spec s2 = sp;
          if (verb == 'v') s2.verb = 'd';
          Spec padSpec = sp;
          // A precision already fixes the number of zeros, so the 0 flag stops applying to the
          // width: 7 with %08.3d gives 007 after five spaces.
          if (sp.prec >= 0) padSpec.zero = false;
          pad(out, formatInt(v.integer, uns, s2), padSpec, true);
          return true;
        }
        case 'c': {
          std::string s;
          appendRune(s, (v.integer < 0 || v.integer > 0x10FFFF) ? kRuneError : char32_t(v.integer));
          pad(out, s, sp, false);
          return true;
        }
        case 'q': {
          char32_t r = (v.integer < 0 || v.integer > 0x10FFFF) ? kRuneError : char32_t(v.integer);
          std::string s = "'";
          // The width argument of 0 keeps a kRuneError value away from the malformed-byte branch,
          // since an integer has no source byte to show.
          quoteRune(s, r, '\'', sp.plus, 0);
          s += '\'';
          pad(out, s, sp, false);
          return true;
        }
        case 'U': {
          std::string s = "U+";
          char buf[32];
          // Pads to at least four hex digits, so 65 gives U+0041. A negative integer shows its
          // 64-bit two's complement pattern.
          std::snprintf(buf, sizeof buf, "%04llX", static_cast<unsigned long long>(v.integer));
          s += buf;
          if (sp.sharp && v.integer >= 0 && v.integer <= 0x10FFFF && isPrintableRune(char32_t(v.integer))) {
            s += " '";
            appendRune(s, char32_t(v.integer));
            s += "'";
          }
          pad(out, s, sp, false);
          return true;
        }
        default:
          return false;
      }
    }
    case Kind::Float:
      return formatFloatVerb(out, v.real, sp);
    case Kind::Complex: {
      // "(re+imi)": each part formatted (and padded) like a float, the
      // imaginary one always signed
      switch (verb) {
        case 'v': case 'e': case 'E': case 'f': case 'F': case 'g': case 'G': case 'x': case 'X': {
          out += '(';
          formatFloatVerb(out, v.real, sp);
          Spec imagSpec = sp;
          imagSpec.plus = true;
          formatFloatVerb(out, v.imag, imagSpec);
          out += "i)";
          return true;
        }
        default:
          return false;
      }
    }
    case Kind::String: {
      std::string_view s = v.str();
      // Tested before the verb because Go syntax quotes the whole string. Width still applies
      // here, but precision is not consulted.
      if (sp.sharpV) {
        pad(out, quoteString(s, false), sp, false);
        return true;
      }
      switch (verb) {
        case 'v':
        case 's': {
          if (sp.prec >= 0) {
            size_t p = 0;
            // Precision cuts after whole runes, so a multi-byte character is not split. In the x
            // and X cases below it limits bytes instead.
            for (int k = 0; k < sp.prec && p < s.size(); ++k) decodeRune(s, p);
            s = s.substr(0, p);
          }
          pad(out, s, sp, false);
          return true;
        }
        case 'q': {
          if (sp.prec >= 0) {
            size_t p = 0;
            for (int k = 0; k < sp.prec && p < s.size(); ++k) decodeRune(s, p);
            s = s.substr(0, p);
          }
          // Backquotes allow no escapes, so they are used only when the text has no backquote, no
          // DEL and no control character except tab. Otherwise %#q falls back to double quotes.
          bool back = sp.sharp && s.find('`') == std::string_view::npos;
          if (back)
            for (char c : s)
              if ((static_cast<unsigned char>(c) < ' ' && c != '\t') || c == 0x7F) back = false;
          pad(out, back ? "`" + std::string(s) + "`" : quoteString(s, sp.plus), sp, false);
          return true;
        }
        case 'x':
        case 'X': {
          std::string h;
          const char* dig = verb == 'x' ? "0123456789abcdef" : "0123456789ABCDEF";
          size_t n = s.size();
          if (sp.prec >= 0 && size_t(sp.prec) < n) n = size_t(sp.prec);
          for (size_t k = 0; k < n; ++k) {
            if (k > 0 && sp.space) h += ' ';
            // The prefix is written once, or before each byte when the space flag separates them:
            // hi gives 0x6869 with %#x and 0x68 0x69 with %# x.
            if (sp.sharp && (k == 0 || sp.space)) h += verb == 'x' ? "0x" : "0X";
            // The cast keeps bytes from 0x80 up from turning into negative table indexes where
            // char is signed.
            unsigned char c = static_cast<unsigned char>(s[k]);
            h += dig[c >> 4];
            h += dig[c & 15];
          }
          pad(out, h, sp, false);
          return true;
        }
        default:
          return false;
      }
    }
    case Kind::Map: {
      if (sp.sharpV) {
        std::string body = "map[string]string{";
        bool first = true;
        for (auto& [k, val] : *v.map) {
          if (!first) body += ", ";
          first = false;
          body += quoteString(k, false);
          body += ':';
          body += quoteString(val, false);
        }
        body += '}';
        pad(out, body, sp, false);
        return true;
      }
      std::string body = "map[";
      bool first = true;
      for (auto& [k, val] : *v.map) {
        if (!first) body += ' ';
        first = false;
        Spec inner = sp;
        // Entries are written without a width because the finished map text is padded as one unit.
        // The other flags and the precision still reach each key and value.
        inner.width = -1;
        if (!formatOne(body, Value::ofView(k), inner)) badVerb(body, Value::ofView(k), verb);
        body += ':';
        if (!formatOne(body, Value::ofView(val), inner)) badVerb(body, Value::ofView(val), verb);
      }
      body += ']';
      pad(out, body, sp, false);
      return true;
    }
  }
  return false;
}

}  // namespace

// Every result views a string literal, so it stays valid after the value is gone.
std::string_view typeName(const Value& v) {
  switch (v.kind) {
    case Kind::Invalid: return "<invalid reflect.Value>";
    case Kind::Nil: return "<nil>";
    case Kind::String: return "string";
    case Kind::Int: return "int";
    case Kind::Uint8: return "uint8";
    case Kind::Float: return "float64";
    case Kind::Complex: return "complex128";
    case Kind::Bool: return "bool";
    case Kind::Map: return "map[string]string";
  }
  return "";
}

// Zero, empty and nil count as false. NaN counts as true because it compares unequal to 0, and a
// complex value needs just one non-zero part.
bool truth(const Value& v) {
  switch (v.kind) {
    case Kind::Invalid: case Kind::Nil: return false;
    case Kind::String: return !v.str().empty();
    case Kind::Int: case Kind::Uint8: return v.integer != 0;
    case Kind::Float: return v.real != 0;
    case Kind::Complex: return v.real != 0 || v.imag != 0;
    case Kind::Bool: return v.boolean;
    case Kind::Map: return !v.map->empty();
  }
  return false;
}

// Appends the plain %v form. Strings and integers are written directly; the rest use a default
// Spec, whose verb v is accepted by every kind, so the result of formatOne can be ignored.
void appendValue(std::string& out, const Value& v) {
  switch (v.kind) {
    case Kind::String:
      out += v.str();
      return;
    case Kind::Int:
    case Kind::Uint8: {
      char buf[32];
      auto r = std::to_chars(buf, buf + sizeof buf, v.integer);
      out.append(buf, r.ptr);
      return;
    }
    default: {
      Spec sp;
      formatOne(out, v, sp);
    }
  }
}

// Adjacent operands decide the spacing: "a" 1 2 "b" gives a1 2b. sprintln differs by putting a
// space between all operands.
std::string sprint(std::span<const Value> args) {
  std::string out;
  for (size_t k = 0; k < args.size(); ++k) {
    // a space goes between operands when neither is a string
    if (k > 0 && args[k].kind != Kind::String && args[k - 1].kind != Kind::String) out += ' ';
    appendValue(out, args[k]);
  }
  return out;
}

std::string sprintln(std::span<const Value> args) {
  std::string out;
  for (size_t k = 0; k < args.size(); ++k) {
    if (k > 0) out += ' ';
    appendValue(out, args[k]);
  }
  out += '\n';
  return out;
}

namespace {

// The argument inside %!verb(...) and %!(EXTRA ...): its type and its %v
// form, printed with the flags, width and precision of the failed verb.
void badArg(std::string& out, const Value& a, Spec sp = Spec{}) {
  if (a.kind == Kind::Nil || a.kind == Kind::Invalid) {
    out += "<nil>";
    return;
  }
  out += typeName(a);
  out += '=';
  sp.verb = 'v';
  formatOne(out, a, sp);
}

}  // namespace

// Scans the format left to right with `i` as the shared cursor, which the lambdas also advance.
// `argNum` is the next argument to use. Problems are reported inside the output text, and scanning
// goes on except when the format ends before a verb.
std::string sprintf(std::string_view f, std::span<const Value> args) {
  std::string out;
  size_t argNum = 0;
  bool reordered = false;
  size_t i = 0;
  // Leaves `dst` alone and returns false when no digit is present, which keeps an omitted width at
  // -1. Reading stops once n reaches 1000000, so n cannot overflow an int.
  auto number = [&](int& dst) {
    size_t st = i;
    int n = 0;
    while (i < f.size() && f[i] >= '0' && f[i] <= '9' && n < 1000000) n = n * 10 + (f[i++] - '0');
    if (i > st) dst = n;
    return i > st;
  };
  // "[n]" picks argument n (1-based) for what follows.
  bool goodArgNum = true;
  auto argIndex = [&]() {
    if (i >= f.size() || f[i] != '[') return;
    // Set even when the index proves bad. Once a format picks arguments by number, unused ones are
    // no longer reported as EXTRA.
    reordered = true;
    size_t close = f.find(']', i);
    if (f.size() - i < 3 || close == std::string_view::npos) {
      // no closing bracket: only the "[" is skipped
      goodArgNum = false;
      ++i;
      return;
    }
    std::string_view digits = f.substr(i + 1, close - i - 1);
    int n = 0;
    bool ok = !digits.empty();
    for (char c : digits) {
      if (c < '0' || c > '9') ok = false;
      else if (n < 1000000) n = n * 10 + (c - '0');
    }
    i = close + 1;
    if (!ok || n < 1 || size_t(n) > args.size()) {
      goodArgNum = false;
      return;
    }
    argNum = size_t(n - 1);
  };
  while (i < f.size()) {
    size_t pct = f.find('%', i);
    if (pct == std::string_view::npos) {
      out += f.substr(i);
      break;
    }
    out += f.substr(i, pct - i);
    i = pct + 1;
    Spec sp;
    goodArgNum = true;
    for (; i < f.size(); ++i) {
      char c = f[i];
      // Minus cancels zero filling in either order: it clears a 0 seen earlier, and a later 0 is
      // accepted only without minus.
      if (c == '-') sp.minus = true, sp.zero = false;
      else if (c == '+') sp.plus = true;
      else if (c == '#') sp.sharp = true;
      else if (c == ' ') sp.space = true;
      else if (c == '0') sp.zero = !sp.minus;
      else break;
    }
    argIndex();
    auto starArg = [&](int& dst) {
      ++i;
      bool ok = argNum < args.size() && args[argNum].kind == Kind::Int;
      if (ok) dst = int(args[argNum].integer);
      // The argument is consumed even when it is no int. With %*d and the arguments "x" 1, the
      // output is %!(BADWIDTH)1, because 1 is still left for the verb.
      if (argNum < args.size()) ++argNum;
      if (!ok) out += "%!(BADWIDTH)";
      return ok;
    };
    if (i < f.size() && f[i] == '*') {
      // A negative width taken from an argument means left adjustment: -5 acts like the flag -
      // with width 5.
      if (starArg(sp.width) && sp.width < 0) {
        sp.minus = true;
        sp.zero = false;
        sp.width = -sp.width;
      }
      argIndex();
    } else {
      number(sp.width);
    }
    if (i < f.size() && f[i] == '.') {
      ++i;
      argIndex();
      if (i < f.size() && f[i] == '*') {
        if (!starArg(sp.prec)) sp.prec = -1;
        if (sp.prec < 0) sp.prec = -1;
        argIndex();
      } else if (!number(sp.prec)) {
        // A point without digits means precision 0, not an absent one, so %.f prints no decimals.
        sp.prec = 0;
      }
    }
    argIndex();
    if (i >= f.size()) {
      out += "%!(NOVERB)";
      break;
    }
    size_t vs = i;
    char32_t verb = decodeRune(f, i);
    std::string_view verbText = f.substr(vs, i - vs);
    // A literal percent is handled before the argument checks, so it consumes nothing and works
    // with no arguments left.
    if (verb == '%') {
      out += '%';
      continue;
    }
    if (!goodArgNum) {
      out += "%!";
      out += verbText;
      out += "(BADINDEX)";
      continue;
    }
    if (argNum >= args.size()) {
      out += "%!";
      out += verbText;
      out += "(MISSING)";
      continue;
    }
    const Value& a = args[argNum++];
    if (verb == 'T') {
      pad(out, a.kind == Kind::Invalid || a.kind == Kind::Nil ? "<nil>" : std::string(typeName(a)), sp, false);
      continue;
    }
    if (verb == 'v') {
      // %#v asks for Go syntax; %+v for field names, which no value here
      // has, so it never adds a sign
      sp.sharpV = sp.sharp;
      sp.sharp = false;
      sp.plus = false;
    }
    // Verbs are matched as single chars, so a non-ASCII one must not be narrowed into some valid
    // letter. It skips formatOne, and the marker repeats its full text from `verbText`.
    sp.verb = verb < 0x80 ? char(verb) : '?';
    if (verb >= 0x80 || !formatOne(out, a, sp)) {
      out += "%!";
      out += verbText;
      out += '(';
      badArg(out, a, sp);
      out += ')';
    }
  }
  if (!reordered && argNum < args.size()) {
    out += "%!(EXTRA ";
    for (size_t k = argNum; k < args.size(); ++k) {
      if (k > argNum) out += ", ";
      badArg(out, args[k]);
    }
    out += ')';
  }
  return out;
}

}  // namespace quorvane::tmpl

namespace quorvane::tmpl {
// The limit counts runes of the source text, before quoting, so escapes and the surrounding quotes
// can make the result longer than `maxRunes`.
std::string goQuote(std::string_view s, size_t maxRunes) {
  size_t p = 0;
  for (size_t k = 0; k < maxRunes && p < s.size(); ++k) decodeRune(s, p);
  return quoteString(s.substr(0, p), false);
}
}  // namespace quorvane::tmpl
