// Stream: the buffered binary stream every console-agent byte passes
// through, with the one wire coding of both programs.
//
// Writes gather in a 1024-byte buffer and leave when a message ends (endl)
// or the buffer fills. A flush writes the buffered block once to every
// member of the stream's destination set, which at first holds the stream
// itself; the console empties the set of its broadcast streams and fills it
// with agent connections, so one message reaches many agents.
//
// Reads are unbuffered and take exactly the bytes of their value. A peer
// that ends, fails, or sends a malformed value (a length or count out of
// bounds, a string without its NUL, a message not ended by byte 10) makes
// the reader throw BrokenConnection: the stream is out of step and is not
// used further.
//
// Wire coding, most significant byte first on every host: char 1 byte; int
// 4 bytes two's complement; string an int n (characters + 1) then the
// characters and a NUL; end of message the byte 10.
#pragma once

#include <set>
#include <string>

#include "header.h"
#include "message.h"

/// The type of endl, the end-of-message marker.
typedef void (*EndOfLine)();
/// Written to a stream it ends a message; read from one it checks the end.
void endl();

class Stream : public std::set<Stream*> {
public:
  int in;
  int out;
  char* buffer;
  char* cursor;

  Stream(int _in, int _out);
  ~Stream();
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;

  /// Replaces both descriptors; the buffer and the destination set stay.
  void Redirect(int _in, int _out);
  /// Closes in and out (once when they are the same) and forgets them.
  void Close();
  int FdToRead() const { return in; }
  int FdToWrite() const { return out; }

  Stream& operator>>(char& value);
  Stream& operator>>(int& value);
  Stream& operator>>(std::string& value);
  /// Reads a string into storage of BUFFER_SIZE bytes; a longer text is
  /// read whole and cut to BUFFER_SIZE - 1 characters.
  Stream& operator>>(char* value);
  Stream& operator>>(EndOfLine);

  Stream& operator<<(char value);
  Stream& operator<<(int value);
  Stream& operator<<(const char* value);
  Stream& operator<<(const std::string& value);
  Stream& operator<<(EndOfLine);
  // Nothing wider than an int travels: cast explicitly.
  Stream& operator<<(bool) = delete;
  Stream& operator<<(long) = delete;
  Stream& operator<<(unsigned long) = delete;
  Stream& operator<<(long long) = delete;
  Stream& operator<<(unsigned long long) = delete;
  Stream& operator<<(double) = delete;

  /// Writes the buffered bytes to every member of the destination set, in
  /// the set's order, and empties the buffer.
  Stream& Flush();
  /// Fills `len` bytes from `in`.
  void Read(void* message, int len);
  /// Writes `len` bytes to `out`.
  void Write(const void* message, int len);
  /// Flushes when `size` more bytes would reach the end of the buffer.
  void CheckBuffer(int size);

  /// Reads an int count that must lie in [0, limit].
  int ReadCount(int limit);
  /// Reads a string into `storage` of `size` bytes, cutting a longer text.
  void ReadString(char* storage, int size);

private:
  void WriteBytes(const char* data, int len);
  int ReadLength();
};

/// An Error travels as its text (a string), then its errno (an int).
Stream& operator<<(Stream& stream, const Error& error);
Stream& operator>>(Stream& stream, Error& error);
