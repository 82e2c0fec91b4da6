// Fuzzes the template engine: every input is parsed as a template with and
// without the manifest function table and, when it parses, executed twice.
// Besides crashes and sanitizer reports it checks the engine's contract:
// errors carry the engine's prefixes, and a template renders the same way
// every time it is executed.
#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>
#include <string_view>

#include "template/template.h"

namespace {

using quorvane::tmpl::FunctionTable;
using quorvane::tmpl::Template;
using quorvane::tmpl::Variables;

const Variables& variables() {
  static const char kSpecial[] = "<a href=\"x\">'&'</a>\0+";
  static const Variables vars = {
      {"IMAGE", "registry.example.com/api:v1.0+build"},
      {"NAMESPACE", "staging"},
      {"EMPTY", ""},
      {"SPECIAL", std::string(kSpecial, sizeof kSpecial - 1)},
  };
  return vars;
}

// Nested ranges over the map multiply the work by its size at each level;
// such inputs only measure patience, so they are parsed but not executed.
bool tooCostly(std::string_view text) {
  size_t ranges = 0;
  for (size_t at = text.find("range"); at != std::string_view::npos;
       at = text.find("range", at + 1)) {
    if (++ranges > 3) return true;
  }
  return false;
}

void check(bool ok) {
  if (!ok) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  static const FunctionTable none;
  for (const FunctionTable* table : {&none, &quorvane::tmpl::manifestFunctions()}) {
    auto tmpl = Template::parse("config", text, *table);
    if (!tmpl) {
      check(tmpl.error().message.starts_with("template: config:"));
      continue;
    }
    if (tooCostly(text)) continue;
    std::ostringstream first, second;
    auto firstResult = tmpl->execute(first, variables());
    auto secondResult = tmpl->execute(second, variables());
    check(firstResult.has_value() == secondResult.has_value());
    check(first.str() == second.str());
    if (!firstResult) {
      const std::string& message = firstResult.error().message;
      check(message.starts_with("template: ") || message.starts_with("html/template:"));
      check(message == secondResult.error().message);
    }
  }
  return 0;
}
