/*
 * Holds the shared result and text of checked system calls, and the formatter that builds the
 * text. syscall_failed empties _syscall, appends the pieces with <<, and throws the finished text.
 * Each << goes through Append, which keeps the cursor on the closing NUL.
 */
#include "syscall.h"

#include <cassert>
#include <cstdarg>
#include <cstdio>

// Each text starts with a comma because it follows the result directly, as in "=-1, expected rc
// !=-1".
const char* const EXPECT_RC_NOT_MINUS_1 = ", expected rc !=-1";
const char* const EXPECT_RC_NOT_MINUS_1_OR_EINTR = ", expected rc !=-1 || errno==EINTR";
const char* const EXPECT_RC_NOT_MINUS_1_OR_REFUSED = ", expected rc !=-1 || errno==ECONNREFUSED";
const char* const EXPECT_RC_NOT_NULL = ", expected rc != NULL";
const char* const EXPECT_RC_NOT_MINUS_1_SPACED = ", expected rc != -1";
const char* const EXPECT_RC_ZERO = ", expected rc ==0";

int _syscall_rc = 0;
AsciiBuffer _syscall;

AsciiBuffer::AsciiBuffer() : buffer(new char[BUFFER_SIZE]), cursor(buffer)
{
  *cursor = '\0';
}

AsciiBuffer::~AsciiBuffer()
{
  delete[] buffer;
}

void AsciiBuffer::Flush()
{
  cursor = buffer;
  *cursor = '\0';
}

void AsciiBuffer::Append(const char* format, ...)
{
  // The room is at least 1, since the cursor never passes the last byte. With 5 bytes left, an
  // 8-character text keeps 4 characters and the cursor stops on the NUL.
  const size_t room = static_cast<size_t>(buffer + BUFFER_SIZE - cursor);
  va_list args;
  va_start(args, format);
  const int n = vsnprintf(cursor, room, format, args);
  va_end(args);
  if (n < 0)
    return;
  // A cut text ends at the last byte before the buffer's end.
  cursor += static_cast<size_t>(n) < room ? static_cast<size_t>(n) : room - 1;
}

AsciiBuffer& AsciiBuffer::operator<<(int value)
{
  Append("%d", value);
  return *this;
}

AsciiBuffer& AsciiBuffer::operator<<(unsigned int value)
{
  Append("%d", static_cast<int>(value));
  return *this;
}

AsciiBuffer& AsciiBuffer::operator<<(const void* value)
{
  if (value == nullptr)
    Append("0");
  else
    Append("%p", value);
  return *this;
}

AsciiBuffer& AsciiBuffer::operator<<(const char* value)
{
  assert(value);
  Append("%s", value);
  return *this;
}

AsciiBuffer& AsciiBuffer::operator<<(char value)
{
  Append("%c", value);
  return *this;
}

AsciiBuffer& AsciiBuffer::operator<<(const std::string& value)
{
  Append("%s", value.c_str());
  return *this;
}
