// The terminal mode on a real terminal: programs run on a pseudo-terminal
// (the console itself, and the editor driver that reads lines the way the
// console does), and the terminal's settings are read before, during and
// after.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>
#include <utmp.h>

#include <chrono>
#include <cstring>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

const char* const DRIVER = TEST_BIN_DIR "/standins/nusk_editor_driver";
const std::string WRAPAROUND = "\033[?7h\033[?45h";
// Keypad-transmit on and off in the "screen" description.
const std::string SMKX = "\033[?1h\033=";
const std::string RMKX = "\033[?1l\033>";

bool SameSettings(const termios& a, const termios& b) {
  return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag &&
         a.c_lflag == b.c_lflag && memcmp(a.c_cc, b.c_cc, sizeof a.c_cc) == 0;
}

// A program on the slave side of a pseudo-terminal, as the controlling
// terminal of a session of its own, with TERM=screen.
class PtyRun {
public:
  explicit PtyRun(std::vector<std::string> argv) {
    if (openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) {
      ADD_FAILURE() << "openpty failed";
      return;
    }
    tcgetattr(slave, &before);
    pid = fork();
    if (pid == 0) {
      close(master);
      if (login_tty(slave) != 0) _exit(126);
      setenv("TERM", "screen", 1);
      std::vector<char*> args;
      for (auto& a : argv) args.push_back(a.data());
      args.push_back(nullptr);
      execv(args[0], args.data());
      _exit(127);
    }
    fcntl(master, F_SETFL, O_NONBLOCK);
  }
  ~PtyRun() {
    if (pid > 0 && !ended) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
    if (master >= 0) close(master);
    if (slave >= 0) close(slave);
  }

  void Type(const std::string& bytes) {
    ASSERT_EQ(write(master, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  }
  // Output read so far, from `from` on.
  bool WaitFor(const std::string& text, size_t from = 0, milliseconds bound = milliseconds(20000)) {
    auto deadline = Clock::now() + bound;
    while (out.find(text, from) == std::string::npos) {
      if (Clock::now() >= deadline) return false;
      Drain(100);
    }
    return true;
  }
  // Waits for the end (bounded); the wait status, or -1 after the bound.
  int Wait(milliseconds bound = milliseconds(20000)) {
    auto deadline = Clock::now() + bound;
    while (Clock::now() < deadline) {
      int status;
      if (waitpid(pid, &status, WNOHANG) == pid) {
        ended = true;
        Drain(0);
        return status;
      }
      Drain(50);
    }
    return -1;
  }
  // Waits until the editor reads a line: its prompt is out (after `from`)
  // and echo is off. (Between lines the terminal echoes what is typed.)
  bool WaitReading(size_t from = 0) {
    if (!WaitFor("> ", from)) return false;
    auto deadline = Clock::now() + milliseconds(20000);
    while (Settings().c_lflag & ECHO) {
      if (Clock::now() >= deadline) return false;
      Drain(10);
    }
    return true;
  }
  termios Settings() {
    termios t{};
    tcgetattr(slave, &t);
    return t;
  }

  int master = -1, slave = -1;
  pid_t pid = -1;
  termios before{};
  std::string out;

private:
  void Drain(int ms) {
    pollfd p{master, POLLIN, 0};
    if (poll(&p, 1, ms) <= 0) return;
    char buf[4096];
    ssize_t n;
    while ((n = read(master, buf, sizeof buf)) > 0) out.append(buf, n);
  }
  bool ended = false;
};

TEST(TerminalMode, console_leaves_terminal_settings_as_found) {
  PtyRun run({NUSK_BIN, "-h"});
  int status = run.Wait();
  ASSERT_NE(status, -1) << "nusk -h did not end; output: " << run.out;
  EXPECT_TRUE(WIFEXITED(status)) << status;
  EXPECT_TRUE(SameSettings(run.before, run.Settings()));
  // Wraparound first, keypad-transmit on, and off again at the end.
  EXPECT_EQ(run.out.rfind(WRAPAROUND, 0), 0u) << testing::PrintToString(run.out);
  size_t on = run.out.find(SMKX);
  ASSERT_NE(on, std::string::npos) << testing::PrintToString(run.out);
  EXPECT_NE(run.out.find(RMKX, on), std::string::npos) << testing::PrintToString(run.out);
}

TEST(TerminalMode, editor_reads_keys_without_line_buffering_or_echo) {
  PtyRun run({DRIVER});
  ASSERT_TRUE(run.WaitReading()) << run.out;
  termios t = run.Settings();
  EXPECT_FALSE(t.c_lflag & ICANON);
  EXPECT_FALSE(t.c_lflag & ECHO);
  EXPECT_TRUE(t.c_lflag & ISIG);   // ^C still raises SIGINT
  EXPECT_TRUE(t.c_iflag & ICRNL);  // Enter (CR) arrives as NL
  EXPECT_TRUE(t.c_oflag & OPOST);  // "\n" prints as CR LF
  EXPECT_EQ(t.c_cc[VMIN], 1);
  EXPECT_EQ(t.c_cc[VTIME], 0);

  // The editor draws the typed text itself, and a CR ends the line.
  size_t mark = run.out.size();
  run.Type("ab");
  ASSERT_TRUE(run.WaitFor("ab", mark)) << run.out;
  run.Type("\r");
  ASSERT_TRUE(run.WaitFor("[ab]\r\n", mark)) << run.out;
  ASSERT_TRUE(run.WaitReading(run.out.find("[ab]\r\n", mark))) << run.out;
  // ^C raises SIGINT, which leaves the line being typed alone.
  // (The terminal flushes its input queue on the signal, so the keys before
  // it are read first.)
  mark = run.out.size();
  run.Type("x");
  ASSERT_TRUE(run.WaitFor("x", mark)) << run.out;
  run.Type("\003");
  run.Type("y\r");
  EXPECT_TRUE(run.WaitFor("[xy] (interrupts 1)", mark)) << run.out;
  run.Type("quit\r");
  EXPECT_NE(run.Wait(), -1);
}

struct EndCase {
  const char* name;
  std::string keys;  // typed, or empty
  int signal;        // sent, or 0
  int exitCode;      // when it exits
};
void PrintTo(const EndCase& c, std::ostream* os) { *os << c.name; }

class TerminalRestored : public testing::TestWithParam<EndCase> {};

TEST_P(TerminalRestored, after_the_program_ends) {
  const EndCase& c = GetParam();
  PtyRun run({DRIVER});
  ASSERT_TRUE(run.WaitReading()) << run.out;
  ASSERT_FALSE(SameSettings(run.before, run.Settings()));
  if (!c.keys.empty()) run.Type(c.keys);
  if (c.signal) kill(run.pid, c.signal);
  int status = run.Wait();
  ASSERT_NE(status, -1) << "the driver did not end; output: " << run.out;
  if (c.signal) {
    ASSERT_TRUE(WIFSIGNALED(status)) << status;
    EXPECT_EQ(WTERMSIG(status), c.signal);
  } else {
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), c.exitCode);
  }
  EXPECT_TRUE(SameSettings(run.before, run.Settings()));
  size_t on = run.out.find(SMKX);
  ASSERT_NE(on, std::string::npos);
  EXPECT_NE(run.out.find(RMKX, on), std::string::npos) << testing::PrintToString(run.out);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, TerminalRestored,
    testing::Values(EndCase{"normal_end", "partial\025quit\r", 0, 0},
                    EndCase{"handled_terminate_signal_while_typing", "half", SIGTERM, 0},
                    EndCase{"handled_hangup_signal", "", SIGHUP, 0}),
    [](const testing::TestParamInfo<EndCase>& info) { return std::string(info.param.name); });

TEST(TerminalMode, piped_input_ends_the_editor_cleanly) {
  int in[2], out[2];
  ASSERT_EQ(pipe(in), 0);
  ASSERT_EQ(pipe(out), 0);
  pid_t pid = fork();
  if (pid == 0) {
    dup2(in[0], 0);
    dup2(out[1], 1);
    close(in[0]);
    close(in[1]);
    close(out[0]);
    close(out[1]);
    execl(DRIVER, DRIVER, static_cast<char*>(nullptr));
    _exit(127);
  }
  close(in[0]);
  close(out[1]);
  ASSERT_EQ(write(in[1], "abc\n", 4), 4);
  close(in[1]);
  std::string got;
  auto deadline = Clock::now() + std::chrono::seconds(20);
  for (;;) {
    pollfd p{out[0], POLLIN, 0};
    int ms = std::chrono::duration_cast<milliseconds>(deadline - Clock::now()).count();
    if (ms <= 0 || poll(&p, 1, ms) <= 0) break;
    char buf[1024];
    ssize_t n = read(out[0], buf, sizeof buf);
    if (n <= 0) break;
    got.append(buf, n);
  }
  close(out[0]);
  int status = 0;
  if (Clock::now() >= deadline) kill(pid, SIGKILL);
  waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);
  // Not a terminal: no keypad mode, and the lines still arrive.
  EXPECT_EQ(got.find(SMKX), std::string::npos);
  EXPECT_NE(got.find("> abc\n[abc]\n> \n<end of input>\n"), std::string::npos)
      << testing::PrintToString(got);
}

}  // namespace
