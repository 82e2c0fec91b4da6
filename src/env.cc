/*
 * Splits "NAME=VALUE" entries into the map; the overload without arguments only passes `environ`
 * to the other one.
 */
#include "env.h"

#include <string_view>

extern char** environ;

namespace quorvane {

tmpl::Variables envToMap() { return envToMap(environ); }

tmpl::Variables envToMap(const char* const* entries) {
  tmpl::Variables variables;
  // A null list gives an empty map, the same as a list without entries.
  if (entries == nullptr) return variables;
  for (; *entries != nullptr; ++entries) {
    std::string_view entry = *entries;
    std::size_t equals = entry.find('=');
    if (equals == std::string_view::npos) continue;
    variables.insert_or_assign(std::string(entry.substr(0, equals)),
                               std::string(entry.substr(equals + 1)));
  }
  return variables;
}

}  // namespace quorvane
