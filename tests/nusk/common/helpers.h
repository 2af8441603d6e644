// Helpers of the shell library tests: child processes with a bounded wait,
// captured output, temporary directories and descriptor pairs.
#pragma once

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

namespace testhelp {

/// Reads what arrives on fd until its end or until `ms` pass without a byte.
inline std::string drain(int fd, int ms = 5000)
{
  std::string out;
  char buf[4096];
  for (;;) {
    struct pollfd p = {fd, POLLIN, 0};
    const int r = poll(&p, 1, ms);
    if (r < 0 && errno == EINTR)
      continue;
    if (r <= 0)
      break;
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0)
      break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

/// Reads exactly n bytes (fewer when the writer ends or 10 s pass).
inline std::string drain_exact(int fd, size_t n)
{
  std::string out;
  char buf[4096];
  while (out.size() < n) {
    struct pollfd p = {fd, POLLIN, 0};
    const int r = poll(&p, 1, 10000);
    if (r < 0 && errno == EINTR)
      continue;
    if (r <= 0)
      break;
    const size_t want = n - out.size() < sizeof buf ? n - out.size() : sizeof buf;
    const ssize_t got = read(fd, buf, want);
    if (got < 0 && errno == EINTR)
      continue;
    if (got <= 0)
      break;
    out.append(buf, static_cast<size_t>(got));
  }
  return out;
}

/// The bytes waiting on fd now (none when nothing arrives within `ms`).
inline std::string available(int fd, int ms = 200)
{
  std::string out;
  char buf[4096];
  struct pollfd p = {fd, POLLIN, 0};
  while (poll(&p, 1, out.empty() ? ms : 0) > 0) {
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0)
      break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

/// Runs `body` in a freshly started copy of the test program (for what a
/// process does only once, such as opening the message catalog) and expects
/// it to return `expected`.
inline void expect_in_fresh_process(const std::function<std::string()>& body,
                                    const std::string& expected)
{
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
    {
      const std::string got = body();
      if (got != expected) {
        fprintf(stderr, "got:\n%s\nexpected:\n%s\n", got.c_str(), expected.c_str());
        _exit(1);
      }
      _exit(0);
    },
    ::testing::ExitedWithCode(0), "");
}

/// Redirects a descriptor (1 or 2) into a file for its lifetime.
class Capture {
public:
  explicit Capture(int fd) : fd_(fd)
  {
    fflush(nullptr);
    char name[] = "/tmp/nusk_capture_XXXXXX";
    file_ = mkstemp(name);
    unlink(name);
    saved_ = dup(fd_);
    dup2(file_, fd_);
  }
  ~Capture() { Restore(); }
  /// Stops capturing and returns what was written.
  std::string Text()
  {
    Restore();
    std::string out;
    char buf[4096];
    lseek(file_, 0, SEEK_SET);
    ssize_t n;
    while ((n = read(file_, buf, sizeof buf)) > 0)
      out.append(buf, static_cast<size_t>(n));
    return out;
  }

private:
  void Restore()
  {
    if (saved_ < 0)
      return;
    fflush(nullptr);
    dup2(saved_, fd_);
    close(saved_);
    saved_ = -1;
  }
  int fd_;
  int file_;
  int saved_;
};

/// A directory under /tmp removed with its contents at the end.
class TempDir {
public:
  TempDir()
  {
    char name[] = "/tmp/nusk_test_XXXXXX";
    path_ = mkdtemp(name);
  }
  ~TempDir()
  {
    const std::string cmd = "rm -rf '" + path_ + "'";
    if (system(cmd.c_str()) != 0)
      fprintf(stderr, "could not remove %s\n", path_.c_str());
  }
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

private:
  std::string path_;
};

/// A connected pair of stream sockets, closed at the end unless released.
struct SocketPair {
  int fd[2] = {-1, -1};
  explicit SocketPair(int type = SOCK_STREAM)
  {
    if (socketpair(AF_UNIX, type | SOCK_CLOEXEC, 0, fd) != 0)
      ADD_FAILURE() << "socketpair: " << strerror(errno);
  }
  ~SocketPair()
  {
    for (int f : fd)
      if (f >= 0)
        close(f);
  }
  SocketPair(const SocketPair&) = delete;
  SocketPair& operator=(const SocketPair&) = delete;
  void CloseEnd(int i)
  {
    close(fd[i]);
    fd[i] = -1;
  }
};

/// Writes all bytes to fd.
inline void put(int fd, const std::string& bytes)
{
  size_t off = 0;
  while (off < bytes.size()) {
    const ssize_t n = write(fd, bytes.data() + off, bytes.size() - off);
    if (n <= 0) {
      ADD_FAILURE() << "write failed: " << strerror(errno);
      return;
    }
    off += static_cast<size_t>(n);
  }
}

/// Bytes from a list of values 0-255, for wire expectations.
inline std::string bytes(std::initializer_list<int> values)
{
  std::string s;
  for (int v : values)
    s += static_cast<char>(v);
  return s;
}

/// The text of an environment variable for the scope of the object.
class ScopedEnv {
public:
  ScopedEnv(const char* name, const char* value) : name_(name)
  {
    const char* old = getenv(name);
    had_ = old != nullptr;
    if (had_)
      old_ = old;
    if (value != nullptr)
      setenv(name, value, 1);
    else
      unsetenv(name);
  }
  ~ScopedEnv()
  {
    if (had_)
      setenv(name_.c_str(), old_.c_str(), 1);
    else
      unsetenv(name_.c_str());
  }

private:
  std::string name_, old_;
  bool had_ = false;
};

} // namespace testhelp
