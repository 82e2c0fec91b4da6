/*
 * Turns template text into tokens on demand and keeps them in fixed-size chunks that are reused.
 * The stream asks the lexer for one step at a time; a step takes a text run and the action after
 * it, and pushes the tokens back into the stream. The lexer marks the pending token with a start
 * and a current position, and emitting or ignoring it moves the start up. The first problem pushes
 * an Error token and ends the lexing, so a finished stream ends in either Eof or Error.
 */
#include "template/lex.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "template/unicode.h"
#include "support/utf8.h"

namespace quorvane::tmpl {
namespace {

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isAsciiNameChar(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || isDigit(c) || c == '_'; }

// A rune as "U+XXXX 'c'", the character itself shown only when printable.
std::string describeRune(char32_t r) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "U+%04X", unsigned(r));
  std::string out = buf;
  if (isPrintableRune(r)) {
    out += " '";
    appendRune(out, r);
    out += '\'';
  }
  return out;
}

}  // namespace

// Bytes from start to pos form the pending token, and startLine is the line of its first byte.
// parenDepth is back at 0 whenever an action closes without error.
struct Lexer {
  std::string_view in;
  size_t pos = 0;
  size_t start = 0;
  int line = 1;
  int startLine = 1;
  int parenDepth = 0;
  TokenStream* out = nullptr;
  bool failed = false;

  void emit(Tok t) {
    out->push(Token{t, int32_t(start), startLine, uint32_t(pos - start)});
    start = pos;
    startLine = line;
  }
  // Moves pos and counts the line feeds passed, byte by byte for up to 16 bytes and with memchr
  // beyond that. Moving back leaves the line alone, so callers may only step back over bytes that
  // are not line feeds.
  void advanceTo(size_t p) {
    size_t end = std::min(p, in.size());
    if (end > pos && end - pos <= 16) {
      for (size_t i = pos; i < end; ++i) line += in[i] == '\n';
    } else if (end > pos) {
      const char* from = in.data() + pos;
      const char* to = in.data() + end;
      while ((from = static_cast<const char*>(std::memchr(from, '\n', size_t(to - from))))) {
        ++line;
        ++from;
      }
    }
    pos = p;
  }
  void ignore() {
    start = pos;
    startLine = line;
  }
  // The Error token has no length; its message is kept in the stream. Callers must return after
  // this, since failed is what stops the loops above them.
  void error(std::string msg) {
    out->push(Token{Tok::Error, int32_t(start), startLine, 0});
    out->error_ = std::move(msg);
    failed = true;
  }
  // Gives NUL past the end, so lookahead needs no bounds check. A NUL in the text looks the same,
  // hence the separate atEnd() tests.
  char peekc(size_t off = 0) const { return pos + off < in.size() ? in[pos + off] : '\0'; }
  char32_t peekRune() const {
    size_t p = pos;
    return p < in.size() ? decodeRune(in, p) : 0;
  }
  // The byte length of the name character (letter, digit or '_') at `pos`,
  // 0 if there is none.
  size_t nameCharAt() const {
    if (atEnd()) return 0;
    unsigned char c = static_cast<unsigned char>(in[pos]);
    if (c < 0x80) return isAsciiNameChar(char(c));
    size_t p = pos;
    char32_t r = decodeRune(in, p);
    return r == '_' || isLetterOrDigit(r) ? p - pos : 0;
  }
  // Names hold no line feeds, so the line stays.
  void skipNameChars() {
    for (;;) {
      while (pos < in.size() && isAsciiNameChar(in[pos])) ++pos;
      size_t n = pos < in.size() && static_cast<unsigned char>(in[pos]) >= 0x80 ? nameCharAt() : 0;
      if (n == 0) return;
      pos += n;
    }
  }
  bool atEnd() const { return pos >= in.size(); }

  // Lexes text up to the next "{{", trimming before "{{- ".
  void lexText() {
    size_t d = in.find("{{", pos);
    if (d == std::string_view::npos) {
      advanceTo(in.size());
      if (pos > start) emit(Tok::Text);
      return;
    }
    size_t textEnd = d;
    // The dash counts as a trim marker only with whitespace after it, so "{{-3}}" still holds the
    // number -3.
    bool trim = d + 3 <= in.size() && in[d + 2] == '-' && d + 3 < in.size() && isSpace(in[d + 3]);
    if (trim)
      while (textEnd > start && isSpace(in[textEnd - 1])) --textEnd;
    advanceTo(textEnd);
    if (textEnd > start) emit(Tok::Text);
    // The trimmed whitespace is passed over rather than jumped, so that its line feeds are
    // counted, and then dropped.
    advanceTo(d);
    ignore();
    lexLeftDelim(trim);
  }

  // The trimming form needs whitespace before the dash and is four bytes long, " -}}", against two
  // for the plain one. Callers use trim to pick how far to advance.
  bool atRightDelim(bool& trim) {
    if (peekc() == ' ' || peekc() == '\t' || peekc() == '\r' || peekc() == '\n') {
      if (peekc(1) == '-' && peekc(2) == '}' && peekc(3) == '}') {
        trim = true;
        return true;
      }
    }
    trim = false;
    return peekc() == '}' && peekc(1) == '}';
  }

  void lexLeftDelim(bool trim) {
    advanceTo(pos + 2);
    bool comment = false;
    // Looks past a "- " marker for the comment opening, before the delimiter is emitted.
    size_t after = pos + (trim ? 2 : 0);
    if (in.substr(after, 2) == "/*") comment = true;
    emit(Tok::LeftDelim);
    if (trim) {
      advanceTo(pos + 2);
      ignore();
    }
    if (comment) {
      lexComment();
      return;
    }
    lexInsideAction();
  }

  void lexComment() {
    advanceTo(pos + 2);
    size_t e = in.find("*/", pos);
    if (e == std::string_view::npos) {
      error("unclosed comment");
      return;
    }
    advanceTo(e + 2);
    emit(Tok::Comment);
    bool trim = false;
    // Nothing but the closing delimiter may follow a comment, so an action can't hold both a
    // comment and code.
    if (!atRightDelim(trim)) {
      error("comment ends before closing delimiter");
      return;
    }
    advanceTo(pos + (trim ? 4 : 2));
    emit(Tok::RightDelim);
    if (trim) trimAfter();
  }

  void trimAfter() {
    while (!atEnd() && isSpace(peekc())) advanceTo(pos + 1);
    ignore();
  }

  void lexInsideAction() {
    for (;;) {
      // The helpers report problems only through failed, so it is tested on each round.
      if (failed) return;
      bool trim = false;
      // This test comes before the whitespace branch, since a trimming delimiter starts with a
      // space. It also means the space run below always takes at least one byte.
      if (atRightDelim(trim)) {
        if (parenDepth > 0) {
          error("unclosed left paren");
          return;
        }
        advanceTo(pos + (trim ? 4 : 2));
        emit(Tok::RightDelim);
        if (trim) trimAfter();
        return;
      }
      if (atEnd()) {
        error("unclosed action");
        return;
      }
      char c = peekc();
      if (isSpace(c)) {
        size_t p = pos;
        while (p < in.size() && isSpace(in[p])) {
          // stop before a " -}}" so that the marker is recognised
          if (p + 3 < in.size() && in[p + 1] == '-' && in[p + 2] == '}' && in[p + 3] == '}') break;
          ++p;
        }
        advanceTo(p);
        emit(Tok::Space);
        continue;
      }
      // The character is consumed before the switch. Branches that need it again step back by one,
      // which is fine for the line count because line feeds were handled as whitespace.
      advanceTo(pos + 1);
      switch (c) {
        case '=':
          emit(Tok::Assign);
          continue;
        case ':':
          if (peekc() != '=') {
            error("expected :=");
            return;
          }
          advanceTo(pos + 1);
          emit(Tok::Declare);
          continue;
        case '|':
          emit(Tok::Pipe);
          continue;
        case '"':
          lexQuote();
          continue;
        case '`':
          lexRawQuote();
          continue;
        case '$':
          lexVariable();
          continue;
        case '\'':
          lexChar();
          continue;
        case '.':
          // A dot before a digit starts a number such as .5, not a field.
          if (atEnd() || isDigit(peekc())) {
            advanceTo(pos - 1);
            lexNumber();
            continue;
          }
          lexField();
          continue;
        case '(':
          ++parenDepth;
          emit(Tok::LeftParen);
          continue;
        case ')':
          emit(Tok::RightParen);
          --parenDepth;
          if (parenDepth < 0) {
            error("unexpected right paren U+0029 ')'");
            return;
          }
          continue;
        default:
          break;
      }
      if (c == '+' || c == '-' || isDigit(c)) {
        advanceTo(pos - 1);
        lexNumber();
        continue;
      }
      advanceTo(pos - 1);
      if (nameCharAt() > 0) {
        lexIdentifier();
        continue;
      }
      // Other printable ASCII, such as a comma, becomes a Char token and is left to the parser to
      // accept or refuse.
      if (c >= 0x20 && c < 0x7f) {
        advanceTo(pos + 1);
        emit(Tok::Char);
        continue;
      }
      error("unrecognized character in action: " + describeRune(peekRune()));
      return;
    }
  }

  void lexIdentifier() {
    skipNameChars();
    // Tested before the keyword lookup, so a name running into a quote, as in if"x", is an error
    // and not a keyword. The whole word is compared, so "ending" is an identifier.
    if (!atTerminator()) {
      error("bad character " + describeRune(peekRune()));
      return;
    }
    std::string_view w = in.substr(start, pos - start);
    static const struct {
      std::string_view w;
      Tok t;
    } keywords[] = {{"block", Tok::Block},       {"break", Tok::Break}, {"continue", Tok::Continue},
                    {"define", Tok::Define},     {"else", Tok::Else},   {"end", Tok::End},
                    {"if", Tok::If},             {"range", Tok::Range}, {"nil", Tok::Nil},
                    {"template", Tok::Template}, {"with", Tok::With}};
    for (auto& k : keywords)
      if (k.w == w) {
        emit(k.t);
        return;
      }
    if (w == "true" || w == "false") {
      emit(Tok::Bool);
      return;
    }
    emit(Tok::Identifier);
  }

  // Tells whether a word may end here. A colon may follow, so "$x:=1" lexes, but an equals sign
  // may not: "$x=1" fails with a bad character and needs a space before the sign.
  bool atTerminator() {
    char c = peekc();
    if (atEnd() || isSpace(c)) return true;
    switch (c) {
      case '.': case ',': case '|': case ':': case ')': case '(':
        return true;
      default:
        break;
    }
    return c == '}' && peekc(1) == '}';
  }

  // The dot is already consumed and belongs to the token. A second dot ends the field, so ".A.B"
  // gives two Field tokens.
  void lexField() {
    if (atTerminator()) {
      emit(Tok::Dot);
      return;
    }
    skipNameChars();
    if (!atTerminator()) {
      error("bad character " + describeRune(peekRune()));
      return;
    }
    emit(Tok::Field);
  }

  // A lone "$" is a valid variable, as no name character is required.
  void lexVariable() {
    skipNameChars();
    if (!atTerminator()) {
      error("bad character " + describeRune(peekRune()));
      return;
    }
    emit(Tok::Variable);
  }

  void lexQuote() {
    for (;;) {
      if (atEnd() || peekc() == '\n') {
        error("unterminated quoted string");
        return;
      }
      char c = peekc();
      advanceTo(pos + 1);
      // The byte after a backslash is skipped unseen, so an escaped quote doesn't end the string.
      // Whether the escape is valid isn't checked here.
      if (c == '\\') {
        if (atEnd() || peekc() == '\n') {
          error("unterminated quoted string");
          return;
        }
        advanceTo(pos + 1);
      } else if (c == '"') {
        break;
      }
    }
    emit(Tok::String);
  }

  void lexRawQuote() {
    // Raw strings may span lines and have no escapes, so the next backquote ends them.
    size_t e = in.find('`', pos);
    if (e == std::string_view::npos) {
      error("unterminated raw quoted string");
      return;
    }
    advanceTo(e + 1);
    emit(Tok::RawString);
  }

  // Only the closing quote is looked for; how many characters lie between the quotes is not
  // checked here.
  void lexChar() {
    for (;;) {
      if (atEnd() || peekc() == '\n') {
        error("unterminated character constant");
        return;
      }
      char c = peekc();
      advanceTo(pos + 1);
      if (c == '\\') {
        if (atEnd() || peekc() == '\n') {
          error("unterminated character constant");
          return;
        }
        advanceTo(pos + 1);
      } else if (c == '\'') {
        break;
      }
    }
    emit(Tok::CharConstant);
  }

  // Scans one number (without emitting); false if a letter or digit
  // follows it.
  bool scanNumber() {
    if (peekc() == '+' || peekc() == '-') advanceTo(pos + 1);
    std::string_view digits = "0123456789_";
    bool decimal = true, hex = false;
    if (peekc() == '0') {
      advanceTo(pos + 1);
      char b = peekc();
      if (b == 'x' || b == 'X') {
        advanceTo(pos + 1);
        digits = "0123456789abcdefABCDEF_";
        decimal = false;
        hex = true;
      } else if (b == 'o' || b == 'O') {
        advanceTo(pos + 1);
        digits = "01234567_";
        decimal = false;
      } else if (b == 'b' || b == 'B') {
        advanceTo(pos + 1);
        digits = "01_";
        decimal = false;
      }
    }
    auto run = [&](std::string_view set) {
      while (!atEnd() && set.find(peekc()) != std::string_view::npos) advanceTo(pos + 1);
    };
    run(digits);
    if (peekc() == '.') {
      advanceTo(pos + 1);
      run(digits);
    }
    // In hex the letter e is a digit, so the exponent is marked by p there.
    if ((decimal && (peekc() == 'e' || peekc() == 'E')) || (hex && (peekc() == 'p' || peekc() == 'P'))) {
      advanceTo(pos + 1);
      if (peekc() == '+' || peekc() == '-') advanceTo(pos + 1);
      run("0123456789_");
    }
    if (peekc() == 'i') advanceTo(pos + 1);
    // Takes in the offending character so that the message shows it: "12ab" is reported as "12a".
    if (size_t n = nameCharAt()) {
      advanceTo(pos + n);
      return false;
    }
    return true;
  }

  // For "1+2i" the first scan stops at the plus and the second takes "+2i". "1+2" is refused
  // because it doesn't end in i.
  void lexNumber() {
    bool ok = scanNumber();
    if (ok && (peekc() == '+' || peekc() == '-')) {
      // a complex constant such as 1+2i: no spaces, ends in 'i'
      ok = scanNumber() && pos > 0 && in[pos - 1] == 'i';
      if (!ok) {
        error("bad number syntax: \"" + std::string(in.substr(start, pos - start)) + "\"");
        return;
      }
      emit(Tok::Complex);
      return;
    }
    if (!ok) {
      error("bad number syntax: \"" + std::string(in.substr(start, pos - start)) + "\"");
      return;
    }
    emit(in[pos - 1] == 'i' ? Tok::Complex : Tok::Number);
  }

  // Lexes the next text run and the action after it; true once the text
  // is done (Eof or Error emitted).
  bool step() {
    // When the text runs out within this step, Eof follows at once, so a step always adds a token.
    if (!failed && !atEnd()) {
      lexText();
      if (!failed && !atEnd()) return false;
    }
    if (!failed) {
      ignore();
      emit(Tok::Eof);
    }
    return true;
  }
};

// The text is only viewed, so the caller must keep it alive while tokens are being lexed. The
// lexer's pointer back to the stream stays right because a stream can't be copied or moved.
TokenStream::TokenStream(std::string_view text) : lexer_(std::make_unique<Lexer>()) {
  lexer_->in = text;
  lexer_->out = this;
}

// Defined here because destroying the unique_ptr needs the complete Lexer type.
TokenStream::~TokenStream() = default;

void TokenStream::lexMore() { done_ = lexer_->step(); }

// Runs when count_ is a multiple of kChunk, so the token goes in slot 0. Fresh chunks are
// uninitialised, and only slots below count_ may be read.
void TokenStream::pushToNewChunk(const Token& t) {
  if (spare_.empty()) {
    chunks_.push_back(std::make_unique_for_overwrite<Token[]>(kChunk));
  } else {
    chunks_.push_back(std::move(spare_.back()));
    spare_.pop_back();
  }
  chunks_.back()[0] = t;
  ++count_;
}

void TokenStream::release(size_t k) {
  size_t keep = k / kChunk;  // the chunk holding token k stays
  // at() falls back on the last token and push() writes into the last chunk, so that chunk can't
  // go. With 700 tokens, release(600) keeps chunk 2 and frees chunks 0 and 1.
  if (count_ > 0) keep = std::min(keep, (count_ - 1) / kChunk);  // and the last token's
  size_t drop = keep > firstChunk_ ? keep - firstChunk_ : 0;
  if (drop == 0) return;
  // Only the owning pointers move, so references to tokens in the remaining chunks stay valid.
  for (size_t j = 0; j < drop; ++j) spare_.push_back(std::move(chunks_[j]));
  chunks_.erase(chunks_.begin(), chunks_.begin() + std::ptrdiff_t(drop));
  firstChunk_ += drop;
}

// Uses a lexer without a stream, which works because scanNumber neither emits nor reports errors.
// A leading sign belongs to the first number, so "-1+2i" gives 2.
size_t complexSplit(std::string_view constant) {
  Lexer l;  // scanning emits nothing
  l.in = constant;
  l.scanNumber();
  return l.pos < constant.size() && (constant[l.pos] == '+' || constant[l.pos] == '-') ? l.pos : 0;
}

// Keywords, nil and the dot read as <end>, other tokens as quoted text. The cut to ten bytes comes
// before escaping, so added backslashes don't count towards it.
std::string describe(const Token& t, std::string_view text, std::string_view error) {
  switch (t.type) {
    case Tok::Eof:
      return "EOF";
    case Tok::Error:
      return std::string(error);
    case Tok::Block: case Tok::Break: case Tok::Continue: case Tok::Define: case Tok::Else:
    case Tok::End: case Tok::If: case Tok::Range: case Tok::Template: case Tok::With: case Tok::Nil:
    case Tok::Dot:
    {
      std::string r = "<";
      r += text.substr(size_t(t.pos), t.len);
      r += '>';
      return r;
    }
    default:
      break;
  }
  std::string s;
  std::string_view v = text.substr(size_t(t.pos), t.len);
  bool cut = v.size() > 10;
  if (cut) v = v.substr(0, 10);  // Go's %.10q...
  s += '"';
  for (char c : v) {
    if (c == '"' || c == '\\') s += '\\';
    if (c == '\n') {
      s += "\\n";
      continue;
    }
    s += c;
  }
  s += '"';
  if (cut) s += "...";
  return s;
}

}  // namespace quorvane::tmpl
