#include "pm_respond_output.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <cstring>
#include <string>

#include "pm_common.h"
#include "pm_rinq_state.h"

OutputBuffers pm_iobufs;

namespace {
// Unordered: written out once a buffer holds more than this.
constexpr int UNORDERED_LIMIT = 8190;
// Ordered: every buffer is written out once one holds more than this.
constexpr int ORDERED_LIMIT = 8189;
// Refused: a buffer that already holds more than this takes no byte.
constexpr int UNORDERED_FULL = 8190;
constexpr int ORDERED_FULL = 8191;
} // namespace

void OutputBuffers::init(int ntasks, bool labels, OutputSink* sink)
{
  release();
  ntasks_ = ntasks;
  labels_ = labels;
  sink_ = sink;
  bufs_.assign(static_cast<size_t>(ntasks) * 2, Buffer{});
}

void OutputBuffers::release()
{
  for (Buffer& b : bufs_)
    free(b.data);
  bufs_.clear();
  ntasks_ = 0;
}

size_t OutputBuffers::held(int task, int stream) const
{
  return static_cast<size_t>(at(task, stream).pos);
}

void OutputBuffers::label(Buffer& b, int task)
{
  if (!labels_ || !b.line_start)
    return;
  char text[16];
  const int n = snprintf(text, sizeof text, ntasks_ > 10000 ? "%5d:" : "%4d:", task);
  append(b, text, static_cast<size_t>(n));
  b.line_start = false;
}

void OutputBuffers::append(Buffer& b, const char* bytes, size_t n)
{
  if (b.data == nullptr)
    b.data = static_cast<char*>(pm_malloc(PM_IOBUF_ROOM));
  memcpy(b.data + b.pos, bytes, n);
  b.pos += static_cast<int>(n);
  b.data[b.pos] = '\0';
}

// The run of bytes handled as one: up to and with the next newline, and at
// most `room` bytes (at least one).
static size_t run_length(const char* bytes, size_t left, int room)
{
  size_t k = room > 1 ? static_cast<size_t>(room) : 1;
  if (k > left)
    k = left;
  if (const void* nl = memchr(bytes, '\n', k))
    k = static_cast<size_t>(static_cast<const char*>(nl) - bytes) + 1;
  return k;
}

// Both modes take the bytes in runs that end at a newline or at the byte
// that takes the buffer past its limit, which is where the rules act.
OutputBuffers::Result OutputBuffers::take(int stream, int task, const char* bytes, size_t length,
                                          bool ordered)
{
  const int full_at = ordered ? ORDERED_FULL : UNORDERED_FULL;
  const int limit = ordered ? ORDERED_LIMIT : UNORDERED_LIMIT;
  Buffer& b = at(task, stream);
  size_t i = 0;
  while (i < length) {
    if (!ordered && b.pos == 0 && direct(b, stream, task, bytes, length, i))
      continue;
    if (b.pos > full_at)
      return full;
    label(b, task);
    const size_t k = run_length(bytes + i, length - i, limit + 1 - b.pos);
    append(b, bytes + i, k);
    i += k;
    const bool newline = b.data[b.pos - 1] == '\n';
    if (newline)
      b.line_start = true;
    if (ordered) {
      if (b.pos > limit)
        flush_ordered(task);
    } else if (newline || b.pos > limit) {
      flush(task, stream); // after a cut for size the continuation gets no label
    }
  }
  return ok;
}

// Unordered output into an empty buffer: complete lines that the buffer
// would take and write out at their newline (no cut for size can fall
// inside them) go to the sink at once, with their labels, as the same
// bytes. Without labels every complete line of the run goes in one piece.
// False when no line completes within the buffer's room.
bool OutputBuffers::direct(Buffer& b, int stream, int task, const char* bytes, size_t length,
                           size_t& i)
{
  char text[16];
  int lab = 0;
  if (labels_ && b.line_start)
    lab = snprintf(text, sizeof text, ntasks_ > 10000 ? "%5d:" : "%4d:", task);
  const char* p = bytes + i;
  const size_t span = std::min(length - i, static_cast<size_t>(UNORDERED_LIMIT + 1 - lab));
  const void* nl = labels_ ? memchr(p, '\n', span) : memrchr(p, '\n', span);
  if (nl == nullptr || sink_ == nullptr)
    return false;
  const size_t k = static_cast<size_t>(static_cast<const char*>(nl) - p) + 1;
  if (lab > 0)
    sink_->write(stream, text, static_cast<size_t>(lab));
  sink_->write(stream, p, k);
  b.line_start = true;
  i += k;
  return true;
}

// Every task's complete lines, in task order. An unfinished line stays at
// the start of its buffer with its label, so no line is cut by another
// task's full buffer. Only the buffer that passed the limit is cut, when it
// holds no line end at all (or its unfinished line alone is past the
// limit): it gets a newline, and its next byte a label.
void OutputBuffers::flush_ordered(int passing)
{
  for (int t = 0; t < ntasks_; ++t) {
    Buffer& b = at(t, 1);
    if (b.pos == 0)
      continue;
    const void* nl = memrchr(b.data, '\n', static_cast<size_t>(b.pos));
    const int whole =
        nl != nullptr ? static_cast<int>(static_cast<const char*>(nl) - b.data) + 1 : 0;
    if (t == passing && (whole == 0 || b.pos - whole > ORDERED_LIMIT)) {
      if (b.data[b.pos - 1] != '\n')
        append(b, "\n", 1);
      b.line_start = true;
      flush(t, 1);
      continue;
    }
    if (whole == 0)
      continue;
    if (sink_ != nullptr)
      sink_->write(1, b.data, static_cast<size_t>(whole));
    b.pos -= whole;
    memmove(b.data, b.data + whole, static_cast<size_t>(b.pos));
    b.data[b.pos] = '\0';
  }
}

OutputBuffers::Result OutputBuffers::feed(int stream, int mode, int task, const char* bytes,
                                          size_t length)
{
  if (mode == PM_IO_UNORDERED)
    return take(stream, task, bytes, length, false);
  if (mode == PM_IO_ORDERED && stream == 1)
    return take(stream, task, bytes, length, true);
  if (mode >= 0 && mode < ntasks_)
    return task == mode ? take(stream, task, bytes, length, false) : ok;
  return bad_mode;
}

void OutputBuffers::flush(int task, int stream)
{
  Buffer& b = at(task, stream);
  if (b.pos > 0 && sink_ != nullptr)
    sink_->write(stream, b.data, static_cast<size_t>(b.pos));
  b.pos = 0;
  if (b.data != nullptr)
    b.data[0] = '\0';
}

void OutputBuffers::flush_stream(int stream)
{
  for (int t = 0; t < ntasks_; ++t)
    flush(t, stream);
}

void OutputBuffers::mark_line_start()
{
  for (Buffer& b : bufs_)
    b.line_start = true;
}

int pm_buffer_io(int stream, int /*n*/, const int* modes, const char* bytes, int length, int task)
{
  if (length <= 0)
    return 0;
  switch (pm_iobufs.feed(stream, modes[stream], task, bytes, static_cast<size_t>(length))) {
  case OutputBuffers::ok:
    return 0;
  case OutputBuffers::full:
    pm_output_drain();
    sayMessage(1, rinq_cat, 173);
    return 1;
  case OutputBuffers::bad_mode:
    pm_output_drain();
    sayMessage(2, rinq_cat, 602);
    return 1;
  }
  return 1;
}

void pm_flush_iobuf(int task, int stream) { pm_iobufs.flush(task, stream); }

// ---- The output queue ------------------------------------------------------

namespace {

// Written out once it holds this much, also while more output is ready.
constexpr size_t QUEUE_HIGH = 256 << 10;

// Writes the queue out at the launcher's exit too (pm_exit ends the
// process with exit()).
struct DrainAtExit {
  DrainAtExit() { atexit([] { pm_output_drain(); }); }
};

// The queued bytes, and where each run of one stream ends in them. The
// buffer keeps its size between drains.
std::string queue;
std::vector<std::pair<int, size_t>> runs; // stream, end offset

// Writes all of it, waiting while the descriptor is full; false when a
// write fails (the rest is dropped: a reader that went away must not make
// the launcher retry for ever).
bool write_out(int fd, const char* p, size_t n)
{
  while (n > 0) {
    const ssize_t w = write(fd, p, n);
    if (w > 0) {
      p += w;
      n -= static_cast<size_t>(w);
      continue;
    }
    if (w < 0 && errno == EINTR)
      continue;
    if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      // Not pm_wait: this waits only until the output takes more, as a
      // blocking write would; queued signals are carried out by the loop
      // once the output has gone.
      pollfd pf{fd, POLLOUT, 0};
      if (poll(&pf, 1, -1) >= 0 || errno == EINTR)
        continue;
    }
    return false;
  }
  return true;
}

class QueueSink final : public OutputSink {
public:
  void write(int stream, const char* bytes, size_t length) override
  {
    pm_output_write(stream, bytes, length);
  }
};
QueueSink queue_sink;
DrainAtExit drain_at_exit;

} // namespace

void pm_output_write(int stream, const char* bytes, size_t length)
{
  if (length == 0)
    return;
  if (queue.capacity() < QUEUE_HIGH + PM_IOBUF_ROOM)
    queue.reserve(QUEUE_HIGH + PM_IOBUF_ROOM);
  queue.append(bytes, length);
  if (!runs.empty() && runs.back().first == stream)
    runs.back().second = queue.size();
  else
    runs.emplace_back(stream, queue.size());
  if (queue.size() >= QUEUE_HIGH)
    pm_output_drain();
}

void pm_output_drain()
{
  size_t at = 0;
  for (const auto& [stream, end] : runs) {
    write_out(stream == 2 ? 2 : 1, queue.data() + at, end - at);
    at = end;
  }
  queue.clear();
  runs.clear();
}

OutputSink* pm_output_sink() { return &queue_sink; }
