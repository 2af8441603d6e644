/*
 * Reads standard input one byte at a time, so whatever follows the newline stays unread in the
 * descriptor; a last line without a newline is still returned.
 */
#include "console_input.h"

#include <cerrno>
#include <cstdio>
#include <unistd.h>

char* ReadConsoleLine(const std::string& prompt)
{
  static std::string line;
  fputs(prompt.c_str(), stdout);
  fflush(stdout);
  line.clear();
  for (;;) {
    char c;
    const ssize_t n = read(0, &c, 1);
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0) {
      if (line.empty())
        return nullptr;
      break;
    }
    if (c == '\n')
      break;
    line += c;
  }
  return line.data();
}
