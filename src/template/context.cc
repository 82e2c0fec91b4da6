#include "template/context.h"

#include <cstring>

#include "template/unicode.h"
#include "support/utf8.h"
#include "template/value.h"

namespace quorvane::tmpl {
namespace {

const char* stateName(State s) {
  static const char* names[] = {
      "stateText", "stateTag", "stateAttrName", "stateAfterName", "stateBeforeValue", "stateHTMLCmt",
      "stateRCDATA", "stateAttr", "stateURL", "stateSrcset", "stateJS", "stateJSDqStr",
      "stateJSSqStr", "stateJSBqStr", "stateJSRegexp", "stateJSBlockCmt", "stateJSLineCmt",
      "stateCSS", "stateCSSDqStr", "stateCSSSqStr", "stateCSSDqURL", "stateCSSSqURL", "stateCSSURL",
      "stateCSSBlockCmt", "stateCSSLineCmt", "stateError"};
  return names[size_t(s)];
}
const char* delimName(Delim d) {
  static const char* n[] = {"delimNone", "delimDoubleQuote", "delimSingleQuote", "delimSpaceOrTagEnd"};
  return n[size_t(d)];
}
const char* urlPartName(UrlPart u) {
  static const char* n[] = {"urlPartNone", "urlPartPreQuery", "urlPartQueryOrFrag", "urlPartUnknown"};
  return n[size_t(u)];
}
const char* jsCtxName(JsCtx j) {
  static const char* n[] = {"jsCtxRegexp", "jsCtxDivOp", "jsCtxUnknown"};
  return n[size_t(j)];
}
const char* attrName(Attr a) {
  static const char* n[] = {"attrNone", "attrScript", "attrScriptType", "attrStyle", "attrURL", "attrSrcset"};
  return n[size_t(a)];
}
const char* elementName(Element e) {
  static const char* n[] = {"elementNone", "elementScript", "elementStyle", "elementTextarea", "elementTitle"};
  return n[size_t(e)];
}

bool isSpaceByte(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }
bool asciiAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool asciiAlnum(char c) { return asciiAlpha(c) || (c >= '0' && c <= '9'); }
bool isHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

std::string lower(std::string_view s) {
  std::string o(s);
  for (auto& c : o)
    if (c >= 'A' && c <= 'Z') c = char(c + 32);
  return o;
}

size_t eatWhiteSpace(std::string_view s, size_t i) {
  while (i < s.size() && isSpaceByte(s[i])) ++i;
  return i;
}

// ---- text ----

size_t eatTagName(std::string_view s, size_t i, Element& e) {
  e = Element::None;
  if (i == s.size() || !asciiAlpha(s[i])) return i;
  size_t j = i + 1;
  while (j < s.size()) {
    char x = s[j];
    if (asciiAlnum(x)) {
      ++j;
      continue;
    }
    if ((x == ':' || x == '-') && j + 1 < s.size() && asciiAlnum(s[j + 1])) {
      j += 2;
      continue;
    }
    break;
  }
  std::string n = lower(s.substr(i, j - i));
  if (n == "script") e = Element::Script;
  else if (n == "style") e = Element::Style;
  else if (n == "textarea") e = Element::Textarea;
  else if (n == "title") e = Element::Title;
  return j;
}

Context tText(Context c, std::string_view s, size_t& n) {
  size_t k = 0;
  for (;;) {
    size_t i = s.find('<', k);
    if (i == std::string_view::npos || i + 1 == s.size()) {
      n = s.size();
      return c;
    }
    if (s.substr(i, 4) == "<!--") {
      n = i + 4;
      Context r;
      r.state = State::HTMLCmt;
      return r;
    }
    ++i;
    bool end = false;
    if (s[i] == '/') {
      if (i + 1 == s.size()) {
        n = s.size();
        return c;
      }
      end = true;
      ++i;
    }
    Element e;
    size_t j = eatTagName(s, i, e);
    if (j != i) {
      if (end) e = Element::None;
      Context r;
      r.state = State::Tag;
      r.element = e;
      n = j;
      return r;
    }
    k = j;
  }
}

// The content type of an attribute, as far as the escaper cares.
enum class CT { Plain, URL, CSS, JS, Srcset, Unsafe, HTML };

CT attrType(std::string name) {
  if (name.starts_with("data-")) {
    name = name.substr(5);
  } else if (size_t c = name.find(':'); c != std::string::npos) {
    if (name.substr(0, c) == "xmlns") return CT::URL;
    name = name.substr(c + 1);
  }
  static const struct {
    const char* n;
    CT t;
  } known[] = {
      {"accept", CT::Plain},       {"accept-charset", CT::Unsafe}, {"action", CT::URL},
      {"alt", CT::Plain},          {"archive", CT::URL},           {"async", CT::Unsafe},
      {"autocomplete", CT::Plain}, {"autofocus", CT::Plain},       {"autoplay", CT::Plain},
      {"background", CT::URL},     {"border", CT::Plain},          {"checked", CT::Plain},
      {"cite", CT::URL},           {"challenge", CT::Unsafe},      {"charset", CT::Unsafe},
      {"class", CT::Plain},        {"classid", CT::URL},           {"codebase", CT::URL},
      {"cols", CT::Plain},         {"colspan", CT::Plain},         {"content", CT::Unsafe},
      {"contenteditable", CT::Plain}, {"contextmenu", CT::Plain},  {"controls", CT::Plain},
      {"coords", CT::Plain},       {"crossorigin", CT::Unsafe},    {"data", CT::URL},
      {"datetime", CT::Plain},     {"default", CT::Plain},         {"defer", CT::Unsafe},
      {"dir", CT::Plain},          {"dirname", CT::Plain},         {"disabled", CT::Plain},
      {"draggable", CT::Plain},    {"dropzone", CT::Plain},        {"enctype", CT::Unsafe},
      {"for", CT::Plain},          {"form", CT::Unsafe},           {"formaction", CT::URL},
      {"formenctype", CT::Unsafe}, {"formmethod", CT::Unsafe},     {"formnovalidate", CT::Unsafe},
      {"formtarget", CT::Plain},   {"headers", CT::Plain},         {"height", CT::Plain},
      {"hidden", CT::Plain},       {"high", CT::Plain},            {"href", CT::URL},
      {"hreflang", CT::Plain},     {"http-equiv", CT::Unsafe},     {"icon", CT::URL},
      {"id", CT::Plain},           {"ismap", CT::Plain},           {"keytype", CT::Unsafe},
      {"kind", CT::Plain},         {"label", CT::Plain},           {"lang", CT::Plain},
      {"language", CT::Unsafe},    {"list", CT::Plain},            {"longdesc", CT::URL},
      {"loop", CT::Plain},         {"low", CT::Plain},             {"manifest", CT::URL},
      {"max", CT::Plain},          {"maxlength", CT::Plain},       {"media", CT::Plain},
      {"mediagroup", CT::Plain},   {"method", CT::Unsafe},         {"min", CT::Plain},
      {"multiple", CT::Plain},     {"name", CT::Plain},            {"novalidate", CT::Unsafe},
      {"open", CT::Plain},         {"optimum", CT::Plain},         {"pattern", CT::Unsafe},
      {"placeholder", CT::Plain},  {"poster", CT::URL},            {"profile", CT::URL},
      {"preload", CT::Plain},      {"pubdate", CT::Plain},         {"radiogroup", CT::Plain},
      {"readonly", CT::Plain},     {"rel", CT::Unsafe},            {"required", CT::Plain},
      {"reversed", CT::Plain},     {"rows", CT::Plain},            {"rowspan", CT::Plain},
      {"sandbox", CT::Unsafe},     {"spellcheck", CT::Plain},      {"scope", CT::Plain},
      {"scoped", CT::Plain},       {"seamless", CT::Plain},        {"selected", CT::Plain},
      {"shape", CT::Plain},        {"size", CT::Plain},            {"sizes", CT::Plain},
      {"span", CT::Plain},         {"src", CT::URL},               {"srcdoc", CT::HTML},
      {"srclang", CT::Plain},      {"srcset", CT::Srcset},         {"start", CT::Plain},
      {"step", CT::Plain},         {"style", CT::CSS},             {"tabindex", CT::Plain},
      {"target", CT::Plain},       {"title", CT::Plain},           {"type", CT::Unsafe},
      {"usemap", CT::URL},         {"value", CT::Unsafe},          {"width", CT::Plain},
      {"wrap", CT::Plain},         {"xmlns", CT::URL},
  };
  for (auto& k : known)
    if (name == k.n) return k.t;
  if (name.starts_with("on")) return CT::JS;
  if (name.find("src") != std::string::npos || name.find("uri") != std::string::npos ||
      name.find("url") != std::string::npos)
    return CT::URL;
  return CT::Plain;
}

// Returns npos (and sets err) when a quote or "<" appears in the name.
size_t eatAttrName(std::string_view s, size_t i, std::string& err) {
  for (size_t j = i; j < s.size(); ++j) {
    switch (s[j]) {
      case ' ': case '\t': case '\n': case '\f': case '\r': case '=': case '>':
        return j;
      case '\'': case '"': case '<':
        err = goQuote(s.substr(j, 1)) + " in attribute name: " + goQuote(s, 32);
        return std::string_view::npos;
      default:
        break;
    }
  }
  return s.size();
}

State elementContentType(Element e) {
  switch (e) {
    case Element::Script: return State::JS;
    case Element::Style: return State::CSS;
    case Element::Textarea: case Element::Title: return State::RCDATA;
    default: return State::Text;
  }
}

Context tTag(Context c, std::string_view s, size_t& n) {
  size_t i = eatWhiteSpace(s, 0);
  if (i == s.size()) {
    n = s.size();
    return c;
  }
  if (s[i] == '>') {
    Context r;
    r.state = elementContentType(c.element);
    r.element = c.element;
    n = i + 1;
    return r;
  }
  std::string err;
  size_t j = eatAttrName(s, i, err);
  if (j == std::string_view::npos) {
    n = s.size();
    return errorContext(err);
  }
  if (i == j) {
    n = s.size();
    return errorContext("expected space, attr name, or end of tag, but got " + goQuote(s.substr(i)));
  }
  std::string name = lower(s.substr(i, j - i));
  Attr attr = Attr::None;
  if (c.element == Element::Script && name == "type") {
    attr = Attr::ScriptType;
  } else {
    switch (attrType(name)) {
      case CT::URL: attr = Attr::URL; break;
      case CT::CSS: attr = Attr::Style; break;
      case CT::JS: attr = Attr::Script; break;
      case CT::Srcset: attr = Attr::Srcset; break;
      default: break;
    }
  }
  Context r;
  r.state = j == s.size() ? State::AttrName : State::AfterName;
  r.element = c.element;
  r.attr = attr;
  n = j;
  return r;
}

Context tAttrName(Context c, std::string_view s, size_t& n) {
  std::string err;
  size_t i = eatAttrName(s, 0, err);
  if (i == std::string_view::npos) {
    n = s.size();
    return errorContext(err);
  }
  if (i != s.size()) c.state = State::AfterName;
  n = i;
  return c;
}

Context tAfterName(Context c, std::string_view s, size_t& n) {
  size_t i = eatWhiteSpace(s, 0);
  if (i == s.size()) {
    n = s.size();
    return c;
  }
  if (s[i] != '=') {
    c.state = State::Tag;
    n = i;
    return c;
  }
  c.state = State::BeforeValue;
  n = i + 1;
  return c;
}

State attrStartState(Attr a) {
  switch (a) {
    case Attr::Script: return State::JS;
    case Attr::Style: return State::CSS;
    case Attr::URL: return State::URL;
    case Attr::Srcset: return State::Srcset;
    default: return State::Attr;
  }
}

Context tBeforeValue(Context c, std::string_view s, size_t& n) {
  size_t i = eatWhiteSpace(s, 0);
  if (i == s.size()) {
    n = s.size();
    return c;
  }
  Delim d = Delim::SpaceOrTagEnd;
  if (s[i] == '\'') {
    d = Delim::SingleQuote;
    ++i;
  } else if (s[i] == '"') {
    d = Delim::DoubleQuote;
    ++i;
  }
  c.state = attrStartState(c.attr);
  c.delim = d;
  n = i;
  return c;
}

Context tHTMLCmt(Context c, std::string_view s, size_t& n) {
  size_t i = s.find("-->");
  if (i != std::string_view::npos) {
    n = i + 3;
    return Context{};
  }
  n = s.size();
  return c;
}

const char* specialTagEndMarker(Element e) {
  switch (e) {
    case Element::Script: return "script";
    case Element::Style: return "style";
    case Element::Textarea: return "textarea";
    case Element::Title: return "title";
    default: return "";
  }
}

size_t indexTagEnd(std::string_view s, std::string_view tag) {
  size_t res = 0;
  while (!s.empty()) {
    size_t i = s.find("</");
    if (i == std::string_view::npos) return std::string_view::npos;
    s = s.substr(i + 2);
    if (tag.size() <= s.size() && equalFoldAscii(tag, s.substr(0, tag.size()))) {
      s = s.substr(tag.size());
      if (!s.empty() && std::string_view("> \t\n\f/").find(s[0]) != std::string_view::npos) return res + i;
      res += tag.size();
    }
    res += i + 2;
  }
  return std::string_view::npos;
}

Context tSpecialTagEnd(Context c, std::string_view s, size_t& n) {
  if (c.element != Element::None) {
    size_t i = indexTagEnd(s, specialTagEndMarker(c.element));
    if (i != std::string_view::npos) {
      n = i;
      return Context{};
    }
  }
  n = s.size();
  return c;
}

Context tAttr(Context c, std::string_view s, size_t& n) {
  n = s.size();
  return c;
}

Context tURL(Context c, std::string_view s, size_t& n) {
  if (s.find_first_of("#?") != std::string_view::npos)
    c.urlPart = UrlPart::QueryOrFrag;
  else if (s.size() != eatWhiteSpace(s, 0) && c.urlPart == UrlPart::None)
    c.urlPart = UrlPart::PreQuery;
  n = s.size();
  return c;
}

bool isJSIdentPart(char c) { return c == '$' || c == '_' || asciiAlnum(c); }

JsCtx nextJSCtx(std::string_view s, JsCtx preceding) {
  for (;;) {
    if (!s.empty() && (isSpaceByte(s.back()))) {
      s.remove_suffix(1);
      continue;
    }
    if (s.size() >= 3 && (s.substr(s.size() - 3) == "\u2028" || s.substr(s.size() - 3) == "\u2029")) {
      s.remove_suffix(3);
      continue;
    }
    break;
  }
  if (s.empty()) return preceding;
  char c = s.back();
  size_t n = s.size();
  switch (c) {
    case '+':
    case '-': {
      size_t start = n - 1;
      while (start > 0 && s[start - 1] == c) --start;
      return ((n - start) & 1) == 1 ? JsCtx::Regexp : JsCtx::DivOp;
    }
    case '.':
      if (n != 1 && s[n - 2] >= '0' && s[n - 2] <= '9') return JsCtx::DivOp;
      return JsCtx::Regexp;
    case ',': case '<': case '>': case '=': case '*': case '%': case '&': case '|': case '^': case '?':
    case '!': case '~': case '(': case '[': case ':': case ';': case '{': case '}':
      return JsCtx::Regexp;
    default: {
      size_t j = n;
      while (j > 0 && isJSIdentPart(s[j - 1])) --j;
      std::string_view w = s.substr(j);
      static const char* kw[] = {"break", "case", "continue", "delete", "do", "else", "finally",
                                 "in", "instanceof", "return", "throw", "try", "typeof", "void"};
      for (auto k : kw)
        if (w == k) return JsCtx::Regexp;
    }
  }
  return JsCtx::DivOp;
}

Context tJS(Context c, std::string_view s, size_t& n) {
  size_t i = s.find_first_of("\"`'/");
  if (i == std::string_view::npos) {
    c.jsCtx = nextJSCtx(s, c.jsCtx);
    n = s.size();
    return c;
  }
  c.jsCtx = nextJSCtx(s.substr(0, i), c.jsCtx);
  switch (s[i]) {
    case '"': c.state = State::JSDqStr; c.jsCtx = JsCtx::Regexp; break;
    case '\'': c.state = State::JSSqStr; c.jsCtx = JsCtx::Regexp; break;
    case '`': c.state = State::JSBqStr; c.jsCtx = JsCtx::Regexp; break;
    default:
      if (i + 1 < s.size() && s[i + 1] == '/') {
        c.state = State::JSLineCmt;
        ++i;
      } else if (i + 1 < s.size() && s[i + 1] == '*') {
        c.state = State::JSBlockCmt;
        ++i;
      } else if (c.jsCtx == JsCtx::Regexp) {
        c.state = State::JSRegexp;
      } else if (c.jsCtx == JsCtx::DivOp) {
        c.jsCtx = JsCtx::Regexp;
      } else {
        n = s.size();
        return errorContext("'/' could start a division or regexp: " + goQuote(s.substr(i), 32));
      }
  }
  n = i + 1;
  return c;
}

Context tJSDelimited(Context c, std::string_view s, size_t& n) {
  std::string_view specials = "\\\"";
  if (c.state == State::JSSqStr) specials = "\\'";
  else if (c.state == State::JSBqStr) specials = "`\\";
  else if (c.state == State::JSRegexp) specials = "\\/[]";
  size_t k = 0;
  bool inCharset = false;
  for (;;) {
    size_t i = s.find_first_of(specials, k);
    if (i == std::string_view::npos) break;
    switch (s[i]) {
      case '\\':
        ++i;
        if (i == s.size()) {
          n = s.size();
          return errorContext("unfinished escape sequence in JS string: " + goQuote(s));
        }
        break;
      case '[':
        inCharset = true;
        break;
      case ']':
        inCharset = false;
        break;
      default:
        if (!inCharset) {
          c.state = State::JS;
          c.jsCtx = JsCtx::DivOp;
          n = i + 1;
          return c;
        }
    }
    k = i + 1;
  }
  if (inCharset) {
    n = s.size();
    return errorContext("unfinished JS regexp charset: " + goQuote(s));
  }
  n = s.size();
  return c;
}

Context tBlockCmt(Context c, std::string_view s, size_t& n) {
  size_t i = s.find("*/");
  if (i == std::string_view::npos) {
    n = s.size();
    return c;
  }
  c.state = c.state == State::JSBlockCmt ? State::JS : State::CSS;
  n = i + 2;
  return c;
}

Context tLineCmt(Context c, std::string_view s, size_t& n) {
  size_t i = std::string_view::npos;
  State endState;
  if (c.state == State::JSLineCmt) {
    endState = State::JS;
    for (size_t k = 0; k < s.size(); ++k) {
      if (s[k] == '\n' || s[k] == '\r' || s.substr(k, 3) == "\u2028" || s.substr(k, 3) == "\u2029") {
        i = k;
        break;
      }
    }
  } else {
    endState = State::CSS;
    i = s.find_first_of("\n\f\r");
  }
  if (i == std::string_view::npos) {
    n = s.size();
    return c;
  }
  c.state = endState;
  n = i;
  return c;
}

bool isCSSSpaceByte(char c) { return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' '; }

bool endsWithCSSKeyword(std::string_view b, std::string_view kw) {
  size_t i = b.size() >= kw.size() ? b.size() - kw.size() : std::string_view::npos;
  if (i == std::string_view::npos) return false;
  if (i != 0) {
    // the keyword must not be the tail of a longer name
    char c = b[i - 1];
    if (asciiAlnum(c) || c == '-' || c == '_' || static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return equalFoldAscii(b.substr(i), kw);
}

}  // namespace

std::string decodeCSS(std::string_view s);

namespace {

Context tCSS(Context c, std::string_view s, size_t& n) {
  size_t k = 0;
  for (;;) {
    size_t i = s.find_first_of("(\"'/", k);
    if (i == std::string_view::npos) {
      n = s.size();
      return c;
    }
    switch (s[i]) {
      case '(': {
        std::string_view p = s.substr(0, i);
        while (!p.empty() && isCSSSpaceByte(p.back())) p.remove_suffix(1);
        if (endsWithCSSKeyword(p, "url")) {
          size_t j = i + 1;
          while (j < s.size() && isCSSSpaceByte(s[j])) ++j;
          if (j != s.size() && s[j] == '"') {
            c.state = State::CSSDqURL;
            ++j;
          } else if (j != s.size() && s[j] == '\'') {
            c.state = State::CSSSqURL;
            ++j;
          } else {
            c.state = State::CSSURL;
          }
          n = j;
          return c;
        }
        break;
      }
      case '/':
        if (i + 1 < s.size()) {
          if (s[i + 1] == '/') {
            c.state = State::CSSLineCmt;
            n = i + 2;
            return c;
          }
          if (s[i + 1] == '*') {
            c.state = State::CSSBlockCmt;
            n = i + 2;
            return c;
          }
        }
        break;
      case '"':
        c.state = State::CSSDqStr;
        n = i + 1;
        return c;
      case '\'':
        c.state = State::CSSSqStr;
        n = i + 1;
        return c;
    }
    k = i + 1;
  }
}

Context tCSSStr(Context c, std::string_view s, size_t& n) {
  std::string_view endAndEsc;
  switch (c.state) {
    case State::CSSDqStr: case State::CSSDqURL: endAndEsc = "\\\""; break;
    case State::CSSSqStr: case State::CSSSqURL: endAndEsc = "\\'"; break;
    default: endAndEsc = std::string_view("\\\t\n\f\r )", 8); break;
  }
  size_t k = 0;
  for (;;) {
    size_t i = s.find_first_of(endAndEsc, k);
    if (i == std::string_view::npos) {
      size_t nread;
      std::string d = decodeCSS(s.substr(k));
      c = tURL(c, d, nread);
      n = k + nread;
      return c;
    }
    if (s[i] == '\\') {
      ++i;
      if (i == s.size()) {
        n = s.size();
        return errorContext("unfinished escape sequence in CSS string: " + goQuote(s));
      }
    } else {
      c.state = State::CSS;
      n = i + 1;
      return c;
    }
    size_t ignored;
    c = tURL(c, decodeCSS(s.substr(0, i + 1)), ignored);
    k = i + 1;
  }
}

Context transition(Context c, std::string_view s, size_t& n) {
  switch (c.state) {
    case State::Text: return tText(c, s, n);
    case State::Tag: return tTag(c, s, n);
    case State::AttrName: return tAttrName(c, s, n);
    case State::AfterName: return tAfterName(c, s, n);
    case State::BeforeValue: return tBeforeValue(c, s, n);
    case State::HTMLCmt: return tHTMLCmt(c, s, n);
    case State::RCDATA: return tSpecialTagEnd(c, s, n);
    case State::Attr: return tAttr(c, s, n);
    case State::URL: case State::Srcset: return tURL(c, s, n);
    case State::JS: return tJS(c, s, n);
    case State::JSDqStr: case State::JSSqStr: case State::JSBqStr: case State::JSRegexp:
      return tJSDelimited(c, s, n);
    case State::JSBlockCmt: case State::CSSBlockCmt: return tBlockCmt(c, s, n);
    case State::JSLineCmt: case State::CSSLineCmt: return tLineCmt(c, s, n);
    case State::CSS: return tCSS(c, s, n);
    case State::CSSDqStr: case State::CSSSqStr: case State::CSSDqURL: case State::CSSSqURL:
    case State::CSSURL:
      return tCSSStr(c, s, n);
    case State::Error:
      n = s.size();
      return c;
  }
  n = s.size();
  return c;
}

bool isJSType(std::string_view mime) {
  if (size_t semi = mime.find(';'); semi != std::string_view::npos) mime = mime.substr(0, semi);
  std::string m = lower(mime);
  size_t a = 0, b = m.size();
  while (a < b && (isSpaceByte(m[a]) || m[a] == '\v')) ++a;
  while (b > a && (isSpaceByte(m[b - 1]) || m[b - 1] == '\v')) --b;
  m = m.substr(a, b - a);
  static const char* types[] = {
      "application/ecmascript", "application/javascript", "application/json", "application/ld+json",
      "application/x-ecmascript", "application/x-javascript", "module", "text/ecmascript",
      "text/javascript", "text/javascript1.0", "text/javascript1.1", "text/javascript1.2",
      "text/javascript1.3", "text/javascript1.4", "text/javascript1.5", "text/jscript",
      "text/livescript", "text/x-ecmascript", "text/x-javascript"};
  for (auto t : types)
    if (m == t) return true;
  return false;
}

}  // namespace

std::string htmlUnescape(std::string_view s);

bool isComment(State s) {
  return s == State::HTMLCmt || s == State::JSBlockCmt || s == State::JSLineCmt ||
         s == State::CSSBlockCmt || s == State::CSSLineCmt;
}

Context errorContext(std::string description, const Node* node, int line) {
  Context c;
  c.state = State::Error;
  c.err = std::make_shared<EscapeError>(EscapeError{std::move(description), node, line});
  return c;
}

Context nudge(Context c) {
  switch (c.state) {
    case State::Tag:
      c.state = State::AttrName;
      break;
    case State::BeforeValue:
      c.state = attrStartState(c.attr);
      c.delim = Delim::SpaceOrTagEnd;
      c.attr = Attr::None;
      break;
    case State::AfterName:
      c.state = State::AttrName;
      c.attr = Attr::None;
      break;
    default:
      break;
  }
  return c;
}

std::string Context::str() const {
  std::string s = "{";
  s += stateName(state);
  s += ' ';
  s += delimName(delim);
  s += ' ';
  s += urlPartName(urlPart);
  s += ' ';
  s += jsCtxName(jsCtx);
  s += ' ';
  s += attrName(attr);
  s += ' ';
  s += elementName(element);
  s += ' ';
  s += err ? err->description : "<nil>";
  s += '}';
  return s;
}

std::string Context::mangle(const std::string& name) const {
  if (state == State::Text) return name;
  std::string s = name + "$htmltemplate_" + stateName(state);
  if (delim != Delim::None) s += std::string("_") + delimName(delim);
  if (urlPart != UrlPart::None) s += std::string("_") + urlPartName(urlPart);
  if (jsCtx != JsCtx::Regexp) s += std::string("_") + jsCtxName(jsCtx);
  if (attr != Attr::None) s += std::string("_") + attrName(attr);
  if (element != Element::None) s += std::string("_") + elementName(element);
  return s;
}

Context contextAfterText(Context c, std::string_view s, size_t& consumed) {
  if (c.delim == Delim::None) {
    size_t i;
    Context c1 = tSpecialTagEnd(c, s, i);
    if (i == 0) {
      consumed = 0;
      return c1;
    }
    return transition(c, s.substr(0, i), consumed);
  }
  std::string_view ends = c.delim == Delim::DoubleQuote   ? "\""
                          : c.delim == Delim::SingleQuote ? "'"
                                                          : " \t\n\f\r>";
  size_t i = s.find_first_of(ends);
  if (i == std::string_view::npos) i = s.size();
  if (c.delim == Delim::SpaceOrTagEnd) {
    size_t j = s.substr(0, i).find_first_of("\"'<=`");
    if (j != std::string_view::npos) {
      consumed = s.size();
      return errorContext(goQuote(s.substr(j, 1)) + " in unquoted attr: " + goQuote(s.substr(0, i)));
    }
  }
  if (i == s.size()) {
    // Still inside the value: decode it so that the inner language sees
    // the characters the browser will.
    std::string u = htmlUnescape(s);
    std::string_view rest = u;
    while (!rest.empty()) {
      size_t n;
      c = transition(c, rest, n);
      rest = rest.substr(n);
    }
    consumed = s.size();
    return c;
  }
  Element element = c.element;
  if (c.state == State::Attr && c.element == Element::Script && c.attr == Attr::ScriptType &&
      !isJSType(s.substr(0, i)))
    element = Element::None;
  if (c.delim != Delim::SpaceOrTagEnd) ++i;
  Context r;
  r.state = State::Tag;
  r.element = element;
  consumed = i;
  return r;
}

std::string decodeCSS(std::string_view s) {
  if (s.find('\\') == std::string_view::npos) return std::string(s);
  std::string b;
  while (!s.empty()) {
    size_t i = s.find('\\');
    if (i == std::string_view::npos) i = s.size();
    b.append(s.substr(0, i));
    s = s.substr(i);
    if (s.size() < 2) break;
    if (isHex(s[1])) {
      size_t j = 2;
      while (j < s.size() && j < 7 && isHex(s[j])) ++j;
      uint32_t r = 0;
      for (size_t k = 1; k < j; ++k) {
        char h = s[k];
        r = r * 16 + uint32_t(h <= '9' ? h - '0' : (h | 0x20) - 'a' + 10);
      }
      if (r > 0x10FFFF) {
        r /= 16;
        --j;
      }
      appendRune(b, char32_t(r));
      s = s.substr(j);
      if (!s.empty()) {
        if (s[0] == '\r' && s.size() > 1 && s[1] == '\n')
          s = s.substr(2);
        else if (isCSSSpaceByte(s[0]))
          s = s.substr(1);
      }
    } else {
      size_t p = 1;
      decodeRune(s, p);
      b.append(s.substr(1, p - 1));
      s = s.substr(p);
    }
  }
  return b;
}

std::string htmlUnescape(std::string_view s) {
  if (s.find('&') == std::string_view::npos) return std::string(s);
  std::string out;
  for (size_t i = 0; i < s.size();) {
    if (s[i] != '&') {
      out += s[i++];
      continue;
    }
    size_t j = i + 1;
    if (j < s.size() && s[j] == '#') {
      ++j;
      bool hex = j < s.size() && (s[j] == 'x' || s[j] == 'X');
      if (hex) ++j;
      size_t st = j;
      uint32_t v = 0;
      while (j < s.size() && (hex ? isHex(s[j]) : (s[j] >= '0' && s[j] <= '9'))) {
        char h = s[j];
        uint32_t d = uint32_t(h <= '9' ? h - '0' : (h | 0x20) - 'a' + 10);
        if (v < 0x110000) v = v * (hex ? 16 : 10) + d;
        ++j;
      }
      if (j == st) {
        out += s[i++];
        continue;
      }
      if (j < s.size() && s[j] == ';') ++j;
      if (v == 0 || v > 0x10FFFF || (v >= 0xD800 && v < 0xE000)) v = 0xFFFD;
      appendRune(out, char32_t(v));
      i = j;
      continue;
    }
    static const struct {
      const char* name;
      const char* text;
    } named[] = {{"amp;", "&"}, {"lt;", "<"}, {"gt;", ">"}, {"quot;", "\""}, {"apos;", "'"},
                 {"nbsp;", "\u00A0"}, {"amp", "&"}, {"lt", "<"}, {"gt", ">"}, {"quot", "\""}};
    bool done = false;
    for (auto& e : named) {
      size_t len = std::strlen(e.name);
      if (s.substr(j, len) == e.name) {
        out += e.text;
        i = j + len;
        done = true;
        break;
      }
    }
    if (!done) out += s[i++];
  }
  return out;
}

}  // namespace quorvane::tmpl
