// The HTML parsing context of the escaper and its transitions over text.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "template/node.h"

namespace quorvane::tmpl {

enum class State : uint8_t {
  Text, Tag, AttrName, AfterName, BeforeValue, HTMLCmt, RCDATA, Attr, URL, Srcset, JS, JSDqStr,
  JSSqStr, JSBqStr, JSRegexp, JSBlockCmt, JSLineCmt, CSS, CSSDqStr, CSSSqStr, CSSDqURL, CSSSqURL,
  CSSURL, CSSBlockCmt, CSSLineCmt, Error,
};
enum class Delim : uint8_t { None, DoubleQuote, SingleQuote, SpaceOrTagEnd };
enum class UrlPart : uint8_t { None, PreQuery, QueryOrFrag, Unknown };
enum class JsCtx : uint8_t { Regexp, DivOp, Unknown };
enum class Attr : uint8_t { None, Script, ScriptType, Style, URL, Srcset };
enum class Element : uint8_t { None, Script, Style, Textarea, Title };

// An escaping failure: its description and where it happened (a node, or
// just a line, or neither).
struct EscapeError {
  std::string description;
  const Node* node = nullptr;
  int line = 0;
};

struct Context {
  State state = State::Text;
  Delim delim = Delim::None;
  UrlPart urlPart = UrlPart::None;
  JsCtx jsCtx = JsCtx::Regexp;
  Attr attr = Attr::None;
  Element element = Element::None;
  std::shared_ptr<EscapeError> err;

  bool operator==(const Context& o) const {
    return state == o.state && delim == o.delim && urlPart == o.urlPart && jsCtx == o.jsCtx &&
           attr == o.attr && element == o.element && err == o.err;
  }
  // "{stateText delimNone urlPartNone jsCtxRegexp attrNone elementNone <nil>}"
  std::string str() const;
  // The name of a template called in this context ("NAME$htmltemplate_...").
  std::string mangle(const std::string& name) const;
};

Context errorContext(std::string description, const Node* node = nullptr, int line = 0);

// Moves the context over template text: returns the context after a prefix
// of `s` and the length of that prefix.
Context contextAfterText(Context c, std::string_view s, size_t& consumed);

// Whether the state is inside a comment of HTML, JS or CSS.
bool isComment(State s);

// Context after an action that leaves an HTML tag position open.
Context nudge(Context c);

}  // namespace quorvane::tmpl
