// Token: the tokenizer of console command lines, and the exception that a
// mistyped console command throws. The command loop reports a thrown token
// with message 800: its error text and the rest of the line from the token.
#pragma once

enum TokenType { END = 0, IDENTIFIER = 1, NUMBER = 2, SYMBOL = 3 };

class Token {
public:
  TokenType type;
  char* prev;
  char* begin;
  char* end;
  const char* error;

  /// Starts before the first token of `line`, which the caller owns.
  explicit Token(char* line);

  /// Moves to the next token: an identifier (a letter or '_', then letters,
  /// digits and '_'), a number (digits), a symbol (any other character) or
  /// the end of the line.
  TokenType Next();
  /// The rest of the line from the current token.
  char* Cursor() const { return begin; }
  const char* Error() const { return error; }
  /// The current token's text is a prefix of `name`.
  bool operator==(const char* name) const;
  /// Sets the error text to message `code` and throws a copy of the token.
  [[noreturn]] void Throw(int code);
};
