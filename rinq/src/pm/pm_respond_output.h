// Task output buffering and labels.
//
// The tasks' standard output and standard error reach the launcher in
// pieces cut wherever a daemon's read ended. OutputBuffers gathers them per
// task and stream and writes them out by the output mode, with the task
// number in front of every line when labels are on. It is pure: bytes go
// in, and what is written out goes to a sink as (stream, bytes), so the
// rules can be checked byte for byte. The launcher's sink is the output
// queue below, which writes to descriptors 1 and 2 in large writes.
//
// Thresholds (kept exactly, they decide where output is cut): unordered
// mode writes a buffer out at a newline or once it holds more than 8190
// bytes; ordered mode keeps everything until a buffer holds more than 8189
// bytes, then writes out every task's buffer in task order up to its last
// newline; only the buffer that passed the limit is cut (a newline added)
// when it holds no newline at all. A label is added after those tests, so
// a buffer has room for 8192 bytes plus a label, the byte, an added newline
// and its NUL.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "pm_rinq_state.h"

constexpr int PM_IOBUF_SIZE = 8192;
constexpr int PM_IOBUF_ROOM = PM_IOBUF_SIZE + 16;

// Receives what the buffers write out: stream 1 standard output, 2
// standard error.
class OutputSink {
public:
  virtual void write(int stream, const char* bytes, size_t length) = 0;

protected:
  ~OutputSink() = default;
};

class OutputBuffers {
public:
  enum Result {
    ok = 0,
    full,     // a buffer was full (message 173); the rest was not taken
    bad_mode, // the mode is none of the three kinds (message 602)
  };

  OutputBuffers() = default;
  ~OutputBuffers() { release(); }
  OutputBuffers(const OutputBuffers&) = delete;
  OutputBuffers& operator=(const OutputBuffers&) = delete;

  // ntasks buffers per stream, every one at line start. Labels are "%4d:",
  // "%5d:" in a job of more than 10000 tasks.
  void init(int ntasks, bool labels, OutputSink* sink);
  void release();

  // The bytes of task's stream (1 or 2) under mode: -3 unordered, -2
  // ordered, a task number t (single task: other tasks' bytes are dropped,
  // t's are handled as unordered). task must be below the task count.
  Result feed(int stream, int mode, int task, const char* bytes, size_t length);
  // Writes task's buffered bytes of the stream out as they are and empties
  // the buffer.
  void flush(int task, int stream);
  // flush for every task in task order.
  void flush_stream(int stream);
  // The next byte of every task and stream gets a label.
  void mark_line_start();

  int tasks() const { return ntasks_; }
  size_t held(int task, int stream) const;

private:
  struct Buffer {
    char* data = nullptr; // PM_IOBUF_ROOM bytes, made on first use
    int pos = 0;
    bool line_start = true;
  };
  Buffer& at(int task, int stream) { return bufs_[static_cast<size_t>(task) * 2 + (stream - 1)]; }
  const Buffer& at(int task, int stream) const
  {
    return bufs_[static_cast<size_t>(task) * 2 + (stream - 1)];
  }
  void label(Buffer& b, int task);
  void append(Buffer& b, const char* bytes, size_t n);
  Result take(int stream, int task, const char* bytes, size_t length, bool ordered);
  bool direct(Buffer& b, int stream, int task, const char* bytes, size_t length, size_t& i);
  void flush_ordered(int passing);

  std::vector<Buffer> bufs_;
  int ntasks_ = 0;
  bool labels_ = false;
  OutputSink* sink_ = nullptr;
};

// The launcher's buffers of the current step (made by the loop).
extern OutputBuffers pm_iobufs;

// Task output as the loop takes it: pm_iobufs.feed with the step's modes;
// 0, or 1 after message 173 or 602.
int pm_buffer_io(int stream, int n, const int* modes, const char* bytes, int length, int task);
// pm_iobufs.flush.
void pm_flush_iobuf(int task, int stream);

// An io command of a task (SSM_IO_COMMAND): output modes, the flush and
// sync collectives, stop-all, the mode query. 0 carried out or counted, 1
// after a reported failure (the loop ends).
int pm_io_command(int* modes, int asking_task, int n, const char* text, int length, int source);

// The output queue: everything the launcher prints for its tasks, in the
// order it was produced, written to descriptors 1 and 2 in large writes.
// It is drained before the loop waits, before the launcher prints a
// message of its own, and whenever it grows large, so output comes out as
// soon as nothing more is ready and never out of order with the launcher's
// own messages. A write that fails (a closed pipe) drops that output.
void pm_output_write(int stream, const char* bytes, size_t length);
void pm_output_drain();
// The sink that feeds the queue.
OutputSink* pm_output_sink();

// Catalog messages and debug lines of the loop come out after the task
// output produced before them.
#define PM_SAY(sev, n, ...) \
  (pm_output_drain(), sayMessage((sev), rinq_cat, (n) __VA_OPT__(, ) __VA_ARGS__))
#define PM_DEBUG(level, ...)             \
  do {                                   \
    if (debug_level > 0) {               \
      if ((level) <= debug_level)        \
        pm_output_drain();               \
      _sayDebug_noX((level), __VA_ARGS__); \
    }                                    \
  } while (0)
