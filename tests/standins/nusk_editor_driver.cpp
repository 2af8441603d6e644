// Test driver for the console's terminal and line editor: reads lines with
// the console's editor on a real terminal, the way the console does, and
// prints each one as "[text]". Its arguments are client output lines given
// to the completion context first.
//
// "quit" ends it normally (the terminal is restored as the program ends);
// end of input prints "<end of input>" and ends it with status 0. SIGTERM
// and SIGHUP are handled as a console would: the handler only records the
// signal and wakes the key read; the main flow then restores the terminal
// and ends by the same signal. SIGINT is counted and has no other effect;
// the count is shown behind the next line.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "readline.h"
#include "term.h"

Term term;

namespace {

volatile sig_atomic_t ending = 0;
volatile sig_atomic_t interrupts = 0;

void OnEnd(int sig) {
  ending = sig;
  term.Wake();
}

void OnInterrupt(int) { interrupts = interrupts + 1; }

void Catch(int sig, void (*handler)(int)) {
  struct sigaction sa {};
  sa.sa_handler = handler;
  sa.sa_flags = SA_RESTART;
  sigemptyset(&sa.sa_mask);
  sigaction(sig, &sa, nullptr);
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; i++) Readline::AddContext(argv[i]);
  Catch(SIGTERM, OnEnd);
  Catch(SIGHUP, OnEnd);
  Catch(SIGINT, OnInterrupt);
  printf("driver pid %d\n", static_cast<int>(getpid()));
  for (;;) {
    char* line = Readline::ReadCommandLine("> ");
    if (!line) {
      if (int sig = ending) {
        fflush(stdout);
        term.Restore();
        signal(sig, SIG_DFL);
        raise(sig);
        _exit(128 + sig);
      }
      printf("<end of input>\n");
      return 0;
    }
    if (strcmp(line, "quit") == 0) return 0;
    if (interrupts)
      printf("[%s] (interrupts %d)\n", line, static_cast<int>(interrupts));
    else
      printf("[%s]\n", line);
  }
}
