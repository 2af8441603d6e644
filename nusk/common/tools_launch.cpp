// The agent launcher.
//
// Each agent, or the first agent of each batch, is started as
//   <remote shell> <host> -n '<agent> <console host> <number> -p ... &'
// The remote shell program is run directly with that argument vector, never
// through a local command interpreter, so nothing in a host name or path
// can change what runs here. The quoted part is a command for the remote
// host's shell (that is what a remote shell runs); every word of it that
// holds anything but plain characters is single-quoted, so the remote side
// sees exactly the intended words, and plain words give the very text the
// console has always sent. Host names must be plain host names: one that
// could pass for an option of the remote shell, or that carries shell
// syntax or the ':' that separates the hosts of a batch, is refused.
//
// The remote shell runs detached, as a command in the background of a
// non-interactive shell would: in a grandchild (so no zombie is left), with
// standard input from /dev/null and interrupt and quit ignored. A program
// that cannot be run is reported as a failed start.
#include <cassert>
#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "message.h"
#include "tools.h"

namespace {

bool is_plain_word(const std::string& word)
{
  if (word.empty())
    return false;
  for (char c : word)
    if (!isalnum(static_cast<unsigned char>(c)) && strchr("_./:=@%+,-", c) == nullptr)
      return false;
  return true;
}

// The word as the remote shell must see it.
std::string shell_word(const std::string& word)
{
  if (is_plain_word(word))
    return word;
  std::string quoted = "'";
  for (char c : word) {
    if (c == '\'')
      quoted += "'\\''";
    else
      quoted += c;
  }
  return quoted + "'";
}

// The remote shell command line after -r: kept in double quotes as long as
// it is plain words and blanks, single-quoted otherwise.
std::string remote_shell_word(const std::string& remoteShell)
{
  for (const std::string& w : Split(remoteShell, " \t", true))
    if (!is_plain_word(w))
      return shell_word(remoteShell);
  return "\"" + remoteShell + "\"";
}

bool is_host_name(const std::string& host)
{
  if (host.empty() || host[0] == '-')
    return false;
  for (char c : host)
    if (!isalnum(static_cast<unsigned char>(c)) && c != '.' && c != '-' && c != '_')
      return false;
  return true;
}

struct AgentStart {
  std::string text;              // the command as the diagnostics and messages show it
  std::vector<std::string> argv; // what is run
};

// Starts argv detached; 0, or the errno of the failed pipe, fork or exec.
int start_detached(const std::vector<std::string>& argv)
{
  std::vector<char*> args;
  for (const std::string& a : argv)
    args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  int report[2];
  if (pipe2(report, O_CLOEXEC) != 0)
    return errno;
  const pid_t child = fork();
  if (child < 0) {
    const int e = errno;
    close(report[0]);
    close(report[1]);
    return e;
  }
  if (child == 0) {
    close(report[0]);
    const pid_t grandchild = fork();
    if (grandchild != 0) {
      if (grandchild < 0) {
        const int e = errno;
        (void)!write(report[1], &e, sizeof e);
      }
      _exit(0);
    }
    struct sigaction ignore = {};
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGINT, &ignore, nullptr);
    sigaction(SIGQUIT, &ignore, nullptr);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    const int null = open("/dev/null", O_RDONLY);
    if (null > 0) {
      dup2(null, 0);
      close(null);
    }
    execvp(args[0], args.data());
    const int e = errno;
    (void)!write(report[1], &e, sizeof e);
    _exit(127);
  }
  close(report[1]);
  int status;
  while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  // The pipe closes without a word when the program runs.
  int e = 0;
  ssize_t n;
  while ((n = read(report[0], &e, sizeof e)) < 0 && errno == EINTR) {
  }
  close(report[0]);
  return n == static_cast<ssize_t>(sizeof e) ? (e != 0 ? e : EIO) : 0;
}

} // namespace

void launch_agents(std::vector<std::string>& hostList, int fanOut, const char* remoteShell,
                   const char* agentPath, const char* serverHost, int agentId, int serverPort,
                   int sessionKey)
{
  assert(fanOut > 0);
  const int n = static_cast<int>(hostList.size());
  const int batch = fanOut >= n ? 1 : n / fanOut;
  const Split shellWords(remoteShell, " \t", true);
  const char* const closing = info_level > 0 ? " >&- <&- &" : " >&- 2>&- <&- &";

  // Every command is built and checked before the first one runs, so a bad
  // host name starts nothing.
  std::vector<AgentStart> starts;
  for (int first = 0; first < n; first += batch) {
    const int end = first + batch < n ? first + batch : n;
    const std::string& host = hostList[first];
    std::string remote = shell_word(agentPath) + " " + shell_word(serverHost) + " " +
                         std::to_string(agentId + first) + " -p " + std::to_string(serverPort) +
                         " -k " + std::to_string(sessionKey) + " -i " + std::to_string(info_level);
    bool valid = is_host_name(host);
    if (end - first > 1) {
      std::string others;
      for (int i = first + 1; i < end; ++i) {
        valid = valid && is_host_name(hostList[i]);
        others += (i > first + 1 ? ":" : "") + hostList[i];
      }
      remote += " -r " + remote_shell_word(remoteShell) + " -P " + shell_word(agentPath) +
                " -H " + shell_word(others) + " -f " + std::to_string(fanOut);
    }
    remote += closing;

    AgentStart start;
    start.text = std::string(remoteShell) + " " + host + " -n '" + remote + "' &";
    if (!valid || shellWords.empty())
      throw Error(100, start.text.c_str());
    start.argv.assign(shellWords.begin(), shellWords.end());
    start.argv.push_back(host);
    start.argv.push_back("-n");
    start.argv.push_back(remote);
    starts.push_back(start);
  }

  for (const AgentStart& start : starts) {
    info(2, "%s\n", start.text.c_str());
    const int failure = start_detached(start.argv);
    if (failure != 0) {
      errno = failure;
      throw Error(100, start.text.c_str());
    }
  }
}
