#include "template/escape.h"

#include <map>
#include <set>
#include <vector>

#include "template/context.h"

namespace quorvane::tmpl {
namespace {

// Everything one escaping pass decides, kept apart from the trees so that a
// speculative pass (loop re-entry, recursive templates) can be dropped.
struct Edits {
  std::map<const Node*, std::vector<Builtin>> actions;
  std::map<const Node*, std::string> texts;
  std::map<const Node*, std::string> templates;
  std::map<std::string, Context> output;
  std::set<std::string> called;
};

struct Shared {
  TreeSet& work;                               // the trees being escaped
  std::map<std::string, NodePtr> derived;      // copies for other contexts
  std::string_view parseName;
};

bool isPredefinedEscaper(std::string_view n) { return n == "html" || n == "urlquery"; }

// The predefined escaper an inserted escaper is equivalent to, or itself.
std::string_view normalizeEscFn(std::string_view n) {
  if (n == "_html_template_attrescaper" || n == "_html_template_htmlescaper" ||
      n == "_html_template_rcdataescaper")
    return "html";
  if (n == "_html_template_urlescaper" || n == "_html_template_urlnormalizer") return "urlquery";
  return n;
}

struct Escaper {
  Shared& sh;
  Edits ed;

  const Node* lookup(const std::string& name) {
    if (auto it = sh.work.trees.find(name); it != sh.work.trees.end()) return it->second.get();
    if (auto it = sh.derived.find(name); it != sh.derived.end()) return it->second.get();
    return nullptr;
  }

  Context escape(Context c, const Node& n) {
    switch (n.type) {
      case NodeType::Action: return escapeAction(c, n);
      case NodeType::If: return escapeBranch(c, n, "if");
      case NodeType::Range: return escapeBranch(c, n, "range");
      case NodeType::With: return escapeBranch(c, n, "with");
      case NodeType::List: return escapeList(c, &n);
      case NodeType::Template: return escapeTemplateCall(c, n);
      case NodeType::Text: return escapeText(c, n);
      default: return c;
    }
  }

  Context escapeList(Context c, const Node* list) {
    if (!list) return c;
    for (auto& m : list->children) c = escape(c, *m);
    return c;
  }

  Context escapeAction(Context c, const Node& n) {
    const Node& pipe = *n.pipe;
    if (!pipe.idents.empty()) return c;  // an assignment prints nothing
    c = nudge(c);
    for (size_t pos = 0; pos < pipe.children.size(); ++pos) {
      const Node& first = *pipe.children[pos]->children[0];
      if (first.type != NodeType::Identifier || !isPredefinedEscaper(first.text)) continue;
      if (pos < pipe.children.size() - 1 ||
          (c.state == State::Attr && c.delim == Delim::SpaceOrTagEnd && first.text == "html"))
        return errorContext("predefined escaper \"" + first.text + "\" disallowed in template", &n, n.line);
    }
    std::vector<Builtin> s;
    switch (c.state) {
      case State::Error:
        return c;
      case State::URL: case State::CSSDqStr: case State::CSSSqStr: case State::CSSDqURL:
      case State::CSSSqURL: case State::CSSURL:
        switch (c.urlPart) {
          case UrlPart::None:
            s.push_back(Builtin::EscUrlFilter);
            [[fallthrough]];
          case UrlPart::PreQuery:
            if (c.state == State::CSSDqStr || c.state == State::CSSSqStr)
              s.push_back(Builtin::EscCss);
            else
              s.push_back(Builtin::EscUrlNormalizer);
            break;
          case UrlPart::QueryOrFrag:
            s.push_back(Builtin::EscUrl);
            break;
          case UrlPart::Unknown:
            return errorContext(n.str() + " appears in an ambiguous context within a URL", &n, n.line);
        }
        break;
      case State::JS:
        s.push_back(Builtin::EscJsVal);
        c.jsCtx = JsCtx::DivOp;
        break;
      case State::JSDqStr: case State::JSSqStr:
        s.push_back(Builtin::EscJsStr);
        break;
      case State::JSBqStr:
        return errorContext(n.str() + " appears in a JS template literal", &n, n.line);
      case State::JSRegexp:
        s.push_back(Builtin::EscJsRegexp);
        break;
      case State::CSS:
        s.push_back(Builtin::EscCssValueFilter);
        break;
      case State::Text:
        s.push_back(Builtin::EscHtml);
        break;
      case State::RCDATA:
        s.push_back(Builtin::EscRcdata);
        break;
      case State::Attr:
        break;
      case State::AttrName: case State::Tag:
        c.state = State::AttrName;
        s.push_back(Builtin::EscHtmlNameFilter);
        break;
      case State::Srcset:
        s.push_back(Builtin::EscSrcset);
        break;
      default:
        if (isComment(c.state)) s.push_back(Builtin::EscComment);
        break;
    }
    if (c.delim == Delim::SpaceOrTagEnd)
      s.push_back(Builtin::EscHtmlNoSpace);
    else if (c.delim != Delim::None)
      s.push_back(Builtin::EscAttr);
    ed.actions[&n] = std::move(s);
    return c;
  }

  Context join(const Context& a, const Context& b, const Node& node, const char* name) {
    if (a.state == State::Error) return a;
    if (b.state == State::Error) return b;
    if (a == b) return a;
    Context c = a;
    c.urlPart = b.urlPart;
    if (c == b) {
      c.urlPart = UrlPart::Unknown;
      return c;
    }
    c = a;
    c.jsCtx = b.jsCtx;
    if (c == b) {
      c.jsCtx = JsCtx::Unknown;
      return c;
    }
    Context na = nudge(a), nb = nudge(b);
    if (!(na == a && nb == b)) {
      Context e = join(na, nb, node, name);
      if (e.state != State::Error) return e;
    }
    return errorContext(std::string("{{") + name + "}} branches end in different contexts: " + a.str() +
                            ", " + b.str(),
                        &node, 0);
  }

  Context escapeBranch(Context c, const Node& n, const char* name) {
    Context c0 = escapeList(c, n.list.get());
    if (n.type == NodeType::Range) {
      if (c0.state == State::Error) return c0;
      // The body can run again after itself: it must end where it starts.
      Context c1 = escapeListConditionally(c0, n.list.get(), nullptr).first;
      c0 = join(c0, c1, n, name);
      if (c0.state == State::Error) {
        auto e = std::make_shared<EscapeError>(*c0.err);
        e->line = n.line;
        e->description = "on range loop re-entry: " + e->description;
        c0.err = e;
        return c0;
      }
    }
    Context c1 = escapeList(c, n.elseList.get());
    return join(c0, c1, n, name);
  }

  Context escapeTemplateCall(Context c, const Node& n) {
    std::string dname;
    c = escapeTree(c, &n, n.text, n.line, dname);
    if (dname != n.text) ed.templates[&n] = dname;
    return c;
  }

  Context escapeTree(Context c, const Node* node, const std::string& name, int line, std::string& dname) {
    dname = c.mangle(name);
    ed.called.insert(dname);
    if (auto it = ed.output.find(dname); it != ed.output.end()) return it->second;
    const Node* t = lookup(name);
    if (!t) return errorContext("no such template \"" + name + "\"", node, line);
    if (dname != name) {
      const Node* dt = lookup(dname);
      if (!dt) {
        sh.derived[dname] = t->clone();
        dt = sh.derived[dname].get();
      }
      t = dt;
    }
    return computeOutCtx(c, dname, *t);
  }

  Context computeOutCtx(Context c, const std::string& name, const Node& root) {
    auto [c1, ok] = escapeTemplateBody(c, name, root);
    if (!ok) {
      auto [c2, ok2] = escapeTemplateBody(c1, name, root);
      if (ok2) {
        c1 = c2;
        ok = true;
      }
    }
    if (!ok && c1.state != State::Error)
      return errorContext("cannot compute output context for template " + name, &root, 0);
    return c1;
  }

  std::pair<Context, bool> escapeTemplateBody(Context c, const std::string& name, const Node& root) {
    ed.output[name] = c;
    auto filter = [&](Escaper& e1, const Context& c1) {
      if (c1.state == State::Error) return false;
      if (!e1.ed.called.contains(name)) return true;
      return c == c1;
    };
    return escapeListConditionally(c, &root, filter);
  }

  template <class Filter>
  std::pair<Context, bool> escapeListConditionally(Context c, const Node* list, Filter filter) {
    Escaper e1{sh, {}};
    e1.ed.output = ed.output;
    c = e1.escapeList(c, list);
    bool ok = false;
    if constexpr (!std::is_same_v<Filter, std::nullptr_t>) ok = filter(e1, c);
    if (ok) {
      for (auto& [k, v] : e1.ed.output) ed.output[k] = v;
      ed.called.insert(e1.ed.called.begin(), e1.ed.called.end());
      for (auto& [k, v] : e1.ed.actions) ed.actions[k] = v;
      for (auto& [k, v] : e1.ed.templates) ed.templates[k] = v;
      for (auto& [k, v] : e1.ed.texts) ed.texts[k] = v;
    }
    return {c, ok};
  }

  Context escapeText(Context c, const Node& n) {
    std::string_view s = n.text;
    size_t written = 0, i = 0;
    std::string b;
    while (i != s.size()) {
      size_t nread;
      Context c1 = contextAfterText(c, s.substr(i), nread);
      size_t i1 = i + nread;
      if (c.state == State::Text || c.state == State::RCDATA) {
        size_t end = i1;
        if (c1.state != c.state) {
          for (size_t j = end; j-- > i;)
            if (s[j] == '<') {
              end = j;
              break;
            }
        }
        for (size_t j = i; j < end; ++j) {
          if (s[j] == '<' && !startsWithDoctype(s.substr(j))) {
            b.append(s.substr(written, j - written));
            b += "&lt;";
            written = j + 1;
          }
        }
      } else if (isComment(c.state) && c.delim == Delim::None) {
        if (c.state == State::JSBlockCmt) {
          std::string_view part = s.substr(written, i1 - written);
          bool nl = part.find_first_of("\n\r") != std::string_view::npos ||
                    part.find("\u2028") != std::string_view::npos || part.find("\u2029") != std::string_view::npos;
          b += nl ? '\n' : ' ';
        } else if (c.state == State::CSSBlockCmt) {
          b += ' ';
        }
        written = i1;
      }
      if (c.state != c1.state && isComment(c1.state) && c1.delim == Delim::None) {
        size_t cs = i1 - 2;
        if (c1.state == State::HTMLCmt) cs -= 2;
        b.append(s.substr(written, cs - written));
        written = i1;
      }
      if (i == i1 && c.state == c1.state) break;  // no progress; cannot happen
      c = c1;
      i = i1;
    }
    if (written != 0 && c.state != State::Error) {
      if (!isComment(c.state) || c.delim != Delim::None) b.append(s.substr(written));
      ed.texts[&n] = std::move(b);
    }
    return c;
  }

  static bool startsWithDoctype(std::string_view s) {
    static constexpr std::string_view kDoctype = "<!DOCTYPE";
    if (s.size() < kDoctype.size()) return false;
    for (size_t k = 0; k < kDoctype.size(); ++k) {
      char c = s[k];
      if (c >= 'a' && c <= 'z') c = char(c - 32);
      if (c != kDoctype[k]) return false;
    }
    return true;
  }
};

NodePtr identCmd(Builtin b, const std::string& name, int pos, int line) {
  auto cmd = std::make_unique<Node>(NodeType::Command, pos, line);
  auto id = std::make_unique<Node>(NodeType::Identifier, pos, line);
  id->text = name;
  id->builtin = b;
  cmd->children.push_back(std::move(id));
  return cmd;
}

// Appends the escapers to the pipeline, merging with a trailing html or
// urlquery the template already has.
void ensurePipelineContains(Node& p, std::vector<Builtin> s) {
  if (s.empty()) return;
  std::vector<std::string> names;
  for (Builtin b : s) names.push_back(builtinName(b));
  size_t pipelineLen = p.children.size();
  if (pipelineLen > 0) {
    Node& last = *p.children.back();
    Node& id = *last.children[0];
    if (id.type == NodeType::Identifier && isPredefinedEscaper(id.text) && !id.function) {
      std::string esc = id.text;
      if (p.children.size() == 1 && last.children.size() > 1) {
        // {{html a b}} becomes {{_eval_args_ a b | html}}
        Builtin eb = id.builtin;
        id.text = "_eval_args_";
        id.builtin = Builtin::EvalArgs;
        p.children.push_back(identCmd(eb, esc, p.pos, p.line));
        ++pipelineLen;
      }
      bool dup = false;
      for (size_t k = 0; k < names.size(); ++k) {
        if (normalizeEscFn(esc) == normalizeEscFn(names[k])) {
          names[k] = esc;
          s[k] = builtinByName(esc);
          dup = true;
        }
      }
      if (dup) --pipelineLen;
    }
  }
  std::set<std::string, std::less<>> inserted;
  for (size_t k = 0; k < pipelineLen; ++k) {
    const Node& id = *p.children[k]->children[0];
    if (id.type == NodeType::Identifier) inserted.insert(std::string(normalizeEscFn(id.text)));
  }
  p.children.resize(pipelineLen);
  for (size_t k = 0; k < names.size(); ++k) {
    if (!inserted.contains(normalizeEscFn(names[k])))
      p.children.push_back(identCmd(s[k], names[k], p.pos, p.line));
  }
}

void applyEdits(Node& n, const Edits& ed) {
  if (n.type == NodeType::Action) {
    if (auto it = ed.actions.find(&n); it != ed.actions.end()) ensurePipelineContains(*n.pipe, it->second);
  } else if (n.type == NodeType::Text) {
    if (auto it = ed.texts.find(&n); it != ed.texts.end()) n.text = it->second;
  } else if (n.type == NodeType::Template) {
    if (auto it = ed.templates.find(&n); it != ed.templates.end()) n.text = it->second;
  }
  for (auto& c : n.children) applyEdits(*c, ed);
  if (n.type != NodeType::Action && n.pipe) applyEdits(*n.pipe, ed);
  if (n.list) applyEdits(*n.list, ed);
  if (n.elseList) applyEdits(*n.elseList, ed);
}

}  // namespace

Result<TreeSet> escapeTemplates(const TreeSet& set, std::string_view parseName, std::string_view entry) {
  TreeSet work;
  work.text = set.text;
  for (auto& [k, v] : set.trees) work.trees[k] = v->clone();
  Shared sh{work, {}, parseName};
  Escaper e{sh, {}};
  std::string dname;
  std::string name(entry);
  Context c = e.escapeTree(Context{}, nullptr, name, 0, dname);
  auto fmtErr = [&](const EscapeError& err) {
    if (err.node)
      return "html/template:" + std::string(parseName) + ":" + errorLocation(set.text, err.node->pos) + ": " +
             err.description;
    if (err.line != 0) return "html/template:" + name + ":" + std::to_string(err.line) + ": " + err.description;
    return "html/template:" + name + ": " + err.description;
  };
  if (c.err) return fail(fmtErr(*c.err));
  if (c.state != State::Text) return fail("html/template:" + name + ": ends in a non-text context: " + c.str());
  for (auto& [k, v] : sh.derived) work.trees[k] = std::move(v);
  for (auto& [k, v] : work.trees) applyEdits(*v, e.ed);
  return work;
}

}  // namespace quorvane::tmpl
