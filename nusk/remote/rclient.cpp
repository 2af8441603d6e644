#include "rclient.h"

#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "fdtracker.h"
#include "message.h"
#include "syscall.h"
#include "tools.h"

namespace {

bool is_trailing_blank(char c)
{
  return c == ' ' || c == '\t' || c == '\n';
}

// Waits until `fd` has input (or has hung up), at most until the partial
// line's time is up, so that waiting for the rest of a line costs no CPU.
void wait_for_rest(int fd, long double waited)
{
  const long double left = PARTIAL_LINE_WAIT - waited;
  // One millisecond more, so that a wait that runs out has passed the limit.
  const int ms = static_cast<int>(std::ceil(left / 1000)) + 1;
  struct pollfd p = {fd, POLLIN, 0};
  poll(&p, 1, ms);
}

// A pipe end the child must move onto 0, 1 or 2 may itself be one of them
// (only when the agent runs without them): it is moved above 2 first, so no
// dup2 overwrites an end that a later one still needs.
void move_above_standard(int& fd)
{
  if (fd >= 0 && fd <= 2)
    fd = fcntl(fd, F_DUPFD_CLOEXEC, 3);
}

void close_all(std::initializer_list<int> fds)
{
  const int saved = errno;
  for (int fd : fds)
    close(fd);
  errno = saved;
}

} // namespace

bool TakePrompt(char* line, const std::string& prompt)
{
  const size_t length = strlen(line);
  size_t text = length;
  while (text > 0 && is_trailing_blank(line[text - 1]))
    --text;
  const size_t m = prompt.size();
  if (text >= m && memcmp(line + text - m, prompt.data(), m) == 0) {
    line[text - m] = '\0';
    return true;
  }
  if (length >= m && memcmp(line, prompt.data(), m) == 0) {
    memmove(line, line + m, length - m + 1);
    return true;
  }
  return false;
}

Client::Client(int _id, Config& config)
    : Stream(-1, -1), id(_id), clientPid(-1), ready(false)
{
  line[0] = '\0';
  prompt = config["client_prompt"];
  command = config["client"];
  config.ParseCommand(command); // references it cannot fill stay as written
  // No quoting: every blank or tab separates words.
  const Split words(command, " \t", true);
  std::vector<char*> args;
  for (const std::string& word : words)
    args.push_back(const_cast<char*>(word.c_str()));
  // An empty command names no program: it fails as one that is not found.
  static char noName[] = "";
  if (args.empty())
    args.push_back(noName);
  args.push_back(nullptr);
  Spawn(args[0], args.data(), "rwe");
  try {
    set_nonblocking(in);
  } catch (...) {
    // No Client will exist to end it.
    kill(clientPid, SIGKILL);
    waitpid(clientPid, nullptr, 0);
    throw;
  }
  ready = false;
}

int Client::Spawn(const char* executable, char** args, const char* mode)
{
  const bool reads = strchr(mode, 'r') != nullptr;
  const bool writes = strchr(mode, 'w') != nullptr;
  const bool joinsError = strchr(mode, 'e') != nullptr;
  // The child only writes this and ends: it is made before the fork.
  char notFound[BUFFER_SIZE];
  snprintf(notFound, sizeof notFound, get_message(140), executable);
  const size_t notFoundLength = strlen(notFound);

  int input[2], output[2];
  _syscall_rc = pipe2(input, O_CLOEXEC);
  if (_syscall_rc == -1)
    syscall_failed("pipe", _syscall_rc, EXPECT_RC_NOT_MINUS_1, static_cast<const void*>(input));
  _syscall_rc = pipe2(output, O_CLOEXEC);
  if (_syscall_rc == -1) {
    close_all({input[0], input[1]});
    syscall_failed("pipe", _syscall_rc, EXPECT_RC_NOT_MINUS_1, static_cast<const void*>(output));
  }
  // The agent's ends must fit the tracker; nothing is started otherwise.
  if (input[1] >= FD_TRACKER_LIMIT || output[0] >= FD_TRACKER_LIMIT) {
    close_all({input[0], input[1], output[0], output[1]});
    throw Error(210, FD_TRACKER_LIMIT);
  }

  const pid_t pid = fork();
  if (pid == -1) {
    close_all({input[0], input[1], output[0], output[1]});
    syscall_failed("fork", pid, EXPECT_RC_NOT_MINUS_1);
  }
  if (pid == 0) {
    // The console connection and the other clients' pipes.
    fdTracker.CloseAll();
    for (int* fd : {&input[0], &input[1], &output[0], &output[1]})
      move_above_standard(*fd);
    close(input[1]);
    if (writes)
      dup2(input[0], 0);
    close(output[0]);
    if (reads) {
      dup2(output[1], 1);
      if (joinsError)
        dup2(1, 2);
    }
    // The program starts as a fresh process would: the agent's handlers are
    // reset by exec, and nothing stays blocked.
    signal(SIGINT, SIG_DFL);
    signal(SIGPIPE, SIG_DFL);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    execvp(executable, args);
    (void)!write(2, notFound, notFoundLength);
    _exit(127);
  }

  clientPid = pid;
  close(input[0]);
  close(output[1]);
  int readEnd = -1, writeEnd = -1;
  if (reads) {
    readEnd = output[0];
    fdTracker.Add(readEnd);
  } else {
    close(output[0]);
  }
  if (writes) {
    writeEnd = input[1];
    fdTracker.Add(writeEnd);
  } else {
    close(input[1]);
  }
  Redirect(readEnd, writeEnd);
  return pid;
}

char* Client::ReadLine()
{
  if (outputEnded)
    throw BrokenConnection();
  const long double start = microseconds();
  int length = 0;
  line[0] = '\0';
  while (length < CLIENT_LINE_SIZE - 1) {
    char byte;
    const ssize_t n = read(in, &byte, 1);
    if (n == 1) {
      line[length++] = byte;
      line[length] = '\0';
      if (byte == '\n')
        break;
      continue;
    }
    if (n < 0 && errno == EINTR)
      continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (length == 0)
        break;
      const long double waited = microseconds() - start;
      if (waited > PARTIAL_LINE_WAIT)
        break;
      wait_for_rest(in, waited);
      continue;
    }
    // The end of the output. A last line without its newline is still
    // delivered; the next call reports the end.
    if (length == 0)
      throw BrokenConnection();
    outputEnded = true;
    break;
  }
  if (TakePrompt(line, prompt))
    ready = true;
  return line;
}

void Client::Write(const void* data, int length)
{
  Stream::Write(data, length);
  ready = false;
}

void Client::Interrupt(std::string& interruptCommand)
{
  if (ready || interruptCommand.empty())
    return;
  info(3, 832, interruptCommand.c_str());
  const int result = system(interruptCommand.c_str());
  (void)result;
}

void Client::Kill()
{
  // Never a signal to a process id that is not (or no longer) this client's.
  if (clientPid <= 0 || reaped)
    return;
  try {
    signal_child(clientPid, SIGKILL);
  } catch (Error&) {
    // The client itself still goes; the failure is reported.
    info(3, 831, clientPid, SIGKILL);
    kill(clientPid, SIGKILL);
    throw;
  }
  info(3, 831, clientPid, SIGKILL);
  kill(clientPid, SIGKILL);
}

bool Client::Exists()
{
  if (clientPid <= 0 || reaped)
    return false;
  do
    _syscall_rc = waitpid(clientPid, nullptr, WNOHANG);
  while (_syscall_rc == -1 && errno == EINTR);
  if (_syscall_rc == -1)
    syscall_failed("waitpid", _syscall_rc, EXPECT_RC_NOT_MINUS_1_SPACED, clientPid,
                   static_cast<const void*>(nullptr), WNOHANG);
  if (_syscall_rc == 0)
    return true;
  reaped = true;
  return false;
}
