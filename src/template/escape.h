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

// Produces the escaped form of template `entry` of `set`: the returned set
// holds rewritten copies of every template the entry reaches, plus copies
// of templates called in other contexts under derived names
// ("NAME$htmltemplate_..."). Errors carry html/template's texts, e.g.
// "html/template:NAME: ends in a non-text context: {...}".
[[nodiscard]] Result<TreeSet> escapeTemplates(const TreeSet& set, std::string_view parseName,
                                              std::string_view entry);

}  // namespace quorvane::tmpl
