// The parsed form of a template: a tree of nodes, shared by the parser, the
// HTML escaper (which rewrites it once) and the executor.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace quorvane::tmpl {

struct Function;

enum class NodeType : uint8_t {
  List, Text, Action, If, Range, With, Template, Break, Continue,
  Pipe, Command, Field, Variable, Dot, Nil, Bool, Number, String, Identifier, Chain,
};

enum class Builtin : uint8_t {
  None, And, Or, Not, Eq, Ne, Lt, Le, Gt, Ge, Len, Index, Slice, Print, Printf, Println,
  Html, Js, Urlquery, Call, EvalArgs,
  // The escapers the HTML escaper inserts at the end of pipelines.
  EscHtml, EscRcdata, EscAttr, EscHtmlNoSpace, EscComment, EscUrlFilter, EscUrlNormalizer,
  EscUrl, EscSrcset, EscJsVal, EscJsStr, EscJsRegexp, EscCss, EscCssValueFilter, EscHtmlNameFilter,
};

struct Node;
using NodePtr = std::unique_ptr<Node>;

// One node. Which members are meaningful depends on `type`:
//   List: children (the items). Text: text.
//   Action: pipe. If/Range/With: pipe, list, elseList (may be null).
//   Template: text (the called name), pipe (may be null).
//   Pipe: decls (variable names), isAssign, children (the commands).
//   Command: children (the operands; the first one is what is called).
//   Field: idents (".A.B" -> A, B). Variable: idents ("$x.A" -> $x, A).
//   Chain: pipe (the term), idents. Bool: boolean. Nil, Dot: nothing.
//   Number: text, isInt/isFloat/isComplex, intValue/floatValue (and
//   imagValue for a complex constant, whose real part is floatValue). String: text (the
//   literal as written), value (its contents). Identifier: text (the name),
//   builtin or function.
struct Node {
  NodeType type;
  int pos = 0;   // byte offset in the template text
  int line = 1;  // 1-based line of `pos`
  std::string text;
  std::string value;
  std::vector<std::string> idents;
  std::vector<NodePtr> children;
  NodePtr pipe, list, elseList;
  bool boolean = false;
  bool isAssign = false;
  bool isInt = false, isFloat = false, isComplex = false;
  int64_t intValue = 0;
  double floatValue = 0;
  double imagValue = 0;
  Builtin builtin = Builtin::None;
  const Function* function = nullptr;

  explicit Node(NodeType t, int p = 0, int l = 1) : type(t), pos(p), line(l) {}

  // The node as it reads in a template, used in error messages.
  std::string str() const;
  NodePtr clone() const;
};

// Maps a byte offset to "LINE:COL" (COL counted in bytes from 0), as error
// messages print it.
std::string errorLocation(const std::string& text, int pos);

}  // namespace quorvane::tmpl
