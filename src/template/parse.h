// Builds the node tree of a template and of the templates it defines.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "support/error.h"
#include "template/node.h"
#include "template/template.h"

namespace quorvane::tmpl {

// A parsed template and everything defined in it, by name. The main template
// is stored under its own name unless its body is empty and a definition of
// that name exists. The arena holds the nodes and a copy of the source.
struct TreeSet {
  std::unique_ptr<Arena> arena = std::make_unique<Arena>();
  std::string_view text;  // the source, kept for error locations
  std::map<std::string, Node*, std::less<>> trees;
};

// Parses `text` as template `name`. Errors: "template: NAME:LINE: PROBLEM".
[[nodiscard]] Result<TreeSet> parseTemplate(std::string_view name, std::string_view text,
                                            const FunctionTable& functions);

// Whether a list holds only whitespace text, so that a definition with such
// a body does not replace an existing one.
bool isEmptyTree(const Node& list);

// The built-in function of this name, or Builtin::None.
Builtin builtinByName(std::string_view name);
const char* builtinName(Builtin b);

// Decodes a Go string, raw string or rune literal; false if malformed.
bool unquote(std::string_view literal, std::string& out);

}  // namespace quorvane::tmpl
