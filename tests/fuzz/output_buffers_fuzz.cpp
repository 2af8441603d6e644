// Feeds arbitrary pieces of task output to the launcher's output buffers in
// every mode, with and without labels: nothing may be read or written out
// of bounds, without labels unordered output gives back exactly the bytes
// of the tasks, line by line, and in ordered mode with labels every line
// shorter than 8180 bytes comes out whole behind one label.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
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
  std::vector<std::vector<std::string>> got(tasks);
  for (size_t pos = 0; pos < out.size();) {
    const size_t nl = out.find('\n', pos);
    if (nl == std::string::npos || nl - pos < 5)
      abort();
    const int t = atoi(out.substr(pos, 4).c_str());
    char label[16];
    snprintf(label, sizeof label, "%4d:", t);
    if (t < 0 || static_cast<size_t>(t) >= tasks || out.compare(pos, 5, label) != 0)
      abort();
    got[static_cast<size_t>(t)].push_back(out.substr(pos + 5, nl - pos - 5));
    pos = nl + 1;
  }
  for (size_t t = 0; t < tasks; ++t) {
    const std::string& in = task_out[t];
    size_t next = 0;
    for (size_t pos = 0; pos < in.size();) {
      const size_t nl = in.find('\n', pos);
      const std::string line = in.substr(pos, nl - pos);
      pos = nl + 1;
      if (line.size() < 8180) {
        if (next >= got[t].size() || got[t][next++] != line)
          abort();
        continue;
      }
      std::string joined;
      while (joined.size() < line.size() && next < got[t].size())
        joined += got[t][next++];
      if (joined != line)
        abort();
    }
    if (next != got[t].size())
      abort();
  }
}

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
  for (size_t at = 2; at + 3 <= size;) {
    const int task = data[at] % tasks;
    const int stream = 1 + data[at + 1] % 2;
    const size_t len = std::min<size_t>(data[at + 2] * 41u, size - at - 3);
    const char* p = reinterpret_cast<const char*>(data + at + 3);
    if (data[at + 1] & 0x80) {
      b.mark_line_start();
      marked = true;
    }
    // The piece again and again, so that short inputs fill the buffers.
    const int repeat = 1 + ((data[at + 1] >> 1) & 0x3f);
    for (int k = 0; k < repeat; ++k) {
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
