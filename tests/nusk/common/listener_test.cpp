// Listener: one suite run over each back end (select, poll, epoll), plus
// the back-end choice and the switch from select to poll.
#include <algorithm>
#include <csignal>
#include <memory>
#include <string>
#include <sys/resource.h>
#include <sys/time.h>
#include <vector>

#include <gtest/gtest.h>

#include "helpers.h"
#include "listener.h"
#include "tools.h"

using testhelp::put;
using testhelp::SocketPair;

namespace {

// Forces a back end for the Listeners made in its scope.
class ForcedMethod {
public:
  explicit ForcedMethod(int method) : saved_(enable_poll_method) { enable_poll_method = method; }
  ~ForcedMethod() { enable_poll_method = saved_; }

private:
  int saved_;
};

// Serves a stream by reading one int message; records what it served.
class Recorder : public EventHandler {
public:
  std::vector<Stream*> served;
  std::vector<Stream*> broken;
  std::vector<int> values;
  bool forget = true;
  std::function<void(Stream*)> before; // runs first in OnData

  void OnData(Stream* stream) override
  {
    // Recorded before the read, so a stream whose read fails appears in served and broken but adds
    // nothing to values.
    served.push_back(stream);
    if (before)
      before(stream);
    int v;
    *stream >> v >> endl;
    values.push_back(v);
  }
  // The result tells the Listener whether to drop the stream: true removes it, false keeps it
  // registered.
  bool OnConnectionBroken(Stream* stream) override
  {
    broken.push_back(stream);
    if (forget)
      stream->Close();
    return forget;
  }
};

// A stream over one end of a socket pair; the test writes the other end.
struct Peer {
  SocketPair pair;
  Stream stream;
  Peer() : stream(pair.fd[0], pair.fd[0]) {}
  void Send(int v)
  {
    Stream w(-1, pair.fd[1]);
    w << v << endl;
  }
  void Hangup() { pair.CloseEnd(1); }
  ~Peer()
  {
    // Once the stream has closed the descriptor, its number may already belong to something else,
    // so the pair must not close it again.
    if (stream.FdToRead() < 0)
      pair.fd[0] = -1; // closed through the stream
  }
};

// The default action of SIGALRM ends the process; an empty handler merely interrupts the wait.
void on_alarm(int) {}

} // namespace

class ListenerSuite : public ::testing::TestWithParam<PollMethod> {
protected:
  // As a fixture member this is set before the test body runs, and so before any Listener is made
  // there.
  ForcedMethod forced{GetParam()};
};

INSTANTIATE_TEST_SUITE_P(Backends, ListenerSuite, ::testing::Values(SELECT, POLL, EPOLL),
                         [](const auto& info) {
                           return std::string(info.param == SELECT ? "select"
                                              : info.param == POLL ? "poll"
                                                                   : "epoll");
                         });

TEST_P(ListenerSuite, UsesTheForcedBackend)
{
  Listener l;
  EXPECT_EQ(l.pollMethod, GetParam());
}

TEST_P(ListenerSuite, ATimeLimitWithoutInputReturnsZeroAndServesNothing)
{
  Peer a;
  Recorder h;
  Listener l;
  l.Add(&a.stream, &h);
  // The limit is in microseconds, so this waits a tenth of a second.
  EXPECT_EQ(l.Listen(100000), 0);
  EXPECT_TRUE(h.served.empty());
  EXPECT_EQ(l.Listen(500), 0); // below a millisecond: a pure check
}

TEST_P(ListenerSuite, ServesExactlyTheStreamsWithInput)
{
  Peer a, b, c;
  Recorder h;
  Listener l;
  l.Add(&a.stream, &h);
  l.Add(&b.stream, &h);
  l.Add(&c.stream, &h);
  EXPECT_EQ(l.GetSize(), 3);
  a.Send(1);
  c.Send(3);
  // The result is the number of streams served; b has no input and is not counted.
  EXPECT_EQ(l.Listen(1000000), 2);
  ASSERT_EQ(h.served.size(), 2u);
  // select and poll serve in map order (by address); epoll in event order.
  std::vector<Stream*> expected = {&a.stream, &c.stream};
  std::sort(expected.begin(), expected.end());
  if (GetParam() == EPOLL)
    std::sort(h.served.begin(), h.served.end());
  EXPECT_EQ(h.served, expected);
  // The messages were read in the first pass, so nothing is ready any more.
  EXPECT_EQ(l.Listen(1000), 0);
}

TEST_P(ListenerSuite, ManyReadyStreamsAreEachServedOnce)
{
  // The 300 pairs take 600 descriptors, which stays below the 1024 that select can handle.
  constexpr int N = 300; // more than one epoll wait returns
  std::vector<std::unique_ptr<Peer>> peers;
  Recorder h;
  Listener l;
  for (int i = 0; i < N; ++i) {
    peers.push_back(std::make_unique<Peer>());
    l.Add(&peers.back()->stream, &h);
    peers.back()->Send(i);
  }
  int calls = 0;
  // The cap on calls ends the loop if a back end stops making progress.
  while (static_cast<int>(h.served.size()) < N && calls < 5) {
    EXPECT_GT(l.Listen(1000000), 0);
    ++calls;
  }
  // Epoll may need a second call for the rest, while select and poll have to serve all 300 in one.
  EXPECT_LE(calls, GetParam() == EPOLL ? 2 : 1);
  std::vector<int> values = h.values;
  std::sort(values.begin(), values.end());
  ASSERT_EQ(static_cast<int>(values.size()), N);
  for (int i = 0; i < N; ++i)
    EXPECT_EQ(values[i], i);
}

TEST_P(ListenerSuite, APeerThatClosesIsServedThenForgotten)
{
  Peer a, b;
  Recorder h;
  Listener l;
  l.Add(&a.stream, &h);
  l.Add(&b.stream, &h);
  // A closed peer makes the stream readable with nothing to read. OnData is therefore called
  // first, and its failed read leads to OnConnectionBroken.
  a.Hangup();
  EXPECT_EQ(l.Listen(1000000), 1);
  EXPECT_EQ(h.served, std::vector<Stream*>{&a.stream});
  EXPECT_EQ(h.broken, std::vector<Stream*>{&a.stream});
  EXPECT_EQ(l.GetSize(), 1);
  EXPECT_EQ(l.Listen(100000), 0); // nothing left that wakes the wait
}

TEST_P(ListenerSuite, APipeWhoseWriterEndedIsServedOnceWithoutSpinning)
{
  int p[2];
  ASSERT_EQ(pipe2(p, O_CLOEXEC), 0);
  // A pipe in this state can report a hang-up without reporting input, so a back end that looked
  // only for input would miss it.
  close(p[1]); // only a hang-up is left on the read end
  Stream s(p[0], -1);
  // Keeps one quiet stream registered, so the last Listen has something to wait on after the pipe
  // is dropped.
  Peer idle;
  Recorder h;
  Listener l;
  l.Add(&s, &h);
  l.Add(&idle.stream, &h);
  EXPECT_EQ(l.Listen(1000000), 1);
  EXPECT_EQ(h.broken, std::vector<Stream*>{&s});
  EXPECT_EQ(l.GetSize(), 1);
  EXPECT_EQ(l.Listen(100000), 0);
}

TEST_P(ListenerSuite, AHandlerThatKeepsABrokenStreamKeepsItRegistered)
{
  Peer a;
  Recorder h;
  h.forget = false;
  // Throws before the read, which shows that a BrokenConnection from the handler takes the same
  // path as a real hang-up.
  h.before = [](Stream*) { throw BrokenConnection(); };
  Listener l;
  l.Add(&a.stream, &h);
  a.Send(1);
  l.Listen(1000000);
  EXPECT_EQ(h.broken.size(), 1u);
  EXPECT_EQ(l.GetSize(), 1);
  l.Delete(&a.stream);
  EXPECT_EQ(l.GetSize(), 0);
}

TEST_P(ListenerSuite, AStreamForgottenDuringAPassIsNotServed)
{
  Peer a, b;
  Recorder h;
  Listener l;
  l.Add(&a.stream, &h);
  l.Add(&b.stream, &h);
  // Whichever is served first forgets the other.
  h.before = [&](Stream* s) { l.Delete(s == &a.stream ? &b.stream : &a.stream); };
  // Both streams are ready in the same pass, so the Listener has to notice the removal after the
  // wait has already reported the other one.
  a.Send(1);
  b.Send(2);
  l.Listen(1000000);
  EXPECT_EQ(h.served.size(), 1u);
  EXPECT_EQ(l.GetSize(), 1);
}

TEST_P(ListenerSuite, AStreamAddedDuringAPassWaitsForTheNextPass)
{
  Peer a, late;
  Recorder h;
  Listener l;
  l.Add(&a.stream, &h);
  // The input is there before the stream is registered, so only the rule about passes can delay
  // serving it.
  late.Send(9);
  bool added = false;
  h.before = [&](Stream*) {
    // The flag keeps the handler from adding the stream again when the second pass calls it.
    if (!added)
      l.Add(&late.stream, &h);
    added = true;
  };
  a.Send(1);
  l.Listen(1000000);
  EXPECT_EQ(h.served, std::vector<Stream*>{&a.stream});
  l.Listen(1000000);
  EXPECT_EQ(h.served, (std::vector<Stream*>{&a.stream, &late.stream}));
  EXPECT_EQ(h.values, (std::vector<int>{1, 9}));
}

TEST_P(ListenerSuite, AnErrorFromAHandlerLeavesListen)
{
  Peer a, b;
  Recorder h;
  // Unlike BrokenConnection, an Error is not turned into a call of OnConnectionBroken but passes
  // out through Listen.
  h.before = [](Stream*) { throw Error(140, "ksh"); };
  Listener l;
  l.Add(&a.stream, &h);
  l.Add(&b.stream, &h);
  a.Send(1);
  b.Send(2);
  try {
    l.Listen(1000000);
    FAIL() << "no error";
  } catch (Error& e) {
    EXPECT_STREQ(e.message, "2800-140  Client 'ksh' not found.\n");
  }
  EXPECT_EQ(h.served.size(), 1u); // the other ready stream was not served
}

TEST_P(ListenerSuite, ASignalDuringTheWaitReturnsMinusOne)
{
  Peer a;
  Recorder h;
  Listener l;
  l.Add(&a.stream, &h);
  struct sigaction action = {}, old;
  action.sa_handler = on_alarm;
  sigaction(SIGALRM, &action, &old);
  struct itimerval timer = {};
  // The alarm fires once after 50 ms, well inside the 5 s limit, so -1 can be told apart from the
  // 0 of an expired limit.
  timer.it_value.tv_usec = 50000;
  setitimer(ITIMER_REAL, &timer, nullptr);
  EXPECT_EQ(l.Listen(5000000), -1);
  EXPECT_TRUE(h.served.empty());
  sigaction(SIGALRM, &old, nullptr);
}

TEST(ListenerChoice, EpollByDefaultAndTheExperimentSwitchForcesOthers)
{
  const struct {
    const char* experiment;
    PollMethod expected;
  } rows[] = {{nullptr, EPOLL}, {"p1", POLL}, {"p0", SELECT}, {"p2", EPOLL}, {"p9", EPOLL}};
  for (const auto& row : rows) {
    // Resetting to -1 for each row keeps the choice of the previous row from carrying over, as p9
    // must fall back to epoll by itself.
    ForcedMethod reset(-1);
    testhelp::ScopedEnv env("NUSK_EXPERIMENT", row.experiment);
    enable_experimental_features();
    Listener l;
    EXPECT_EQ(l.pollMethod, row.expected) << (row.experiment ? row.experiment : "unset");
    // The epoll descriptor is opened even when select or poll is chosen.
    EXPECT_GE(l.epollFd, 0);
  }
}

TEST(ListenerChoice, ALargeDescriptorSwitchesSelectToPollForGood)
{
  struct rlimit limit;
  getrlimit(RLIMIT_NOFILE, &limit);
  if (limit.rlim_max < 1100)
    GTEST_SKIP() << "descriptor limit too low";
  struct rlimit raised = limit;
  // The soft limit cannot go above the hard one, so 2048 is used only where the hard limit allows
  // it.
  raised.rlim_cur = limit.rlim_max < 2048 ? limit.rlim_max : 2048;
  setrlimit(RLIMIT_NOFILE, &raised);

  SocketPair big;
  // Returns the lowest free descriptor from 1024 up. An fd_set holds 0 to 1023, so this is just
  // past what select can watch.
  const int high = fcntl(big.fd[0], F_DUPFD_CLOEXEC, 1024);
  ASSERT_GE(high, 1024);
  Stream s(high, high);
  Peer small;
  Recorder h;
  ForcedMethod forced(SELECT);
  Listener l;
  ASSERT_EQ(l.pollMethod, SELECT);
  l.Add(&s, &h);
  EXPECT_EQ(l.pollMethod, POLL);
  // A low descriptor added afterwards does not bring select back.
  l.Add(&small.stream, &h);
  EXPECT_EQ(l.pollMethod, POLL);
  Stream w(-1, big.fd[1]);
  w << 5 << endl;
  EXPECT_EQ(l.Listen(1000000), 1);
  EXPECT_EQ(h.values, std::vector<int>{5});
  // The duplicate is not owned by the pair, so it has to be closed by hand.
  close(high);
  setrlimit(RLIMIT_NOFILE, &limit);
}

TEST(ListenerChoice, SelectRefusesADescriptorThatGrewPastItsLimitAfterAdd)
{
  struct rlimit limit;
  getrlimit(RLIMIT_NOFILE, &limit);
  if (limit.rlim_max < 1100)
    GTEST_SKIP() << "descriptor limit too low";
  struct rlimit raised = limit;
  raised.rlim_cur = limit.rlim_max < 2048 ? limit.rlim_max : 2048;
  setrlimit(RLIMIT_NOFILE, &raised);

  Peer a;
  Recorder h;
  ForcedMethod forced(SELECT);
  Listener l;
  l.Add(&a.stream, &h);
  const int high = fcntl(a.pair.fd[0], F_DUPFD_CLOEXEC, 1024);
  // The descriptor changes after Add has accepted the stream, so Listen itself has to check the
  // limit.
  a.stream.Redirect(high, high);
  try {
    l.Listen(1000);
    ADD_FAILURE() << "no error";
  } catch (Error& e) {
    EXPECT_STREQ(e.message, "2800-210  Maximum file descriptor number exceeds FD_SETSIZE (1024).\n");
  }
  close(high);
  // Points the stream back at its own descriptor, because the duplicate is closed before the
  // objects are destroyed.
  a.stream.Redirect(a.pair.fd[0], a.pair.fd[0]);
  setrlimit(RLIMIT_NOFILE, &limit);
}

TEST(ListenerChoice, AnEpollRegistrationFailureNamesTheCall)
{
  testhelp::TempDir dir;
  const std::string file = dir / "plain";
  const int fd = open(file.c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0600);
  Stream s(fd, fd); // a regular file cannot be watched by epoll
  Recorder h;
  ForcedMethod forced(EPOLL);
  Listener l;
  try {
    l.Add(&s, &h);
    ADD_FAILURE() << "no error";
  } catch (Error& e) {
    // The 1 is EPOLL_CTL_ADD. The comparison stops at 0x, which leaves the event mask open.
    const std::string expected = "2800-200  System call failed: epoll_ctl(" +
                                 std::to_string(l.epollFd) + ", 1, " + std::to_string(fd) + ", 0x";
    EXPECT_EQ(std::string(e.message).substr(0, expected.size()), expected);
    EXPECT_NE(strstr(e.message, ")=-1, expected rc !=-1.\n"), nullptr);
  }
  // A failed Add must not leave the stream registered.
  EXPECT_EQ(l.GetSize(), 0);
  close(fd);
}

TEST(ListenerChoice, TheEpollDescriptorIsClosedWhateverTheBackend)
{
  ForcedMethod forced(SELECT);
  int epollFd;
  {
    Listener l;
    epollFd = l.epollFd;
    ASSERT_GE(epollFd, 0);
    EXPECT_NE(fcntl(epollFd, F_GETFD) & FD_CLOEXEC, 0);
  }
  // F_GETFD fails on a closed descriptor. Nothing is opened between the end of the scope and this
  // check, so the number cannot have been reused by this test.
  EXPECT_EQ(fcntl(epollFd, F_GETFD), -1);
}
