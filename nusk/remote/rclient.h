// Client: one client program of the agent, run as a child process on two
// pipes.
//
// The agent writes the program's standard input through `out`; the
// program's standard output and standard error come back on `in`, which is
// non-blocking. ReadLine takes the output one byte per read, so a line ends
// exactly at its newline and the rest stays in the pipe; a partial line is
// taken once it has stood for 0.1 s. The client is ready once its prompt has
// been seen and until the next write.
//
// The child closes every descriptor of the agent (FdTracker; all of them are
// close-on-exec too), takes the pipes as 0, 1 and 2, and runs the program
// with the signal dispositions and mask of a fresh process, so that its own
// interrupt handling works. A Client exists only for a child that was
// started: a failed pipe or fork is message 200 and no Client.
#pragma once

#include <string>
#include <sys/types.h>

#include "config.h"
#include "stream.h"

/// Bytes of one line that ReadLine returns, its NUL included.
constexpr int CLIENT_LINE_SIZE = 1024;
/// How long a partial line may wait for the rest, in microseconds.
constexpr long double PARTIAL_LINE_WAIT = 100000;

/// The prompt test on a line as read. The line shows the prompt when its
/// text without trailing white space ends with the prompt, or else when it
/// begins with it; `line` is then cut in place to the text the client wrote
/// besides the prompt. Any other line is left as it is. An empty prompt is
/// always seen, and the line loses its trailing white space.
bool TakePrompt(char* line, const std::string& prompt);

class Client : public Stream {
public:
  int id;
  std::string prompt;
  std::string command;
  pid_t clientPid;
  char line[CLIENT_LINE_SIZE];
  bool ready;

  /// Starts the program of `config`'s `client` (its %-variables substituted
  /// from `config`, cut into words at blanks and tabs); `client_prompt` is
  /// its prompt.
  Client(int _id, Config& config);
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  int GetId() const { return id; }
  pid_t GetClientPid() const { return clientPid; }
  bool IsReady() const { return ready; }
  const std::string& GetCommand() const { return command; }

  /// Forks and runs `executable` with `args` (null-terminated). Mode 'r':
  /// the agent reads its standard output; 'w': the agent writes its
  /// standard input; 'e': its standard error goes with its standard output.
  /// Returns the child's process id.
  int Spawn(const char* executable, char** args, const char* mode);
  /// One line of output, or an empty text when none is waiting; sets ready
  /// when the prompt is seen. BrokenConnection once the output has ended.
  char* ReadLine();
  /// Writes the whole block to the program's standard input, then the
  /// client is busy. BrokenConnection when the write fails.
  void Write(const void* data, int length);
  void Write(const std::string& text) { Write(text.data(), static_cast<int>(text.size())); }
  /// Runs `interruptCommand` with the system's command interpreter, unless
  /// the client is ready or the command is empty.
  void Interrupt(std::string& interruptCommand);
  /// SIGKILL to the program's direct children, then to the program.
  void Kill();
  /// Whether the program still runs; reaps it once it has ended.
  bool Exists();

private:
  bool reaped = false;   // Exists has collected the process: its id is no longer ours
  bool outputEnded = false; // the pipe reached its end after a last partial line
};
