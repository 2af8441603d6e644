// Runs a piece of test code in a forked child with its standard output and
// standard error captured, so that tests of process-global state (message
// levels, destinations, exits) start from a fresh copy every time.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

struct ChildResult {
  int status = -1; // exit status, or 128 + signal
  bool timed_out = false;
  std::string out;
  std::string err;
};

// fn runs in the child; its return ends the child with exit(0) unless fn
// exits itself. The child is killed after timeout_ms.
inline ChildResult run_in_child(const std::function<void()>& fn, int timeout_ms = 60000,
                                const std::string& input = "")
{
  int out[2], err[2], in[2];
  if (pipe(out) != 0 || pipe(err) != 0 || pipe(in) != 0)
    abort();
  // Nothing the parent has buffered may come out of the child as well.
  fflush(stdout);
  fflush(stderr);
  pid_t pid = fork();
  if (pid == 0) {
    dup2(in[0], 0);
    dup2(out[1], 1);
    dup2(err[1], 2);
    close(in[0]);
    close(in[1]);
    close(out[0]);
    close(out[1]);
    close(err[0]);
    close(err[1]);
    fn();
    fflush(stdout);
    fflush(stderr);
    _exit(0);
  }
  close(in[0]);
  close(out[1]);
  close(err[1]);
  if (!input.empty()) {
    signal(SIGPIPE, SIG_IGN);
    size_t done = 0;
    while (done < input.size()) {
      ssize_t w = write(in[1], input.data() + done, input.size() - done);
      if (w <= 0)
        break;
      done += static_cast<size_t>(w);
    }
  }
  close(in[1]);
  ChildResult r;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  pollfd p[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  int open_count = 2;
  while (open_count > 0) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                    deadline - std::chrono::steady_clock::now())
                    .count();
    if (left <= 0) {
      r.timed_out = true;
      kill(pid, SIGKILL);
      break;
    }
    if (poll(p, 2, static_cast<int>(left)) <= 0)
      continue;
    for (int i = 0; i < 2; ++i) {
      if (p[i].fd < 0 || p[i].revents == 0)
        continue;
      char buf[4096];
      ssize_t n = read(p[i].fd, buf, sizeof buf);
      if (n <= 0) {
        close(p[i].fd);
        p[i].fd = -1;
        --open_count;
      } else {
        (i == 0 ? r.out : r.err).append(buf, static_cast<size_t>(n));
      }
    }
  }
  for (auto& q : p)
    if (q.fd >= 0)
      close(q.fd);
  int st = 0;
  waitpid(pid, &st, 0);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  return r;
}

// Runs a program with argv and an environment (NAME=value entries), with
// the given standard input; bounded like run_in_child. `prepare` runs in the
// child before the program (a private view of the file system, say); what it
// returns, when not empty, is printed on standard error and the child ends
// with 125.
inline ChildResult run_program(const std::string& path, const std::vector<std::string>& args,
                               const std::vector<std::string>& env, const std::string& input = "",
                               int timeout_ms = 60000,
                               const std::function<std::string()>& prepare = {})
{
  return run_in_child(
      [&] {
        if (prepare) {
          std::string failed = prepare();
          if (!failed.empty()) {
            fprintf(stderr, "SETUP %s\n", failed.c_str());
            _exit(125);
          }
        }
        std::vector<char*> a, e;
        a.push_back(const_cast<char*>(path.c_str()));
        for (auto& s : args)
          a.push_back(const_cast<char*>(s.c_str()));
        a.push_back(nullptr);
        for (auto& s : env)
          e.push_back(const_cast<char*>(s.c_str()));
        e.push_back(nullptr);
        execve(path.c_str(), a.data(), e.data());
        _exit(127);
      },
      timeout_ms, input);
}
