// The escaping functions: those templates call by name (html, js, urlquery)
// and those the HTML escaper appends to pipelines.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "template/node.h"
#include "template/value.h"

namespace quorvane::tmpl {

std::string htmlEscapeString(std::string_view s);     // html
std::string jsEscapeString(std::string_view s);       // js
std::string queryEscapeString(std::string_view s);    // urlquery

// Applies the escaper `b` (one of the Esc* builtins) to its arguments.
std::string runEscaper(Builtin b, std::span<const Value> args);

}  // namespace quorvane::tmpl
