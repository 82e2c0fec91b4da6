#include "template/escape.h"

#include <algorithm>
#include <map>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "template/context.h"

namespace quorvane::tmpl {
namespace {

bool isPredefinedEscaper(std::string_view n) { return n == "html" || n == "urlquery"; }

// The predefined escaper an inserted escaper is equivalent to, or itself.
std::string_view normalizeEscFn(std::string_view n) {
  if (n == "_html_template_attrescaper" || n == "_html_template_htmlescaper" ||
      n == "_html_template_rcdataescaper")
    return "html";
  if (n == "_html_template_urlescaper" || n == "_html_template_urlnormalizer") return "urlquery";
  return n;
}

// A context without its error, as one number.
uint64_t packContext(const Context& c) {
  return uint64_t(c.state) | uint64_t(c.delim) << 8 | uint64_t(c.urlPart) << 16 | uint64_t(c.jsCtx) << 24 |
         uint64_t(c.attr) << 32 | uint64_t(c.element) << 40;
}

struct RangeKey {
  const Node* node;
  uint64_t context;
  bool operator==(const RangeKey&) const = default;
};
struct RangeKeyHash {
  size_t operator()(const RangeKey& k) const {
    return std::hash<const void*>()(k.node) ^ (k.context * 0x9E3779B97F4A7C15ull);
  }
};

// Works out the contexts and the rewrites. Some passes over a list are
// tentative: a template body whose output context turns out different from
// the one assumed, or the second pass over a range body that checks the
// loop can run again. Their effects (rewrites, assumed output contexts,
// calls seen, cached results) go into the shared state as they happen and
// are undone from a log when the pass is dropped, so that keeping a pass
// costs nothing and dropping one costs what it did.
struct Escaper {
  explicit Escaper(TreeSet& s) : set(s) {}

  TreeSet& set;
  std::map<std::string, Node*, std::less<>> derived;  // copies for other contexts

  // The output context assumed or found for each (derived) template name,
  // with the version it was set at. Every change of an output context takes
  // the next version.
  struct Output {
    Context context;
    uint64_t version;
  };
  std::unordered_map<std::string, Output> output;
  uint64_t version = 0;
  // The version of the last change to an output context that was already
  // set (rare: a recursive template whose first assumption failed).
  uint64_t lastOverwrite = 0;
  // For each template name, the number of the last call to it, so that a
  // pass can tell whether it called a template (recursively).
  std::unordered_map<std::string, uint64_t> calledAt;
  uint64_t calls = 0;
  // Template bodies worked out so far: a result computed while this stays
  // the same depended on no template that was not already known.
  uint64_t computations = 0;
  // The newest version among the output contexts read by the range being
  // worked out.
  uint64_t readVersion = 0;
  // Above 0 inside a pass that is dropped whatever it finds: rewrites are
  // not recorded there, and results of earlier passes may be reused.
  int tentative = 0;
  // The output context of a range for an input context. Checking that a
  // loop can run again passes over its body a second time; nested loops
  // would make that twice per level. A range met again in the same context
  // in such a pass has the same outcome, unless it called a template not
  // known before (the first call works out the body, later ones take the
  // assumed context) or an output context it read has changed since. A
  // result outlives the pass that found it when everything it read was set
  // before that pass began.
  struct RangeResult {
    Context context;
    uint64_t readVersion;  // newest output context read
    uint64_t madeAt;       // the version when it was found
  };
  std::unordered_map<RangeKey, RangeResult, RangeKeyHash> rangeResults;

  struct NodeUndo {
    Node* node;
    uint8_t flags;
    uint8_t small;
    Node::Extra extra;
  };
  // An entry of a map by name as it was before a change.
  template <class V>
  struct EntryUndo {
    std::string name;
    std::optional<V> old;
  };
  // One entry for every action and text node, so the largest of the logs;
  // its room is kept for the next template.
  Reused<std::vector<NodeUndo>> nodeLogRoom;
  std::vector<NodeUndo>& nodeLog = *nodeLogRoom;
  std::vector<EntryUndo<Output>> outputLog;
  std::vector<EntryUndo<uint64_t>> calledLog;
  std::vector<RangeKey> rangeLog;

  struct Mark {
    size_t nodes, outputs, called, ranges;
    uint64_t version;
  };
  Mark mark() const { return {nodeLog.size(), outputLog.size(), calledLog.size(), rangeLog.size(), version}; }

  void rollback(const Mark& m) {
    for (; nodeLog.size() > m.nodes; nodeLog.pop_back()) {
      NodeUndo& u = nodeLog.back();
      u.node->flags = u.flags;
      u.node->small = u.small;
      u.node->extra = u.extra;
    }
    restore(output, outputLog, m.outputs);
    restore(calledAt, calledLog, m.called);
    size_t kept = m.ranges;
    for (size_t k = m.ranges; k < rangeLog.size(); ++k) {
      auto it = rangeResults.find(rangeLog[k]);
      if (it == rangeResults.end()) continue;
      if (it->second.readVersion > m.version) {
        rangeResults.erase(it);
        continue;
      }
      rangeLog[kept++] = rangeLog[k];
    }
    rangeLog.resize(kept);
  }

  template <class V>
  static void restore(std::unordered_map<std::string, V>& map, std::vector<EntryUndo<V>>& log, size_t mark) {
    for (; log.size() > mark; log.pop_back()) {
      EntryUndo<V>& u = log.back();
      if (u.old)
        map[u.name] = *u.old;
      else
        map.erase(u.name);
    }
  }

  template <class V>
  static void change(std::unordered_map<std::string, V>& map, std::vector<EntryUndo<V>>& log,
                     const std::string& name, V value) {
    auto [it, added] = map.try_emplace(name, value);
    log.push_back({name, added ? std::nullopt : std::optional<V>(it->second)});
    it->second = std::move(value);
  }

  void logNode(Node& n) { nodeLog.push_back({&n, n.flags, n.small, n.extra}); }

  void setOutput(const std::string& name, const Context& c) {
    ++version;
    if (output.contains(name)) lastOverwrite = version;
    change(output, outputLog, name, Output{c, version});
  }
  void noteCall(const std::string& name) { change(calledAt, calledLog, name, ++calls); }

  bool calledSince(const std::string& name, uint64_t since) const {
    auto it = calledAt.find(name);
    return it != calledAt.end() && it->second > since;
  }

  Node* lookup(std::string_view name) {
    if (auto it = set.trees.find(name); it != set.trees.end()) return it->second;
    if (auto it = derived.find(name); it != derived.end()) return it->second;
    return nullptr;
  }

  Context escape(Context c, Node& n) {
    switch (n.type) {
      case NodeType::Action: return escapeAction(c, n);
      case NodeType::If: return escapeBranch(c, n, "if");
      case NodeType::Range: return escapeRange(c, n);
      case NodeType::With: return escapeBranch(c, n, "with");
      case NodeType::List: return escapeList(c, &n);
      case NodeType::Template: return escapeTemplateCall(c, n);
      case NodeType::Text: return escapeText(c, n);
      default: return c;
    }
  }

  Context escapeList(Context c, Node* list) {
    if (!list) return c;
    for (Node* m : list->children()) c = escape(c, *m);
    return c;
  }

  Context escapeAction(Context c, Node& n) {
    const Node& pipe = *n.pipe();
    if (!pipe.idents().empty()) return c;  // an assignment prints nothing
    c = nudge(c);
    auto cmds = pipe.children();
    for (size_t pos = 0; pos < cmds.size(); ++pos) {
      const Node& first = *cmds[pos]->children()[0];
      if (first.type != NodeType::Identifier || !isPredefinedEscaper(first.text)) continue;
      if (pos < cmds.size() - 1 ||
          (c.state == State::Attr && c.delim == Delim::SpaceOrTagEnd && first.text == "html"))
        return errorContext("predefined escaper \"" + std::string(first.text) + "\" disallowed in template", &n);
    }
    Builtin s[kMaxEscapers];
    size_t count = 0;
    switch (c.state) {
      case State::Error:
        return c;
      case State::URL: case State::CSSDqStr: case State::CSSSqStr: case State::CSSDqURL:
      case State::CSSSqURL: case State::CSSURL:
        switch (c.urlPart) {
          case UrlPart::None:
            s[count++] = Builtin::EscUrlFilter;
            [[fallthrough]];
          case UrlPart::PreQuery:
            if (c.state == State::CSSDqStr || c.state == State::CSSSqStr)
              s[count++] = Builtin::EscCss;
            else
              s[count++] = Builtin::EscUrlNormalizer;
            break;
          case UrlPart::QueryOrFrag:
            s[count++] = Builtin::EscUrl;
            break;
          case UrlPart::Unknown:
            return errorContext(n.str() + " appears in an ambiguous context within a URL", &n);
        }
        break;
      case State::JS:
        s[count++] = Builtin::EscJsVal;
        c.jsCtx = JsCtx::DivOp;
        break;
      case State::JSDqStr: case State::JSSqStr:
        s[count++] = Builtin::EscJsStr;
        break;
      case State::JSBqStr:
        return errorContext(n.str() + " appears in a JS template literal", &n);
      case State::JSRegexp:
        s[count++] = Builtin::EscJsRegexp;
        break;
      case State::CSS:
        s[count++] = Builtin::EscCssValueFilter;
        break;
      case State::Text:
        s[count++] = Builtin::EscHtml;
        break;
      case State::RCDATA:
        s[count++] = Builtin::EscRcdata;
        break;
      case State::Attr:
        break;
      case State::AttrName: case State::Tag:
        c.state = State::AttrName;
        s[count++] = Builtin::EscHtmlNameFilter;
        break;
      case State::Srcset:
        s[count++] = Builtin::EscSrcset;
        break;
      default:
        if (isComment(c.state)) s[count++] = Builtin::EscComment;
        break;
    }
    if (c.delim == Delim::SpaceOrTagEnd)
      s[count++] = Builtin::EscHtmlNoSpace;
    else if (c.delim != Delim::None)
      s[count++] = Builtin::EscAttr;
    if (tentative == 0) {
      logNode(n);
      for (size_t k = 0; k < count; ++k) n.extra.action.escapers[k] = s[k];
      n.small = uint8_t(count);
    }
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

  Context escapeRange(Context c, Node& n) {
    if (c.state == State::Error) return escapeBranch(c, n, "range");
    RangeKey key{&n, packContext(c)};
    auto it = rangeResults.find(key);
    if (it != rangeResults.end() && it->second.madeAt < lastOverwrite) {
      rangeResults.erase(it);
      it = rangeResults.end();
    }
    if (tentative > 0 && it != rangeResults.end()) {
      readVersion = std::max(readVersion, it->second.readVersion);
      return it->second.context;
    }
    uint64_t before = computations;
    uint64_t outerRead = std::exchange(readVersion, 0);
    Context out = escapeBranch(c, n, "range");
    uint64_t read = readVersion;
    readVersion = std::max(outerRead, read);
    if (computations == before && rangeResults.emplace(key, RangeResult{out, read, version}).second)
      rangeLog.push_back(key);
    return out;
  }

  Context escapeBranch(Context c, Node& n, const char* name) {
    Context c0 = escapeList(c, n.list());
    if (n.type == NodeType::Range) {
      if (c0.state == State::Error) return c0;
      // The body can run again after itself: it must end where it starts.
      Mark m = mark();
      ++tentative;
      Context c1 = escapeList(c0, n.list());
      --tentative;
      rollback(m);
      c0 = join(c0, c1, n, name);
      if (c0.state == State::Error) {
        auto e = std::make_shared<EscapeError>(*c0.err);
        e->line = lineAt(set.text, n.pos);
        e->description = "on range loop re-entry: " + e->description;
        c0.err = e;
        return c0;
      }
    }
    Context c1 = escapeList(c, n.elseList());
    return join(c0, c1, n, name);
  }

  Context escapeTemplateCall(Context c, Node& n) {
    std::string dname;
    c = escapeTree(c, &n, n.text, dname);
    if (dname != n.text && tentative == 0) {
      logNode(n);
      n.extra.call.rewrite = set.arena->copy(dname);
      n.set(Node::kEdited);
    }
    return c;
  }

  // `node` is the call, null for the template executed.
  Context escapeTree(Context c, const Node* node, std::string_view name, std::string& dname) {
    dname = c.mangle(std::string(name));
    noteCall(dname);
    if (auto it = output.find(dname); it != output.end()) {
      readVersion = std::max(readVersion, it->second.version);
      return it->second.context;
    }
    Node* t = lookup(name);
    if (!t) return errorContext("no such template \"" + std::string(name) + "\"", node);
    if (dname != name) {
      Node* dt = lookup(dname);
      if (!dt) {
        dt = t->clone(*set.arena);
        derived[dname] = dt;
      }
      t = dt;
    }
    return computeOutCtx(c, dname, *t);
  }

  Context computeOutCtx(Context c, const std::string& name, Node& root) {
    ++computations;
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

  // Escapes a template body assuming it ends where it starts, which holds
  // for most; the pass is kept if the body did not call itself or the
  // assumption held.
  std::pair<Context, bool> escapeTemplateBody(Context c, const std::string& name, Node& root) {
    setOutput(name, c);
    uint64_t since = calls;
    Mark m = mark();
    Context c1 = escapeList(c, &root);
    bool ok = c1.state != State::Error && (!calledSince(name, since) || c == c1);
    if (!ok) rollback(m);
    return {c1, ok};
  }

  Context escapeText(Context c, Node& n) {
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
        for (size_t j = s.substr(0, end).find('<', i); j != std::string_view::npos && j < end;
             j = s.substr(0, end).find('<', j + 1)) {
          if (!startsWithDoctype(s.substr(j))) {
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
    if (written != 0 && c.state != State::Error && tentative == 0) {
      if (!isComment(c.state) || c.delim != Delim::None) b.append(s.substr(written));
      logNode(n);
      n.extra.rewrite = set.arena->copy(b);
      n.set(Node::kEdited);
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

// The commands the rewrites append, one per escaper, shared by every
// pipeline that ends in it: escapers raise no errors, so where a command
// stands in the text is never shown, and nothing changes them later.
class EscaperCommands {
 public:
  explicit EscaperCommands(Arena& arena) : arena_(arena) {}

  Node* get(Builtin b, std::string_view name, int pos) {
    Node*& cmd = commands_[size_t(b)];
    if (!cmd) {
      cmd = arena_.make<Node>(NodeType::Command, pos);
      Node* id = arena_.make<Node>(NodeType::Identifier, pos);
      id->text = name;
      id->builtin = b;
      id->extra.function = nullptr;
      cmd->setChildren(arena_.copy(std::span<Node* const>(&id, 1)));
    }
    return cmd;
  }

 private:
  Arena& arena_;
  Node* commands_[size_t(Builtin::EscHtmlNameFilter) + 1] = {};
};

// Appends the escapers to the pipeline, merging with a trailing html or
// urlquery the template already has.
void ensurePipelineContains(Arena& arena, EscaperCommands& commands, Node& p, std::span<const Builtin> escapers) {
  if (escapers.empty()) return;
  struct Added {
    Builtin builtin;
    std::string_view name;
  };
  Added s[kMaxEscapers];
  size_t count = 0;
  for (Builtin b : escapers) s[count++] = {b, builtinName(b)};
  std::span<Node* const> old = p.children();
  size_t pipelineLen = old.size();
  Node* evalArgs = nullptr;  // the command {{html a b}} turns into
  if (pipelineLen > 0) {
    Node& last = *old.back();
    Node& id = *last.children()[0];
    if (id.type == NodeType::Identifier && isPredefinedEscaper(id.text) && !id.function()) {
      std::string_view esc = id.text;
      if (old.size() == 1 && last.children().size() > 1) {
        // {{html a b}} becomes {{_eval_args_ a b | html}}
        Builtin eb = id.builtin;
        id.text = "_eval_args_";
        id.builtin = Builtin::EvalArgs;
        evalArgs = commands.get(eb, esc, p.pos);
        ++pipelineLen;
      }
      bool dup = false;
      for (size_t k = 0; k < count; ++k) {
        if (normalizeEscFn(esc) == normalizeEscFn(s[k].name)) {
          s[k] = {builtinByName(esc), esc};
          dup = true;
        }
      }
      if (dup) --pipelineLen;
    }
  }
  auto command = [&](size_t k) { return k < old.size() ? old[k] : evalArgs; };
  auto present = [&](std::string_view name) {
    for (size_t k = 0; k < pipelineLen; ++k) {
      const Node& id = *command(k)->children()[0];
      if (id.type == NodeType::Identifier && normalizeEscFn(id.text) == name) return true;
    }
    return false;
  };
  bool add[kMaxEscapers] = {};
  size_t total = pipelineLen;
  for (size_t k = 0; k < count; ++k) {
    add[k] = !present(normalizeEscFn(s[k].name));
    total += add[k];
  }
  std::span<Node*> cmds{static_cast<Node**>(arena.allocate(total * sizeof(Node*), alignof(Node*))), total};
  size_t at = 0;
  for (size_t k = 0; k < pipelineLen; ++k) cmds[at++] = command(k);
  for (size_t k = 0; k < count; ++k)
    if (add[k]) cmds[at++] = commands.get(s[k].builtin, s[k].name, p.pos);
  p.setChildren(cmds);
}

// Makes the pending rewrite of a node real; once is enough for a node
// logged more than once.
void applyEdit(Arena& arena, EscaperCommands& commands, Node& n) {
  switch (n.type) {
    case NodeType::Action:
      ensurePipelineContains(arena, commands, *n.pipe(), std::span<const Builtin>(n.extra.action.escapers, n.small));
      n.small = 0;
      break;
    case NodeType::Text:
      if (n.has(Node::kEdited)) n.text = n.extra.rewrite;
      n.set(Node::kEdited, false);
      break;
    case NodeType::Template:
      if (n.has(Node::kEdited)) n.text = n.extra.call.rewrite;
      n.set(Node::kEdited, false);
      break;
    default:
      break;
  }
}

}  // namespace

Result<void> escapeTemplates(TreeSet& set, std::string_view parseName, std::string_view entry) {
  Escaper e(set);
  std::string dname;
  std::string name(entry);
  Context c = e.escapeTree(Context{}, nullptr, name, dname);
  auto fmtErr = [&](const EscapeError& err) {
    if (err.node)
      return "html/template:" + std::string(parseName) + ":" + errorLocation(set.text, err.node->pos) + ": " +
             err.description;
    if (err.line != 0) return "html/template:" + name + ":" + std::to_string(err.line) + ": " + err.description;
    return "html/template:" + name + ": " + err.description;
  };
  if (c.err) return fail(fmtErr(*c.err));
  if (c.state != State::Text) return fail("html/template:" + name + ": ends in a non-text context: " + c.str());
  for (auto& [k, v] : e.derived) set.trees[k] = v;
  // What the log still holds are the rewrites of the passes kept.
  EscaperCommands commands(*set.arena);
  for (const auto& entry : e.nodeLog) applyEdit(*set.arena, commands, *entry.node);
  return {};
}

}  // namespace quorvane::tmpl
