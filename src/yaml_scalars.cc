/*
 * Classifies unquoted YAML scalars purely by their text, for reading and for writing. The reading
 * side, resolvePlainTag, tries fixed word lists first, then uses the first character to decide
 * whether the timestamp, integer and float matchers run at all. The writing side, mustBeQuoted,
 * shares the word lists but replaces those matchers with one wider pattern, so it also catches
 * numbers that only other readers recognise. A new special word therefore belongs in the shared
 * lists, while a new number form has to be considered on both sides.
 */
#include "yaml_scalars.h"

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <regex>
#include <string>

namespace quorvane {
namespace {

bool isBoolForm(std::string_view value) {
  static constexpr std::string_view forms[] = {
      "y",    "Y",    "yes",  "Yes",   "YES",   "n",     "N",  "no", "No", "NO", "true",
      "True", "TRUE", "false", "False", "FALSE", "on", "On", "ON", "off", "Off", "OFF"};
  for (std::string_view form : forms) {
    if (value == form) return true;
  }
  return false;
}

// Signed infinities are listed but signed not-a-number forms are not, so "-.nan" stays text.
bool isSpecialFloat(std::string_view value) {
  static constexpr std::string_view forms[] = {".inf",  ".Inf",  ".INF",  "+.inf", "+.Inf",
                                               "+.INF", "-.inf", "-.Inf", "-.INF", ".nan",
                                               ".NaN",  ".NAN"};
  for (std::string_view form : forms) {
    if (value == form) return true;
  }
  return false;
}

bool allDigits(std::string_view text, int base) {
  // Rejecting empty text here is what keeps a lone "+" from counting as an integer once its sign
  // is removed.
  if (text.empty()) return false;
  for (char c : text) {
    int digit;
    if (c >= '0' && c <= '9') digit = c - '0';
    else if (c >= 'a' && c <= 'f') digit = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') digit = c - 'A' + 10;
    else return false;
    if (digit >= base) return false;
  }
  return true;
}

// Whether `digits` in `base` fits below or at `limit`.
bool fitsIn(std::string_view digits, int base, std::uint64_t limit) {
  // Expects digits that allDigits has accepted for the same base, since any other character would
  // be computed as an uppercase hex letter.
  std::uint64_t value = 0;
  for (char c : digits) {
    std::uint64_t digit = (c >= '0' && c <= '9')   ? std::uint64_t(c - '0')
                          : (c >= 'a' && c <= 'f') ? std::uint64_t(c - 'a' + 10)
                                                   : std::uint64_t(c - 'A' + 10);
    // Tests before multiplying, so the value never wraps. With limit 9223372036854775807 and a
    // last digit of 8, the quotient is 922337203685477579; the prefix 922337203685477580 exceeds
    // it and the number is refused.
    if (value > (limit - digit) / std::uint64_t(base)) return false;
    value = value * std::uint64_t(base) + digit;
  }
  return true;
}

// An integer in the notation of the reference YAML reader: an optional sign,
// then decimal, 0x hexadecimal, 0o or leading-0 octal, or 0b binary digits, in
// the range of a signed or (without a sign) unsigned 64-bit number.
bool isIntForm(std::string_view text) {
  bool negative = false;
  bool signed_ = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    signed_ = true;
    text.remove_prefix(1);
  }
  int base = 10;
  // The size test demands something after the prefix. A bare "0x" falls through to the leading-0
  // branch, where "x" is no octal digit, and so ends up as text.
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    base = 16;
    text.remove_prefix(2);
  } else if (text.size() > 2 && text[0] == '0' && (text[1] == 'o' || text[1] == 'O')) {
    base = 8;
    text.remove_prefix(2);
  } else if (text.size() > 2 && text[0] == '0' && (text[1] == 'b' || text[1] == 'B')) {
    base = 2;
    text.remove_prefix(2);
  } else if (text.size() > 1 && text[0] == '0') {
    // "017" is read as octal 17, while "09" fails the digit check and is left for the float
    // matcher. A lone "0" stays decimal.
    base = 8;
    text.remove_prefix(1);
  }
  if (!allDigits(text, base)) return false;
  std::uint64_t limit = std::numeric_limits<std::uint64_t>::max();
  // The negative range reaches one further than the positive one: -9223372036854775808 fits, and
  // -9223372036854775809 does not and resolves as a float.
  if (negative) limit = std::uint64_t(1) << 63;
  else if (signed_) limit = (std::uint64_t(1) << 63) - 1;
  return fitsIn(text, base, limit);
}

// [-+]?(\.[0-9]+|[0-9]+(\.[0-9]*)?)([eE][-+]?[0-9]+)?, finite.
bool isFloatForm(std::string_view text) {
  std::size_t i = 0;
  auto digits = [&] {
    std::size_t start = i;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i;
    return i - start;
  };
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
  if (i < text.size() && text[i] == '.') {
    ++i;
    if (digits() == 0) return false;
  } else {
    if (digits() == 0) return false;
    if (i < text.size() && text[i] == '.') {
      ++i;
      // The count is ignored because digits after the point are optional once some came before it:
      // "1." passes, "." does not.
      digits();
    }
  }
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
    if (digits() == 0) return false;
  }
  if (i != text.size()) return false;
  // strtod needs a terminated string, which a string_view does not promise. errno is cleared first
  // because strtod leaves it untouched on success; "1e999" sets ERANGE and is refused.
  std::string copy(text);
  errno = 0;
  std::strtod(copy.c_str(), nullptr);
  return errno != ERANGE;
}

// YYYY-M-D, optionally followed by a time: [Tt ]H:M:S[.fraction][Z|±H[:M]].
bool isTimestampForm(std::string_view text) {
  std::size_t i = 0;
  // Stops after the maximum number of digits, so a surplus digit is left over and fails the next
  // step, as in "2024-01-311".
  auto number = [&](std::size_t minimum, std::size_t maximum) {
    std::size_t start = i;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9' && i - start < maximum) ++i;
    return i - start >= minimum;
  };
  auto literal = [&](char c) {
    if (i < text.size() && text[i] == c) {
      ++i;
      return true;
    }
    return false;
  };
  if (!number(4, 4) || !literal('-') || !number(1, 2) || !literal('-') || !number(1, 2)) return false;
  if (i == text.size()) return true;
  if (!literal('T') && !literal('t') && !literal(' ')) return false;
  if (!number(1, 2) || !literal(':') || !number(1, 2) || !literal(':') || !number(1, 2)) return false;
  if (literal('.') && !number(1, 9)) return false;
  if (i == text.size()) return true;
  if (literal('Z')) return i == text.size();
  if (!literal('+') && !literal('-')) return false;
  if (!number(2, 2) || !literal(':') || !number(2, 2)) return false;
  return i == text.size();
}

}  // namespace

bool isYamlNullForm(std::string_view value) {
  return value.empty() || value == "~" || value == "null" || value == "Null" || value == "NULL";
}

std::string resolvePlainTag(std::string_view value) {
  // Must come first: it handles empty text, which makes reading value[0] below valid.
  if (isYamlNullForm(value)) return "!!null";
  if (isBoolForm(value)) return "!!bool";
  if (isSpecialFloat(value)) return "!!float";
  if (value == "<<") return "!!merge";
  char first = value[0];
  if (first == '.') return isFloatForm(value) ? "!!float" : "!!str";
  if (!(first == '+' || first == '-' || (first >= '0' && first <= '9'))) return "!!str";
  // Runs on the raw text, before underscores are dropped for the number checks.
  if (isTimestampForm(value)) return "!!timestamp";
  std::string plain;
  for (char c : value) {
    if (c != '_') plain.push_back(c);
  }
  // Integers go before floats because the float form also matches plain decimal digits; "42" would
  // otherwise become a float. Integers out of range fall through to it.
  if (isIntForm(plain)) return "!!int";
  if (isFloatForm(plain)) return "!!float";
  return "!!str";
}

bool mustBeQuoted(std::string_view text) {
  // Compiled once, on the first call, and reused afterwards.
  static const std::regex pattern(
      // YAML 1.1 ints: binary, octal, decimal, hexadecimal, sexagesimal
      "[-+]?0b[01_]+"
      "|[-+]?0[0-7_]+"
      "|[-+]?(0|[1-9][0-9_]*)"
      "|[-+]?0x[0-9a-fA-F_]+"
      "|[-+]?[1-9][0-9_]*(:[0-5]?[0-9])+"
      // YAML 1.1 floats
      "|[-+]?([0-9][0-9_]*)?\\.[0-9.]*([eE][-+][0-9]+)?"
      "|[-+]?[0-9][0-9_]*(:[0-5]?[0-9])+\\.[0-9_]*"
      // YAML 1.2 core ints and floats (digits with leading zeros, 0o octal,
      // exponents without a sign or a dot)
      "|[-+]?[0-9]+"
      "|0o[0-7]+"
      "|0x[0-9a-fA-F]+"
      "|[-+]?(\\.[0-9]+|[0-9]+(\\.[0-9]*)?)([eE][-+]?[0-9]+)?"
      // YAML 1.1 timestamps
      "|[0-9]{4}-[0-9]{2}-[0-9]{2}"
      "|[0-9]{4}-[0-9]{1,2}-[0-9]{1,2}([Tt]|[ \\t]+)[0-9]{1,2}:[0-9]{2}:[0-9]{2}(\\.[0-9]*)?"
      "([ \\t]*(Z|[-+][0-9]{1,2}(:[0-9]{2})?))?"
      // the YAML 1.1 value key
      "|=",
      std::regex::ECMAScript | std::regex::optimize);
  // The words (null, booleans, infinities and not-a-number, the merge key)
  // are the reader's own; the patterns add the numbers and timestamps that
  // some reader takes for more than text.
  if (isYamlNullForm(text) || isBoolForm(text) || isSpecialFloat(text) || text == "<<") return true;
  // The whole text has to match, so the alternatives need no anchors and "v1.2" is left unquoted.
  // Nothing checks the range here: "1e999" is quoted although resolvePlainTag calls it text.
  return std::regex_match(text.begin(), text.end(), pattern);
}

}  // namespace quorvane
