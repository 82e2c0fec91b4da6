// Splits template text into tokens: text runs, delimiters and the words of
// actions. Trim markers are applied here, so text tokens come out trimmed.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace quorvane::tmpl {

enum class Tok : uint8_t {
  Error, Eof, Text, LeftDelim, RightDelim, Space, Identifier, Field, Variable, Dot, Bool, Nil,
  Number, Char, CharConstant, Complex, String, RawString, Pipe, LeftParen, RightParen, Assign,
  Declare, Comment,
  // keywords
  Block, Break, Continue, Define, Else, End, If, Range, Template, With,
};

// A token is a slice of the template text; a template has one for every
// word and space of its actions, so it is kept small.
struct Token {
  Tok type;
  int32_t pos;
  int32_t line;
  uint32_t len;
};

struct Lexer;

// The tokens of a template text, lexed as the parser asks for them, a text
// run and the action after it at a time. Tokens are numbered from the start
// of the text; those the parser is done with are released and their room
// reused, so a template of any size needs room for about one action's tokens.
class TokenStream {
 public:
  explicit TokenStream(std::string_view text);
  ~TokenStream();
  TokenStream(const TokenStream&) = delete;
  TokenStream& operator=(const TokenStream&) = delete;

  // Token k; past the end, the last one (Eof, or Error after a problem).
  // The reference stays valid until the token is released.
  const Token& at(size_t k) {
    while (k >= count_ && !done_) lexMore();
    if (k >= count_) k = count_ - 1;
    return chunks_[k / kChunk - firstChunk_][k % kChunk];
  }

  // Tokens before k will not be asked for again.
  void release(size_t k);

  // The problem the Error token stands for, e.g. "unclosed action".
  const std::string& error() const { return error_; }

 private:
  friend struct Lexer;
  static constexpr size_t kChunk = 256;

  void lexMore();
  void push(const Token& t) {
    if (count_ % kChunk == 0) return pushToNewChunk(t);
    chunks_.back()[count_ % kChunk] = t;
    ++count_;
  }
  void pushToNewChunk(const Token& t);

  std::unique_ptr<Lexer> lexer_;
  // chunks_[j] holds the tokens from (firstChunk_ + j) * kChunk on.
  std::vector<std::unique_ptr<Token[]>> chunks_;
  std::vector<std::unique_ptr<Token[]>> spare_;
  size_t firstChunk_ = 0;
  size_t count_ = 0;
  bool done_ = false;
  std::string error_;
};

// The offset in a complex constant of its imaginary part's sign ("1+2i" ->
// 1), 0 for a lone imaginary constant ("2i").
size_t complexSplit(std::string_view constant);

// How a token of `text` reads in "unexpected X in Y" messages; `error` is the
// problem of an Error token.
std::string describe(const Token& t, std::string_view text, std::string_view error);

}  // namespace quorvane::tmpl
