// Feeds arbitrary pieces of task output to the launcher's output buffers in
// every mode, with and without labels: nothing may be read or written out
// of bounds, and without labels unordered output gives back exactly the
// bytes of the tasks, line by line.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "pm_respond_output.h"

namespace {

struct Count final : OutputSink {
  std::string bytes[3];
  void write(int stream, const char* p, size_t n) override { bytes[stream].append(p, n); }
};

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
  for (size_t at = 2; at + 3 <= size;) {
    const int task = data[at] % tasks;
    const int stream = 1 + data[at + 1] % 2;
    const size_t len = std::min<size_t>(data[at + 2] * 41u, size - at - 3);
    const char* p = reinterpret_cast<const char*>(data + at + 3);
    if (data[at + 1] & 0x80)
      b.mark_line_start();
    if (b.feed(stream, stream == 2 ? -3 : mode, task, p, len) != OutputBuffers::ok)
      abort();
    if (tasks == 1 && (stream == 2 || mode == -3 || mode == 0))
      in[stream].append(p, len);
    at += 3 + len;
  }
  b.flush_stream(1);
  b.flush_stream(2);
  // One task, no labels, nothing added: every byte comes out as it went in.
  if (tasks == 1 && !labels)
    for (int s : {1, 2})
      if ((s == 2 || mode != -2) && sink.bytes[s] != in[s])
        abort();
  return 0;
}
