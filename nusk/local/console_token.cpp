/*
 * Walks a line in place: begin and end delimit the current token inside the caller's buffer, so
 * the buffer must outlive the token and its thrown copies.
 */
#include "console_token.h"

#include <cassert>
#include <cctype>
#include <cstring>

#include "message.h"

Token::Token(char* line) : type(END), prev(line), begin(line), end(line), error("")
{
  assert(line && "line");
}

TokenType Token::Next()
{
  while (isspace(static_cast<unsigned char>(*end)))
    ++end;
  prev = begin;
  begin = end;
  const unsigned char c = static_cast<unsigned char>(*end);
  if (c == '\0') {
    type = END;
  } else if (isalpha(c) || c == '_') {
    type = IDENTIFIER;
    while (isalnum(static_cast<unsigned char>(*end)) || *end == '_')
      ++end;
  } else if (isdigit(c)) {
    type = NUMBER;
    while (isdigit(static_cast<unsigned char>(*end)))
      ++end;
  } else {
    type = SYMBOL;
    ++end;
  }
  return type;
}

bool Token::operator==(const char* name) const
{
  // For the token "qu" the length is 2, so "quit" matches; at the end of the line it is 0 and
  // every name does.
  const size_t length = static_cast<size_t>(end - begin);
  return strlen(name) >= length && strncmp(begin, name, length) == 0;
}

void Token::Throw(int code)
{
  error = get_message(code);
  throw *this;
}
