// Feeds arbitrary pieces of task output to the launcher's output buffers in
// every mode, with and without labels: nothing may be read or written out
// of bounds, without labels unordered output gives back exactly the bytes
// of the tasks, line by line, and in ordered mode with labels every line
// shorter than 8180 bytes comes out whole behind one label.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "pm_respond_output.h"

namespace {

struct Count final : OutputSink {
  std::string bytes[3];
  void write(int stream, const char* p, size_t n) override { bytes[stream].append(p, n); }
};

// The output lines, each behind the label of its task, give back every
// task's lines in order; a line shorter than 8180 bytes is one output line,
// a longer one may be cut into several.
void check_whole_lines(const std::string& out, const std::vector<std::string>& task_out)
{
  const size_t tasks = task_out.size();
  struct Piece {
    size_t at, len;
  };
  std::vector<std::vector<Piece>> got(tasks);
  for (size_t pos = 0; pos < out.size();) {
    const char* nl = static_cast<const char*>(memchr(out.data() + pos, '\n', out.size() - pos));
    const size_t end = nl != nullptr ? static_cast<size_t>(nl - out.data()) : out.size();
    if (nl == nullptr || end - pos < 5)
      abort();
    size_t t = 0;
    for (; t < tasks; ++t) {
      char label[16];
      snprintf(label, sizeof label, "%4d:", static_cast<int>(t));
      if (memcmp(out.data() + pos, label, 5) == 0)
        break;
    }
    if (t == tasks)
      abort();
    got[t].push_back({pos + 5, end - pos - 5});
    pos = end + 1;
  }
  for (size_t t = 0; t < tasks; ++t) {
    const std::string& in = task_out[t];
    size_t next = 0;
    for (size_t pos = 0; pos < in.size();) {
      const size_t end = in.find('\n', pos);
      const size_t len = end - pos;
      // A short line is one output line; a long one the next pieces joined.
      size_t done = 0;
      do {
        if (next >= got[t].size())
          abort();
        const Piece& p = got[t][next++];
        if (done + p.len > len || memcmp(out.data() + p.at, in.data() + pos + done, p.len) != 0)
          abort();
        done += p.len;
      } while (done < len && len >= 8180);
      if (done != len)
        abort();
      pos = end + 1;
    }
    if (next != got[t].size())
      abort();
  }
}

constexpr size_t FED_MOST = 12 * 1024;

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
  if (size < 2)
    return 0;
  const int tasks = 1 + data[0] % 4;
  const bool labels = (data[0] & 0x10) != 0;
  const int modes[] = {-3, -2, 0, 1};
  const int mode = modes[data[1] % 4] < tasks ? modes[data[1] % 4] : -3;
  Count sink;
  OutputBuffers b;
  b.init(tasks, labels, &sink);
  std::string in[3];
  std::vector<std::string> task_out(static_cast<size_t>(tasks));
  bool marked = false;
  size_t fed = 0;
  for (size_t at = 2; at + 3 <= size;) {
    const int task = data[at] % tasks;
    const int stream = 1 + data[at + 1] % 2;
    const size_t len = std::min<size_t>(data[at + 2] * 41u, size - at - 3);
    const char* p = reinterpret_cast<const char*>(data + at + 3);
    if (data[at + 1] & 0x80) {
      b.mark_line_start();
      marked = true;
    }
    // The piece again and again, so that short inputs fill the buffers
    // (up to a few buffers' worth in all, which keeps the runs quick).
    const int repeat = 1 + ((data[at + 1] >> 1) & 0x3f);
    for (int k = 0; k < repeat && (k == 0 || fed < FED_MOST); ++k, fed += len) {
      if (b.feed(stream, stream == 2 ? -3 : mode, task, p, len) != OutputBuffers::ok)
        abort();
      if (stream == 1)
        task_out[static_cast<size_t>(task)].append(p, len);
      if (tasks == 1 && (stream == 2 || mode == -3 || mode == 0))
        in[stream].append(p, len);
    }
    at += 3 + len;
  }
  const bool whole_lines = mode == -2 && labels && !marked;
  if (whole_lines)
    for (int t = 0; t < tasks; ++t) { // every task's last line ended
      if (b.feed(1, mode, t, "\n", 1) != OutputBuffers::ok)
        abort();
      task_out[static_cast<size_t>(t)] += '\n';
    }
  b.flush_stream(1);
  b.flush_stream(2);
  if (whole_lines)
    check_whole_lines(sink.bytes[1], task_out);
  // One task, no labels, nothing added: every byte comes out as it went in.
  if (tasks == 1 && !labels)
    for (int s : {1, 2})
      if ((s == 2 || mode != -2) && sink.bytes[s] != in[s])
        abort();
  return 0;
}
