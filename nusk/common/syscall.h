// Checked system calls: the text that describes a failed call, and the
// message 200 that carries it.
//
// A failed call is described as its name, its arguments in order, its
// result and the condition it was expected to meet, for example
// "listen(5, 8192)=-1, expected rc !=-1". Integers are decimal, pointers
// hexadecimal (a null pointer is "0"), names and strings as they are.
#pragma once

#include <cerrno>
#include <string>

#include "header.h"
#include "message.h"

/// A text of at most BUFFER_SIZE - 1 characters, built by appending; text
/// beyond that is cut.
class AsciiBuffer {
public:
  char* buffer;
  char* cursor;

  AsciiBuffer();
  ~AsciiBuffer();
  AsciiBuffer(const AsciiBuffer&) = delete;
  AsciiBuffer& operator=(const AsciiBuffer&) = delete;

  AsciiBuffer& operator<<(int value);
  AsciiBuffer& operator<<(unsigned int value);
  AsciiBuffer& operator<<(const void* value);
  AsciiBuffer& operator<<(const char* value);
  AsciiBuffer& operator<<(char value);
  AsciiBuffer& operator<<(const std::string& value);

  const char* GetBuffer() const { return buffer; }
  void Flush();

private:
  void Append(const char* format, ...) __attribute__((format(printf, 2, 3)));
};

/// The result of the last checked system call.
extern int _syscall_rc;
/// The description of the last failed system call.
extern AsciiBuffer _syscall;

// The expectation texts, exactly as the messages show them.
extern const char* const EXPECT_RC_NOT_MINUS_1;          // ", expected rc !=-1"
extern const char* const EXPECT_RC_NOT_MINUS_1_OR_EINTR; // ", expected rc !=-1 || errno==EINTR"
extern const char* const EXPECT_RC_NOT_MINUS_1_OR_REFUSED; // ", expected rc !=-1 || errno==ECONNREFUSED"
extern const char* const EXPECT_RC_NOT_NULL;             // ", expected rc != NULL"
extern const char* const EXPECT_RC_NOT_MINUS_1_SPACED;   // ", expected rc != -1"
extern const char* const EXPECT_RC_ZERO;                 // ", expected rc ==0"

/// Rebuilds _syscall as name(args...)=rc expectation and throws message 200
/// with it. errno is kept as the failed call left it.
template <typename Result, typename... Args>
[[noreturn]] void syscall_failed(const char* name, Result rc, const char* expectation,
                                 const Args&... args)
{
  const int saved_errno = errno;
  _syscall.Flush();
  _syscall << name << '(';
  bool first = true;
  ((_syscall << (first ? "" : ", ") << args, first = false), ...);
  _syscall << ")=" << rc << expectation;
  errno = saved_errno;
  throw Error(200, _syscall.GetBuffer());
}
