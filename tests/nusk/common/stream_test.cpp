// Stream: the exact bytes of every value kind, the 1024-byte buffer and its
// flushes, broadcasts through the destination set, and readers that treat
// every malformed input as a broken connection.
#include <climits>
#include <csignal>
#include <cstring>
#include <functional>
#include <string>
#include <sys/time.h>

#include <gtest/gtest.h>

#include "helpers.h"
#include "stream.h"

using testhelp::available;
using testhelp::bytes;
using testhelp::put;
using testhelp::SocketPair;

namespace {

Error make_error(const char* text, int errorNo)
{
  Error e;
  snprintf(e.message, sizeof e.message, "%s", text);
  e.errorNo = errorNo;
  return e;
}

struct WireRow {
  const char* name;
  std::function<void(Stream&)> write;
  std::string expected;
};

} // namespace

TEST(WireCoding, EveryValueKindHasItsExactBytes)
{
  // Ints go out with the high byte first: 8800 is 0x2260, so 00 00 22 60. A string is its length
  // with the NUL counted, then the characters and the NUL: "all" gives 4 and four bytes. An Error
  // is its text as a string, then errorNo as an int, with no tag in front: "x\n" gives 3 and three
  // bytes, then 111 as 00 00 00 6F.
  const WireRow rows[] = {
    {"char", [](Stream& s) { s << 'E'; }, bytes({0x45})},
    {"int 1", [](Stream& s) { s << 1; }, bytes({0, 0, 0, 1})},
    {"int -1", [](Stream& s) { s << -1; }, bytes({0xFF, 0xFF, 0xFF, 0xFF})},
    {"int 8800", [](Stream& s) { s << 8800; }, bytes({0, 0, 0x22, 0x60})},
    {"int INT_MIN", [](Stream& s) { s << INT_MIN; }, bytes({0x80, 0, 0, 0})},
    {"empty string", [](Stream& s) { s << ""; }, bytes({0, 0, 0, 1, 0})},
    {"C string", [](Stream& s) { s << "all"; }, bytes({0, 0, 0, 4, 0x61, 0x6C, 0x6C, 0})},
    {"std::string", [](Stream& s) { s << std::string("all"); },
     bytes({0, 0, 0, 4, 0x61, 0x6C, 0x6C, 0})},
    {"std::string with a NUL", [](Stream& s) { s << std::string("a\0b", 3); },
     bytes({0, 0, 0, 4, 0x61, 0, 0x62, 0})},
    {"Error", [](Stream& s) { s << make_error("x\n", 111); },
     bytes({0, 0, 0, 3, 0x78, 0x0A, 0, 0, 0, 0, 0x6F})},
    {"endl", [](Stream& s) { s << endl; }, bytes({0x0A})},
  };
  for (const WireRow& row : rows) {
    SocketPair pair;
    Stream s(-1, pair.fd[0]);
    row.write(s);
    s.Flush();
    EXPECT_EQ(available(pair.fd[1]), row.expected) << row.name;
  }
}

TEST(WireCoding, EndlEndsTheMessageAndFlushesIt)
{
  SocketPair pair;
  Stream s(-1, pair.fd[0]);
  s << 'C' << 7 << "g";
  // The 11 bytes so far (1 for the char, 4 for the int, 4 + 2 for the string) must still be in the
  // buffer; endl adds the twelfth and sends them together.
  EXPECT_EQ(available(pair.fd[1], 50), "");
  s << endl;
  EXPECT_EQ(available(pair.fd[1]), bytes({0x43, 0, 0, 0, 7, 0, 0, 0, 2, 0x67, 0, 0x0A}));
  EXPECT_EQ(s.cursor, s.buffer);
}

TEST(WireCoding, ValuesReadBackAsWritten)
{
  SocketPair pair;
  Stream w(-1, pair.fd[0]);
  Stream r(pair.fd[1], -1);
  w << 'k' << 8800 << INT_MIN << "" << "all" << std::string("a\0b", 3) << make_error("x\n", 111)
    << endl;
  char c;
  int a, b;
  std::string s1, s2, s3;
  Error e;
  // The wire carries no types, so the reads must follow the writes in order and kind. The string
  // with the inner NUL must be consumed to its full four bytes although s3 keeps one character;
  // otherwise e would start in the middle of it.
  r >> c >> a >> b >> s1 >> s2 >> s3 >> e >> endl;
  EXPECT_EQ(c, 'k');
  EXPECT_EQ(a, 8800);
  EXPECT_EQ(b, INT_MIN);
  EXPECT_EQ(s1, "");
  EXPECT_EQ(s2, "all");
  EXPECT_EQ(s3, "a"); // a string arrives cut at its first NUL
  EXPECT_STREQ(e.message, "x\n");
  EXPECT_EQ(e.errorNo, 111);
}

// A datagram-like pair shows each system write as one packet.
TEST(Buffering, FlushesBeforeAValueWouldFillTheBuffer)
{
  // At most 1023 bytes may wait in the buffer. 1019 + 4 = 1023 and 1022 + 1 = 1023 still fit; 1020
  // + 4 and 1023 + 1 would make 1024, so the waiting bytes leave first and the new value starts an
  // empty buffer.
  const struct {
    const char* name;
    int waiting;     // bytes written first (as chars)
    bool intNext;    // then an int, else one char
    int firstPacket; // size of the packet that leaves before the flush; 0 none
  } rows[] = {
    {"1020 waiting, an int flushes them", 1020, true, 1020},
    {"1019 waiting, an int fits", 1019, true, 0},
    {"1022 waiting, a char fits", 1022, false, 0},
    {"1023 waiting, a char flushes them", 1023, false, 1023},
  };
  for (const auto& row : rows) {
    SocketPair pair(SOCK_SEQPACKET);
    Stream s(-1, pair.fd[0]);
    for (int i = 0; i < row.waiting; ++i)
      s << 'x';
    if (row.intNext)
      s << 1;
    else
      s << 'y';
    EXPECT_LE(s.cursor - s.buffer, BUFFER_SIZE - 1) << row.name;
    const std::string before = available(pair.fd[1], 50);
    EXPECT_EQ(static_cast<int>(before.size()), row.firstPacket) << row.name;
    s.Flush();
    const std::string after = available(pair.fd[1]);
    EXPECT_EQ(static_cast<int>(before.size() + after.size()), row.waiting + (row.intNext ? 4 : 1))
      << row.name;
  }
}

TEST(Buffering, LongStringPassesThroughSeveralFlushesAndArrivesWhole)
{
  const std::string text(3000, 'q');
  SocketPair packets(SOCK_SEQPACKET);
  Stream s(-1, packets.fd[0]);
  s << text << endl;
  std::string wire;
  char packet[4096];
  ssize_t n;
  int count = 0;
  struct pollfd p = {packets.fd[1], POLLIN, 0};
  // The writer stays open, so no read reports an end; the poll running out after 200 ms ends the
  // loop. A packet read into too short an array would lose its tail, hence the 4096 bytes.
  while (poll(&p, 1, 200) > 0 && (n = read(packets.fd[1], packet, sizeof packet)) > 0) {
    EXPECT_LT(n, BUFFER_SIZE);
    wire.append(packet, static_cast<size_t>(n));
    ++count;
  }
  // The message takes 4 + 3001 + 1 = 3006 bytes, and at 1023 bytes or fewer in a packet that needs
  // at least three.
  EXPECT_GE(count, 3);
  ASSERT_EQ(wire.size(), 4u + 3001u + 1u);
  EXPECT_EQ(wire.substr(0, 4), bytes({0, 0, 0x0B, 0xB9})); // 3001

  SocketPair pair;
  Stream w(-1, pair.fd[0]), r(pair.fd[1], -1);
  w << text << endl;
  std::string back;
  r >> back >> endl;
  EXPECT_EQ(back, text);
}

TEST(Broadcast, OneFlushReachesEveryMemberOnce)
{
  SocketPair a, b, c;
  Stream agentA(a.fd[0], a.fd[0]), agentB(b.fd[0], b.fd[0]), agentC(c.fd[0], c.fd[0]);
  Stream broadcast(0, 1); // never writes its own descriptors once emptied
  // A new Stream has itself as its only destination, so without this the broadcast would also go
  // to descriptor 1.
  broadcast.clear();
  broadcast.insert(&agentA);
  broadcast.insert(&agentB);
  broadcast.insert(&agentC);
  broadcast << "all" << 'C' << std::string("ls\n") << endl;
  const std::string expected = bytes({0, 0, 0, 4, 'a', 'l', 'l', 0, 'C', 0, 0, 0, 4, 'l', 's', '\n', 0, 0x0A});
  EXPECT_EQ(available(a.fd[1]), expected);
  EXPECT_EQ(available(b.fd[1]), expected);
  EXPECT_EQ(available(c.fd[1]), expected);
  // The members' own buffers are untouched.
  EXPECT_EQ(agentA.cursor, agentA.buffer);
}

TEST(Broadcast, AnEmptySetWritesNothingAndEmptiesTheBuffer)
{
  SocketPair pair;
  Stream s(-1, pair.fd[0]);
  s.clear();
  s << "lost" << endl;
  EXPECT_EQ(s.cursor, s.buffer);
  EXPECT_EQ(available(pair.fd[1], 50), "");
}

TEST(Broadcast, AFailingMemberStopsTheFlushAndTheBufferIsEmptied)
{
  SocketPair x, y;
  Stream m1(-1, x.fd[0]), m2(-1, y.fd[0]);
  Stream* first = &m1 < &m2 ? &m1 : &m2; // the set is in address order
  Stream* second = first == &m1 ? &m2 : &m1;
  SocketPair& secondPair = second == &m1 ? x : y;
  SocketPair& firstPair = first == &m1 ? x : y;
  firstPair.CloseEnd(1); // the first member's peer is gone
  Stream b(-1, -1);
  b.clear();
  b.insert(&m1);
  b.insert(&m2);
  b << 5;
  // The 5 only waits in the buffer; the write to the closed peer happens in the flush by endl, and
  // its failure ends that flush before the second member is reached.
  EXPECT_THROW(b << endl, BrokenConnection);
  EXPECT_EQ(b.cursor, b.buffer);
  EXPECT_EQ(available(secondPair.fd[1], 50), "");
  // Later messages are not sent twice to anyone.
  b.erase(first);
  // Had the 5 stayed in the buffer after the failure, it would arrive here in front of the 6.
  b << 6 << endl;
  EXPECT_EQ(available(secondPair.fd[1]), bytes({0, 0, 0, 6, 0x0A}));
}

TEST(BoundedReaders, MalformedInputIsABrokenConnection)
{
  // Lengths count the NUL, so 0 is already too small, and the last byte counted must be the NUL:
  // length 2 with 'a', 'b' fails. 00 10 00 01 is 1048577, or 2^20 + 1.
  const struct {
    const char* name;
    std::string input; // then the peer closes
    std::function<void(Stream&)> read;
  } rows[] = {
    {"int from a closed peer", "", [](Stream& s) { int v; s >> v; }},
    {"int cut short", bytes({0, 0}), [](Stream& s) { int v; s >> v; }},
    {"char from a closed peer", "", [](Stream& s) { char v; s >> v; }},
    {"string length 0", bytes({0, 0, 0, 0}), [](Stream& s) { std::string v; s >> v; }},
    {"string length -5", bytes({0xFF, 0xFF, 0xFF, 0xFB}), [](Stream& s) { std::string v; s >> v; }},
    {"string length above the bound", bytes({0, 0x10, 0, 1, 'a'}),
     [](Stream& s) { std::string v; s >> v; }},
    {"string without its NUL", bytes({0, 0, 0, 2, 'a', 'b', 0x0A}),
     [](Stream& s) { std::string v; s >> v; }},
    {"string cut short", bytes({0, 0, 0, 9, 'a', 'b'}), [](Stream& s) { std::string v; s >> v; }},
    {"Error text length 0", bytes({0, 0, 0, 0}), [](Stream& s) { Error e; s >> e; }},
    {"Error text length -1", bytes({0xFF, 0xFF, 0xFF, 0xFF}), [](Stream& s) { Error e; s >> e; }},
    {"Error text without its NUL", bytes({0, 0, 0, 2, 'a', 'b', 0, 0, 0, 0}),
     [](Stream& s) { Error e; s >> e; }},
    {"end byte not 10", "X", [](Stream& s) { s >> endl; }},
    {"count below 0", bytes({0xFF, 0xFF, 0xFF, 0xFF}), [](Stream& s) { s.ReadCount(10); }},
    {"count above its limit", bytes({0, 0, 0, 11}), [](Stream& s) { s.ReadCount(10); }},
  };
  for (const auto& row : rows) {
    SocketPair pair;
    put(pair.fd[1], row.input);
    // The closed end turns a read for more bytes into an end of input, so a reader that wants more
    // than the row holds fails at once and does not hang.
    pair.CloseEnd(1);
    Stream s(pair.fd[0], -1);
    EXPECT_THROW(row.read(s), BrokenConnection) << row.name;
  }
}

TEST(BoundedReaders, CountsWithinTheLimitAreTaken)
{
  SocketPair pair;
  put(pair.fd[1], bytes({0, 0, 0, 0, 0, 0, 0, 10}));
  Stream s(pair.fd[0], -1);
  EXPECT_EQ(s.ReadCount(10), 0);
  EXPECT_EQ(s.ReadCount(10), 10);
}

TEST(BoundedReaders, AnOversizedErrorTextIsCutAndTheStreamStaysInStep)
{
  const std::string text(3000, 'e');
  SocketPair pair;
  Stream w(-1, pair.fd[0]), r(pair.fd[1], -1);
  // A string followed by an int has the same bytes as an Error, which lets the test send a text
  // that Error itself could not hold.
  w << text << 42 << endl;
  Error e;
  r >> e >> endl;
  // The first 1023 characters are kept. The other 1977 and the NUL must still be read off the
  // connection, or errorNo would be taken from the text.
  EXPECT_EQ(strlen(e.message), static_cast<size_t>(BUFFER_SIZE - 1));
  EXPECT_EQ(e.errorNo, 42);
}

TEST(StreamDescriptors, RedirectAndCloseOnceWhenShared)
{
  SocketPair pair;
  Stream s(0, 1);
  EXPECT_EQ(s.size(), 1u);
  EXPECT_EQ(*s.begin(), &s);
  s.Redirect(pair.fd[0], pair.fd[0]);
  EXPECT_EQ(s.FdToRead(), pair.fd[0]);
  EXPECT_EQ(s.FdToWrite(), pair.fd[0]);
  s << 3 << endl;
  EXPECT_EQ(available(pair.fd[1]), bytes({0, 0, 0, 3, 0x0A}));
  s.Close();
  EXPECT_EQ(s.FdToRead(), -1);
  EXPECT_EQ(fcntl(pair.fd[0], F_GETFD), -1); // closed
  pair.fd[0] = -1;
  // The destructor leaves descriptors open.
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  { Stream t(p[0], p[1]); }
  EXPECT_NE(fcntl(p[0], F_GETFD), -1);
  EXPECT_NE(fcntl(p[1], F_GETFD), -1);
  close(p[0]);
  close(p[1]);
}

namespace {
// An empty handler is enough: the signal then interrupts the blocked call, where the default
// action of SIGALRM would end the process.
void on_alarm(int) {}
} // namespace

TEST(StreamSignals, AReadInterruptedByASignalGoesOn)
{
  SocketPair pair;
  struct sigaction action = {}, old;
  action.sa_handler = on_alarm; // no SA_RESTART: the read sees EINTR
  sigaction(SIGALRM, &action, &old);
  const pid_t writer = fork();
  if (writer == 0) {
    usleep(300000);
    put(pair.fd[1], bytes({0, 0, 0x22, 0x60}));
    _exit(0);
  }
  struct itimerval timer = {};
  // The alarm comes after 50 ms and the bytes after 300 ms, so the signal finds the read blocked.
  // it_interval stays zero and the timer fires once. It is set after the fork, so the child has
  // none.
  timer.it_value.tv_usec = 50000;
  setitimer(ITIMER_REAL, &timer, nullptr);
  Stream s(pair.fd[0], -1);
  int v = 0;
  EXPECT_NO_THROW(s >> v);
  EXPECT_EQ(v, 8800);
  waitpid(writer, nullptr, 0);
  sigaction(SIGALRM, &old, nullptr);
}

TEST(StreamSignals, AWriteInterruptedByASignalGoesOn)
{
  SocketPair pair;
  // Fill the connection so that the next write blocks.
  fcntl(pair.fd[0], F_SETFL, O_NONBLOCK);
  const std::string chunk(4096, 'f');
  size_t filled = 0;
  for (;;) {
    const ssize_t n = write(pair.fd[0], chunk.data(), chunk.size());
    if (n <= 0)
      break;
    filled += static_cast<size_t>(n);
  }
  // Back to blocking, or Write would meet EAGAIN instead of waiting for the reader.
  fcntl(pair.fd[0], F_SETFL, 0);
  struct sigaction action = {}, old;
  action.sa_handler = on_alarm;
  sigaction(SIGALRM, &action, &old);
  const pid_t reader = fork();
  if (reader == 0) {
    usleep(300000);
    // The reader starts only after the alarm has struck the blocked write. It must get the filler
    // and all 1000 bytes of the block; its exit status carries the answer back to the parent.
    const std::string got = testhelp::drain_exact(pair.fd[1], filled + 1000);
    _exit(got.size() == filled + 1000 ? 0 : 1);
  }
  struct itimerval timer = {};
  timer.it_value.tv_usec = 50000;
  setitimer(ITIMER_REAL, &timer, nullptr);
  Stream s(-1, pair.fd[0]);
  const std::string block(1000, 'w');
  EXPECT_NO_THROW(s.Write(block.data(), static_cast<int>(block.size())));
  int status = -1;
  waitpid(reader, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  sigaction(SIGALRM, &old, nullptr);
}
