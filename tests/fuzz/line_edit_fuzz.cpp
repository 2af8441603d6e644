// Feeds arbitrary bytes to the console's key decoder and line editor: the
// input is a capability dump, a 0 byte, then the keys. Every line the editor
// holds must fit its buffer with the cursor inside it, and nothing may crash.
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "line.h"
#include "readline.h"
#include "term.h"

namespace {

void Check(const Line& line, int maxLength) {
  int length = line.GetLength();
  if (length < 0 || length >= maxLength || static_cast<int>(strlen(line.GetText())) != length ||
      line.GetCursor() < 0 || line.GetCursor() > length)
    abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > 8000) return 0;
  // A short line now and then, to reach the full-buffer paths.
  int maxLength = data[0] & 1 ? 12 : 1024;
  std::string input(reinterpret_cast<const char*>(data) + 1, size - 1);
  size_t split = input.find('\0');
  std::string dump = split == std::string::npos ? std::string() : input.substr(0, split);
  std::string keys = split == std::string::npos ? input : input.substr(split + 1);

  // The dump's lines double as client output for completion.
  Readline::contextSet.clear();
  Readline::contextQueue.clear();
  size_t at = 0;
  while (at < dump.size()) {
    size_t end = dump.find('\n', at);
    if (end == std::string::npos) end = dump.size();
    Readline::AddContext(dump.substr(at, end - at + 1));
    at = end + 1;
  }

  int fd[2];
  if (pipe(fd) != 0) return 0;
  fcntl(fd[1], F_SETPIPE_SZ, 1 << 16);
  if (!keys.empty() && write(fd[1], keys.data(), keys.size()) != static_cast<ssize_t>(keys.size()))
    abort();
  close(fd[1]);
  int devnull = open("/dev/null", O_WRONLY);
  FILE* f = dump.empty() ? nullptr : fmemopen(dump.data(), dump.size(), "r");
  {
    Term term(fd[0], devnull, f);
    Line* current = nullptr;
    Line line(maxLength, 5, Readline::GenerateVariable,
              LineIO{[&] {
                       Check(*current, maxLength);
                       return term.GetKey();
                     },
                     [&](bool echo) { term.SetEcho(echo); }, [](std::string_view) {}});
    current = &line;
    while (line.Read()) Check(line, maxLength);
    Check(line, maxLength);
  }
  if (f) fclose(f);
  close(devnull);
  close(fd[0]);
  return 0;
}
