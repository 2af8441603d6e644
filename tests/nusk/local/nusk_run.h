// Runs the built console as a child process with captured output and a
// bounded wait, for the tests of its options and files.
#pragma once

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <optional>
#include <poll.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

namespace nuskrun {

/// What the console's terminal writes first, terminal or not (automatic
/// and reverse wrap on); RunNusk leaves it out of `out`.
inline const std::string TERMINAL_SETUP = "\033[?7h\033[?45h";

struct Outcome {
  std::string out;
  std::string err;
  int exit_code = -1;  // -1 when it did not exit by itself
  bool stopped = false; // ended by the test once `until` appeared
};

struct Spec {
  std::vector<std::string> args;  // after the program name
  std::string cwd;                // where it runs
  std::vector<std::string> env;   // added to LANG, NLSPATH, HOME (cwd), PATH
  std::string input;              // standard input, then its end
  std::string until;              // stop the console once stderr or stdout holds this
  std::function<bool(const Outcome&)> done; // or once this holds (checked every 50 ms)
  int seconds = 20;
};

inline Outcome RunNusk(const Spec& run)
{
  int out[2], err[2], in[2];
  if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0 || pipe2(in, O_CLOEXEC) != 0)
    ADD_FAILURE() << "pipe: " << strerror(errno);
  std::vector<std::string> env = {"LANG=C", "NLSPATH=" CATALOG_DIR "/%N", "HOME=" + run.cwd,
                                  "PATH=/usr/local/bin:/usr/bin:/bin"};
  for (const std::string& e : run.env) {
    const std::string name = e.substr(0, e.find('=') + 1);
    bool replaced = false;
    for (std::string& old : env)
      if (old.compare(0, name.size(), name) == 0) {
        old = e;
        replaced = true;
      }
    if (!replaced)
      env.push_back(e);
  }
  std::vector<std::string> argv = {NUSK_BIN};
  argv.insert(argv.end(), run.args.begin(), run.args.end());

  fflush(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(in[0], 0);
    dup2(out[1], 1);
    dup2(err[1], 2);
    if (!run.cwd.empty() && chdir(run.cwd.c_str()) != 0)
      _exit(126);
    std::vector<char*> a, e;
    for (const std::string& s : argv)
      a.push_back(const_cast<char*>(s.c_str()));
    a.push_back(nullptr);
    for (const std::string& s : env)
      e.push_back(const_cast<char*>(s.c_str()));
    e.push_back(nullptr);
    execve(a[0], a.data(), e.data());
    _exit(127);
  }
  close(in[0]);
  close(out[1]);
  close(err[1]);
  if (!run.input.empty() && write(in[1], run.input.data(), run.input.size()) < 0)
    ADD_FAILURE() << "write: " << strerror(errno);
  close(in[1]);

  Outcome outcome;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(run.seconds);
  bool outOpen = true, errOpen = true;
  while (outOpen || errOpen) {
    if (!run.until.empty() && (outcome.err.find(run.until) != std::string::npos ||
                               outcome.out.find(run.until) != std::string::npos)) {
      outcome.stopped = true;
      break;
    }
    if (run.done && run.done(outcome)) {
      outcome.stopped = true;
      break;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                        deadline - std::chrono::steady_clock::now())
                        .count();
    if (left <= 0)
      break;
    struct pollfd p[2] = {{outOpen ? out[0] : -1, POLLIN, 0}, {errOpen ? err[0] : -1, POLLIN, 0}};
    const int wait = run.done && left > 50 ? 50 : static_cast<int>(left);
    if (poll(p, 2, wait) < 0 && errno != EINTR)
      break;
    char buf[4096];
    for (int i = 0; i < 2; ++i) {
      if (p[i].revents == 0)
        continue;
      const ssize_t n = read(p[i].fd, buf, sizeof buf);
      if (n > 0)
        (i == 0 ? outcome.out : outcome.err).append(buf, static_cast<size_t>(n));
      else
        (i == 0 ? outOpen : errOpen) = false;
    }
  }
  if (outOpen || errOpen)
    kill(pid, SIGKILL);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status) && !outcome.stopped)
    outcome.exit_code = WEXITSTATUS(status);
  if (outcome.out.compare(0, TERMINAL_SETUP.size(), TERMINAL_SETUP) == 0)
    outcome.out.erase(0, TERMINAL_SETUP.size());
  else
    ADD_FAILURE() << "no terminal set-up at the start of the output";
  close(out[0]);
  close(err[0]);
  return outcome;
}

} // namespace nuskrun
