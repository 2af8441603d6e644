// Helpers of the console's end-to-end tests: the files of a console run and
// an agent played by the test itself over TCP with the library's coding.
#pragma once

#include <chrono>
#include <csignal>
#include <thread>
#include <poll.h>
#include <regex>
#include <string>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "cluster.h"
#include "protocol.h"

namespace consoletest {

using namespace std::chrono_literals;

constexpr int PORT = 18801;
constexpr int KEY = 4242;
const std::string FAKE_AGENT = TEST_BIN_DIR "/standins/nusk_fake_agent";

/// Writes the configuration file t.cfg and the instance file t.inst
/// (clients 0 and 1 on 127.0.0.1, client 2 on 127.0.0.2: two agents) into
/// the cluster's work directory; returns the console's command line.
inline std::vector<std::string> ConsoleArgs(cluster::Cluster& c, std::vector<std::string> extra = {},
                                            const std::string& instance =
                                              "host\n127.0.0.1\n127.0.0.1\n127.0.0.2\n")
{
  c.write_user_file(c.workdir() + "/t.cfg", "client=/bin/true %id\nclient_prompt=fc>\n");
  c.write_user_file(c.workdir() + "/t.inst", instance);
  std::vector<std::string> args = {NUSK_BIN, "-n", "-p", std::to_string(PORT), "-k",
                                   std::to_string(KEY), "-H", "127.0.0.1", "-P", "/bin/true",
                                   "-c", "t.cfg", "-t", "t.inst"};
  args.insert(args.end(), extra.begin(), extra.end());
  return args;
}

/// The console's standard output without what its terminal writes first
/// (automatic and reverse wrap on), terminal or not.
inline std::string Out(const std::string& raw)
{
  const std::string setup = "\033[?7h\033[?45h";
  EXPECT_EQ(raw.compare(0, setup.size(), setup), 0) << raw;
  return raw.compare(0, setup.size(), setup) == 0 ? raw.substr(setup.size()) : raw;
}

/// The errno of an error report is the system's business: only its place.
inline std::string WithoutErrno(const std::string& text)
{
  return std::regex_replace(text, std::regex(R"(\[errno = [0-9]+\])"), "[errno = N]");
}

inline size_t Count(const std::string& text, const std::string& what)
{
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
    ++n;
  return n;
}

/// Sends the interrupt signal until the console shows its `nth` interrupt
/// prompt; false after the bound. The console takes SIGINT only while it
/// waits for a busy group, and a signal that comes just before that wait
/// (right after the command went out) has no effect, so one signal is not
/// enough.
inline bool InterruptUntil(cluster::Process& console, size_t nth,
                           std::chrono::milliseconds bound = 20s)
{
  const auto deadline = std::chrono::steady_clock::now() + bound;
  while (std::chrono::steady_clock::now() < deadline) {
    console.signal(SIGINT);
    for (int look = 0; look < 5; ++look) {
      if (Count(console.out(), ":int) ") >= nth)
        return true;
      std::this_thread::sleep_for(50ms);
    }
  }
  return false;
}

/// An agent played by the test: a TCP connection to the console whose reads
/// give up after 30 s, so a test fails instead of hanging.
class Peer {
public:
  explicit Peer(int port = PORT)
      : fd_(cluster::connect_tcp("127.0.0.1", port, 20s)), stream_(fd_, fd_)
  {
    struct timeval limit = {30, 0};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  }
  ~Peer() { Close(); }
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;

  int fd() const { return fd_; }
  Stream& stream() { return stream_; }

  void Send(const std::string& bytes)
  {
    if (write(fd_, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()))
      ADD_FAILURE() << "short write";
  }

  /// Greets and reads the start block.
  ::Setup Join(int agentNo, int key = KEY)
  {
    WriteHello(stream_, agentNo, key);
    ::Setup setup;
    ReadSetup(stream_, setup);
    clients_ = setup.clients;
    return setup;
  }

  /// The next console message; a lost connection or 30 s of silence is a
  /// failure of the test.
  Command Next()
  {
    Command command;
    try {
      ReadCommand(stream_, clients_, command);
    } catch (BrokenConnection&) {
      ADD_FAILURE() << "no message from the console";
    }
    return command;
  }

  /// Nothing arrives within `ms`.
  bool Quiet(int ms = 300)
  {
    struct pollfd p = {fd_, POLLIN, 0};
    return poll(&p, 1, ms) == 0;
  }

  /// The console closed the connection (within the read bound).
  bool Closed()
  {
    char c;
    return read(fd_, &c, 1) == 0;
  }

  void Data(ClientId id, const std::string& line) { WriteData(stream_, id, line); }
  void Ready(ClientId id) { WriteReady(stream_, id); }
  void ReadyAll()
  {
    Group clients = clients_;
    for (Group::iterator i = clients.begin(); i != clients.end(); i++)
      Ready(*i);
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

/// "kind group text" of a message, for expectations.
inline std::string Shown(const Command& c)
{
  std::string text = std::string(1, c.kind) + " " + c.group;
  if (c.kind == MT_COMMAND_GROUP) {
    for (const Range& r : c.share.rangeList)
      text += " [" + std::to_string(r.first) + "," + std::to_string(r.last) + ")";
    if (c.share.empty())
      text += " empty";
  } else if (!c.text.empty()) {
    text += " " + c.text;
  }
  return text;
}

} // namespace consoletest
