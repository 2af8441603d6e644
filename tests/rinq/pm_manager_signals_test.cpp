// The launcher's signal table and what each caught signal makes the
// daemons receive, with real signals raised in a test child and scripted
// daemons on socket pairs.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/wait.h>

#include <sstream>

#include "launcher_fixture.h"
#include "pm_b2b_types.h"
#include "pm_manager.h"
#include "support/catalog_fixture.h"
#include "support/child.h"

namespace {

using launcher_test::Daemons;
using launcher_test::messages;

// Daemon 0 serves tasks 0 and 1, daemon 1 task 2.
const std::vector<std::vector<int>> kTwo = {{0, 1}, {2}};

// A division the sanitizers leave to the processor, which raises SIGFPE.
__attribute__((no_sanitize("undefined"), noinline)) int divide(int a, int b) { return a / b; }

// One scripted run: the steps are carried out in order in a child, and the remaining fields are
// what check expects of it. Signals raised between two drains are handled together and share one
// output line.
struct SignalCase {
  const char* name;
  // Steps: a signal name (raised), "drain" (pm_handle_signals, then one
  // output line), "loop"/"contact" (pm_respond_flag 1/0), "stdin" (the loop
  // read standard input), "hold19" (a stop waits for acknowledgements),
  // "badfd0" (daemon 0's socket is not open).
  std::vector<std::string> steps;
  std::vector<std::string> lines; // one per drain
  std::vector<std::string> msgs{};
  // Expected exit status. It is 255 in the rows where a drain ends the process, and such a drain
  // prints no line.
  int status = 0;
  bool close_daemon0 = false;
  std::string rest0{}, rest1{}; // what the daemons got after the child ended
};

// An unknown name gives 0, and raise(0) delivers nothing, so a misspelt step shows up only as a
// missing effect in the lines.
int signal_named(const std::string& s)
{
  static const std::pair<const char*, int> names[] = {
      {"INT", SIGINT},   {"QUIT", SIGQUIT}, {"TERM", SIGTERM}, {"TSTP", SIGTSTP},
      {"CONT", SIGCONT}, {"USR1", SIGUSR1}, {"USR2", SIGUSR2}, {"XCPU", SIGXCPU},
      {"PROF", SIGPROF}, {"VTALRM", SIGVTALRM}, {"BUS", SIGBUS}, {"SYS", SIGSYS},
      {"FPE", SIGFPE},   {"PIPE", SIGPIPE}, {"ALRM", SIGALRM}, {"TTIN", SIGTTIN}};
  for (auto& [n, v] : names)
    if (s == n)
      return v;
  return 0;
}

// Received messages are separated by newlines, and turning these into semicolons keeps each drain
// on one output line. A newline inside a payload already arrives as backslash and n, so a forward
// of signal 2 reads "27 -1 -5 2\n;" with a literal backslash.
std::string one_line(std::string s)
{
  for (auto& c : s)
    if (c == '\n')
      c = ';';
  return s;
}

// The caller makes the socket pairs, so both processes hold the daemons' ends. The child reads
// them after each drain, and the caller can still read what the child left unread when it ended.
ChildResult run_signals(const SignalCase& c, Daemons& ds)
{
  // Closed before the child is started, so the child inherits no copy that would keep the
  // connection alive.
  if (c.close_daemon0) {
    close(ds.peer[0]);
    ds.peer[0] = -1;
  }
  return run_in_child([&] {
    launcher_test::open_catalog();
    ds.install();
    pm_set_msglevels(3); // INFO messages and level-1 debug lines
    // Status 3 differs from the 0 and 255 that the rows expect, so a failed set-up cannot pass for
    // a result.
    if (pm_set_mgr_handle() != 0)
      _exit(3);
    for (const auto& step : c.steps) {
      // The raised signals take effect on the daemons here, not in raise, which is why the state
      // is printed after this call.
      if (step == "drain") {
        pm_handle_signals();
        printf("[%s|%s] term=%d heard=%d sent=%d shut=%d wait=%d\n", one_line(ds.received(0)).c_str(),
               one_line(ds.received(1)).c_str(), static_cast<int>(pm_terminate),
               static_cast<int>(heard_int), static_cast<int>(signal_sent),
               static_cast<int>(shutdown_sent), static_cast<int>(mp_waiting_for_stop));
        // A later drain may end the process, and this line has to be out by then.
        fflush(stdout);
      } else if (step == "loop") {
        pm_respond_flag = 1;
      } else if (step == "contact") {
        pm_respond_flag = 0;
      } else if (step == "stdin") {
        heard_int = 0;
      } else if (step == "hold19") {
        // Builds the state of an unfinished stop directly: signal_sent holds the signal whose
        // forward is still waiting, here 19, and -1 when the slot is free.
        signal_sent = SIGSTOP;
        mp_waiting_for_stop = 1;
      } else if (step == "badfd0") {
        master_info[0].sockfd = 1000;
      } else {
        // An unblocked signal has run its handler by the time raise returns, so the order of steps
        // is the order of arrival. A blocked one stays pending.
        raise(signal_named(step));
      }
    }
  });
}

void check(const SignalCase& row)
{
  SCOPED_TRACE(row.name);
  Daemons ds(kTwo);
  auto r = run_signals(row, ds);
  // Leaves this function only, so the caller's loop goes on with the next row.
  ASSERT_FALSE(r.timed_out);
  EXPECT_EQ(r.status, row.status) << r.err;
  std::vector<std::string> lines;
  std::istringstream in(r.out);
  for (std::string l; std::getline(in, l);)
    lines.push_back(l);
  EXPECT_EQ(lines, row.lines);
  EXPECT_EQ(messages(r.err), row.msgs) << r.err;
  // A closed daemon has no descriptor left to read from.
  if (!row.close_daemon0) {
    EXPECT_EQ(ds.received(0), row.rest0);
  }
  // Messages sent after the last printed drain end up here, such as the exit messages of a drain
  // that ended the process. For the other rows this is empty.
  EXPECT_EQ(ds.received(1), row.rest1);
}

// A drain that sent nothing and left every flag at its starting value.
const char* const kIdle = "[|] term=0 heard=0 sent=-1 shut=0 wait=0";

TEST(Signals, InterruptEscalation)
{
  // In the first row heard counts the interrupts. The first goes out as signal 2 in a type 27
  // message, which leaves the slot free; the second as 15 in a type 4 message, which sets sent to
  // 15. The third would send 15 again but finds the slot held. The fourth sends 9 in spite of the
  // held slot, then the exit messages, and the fifth ends the process with 255.
  const SignalCase rows[] = {
      {"five interrupts: forward, terminate twice (the second refused), kill, exit",
       {"loop", "INT", "drain", "INT", "drain", "INT", "drain", "INT", "drain", "INT", "drain"},
       {"[27 -1 -5 2\\n;|27 -1 -5 2\\n;] term=0 heard=1 sent=-1 shut=0 wait=0",
        "[4 -1 -5 15\\n;|4 -1 -5 15\\n;] term=0 heard=2 sent=15 shut=0 wait=0",
        "[|] term=0 heard=3 sent=15 shut=0 wait=0",
        "[27 -1 -5 9\\n;18 -1 0 ;|27 -1 -5 9\\n;18 -1 2 ;] term=1 heard=4 sent=15 shut=1 wait=0"},
       {"INFO 0031-029", "INFO 0031-029", "INFO 0031-029", "ATTENTION 0031-626", "ERROR 0031-619"},
       255},
      {"an interrupt then a quit: pm_exit with 255",
       {"loop", "INT", "drain", "QUIT", "drain"},
       {"[27 -1 -5 2\\n;|27 -1 -5 2\\n;] term=0 heard=1 sent=-1 shut=0 wait=0"},
       {"INFO 0031-029"},
       255,
       false,
       "18 -1 0 \n",
       "18 -1 2 \n"},
      {"standard input between interrupts: no escalation",
       {"loop", "INT", "drain", "stdin", "INT", "drain"},
       {"[27 -1 -5 2\\n;|27 -1 -5 2\\n;] term=0 heard=1 sent=-1 shut=0 wait=0",
        "[27 -1 -5 2\\n;|27 -1 -5 2\\n;] term=0 heard=1 sent=-1 shut=0 wait=0"},
       {"INFO 0031-029", "INFO 0031-029"}},
      {"any other signal ends the escalation",
       {"loop", "INT", "drain", "ALRM", "TTIN", "drain", "INT", "drain"},
       {"[27 -1 -5 2\\n;|27 -1 -5 2\\n;] term=0 heard=1 sent=-1 shut=0 wait=0", kIdle,
        "[27 -1 -5 2\\n;|27 -1 -5 2\\n;] term=0 heard=1 sent=-1 shut=0 wait=0"},
       {"INFO 0031-029", "INFO 0031-029"}},
      {"a broken pipe during contact terminates but does not end the escalation",
       {"contact", "INT", "drain", "PIPE", "drain", "INT", "drain"},
       {"[27 -1 -5 2\\n;|27 -1 -5 2\\n;] term=1 heard=1 sent=-1 shut=0 wait=0",
        "[|] term=1 heard=1 sent=-1 shut=0 wait=0",
        "[4 -1 -5 15\\n;|4 -1 -5 15\\n;] term=1 heard=2 sent=15 shut=0 wait=0"},
       {"INFO 0031-029", "INFO 0031-029"}},
  };
  for (const auto& row : rows)
    check(row);
}

TEST(Signals, EachCaughtSignal)
{
  // The signal number in the payload shows which forward went out, and sent shows whether it took
  // the slot: type 4 rows leave their signal there, type 27 rows leave -1. Five signals before a
  // single drain come out as five messages in the order they were raised: 10, 12, 24, 27, 26.
  const SignalCase rows[] = {
      {"terminate: acknowledged forward", {"loop", "TERM", "drain"},
       {"[4 -1 -5 15\\n;|4 -1 -5 15\\n;] term=0 heard=0 sent=15 shut=0 wait=0"}, {"INFO 0031-029"}},
      {"quit without an interrupt: acknowledged forward", {"loop", "QUIT", "drain"},
       {"[4 -1 -5 3\\n;|4 -1 -5 3\\n;] term=0 heard=0 sent=3 shut=0 wait=0"}, {"INFO 0031-029"}},
      {"a terminate while a stop waits is refused", {"loop", "hold19", "TERM", "drain"},
       {"[|] term=0 heard=0 sent=19 shut=0 wait=1"}, {"INFO 0031-029", "ATTENTION 0031-626"}},
      {"an unacknowledged forward is refused too while the slot is held",
       {"loop", "hold19", "USR1", "drain"}, {"[|] term=0 heard=0 sent=19 shut=0 wait=1"},
       {"INFO 0031-029", "ATTENTION 0031-626"}},
      {"user, CPU-limit and timer signals: unacknowledged forwards",
       {"loop", "USR1", "USR2", "XCPU", "PROF", "VTALRM", "drain"},
       {"[27 -1 -5 10\\n;27 -1 -5 12\\n;27 -1 -5 24\\n;27 -1 -5 27\\n;27 -1 -5 26\\n;|"
        "27 -1 -5 10\\n;27 -1 -5 12\\n;27 -1 -5 24\\n;27 -1 -5 27\\n;27 -1 -5 26\\n;] "
        "term=0 heard=0 sent=-1 shut=0 wait=0"},
       {"INFO 0031-029", "INFO 0031-029", "INFO 0031-029", "INFO 0031-029", "INFO 0031-029"}},
      {"bus error sent by kill: the tasks are killed and the daemons told to exit",
       {"loop", "BUS", "drain"},
       {"[27 -1 -5 9\\n;18 -1 0 ;|27 -1 -5 9\\n;18 -1 2 ;] term=1 heard=0 sent=-1 shut=1 wait=0"},
       {"ERROR 0031-619"}},
      {"bad system call: the same", {"loop", "SYS", "drain"},
       {"[27 -1 -5 9\\n;18 -1 0 ;|27 -1 -5 9\\n;18 -1 2 ;] term=1 heard=0 sent=-1 shut=1 wait=0"},
       {"ERROR 0031-619"}},
      {"floating-point exception sent by kill: reported only", {"loop", "FPE", "drain"}, {kIdle},
       {"ERROR 0031-619"}},
      {"alarm and terminal input: nothing", {"loop", "ALRM", "TTIN", "drain"}, {kIdle}},
  };
  for (const auto& row : rows)
    check(row);
}

TEST(Signals, DuringContact)
{
  // With pm_respond_flag at 0, term tells whether making contact should stop. An interrupt, a
  // terminate, a CPU-limit signal and a broken pipe set it, while a forwarded user signal does
  // not. When that forward fails at daemon 0, term becomes 1 and daemon 1 receives nothing.
  const SignalCase rows[] = {
      {"interrupt: forwarded, and contact stops", {"contact", "INT", "drain"},
       {"[27 -1 -5 2\\n;|27 -1 -5 2\\n;] term=1 heard=1 sent=-1 shut=0 wait=0"}, {"INFO 0031-029"}},
      {"terminate: forwarded, and contact stops", {"contact", "TERM", "drain"},
       {"[4 -1 -5 15\\n;|4 -1 -5 15\\n;] term=1 heard=0 sent=15 shut=0 wait=0"}, {"INFO 0031-029"}},
      {"CPU limit: forwarded, and contact stops", {"contact", "XCPU", "drain"},
       {"[27 -1 -5 24\\n;|27 -1 -5 24\\n;] term=1 heard=0 sent=-1 shut=0 wait=0"}, {"INFO 0031-029"}},
      {"user signal: forwarded, contact goes on", {"contact", "USR1", "drain"},
       {"[27 -1 -5 10\\n;|27 -1 -5 10\\n;] term=0 heard=0 sent=-1 shut=0 wait=0"}, {"INFO 0031-029"}},
      {"a broken pipe: contact stops", {"contact", "PIPE", "drain"},
       {"[|] term=1 heard=0 sent=-1 shut=0 wait=0"}},
      {"a user signal whose forward fails stops contact at the rule's end",
       {"contact", "badfd0", "USR1", "drain"}, {"[|] term=1 heard=0 sent=-1 shut=0 wait=0"},
       {"INFO 0031-029", "ERROR 0031-028", "ERROR 0031-619"}},
  };
  for (const auto& row : rows)
    check(row);
}

TEST(Signals, StopAndContinue)
{
  // SIGTSTP reaches the tasks as signal 19, SIGSTOP, and not under its own number. Stop and
  // continue start out blocked, so the rows that expect an immediate forward drain once with the
  // loop flag set before they raise the stop. The last row raises it during contact, where it
  // stays pending: the first drain is idle and the second one forwards it.
  const SignalCase rows[] = {
      {"a stop is forwarded with acknowledgement", {"loop", "drain", "TSTP", "drain"},
       {kIdle, "[4 -1 -5 19\\n;|4 -1 -5 19\\n;] term=0 heard=0 sent=19 shut=0 wait=1"},
       {"INFO 0031-113"}},
      {"a second stop while the first waits is refused",
       {"loop", "drain", "TSTP", "drain", "TSTP", "drain"},
       {kIdle, "[4 -1 -5 19\\n;|4 -1 -5 19\\n;] term=0 heard=0 sent=19 shut=0 wait=1",
        "[|] term=0 heard=0 sent=19 shut=0 wait=1"},
       {"INFO 0031-113", "INFO 0031-113", "ATTENTION 0031-626"}},
      {"a continue before the acknowledgements frees the slot and the input",
       {"loop", "drain", "TSTP", "drain", "CONT", "drain"},
       {kIdle, "[4 -1 -5 19\\n;|4 -1 -5 19\\n;] term=0 heard=0 sent=19 shut=0 wait=1",
        "[27 -1 -5 18\\n;|27 -1 -5 18\\n;] term=0 heard=0 sent=-1 shut=0 wait=0"},
       {"INFO 0031-113"}},
      {"a stop during contact and command input waits until the loop runs",
       {"contact", "TSTP", "drain", "loop", "drain"},
       {kIdle, "[4 -1 -5 19\\n;|4 -1 -5 19\\n;] term=0 heard=0 sent=19 shut=0 wait=1"},
       {"INFO 0031-113"}},
  };
  for (const auto& row : rows)
    check(row);
}

// The kill still reaches daemon 1 although daemon 0 is gone, but the exit message that would
// follow it is not sent. The shutdown flag is set all the same.
TEST(Signals, ABrokenDaemonEndsTheRuleBeforeItsNextBroadcast)
{
  SignalCase row{"bus error with daemon 0 gone: no exit message to daemon 1",
                 {"loop", "BUS", "drain"},
                 {"[|27 -1 -5 9\\n;] term=1 heard=0 sent=-1 shut=1 wait=0"},
                 {"ERROR 0031-619", "ERROR 0031-633", "ERROR 0031-028", "ERROR 0031-619"}};
  row.close_daemon0 = true;
  check(row);
}

TEST(Signals, MessageTextsAndTheDebugLine)
{
  Daemons ds(kTwo);
  // The expected lines stay empty because only standard error is examined here.
  auto r = run_signals({"", {"loop", "INT", "drain", "INT", "drain", "INT", "drain", "INT", "drain",
                             "PIPE", "FPE", "drain"},
                        {}},
                       ds);
  for (const char* want :
       {"INFO: 0031-029  Signal 2 (Interrupt) is forwarded to the tasks.",
        "INFO: 0031-029  Signal 15 (Terminated) is forwarded to the tasks.",
        "ATTENTION: 0031-626  Signal 15 is not forwarded: the forward of signal 15 still waits",
        "ERROR: 0031-619  Partition manager received unexpected signal 9: Killed\n",
        "ERROR: 0031-619  Partition manager received unexpected signal 8: Floating point exception\n"})
    EXPECT_NE(r.err.find(want), std::string::npos) << want << " in\n" << r.err;
  // One debug line per signal but the broken pipe, with the time it came
  // (no newline inside) and the signal number.
  std::istringstream in(r.err);
  std::vector<std::string> seen;
  for (std::string l; std::getline(in, l);) {
    // The searched text is 27 characters long, so at + 27 is where the signal number begins.
    const size_t at = l.find(": In pm_mgr_handle, signal ");
    if (at != std::string::npos) {
      // rfind from position 0 tests for a prefix. If the time text kept its newline, getline would
      // split the line and the part with the signal number would lack this prefix.
      EXPECT_EQ(l.rfind("D1<L1>: ", 0), 0u) << l;
      // The prefix alone takes 8 characters, so a position above 20 shows that the time text
      // stands between the two.
      EXPECT_GT(at, 20u) << l; // the ctime text
      seen.push_back(l.substr(at + 27));
    }
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"2", "2", "2", "2", "8"}));
}

TEST(Signals, TableOfDispositions)
{
  auto r = run_in_child([] {
    launcher_test::open_catalog();
    // SIGHUP is set to ignored beforehand to show that the table leaves an inherited setting
    // alone; the expected output still says "ign".
    struct sigaction ign {};
    ign.sa_handler = SIG_IGN;
    sigaction(SIGHUP, &ign, nullptr);
    // Starting from an empty mask keeps signals blocked by the test's own parent out of the
    // result, so the two marked "blocked" come from pm_set_mgr_handle.
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    printf("rc=%d\n", pm_set_mgr_handle());
    const int sigs[] = {SIGHUP,  SIGINT,  SIGQUIT, SIGILL,  SIGTRAP,  SIGABRT, SIGFPE,
                        SIGBUS,  SIGSEGV, SIGSYS,  SIGPIPE, SIGALRM,  SIGTERM, SIGURG,
                        SIGTSTP, SIGCONT, SIGCHLD, SIGTTIN, SIGTTOU,  SIGIO,   SIGXCPU,
                        SIGXFSZ, SIGWINCH, SIGUSR1, SIGUSR2, SIGPROF, SIGVTALRM};
    sigset_t mask;
    // With a null new set this only reads the current mask.
    sigprocmask(SIG_BLOCK, nullptr, &mask);
    for (int s : sigs) {
      struct sigaction sa {};
      sigaction(s, nullptr, &sa);
      // R and NR tell whether an interrupted system call is restarted. SIGPIPE and SIGTTIN are the
      // two expected without it, so a blocking call they interrupt can return EINTR.
      const char* how = sa.sa_handler == SIG_IGN   ? "ign"
                        : sa.sa_handler == SIG_DFL ? "dfl"
                        : (sa.sa_flags & SA_RESTART) != 0 ? "h R"
                                                          : "h NR";
      bool empty_mask = true;
      // Covers signals 1 to 31, the standard ones; real-time signals are not looked at.
      for (int o = 1; o < 32; ++o)
        empty_mask = empty_mask && !sigismember(&sa.sa_mask, o);
      // sigabbrev_np gives the name without SIG. SIGIO and SIGPOLL share a number on Linux, hence
      // the POLL in the expected text.
      printf("%s %s%s%s\n", sigabbrev_np(s), how, empty_mask ? "" : " mask",
             sigismember(&mask, s) ? " blocked" : "");
    }
    printf("pipe=%d\n", pm_signal_fd() >= 0);
  });
  EXPECT_EQ(r.out,
            "rc=0\nHUP ign\nINT h R\nQUIT h R\nILL dfl\nTRAP dfl\nABRT dfl\nFPE h R\nBUS h R\n"
            "SEGV dfl\nSYS h R\nPIPE h NR\nALRM h R\nTERM h R\nURG dfl\nTSTP h R blocked\n"
            "CONT h R blocked\nCHLD dfl\nTTIN h NR\nTTOU dfl\nPOLL dfl\nXCPU h R\nXFSZ dfl\n"
            "WINCH dfl\nUSR1 h R\nUSR2 h R\nPROF h R\nVTALRM h R\npipe=1\n");
  EXPECT_EQ(r.err, "");
}

// A fault raised by the processor recurs if its handler simply returns, because the same
// instruction runs again. The test therefore needs the process to end after the first report, and
// its time limit catches an endless repeat.
TEST(Signals, AFaultRaisedByTheKernelIsReportedOnceAndEndsTheProcess)
{
  struct Row {
    const char* name;
    int sig;
    const char* text;
  } rows[] = {{"integer division by zero", SIGFPE,
               "ERROR: 0031-619  Partition manager received unexpected signal 8: Floating point "
               "exception\n"},
              {"access beyond the end of a mapped file", SIGBUS,
               "ERROR: 0031-619  Partition manager received unexpected signal 7: Bus error\n"}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    TempDir d;
    const std::string empty = d / "empty";
    // Mapping a page of an empty file succeeds, but no part of it is backed by the file, so the
    // first read raises SIGBUS.
    write_file(empty, "");
    auto r = run_in_child(
        [&] {
          launcher_test::open_catalog();
          pm_set_mgr_handle();
          if (row.sig == SIGFPE) {
            // volatile keeps the compiler from dropping the unused result, and the division with
            // it.
            volatile int x = divide(1, 0);
            (void)x;
          } else {
            int fd = open(empty.c_str(), O_RDONLY);
            auto* p = static_cast<volatile char*>(mmap(nullptr, 4096, PROT_READ, MAP_SHARED, fd, 0));
            volatile char c = p[0];
            (void)c;
          }
          // Reached only if the fault did not end the process, in which case status 0 fails the
          // comparison below.
          _exit(0);
        },
        10000);
    EXPECT_FALSE(r.timed_out);
    // 136 for the division (128 + 8) and 135 for the mapped file (128 + 7).
    EXPECT_EQ(r.status, 128 + row.sig);
    // Comparing the whole text, not searching in it, is what proves a single report.
    EXPECT_EQ(r.err, row.text);
  }
}

// A signal that comes while the main flow is blocked writing a large
// message to a daemon leaves that message whole: the forward follows it.
TEST(Signals, ASignalDuringABlockingWriteLeavesTheStreamIntact)
{
  // The child plays the launcher and forks a second process that plays the daemon, so that one can
  // send signals while the other is stuck in a write.
  auto r = run_in_child([] {
    launcher_test::open_catalog();
    Daemons ds(std::vector<std::vector<int>>{{0}});
    ds.install();
    pm_set_mgr_handle();
    pm_respond_flag = 1;
    // Taken before the fork, so the reader knows which process to signal.
    const pid_t writer = getpid();
    const int peer = ds.peer[0];
    const pid_t reader = fork();
    if (reader == 0) {
      // While the reader held its own copy of this end, it would not see end of file when the
      // writer closes.
      close(ds.ours[0]);
      // At least 40 milliseconds pass before anything is read, so the large message fills the
      // socket buffer and the writer blocks while the signals come in.
      for (int i = 0; i < 20; ++i) {
        kill(writer, SIGUSR1);
        usleep(2000);
      }
      int big = 0, forwards = 0, other = 0;
      for (;;) {
        char* payload = nullptr;
        int len = 0, type = 0, src = 0, dst = 0;
        // The failed read at end of file ends the loop, once the writer has closed its end.
        if (pm_SSM_read(peer, &payload, &len, &type, &src, &dst) != 0)
          break;
        bool intact = type == SSM_STDIN && len == (1 << 20);
        // The pattern repeats every 251 bytes, so a piece lost, doubled or moved by a block whose
        // size is not a multiple of 251 breaks the comparison.
        for (int i = 0; intact && i < len; ++i)
          intact = payload[i] == static_cast<char>(i % 251);
        // The large message counts only if it arrives before everything else. A forward written
        // into the middle of it would spoil the payload or the framing and be counted under other.
        if (intact && forwards == 0 && other == 0)
          ++big;
        else if (type == SSM_SIG_NOACK && len == 3 && memcmp(payload, "10\n", 3) == 0)
          ++forwards;
        else
          ++other;
        free(payload);
      }
      // Signals of one number do not queue, so the twenty may merge into fewer forwards, and the
      // test asks for at least one.
      printf("big=%d forwards>0=%d other=%d\n", big, forwards > 0, other);
      // _exit does not flush stdio, so the line has to be written out first.
      fflush(stdout);
      _exit(0);
    }
    // Leaves the reader as the only holder of the daemon's end.
    close(peer);
    ds.peer[0] = -1;
    std::string msg(1 << 20, '\0');
    for (size_t i = 0; i < msg.size(); ++i)
      msg[i] = static_cast<char>(i % 251);
    // Blocks until the reader starts to drain the socket. The signals that arrive meanwhile are
    // only noted, and their forwards go out in the pm_handle_signals call after it.
    const int rc = pm_broadcast(state_mask, msg.data(), static_cast<int>(msg.size()), SSM_STDIN);
    const int handled = pm_handle_signals();
    // Gives the reader its end of file. This must come before waitpid, or both processes would
    // wait for each other.
    close(ds.ours[0]);
    // The descriptor is closed already and must not stay in the list.
    ds.ours.clear();
    int st;
    // Waiting here also fixes the order of the output: the reader's line comes first, then the
    // writer's.
    waitpid(reader, &st, 0);
    printf("rc=%d handled>0=%d\n", rc, handled > 0);
  });
  ASSERT_FALSE(r.timed_out);
  EXPECT_EQ(r.out, "big=1 forwards>0=1 other=0\nrc=0 handled>0=1\n") << r.err;
}

} // namespace
