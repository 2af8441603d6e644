// The console's editor on the program's terminal. Kept apart from the
// completion context so that code using only the context does not need the
// terminal.
#include "readline.h"

#include <cstdio>

#include "term.h"

namespace Readline {

namespace {

LineIO TerminalIO() {
  return {[] { return term.GetKey(); },
          [](bool echo) { term.SetEcho(echo); },
          [](std::string_view bytes) {
            fwrite(bytes.data(), 1, bytes.size(), stdout);
            fflush(stdout);
          }};
}

}  // namespace

Line line(1024, 200, GenerateVariable, TerminalIO());

char* ReadCommandLine(const std::string& prompt) {
  printf("%s", prompt.c_str());
  fflush(stdout);
  return line.Read();
}

void Initialize() {}

}  // namespace Readline
