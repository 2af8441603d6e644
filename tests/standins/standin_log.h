// The call log every stand-in keeps: one whole line appended per record to
// the file the test names (several processes append to one file).
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>

namespace standin {

// Appends text to path; silently nothing when the file cannot be opened.
inline void append_to_log(const char* path, const std::string& text)
{
  int fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0)
    return;
  const char* p = text.data();
  size_t left = text.size();
  while (left > 0) {
    ssize_t n = write(fd, p, left);
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0)
      break;
    p += n;
    left -= static_cast<size_t>(n);
  }
  close(fd);
}

} // namespace standin
