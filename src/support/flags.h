// Command-line options in the style of Go's flag package: "-name" or
// "--name"; "-name=value" or "-name value" for text options; a switch named
// alone or given a truth value after "=". Parsing stops at the first argument
// that is not an option, or after "--"; what follows is left alone.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace quorvane {

class FlagSet {
 public:
  // Registers a text option whose value is stored in *target (default: empty).
  void text(std::string name, std::string help, std::string* target);
  // Registers a switch whose value is stored in *target (default: off).
  void toggle(std::string name, std::string help, bool* target);

  enum class Outcome { parsed, help, error };
  struct ParseResult {
    Outcome outcome = Outcome::parsed;
    // For Outcome::error: the line to show, such as
    // "flag provided but not defined: -x".
    std::string error;
  };

  // Parses the arguments that follow the program name. "-h" and "-help",
  // when not registered, are a request for help.
  ParseResult parse(const std::vector<std::string>& arguments);

  // The usage listing: "Usage of PROGRAM:" and one entry per option, sorted
  // by name, each ending in a newline.
  std::string usage(std::string_view program) const;

 private:
  struct Flag {
    std::string name;
    std::string help;
    std::string* text = nullptr;
    bool* toggle = nullptr;
  };
  const Flag* find(std::string_view name) const;

  std::vector<Flag> flags_;
};

}  // namespace quorvane
