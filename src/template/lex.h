// Splits template text into tokens: text runs, delimiters and the words of
// actions. Trim markers are applied here, so text tokens come out trimmed.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace quorvane::tmpl {

enum class Tok {
  Error, Eof, Text, LeftDelim, RightDelim, Space, Identifier, Field, Variable, Dot, Bool, Nil,
  Number, Char, CharConstant, Complex, String, RawString, Pipe, LeftParen, RightParen, Assign,
  Declare, Comment,
  // keywords
  Block, Break, Continue, Define, Else, End, If, Range, Template, With,
};

struct Token {
  Tok type;
  int pos;
  int line;
  std::string_view val;  // points into the template text, or is the error message
  std::string error;     // set for Tok::Error
  // Complex: the offset in `val` of the imaginary part's sign ("1+2i" -> 1),
  // 0 for a lone imaginary constant ("2i").
  int split = 0;
};

// Lexes all of `text`. The list ends with Eof, or with an Error token
// carrying the problem (e.g. "unclosed action").
std::vector<Token> lex(std::string_view text);

// How a token reads in "unexpected X in Y" messages.
std::string describe(const Token& t);

}  // namespace quorvane::tmpl
