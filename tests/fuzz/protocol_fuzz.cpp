// Feeds arbitrary bytes to the console-agent message readers as a peer
// would send them. The first byte picks the side that reads; the rest
// arrives on a pipe whose writer then closes, so every read ends at the
// latest with BrokenConnection. Nothing may crash, hang or read out of
// bounds, whatever arrives.
#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>

#include "protocol.h"

namespace {

// The agent: Setup, then console messages for its own clients.
void Agent(Stream& in) {
  Setup setup;
  ReadSetup(in, setup);
  for (;;) {
    Command command;
    ReadCommand(in, setup.clients, command);
  }
}

// The console: a greeting, then reports of an agent serving 0 to 7.
void Console(Stream& in) {
  Hello hello;
  ReadHello(in, hello);
  const Group clients(Range(0, 8));
  for (;;) {
    Report report;
    Error error;
    ReadReport(in, clients, report, error);
  }
}

// Console messages to an agent whose clients are 2, 3 and 6.
void Commands(Stream& in) {
  Group clients(Range(2, 4));
  clients.Add(6);
  for (;;) {
    Command command;
    ReadCommand(in, clients, command);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The whole input must fit in the pipe so that writing it cannot block.
  if (size < 1 || size > 60000)
    return 0;
  int fds[2];
  // A pipe that cannot take it all (a small pipe) skips the input.
  if (pipe2(fds, O_CLOEXEC) != 0)
    return 0;
  fcntl(fds[1], F_SETFL, O_NONBLOCK);
  if (write(fds[1], data + 1, size - 1) != static_cast<ssize_t>(size - 1)) {
    close(fds[0]);
    close(fds[1]);
    return 0;
  }
  close(fds[1]);
  {
    Stream in(fds[0], -1);
    try {
      switch (data[0] % 3) {
      case 0:
        Agent(in);
        break;
      case 1:
        Console(in);
        break;
      default:
        Commands(in);
      }
    } catch (BrokenConnection&) {
    }
  }
  close(fds[0]);
  return 0;
}
