/*
 * Matches arguments against registered options and writes each value straight through the pointer
 * given at registration. Registration comes first, since parsing and the usage listing both work
 * from the stored list. Parsing walks the arguments left to right and ends at the first
 * non-option, error or help request; the values stored before that point remain.
 */
#include "support/flags.h"

#include <algorithm>

namespace quorvane {
namespace {

// Returns whether `value` is a known spelling; *result is left untouched when it is not.
bool parseTruth(std::string_view value, bool* result) {
  static constexpr std::string_view yes[] = {"1", "t", "T", "TRUE", "true", "True"};
  static constexpr std::string_view no[] = {"0", "f", "F", "FALSE", "false", "False"};
  if (std::find(std::begin(yes), std::end(yes), value) != std::end(yes)) {
    *result = true;
    return true;
  }
  if (std::find(std::begin(no), std::end(no), value) != std::end(no)) {
    *result = false;
    return true;
  }
  return false;
}

// Go's %q for the texts that can reach an error line: printable ASCII is kept,
// quotes and backslashes are escaped, other bytes are written as escapes.
std::string quoted(std::string_view text) {
  static constexpr char hex[] = "0123456789abcdef";
  std::string out = "\"";
  // The unsigned type matters: where plain char is signed, bytes from 0x80 up would be negative
  // and fail the range tests below.
  for (unsigned char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      default:
        if (c >= 0x20 && c < 0x7f) {
          out.push_back(static_cast<char>(c));
        } else if (c >= 0x80) {
          // Non-ASCII bytes are passed through; a terminal shows them as text.
          out.push_back(static_cast<char>(c));
        } else {
          // Reached by the remaining control bytes and 0x7f; the byte 0x1b is written as \x1b.
          out += "\\x";
          out.push_back(hex[c >> 4]);
          out.push_back(hex[c & 0xf]);
        }
    }
  }
  out += '"';
  return out;
}

}  // namespace

// Exactly one of the two pointers in a Flag is set, and parse and usage tell a text option from a
// switch by it. The target must outlive every later parse.
void FlagSet::text(std::string name, std::string help, std::string* target) {
  flags_.push_back(Flag{std::move(name), std::move(help), target, nullptr});
}

void FlagSet::toggle(std::string name, std::string help, bool* target) {
  flags_.push_back(Flag{std::move(name), std::move(help), nullptr, target});
}

// The result points into `flags_`, so registering another option may invalidate it. If a name is
// registered twice, the first entry is found.
const FlagSet::Flag* FlagSet::find(std::string_view name) const {
  for (const Flag& flag : flags_) {
    if (flag.name == name) return &flag;
  }
  return nullptr;
}

FlagSet::ParseResult FlagSet::parse(const std::vector<std::string>& arguments) {
  auto error = [](std::string message) {
    return ParseResult{Outcome::error, std::move(message)};
  };
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    std::string_view argument = arguments[i];
    if (argument.size() < 2 || argument[0] != '-') break;
    std::size_t dashes = 1;
    if (argument[1] == '-') {
      dashes = 2;
      if (argument.size() == 2) break;  // "--" ends the options
    }
    std::string_view name = argument.substr(dashes);
    // At most two dashes are taken off, so "---config" leaves "-config" and is refused here.
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return error("bad flag syntax: " + std::string(argument));
    }
    bool hasValue = false;
    std::string_view value;
    // Splits at the first "=", so later ones stay in the value: "config=a=b" gives "config" and
    // "a=b".
    if (std::size_t equals = name.find('='); equals != std::string_view::npos) {
      value = name.substr(equals + 1);
      name = name.substr(0, equals);
      hasValue = true;
    }
    const Flag* flag = find(name);
    // Registered names are looked up first, so a program may define its own "h" or "help".
    if (flag == nullptr) {
      if (name == "help" || name == "h") return ParseResult{Outcome::help, {}};
      return error("flag provided but not defined: -" + std::string(name));
    }
    if (flag->toggle != nullptr) {
      bool truth = true;
      if (hasValue && !parseTruth(value, &truth)) {
        return error("invalid boolean value " + quoted(value) + " for -" + std::string(name) +
                     ": parse error");
      }
      *flag->toggle = truth;
      continue;
    }
    if (!hasValue) {
      if (i + 1 >= arguments.size()) return error("flag needs an argument: -" + std::string(name));
      // Moving `i` on keeps the value from being read as an option itself, even when it starts
      // with "-".
      value = arguments[++i];
    }
    *flag->text = std::string(value);
  }
  return ParseResult{};
}

std::string FlagSet::usage(std::string_view program) const {
  // Sorts pointers, which leaves the registration order in `flags_` as it is.
  std::vector<const Flag*> sorted;
  for (const Flag& flag : flags_) sorted.push_back(&flag);
  std::sort(sorted.begin(), sorted.end(),
            [](const Flag* a, const Flag* b) { return a->name < b->name; });
  std::string listing = "Usage of " + std::string(program) + ":\n";
  for (const Flag* flag : sorted) {
    listing += "  -" + flag->name;
    if (flag->text != nullptr) listing += " string";
    listing += "\n    \t";
    // Indents each further line of a help text like its first.
    for (char c : flag->help) {
      listing += c;
      if (c == '\n') listing += "    \t";
    }
    listing += '\n';
  }
  return listing;
}

}  // namespace quorvane
