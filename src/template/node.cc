#include "template/node.h"

namespace quorvane::tmpl {

std::string Node::str() const {
  std::string s;
  auto join = [&](const std::vector<std::string>& v, size_t from) {
    for (size_t k = from; k < v.size(); ++k) {
      s += '.';
      s += v[k];
    }
  };
  switch (type) {
    case NodeType::List:
      for (auto& c : children) s += c->str();
      break;
    case NodeType::Text:
      s = text;
      break;
    case NodeType::Action:
      s = "{{" + pipe->str() + "}}";
      break;
    case NodeType::If:
    case NodeType::Range:
    case NodeType::With: {
      const char* kw = type == NodeType::If ? "if" : type == NodeType::Range ? "range" : "with";
      s = std::string("{{") + kw + " " + pipe->str() + "}}" + list->str();
      if (elseList) s += "{{else}}" + elseList->str();
      s += "{{end}}";
      break;
    }
    case NodeType::Template:
      s = "{{template \"" + text + "\"";
      if (pipe) s += " " + pipe->str();
      s += "}}";
      break;
    case NodeType::Break:
      s = "{{break}}";
      break;
    case NodeType::Continue:
      s = "{{continue}}";
      break;
    case NodeType::Pipe:
      for (size_t k = 0; k < idents.size(); ++k) {
        if (k > 0) s += ", ";
        s += idents[k];
      }
      if (!idents.empty()) s += isAssign ? " = " : " := ";
      for (size_t k = 0; k < children.size(); ++k) {
        if (k > 0) s += " | ";
        s += children[k]->str();
      }
      break;
    case NodeType::Command:
      for (size_t k = 0; k < children.size(); ++k) {
        if (k > 0) s += ' ';
        if (children[k]->type == NodeType::Pipe)
          s += "(" + children[k]->str() + ")";
        else
          s += children[k]->str();
      }
      break;
    case NodeType::Field:
      join(idents, 0);
      break;
    case NodeType::Variable:
      s = idents[0];
      join(idents, 1);
      break;
    case NodeType::Chain:
      s = pipe->type == NodeType::Pipe ? "(" + pipe->str() + ")" : pipe->str();
      join(idents, 0);
      break;
    case NodeType::Dot:
      s = ".";
      break;
    case NodeType::Nil:
      s = "nil";
      break;
    case NodeType::Bool:
      s = boolean ? "true" : "false";
      break;
    case NodeType::Number:
    case NodeType::String:
    case NodeType::Identifier:
      s = text;
      break;
  }
  return s;
}

NodePtr Node::clone() const {
  auto n = std::make_unique<Node>(type, pos, line);
  n->text = text;
  n->value = value;
  n->idents = idents;
  n->children.reserve(children.size());
  for (auto& c : children) n->children.push_back(c->clone());
  if (pipe) n->pipe = pipe->clone();
  if (list) n->list = list->clone();
  if (elseList) n->elseList = elseList->clone();
  n->boolean = boolean;
  n->isAssign = isAssign;
  n->isInt = isInt;
  n->isFloat = isFloat;
  n->isComplex = isComplex;
  n->imagValue = imagValue;
  n->intValue = intValue;
  n->floatValue = floatValue;
  n->builtin = builtin;
  n->function = function;
  return n;
}

std::string errorLocation(const std::string& text, int pos) {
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

}  // namespace quorvane::tmpl
