// SSM framing. A message is written whole (one write call when the system
// takes it; a write cut short by a signal or a full socket is completed, so
// the stream never goes out of step) and read whole under pm_SSM_read_lock.
// A peer whose first 12 bytes are all printable, in a process where
// MP_CHILD is not set, is not speaking SSM (a shell or super-server printing
// an error on the connection): its text becomes an SSM_STDERR message.
// pm_SSM_read_buffered reads the same messages through a buffer per
// descriptor, so that one read of a busy connection serves many messages.
#include "pm_b2b.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "pm_b2b_types.h"
#include "x_drel_linux.h"

int32_t pm_SSM_read_lock = 0;

namespace {

class ReadLock {
public:
  ReadLock() { pm_spin_lock(&pm_SSM_read_lock, 5); }
  ~ReadLock() { pm_spin_unlock(&pm_SSM_read_lock); }
  ReadLock(const ReadLock&) = delete;
  ReadLock& operator=(const ReadLock&) = delete;
};

bool printable(unsigned char c) { return c >= 0x20 && c <= 0x7e; }

// The first 12 bytes of a peer that does not speak SSM.
bool plain_text(const unsigned char head[SSM_HEADER_SIZE])
{
  // A real header fails the byte test at once (its length field holds
  // small binary numbers); the environment is looked at only after it.
  for (int i = 0; i < SSM_HEADER_SIZE; ++i)
    if (!printable(head[i]))
      return false;
  return getenv("MP_CHILD") == nullptr;
}

// Waits until fd takes more bytes; used only after part of a message went
// out on a non-blocking descriptor.
bool wait_writable(int fd)
{
  pollfd p{fd, POLLOUT, 0};
  for (;;) {
    int r = poll(&p, 1, 60 * 1000);
    if (r > 0)
      return (p.revents & (POLLERR | POLLNVAL)) == 0;
    if (r == 0)
      return false;
    if (errno != EINTR)
      return false;
  }
}

} // namespace

void pm_SSM_header(unsigned char out[SSM_HEADER_SIZE], int length, int type, int source,
                   int destination)
{
  const int32_t total = static_cast<int32_t>(length) + SSM_HEADER_SIZE;
  const int16_t t = static_cast<int16_t>(type);
  const int16_t s = static_cast<int16_t>(source);
  const int16_t d = static_cast<int16_t>(destination);
  memcpy(out, &total, 4);
  memcpy(out + 4, &t, 2);
  memcpy(out + 6, &s, 2);
  memcpy(out + 8, &d, 2);
  out[10] = 0;
  out[11] = 0;
}

bool pm_SSM_unpack_header(const unsigned char head[SSM_HEADER_SIZE], int32_t* total, int* type,
                          int* source, int* destination)
{
  int16_t t, s, d;
  memcpy(total, head, 4);
  memcpy(&t, head + 4, 2);
  memcpy(&s, head + 6, 2);
  memcpy(&d, head + 8, 2);
  *type = t;
  *source = s;
  *destination = d;
  return *total >= SSM_HEADER_SIZE && *total - SSM_HEADER_SIZE <= SSM_MAX_PAYLOAD;
}

bool pm_tcp_cork(int fd, bool on)
{
  const int v = on ? 1 : 0;
  return setsockopt(fd, IPPROTO_TCP, TCP_CORK, &v, sizeof v) == 0;
}

namespace {

// The whole of buf written, the rest of a cut write completed: 0 or the
// errno value of the write that failed (EIO when the system gave none).
int write_whole(int fd, const unsigned char* buf, size_t total)
{
  size_t done = 0;
  while (done < total) {
    ssize_t w = write(fd, buf + done, total - done);
    if (w > 0) {
      done += static_cast<size_t>(w);
      continue;
    }
    if (w < 0 && errno == EINTR)
      continue;
    if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && done > 0 && wait_writable(fd))
      continue;
    return (w < 0 && errno != 0) ? errno : EIO;
  }
  return 0;
}

// Messages held back per descriptor while holding is on; a descriptor's
// messages go out once they reach HELD_MAX bytes.
constexpr size_t HELD_MAX = 64 * 1024;
bool holding = false;
std::vector<std::string> held; // by descriptor

} // namespace

int pm_SSM_write(int fd, const void* payload, int length, int type, int source, int destination)
{
  if (length < 0 || length > SSM_MAX_PAYLOAD)
    return EINVAL;
  if (holding && fd >= 0) {
    if (static_cast<size_t>(fd) >= held.size())
      held.resize(static_cast<size_t>(fd) + 1);
    std::string& h = held[static_cast<size_t>(fd)];
    unsigned char head[SSM_HEADER_SIZE];
    pm_SSM_header(head, length, type, source, destination);
    h.append(reinterpret_cast<const char*>(head), SSM_HEADER_SIZE);
    if (length > 0)
      h.append(static_cast<const char*>(payload), static_cast<size_t>(length));
    return h.size() >= HELD_MAX ? pm_SSM_flush(fd) : 0;
  }
  const size_t total = static_cast<size_t>(length) + SSM_HEADER_SIZE;
  auto* buf = static_cast<unsigned char*>(malloc(total));
  if (buf == nullptr)
    return 2;
  pm_SSM_header(buf, length, type, source, destination);
  if (length > 0)
    memcpy(buf + SSM_HEADER_SIZE, payload, static_cast<size_t>(length));
  const int result = write_whole(fd, buf, total);
  free(buf);
  return result;
}

void pm_SSM_hold(bool on) { holding = on; }

int pm_SSM_flush(int fd)
{
  if (fd < 0 || static_cast<size_t>(fd) >= held.size() || held[static_cast<size_t>(fd)].empty())
    return 0;
  std::string& h = held[static_cast<size_t>(fd)];
  const int result =
      write_whole(fd, reinterpret_cast<const unsigned char*>(h.data()), h.size());
  h.clear();
  return result;
}

int pm_recvSSM_buf(int fd, char* buffer, int n, int* count)
{
  *count = 0;
  if (n <= 0) {
    ssize_t r = read(fd, buffer, static_cast<size_t>(-static_cast<long>(n)));
    if (r < 0)
      return errno == EINTR ? 0 : 1;
    if (r == 0)
      return -1;
    *count = static_cast<int>(r);
    return 0;
  }
  int got = 0;
  while (got < n) {
    ssize_t r = read(fd, buffer + got, static_cast<size_t>(n - got));
    if (r < 0) {
      if (errno == EINTR)
        continue;
      *count = got;
      return 1;
    }
    if (r == 0) {
      *count = got;
      return -1;
    }
    got += static_cast<int>(r);
  }
  *count = got;
  return 0;
}

namespace {

long long monotonic_ms()
{
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// Waits until fd has bytes, up to the deadline (monotonic milliseconds;
// below 0: none, the read that follows blocks). 0 readable, 3 timed out, 1
// the wait failed.
int wait_readable(int fd, long long deadline)
{
  if (deadline < 0)
    return 0;
  for (;;) {
    const long long left = deadline - monotonic_ms();
    if (left <= 0)
      return 3;
    pollfd p{fd, POLLIN, 0};
    const int r = poll(&p, 1, static_cast<int>(std::min<long long>(left, 1000000)));
    if (r > 0)
      return 0;
    if (r < 0 && errno != EINTR)
      return 1;
  }
}

// pm_recvSSM_buf under a deadline: every read waits for bytes first, so
// bytes that trickle in do not hold the reader past it (3).
int recv_until(int fd, char* buffer, int n, int* count, long long deadline)
{
  if (deadline < 0)
    return pm_recvSSM_buf(fd, buffer, n, count);
  *count = 0;
  const int want = n > 0 ? n : 1;
  while (*count < want) {
    if (int w = wait_readable(fd, deadline); w != 0)
      return w;
    int got = 0;
    const int rc = pm_recvSSM_buf(fd, buffer + *count, n > 0 ? -(n - *count) : n, &got);
    if (rc != 0)
      return rc;
    *count += got;
    if (n <= 0 && got > 0)
      return 0;
  }
  return 0;
}

// How many of the n bytes behind a plain-text start still belong to the
// text. A message that follows the text begins with its length field, which
// holds bytes no text holds: the text ends at its last line end before such
// a byte (or at that byte when no line end comes first).
size_t plain_text_length(const unsigned char* p, size_t n)
{
  size_t line_end = 0;
  for (size_t i = 0; i < n; ++i) {
    const unsigned char c = p[i];
    if (c == '\n') {
      line_end = i + 1;
      continue;
    }
    if ((c < 0x20 && c != '\t' && c != '\r') || c == 0x7f)
      return line_end > 0 ? line_end : i;
  }
  return n;
}

// The single read behind a plain-text start: on a socket the bytes are
// looked at first and only the text's are taken, so that a message sent
// right behind the text stays for the next read.
int read_plain_text(int fd, char* buffer, int* count, long long deadline)
{
  *count = 0;
  for (;;) {
    if (int w = wait_readable(fd, deadline); w != 0)
      return w;
    const ssize_t r = recv(fd, buffer, SSM_TEXT_EXTRA, MSG_PEEK);
    if (r < 0 && errno == EINTR)
      continue;
    if (r < 0 && errno == ENOTSOCK)
      break;
    if (r < 0)
      return 1;
    if (r == 0)
      return -1;
    const int take = static_cast<int>(
        plain_text_length(reinterpret_cast<unsigned char*>(buffer), static_cast<size_t>(r)));
    if (take == 0)
      return 0;
    return pm_recvSSM_buf(fd, buffer, take, count);
  }
  for (;;) {
    const int rc = recv_until(fd, buffer, -SSM_TEXT_EXTRA, count, deadline);
    if (rc == 0 && *count == 0)
      continue; // an interrupted read: try once more
    return rc;
  }
}

int read_message(int fd, char** payload, int* length, int* type, int* source, int* destination,
                 long long deadline)
{
  *length = SSM_HEADER_SIZE;
  ReadLock lock;
  unsigned char head[SSM_HEADER_SIZE];
  int count;
  int rc = recv_until(fd, reinterpret_cast<char*>(head), SSM_HEADER_SIZE, &count, deadline);
  if (rc != 0)
    return rc;

  if (plain_text(head)) {
    // One NUL behind the data, not counted, for callers that print it.
    char* p = static_cast<char*>(malloc(SSM_HEADER_SIZE + SSM_TEXT_EXTRA + 1));
    if (p == nullptr)
      return 2;
    memcpy(p, head, SSM_HEADER_SIZE);
    int more;
    rc = read_plain_text(fd, p + SSM_HEADER_SIZE, &more, deadline);
    if (rc != 0) {
      free(p);
      return rc;
    }
    p[SSM_HEADER_SIZE + more] = '\0';
    *payload = p;
    *length = SSM_HEADER_SIZE + more;
    *type = SSM_STDERR;
    *source = 0;
    *destination = SSM_HOME;
    return 0;
  }

  int32_t total;
  int t, s, d;
  if (!pm_SSM_unpack_header(head, &total, &t, &s, &d))
    return 1; // a broken header: the stream is lost, nothing is allocated
  const int len = total - SSM_HEADER_SIZE;
  char* p = nullptr;
  if (len > 0) {
    p = static_cast<char*>(malloc(static_cast<size_t>(len) + 1));
    if (p == nullptr)
      return 2;
    rc = recv_until(fd, p, len, &count, deadline);
    if (rc != 0) {
      free(p);
      return rc;
    }
    p[len] = '\0'; // not counted; keeps text payloads printable
  }
  *payload = p;
  *length = len;
  *type = t;
  *source = s;
  *destination = d;
  return 0;
}

} // namespace

int pm_SSM_read(int fd, char** payload, int* length, int* type, int* source, int* destination)
{
  return read_message(fd, payload, length, type, source, destination, -1);
}

int pm_SSM_read_within(int fd, int seconds, char** payload, int* length, int* type, int* source,
                       int* destination)
{
  return read_message(fd, payload, length, type, source, destination,
                      monotonic_ms() + 1000LL * std::max(seconds, 0));
}

// ---- Buffered reads ------------------------------------------------------

namespace {

constexpr size_t BATCH_READ = 256 * 1024;

// The bytes of one descriptor read but not yet handed out: data[start,
// end). Grown by hand: a read takes in up to BATCH_READ bytes, and nothing
// is filled in before the read does.
struct ReadBuffer {
  char* data = nullptr;
  size_t cap = 0, start = 0, end = 0;
  ReadBuffer() = default;
  ReadBuffer(const ReadBuffer&) = delete;
  ReadBuffer& operator=(const ReadBuffer&) = delete;
  ~ReadBuffer() { free(data); }
  size_t avail() const { return end - start; }
  const unsigned char* head() const { return reinterpret_cast<const unsigned char*>(data + start); }
  void take(size_t n)
  {
    start += n;
    if (start == end)
      start = end = 0;
  }
  // Room for `more` bytes behind the data; false when there is no memory.
  bool room(size_t more)
  {
    if (start > 0) {
      memmove(data, data + start, end - start);
      end -= start;
      start = 0;
    }
    if (cap - end >= more)
      return true;
    const size_t want = std::max(cap * 2, end + more);
    char* p = static_cast<char*>(realloc(data, want));
    if (p == nullptr)
      return false;
    data = p;
    cap = want;
    return true;
  }
};

std::vector<std::unique_ptr<ReadBuffer>> read_buffers; // by descriptor

ReadBuffer* buffer_of(int fd, bool create)
{
  if (fd < 0)
    return nullptr;
  const size_t i = static_cast<size_t>(fd);
  if (i >= read_buffers.size()) {
    if (!create)
      return nullptr;
    read_buffers.resize(i + 1);
  }
  if (!read_buffers[i] && create)
    read_buffers[i] = std::make_unique<ReadBuffer>();
  return read_buffers[i].get();
}

// One read of what fd holds: 0 bytes came, -1 end of file, 1 read error
// (also when there is no memory for the bytes).
int refill(int fd, ReadBuffer& b)
{
  if (!b.room(BATCH_READ))
    return 1;
  for (;;) {
    const ssize_t r = read(fd, b.data + b.end, BATCH_READ);
    if (r < 0 && errno == EINTR)
      continue;
    if (r > 0) {
      b.end += static_cast<size_t>(r);
      return 0;
    }
    return r == 0 ? -1 : 1;
  }
}

// Reads until at least n bytes are buffered: 0, -1 or 1 as refill.
int fill_to(int fd, ReadBuffer& b, size_t n)
{
  while (b.avail() < n)
    if (int rc = refill(fd, b); rc != 0)
      return rc;
  return 0;
}

} // namespace

bool pm_SSM_buffered(int fd)
{
  const ReadBuffer* b = buffer_of(fd, false);
  if (b == nullptr || b->avail() < SSM_HEADER_SIZE)
    return false;
  int32_t total;
  int t, s, d;
  if (plain_text(b->head()) || !pm_SSM_unpack_header(b->head(), &total, &t, &s, &d))
    return true;
  return b->avail() >= static_cast<size_t>(total);
}

void pm_SSM_buffer_release(int fd)
{
  if (fd >= 0 && static_cast<size_t>(fd) < read_buffers.size())
    read_buffers[static_cast<size_t>(fd)].reset();
}

int pm_SSM_read_buffered(int fd, char** payload, int* length, int* type, int* source,
                         int* destination)
{
  *length = SSM_HEADER_SIZE;
  ReadLock lock;
  ReadBuffer& b = *buffer_of(fd, true);
  if (int rc = fill_to(fd, b, SSM_HEADER_SIZE); rc != 0) {
    b.take(b.avail()); // a message cut short by the end is discarded
    return rc;
  }
  if (plain_text(b.head())) {
    if (b.avail() == SSM_HEADER_SIZE)
      if (int rc = refill(fd, b); rc != 0)
        return rc;
    const size_t most = SSM_HEADER_SIZE + SSM_TEXT_EXTRA;
    const size_t behind = std::min(b.avail(), most) - SSM_HEADER_SIZE;
    const size_t n = SSM_HEADER_SIZE + plain_text_length(b.head() + SSM_HEADER_SIZE, behind);
    char* p = static_cast<char*>(malloc(n + 1));
    if (p == nullptr)
      return 2;
    memcpy(p, b.head(), n);
    p[n] = '\0';
    b.take(n);
    *payload = p;
    *length = static_cast<int>(n);
    *type = SSM_STDERR;
    *source = 0;
    *destination = SSM_HOME;
    return 0;
  }
  int32_t total;
  int t, s, d;
  if (!pm_SSM_unpack_header(b.head(), &total, &t, &s, &d))
    return 1;
  const int len = total - SSM_HEADER_SIZE;
  if (int rc = fill_to(fd, b, static_cast<size_t>(total)); rc != 0) {
    b.take(b.avail());
    return rc;
  }
  char* p = nullptr;
  if (len > 0) {
    p = static_cast<char*>(malloc(static_cast<size_t>(len) + 1));
    if (p == nullptr) {
      *length = len;
      return 2;
    }
    memcpy(p, b.data + b.start + SSM_HEADER_SIZE, static_cast<size_t>(len));
    p[len] = '\0'; // not counted; keeps text payloads printable
  }
  b.take(static_cast<size_t>(total));
  *payload = p;
  *length = len;
  *type = t;
  *source = s;
  *destination = d;
  return 0;
}
