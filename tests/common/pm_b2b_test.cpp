// SSM framing over pipes and socket pairs: every header field, payload
// sizes, the plain-text peer, refused headers, interrupted reads and writes.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>

#include "pm_b2b.h"
#include "pm_b2b_types.h"

namespace {

// Sends messages with pm_SSM_write, or raw bytes with write, into one end of a pipe or socket pair
// and checks what the readers make of them at the other end. The Framing tests run once for each
// kind of channel; the later ones cover text followed by a message, a deadline, signals and the
// low-level receive. In these tests a reader returns 0 for a message, -1 when the stream ends too
// early, 1 for a refused header or bad descriptor, and 3 when the deadline passes.
struct Pair {
  int r, w;
};

Pair make(bool socket)
{
  int fd[2];
  if (socket) {
    // EXPECT rather than ASSERT, because ASSERT returns without a value and cannot be used in a
    // function that returns a Pair.
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fd), 0);
    return {fd[0], fd[1]};
  }
  EXPECT_EQ(pipe(fd), 0);
  return {fd[0], fd[1]};
}

// The -7 values mark fields the reader has not written, so a test can tell that a refused message
// left them alone. The destructor frees the payload, so a Read must not be copied.
struct Read {
  int rc;
  char* payload = nullptr;
  int len = -7, type = -7, src = -7, dst = -7;
  ~Read() { free(payload); }
};

void read_msg(int fd, Read& m) { m.rc = pm_SSM_read(fd, &m.payload, &m.len, &m.type, &m.src, &m.dst); }

class Framing : public ::testing::TestWithParam<bool> {
protected:
  void SetUp() override
  {
    // Without this, writing to a channel whose reader is gone would kill the test program instead
    // of returning an error.
    signal(SIGPIPE, SIG_IGN);
    // With MP_CHILD set, printable bytes are taken as a header, which would break the plain-text
    // tests.
    unsetenv("MP_CHILD");
    p = make(GetParam());
  }
  void TearDown() override
  {
    // Both descriptors are closed here, so a test that closes one early has to put another open
    // one in its place.
    close(p.r);
    close(p.w);
  }
  Pair p;
};

TEST_P(Framing, EveryHeaderFieldSurvivesTheRoundTrip)
{
  const std::string with_nul("ab\0cd", 5);
  // The sources and destinations reach both ends of the signed 16-bit range, and types outside the
  // named ones, even negative, must pass unchanged. One payload holds a NUL, so its length cannot
  // come from the text.
  struct {
    std::string payload;
    int type, src, dst;
  } rows[] = {{"", SSM_EOF, -1, 3},          {with_nul, SSM_STDOUT, 0, -1},
              {"\x01\x02\x03\x04", 999, -2, -5}, {"x", -3, 32767, -32768},
              {std::string(8192, 'q'), SSM_STDERR, 5, -1}};
  for (auto& row : rows) {
    ASSERT_EQ(pm_SSM_write(p.w, row.payload.data(), static_cast<int>(row.payload.size()),
                           row.type, row.src, row.dst),
              0);
    Read m;
    read_msg(p.r, m);
    ASSERT_EQ(m.rc, 0);
    EXPECT_EQ(m.len, static_cast<int>(row.payload.size()));
    EXPECT_EQ(m.type, row.type);
    EXPECT_EQ(m.src, row.src);
    EXPECT_EQ(m.dst, row.dst);
    if (row.payload.empty()) {
      EXPECT_EQ(m.payload, nullptr);
    } else {
      EXPECT_EQ(std::string(m.payload, static_cast<size_t>(m.len)), row.payload);
    }
  }
}

TEST_P(Framing, HeaderBytesAreHostOrderWithZeroPadding)
{
  ASSERT_EQ(pm_SSM_write(p.w, "hi", 2, 35, -1, 258), 0);
  unsigned char b[14];
  ASSERT_EQ(read(p.r, b, sizeof b), 14);
  // The first four bytes hold the total, 12 of header plus 2 of payload. Then come 16-bit type,
  // source and destination: 35, -1 as ff ff, and 258 = 0x0102 as 02 01. Two zero bytes fill the
  // header to 12. The expected bytes are those of a little-endian host.
  const unsigned char want[14] = {14, 0, 0, 0, 35, 0, 0xff, 0xff, 2, 1, 0, 0, 'h', 'i'};
  EXPECT_EQ(memcmp(b, want, sizeof want), 0);
}

TEST_P(Framing, LargePayloadWithAConcurrentReader)
{
  const std::string big(300000, 'z');
  // 300000 bytes do not fit in a default Linux pipe, so the write blocks until the reader drains
  // it; in a single thread this would hang.
  std::thread writer([&] { EXPECT_EQ(pm_SSM_write(p.w, big.data(), 300000, 20, 1, -1), 0); });
  Read m;
  read_msg(p.r, m);
  // Joined before the ASSERT, since returning with a joinable thread would terminate the program.
  writer.join();
  ASSERT_EQ(m.rc, 0);
  EXPECT_EQ(m.len, 300000);
  EXPECT_EQ(std::string(m.payload, 300000), big);
}

TEST_P(Framing, PlainTextPeerBecomesStandardError)
{
  const std::string text = "vaskd: command not found, this peer speaks text\n";
  ASSERT_EQ(write(p.w, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  Read m;
  // The write end is still open, so the reader has to return what has arrived without waiting for
  // end of file.
  read_msg(p.r, m);
  ASSERT_EQ(m.rc, 0);
  EXPECT_EQ(m.type, SSM_STDERR);
  EXPECT_EQ(m.src, 0);
  EXPECT_EQ(m.dst, -1);
  EXPECT_EQ(m.len, static_cast<int>(text.size()));
  EXPECT_EQ(std::string(m.payload, static_cast<size_t>(m.len)), text);
}

TEST_P(Framing, PlainTextTakesAtMost256BytesBehindItsFirst12)
{
  const std::string text(300, 'a');
  ASSERT_EQ(write(p.w, text.data(), text.size()), 300);
  Read m;
  read_msg(p.r, m);
  ASSERT_EQ(m.rc, 0);
  // 12 bytes read as a would-be header plus 256 more make 268; the other 32 of the 300 stay in the
  // channel for the next read.
  EXPECT_EQ(m.len, 268);
  char rest[64];
  EXPECT_EQ(read(p.r, rest, sizeof rest), 32);
}

TEST_P(Framing, TwelvePrintableBytesThenEndOfFile)
{
  ASSERT_EQ(write(p.w, "hello world!", 12), 12);
  close(p.w);
  // Gives TearDown an open descriptor to close in place of the one closed above.
  p.w = open("/dev/null", O_WRONLY);
  Read m;
  read_msg(p.r, m);
  EXPECT_EQ(m.rc, -1);
}

TEST_P(Framing, WithMPChildPrintableBytesAreAHeaderAndItsLengthIsRefused)
{
  setenv("MP_CHILD", "1", 1);
  ASSERT_EQ(write(p.w, "hello world!", 12), 12);
  Read m;
  read_msg(p.r, m);
  unsetenv("MP_CHILD");
  EXPECT_EQ(m.rc, 1); // "hell" as a length is far beyond the largest payload
  EXPECT_EQ(m.type, -7);
  EXPECT_EQ(m.payload, nullptr);
}

// The newline is the twelfth byte and so lies within the header. In the plain-text tests above,
// the newline comes after the first twelve bytes and does not count.
TEST_P(Framing, OneNonPrintableByteMeansSSM)
{
  // "11 printable characters and a newline" is a header: its length field
  // "abcd" is huge and refused.
  ASSERT_EQ(write(p.w, "abcdefghijk\n", 12), 12);
  Read m;
  read_msg(p.r, m);
  EXPECT_EQ(m.rc, 1);
}

TEST_P(Framing, BrokenAndTruncatedMessages)
{
  struct {
    const char* name;
    int32_t total;
    int extra;     // payload bytes actually sent
    bool close_after;
    // The total includes the header, so anything below 12 is refused. In the refused rows the
    // write end stays open, which shows that the length caused the result and not an end of file.
    int rc;
  } rows[] = {{"total 0", 0, 0, false, 1},         {"total 11", 11, 0, false, 1},
              {"negative total", -5, 0, false, 1}, {"2^31-1", INT32_MAX, 0, false, 1},
              {"end inside the payload", 100, 10, true, -1}};
  for (auto& row : rows) {
    SCOPED_TRACE(row.name);
    Pair q = make(GetParam());
    unsigned char h[12] = {};
    memcpy(h, &row.total, 4);
    // The low byte of the type on a little-endian host. The type is valid, yet it must not reach
    // the caller when the message fails.
    h[4] = 20;
    ASSERT_EQ(write(q.w, h, 12), 12);
    std::string pay(static_cast<size_t>(row.extra), 'p');
    if (row.extra > 0) {
      ASSERT_EQ(write(q.w, pay.data(), pay.size()), row.extra);
    }
    if (row.close_after)
      close(q.w);
    Read m;
    read_msg(q.r, m);
    EXPECT_EQ(m.rc, row.rc);
    EXPECT_EQ(m.type, -7);
    EXPECT_EQ(m.payload, nullptr);
    close(q.r);
    if (!row.close_after)
      close(q.w);
  }
  Pair q = make(GetParam());
  // Two of the twelve header bytes and then the end: a partial header counts as a stream that
  // ended early.
  ASSERT_EQ(write(q.w, "\x14\x00", 2), 2);
  close(q.w);
  Read m;
  read_msg(q.r, m);
  EXPECT_EQ(m.rc, -1) << "end of file inside the header";
  close(q.r);
  Read bad;
  read_msg(-1, bad);
  EXPECT_EQ(bad.rc, 1);
  EXPECT_EQ(bad.type, -7);
}

INSTANTIATE_TEST_SUITE_P(PipeAndSocket, Framing, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "socketpair" : "pipe"; });

// A connection whose node printed a line of text and then speaks SSM (the
// daemon's notice that its log cannot be written, then its answer): the
// text is one message, and the message sent right behind it, in the same
// write, is read whole, by both readers.
TEST(FramingText, PlainTextEndsWhereAMessageBehindItBegins)
{
  for (bool buffered : {false, true}) {
    SCOPED_TRACE(buffered ? "buffered" : "direct");
    unsetenv("MP_CHILD");
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    const std::string text = "ATTENTION: the daemon log cannot be written\nsecond line\n";
    unsigned char head[SSM_HEADER_SIZE];
    // pm_SSM_header takes the payload length, here 2 for "2\n", while the header on the wire
    // carries the total of 14.
    pm_SSM_header(head, 2, SSM_ACK, 4, -1);
    const std::string bytes =
        text + std::string(reinterpret_cast<char*>(head), sizeof head) + "2\n";
    ASSERT_EQ(write(sv[1], bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    auto read = [&](Read& m) {
      m.rc = buffered ? pm_SSM_read_buffered(sv[0], &m.payload, &m.len, &m.type, &m.src, &m.dst)
                      : pm_SSM_read(sv[0], &m.payload, &m.len, &m.type, &m.src, &m.dst);
    };
    // The text is 56 bytes, well under the 268 limit, so what ends it is the header behind it and
    // not its size.
    Read t, ack;
    read(t);
    ASSERT_EQ(t.rc, 0);
    EXPECT_EQ(t.type, SSM_STDERR);
    EXPECT_EQ(std::string(t.payload, static_cast<size_t>(t.len)), text);
    read(ack);
    ASSERT_EQ(ack.rc, 0);
    EXPECT_EQ(ack.type, SSM_ACK);
    EXPECT_EQ(ack.src, 4);
    EXPECT_EQ(std::string(ack.payload, static_cast<size_t>(ack.len)), "2\n");
    // Done while sv[0] is still open: after close its number can be handed out again, for instance
    // to the next round's socket pair.
    pm_SSM_buffer_release(sv[0]);
    close(sv[0]);
    close(sv[1]);
  }
}

// A read with a deadline: a whole message in time is read; one that
// trickles in byte by byte is given up at the deadline (3), although bytes
// keep coming.
TEST(FramingDeadline, TheWholeMessageMustArriveInTime)
{
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  // Length 4 sends the terminating NUL too, which lets the check below read the payload as a C
  // string.
  ASSERT_EQ(pm_SSM_write(sv[1], "job", 4, SSM_INITIAL_DATA, -1, 2), 0);
  Read m;
  m.rc = pm_SSM_read_within(sv[0], 5, &m.payload, &m.len, &m.type, &m.src, &m.dst);
  ASSERT_EQ(m.rc, 0);
  EXPECT_EQ(m.type, SSM_INITIAL_DATA);
  EXPECT_EQ(std::string(m.payload), "job");

  unsigned char head[SSM_HEADER_SIZE];
  pm_SSM_header(head, 1000, SSM_INITIAL_DATA, -1, 2);
  std::atomic<bool> stop{false};
  std::thread trickle([&] {
    // 1012 bytes at 50 ms each take about 50 seconds. A reader that restarted its time on each
    // byte would run far beyond the 20 seconds allowed below.
    for (size_t i = 0; !stop && i < sizeof head + 1000; ++i) {
      const char b = i < sizeof head ? static_cast<char>(head[i]) : 'x';
      if (write(sv[1], &b, 1) != 1)
        break;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  });
  Read late;
  const auto start = std::chrono::steady_clock::now();
  late.rc =
      pm_SSM_read_within(sv[0], 1, &late.payload, &late.len, &late.type, &late.src, &late.dst);
  const auto took = std::chrono::steady_clock::now() - start;
  // The thread is stopped and joined before the checks and before sv[1] is closed, so it cannot
  // write to a closed descriptor.
  stop = true;
  trickle.join();
  EXPECT_EQ(late.rc, 3);
  EXPECT_EQ(late.payload, nullptr);
  EXPECT_LT(took, std::chrono::seconds(20)) << "the trickle did not extend the time";
  close(sv[0]);
  close(sv[1]);
}

// Does nothing, but has to exist: the default action of SIGALRM would end the process.
void on_alarm(int) {}

void install_interrupting_timer()
{
  struct sigaction sa {};
  sa.sa_handler = on_alarm; // no SA_RESTART: system calls see EINTR
  sigaction(SIGALRM, &sa, nullptr);
  // First expiry and interval are both 2000 microseconds, so a signal arrives about every 2 ms
  // until stop_timer.
  itimerval it{{0, 2000}, {0, 2000}};
  setitimer(ITIMER_REAL, &it, nullptr);
}

void stop_timer()
{
  itimerval off{};
  setitimer(ITIMER_REAL, &off, nullptr);
}

TEST(FramingSignals, InterruptedReadsAndWritesKeepTheStreamWhole)
{
  signal(SIGPIPE, SIG_IGN);
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  // With small buffers, a message of 1 MiB needs many partial reads and writes, which gives the
  // timer many chances to interrupt one.
  int small = 4096;
  setsockopt(sv[1], SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
  setsockopt(sv[0], SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  const int count = 20;
  std::string big(1 << 20, 0);
  // Neighbouring bytes differ by 7, so a lost or repeated byte shifts the pattern and the reader's
  // memcmp fails.
  for (size_t i = 0; i < big.size(); ++i)
    big[i] = static_cast<char>(i * 7);

  pid_t reader = fork();
  if (reader == 0) {
    // A slow reader, interrupted all the time: every message arrives whole.
    close(sv[1]);
    // Interval timers are not inherited across fork, so reader and writer each start their own.
    install_interrupting_timer();
    for (int k = 0; k < count; ++k) {
      char* pay = nullptr;
      int len, type, src, dst;
      if (pm_SSM_read(sv[0], &pay, &len, &type, &src, &dst) != 0 || len != (1 << 20) ||
          type != 20 || src != k || memcmp(pay, big.data(), big.size()) != 0)
        _exit(10 + k);
      free(pay);
      usleep(1000);
    }
    _exit(0);
  }
  // With the parent's copy closed, a reader that exits early makes the writes fail instead of
  // blocking for good.
  close(sv[0]);
  install_interrupting_timer();
  int failures = 0;
  for (int k = 0; k < count; ++k)
    failures += pm_SSM_write(sv[1], big.data(), 1 << 20, 20, k, -1) != 0;
  // Stopped before waitpid, which the alarm would otherwise interrupt.
  stop_timer();
  int st;
  waitpid(reader, &st, 0);
  EXPECT_EQ(failures, 0);
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st;
  close(sv[1]);
}

TEST(FramingSignals, FailedWriteIsReportedNeverSuccess)
{
  signal(SIGPIPE, SIG_IGN);
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  close(sv[0]);
  // The error number itself is the result, so callers can tell a vanished peer from a bad
  // descriptor.
  EXPECT_EQ(pm_SSM_write(sv[1], "x", 1, 20, 0, -1), EPIPE);
  close(sv[1]);
  EXPECT_EQ(pm_SSM_write(-1, "x", 1, 20, 0, -1), EBADF);
}

TEST(FramingSignals, ExactAndSingleReadModes)
{
  int fd[2];
  ASSERT_EQ(pipe(fd), 0);
  ASSERT_EQ(write(fd[1], "abcdef", 6), 6);
  char buf[16];
  int count = -1;
  // The sign of the size selects the mode and count reports the bytes as a positive number. Six
  // bytes are waiting, enough for both calls, so neither blocks.
  EXPECT_EQ(pm_recvSSM_buf(fd[0], buf, -4, &count), 0);
  EXPECT_EQ(count, 4);
  EXPECT_EQ(pm_recvSSM_buf(fd[0], buf, 2, &count), 0);
  EXPECT_EQ(count, 2);
  close(fd[1]);
  // With the pipe empty and its write end closed, both modes report end of file as -1; a closed
  // descriptor gives 1.
  EXPECT_EQ(pm_recvSSM_buf(fd[0], buf, -4, &count), -1);
  EXPECT_EQ(pm_recvSSM_buf(fd[0], buf, 3, &count), -1);
  close(fd[0]);
  EXPECT_EQ(pm_recvSSM_buf(fd[0], buf, 3, &count), 1);
}

} // namespace
