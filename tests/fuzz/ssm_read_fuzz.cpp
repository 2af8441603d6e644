// Feeds arbitrary bytes to the SSM reader through a pipe, directly or
// through its per-descriptor buffer: every message it returns must lie
// within the bytes it was given, and nothing may crash.
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "pm_b2b.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
  if (size > 60000)
    return 0;
  // Alternate the plain-text check on and off with the first byte.
  if (size > 0 && (data[0] & 1))
    setenv("MP_CHILD", "1", 1);
  else
    unsetenv("MP_CHILD");
  int fd[2];
  if (pipe(fd) != 0)
    return 0;
  fcntl(fd[1], F_SETPIPE_SZ, 1 << 16);
  if (size > 0 && write(fd[1], data, size) != static_cast<ssize_t>(size))
    abort();
  close(fd[1]);
  size_t consumed = 0;
  for (;;) {
    char* payload = nullptr;
    int len = 0, type = 0, src = 0, dst = 0;
    // The second bit of the first byte picks the buffered reader.
    int rc = size > 0 && (data[0] & 2)
                 ? pm_SSM_read_buffered(fd[0], &payload, &len, &type, &src, &dst)
                 : pm_SSM_read(fd[0], &payload, &len, &type, &src, &dst);
    if (rc != 0) {
      free(payload);
      break;
    }
    if (len < 0 || static_cast<size_t>(len) > size)
      abort();
    consumed += static_cast<size_t>(len);
    if (consumed > size + 12)
      abort();
    free(payload);
  }
  pm_SSM_buffer_release(fd[0]);
  close(fd[0]);
  return 0;
}
