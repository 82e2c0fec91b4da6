/*
 * Turns template source into node trees by recursive descent over a token stream: one tree for the
 * template itself and others for its {{define}} and {{block}} bodies. parseTemplate() copies the
 * source into the arena and runs a Parser; item lists call actions, actions call pipelines, and
 * these go down through commands and operands to single terms, with a parenthesis leading back up
 * to a pipeline. The levels share the token index, the variables in scope, two stacks of
 * unfinished children and names, and the first error. A null result means either a recorded error
 * or, from term() and operand(), that no operand starts here, so callers test failed() before they
 * use a result. The free functions at the end hold the builtin name table and the decoding of
 * quoted literals.
 */
#include "template/parse.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "template/lex.h"
#include "support/utf8.h"

namespace quorvane::tmpl {
namespace {

// State of one parse, used for a single template and then dropped. What has to outlast it goes
// into the arena or into `set`; the vectors here are only working room.
struct Parser {
  Parser(std::string_view n, std::string_view t, const FunctionTable& f, Arena& a)
      : name(n), text(t), functions(f), arena(a), tokens(t) {}
  // Only for error messages, so a view that lives as long as the parse is enough.
  std::string_view name;
  // val() cuts views out of this text and nodes keep them, so it must live as long as the trees
  // do. parseTemplate() therefore passes the arena's copy and not the caller's text.
  std::string_view text;
  // Identifier nodes keep pointers to entries of this table, so it must outlive the trees, with
  // its entries staying where they are.
  const FunctionTable& functions;
  Arena& arena;
  TokenStream tokens;
  // Index of the next token to read; moving it back is how the parser looks at tokens again.
  size_t i = 0;
  // Variables in scope, innermost last. Scopes end by cutting the vector back to an earlier size,
  // and define and block bodies start over with only "$".
  std::vector<std::string_view> vars{"$"};
  // Raised while the body of a {{range}} is parsed, but not its else list; {{break}} and
  // {{continue}} are errors at zero.
  int rangeDepth = 0;
  int actionLine = 0;  // line of the "{{" of the action being parsed
  std::string err;  // first error; parsing stops there
  // Has to be assigned before parse(), because addTree() uses it without a test.
  TreeSet* set = nullptr;
  // Children and names being collected for the nodes under construction;
  // each node takes its own from the top and moves them into the arena.
  // Their room is kept for the next template.
  Reused<std::vector<Node*>> pendingRoom;
  Reused<std::vector<std::string_view>> pendingNamesRoom;
  // These references are bound to the two members above, which must stay declared before them, as
  // members are initialized in order of declaration.
  std::vector<Node*>& pending = *pendingRoom;
  std::vector<std::string_view>& pendingNames = *pendingNamesRoom;

  Node* make(NodeType type, int pos) { return arena.make<Node>(type, pos); }

  // Moves everything from index `from` upward into the arena and cuts the stack back. For {{f (g
  // 1) 2}} the stack grows to f, g, 1; the inner command takes g and 1 from index 1, the inner
  // pipe then takes that command, and the outer command ends up with f, the pipe and 2. Callers
  // remember an index and not a pointer, since the vector may move as it grows.
  std::span<Node*> takeChildren(size_t from) {
    auto kids = arena.copy(std::span<Node* const>(pending).subspan(from));
    pending.resize(from);
    return kids;
  }
  std::span<const std::string_view> takeNames(size_t from) {
    auto names = arena.copy(std::span<const std::string_view>(pendingNames).subspan(from));
    pendingNames.resize(from);
    return names;
  }

  std::string_view val(const Token& t) const { return text.substr(size_t(t.pos), t.len); }

  // Records the error and returns null, so that callers can bail out with
  // `if (failed()) return nullptr`.
  [[nodiscard]] Node* fail(const std::string& msg) {
    // Only the first error counts. A caller further up may call this again on its way out without
    // hiding the original cause.
    if (err.empty()) {
      int line = tokens.at(furthest).line;
      err = "template: " + std::string(name) + ":" + std::to_string(line) + ": " + msg;
    }
    return nullptr;
  }
  bool failed() const { return !err.empty(); }

  // Errors report the line of the furthest token looked at so far. Past
  // the end the token stream repeats its last token, so indexes beyond it
  // all mean that one.
  size_t furthest = 0;
  const Token& next() {
    ++i;
    furthest = std::max(furthest, i - 1);
    return tokens.at(i - 1);
  }
  const Token& peek() {
    furthest = std::max(furthest, i);
    return tokens.at(i);
  }
  // Between items no earlier token is looked at again.
  void releaseTokens() {
    if (i > 0) tokens.release(i - 1);
  }
  // Steps back over one token of any kind. After nextNonSpace() that is the token it returned; the
  // spaces before it stay skipped. `furthest` is left alone, so error lines don't move back.
  void backup() { --i; }
  const Token& nextNonSpace() {
    while (peek().type == Tok::Space) next();
    return next();
  }
  // Consumes the spaces, unlike a true peek. Code for which a space matters, such as pipeline()
  // after a variable, must look with peek() first.
  const Token& peekNonSpace() {
    while (peek().type == Tok::Space) next();
    return peek();
  }

  Node* unexpected(const Token& t, std::string_view context) {
    if (t.type == Tok::Error) {
      std::string extra;
      if (actionLine != 0 && actionLine != t.line) {
        // say where a multi-line action began
        extra = (tokens.error().ends_with(" action") ? " started at " : " in action started at ") +
                std::string(name) + ":" + std::to_string(actionLine);
      }
      return fail(tokens.error() + extra);
    }
    return fail("unexpected " + describe(t, text, tokens.error()) + " in " + std::string(context));
  }

  // Consumes the next token that isn't a space even when it has the wrong type; on false the error
  // is already recorded.
  bool expect(Tok type, std::string_view context) {
    const Token& t = nextNonSpace();
    if (t.type != type) {
      (void)unexpected(t, context);
      return false;
    }
    return true;
  }

  // Parses the whole input; fills set->trees.
  void parse(Node*& root) {
    root = make(NodeType::List, peek().pos);
    size_t base = pending.size();
    while (peek().type != Tok::Eof && !failed()) {
      releaseTokens();
      // Definitions are recognized only here, at the top level. Inside a list, {{define}} reaches
      // action(), which has no case for it, and ends as an unexpected token in a pipeline.
      if (peek().type == Tok::LeftDelim) {
        size_t save = i;
        next();
        if (nextNonSpace().type == Tok::Define) {
          parseDefinition();
          continue;
        }
        // Not a definition: go back to the delimiter, which textOrAction() needs to see in order
        // to start the action.
        i = save;
      }
      Node* n = textOrAction();
      if (failed()) return;
      // Comments come back as empty Text nodes and are dropped here, as in itemList().
      if (n->type == NodeType::Text && n->text.empty()) continue;
      // A List at this point is a marker made by marker(). With no open block around it, an end or
      // else has nothing to close.
      if (n->type == NodeType::List && n->text == "end") {
        (void)fail("unexpected {{end}}");
        return;
      }
      if (n->type == NodeType::List && n->text == "else") {
        (void)fail("unexpected {{else}}");
        return;
      }
      pending.push_back(n);
    }
    if (peek().type == Tok::Error) {
      (void)fail(tokens.error());
      return;
    }
    // Definitions pushed nothing on the stack, so the root holds only what stands outside them.
    root->setChildren(takeChildren(base));
  }

  // Called with {{define already consumed; reads the name, the body and the closing {{end}}, and
  // stores the body as a tree of its own.
  void parseDefinition() {
    const Token& nameTok = nextNonSpace();
    if (nameTok.type != Tok::String && nameTok.type != Tok::RawString) {
      (void)unexpected(nameTok, "define clause");
      return;
    }
    std::string defName;
    if (!unquote(val(nameTok), defName)) {
      (void)fail("invalid syntax");
      return;
    }
    if (!expect(Tok::RightDelim, "define clause")) return;
    // The body can't see variables from outside: it starts with only "$", and the outer scope is
    // put back afterwards, also on failure.
    std::vector<std::string_view> savedVars = std::move(vars);
    vars = {"$"};
    Node* list = nullptr;
    Node* endNode = itemList(list);
    vars = std::move(savedVars);
    // Must come before endNode is read, which is null after an error.
    if (failed()) return;
    if (endNode->text != "end") {
      (void)fail("unexpected {{else}} in define clause");
      return;
    }
    addTree(defName, list);
  }

  // An empty tree never replaces one with content, and two trees with content under one name are
  // an error. Parsing {{define "a"}}x{{end}} as a template named "a" thus keeps x: the root, added
  // last, is empty and gives way to the definition.
  void addTree(const std::string& n, Node* list) {
    auto it = set->trees.find(n);
    if (it == set->trees.end() || isEmptyTree(*it->second)) {
      set->trees[n] = list;
      return;
    }
    if (!isEmptyTree(*list)) (void)fail("template: multiple definition of template " + goQuote(n));
  }

  // Parses items up to {{end}} or {{else}}; returns a marker node whose text
  // says which one ended the list.
  Node* itemList(Node*& list) {
    list = make(NodeType::List, peek().pos);
    size_t base = pending.size();
    while (!failed()) {
      releaseTokens();
      if (peekNonSpace().type == Tok::Eof) {
        if (peek().type == Tok::Error) return fail(tokens.error());
        return fail("unexpected EOF");
      }
      Node* n = textOrAction();
      if (failed()) return nullptr;
      if (n->type == NodeType::List && (n->text == "end" || n->text == "else")) {
        list->setChildren(takeChildren(base));
        return n;
      }
      if (n->type == NodeType::Text && n->text.empty()) continue;
      pending.push_back(n);
    }
    return nullptr;
  }

  Node* textOrAction() {
    const Token& t = nextNonSpace();
    switch (t.type) {
      case Tok::Text: {
        Node* n = make(NodeType::Text, t.pos);
        n->text = val(t);
        return n;
      }
      case Tok::LeftDelim: {
        // Saved because a control action parses its whole body inside action(), and each action in
        // that body sets its own line.
        int saved = actionLine;
        actionLine = t.line;
        Node* n = action();
        actionLine = saved;
        return n;
      }
      case Tok::Comment: {
        // a comment action yields nothing
        Node* n = make(NodeType::Text, t.pos);
        if (!expect(Tok::RightDelim, "comment")) return nullptr;
        return n;
      }
      default:
        return unexpected(t, "input");
    }
  }

  // Makes the List node that signals an end or else to whoever is reading items. It is told apart
  // by its text, which is set on no other List here, and it never becomes part of a tree.
  Node* marker(std::string_view what, const Token& t) {
    Node* n = make(NodeType::List, t.pos);
    n->text = what;
    return n;
  }

  Node* action() {
    const Token& t = nextNonSpace();
    switch (t.type) {
      case Tok::Comment: {
        Node* n = make(NodeType::Text, t.pos);
        if (!expect(Tok::RightDelim, "comment")) return nullptr;
        return n;
      }
      case Tok::Block:
        return templateControl(true);
      case Tok::Break:
      case Tok::Continue: {
        bool isBreak = t.type == Tok::Break;
        // Kept by value, because more tokens are read before its position is used.
        Token kw = t;
        const Token& e = nextNonSpace();
        if (e.type != Tok::RightDelim) return unexpected(e, isBreak ? "{{break}}" : "{{continue}}");
        if (rangeDepth == 0) return fail(std::string("{{") + (isBreak ? "break" : "continue") + "}} outside {{range}}");
        return make(isBreak ? NodeType::Break : NodeType::Continue, kw.pos);
      }
      case Tok::Else: {
        Token kw = t;
        const Token& p = peekNonSpace();
        // For {{else if}} and {{else with}} the keyword stays unread, so that control() can see it
        // and parse the rest of the action as a nested branch.
        if (p.type == Tok::If || p.type == Tok::With) return marker("else", kw);
        if (!expect(Tok::RightDelim, "else")) return nullptr;
        return marker("else", kw);
      }
      case Tok::End: {
        Token kw = t;
        if (!expect(Tok::RightDelim, "end")) return nullptr;
        return marker("end", kw);
      }
      case Tok::If:
        return control(NodeType::If, "if");
      case Tok::Range:
        return control(NodeType::Range, "range");
      case Tok::With:
        return control(NodeType::With, "with");
      case Tok::Template:
        return templateControl(false);
      default:
        break;
    }
    // Not a keyword: the token belongs to the pipeline, so hand it back.
    backup();
    const Token& first = peekNonSpace();
    Node* n = make(NodeType::Action, first.pos);
    n->setPipe(pipeline("command", Tok::RightDelim));
    if (failed()) return nullptr;
    return n;
  }

  // Parses a branch from its pipeline through {{end}}. {{if .A}}x{{else if .B}}y{{end}} becomes an
  // If on .A whose else list holds a single If on .B; the nested call consumes the one {{end}} for
  // both.
  Node* control(NodeType type, std::string_view context) {
    // Taken before the pipeline is read, so that a variable declared in it, as in {{with $x :=
    // .A}}, is visible in the branch and gone after its {{end}}.
    size_t mark = vars.size();
    Node* n = make(type, 0);
    n->setPipe(pipeline(context, Tok::RightDelim));
    if (failed()) return nullptr;
    n->pos = n->pipe()->pos;
    if (type == NodeType::Range) ++rangeDepth;
    Node* endNode = itemList(n->extra.branch.list);
    // Lowered before the else list is parsed: a {{break}} there can only belong to a range further
    // out.
    if (type == NodeType::Range) --rangeDepth;
    if (failed()) return nullptr;
    if (endNode->text == "else") {
      const Token& p = peekNonSpace();
      if ((type == NodeType::If && p.type == Tok::If) || (type == NodeType::With && p.type == Tok::With)) {
        next();
        Node* elseList = make(NodeType::List, endNode->pos);
        n->extra.branch.elseList = elseList;
        Node* inner = control(type, context);
        if (failed()) return nullptr;
        Node* only[] = {inner};
        // `only` lives on the stack, so the node must get an arena copy of it.
        elseList->setChildren(arena.copy(std::span<Node* const>(only)));
      } else {
        if (p.type == Tok::If || p.type == Tok::With) {
          vars.resize(mark);
          return unexpected(p, "else");
        }
        Node* e = itemList(n->extra.branch.elseList);
        if (failed()) return nullptr;
        // A second else ends the list just as an end would, so the marker has to be checked.
        if (e->text != "end") return fail("expected end; found {{else}}");
      }
    }
    vars.resize(mark);
    return n;
  }

  // Handles {{template}} and {{block}}. Both yield a Template node that calls the name; a block
  // also defines that name from the body that follows. The pipeline is optional for a template,
  // whose pipe() then stays null, and required for a block.
  Node* templateControl(bool isBlock) {
    std::string_view context = isBlock ? "block clause" : "template clause";
    const Token& t = nextNonSpace();
    if (t.type != Tok::String && t.type != Tok::RawString) return unexpected(t, context);
    Token nameTok = t;
    Node* n = make(NodeType::Template, nameTok.pos);
    std::string called;
    if (!unquote(val(nameTok), called)) return fail("invalid syntax");
    n->text = arena.copy(called);
    if (isBlock) {
      n->setPipe(pipeline(context, Tok::RightDelim));
      if (failed()) return nullptr;
    } else if (nextNonSpace().type != Tok::RightDelim) {
      backup();
      n->setPipe(pipeline(context, Tok::RightDelim));
      if (failed()) return nullptr;
    }
    if (isBlock) {
      // The block's pipeline was parsed above with the outer variables in scope; its body, like
      // that of a definition, starts with only "$".
      std::vector<std::string_view> savedVars = std::move(vars);
      vars = {"$"};
      Node* list = nullptr;
      Node* e = itemList(list);
      vars = std::move(savedVars);
      if (failed()) return nullptr;
      if (e->text != "end") return fail("unexpected {{else}} in block clause");
      addTree(called, list);
    }
    return n;
  }

  // Parses optional declarations and then commands up to `end`, which is consumed. `context` is
  // used in messages and also decides whether two variables may be declared, which only "range"
  // allows.
  Node* pipeline(std::string_view context, Tok end) {
    const Token& first = peekNonSpace();
    Node* pipe = make(NodeType::Pipe, first.pos);
    size_t namesBase = pendingNames.size();
  decls:
    if (peekNonSpace().type == Tok::Variable) {
      Token v = next();
      // Read before peekNonSpace() skips the spaces, since the way back below depends on whether
      // there were any.
      Tok afterVar = peek().type;
      const Token& nx = peekNonSpace();
      if (nx.type == Tok::Assign || nx.type == Tok::Declare) {
        pipe->set(Node::kAssign, nx.type == Tok::Assign);
        nextNonSpace();
        pendingNames.push_back(val(v));
        vars.push_back(val(v));
      } else if (nx.type == Tok::Char && val(nx) == ",") {
        nextNonSpace();
        pendingNames.push_back(val(v));
        vars.push_back(val(v));
        // For {{range $i, $v := .A}} the first comma leaves one name collected, so the loop goes
        // round for $v. A comma after the second name makes the count 2 and falls through to the
        // error.
        if (context == "range" && pendingNames.size() - namesBase < 2) {
          Tok t = peekNonSpace().type;
          if (t == Tok::Variable || t == Tok::RightDelim || t == Tok::RightParen) goto decls;
          return fail("range can only initialize variables");
        }
        return fail("too many declarations in " + std::string(context));
      } else if (afterVar == Tok::Space) {
        // not a declaration: step back to the variable
        while (tokens.at(i - 1).type == Tok::Space) --i;
        --i;
      } else {
        --i;
        while (tokens.at(i).type != Tok::Variable) --i;
      }
    }
    pipe->setIdents(takeNames(namesBase));
    size_t base = pending.size();
    for (;;) {
      const Token& t = nextNonSpace();
      if (t.type == end) {
        // A view into the stack, valid only until the next push; it is used up before
        // takeChildren() cuts the stack.
        std::span<Node* const> cmds = std::span<Node* const>(pending).subspan(base);
        if (cmds.empty()) return fail("missing value for " + std::string(context));
        // The first command may be a plain value, but later ones receive the previous result and
        // must be callable. In {{1 | 2}} the command at k = 1 starts with a Number, reported as
        // stage 2. Reading children()[0] relies on command() refusing to return an empty command.
        for (size_t k = 1; k < cmds.size(); ++k) {
          NodeType ft = cmds[k]->children()[0]->type;
          if (ft == NodeType::Bool || ft == NodeType::Dot || ft == NodeType::Nil ||
              ft == NodeType::Number || ft == NodeType::String)
            return fail("non executable command in pipeline stage " + std::to_string(k + 1));
        }
        pipe->setChildren(takeChildren(base));
        return pipe;
      }
      switch (t.type) {
        case Tok::Bool: case Tok::CharConstant: case Tok::Complex: case Tok::Dot: case Tok::Field:
        case Tok::Identifier: case Tok::Number: case Tok::Nil: case Tok::RawString: case Tok::String:
        case Tok::Variable: case Tok::LeftParen: {
          // The token starts a command, which reads it again itself.
          backup();
          Node* c = command();
          if (failed()) return nullptr;
          pending.push_back(c);
          break;
        }
        default:
          return unexpected(t, context);
      }
    }
  }

  // Collects operands separated by spaces. A "|" is consumed here, while a closing delimiter or
  // parenthesis is handed back for pipeline() to match against its own end.
  Node* command() {
    const Token& first = peekNonSpace();
    Node* cmd = make(NodeType::Command, first.pos);
    size_t base = pending.size();
    for (;;) {
      peekNonSpace();
      Node* op = operand();
      if (failed()) return nullptr;
      // Null without an error means no operand starts here, as after the space in {{f | g}}; the
      // token read next then decides how the command ends.
      if (op) pending.push_back(op);
      const Token& t = next();
      if (t.type == Tok::Space) continue;
      if (t.type == Tok::RightDelim || t.type == Tok::RightParen) {
        backup();
      } else if (t.type != Tok::Pipe) {
        return unexpected(t, "operand");
      }
      break;
    }
    if (pending.size() == base) return fail("empty command");
    cmd->setChildren(takeChildren(base));
    return cmd;
  }

  // A term with the field accesses that follow it directly. .A.B arrives as two Field tokens and
  // becomes one Field with the names A and B; $x.A likewise becomes one Variable. Other terms,
  // such as (f).A, are wrapped in a Chain, while literals, nil and the dot can't take a field.
  Node* operand() {
    Node* node = term();
    if (!node) return nullptr;
    if (peek().type == Tok::Field) {
      int cpos = peek().pos;
      size_t base = pendingNames.size();
      // The names the node already has go first, since setIdents() below replaces its list and
      // doesn't extend it.
      for (std::string_view known : node->type == NodeType::Field || node->type == NodeType::Variable
                                        ? node->idents()
                                        : std::span<const std::string_view>())
        pendingNames.push_back(known);
      while (peek().type == Tok::Field) pendingNames.push_back(val(next()).substr(1));
      switch (node->type) {
        case NodeType::Field:
        case NodeType::Variable:
          node->setIdents(takeNames(base));
          node->pos = cpos;
          return node;
        case NodeType::Bool: case NodeType::String: case NodeType::Number: case NodeType::Nil:
        case NodeType::Dot:
          return fail("unexpected . after term " + goQuote(node->str()));
        default: {
          Node* chain = make(NodeType::Chain, cpos);
          chain->setPipe(node);
          chain->setIdents(takeNames(base));
          return chain;
        }
      }
    }
    return node;
  }

  // Escapes quotes and backslashes only; other bytes go into the message as they are.
  static std::string goQuote(std::string_view s) {
    std::string o = "\"";
    for (char c : s) {
      if (c == '"' || c == '\\') o += '\\';
      o += c;
    }
    return o + "\"";
  }

  // Parses a single operand without trailing fields. If the token can't start one, it is handed
  // back and null is returned without an error.
  Node* term() {
    const Token& t = nextNonSpace();
    switch (t.type) {
      case Tok::Identifier: {
        Node* n = make(NodeType::Identifier, t.pos);
        n->text = val(t);
        // The caller's functions are looked up first, so an entry there takes precedence over a
        // builtin of the same name.
        if (auto it = functions.find(n->text); it != functions.end()) {
          n->extra.function = &it->second;
          return n;
        }
        n->extra.function = nullptr;
        n->builtin = builtinByName(n->text);
        // Relies on the order of the enum: EvalArgs and the escapers after it are internal, and
        // writing their names in a template gives the same error as an unknown function.
        if (n->builtin == Builtin::None || n->builtin >= Builtin::EvalArgs) {
          n->builtin = Builtin::None;
          return fail("function " + goQuote(n->text) + " not defined");
        }
        return n;
      }
      case Tok::Dot:
        return make(NodeType::Dot, t.pos);
      case Tok::Nil:
        return make(NodeType::Nil, t.pos);
      case Tok::Variable: {
        std::string_view v = val(t);
        bool known = false;
        // `vars` always holds "$", so the root variable passes this test in any scope.
        for (auto& x : vars) known = known || x == v;
        if (!known) return fail("undefined variable " + goQuote(v));
        Node* n = make(NodeType::Variable, t.pos);
        n->setIdents(arena.copy(std::span<const std::string_view>(&v, 1)));
        return n;
      }
      case Tok::Field: {
        Node* n = make(NodeType::Field, t.pos);
        // The token includes its leading dot; the node keeps the bare name.
        std::string_view f = val(t).substr(1);
        n->setIdents(arena.copy(std::span<const std::string_view>(&f, 1)));
        return n;
      }
      case Tok::Bool: {
        Node* n = make(NodeType::Bool, t.pos);
        n->set(Node::kBoolean, val(t) == "true");
        return n;
      }
      case Tok::CharConstant: case Tok::Number: case Tok::Complex:
        return number(t);
      case Tok::LeftParen:
        return pipeline("parenthesized pipeline", Tok::RightParen);
      case Tok::String:
      case Tok::RawString: {
        Node* n = make(NodeType::String, t.pos);
        n->text = val(t);
        // Most literals hold no escapes (nor, raw, a carriage return) and
        // are their own contents.
        std::string_view body = n->text.size() >= 2 ? n->text.substr(1, n->text.size() - 2) : std::string_view();
        bool plain = n->text.size() >= 2 && body.find(t.type == Tok::String ? '\\' : '\r') == std::string_view::npos;
        if (plain) {
          // A view into the source text, which the arena holds, so nothing needs copying.
          n->extra.value = body;
          return n;
        }
        std::string decoded;
        if (!unquote(n->text, decoded)) return fail("invalid syntax");
        // `decoded` is a local string, so its contents must move to the arena before it goes away.
        n->extra.value = arena.copy(decoded);
        return n;
      }
      default:
        break;
    }
    backup();
    return nullptr;
  }

  // Underscores may only separate digits, or follow a base prefix.
  static bool underscoresOk(std::string_view s) {
    if (!s.empty() && (s[0] == '+' || s[0] == '-')) s.remove_prefix(1);
    bool hex = false;
    char prev = ' ';  // '0' for a digit or base prefix, '_' for underscore
    size_t i = 0;
    if (s.size() >= 2 && s[0] == '0' && std::string_view("xXbBoO").find(s[1]) != std::string_view::npos) {
      hex = s[1] == 'x' || s[1] == 'X';
      prev = '0';
      i = 2;
    }
    for (; i < s.size(); ++i) {
      char c = s[i];
      bool digit = (c >= '0' && c <= '9') || (hex && ((c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F')));
      if (digit) {
        prev = '0';
      } else if (c == '_') {
        if (prev != '0') return false;
        prev = '_';
      } else {
        if (prev == '_') return false;
        prev = '.';
      }
    }
    return prev != '_';
  }

  // Range means the value is too large for a double. Values too small are accepted as strtod
  // rounds them.
  enum class FloatParse { Ok, Syntax, Range };

  // Reads a floating-point literal the way the language's float parser
  // does: decimal, or hexadecimal with a mandatory binary exponent, with
  // underscores between digits; no octal or binary prefixes.
  static FloatParse parseFloat(std::string_view s, double& out) {
    if (!underscoresOk(s)) return FloatParse::Syntax;
    std::string plain;
    for (char c : s)
      if (c != '_') plain += c;
    std::string_view b = plain;
    if (!b.empty() && (b[0] == '+' || b[0] == '-')) b.remove_prefix(1);
    bool hex = b.size() >= 2 && b[0] == '0' && (b[1] == 'x' || b[1] == 'X');
    size_t i = hex ? 2 : 0;
    std::string_view digits = hex ? "0123456789abcdefABCDEF" : "0123456789";
    size_t mantissa = 0;
    auto run = [&](std::string_view set) {
      size_t n = 0;
      while (i < b.size() && set.find(b[i]) != std::string_view::npos) ++i, ++n;
      return n;
    };
    mantissa += run(digits);
    if (i < b.size() && b[i] == '.') {
      ++i;
      mantissa += run(digits);
    }
    // At least one digit is needed on either side of the point: "1." and ".5" are fine, "." is
    // not.
    if (mantissa == 0) return FloatParse::Syntax;
    // In hexadecimal e is a digit, so only p can start the exponent there.
    bool hasExp = i < b.size() && (hex ? (b[i] == 'p' || b[i] == 'P') : (b[i] == 'e' || b[i] == 'E'));
    if (hex && !hasExp) return FloatParse::Syntax;
    if (hasExp) {
      ++i;
      if (i < b.size() && (b[i] == '+' || b[i] == '-')) ++i;
      if (run("0123456789") == 0) return FloatParse::Syntax;
    }
    if (i != b.size()) return FloatParse::Syntax;
    char* end = nullptr;
    double f = std::strtod(plain.c_str(), &end);
    if (end != plain.c_str() + plain.size()) return FloatParse::Syntax;
    // 1e400 comes back from strtod as infinity and is reported as out of range.
    if (std::isinf(f)) return FloatParse::Range;
    out = f;
    return FloatParse::Ok;
  }

  // How much of `s` the complex-number scanner takes as one float: sign,
  // digits (hexadecimal after "0x"), fraction, exponent.
  static size_t floatTokenLength(std::string_view s) {
    size_t i = 0;
    auto accept = [&](std::string_view set) {
      if (i < s.size() && set.find(s[i]) != std::string_view::npos) {
        ++i;
        return true;
      }
      return false;
    };
    accept("+-");
    std::string_view digits = "0123456789_", exponent = "eEpP";
    if (accept("0") && accept("xX")) {
      digits = "0123456789aAbBcCdDeEfF_";
      exponent = "pP";
    }
    while (accept(digits)) {
    }
    if (accept(".")) {
      while (accept(digits)) {
      }
    }
    if (accept(exponent)) {
      accept("+-");
      while (accept("0123456789_")) {
      }
    }
    return i;
  }

  // A complex constant: "2i" (an imaginary float), or "1+2i" whose parts
  // are read as the complex-number scanner reads them, with its messages.
  Node* complexNumber(Node* n) {
    // Hides the parser's own `text` member within this method.
    std::string_view text = n->text;
    size_t split = complexSplit(text);
    text.remove_suffix(1);  // the 'i'
    n->set(Node::kComplex);
    if (split == 0) {
      if (parseFloat(text, n->extra.number.imagValue) != FloatParse::Ok)
        return fail("illegal number syntax: " + goQuote(n->text));
      return n;
    }
    std::string_view re = text.substr(0, split);
    std::string_view im = text.substr(split);
    // Each part must be a single float token from start to end. The sign of the imaginary part is
    // skipped for this check but kept for the conversion.
    if (floatTokenLength(re) != re.size() || floatTokenLength(im.substr(1)) != im.size() - 1)
      return fail("syntax error scanning complex number");
    double reValue = 0, imValue = 0;
    for (auto [part, dst] : {std::pair{re, &reValue}, std::pair{im, &imValue}}) {
      switch (parseFloat(part, *dst)) {
        case FloatParse::Ok: break;
        case FloatParse::Syntax: return fail("strconv.ParseFloat: parsing " + goQuote(part) + ": invalid syntax");
        case FloatParse::Range: return fail("strconv.ParseFloat: parsing " + goQuote(part) + ": value out of range");
      }
    }
    n->extra.number.floatValue = reValue;
    n->extra.number.imagValue = imValue;
    return n;
  }

  // Fills in a Number node, trying complex and character constants first, then integers, then
  // floats. The flags say which of the values may be read.
  Node* number(const Token& t) {
    Node* n = make(NodeType::Number, t.pos);
    n->text = val(t);
    if (t.type == Tok::Complex) return complexNumber(n);
    if (t.type == Tok::CharConstant) {
      std::string s;
      if (!unquote(val(t), s) || s.empty()) return fail("invalid syntax");
      size_t p = 0;
      char32_t r = decodeRune(s, p);
      // decodeRune() moves `p` past the first character; bytes left over mean that the constant
      // held more than one, as in 'ab'.
      if (p != s.size()) return fail("malformed character constant: " + std::string(n->text));
      n->set(Node::kInt);
      n->extra.number.intValue = r;
      n->extra.number.floatValue = double(r);
      n->set(Node::kBoolean);  // marks a rune literal
      return n;
    }
    if (!underscoresOk(n->text)) return fail("illegal number syntax: " + goQuote(n->text));
    std::string digits;
    for (char c : n->text)
      if (c != '_') digits += c;
    bool neg = false;
    std::string_view d = digits;
    if (!d.empty() && (d[0] == '+' || d[0] == '-')) {
      neg = d[0] == '-';
      d.remove_prefix(1);
    }
    int base = 10;
    // A lone "0" stays decimal. "017" is octal and gives 15, whereas "0.5" and "0e1" have a point
    // or exponent and keep base 10. The prefix is removed because from_chars doesn't accept one.
    if (d.size() > 1 && d[0] == '0') {
      char b = d[1] | 0x20;
      if (b == 'x') base = 16, d.remove_prefix(2);
      else if (b == 'o') base = 8, d.remove_prefix(2);
      else if (b == 'b') base = 2, d.remove_prefix(2);
      else if (d.find_first_of(".eE") == std::string_view::npos) base = 8, d.remove_prefix(1);
    }
    uint64_t u = 0;
    auto r = std::from_chars(d.data(), d.data() + d.size(), u, base);
    // from_chars stops at the first character that isn't a digit of the base, so for "1.5" it ends
    // at the point and the literal goes on to the float path.
    bool allDigits = !d.empty() && r.ptr == d.data() + d.size();
    // A negative literal may reach 9223372036854775808, one more than a positive one, as that is
    // the magnitude of the smallest int64_t.
    if (allDigits && r.ec == std::errc() && !(neg && u > uint64_t(INT64_MAX) + 1)) {
      if (!neg && u > uint64_t(INT64_MAX)) {
        // fits no int: an error when the constant is used
        n->extra.number.floatValue = double(u);
        return n;
      }
      n->set(Node::kInt);
      // Negated while unsigned, which wraps without overflow even for the smallest value: for u =
      // 5, 0 - u converts to -5.
      n->extra.number.intValue = neg ? int64_t(0 - u) : int64_t(u);
      n->extra.number.floatValue = double(n->extra.number.intValue);
      return n;
    }
    // Not an integer: a float literal, or an integer too large for any
    // integer type (including a leading-zero octal with a digit 8 or 9,
    // which reads as a decimal float).
    double f = 0;
    if (parseFloat(n->text, f) != FloatParse::Ok) return fail("illegal number syntax: " + goQuote(n->text));
    // Reads as a float but is written as an integer: 18446744073709551616 doesn't fit 64 bits and
    // is refused here instead of silently losing precision.
    if (n->text.find_first_of(".eEpP") == std::string::npos)
      return fail("integer overflow: " + goQuote(n->text));
    n->set(Node::kFloat);
    n->extra.number.floatValue = f;
    return n;
  }
};

}  // namespace

// True for a list without children or with nothing but whitespace text. Any other node counts as
// content, even an action that would print nothing. addTree() uses this to decide which of two
// trees with the same name wins.
bool isEmptyTree(const Node& list) {
  for (const Node* c : list.children()) {
    if (c->type != NodeType::Text) return false;
    for (char ch : c->text)
      if (ch != ' ' && ch != '\t' && ch != '\n' && ch != '\r') return false;
  }
  return true;
}

namespace {
struct BuiltinName {
  const char* name;
  Builtin b;
};
// Serves both directions, name to value and back. None has no entry, so builtinByName() can return
// it for unknown names and builtinName() gives an empty string for it.
constexpr BuiltinName kBuiltins[] = {
    {"and", Builtin::And},     {"or", Builtin::Or},         {"not", Builtin::Not},
    {"eq", Builtin::Eq},       {"ne", Builtin::Ne},         {"lt", Builtin::Lt},
    {"le", Builtin::Le},       {"gt", Builtin::Gt},         {"ge", Builtin::Ge},
    {"len", Builtin::Len},     {"index", Builtin::Index},   {"slice", Builtin::Slice},
    {"print", Builtin::Print}, {"printf", Builtin::Printf}, {"println", Builtin::Println},
    {"html", Builtin::Html},   {"js", Builtin::Js},         {"urlquery", Builtin::Urlquery},
    {"call", Builtin::Call},   {"_eval_args_", Builtin::EvalArgs},
    {"_html_template_htmlescaper", Builtin::EscHtml},
    {"_html_template_rcdataescaper", Builtin::EscRcdata},
    {"_html_template_attrescaper", Builtin::EscAttr},
    {"_html_template_nospaceescaper", Builtin::EscHtmlNoSpace},
    {"_html_template_commentescaper", Builtin::EscComment},
    {"_html_template_urlfilter", Builtin::EscUrlFilter},
    {"_html_template_urlnormalizer", Builtin::EscUrlNormalizer},
    {"_html_template_urlescaper", Builtin::EscUrl},
    {"_html_template_srcsetescaper", Builtin::EscSrcset},
    {"_html_template_jsvalescaper", Builtin::EscJsVal},
    {"_html_template_jsstrescaper", Builtin::EscJsStr},
    {"_html_template_jsregexpescaper", Builtin::EscJsRegexp},
    {"_html_template_cssescaper", Builtin::EscCss},
    {"_html_template_cssvaluefilter", Builtin::EscCssValueFilter},
    {"_html_template_htmlnamefilter", Builtin::EscHtmlNameFilter},
};
}  // namespace

Builtin builtinByName(std::string_view name) {
  for (auto& b : kBuiltins)
    if (name == b.name) return b.b;
  return Builtin::None;
}

const char* builtinName(Builtin b) {
  for (auto& x : kBuiltins)
    if (x.b == b) return x.name;
  return "";
}

// Decodes a quoted literal, quotes included: backquotes for raw strings, double quotes for
// strings, single quotes for character constants. On false, `out` may hold the part decoded so far
// and must not be used.
bool unquote(std::string_view lit, std::string& out) {
  out.clear();
  if (lit.size() < 2) return false;
  char q = lit.front();
  if (lit.back() != q) return false;
  std::string_view body = lit.substr(1, lit.size() - 2);
  if (q == '`') {
    // Raw strings have no escapes; only carriage returns are dropped.
    for (char c : body)
      if (c != '\r') out += c;
    return true;
  }
  if (q != '"' && q != '\'') return false;
  for (size_t k = 0; k < body.size();) {
    char c = body[k];
    // An unescaped quote or a line break inside the body means the literal isn't a single
    // well-formed one.
    if (c == q || c == '\n') return false;
    if (c != '\\') {
      out += c;
      ++k;
      continue;
    }
    // A backslash as the last character has nothing to escape.
    if (++k >= body.size()) return false;
    char e = body[k++];
    // Reads exactly `n` hexadecimal digits and moves `k` past them; fails if the body ends first.
    auto hex = [&](int n, uint32_t& v) {
      v = 0;
      for (int j = 0; j < n; ++j) {
        if (k >= body.size()) return false;
        char h = body[k++];
        int d = (h >= '0' && h <= '9') ? h - '0' : (h >= 'a' && h <= 'f') ? h - 'a' + 10 : (h >= 'A' && h <= 'F') ? h - 'A' + 10 : -1;
        if (d < 0) return false;
        v = v * 16 + uint32_t(d);
      }
      return true;
    };
    uint32_t v = 0;
    switch (e) {
      case 'a': out += '\a'; break;
      case 'b': out += '\b'; break;
      case 'f': out += '\f'; break;
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 't': out += '\t'; break;
      case 'v': out += '\v'; break;
      case '\\': out += '\\'; break;
      case '\'':
      case '"':
        // Only the quote that delimits the literal may be escaped: \' is invalid inside double
        // quotes, and \" inside single quotes.
        if (e != q) return false;
        out += e;
        break;
      case 'x':
        if (!hex(2, v)) return false;
        out += char(v);
        break;
      case 'u':
      case 'U':
        if (!hex(e == 'u' ? 4 : 8, v)) return false;
        // Surrogate halves and values above 10FFFF are not characters.
        if (v > 0x10FFFF || (v >= 0xD800 && v < 0xE000)) return false;
        appendRune(out, char32_t(v));
        break;
      default:
        if (e >= '0' && e <= '7') {
          v = uint32_t(e - '0');
          // Octal escapes take exactly three digits, the first being `e`. \101 gives 65, the
          // letter A; \400 would be 256, too large for a byte, and is refused.
          for (int j = 0; j < 2; ++j) {
            if (k >= body.size() || body[k] < '0' || body[k] > '7') return false;
            v = v * 8 + uint32_t(body[k++] - '0');
          }
          if (v > 255) return false;
          out += char(v);
          break;
        }
        return false;
    }
  }
  return true;
}

Result<TreeSet> parseTemplate(std::string_view name, std::string_view text, const FunctionTable& functions) {
  TreeSet set;
  // Copied before anything is parsed, because the tokens and nodes refer to this copy; the
  // caller's text isn't needed after the call.
  set.text = set.arena->copy(text);
  Parser p(name, set.text, functions, *set.arena);
  p.set = &set;
  Node* root = nullptr;
  p.parse(root);
  // Added last, so that definitions inside the template are already known when addTree() compares
  // names. This step can fail too, hence the second test.
  if (!p.failed()) p.addTree(std::string(name), root);
  // After an error the set is dropped whole, together with any trees already added to it.
  if (p.failed()) return fail(p.err);
  return set;
}

}  // namespace quorvane::tmpl
