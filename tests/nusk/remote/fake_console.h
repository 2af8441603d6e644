// A console played by the test: it listens on 127.0.0.1 (a port of its
// own), starts the real agent program, and speaks the console-agent
// messages over the accepted connections with the library's coding. Every
// read gives up after 20 s, so a test fails instead of hanging; the agent
// runs in a process group of its own, which the end of the test kills with
// everything the agent started.
#pragma once

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <netinet/in.h>
#include <poll.h>
#include <regex>
#include <string>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "nusk/common/helpers.h"
#include "protocol.h"
#include "tools.h"

extern char** environ;

namespace agenttest {

const std::string NUSKA = NUSKA_BIN;
const std::string FAKECLIENT = SOURCE_DIR "/tests/nusk/remote/fakeclient";
const std::string RSH = TEST_BIN_DIR "/standins/nusk_rsh";
constexpr int KEY = 4242;

/// The errno of an error report is the system's business: only its place.
inline std::string WithoutErrno(const std::string& text)
{
  return std::regex_replace(text, std::regex(R"(\[errno = [0-9]+\])"), "[errno = N]");
}

inline bool Gone(pid_t pid)
{
  for (int tries = 0; tries < 2000; ++tries) {
    if (kill(pid, 0) != 0 && errno == ESRCH)
      return true;
    usleep(10000);
  }
  return false;
}

/// One accepted agent connection.
class Connection {
public:
  explicit Connection(int fd) : fd_(fd), stream_(fd, fd)
  {
    struct timeval limit = {20, 0};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  }
  ~Connection() { Close(); }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  Stream& stream() { return stream_; }

  Hello Greeting()
  {
    Hello hello;
    try {
      ReadHello(stream_, hello);
    } catch (BrokenConnection&) {
      ADD_FAILURE() << "no greeting";
      hello.agentNo = -1;
    }
    return hello;
  }

  void Setup(Group clients, std::vector<Config> configs, int infoLevel = 0)
  {
    clients_ = clients;
    WriteSetup(stream_, clients, configs, infoLevel);
  }

  void Send(const std::string& group, char kind, const std::string& text)
  {
    WriteCommand(stream_, group, kind, text);
  }
  void Send(const std::string& group, char kind) { WriteCommand(stream_, group, kind); }
  void Globals(Config globals) { WriteGlobalConfig(stream_, globals); }
  void Define(const std::string& name, Group share) { WriteGroup(stream_, name, share); }
  void Raw(const std::string& bytes) { testhelp::put(fd_, bytes); }

  /// The next agent message as text: "D <client> <line>", "R <client>",
  /// "E <error text>", or "closed" when the connection ends or stays silent.
  std::string Next()
  {
    Report report;
    Error error;
    try {
      ReadReport(stream_, clients_, report, error);
    } catch (BrokenConnection&) {
      // Also a reset, or 20 s without a message.
      return "closed";
    }
    switch (report.kind) {
    case MT_CLIENT_DATA:
      return "D " + std::to_string(report.client) + " " + report.line;
    case MT_CLIENT_READY:
      return "R " + std::to_string(report.client);
    default:
      return "E " + WithoutErrno(std::string(error.message) + " [errno = " +
                                 std::to_string(error.errorNo) + "]");
    }
  }

  /// Messages until `count` of them are "R"s (or the connection ends).
  std::vector<std::string> UntilReady(int count)
  {
    std::vector<std::string> got;
    while (count > 0) {
      got.push_back(Next());
      if (got.back() == "closed")
        break;
      if (got.back()[0] == 'R')
        --count;
    }
    return got;
  }

  /// Nothing arrives within `ms`.
  bool Quiet(int ms = 500)
  {
    struct pollfd p = {fd_, POLLIN, 0};
    return poll(&p, 1, ms) == 0;
  }

  /// The agent closed the connection within 20 s; what came before is
  /// skipped.
  bool Closed()
  {
    const long double deadline = microseconds() + 20000000.0L;
    char buf[4096];
    while (microseconds() < deadline) {
      const ssize_t n = read(fd_, buf, sizeof buf);
      // A close with bytes still unread resets the connection.
      if (n == 0 || (n < 0 && errno == ECONNRESET))
        return true;
      if (n < 0)
        return false; // silent for 20 s
    }
    return false;
  }

  void Close()
  {
    if (fd_ >= 0)
      close(fd_);
    fd_ = -1;
  }

private:
  int fd_;
  Stream stream_;
  Group clients_;
};

/// The listening console and the agent it started.
class FakeConsole {
public:
  FakeConsole()
  {
    listen_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = 0;
    if (bind(listen_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        listen(listen_, 16) != 0)
      ADD_FAILURE() << "listen: " << strerror(errno);
    socklen_t length = sizeof address;
    getsockname(listen_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
  }
  ~FakeConsole()
  {
    connections_.clear();
    if (pid_ > 0) {
      kill(-pid_, SIGKILL);
      Wait(20000);
    }
    close(listen_);
  }
  FakeConsole(const FakeConsole&) = delete;
  FakeConsole& operator=(const FakeConsole&) = delete;

  int port() const { return port_; }
  std::string Port() const { return std::to_string(port_); }
  pid_t pid() const { return pid_; }

  /// The agent's command line for this console: host, number, port, key.
  std::vector<std::string> Args(const std::string& agentNo, std::vector<std::string> extra = {})
  {
    std::vector<std::string> args = {"127.0.0.1", agentNo, "-p", Port(), "-k",
                                     std::to_string(KEY)};
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
  }

  /// Starts nuska with `args` and `env` added to the test's environment (an
  /// entry of `env` replaces the test's of the same name, so the caller's
  /// PATH never decides what is found); its standard output and error go to
  /// files of `dir`. With
  /// `closedStandard` it starts with descriptors 0, 1 and 2 closed, as the
  /// console's launch command starts it.
  void Start(const testhelp::TempDir& dir, std::vector<std::string> args,
             std::vector<std::string> env = {}, bool closedStandard = false)
  {
    out_ = dir / "agent.out";
    err_ = dir / "agent.err";
    std::vector<std::string> argv;
    if (closedStandard) {
      std::string line = "exec '" + NUSKA + "'";
      for (const std::string& a : args)
        line += " '" + a + "'";
      line += " >&- 2>&- <&-";
      argv = {"/bin/sh", "-c", line};
    } else {
      argv = {NUSKA};
      argv.insert(argv.end(), args.begin(), args.end());
    }
    auto name_of = [](const std::string& entry) { return entry.substr(0, entry.find('=')); };
    std::vector<std::string> environment;
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string entry = *e;
      if (std::none_of(env.begin(), env.end(),
                       [&](const std::string& x) { return name_of(x) == name_of(entry); }))
        environment.push_back(entry);
    }
    environment.insert(environment.end(), env.begin(), env.end());
    fflush(nullptr);
    pid_ = fork();
    if (pid_ == 0) {
      setpgid(0, 0);
      const int in = open("/dev/null", O_RDONLY);
      const int out = open(out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      const int err = open(err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      dup2(in, 0);
      dup2(out, 1);
      dup2(err, 2);
      std::vector<char*> a, e;
      for (std::string& s : argv)
        a.push_back(s.data());
      a.push_back(nullptr);
      for (std::string& s : environment)
        e.push_back(s.data());
      e.push_back(nullptr);
      execve(a[0], a.data(), e.data());
      _exit(127);
    }
    setpgid(pid_, pid_);
  }

  /// The next connection (within 20 s), or null.
  Connection* Accept()
  {
    struct pollfd p = {listen_, POLLIN, 0};
    if (poll(&p, 1, 20000) != 1) {
      ADD_FAILURE() << "no agent connected";
      return nullptr;
    }
    const int fd = accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
    connections_.push_back(std::make_unique<Connection>(fd));
    return connections_.back().get();
  }

  /// Waits for the agent to end; its exit status, 128 + a signal, or -1
  /// after the bound.
  int Wait(int ms = 20000)
  {
    for (int waited = 0; waited < ms; waited += 10) {
      int status;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      usleep(10000);
    }
    return -1;
  }

  std::string Out() const { return Read(out_); }
  std::string Err() const { return Read(err_); }

private:
  static std::string Read(const std::string& path)
  {
    std::string text;
    if (FILE* f = fopen(path.c_str(), "r")) {
      char buf[4096];
      size_t n;
      while ((n = fread(buf, 1, sizeof buf, f)) > 0)
        text.append(buf, n);
      fclose(f);
    }
    return text;
  }

  int listen_ = -1;
  int port_ = 0;
  pid_t pid_ = -1;
  std::string out_, err_;
  std::vector<std::unique_ptr<Connection>> connections_;
};

/// The variables of a client of the fake client program; its process id
/// goes to `dir`/pid.<id>.
inline Config FakeClientConfig(int id, const std::string& dir)
{
  Config config;
  config["client"] = FAKECLIENT + " %id " + dir;
  config["client_prompt"] = "fc>";
  config["host"] = "127.0.0.1";
  config["id"] = std::to_string(id);
  return config;
}

} // namespace agenttest
