/*
 * Runs a parsed template against a map of variables and writes the text to a stream. executeTree
 * sets up one State and walks the entry tree: walk handles each node, evalPipeline passes each
 * command's result to the next, and evalFunctionArgs calls table functions, builtins and the
 * inserted escapers. State holds a stack of variables, which blocks cut back to a mark when they
 * end, and the node being evaluated, which must be set before anything can fail since error
 * messages quote it. An error is thrown as ExecFailure, caught in executeTree and returned as a
 * result.
 */
#include "template/exec.h"

#include <pthread.h>

#include <algorithm>
#include <optional>
#include <cstring>
#include <vector>

#include "template/escfuncs.h"
#include "template/value.h"

namespace quorvane::tmpl {
namespace {

// Thrown inside the executor only; execute() turns it into an Error.
struct ExecFailure {
  // The complete text, with template name and position where known, so catchers pass it on
  // unchanged.
  std::string message;
};

// Any turns a nil literal or a missing value into Nil, for functions that print their arguments.
// Value leaves it Invalid, which the comparison and index functions test for.
enum class Param : uint8_t { String, Any, Value };
// Break and continue travel upwards as return values: walkList stops at the first result that is
// not Normal, if and with pass it on, and walkRange consumes it.
enum class Flow : uint8_t { Normal, Break, Continue };

// Reached only by runaway recursion. A call is refused once 100000 are already active, which means
// at most 100 nested threads at 1000 levels each.
constexpr int kMaxDepth = 100000;
// Template calls nest on the machine stack; every this many levels the walk
// continues on a fresh thread with its own large stack, so that deep (but
// bounded) recursion does not overflow the caller's stack.
constexpr int kDepthPerStack = 1000;
// 64 MiB for 1000 template levels leaves about 67 kB for each, which must cover all the lists and
// pipelines nested within one level.
constexpr size_t kSegmentStackSize = size_t(64) << 20;

// Runs `fn` on a new thread with a large stack and waits for it; an
// ExecFailure thrown there is thrown again here. False if no thread could be
// started.
template <class Fn>
bool runOnFreshStack(Fn& fn) {
  // The job lives on the caller's stack. The thread may point into it because the caller does not
  // return before the join.
  struct Job {
    Fn* fn;
    std::optional<ExecFailure> failure;
  } job{&fn, std::nullopt};
  auto trampoline = +[](void* p) -> void* {
    auto* j = static_cast<Job*>(p);
    // An exception cannot cross from one thread to another, so the failure is stored and thrown
    // again by the waiting side.
    try {
      (*j->fn)();
    } catch (ExecFailure& f) {
      j->failure = std::move(f);
    }
    return nullptr;
  };
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) return false;
  pthread_attr_setstacksize(&attr, kSegmentStackSize);
  pthread_t th;
  int rc = pthread_create(&th, &attr, trampoline, &job);
  pthread_attr_destroy(&attr);
  // `fn` has not run at this point, so false tells the caller that nothing was written or changed.
  if (rc != 0) return false;
  pthread_join(th, nullptr);
  if (job.failure) throw std::move(*job.failure);
  return true;
}
// Output is passed on in blocks of at least this size, apart from the last one.
constexpr size_t kFlushSize = 1 << 16;

// The name is a view, normally into the template's nodes, so the trees must outlive the execution.
struct Var {
  std::string_view name;
  Value value;
};

// Everything one execution changes. Nested stacks share this object without locks, because the
// parent thread waits in the join while its child runs. executeTree fills the members by position,
// so their order matters.
struct State {
  const TreeSet& set;
  std::string_view parseName;
  std::string_view tmplName;
  std::ostream& out;
  std::string& buf;
  std::vector<Var> vars;
  const Node* node = nullptr;
  int depth = 0;

  // Records what an error message should quote. Evaluating an argument moves it, so code that
  // fails afterwards has to set it again.
  void at(const Node* n) { node = n; }

  [[noreturn]] void callFail(const Node* n, std::string_view name, const std::string& msg) {
    at(n);
    errorf("error calling " + std::string(name) + ": " + msg);
  }

  // Gives messages of the form: template: NAME:POSITION: executing "T" at <node>: text. The
  // position is worked out from the source text only here, so successful runs do not pay for it.
  [[noreturn]] void errorf(const std::string& msg) {
    std::string m = "template: ";
    m += parseName;
    if (node) {
      m += ':';
      m += errorLocation(set.text, node->pos);
      m += ": executing \"";
      m += tmplName;
      m += "\" at <";
      m += node->str();
      m += ">: ";
    } else {
      m += ": ";
    }
    m += msg;
    throw ExecFailure{std::move(m)};
  }

  void write(std::string_view s) {
    // The size is checked after appending, so a long text may push the buffer well past the limit
    // before it is flushed. Text flushed here has left for good even if the execution fails later.
    buf += s;
    if (buf.size() >= kFlushSize) {
      out.write(buf.data(), std::streamsize(buf.size()));
      buf.clear();
    }
  }

  // A block takes a mark before it declares anything and pops back to it at its end. Pops must run
  // in reverse order of the marks.
  size_t mark() const { return vars.size(); }
  void pop(size_t m) { vars.resize(m); }

  // Searches from the newest entry, so an inner declaration hides an outer one with the same name.
  // The reference is valid only until `vars` grows; evalVariable copies the value at once.
  const Value& varValue(std::string_view name) {
    for (size_t k = vars.size(); k-- > 0;)
      if (vars[k].name == name) return vars[k].value;
    errorf("undefined variable: " + std::string(name));
  }
  // Overwrites the nearest existing variable and never adds one. An assignment inside an if body
  // thus changes the outer variable and outlasts the block's pop.
  void setVar(std::string_view name, Value v) {
    for (size_t k = vars.size(); k-- > 0;)
      if (vars[k].name == name) {
        vars[k].value = std::move(v);
        return;
      }
    errorf("undefined variable: " + std::string(name));
  }

  // ---- walking ----

  Flow walkList(const Value& dot, const Node& list) {
    for (const Node* c : list.children()) {
      Flow f = walk(dot, *c);
      if (f != Flow::Normal) return f;
    }
    return Flow::Normal;
  }

  Flow walk(const Value& dot, const Node& n) {
    switch (n.type) {
      case NodeType::Text:
        write(n.text);
        return Flow::Normal;
      case NodeType::Action: {
        at(&n);
        Value v = evalPipeline(dot, *n.pipe());
        // A pipeline that declares or assigns prints nothing. Its variable is not popped here, so
        // it stays visible until the enclosing block or template ends.
        if (n.pipe()->idents().empty()) printValue(v);
        return Flow::Normal;
      }
      case NodeType::List:
        return walkList(dot, n);
      case NodeType::If:
      case NodeType::With: {
        at(&n);
        // Marked before the condition runs, so a variable declared in it is visible in both
        // branches and is gone afterwards.
        size_t m = mark();
        Value v = evalPipeline(dot, *n.pipe());
        Flow f = Flow::Normal;
        if (v.kind == Kind::Nil) {
          at(&n);
          errorf("if/with can't use <nil>");
        }
        if (truth(v)) {
          // Only the main branch of with changes dot; its else branch still sees the outer one.
          f = n.type == NodeType::With ? walkList(v, *n.list()) : walkList(dot, *n.list());
        } else if (n.elseList()) {
          f = walkList(dot, *n.elseList());
        }
        pop(m);
        return f;
      }
      case NodeType::Range:
        walkRange(dot, n);
        return Flow::Normal;
      case NodeType::Break:
        return Flow::Break;
      case NodeType::Continue:
        return Flow::Continue;
      case NodeType::Template:
        walkTemplate(dot, n);
        return Flow::Normal;
      default:
        errorf("unknown node");
    }
  }

  void walkRange(const Value& dot, const Node& r) {
    at(&r);
    size_t m = mark();
    Value val = evalPipeline(dot, *r.pipe());
    // Taken after the pipeline, so the pop after each round removes what the body declared and
    // keeps the loop variables.
    size_t bodyMark = mark();
    size_t nd = r.pipe()->idents().size();
    bool ran = false;
    if (val.kind == Kind::Map) {
      for (auto& [k, v] : *val.map) {
        ran = true;
        Value elem = Value::ofView(v);
        // For `$k, $v := .` evalPipeline has pushed both names, each holding the whole map, with
        // $v on top. They get the element and the key here. With one name, that name receives the
        // element.
        if (nd > 0) vars[vars.size() - 1].value = elem;
        if (nd > 1) vars[vars.size() - 2].value = Value::ofView(k);
        Flow f = walkList(elem, *r.list());
        // Has to come before the next round, since the writes above find the loop variables by
        // their distance from the top. Continue needs no test: walkList has already returned
        // early, and the loop simply goes on.
        pop(bodyMark);
        if (f == Flow::Break) break;
      }
    } else if (val.kind != Kind::Invalid) {
      std::string s;
      appendValue(s, val);
      errorf("range can't iterate over " + s);
    }
    if (!ran && r.elseList()) walkList(dot, *r.elseList());
    pop(m);
  }

  void walkTemplate(const Value& dot, const Node& t) {
    at(&t);
    auto it = set.trees.find(t.text);
    if (it == set.trees.end()) errorf("template \"" + std::string(t.text) + "\" not defined");
    if (depth >= kMaxDepth) errorf("exceeded maximum template depth (" + std::to_string(kMaxDepth) + ")");
    // Evaluated before the variables are set aside, because the argument may use them. Without an
    // argument the called template gets an Invalid dot.
    Value newDot = t.pipe() ? evalPipeline(dot, *t.pipe()) : Value();
    // The called template must not see the caller's variables; it starts with $ alone, bound to
    // its own dot. If the body fails nothing is put back, as the whole State is then given up.
    std::vector<Var> saved = std::move(vars);
    std::string_view savedName = tmplName;
    vars.clear();
    vars.push_back(Var{"$", newDot});
    tmplName = it->first;
    ++depth;
    const Node& body = *it->second;
    // True at depths 1000, 2000 and so on, so the levels in between run as ordinary recursion on
    // the current stack.
    if (depth % kDepthPerStack == 0) {
      auto fn = [&] { walkList(newDot, body); };
      if (!runOnFreshStack(fn)) errorf("cannot start a thread for nested template calls");
    } else {
      walkList(newDot, body);
    }
    --depth;
    tmplName = savedName;
    vars = std::move(saved);
  }

  void printValue(const Value& v) {
    if (v.kind == Kind::String) {
      write(v.str());
      return;
    }
    // Escapers return strings, so a missing value gets this far only in a pipeline that does not
    // end in one.
    if (v.kind == Kind::Invalid) {
      write("<no value>");
      return;
    }
    std::string s;
    appendValue(s, v);
    write(s);
  }

  // ---- evaluation ----

  Value evalPipeline(const Value& dot, const Node& pipe) {
    // For `a | f | g` the result of a becomes the last argument of f, and that of f the last
    // argument of g. `has` marks whether there is an earlier result, which may itself be Invalid
    // and so cannot serve as the sign.
    Value value;
    bool has = false;
    for (const Node* cmd : pipe.children()) {
      value = evalCommand(dot, *cmd, has ? &value : nullptr);
      has = true;
    }
    // Variables are set after the last command, so the pipeline itself still sees an outer
    // variable of the same name.
    for (std::string_view d : pipe.idents()) {
      if (pipe.isAssign())
        setVar(d, value);
      else
        vars.push_back(Var{d, value});
    }
    return value;
  }

  // Guards operands that cannot be called. Both written arguments and a piped value are refused.
  void notAFunction(const Node& cmd, const Value* final) {
    if (cmd.children().size() > 1 || final)
      errorf("can't give argument to non-function " + cmd.children()[0]->str());
  }

  // The first operand decides the form of the command. Fields, chains, functions and variables
  // check their own arguments, while pipes and constants go through notAFunction.
  Value evalCommand(const Value& dot, const Node& cmd, const Value* final) {
    const Node& first = *cmd.children()[0];
    switch (first.type) {
      case NodeType::Field:
        return evalFieldChain(dot, first, cmd, final);
      case NodeType::Chain: {
        Value recv = evalChainTerm(dot, first);
        return evalFields(recv, first, cmd, final);
      }
      case NodeType::Identifier:
        return evalFunction(dot, first, cmd, final);
      case NodeType::Pipe:
        notAFunction(cmd, final);
        return evalPipeline(dot, first);
      case NodeType::Variable:
        return evalVariable(dot, first, cmd, final);
      default:
        break;
    }
    at(&first);
    notAFunction(cmd, final);
    switch (first.type) {
      case NodeType::Bool:
        return Value::ofBool(first.boolean());
      case NodeType::Dot:
        return dot;
      case NodeType::Nil:
        errorf("nil is not a command");
      case NodeType::Number:
        return constant(first);
      case NodeType::String:
        return Value::ofView(first.value());
      default:
        errorf("can't evaluate command " + first.str());
    }
  }

  Value constant(const Node& n) {
    if (n.isComplex()) return Value::ofComplex(n.floatValue(), n.imagValue());
    if (n.isInt()) return Value::ofInt(n.intValue());
    // A number with none of the three forms is reported as too large for an int.
    if (!n.isFloat()) errorf(std::string(n.text) + " overflows int");
    return Value::ofFloat(n.floatValue());
  }

  Value evalChainTerm(const Value& dot, const Node& chain) {
    const Node& term = *chain.pipe();
    at(&chain);
    switch (term.type) {
      case NodeType::Pipe:
        return evalPipeline(dot, term);
      case NodeType::Identifier: {
        // The function is called without arguments. With `bare` set the command's children are
        // never read, so an empty one will do.
        Node fake(NodeType::Command, term.pos);
        at(&term);
        return evalFunctionArgs(dot, term, fake, nullptr, true);
      }
      default:
        return evalArgAny(dot, term, Param::Value);
    }
  }

  Value evalFieldChain(const Value& dot, const Node& field, const Node& cmd, const Value* final) {
    at(&field);
    return evalFields(dot, field, cmd, final);
  }

  // Applies the field names of `node` to `recv`; the last one sees the
  // command's arguments.
  Value evalFields(Value recv, const Node& node, const Node& cmd, const Value* final) {
    // A variable node lists its own name first: $x.a.b has the names $x, a and b, and the lookup
    // of fields starts at the second.
    size_t skip = node.type == NodeType::Variable ? 1 : 0;
    auto idents = node.idents();
    size_t n = idents.size();
    for (size_t k = skip; k < n; ++k) {
      bool last = k + 1 == n;
      recv = evalField(idents[k], last && (cmd.children().size() > 1 || final), recv);
    }
    return recv;
  }

  Value evalField(std::string_view name, bool hasArgs, const Value& recv) {
    // A missing value stays missing through further fields, so .a.b gives no error when a is
    // absent. This test comes before the argument check, so that error is not raised either.
    if (recv.kind == Kind::Invalid) return Value();
    if (recv.kind == Kind::Map) {
      if (hasArgs) errorf(std::string(name) + " is not a method but has arguments");
      auto it = recv.map->find(name);
      if (it == recv.map->end()) return Value();
      return Value::ofView(it->second);
    }
    if (recv.kind == Kind::Nil) errorf("nil pointer evaluating interface {}." + std::string(name));
    errorf("can't evaluate field " + std::string(name) + " in type " + std::string(typeName(recv)));
  }

  Value evalVariable(const Value& dot, const Node& v, const Node& cmd, const Value* final) {
    (void)dot;
    at(&v);
    Value value = varValue(v.idents()[0]);
    if (v.idents().size() == 1) {
      notAFunction(cmd, final);
      return value;
    }
    return evalFields(std::move(value), v, cmd, final);
  }

  Value evalFunction(const Value& dot, const Node& ident, const Node& cmd, const Value* final) {
    at(&ident);
    return evalFunctionArgs(dot, ident, cmd, final, false);
  }

  // Evaluates an argument for a parameter of the given kind.
  std::string evalArgString(const Value& dot, const Node& n) {
    at(&n);
    switch (n.type) {
      case NodeType::String:
        return std::string(n.value());
      case NodeType::Nil:
        errorf("cannot assign nil to string");
      case NodeType::Dot: case NodeType::Field: case NodeType::Variable: case NodeType::Pipe:
      case NodeType::Identifier: case NodeType::Chain: {
        // Asks for Param::Value so that a missing value stays Invalid and is refused by
        // validateString instead of turning into Nil.
        Value v = evalArgAny(dot, n, Param::Value);
        return std::string(validateString(v));
      }
      default:
        errorf("expected string; found " + n.str());
    }
  }

  // The view points into `v`, so it must be copied before `v` goes away, as evalArgString does.
  std::string_view validateString(const Value& v) {
    if (v.kind == Kind::Invalid) errorf("invalid value; expected string");
    if (v.kind != Kind::String)
      errorf("wrong type for value; expected string; got " + std::string(typeName(v)));
    return v.str();
  }

  // Evaluates one operand of a builtin. A name is looked up or called without arguments here;
  // passing any needs a parenthesised pipeline.
  Value evalArgAny(const Value& dot, const Node& n, Param p) {
    at(&n);
    Value v;
    switch (n.type) {
      case NodeType::Dot:
        v = dot;
        break;
      case NodeType::Nil:
        return p == Param::Any ? Value::ofNil() : Value();
      case NodeType::Field:
        v = evalFieldChain(dot, n, fakeCmd(), nullptr);
        break;
      case NodeType::Variable:
        v = evalVariable(dot, n, fakeCmd(), nullptr);
        break;
      case NodeType::Pipe:
        v = evalPipeline(dot, n);
        break;
      case NodeType::Identifier:
        v = evalFunctionArgs(dot, n, fakeCmd(), nullptr, true);
        break;
      case NodeType::Chain: {
        Value recv = evalChainTerm(dot, n);
        v = evalFields(std::move(recv), n, fakeCmd(), nullptr);
        break;
      }
      case NodeType::Bool:
        return Value::ofBool(n.boolean());
      case NodeType::Number:
        return constant(n);
      case NodeType::String:
        return Value::ofView(n.value());
      default:
        errorf("can't handle " + n.str() + " for arg of type interface {}");
    }
    // Same rule as for the nil literal above, applied to a lookup that found nothing.
    if (v.kind == Kind::Invalid && p == Param::Any) return Value::ofNil();
    return v;
  }

  // A command without children, which the checks for extra arguments read as none. It is shared
  // and never changed.
  static const Node& fakeCmd() {
    static const Node n(NodeType::Command);
    return n;
  }

  // Calls the function named by `ident`. `cmd` holds its arguments after the
  // first operand (for an identifier used as an argument there are none).
  Value evalFunctionArgs(const Value& dot, const Node& ident, const Node& cmd, const Value* final,
                         bool bare) {
    // The empty command used with `bare` has no children, so subtracting one from its size would
    // wrap around.
    size_t nargs = bare ? 0 : cmd.children().size() - 1;
    size_t numIn = nargs + (final ? 1 : 0);
    auto arg = [&](size_t k) -> const Node& { return *cmd.children()[k + 1]; };
    const std::string_view name = ident.text;
    // The node that errors quote. A bare call has only a placeholder command, with nothing to
    // show, so its identifier is used.
    const Node* callNode = bare ? &ident : &cmd;

    if (ident.function()) {
      const Function& fn = *ident.function();
      // A missing variable piped into a table function is no argument at
      // all, so the call reports the argument it lacks; manifests written
      // against this rule depend on that message. As an explicit argument the
      // same value is still an invalid value.
      if (final && final->kind == Kind::Invalid) {
        final = nullptr;
        --numIn;
      }
      // Checked before any argument is evaluated, so a wrong count is reported ahead of errors
      // inside the arguments.
      if (numIn != size_t(fn.arity))
        errorf("wrong number of args for " + std::string(name) + ": want " + std::to_string(fn.arity) + " got " +
               std::to_string(numIn));
      std::vector<std::string> argv;
      argv.reserve(numIn);
      // Written arguments come first and the piped one last: `x | f "a"` calls f with "a" and then
      // x. Each must be a string, as there is no conversion from other kinds.
      for (size_t k = 0; k < nargs; ++k) argv.push_back(evalArgString(dot, arg(k)));
      if (final) argv.emplace_back(validateString(*final));
      auto r = fn.call(argv);
      if (!r) {
        // Evaluating the arguments has moved `node`, so it is set back to the call.
        at(callNode);
        errorf("error calling " + std::string(name) + ": " + r.error());
      }
      return Value::ofString(std::move(*r));
    }

    Builtin b = ident.builtin;
    auto wantExact = [&](size_t n) {
      if (numIn != n)
        errorf("wrong number of args for " + std::string(name) + ": want " + std::to_string(n) + " got " +
               std::to_string(numIn));
    };
    auto wantAtLeast = [&](size_t n) {
      if (numIn < n)
        errorf("wrong number of args for " + std::string(name) + ": want at least " + std::to_string(n) + " got " +
               std::to_string(numIn));
    };
    // Evaluates every argument from left to right, then adds the piped value under the same nil
    // rule.
    auto collect = [&](Param p) {
      std::vector<Value> v;
      v.reserve(numIn);
      for (size_t k = 0; k < nargs; ++k) v.push_back(evalArgAny(dot, arg(k), p));
      if (final) v.push_back(p == Param::Any && final->kind == Kind::Invalid ? Value::ofNil() : *final);
      return v;
    };
    auto callError = [&](const std::string& msg) { callFail(callNode, name, msg); };

    switch (b) {
      case Builtin::And:
      case Builtin::Or: {
        wantAtLeast(1);
        Value v;
        for (size_t k = 0; k < nargs; ++k) {
          v = evalArgAny(dot, arg(k), Param::Value);
          // Arguments are evaluated one at a time and stop at the first that decides: for `or a
          // b`, b is not evaluated when a is true. The deciding value itself is returned, not a
          // boolean; if none decides, the last one is.
          if (truth(v) == (b == Builtin::Or)) return v;
        }
        if (final) v = *final;
        return v;
      }
      case Builtin::Not: {
        wantExact(1);
        auto v = collect(Param::Value);
        return Value::ofBool(!truth(v[0]));
      }
      case Builtin::Eq: {
        wantAtLeast(1);
        auto v = collect(Param::Value);
        std::string err;
        bool r = eq(v, err);
        if (!err.empty()) callError(err);
        return Value::ofBool(r);
      }
      case Builtin::Ne: case Builtin::Lt: case Builtin::Le: case Builtin::Gt: case Builtin::Ge: {
        wantExact(2);
        auto v = collect(Param::Value);
        std::string err;
        bool r = false;
        if (b == Builtin::Ne) {
          r = !eq(v, err);
        } else {
          bool less = lt(v[0], v[1], err);
          if (err.empty() && (b == Builtin::Le || b == Builtin::Gt)) {
            std::vector<Value> pair{v[0], v[1]};
            // Le is less or equal, and Gt is its negation; Ge negates plain less. For `gt 3 3`,
            // less is false, the equality turns it true, and the result is false.
            less = less || eq(pair, err);
          }
          r = (b == Builtin::Lt || b == Builtin::Le) ? less : !less;
        }
        if (!err.empty()) callError(err);
        return Value::ofBool(r);
      }
      case Builtin::Len: {
        wantExact(1);
        auto v = collect(Param::Value);
        switch (v[0].kind) {
          // Counts bytes, not characters.
          case Kind::String: return Value::ofInt(int64_t(v[0].str().size()));
          case Kind::Map: return Value::ofInt(int64_t(v[0].map->size()));
          case Kind::Invalid: callFail(callNode, name, "reflect: call of reflect.Value.Type on zero Value");
          default: callFail(callNode, name, "len of type " + std::string(typeName(v[0])));
        }
      }
      case Builtin::Index: {
        wantAtLeast(1);
        auto v = collect(Param::Value);
        std::string err;
        Value r = index(v, err);
        if (!err.empty()) callError(err);
        return r;
      }
      case Builtin::Slice: {
        wantAtLeast(1);
        auto v = collect(Param::Value);
        std::string err;
        Value r = slice(v, err);
        if (!err.empty()) callError(err);
        return r;
      }
      case Builtin::Print:
        return Value::ofString(sprint(collect(Param::Any)));
      case Builtin::Println:
        return Value::ofString(sprintln(collect(Param::Any)));
      case Builtin::Printf: {
        wantAtLeast(1);
        std::string format;
        std::vector<Value> rest;
        // The format is the first written argument and a piped value goes last, so `5 | printf
        // "%d"` prints 5. With nothing written the piped value is itself the format; wantAtLeast
        // has made sure that it exists.
        if (nargs > 0) {
          format = evalArgString(dot, arg(0));
          for (size_t k = 1; k < nargs; ++k) rest.push_back(evalArgAny(dot, arg(k), Param::Any));
          if (final) rest.push_back(final->kind == Kind::Invalid ? Value::ofNil() : *final);
        } else {
          format = std::string(validateString(*final));
        }
        return Value::ofString(sprintf(format, rest));
      }
      case Builtin::Html:
        return Value::ofString(htmlEscapeString(evalArgsText(collect(Param::Any))));
      case Builtin::Js:
        return Value::ofString(jsEscapeString(evalArgsText(collect(Param::Any))));
      case Builtin::Urlquery:
        return Value::ofString(queryEscapeString(evalArgsText(collect(Param::Any))));
      case Builtin::EvalArgs: {
        auto v = collect(Param::Any);
        // A lone string is handed on unchanged, without a trip through formatting.
        if (v.size() == 1 && v[0].kind == Kind::String) return v[0];
        return Value::ofString(sprint(v));
      }
      case Builtin::Call: {
        wantAtLeast(1);
        auto v = collect(Param::Value);
        // No kind of value here is callable, so both outcomes are errors and only the message
        // differs.
        if (v[0].kind == Kind::Invalid) callFail(callNode, name, "call of nil");
        callFail(callNode, name, "non-function of type " + std::string(typeName(v[0])));
      }
      case Builtin::None:
        errorf("function \"" + std::string(name) + "\" not defined");
      default: {
        // the escapers the HTML escaper inserted
        auto v = collect(Param::Any);
        // Text that needs no change is passed on without building a new string.
        if (v.size() == 1 && v[0].kind == Kind::String && !needsEscaping(b, v[0].str())) {
          return v[0];
        }
        return Value::ofString(runEscaper(b, v));
      }
    }
  }

  // A fast path for the common case: a plain string that the text-context
  // escaper would not change.
  static bool needsEscaping(Builtin b, std::string_view s) {
    // The list has to match the characters htmlReplacer changes without `nospace`. One missing
    // here would reach the page unescaped. The other escapers always take the full path.
    if (b != Builtin::EscHtml) return true;
    for (char c : s)
      switch (c) {
        case '\0': case '"': case '&': case '\'': case '+': case '<': case '>':
          return true;
        default:
          break;
      }
    return false;
  }

  // ---- comparisons, index and slice, after Go's builtins ----

  enum class BK { Invalid, Bool, Int, Uint, Float, Complex, String, Other };
  // Groups kinds by how they compare. Nil and maps both fall under Other, which eq and lt do not
  // compare with each other.
  static BK basicKind(const Value& v) {
    switch (v.kind) {
      case Kind::Bool: return BK::Bool;
      case Kind::Int: return BK::Int;
      case Kind::Uint8: return BK::Uint;
      case Kind::Float: return BK::Float;
      case Kind::Complex: return BK::Complex;
      case Kind::String: return BK::String;
      case Kind::Invalid: return BK::Invalid;
      default: return BK::Other;
    }
  }

  static bool eq(const std::vector<Value>& v, std::string& err) {
    const Value& a = v[0];
    if (v.size() < 2) {
      err = "missing argument for comparison";
      return false;
    }
    BK k1 = basicKind(a);
    // Compares the first value with each of the others and stops at the first match, so `eq a b c`
    // means a equals b or a equals c. An unsuitable later argument goes unnoticed once a match is
    // found.
    for (size_t k = 1; k < v.size(); ++k) {
      const Value& b = v[k];
      BK k2 = basicKind(b);
      bool t = false;
      if (k1 != k2) {
        if (k1 == BK::Int && k2 == BK::Uint) {
          t = a.integer >= 0 && a.integer == b.integer;
        } else if (k1 == BK::Uint && k2 == BK::Int) {
          // An Int and a Uint8 may be equal, but a negative number never matches a byte.
          t = b.integer >= 0 && a.integer == b.integer;
        } else if (a.kind != Kind::Invalid && b.kind != Kind::Invalid) {
          if (k1 == BK::Other && k2 == BK::Other) {
            err = "non-comparable type ";
            appendValue(err, b);
            err += ": map[string]string";
            return false;
          }
          err = "incompatible types for comparison";
          return false;
        }
      } else {
        switch (k1) {
          case BK::Bool: t = a.boolean == b.boolean; break;
          case BK::Int: case BK::Uint: t = a.integer == b.integer; break;
          case BK::Float: t = a.real == b.real; break;
          case BK::Complex: t = a.real == b.real && a.imag == b.imag; break;
          case BK::String: t = a.str() == b.str(); break;
          case BK::Invalid: t = true; break;
          default: {
            // two maps
            err = "non-comparable type ";
            appendValue(err, b);
            err += ": map[string]string";
            return false;
          }
        }
      }
      if (t) return true;
    }
    return false;
  }

  // Orders numbers of one kind, strings by their bytes, and an Int against a Uint8. On false, the
  // caller must look at `err` before trusting the answer.
  static bool lt(const Value& a, const Value& b, std::string& err) {
    BK k1 = basicKind(a), k2 = basicKind(b);
    if (k1 == BK::Invalid || k1 == BK::Other || k2 == BK::Invalid || k2 == BK::Other) {
      err = "invalid type for comparison";
      return false;
    }
    if (k1 != k2) {
      if (k1 == BK::Int && k2 == BK::Uint) return a.integer < b.integer;
      if (k1 == BK::Uint && k2 == BK::Int) return a.integer < b.integer;
      err = "incompatible types for comparison";
      return false;
    }
    switch (k1) {
      case BK::Bool:
      case BK::Complex:
        err = "invalid type for comparison";
        return false;
      case BK::Int: case BK::Uint: return a.integer < b.integer;
      case BK::Float: return a.real < b.real;
      case BK::String: return a.str() < b.str();
      default: return false;
    }
  }

  static bool indexArg(const Value& v, size_t cap, int64_t& x, std::string& err) {
    if (v.kind == Kind::Int || v.kind == Kind::Uint8) {
      x = v.integer;
    } else if (v.kind == Kind::Invalid || v.kind == Kind::Nil) {
      err = "cannot index slice/array with nil";
      return false;
    } else {
      err = "cannot index slice/array with type " + std::string(typeName(v));
      return false;
    }
    // `cap` itself is allowed, because the end of a slice may equal the length; index refuses that
    // value on its own. The sign is tested first so that the unsigned cast cannot turn a negative
    // number into a huge one.
    if (x < 0 || uint64_t(x) > cap) {
      err = "index out of range: " + std::to_string(x);
      return false;
    }
    return true;
  }

  static Value index(const std::vector<Value>& v, std::string& err) {
    Value item = v[0];
    if (item.kind == Kind::Invalid) {
      err = "index of untyped nil";
      return Value();
    }
    // Each index applies to the result of the one before: `index m "k" 0` looks up k and then
    // takes the first byte of its string. Without indexes the item comes back unchanged.
    for (size_t k = 1; k < v.size(); ++k) {
      const Value& ix = v[k];
      if (item.kind == Kind::String) {
        int64_t x;
        std::string_view s = item.str();
        if (!indexArg(ix, s.size(), x, err)) return Value();
        if (size_t(x) == s.size()) {
          err = "reflect: string index out of range";
          return Value();
        }
        item = Value::ofByte(static_cast<uint8_t>(s[size_t(x)]));
      } else if (item.kind == Kind::Map) {
        if (ix.kind == Kind::Invalid) {
          err = "value is nil; should be of type string";
          return Value();
        }
        if (ix.kind != Kind::String) {
          err = "value has type " + std::string(typeName(ix)) + "; should be string";
          return Value();
        }
        auto it = item.map->find(ix.str());
        // A missing key gives an empty string here, whereas evalField gives an Invalid value for
        // the same lookup.
        item = it == item.map->end() ? Value::ofView("") : Value::ofView(it->second);
      } else {
        err = "can't index item of type " + std::string(typeName(item));
        return Value();
      }
    }
    return item;
  }

  static Value slice(const std::vector<Value>& v, std::string& err) {
    const Value& item = v[0];
    if (item.kind == Kind::Invalid) {
      err = "slice of untyped nil";
      return Value();
    }
    size_t n = v.size() - 1;
    if (n > 3) {
      err = "too many slice indexes: " + std::to_string(n);
      return Value();
    }
    if (item.kind != Kind::String) {
      err = "can't slice item of type " + std::string(typeName(item));
      return Value();
    }
    if (n == 3) {
      err = "cannot 3-index slice a string";
      return Value();
    }
    std::string_view s = item.str();
    // Defaults to the whole string; the indexes given overwrite the start and then the end.
    // Positions count bytes: "hello" with 1 and 3 gives "el".
    int64_t idx[2] = {0, int64_t(s.size())};
    for (size_t k = 0; k < n; ++k)
      if (!indexArg(v[k + 1], s.size(), idx[k], err)) return Value();
    if (idx[0] > idx[1]) {
      err = "invalid slice index: " + std::to_string(idx[0]) + " > " + std::to_string(idx[1]);
      return Value();
    }
    // The copy keeps the item's form of storage. In the owned case `s` still looks into the
    // original item, so assigning to the copy's string does not disturb its own source.
    Value r = item;
    if (r.owned)
      r.own = std::string(s.substr(size_t(idx[0]), size_t(idx[1] - idx[0])));
    else
      r.view = s.substr(size_t(idx[0]), size_t(idx[1] - idx[0]));
    return r;
  }
};

}  // namespace

std::string evalArgsText(std::span<const Value> args) {
  if (args.size() == 1 && args[0].kind == Kind::String) return std::string(args[0].str());
  std::vector<Value> v(args.begin(), args.end());
  // A nil is spelled out here, where stringify drops it. The marker is then escaped like other
  // text, so html on a missing value gives &lt;no value&gt;.
  for (auto& a : v)
    if (a.kind == Kind::Nil || a.kind == Kind::Invalid) a = Value::ofView("<no value>");
  return sprint(v);
}

Result<void> executeTree(const TreeSet& set, std::string_view parseName, std::string_view entry,
                         std::ostream& out, const Variables& variables) {
  auto it = set.trees.find(entry);
  // The output buffer's room is kept for the next execution.
  Reused<std::string> room;
  std::string& buf = *room;
  // The room above the limit lets a short text cross it without making the buffer grow.
  buf.reserve(kFlushSize + 4096);
  State s{set, parseName, entry, out, buf, {}, nullptr, 0};
  // Holds a pointer to the caller's map, which must stay in place until the walk ends. The same
  // value is both the first dot and $.
  Value dot = Value::ofMap(&variables);
  s.vars.push_back(Var{"$", dot});
  Result<void> result;
  try {
    // Thrown inside the try so that an unknown entry is returned in the same way as a failure
    // during the walk.
    if (it == set.trees.end())
      throw ExecFailure{"template: " + std::string(parseName) + ": \"" + std::string(entry) +
                        "\" is an incomplete or empty template"};
    s.walkList(dot, *it->second);
  } catch (ExecFailure& f) {
    result = fail(std::move(f.message));
  }
  // Runs after a failure too, so the stream receives everything produced up to the error.
  if (!buf.empty()) out.write(buf.data(), std::streamsize(buf.size()));
  return result;
}

}  // namespace quorvane::tmpl
