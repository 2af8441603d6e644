#include "stream.h"

#include <cassert>
#include <cerrno>
#include <cstring>
#include <unistd.h>
#include <vector>

#include "tools.h"

void endl() {}

Stream::Stream(int _in, int _out) : in(_in), out(_out), buffer(new char[BUFFER_SIZE]), cursor(buffer)
{
  buffer[0] = 0;
  insert(this);
}

Stream::~Stream()
{
  delete[] buffer;
}

void Stream::Redirect(int _in, int _out)
{
  in = _in;
  out = _out;
}

void Stream::Close()
{
  if (in >= 0)
    close(in);
  if (out >= 0 && out != in)
    close(out);
  in = -1;
  out = -1;
}

// ---- Reading ----

void Stream::Read(void* message, int len)
{
  char* p = static_cast<char*>(message);
  while (len > 0) {
    const ssize_t n = read(in, p, static_cast<size_t>(len));
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0)
      throw BrokenConnection();
    p += n;
    len -= static_cast<int>(n);
  }
}

Stream& Stream::operator>>(char& value)
{
  Read(&value, 1);
  return *this;
}

Stream& Stream::operator>>(int& value)
{
  Read(&value, 4);
  if (small_endian())
    flip_bytes(value);
  return *this;
}

int Stream::ReadCount(int limit)
{
  int count;
  *this >> count;
  if (count < 0 || count > limit) {
    info(2, "Received a count of %d where at most %d is allowed.\n", count, limit);
    throw BrokenConnection();
  }
  return count;
}

// The length field of a string: the characters and the NUL, so never 0.
int Stream::ReadLength()
{
  int n;
  *this >> n;
  if (n <= 0 || n > MAX_STRING_LENGTH) {
    info(2, "Received a string length of %d.\n", n);
    throw BrokenConnection();
  }
  return n;
}

Stream& Stream::operator>>(std::string& value)
{
  const int n = ReadLength();
  std::vector<char> bytes(static_cast<size_t>(n));
  Read(bytes.data(), n);
  if (bytes.back() != '\0') {
    info(2, "Received a string without its NUL.\n");
    throw BrokenConnection();
  }
  value.assign(bytes.data()); // up to the first NUL
  return *this;
}

void Stream::ReadString(char* storage, int size)
{
  assert(size > 0);
  const int n = ReadLength();
  const int kept = n < size ? n : size;
  Read(storage, kept);
  char last = storage[kept - 1];
  // A text longer than the storage is read to its end and cut.
  char rest[256];
  for (int left = n - kept; left > 0;) {
    const int k = left < static_cast<int>(sizeof rest) ? left : static_cast<int>(sizeof rest);
    Read(rest, k);
    last = rest[k - 1];
    left -= k;
  }
  if (last != '\0') {
    info(2, "Received a string without its NUL.\n");
    throw BrokenConnection();
  }
  storage[kept - 1] = '\0';
}

Stream& Stream::operator>>(char* value)
{
  ReadString(value, BUFFER_SIZE);
  return *this;
}

Stream& Stream::operator>>(EndOfLine)
{
  char end;
  *this >> end;
  if (end != END_OF_LINE) {
    info(2, "Received byte %d where a message should end.\n", end);
    throw BrokenConnection();
  }
  return *this;
}

// ---- Writing ----

void Stream::Write(const void* message, int len)
{
  const char* p = static_cast<const char*>(message);
  while (len > 0) {
    const ssize_t n = write(out, p, static_cast<size_t>(len));
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0)
      throw BrokenConnection();
    p += n;
    len -= static_cast<int>(n);
  }
}

Stream& Stream::Flush()
{
  const int len = static_cast<int>(cursor - buffer);
  // The buffer is emptied even when a member fails, so that nothing already
  // delivered to the members before it is sent to them twice.
  cursor = buffer;
  for (Stream* member : *this)
    member->Write(buffer, len);
  return *this;
}

void Stream::CheckBuffer(int size)
{
  if (cursor + size >= buffer + BUFFER_SIZE)
    Flush();
}

// Copies a block that may be larger than the room left, flushing whenever
// the buffer is full (it never holds BUFFER_SIZE bytes).
void Stream::WriteBytes(const char* data, int len)
{
  while (len > 0) {
    const int room = static_cast<int>(buffer + BUFFER_SIZE - 1 - cursor);
    if (room == 0) {
      Flush();
      continue;
    }
    const int k = len < room ? len : room;
    memcpy(cursor, data, static_cast<size_t>(k));
    cursor += k;
    data += k;
    len -= k;
  }
}

Stream& Stream::operator<<(char value)
{
  CheckBuffer(1);
  *cursor++ = value;
  return *this;
}

Stream& Stream::operator<<(int value)
{
  CheckBuffer(4);
  if (small_endian())
    flip_bytes(value);
  memcpy(cursor, &value, 4);
  cursor += 4;
  return *this;
}

Stream& Stream::operator<<(const char* value)
{
  assert(value);
  const size_t length = strlen(value);
  assert(length < static_cast<size_t>(INT32_MAX));
  const int n = static_cast<int>(length) + 1;
  *this << n;
  CheckBuffer(n);
  WriteBytes(value, n);
  return *this;
}

Stream& Stream::operator<<(const std::string& value)
{
  // The whole string goes out, an embedded NUL included; the reader cuts it
  // there.
  assert(value.size() < static_cast<size_t>(INT32_MAX));
  const int n = static_cast<int>(value.size()) + 1;
  *this << n;
  CheckBuffer(n);
  WriteBytes(value.c_str(), n);
  return *this;
}

Stream& Stream::operator<<(EndOfLine)
{
  *this << END_OF_LINE;
  return Flush();
}

// ---- Error ----

Stream& operator<<(Stream& stream, const Error& error)
{
  return stream << static_cast<const char*>(error.message) << error.errorNo;
}

Stream& operator>>(Stream& stream, Error& error)
{
  return stream >> error.message >> error.errorNo;
}
