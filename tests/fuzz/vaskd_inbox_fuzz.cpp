// Feeds arbitrary bytes to the daemon's message reassembly in pieces whose
// sizes the input chooses: the messages it hands out must be exactly the
// whole messages at the front of the bytes, in order, whatever the cuts,
// and nothing may crash.
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <algorithm>
#include <cstring>
#include <string>

#include "pm_b2b.h"
#include "pm_vaskd_inbox.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
  if (size < 1 || size > 60000)
    return 0;
  // The first byte sets the size of the pieces (1 to 256 bytes).
  const size_t piece = static_cast<size_t>(data[0]) + 1;
  const std::string bytes(reinterpret_cast<const char*>(data + 1), size - 1);
  int fd[2];
  if (pipe2(fd, O_NONBLOCK) != 0)
    return 0;
  SsmInbox in;
  size_t fed = 0, taken = 0;
  bool broken = false, closed = false;
  while (!broken) {
    if (fed < bytes.size()) {
      size_t n = std::min(piece, bytes.size() - fed);
      if (write(fd[1], bytes.data() + fed, n) != static_cast<ssize_t>(n))
        abort();
      fed += n;
    }
    if (fed == bytes.size() && !closed) {
      close(fd[1]);
      closed = true;
    }
    SsmInbox::Fill f = in.fill(fd[0]);
    if (f == SsmInbox::Fill::error)
      abort();
    SsmMessage m;
    while (in.pop(m)) {
      // The header of this message is where the last one ended.
      int32_t total = 0;
      int type, source, dest;
      if (taken + SSM_HEADER_SIZE > bytes.size() ||
          !pm_SSM_unpack_header(reinterpret_cast<const unsigned char*>(bytes.data() + taken), &total,
                                &type, &source, &dest) ||
          taken + static_cast<size_t>(total) > bytes.size() || type != m.type ||
          source != m.source || dest != m.dest ||
          m.payload != bytes.substr(taken + SSM_HEADER_SIZE, total - SSM_HEADER_SIZE))
        abort();
      taken += static_cast<size_t>(total);
    }
    if (in.ready() < 0)
      broken = true;
    if (f == SsmInbox::Fill::end)
      break;
  }
  if (!broken && taken + in.size() != bytes.size())
    abort();
  close(fd[0]);
  if (!closed)
    close(fd[1]);
  return 0;
}
