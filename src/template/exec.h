// Runs a (normally already escaped) tree set against a variable map.
#pragma once

#include <ostream>
#include <string>
#include <string_view>

#include "support/error.h"
#include "template/parse.h"
#include "template/template.h"
#include "template/value.h"

namespace quorvane::tmpl {

// Executes template `entry` of `set`, with `parseName` (the name given to
// parse) in locations. Output goes to `out` in chunks; on failure everything
// produced before the failing action has been written. Errors:
// "template: PARSENAME:LINE:COL: executing \"TEMPLATE\" at <NODE>: PROBLEM".
[[nodiscard]] Result<void> executeTree(const TreeSet& set, std::string_view parseName,
                                       std::string_view entry, std::ostream& out,
                                       const Variables& variables);

// The text of values joined as html, js and urlquery see their arguments
// (a lone string as is, a missing value as "<no value>", others as fmt.Sprint).

std::string evalArgsText(std::span<const Value> args);

}  // namespace quorvane::tmpl
