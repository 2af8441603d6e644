// Token: the tokenizer of console command lines, and the exception that a
// mistyped console command throws. The command loop reports a thrown token
// with message 800: its error text and the rest of the line from the token.
//
// A token points into the line being parsed, which the caller owns; tokens
// are copied by value into each command and into the exception.
#pragma once

#include <string>

enum TokenType { END = 0, IDENTIFIER = 1, NUMBER = 2, SYMBOL = 3 };

class Token {
public:
  TokenType type;
  char* prev;
  char* begin;
  char* end;
  const char* error;

  /// Starts before the first token of `line`.
  explicit Token(char* line);

  /// Moves to the next token: an identifier (a letter or '_', then letters,
  /// digits and '_'), a number (digits), a symbol (any other character) or
  /// the end of the line, where it stays.
  TokenType Next();
  /// Steps back to the previous token; only one step back is possible.
  void Retract();
  /// The rest of the line from the current token.
  char* Cursor() const { return begin; }
  const char* Error() const { return error; }
  /// The current token's text is a prefix of `name` (case matters).
  bool operator==(const char* name) const;
  /// The current token's first character is `c`.
  bool operator==(char c) const;
  /// The decimal value of the token's digits; a value too large for an int
  /// gives the largest int.
  explicit operator int() const;
  /// The token's text.
  explicit operator std::string() const;
  /// Sets the error text to message `code` and throws a copy of the token.
  [[noreturn]] void Throw(int code);
  /// Retract, then Throw: the report starts at the previous token.
  [[noreturn]] void ThrowPrev(int code);
};
