/*
 * Walks a command line by moving pointers into it: Next sets begin and end around one token and
 * keeps the former start in prev, from which Retract steps back, and a thrown copy carries the
 * same pointers to its handler.
 */
#include "token.h"

#include <cassert>
#include <cctype>
#include <climits>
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

void Token::Retract()
{
  // The following Next scans from end, so it delivers the token given back once more.
  end = begin;
  begin = prev;
}

bool Token::operator==(const char* name) const
{
  const size_t length = static_cast<size_t>(end - begin);
  return strlen(name) >= length && strncmp(begin, name, length) == 0;
}

bool Token::operator==(char c) const
{
  return *begin == c;
}

Token::operator int() const
{
  int value = 0;
  for (const char* p = begin; p < end && isdigit(static_cast<unsigned char>(*p)); ++p) {
    const int digit = *p - '0';
    // Tested before multiplying, so value cannot overflow: at 214748364 a digit 7 still fits,
    // while 8 returns INT_MAX.
    if (value > (INT_MAX - digit) / 10)
      return INT_MAX;
    value = value * 10 + digit;
  }
  return value;
}

Token::operator std::string() const
{
  return std::string(begin, end);
}

void Token::Throw(int code)
{
  error = get_message(code);
  throw *this;
}

void Token::ThrowPrev(int code)
{
  Retract();
  Throw(code);
}
