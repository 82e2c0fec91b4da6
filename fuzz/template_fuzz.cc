// Fuzzes the template engine end to end: any input is parsed as a template
// with the manifest functions and, when it parses, rendered twice with a
// fixed variable map. Rendering must be deterministic and never crash.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string_view>

#include "template/template.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace quorvane::tmpl;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto t = Template::parse("config", text, manifestFunctions());
  if (!t) return 0;
  static const Variables vars = {{"A", "a+b"}, {"Q", "\"<'&>\""}, {"E", ""}, {"N", "42"}};
  std::ostringstream first, second;
  auto r1 = t->execute(first, vars);
  auto r2 = t->execute(second, vars);
  if (first.str() != second.str() || r1.has_value() != r2.has_value()) std::abort();
  if (!r1 && r1.error().message != r2.error().message) std::abort();
  return 0;
}
