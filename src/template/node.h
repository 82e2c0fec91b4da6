// The parsed form of a template: a tree of nodes, shared by the parser, the
// HTML escaper (which rewrites it once) and the executor.
//
// Nodes, their child arrays and the strings they point to live in an Arena
// (template/arena.h) owned by the tree set: a template of a few hundred
// kilobytes has tens of thousands of nodes, and allocating (and later
// freeing) each one on its own cost more than parsing them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "template/arena.h"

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

// The most escapers the HTML escaper appends to one pipeline.
constexpr size_t kMaxEscapers = 4;

// One node, 48 bytes: a template of a few megabytes has a few hundred
// thousand, and the escaper and the executor each go through all of them.
// What a node holds depends on `type`:
//   List: children() (the items). Text: text.
//   Action: pipe(). If/Range/With: pipe(), list(), elseList() (may be null).
//   Template: text (the called name), pipe() (may be null).
//   Pipe: idents() (variable names), isAssign(), children() (the commands).
//   Command: children() (the operands; the first one is what is called).
//   Field: idents() (".A.B" -> A, B). Variable: idents() ("$x.A" -> $x, A).
//   Chain: pipe() (the term), idents(). Bool: boolean(). Nil, Dot: nothing.
//   Number: text, isInt()/isFloat()/isComplex(), intValue()/floatValue()
//   (and imagValue() for a complex constant, whose real part is
//   floatValue()); boolean() marks a character constant. String: text (the
//   literal as written), value() (its contents). Identifier: text (the
//   name), builtin, function().
// The line of a node is that of `pos` in the source. The escaper keeps its
// pending rewrites in the node (escapers of an Action, new text of a Text,
// new name of a Template) until they are applied.
struct Node {
  enum Flag : uint8_t {
    kBoolean = 1, kAssign = 2, kInt = 4, kFloat = 8, kComplex = 16, kEdited = 32,
  };

  NodeType type;
  Builtin builtin = Builtin::None;
  uint8_t flags = 0;
  uint8_t small = 0;  // Action: number of escapers; Pipe: number of variables
  int32_t pos = 0;    // byte offset in the template text
  std::string_view text;
  // Members that begin with the same types share them: `pipe` of branch,
  // action, call and chain; `data` and `size` of seq and commands. The
  // first member spans the whole union, so that `extra{}` clears all of it.
  union Extra {
    struct {
      Node* pipe;
      Node* list;
      Node* elseList;
    } branch;  // If, Range, With
    struct {
      Node** data;
      uint32_t size;
    } seq;  // List, Command
    struct {
      Node** data;
      uint32_t size;
      const std::string_view* decls;
    } commands;  // Pipe
    struct {
      Node* pipe;
      Builtin escapers[kMaxEscapers];
    } action;  // Action
    struct {
      Node* pipe;
      std::string_view rewrite;
    } call;  // Template
    struct {
      Node* pipe;
      const std::string_view* idents;
      uint32_t size;
    } chain;  // Chain; Field and Variable (without a term)
    std::string_view rewrite;  // Text
    std::string_view value;    // String
    struct {
      union {
        int64_t intValue;
        double imagValue;  // complex constants are never ints
      };
      double floatValue;
    } number;                  // Number
    const Function* function;  // Identifier
  } extra{};

  explicit Node(NodeType t, int p = 0) : type(t), pos(p) {}

  bool hasChildren() const {
    return type == NodeType::List || type == NodeType::Command || type == NodeType::Pipe;
  }
  bool hasPipe() const {
    switch (type) {
      case NodeType::Action: case NodeType::If: case NodeType::Range: case NodeType::With:
      case NodeType::Template: case NodeType::Chain:
        return true;
      default:
        return false;
    }
  }
  bool hasIdents() const {
    return type == NodeType::Field || type == NodeType::Variable || type == NodeType::Chain;
  }
  bool isBranch() const { return type == NodeType::If || type == NodeType::Range || type == NodeType::With; }

  std::span<Node* const> children() const {
    return hasChildren() ? std::span<Node* const>(extra.seq.data, extra.seq.size) : std::span<Node* const>();
  }
  void setChildren(std::span<Node*> c) {
    extra.seq.data = c.data();
    extra.seq.size = static_cast<uint32_t>(c.size());
  }
  Node* pipe() const { return hasPipe() ? extra.branch.pipe : nullptr; }
  void setPipe(Node* p) { extra.branch.pipe = p; }
  Node* list() const { return isBranch() ? extra.branch.list : nullptr; }
  Node* elseList() const { return isBranch() ? extra.branch.elseList : nullptr; }
  std::span<const std::string_view> idents() const {
    if (type == NodeType::Pipe) return {extra.commands.decls, small};
    if (hasIdents()) return {extra.chain.idents, extra.chain.size};
    return {};
  }
  void setIdents(std::span<const std::string_view> v) {
    if (type == NodeType::Pipe) {
      extra.commands.decls = v.data();
      small = static_cast<uint8_t>(v.size());
    } else {
      extra.chain.idents = v.data();
      extra.chain.size = static_cast<uint32_t>(v.size());
    }
  }
  std::string_view value() const { return extra.value; }
  const Function* function() const { return extra.function; }
  int64_t intValue() const { return extra.number.intValue; }
  double floatValue() const { return extra.number.floatValue; }
  double imagValue() const { return extra.number.imagValue; }

  bool has(Flag f) const { return (flags & f) != 0; }
  void set(Flag f, bool on = true) { flags = on ? uint8_t(flags | f) : uint8_t(flags & ~f); }
  bool boolean() const { return has(kBoolean); }
  bool isAssign() const { return has(kAssign); }
  bool isInt() const { return has(kInt); }
  bool isFloat() const { return has(kFloat); }
  bool isComplex() const { return has(kComplex); }

  // The node as it reads in a template, used in error messages.
  std::string str() const;
  // A deep copy in `arena`, without pending rewrites.
  Node* clone(Arena& arena) const;
};
static_assert(sizeof(Node) == 48);
static_assert(sizeof(Node::Extra) == sizeof(Node::Extra{}.branch));
static_assert(std::is_trivially_destructible_v<Node>);

// Maps a byte offset to "LINE:COL" (COL counted in bytes from 0), as error
// messages print it.
std::string errorLocation(std::string_view text, int pos);

// The 1-based line of a byte offset.
int lineAt(std::string_view text, int pos);

}  // namespace quorvane::tmpl
