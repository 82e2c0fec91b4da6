/*
 * Turns node trees back into template source, copies them, and converts byte offsets to lines and
 * columns for messages. str and clone both recurse through the children, the pipe and the two
 * branch lists, relying on the Node accessors to give null or an empty span where a type has none.
 * Pending rewrites take no part: str prints the parsed text, and clone clears them.
 */
#include "template/node.h"

#include <algorithm>

namespace quorvane::tmpl {

std::string Node::str() const {
  std::string s;
  auto join = [&](std::span<const std::string_view> v, size_t from) {
    for (size_t k = from; k < v.size(); ++k) {
      s += '.';
      s += v[k];
    }
  };
  switch (type) {
    case NodeType::List:
      for (const Node* c : children()) s += c->str();
      break;
    case NodeType::Text:
      s = text;
      break;
    case NodeType::Action:
      s = "{{" + pipe()->str() + "}}";
      break;
    case NodeType::If:
    case NodeType::Range:
    case NodeType::With: {
      const char* kw = type == NodeType::If ? "if" : type == NodeType::Range ? "range" : "with";
      s = std::string("{{") + kw + " " + pipe()->str() + "}}" + list()->str();
      // An {{else if}} is stored as an If alone in the else list, so it prints as {{else}}{{if
      // ...}}...{{end}}{{end}}.
      if (elseList()) s += "{{else}}" + elseList()->str();
      s += "{{end}}";
      break;
    }
    case NodeType::Template:
      s = "{{template \"";
      s += text;
      s += "\"";
      if (pipe()) s += " " + pipe()->str();
      s += "}}";
      break;
    case NodeType::Break:
      s = "{{break}}";
      break;
    case NodeType::Continue:
      s = "{{continue}}";
      break;
    case NodeType::Pipe: {
      auto decls = idents();
      for (size_t k = 0; k < decls.size(); ++k) {
        if (k > 0) s += ", ";
        s += decls[k];
      }
      if (!decls.empty()) s += isAssign() ? " = " : " := ";
      auto cmds = children();
      for (size_t k = 0; k < cmds.size(); ++k) {
        if (k > 0) s += " | ";
        s += cmds[k]->str();
      }
      break;
    }
    case NodeType::Command: {
      auto args = children();
      for (size_t k = 0; k < args.size(); ++k) {
        if (k > 0) s += ' ';
        if (args[k]->type == NodeType::Pipe)
          s += "(" + args[k]->str() + ")";
        else
          s += args[k]->str();
      }
      break;
    }
    case NodeType::Field:
      join(idents(), 0);
      break;
    case NodeType::Variable:
      s = idents()[0];
      // The first name already carries its $; the others are stored without their dot.
      join(idents(), 1);
      break;
    case NodeType::Chain:
      s = pipe()->type == NodeType::Pipe ? "(" + pipe()->str() + ")" : pipe()->str();
      join(idents(), 0);
      break;
    case NodeType::Dot:
      s = ".";
      break;
    case NodeType::Nil:
      s = "nil";
      break;
    case NodeType::Bool:
      s = boolean() ? "true" : "false";
      break;
    case NodeType::Number:
    case NodeType::String:
    case NodeType::Identifier:
      s = text;
      break;
  }
  return s;
}

Node* Node::clone(Arena& arena) const {
  // Starts as a shallow copy. Its text and names still view the source's storage, which must
  // therefore outlive the copy; the pointers to other nodes are replaced below.
  Node* n = arena.make<Node>(*this);
  n->set(kEdited, false);
  switch (type) {
    case NodeType::Action:
      // Resetting the count is enough to drop the escapers. For a Pipe `small` is the number of
      // variables and has to stay.
      n->small = 0;
      break;
    case NodeType::Text:
      n->extra.rewrite = {};
      break;
    case NodeType::Template:
      n->extra.call.rewrite = {};
      break;
    default:
      // Idents, string values and numbers are never changed once parsed,
      // so the copy shares them.
      break;
  }
  if (hasChildren() && !children().empty()) {
    auto from = children();
    // The copy gets its own pointer array, or replacing a child in one tree would change the
    // other.
    std::span<Node*> kids{static_cast<Node**>(arena.allocate(from.size() * sizeof(Node*), alignof(Node*))),
                          from.size()};
    for (size_t k = 0; k < from.size(); ++k) kids[k] = from[k]->clone(arena);
    n->setChildren(kids);
  }
  if (pipe()) n->setPipe(pipe()->clone(arena));
  if (list()) n->extra.branch.list = list()->clone(arena);
  if (elseList()) n->extra.branch.elseList = elseList()->clone(arena);
  return n;
}

std::string errorLocation(std::string_view text, int pos) {
  // An offset past the end is taken as the end. For "ab\ncd", offset 4 has lineStart 3 and gives
  // 2:1.
  size_t p = std::min(size_t(pos), text.size());
  int line = 1;
  size_t lineStart = 0;
  for (size_t k = 0; k < p; ++k)
    if (text[k] == '\n') {
      ++line;
      lineStart = k + 1;
    }
  return std::to_string(line) + ":" + std::to_string(p - lineStart);
}

int lineAt(std::string_view text, int pos) {
  std::string_view before = text.substr(0, std::min(size_t(pos), text.size()));
  return 1 + int(std::count(before.begin(), before.end(), '\n'));
}

}  // namespace quorvane::tmpl
