// Contextual HTML escaping: works out, for every action, where in an HTML
// document it prints (text, tag, attribute, URL, script, style, ...), and
// rewrites the tree so that each action ends in the escapers that context
// needs. Template text is rewritten too: HTML comments are dropped and a
// "<" that does not open a tag becomes "&lt;".
#pragma once

#include <string_view>

#include "support/error.h"
#include "template/parse.h"

namespace quorvane::tmpl {

// Rewrites `set` in place into the escaped form of its template `entry`:
// every template the entry reaches is rewritten, and copies of templates
// called in other contexts are added under derived names
// ("NAME$htmltemplate_..."). Errors carry html/template's texts, e.g.
// "html/template:NAME: ends in a non-text context: {...}"; after an error the
// set is only good for reporting it, not for execution.
[[nodiscard]] Result<void> escapeTemplates(TreeSet& set, std::string_view parseName, std::string_view entry);

}  // namespace quorvane::tmpl
