// How tasks end under the real vaskd, and how the daemon ends: exit codes
// and when each is reported, the resource usage of each reaped task,
// signals from the launcher and to the daemon, the heartbeat, the loss of
// the launcher, job steps in new-job mode and a full log device.
#include <sys/mount.h>
#include <sys/resource.h>

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <sstream>

#include "task_harness.h"

using namespace vaskd_test;

namespace {


// Waits until the process is gone (a zombie of another parent counts as
// running until reaped by it; the tasks are the daemon's children).
bool wait_gone(pid_t pid, milliseconds bound = milliseconds(20000))
{
  auto end = Clock::now() + bound;
  while (Clock::now() < end) {
    // The stat line reads "pid (comm) state ...", and comm may itself hold blanks or ')', so the
    // search runs from the end: in "412 (a) b) Z 1" the last ')' is the one before the state,
    // which stands two characters further on. An empty text, with no process left to describe,
    // counts as gone too.
    std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
    size_t p = stat.rfind(')');
    if (stat.empty() || (p != std::string::npos && p + 2 < stat.size() && stat[p + 2] == 'Z'))
      return true;
    std::this_thread::sleep_for(milliseconds(20));
  }
  return false;
}

char process_state(pid_t pid)
{
  std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
  size_t p = stat.rfind(')');
  return p != std::string::npos && p + 2 < stat.size() ? stat[p + 2] : '?';
}

// User and system CPU seconds of a process, in clock ticks.
long cpu_ticks(pid_t pid)
{
  std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
  size_t p = stat.rfind(')');
  if (p == std::string::npos)
    return -1;
  std::istringstream in(stat.substr(p + 2));
  std::string field;
  long utime = 0, stime = 0;
  // Fields are numbered from 1 as in proc(5): pid is 1, comm is 2, and the text cut out above
  // begins with the state, field 3. Counting from 3 makes utime 14 and stime 15 whatever blanks
  // comm holds.
  for (int i = 3; i <= 15 && in >> field; ++i) {
    if (i == 14)
      utime = atol(field.c_str());
    if (i == 15)
      stime = atol(field.c_str());
  }
  return utime + stime;
}

// Waits until the process has a handler for sig.
bool catches(pid_t pid, int sig, milliseconds bound = milliseconds(20000))
{
  auto end = Clock::now() + bound;
  while (Clock::now() < end) {
    std::istringstream in(read_file("/proc/" + std::to_string(pid) + "/status"));
    std::string line;
    // SigCgt is a hexadecimal mask in which signal n has bit n - 1, so SIGTERM, 15, shows as
    // 0x4000. The 7 skipped characters are the label with its colon; stoull passes over the tab
    // behind it.
    while (std::getline(in, line))
      if (line.rfind("SigCgt:", 0) == 0 &&
          (std::stoull(line.substr(7), nullptr, 16) >> (sig - 1) & 1) != 0)
        return true;
    std::this_thread::sleep_for(milliseconds(10));
  }
  return false;
}

struct CodeCase {
  int task;
  std::string step;
  // The code in the report, which can differ from the exit status: in the table a status above 128
  // becomes 128 minus itself, so 130 gives -2, 137 gives -9 and 255 gives -127, the same form as a
  // death by signal. 128 itself stays 128.
  int code;
  bool early; // reported as soon as its output is closed
};

// Nine tasks end at once while task 9 is held on a file, so the step is still running when the
// reports are looked at. Code 1 and the negative codes must come in during that time; 0, 2 and 128
// must be held back until task 9 is released.
TEST(ExitCodes, EachTaskEndIsReportedWithItsCodeAtTheTimeItsCodeCalls)
{
  SKIP_UNLESS_ROOT_AND_TEST_USER();
  in_node([] {
    prepare({});
    const std::vector<CodeCase> rows = {
        {0, "exit 0", 0, false},      {1, "exit 1", 1, true},       {2, "exit 2", 2, false},
        {3, "exit 128", 128, false},  {4, "exit 130", -2, true},    {5, "exit 255", -127, true},
        {6, "kill 9", -9, true},      {7, "kill 15", -15, true},    {8, "exit 137", -9, true},
    };
    std::vector<int> ids;
    for (const CodeCase& r : rows)
      ids.push_back(r.task);
    ids.push_back(9); // keeps the step running until told
    Launcher l;
    // Under MPMD each task is sent a command string of its own, marked with TASKID; the two-task
    // jobs without this setting send one string that both tasks run.
    ASSERT_TRUE(l.job(tasks_job(ids, {"MP_PGMMODEL=MPMD"}), 0));
    for (const CodeCase& r : rows)
      l.command("TASKID " + std::to_string(r.task) + " " + task_command({r.step}), r.task);
    l.command("TASKID 9 " + task_command({"waitfile " + case_file("end"), "exit 3"}), 9);
    for (const CodeCase& r : rows)
      if (r.early) {
        ASSERT_TRUE(l.until_type(1, r.task)) << "task " << r.task << " reported early";
      }
    // Half a second of further reading gives a wrongly early report the chance to arrive. Without
    // it the check below could pass just because nothing had been read yet.
    l.read_for(milliseconds(500));
    for (const CodeCase& r : rows) {
      if (!r.early) {
        EXPECT_EQ(l.exit_code(r.task), INT32_MIN) << "task " << r.task << " reported before the end";
      }
    }
    put_file(case_file("end"), "x");
    l.drain();
    EXPECT_EQ(l.d.wait_exit(), 0);
    for (const CodeCase& r : rows) {
      EXPECT_EQ(l.exit_code(r.task), r.code) << "task " << r.task << " " << r.step;
    }
    EXPECT_EQ(l.exit_code(9), 3);
    for (const Frame* f : l.of_type(1))
      EXPECT_EQ(f->payload.back(), '\0') << "with its NUL";
    // One usage record per reaped task, 72 bytes, before its exit report.
    std::vector<const Frame*> acct = l.of_type(15);
    EXPECT_EQ(acct.size(), ids.size());
    for (const Frame* f : acct) {
      EXPECT_EQ(f->payload.size(), 72u);
      EXPECT_EQ(f->dest, -1);
      int task = f->source;
      // The frame is found by its address, not its content, since of_type returns pointers to the
      // launcher's own frames. The record's source then picks the exit report of the same task.
      int usage = l.position([&](const Frame& g) { return &g == f; });
      int exited = l.position([&](const Frame& g) { return g.type == 1 && g.source == task; });
      EXPECT_LT(usage, exited) << "task " << task;
    }
  });
}

struct SignalCase {
  std::string name;
  int type;              // 4 with acknowledgement, 27 without
  int sig;
  std::vector<std::string> steps;
  int code;
  std::string out;
};

TEST(Signals, TheLauncherSignalsEveryTaskThatHasNotEnded)
{
  SKIP_UNLESS_ROOT_AND_TEST_USER();
  // The first row relies on the default action of the signal. The other two catch it and leave
  // with their own code, 4 or 6, which shows that it did not simply end the task. In the third,
  // the child's line in the output proves that the reported process was reached.
  std::vector<SignalCase> rows = {
      {"terminate, acknowledged", 4, 15, {"sleep 30000"}, -15, ""},
      {"a caught signal, not acknowledged", 27, 10,
       {"catch 10", "touch {case}/ready.%t", "pause", "exit 4"}, 4, "signal 10\n"},
      {"the process a task reports is signalled", 4, 12,
       {"catch 12", "grandchild", "childpid grandchild", "touch {case}/ready.%t", "waitchild", "exit 6"}, 6,
       "grandchild signal 12\n"},
  };
  in_nodes<SignalCase>(rows, [](const SignalCase& row) {
    prepare({});
    Launcher l;
    // Ids 2 and 3 instead of 0 and 1 make the source of the acknowledgement telling: it must be 2,
    // the job's first task, and not a fixed 0.
    ASSERT_TRUE(l.job(tasks_job({2, 3}), 2));
    l.command(task_command(in_case_dir(row.steps)), 2);
    ASSERT_TRUE(l.until_type(35, 3));
    // Tasks with more than one step write the ready file after installing their handler. In the
    // second row a signal sent earlier would meet the default action and end the task with -10
    // instead of 4.
    if (row.steps.size() > 1) {
      ASSERT_TRUE(wait_for_file_text(case_file("ready.2"), "x"));
      ASSERT_TRUE(wait_for_file_text(case_file("ready.3"), "x"));
      // The child-pid report has been read once the task got this far.
      l.read_for(milliseconds(300));
    }
    l.send(row.type, std::to_string(row.sig) + "\n", -5);
    l.drain();
    EXPECT_EQ(l.d.wait_exit(), 0);
    for (int task : {2, 3}) {
      EXPECT_EQ(l.exit_code(task), row.code) << "task " << task;
    }
    std::vector<const Frame*> acks = l.of_type(3);
    ASSERT_EQ(acks.size(), row.type == 4 ? 2u : 1u) << "the job's acknowledgement and the signal's";
    if (row.type == 4) {
      EXPECT_EQ(acks[1]->source, 2);
      EXPECT_EQ(acks[1]->dest, -1);
      EXPECT_EQ(acks[1]->payload, ack_payload(4));
    }
    EXPECT_NE(l.out(2).find(row.out), std::string::npos) << l.out(2);
  });
}

// Written by a signal handler and read by the test body, hence atomic; at namespace scope because
// a lambda used as a plain handler cannot capture a local.
std::atomic<int> harness_signals{0};

TEST(Signals, AProcessOutsideTheTasksGroupIsNeverSignalled)
{
  SKIP_UNLESS_ROOT_AND_TEST_USER();
  in_node([] {
    prepare({});
    // The handler counts a stray signal and also keeps the test process alive: the default action
    // of SIGUSR1 would end it before it could report anything.
    signal(SIGUSR1, [](int) { ++harness_signals; });
    Launcher l;
    ASSERT_TRUE(l.job(tasks_job({0}), 0));
    // The task names this test process, then the daemon's own group (0).
    l.command(task_command({"childpid " + std::to_string(getpid()), "childpid 0",
                            "touch " + case_file("ready"), "sleep 30000"}),
              0);
    ASSERT_TRUE(wait_for_file_text(case_file("ready"), "x"));
    l.read_for(milliseconds(300));
    l.send(4, "10\n", -5);
    l.drain();
    EXPECT_EQ(l.d.wait_exit(), 0);
    EXPECT_EQ(harness_signals.load(), 0);
    EXPECT_EQ(l.exit_code(0), -10) << "the task's own group got the signal";
    EXPECT_NE(read_file("/tmp/mplog.77.0")
                  .find("is not in the process group of task 0; the group is signalled"),
              std::string::npos);
  });
}

TEST(DaemonSignals, SigtermWakesAStoppedTaskEndsEveryTaskAndTheStepEndsNormally)
{
  SKIP_UNLESS_ROOT_AND_TEST_USER();
  in_node([] {
    prepare({});
    Launcher l;
    ASSERT_TRUE(l.job(tasks_job({0, 1}, {"MP_PGMMODEL=MPMD"}, {"NEWJOB", "1"}), 0));
    // Woken, the task must not end on its own before the SIGTERM comes.
    l.command("TASKID 0 " + task_command({"stopself", "sleep 30000"}), 0);
    l.command("TASKID 1 " + task_command({"sleep 30000"}), 1);
    ASSERT_TRUE(l.until_type(35, 1));
    pid_t stopped = l.task_pid(0);
    auto end = Clock::now() + milliseconds(20000);
    while (process_state(stopped) != 'T' && Clock::now() < end)
      std::this_thread::sleep_for(milliseconds(20));
    ASSERT_EQ(process_state(stopped), 'T');
    kill(l.d.pid(), SIGTERM);
    l.drain();
    EXPECT_EQ(l.d.wait_exit(), 0) << "even in new-job mode the daemon ends after the step";
    // SIGTERM stays pending in a stopped process until it is continued, so -15 from task 0 shows
    // that it was woken as well as signalled.
    EXPECT_EQ(l.exit_code(0), -15);
    EXPECT_EQ(l.exit_code(1), -15);
    std::string log = read_file("/tmp/mplog.77.0");
    EXPECT_NE(log.find("in pm_termhandler(), signal 15\n"), std::string::npos) << log;
  });
}

TEST(DaemonSignals, SigtermWhileWaitingForCommandStringsEndsTheDaemon)
{
  SKIP_UNLESS_ROOT_AND_TEST_USER();
  in_node([] {
    prepare({});
    Launcher l;
    ASSERT_TRUE(l.job(tasks_job({0}), 0));
    ASSERT_TRUE(catches(l.d.pid(), SIGTERM)) << "before its handlers a signal ends it at once";
    auto sent = Clock::now();
    kill(l.d.pid(), SIGTERM);
    l.drain();
    EXPECT_EQ(l.d.wait_exit(), 255);
    EXPECT_GE(Clock::now() - sent, milliseconds(4500)) << "through the exit's pause";
    EXPECT_EQ(l.errors(), "");
  });
}

struct EndCase {
  std::string name;
  // The sleep of 60000 is far beyond the 20 seconds wait_gone allows, so a task that goes in time
  // was ended and did not run out.
  std::vector<std::string> steps;
  bool close_connection; // else SSM_VASKD_EXIT
};

TEST(DaemonEnd, TheLauncherGoneOrTellingToExitEndsTheTasksAndTheDaemon)
{
  SKIP_UNLESS_ROOT_AND_TEST_USER();
  std::vector<EndCase> rows = {
      {"told to exit", {"sleep 60000"}, false},
      {"the connection closes", {"sleep 60000"}, true},
      {"the connection closes while a task without pipes runs", {"closeall", "sleep 60000"}, true},
  };
  in_nodes<EndCase>(rows, [](const EndCase& row) {
    prepare({});
    Launcher l;
    ASSERT_TRUE(l.job(tasks_job({0}), 0));
    l.command(task_command(row.steps), 0);
    ASSERT_TRUE(l.until_type(35, 0));
    pid_t task = l.task_pid(0);
    l.read_for(milliseconds(300));
    if (row.close_connection) {
      // Only the sending half is closed: the daemon reads end of file, while the test can go on
      // reading until the daemon closes its side.
      shutdown(l.d.fd(), SHUT_WR);
    } else {
      l.send(18, "", 0);
    }
    EXPECT_TRUE(wait_gone(task)) << "the task was ended";
    l.drain();
    EXPECT_EQ(l.d.wait_exit(), 255) << "not ended by SIGPIPE";
    if (row.close_connection) {
      EXPECT_NE(read_file("/tmp/mplog.77.0").find("vaskd parent: STDIN NOT OK, rc: -1\n"),
                std::string::npos);
    }
  });
}

TEST(DaemonEnd, AfterTheLastStepTheConnectionEndsBeforeTheExitsPause)
{
  SKIP_UNLESS_ROOT_AND_TEST_USER();
  in_node([] {
    prepare({});
    Launcher l;
    ASSERT_TRUE(l.job(tasks_job({0, 1}), 0));
    l.command(task_command({"out done", "exit 3"}), 0);
    ASSERT_TRUE(l.until([&](const Frame&) {
      return l.exit_code(0) != INT32_MIN && l.exit_code(1) != INT32_MIN;
    }));
    auto reported = Clock::now();
    l.drain();
    siginfo_t ended{};
    // WNOHANG returns at once and leaves si_pid at 0 if the daemon still runs; WNOWAIT leaves an
    // ended daemon to be reaped, so that wait_exit below still gets its code.
    waitid(P_PID, static_cast<id_t>(l.d.pid()), &ended, WEXITED | WNOHANG | WNOWAIT);
    EXPECT_EQ(ended.si_pid, 0) << "the connection ended only with the daemon: the launcher "
                                  "would wait out the pause";
    EXPECT_EQ(l.d.wait_exit(), 0);
    EXPECT_GE(Clock::now() - reported, milliseconds(4500)) << "the pause itself is kept";
    EXPECT_EQ(l.out(0) + l.out(1), "donedone");
    EXPECT_EQ(l.exit_code(0), 3);
  });
}

TEST(DaemonEnd, ATaskThatClosedItsPipesHoldsTheStepWithoutBusyWaiting)
{
  SKIP_UNLESS_ROOT_AND_TEST_USER();
  in_node([] {
    prepare({});
    Launcher l;
    ASSERT_TRUE(l.job(tasks_job({0}), 0));
    l.command(task_command({"closeall", "sleep 2000", "exit 5"}), 0);
    // The ticks are counted only from here, after the daemon has reported the closed stream, so
    // the work of starting the task is outside the measurement.
    ASSERT_TRUE(l.until([](const Frame& f) { return f.type == 22 && f.payload == "STDERR\n"; }));
    long before = cpu_ticks(l.d.pid());
    l.read_for(milliseconds(1000));
    long spent = cpu_ticks(l.d.pid()) - before;
    // At the usual 100 ticks a second, a daemon that spins through the one-second read would spend
    // close to 100; 20 is a fifth of a processor.
    EXPECT_LT(spent, 20) << "the daemon spins while it waits";
    EXPECT_EQ(l.exit_code(0), INT32_MIN);
    l.drain();
    EXPECT_EQ(l.d.wait_exit(), 0);
    EXPECT_EQ(l.exit_code(0), 5);
  });
}

struct PulseCase {
  std::string name;
  std::string pulse;   // MP_PULSE, "" unset
  bool answer;         // the launcher answers every pulse
  int min_pulses, max_pulses;
  bool lost;           // message 790 and the end of the daemon
};

TEST(Heartbeat, PulsesAreAnsweredOrTheDaemonGivesUpAfterTwoIntervals)
{
  SKIP_UNLESS_ROOT_AND_TEST_USER();
  // With a pulse a second, the silent launcher must see at least the two unanswered ones. The
  // answering one may see up to two a second for six seconds, 12, and 14 leaves some room.
  std::vector<PulseCase> rows = {
      {"a silent launcher", "1", false, 2, 3, true},
      // Time is judged in whole seconds, so a pass on either side of a
      // second's edge may pulse again: up to two a second.
      {"an answering launcher", "1", true, 4, 14, false},
      {"heartbeats off", "0", false, 0, 0, false},
  };
  in_nodes<PulseCase>(rows, [](const PulseCase& row) {
    prepare({});
    Launcher l;
    ASSERT_TRUE(l.job(tasks_job({0}, {"MP_PULSE=" + row.pulse}), 0));
    l.command(task_command({"sleep 60000"}), 0);
    ASSERT_TRUE(l.until_type(35, 0));
    pid_t task = l.task_pid(0);
    auto end = Clock::now() + milliseconds(6000);
    size_t answered = 0;
    while (!l.eof && Clock::now() < end) {
      l.read_for(milliseconds(100));
      std::vector<const Frame*> pulses = l.of_type(34);
      // of_type returns the pulses received so far, old ones included, so answered marks where to
      // go on: with 2 answered and 3 received, one reply is sent. Without the count, old pulses
      // would be answered again in each round.
      for (; row.answer && answered < pulses.size(); ++answered)
        l.send(34, "", -1);
    }
    if (!row.lost)
      l.send(18, "", 0);
    l.drain();
    EXPECT_EQ(l.d.wait_exit(), 255);
    std::vector<const Frame*> pulses = l.of_type(34);
    EXPECT_GE(static_cast<int>(pulses.size()), row.min_pulses);
    EXPECT_LE(static_cast<int>(pulses.size()), row.max_pulses);
    for (const Frame* f : pulses) {
      EXPECT_EQ(f->source, 0);
      EXPECT_EQ(f->dest, -1);
      EXPECT_EQ(f->payload, "");
    }
    // Giving up and being told to exit both end in 255; the message is what tells them apart.
    EXPECT_EQ(l.errors(), row.lost ? "ERROR: 0031-907  The node daemon on " + host_name() +
                                         " (the name that host gives itself) had no answer from "
                                         "the home node to two heartbeats; it ends.\n"
                                   : "");
    EXPECT_TRUE(wait_gone(task));
  });
}

TEST(JobSteps, InNewJobModeEveryStepStartsItsTasksAfresh)
{
  SKIP_UNLESS_ROOT_AND_TEST_USER();
  in_node([] {
    prepare({});
    Launcher l;
    ASSERT_TRUE(l.job(tasks_job({0}, {}, {"NEWJOB", "1"}), 0));
    l.command(task_command({"report", "exit 1"}), 0);
    ASSERT_TRUE(l.until_type(1, 0));
    l.command(task_command({"report", "exit 2"}), 0);
    ASSERT_TRUE(l.until([](const Frame& f) { return f.type == 1 && f.payload[0] == '2'; }));
    l.send(18, "", 0);
    l.drain();
    EXPECT_EQ(l.d.wait_exit(), 255);
    EXPECT_EQ(l.of_type(35).size(), 2u);
    std::vector<std::string> reports;
    std::string out = l.out(0);
    // Both reports arrive joined in task 0's output. "end\n" is 4 bytes and closes a report, so
    // cut + 4 is where the second begins.
    size_t cut = out.find("end\n");
    ASSERT_NE(cut, std::string::npos);
    auto first = report_of(out.substr(0, cut + 4));
    auto second = report_of(out.substr(cut + 4));
    EXPECT_NE(value_of(first, "pid"), value_of(second, "pid"));
    // Fresh pipes, and still only the descriptors of the interface.
    int fds = 0;
    // Each true comparison adds 1, which counts the keys starting with "fd ". The exact 8 expected
    // below fails if a pipe of the first step is still open in the second task.
    for (auto& [key, v] : second)
      fds += key.rfind("fd ", 0) == 0;
    EXPECT_EQ(fds, 8);
  });
}

TEST(DaemonLog, ANearlyFullTmpWarnsAndAFullLogTurnsLoggingOffWithoutLosingOutput)
{
  SKIP_UNLESS_ROOT_AND_TEST_USER();
  in_node([] {
    prepare({});
    // A build under /tmp stays reachable: it is bound back into the small one.
    ASSERT_EQ(private_fs::fresh_tmpfs("/tmp", "size=128k,mode=1777"), "");
    Launcher l;
    ASSERT_TRUE(l.job(tasks_job({0, 1}), 0));
    // Two tasks at 400000 bytes each are several times the 128k of the small /tmp, so a log that
    // records the output must run out of room while the step is running.
    l.command(task_command({"bytes 400000"}), 0);
    l.drain();
    EXPECT_EQ(l.d.wait_exit(), 0);
    EXPECT_EQ(l.out(0), task_pattern(400000));
    EXPECT_EQ(l.out(1), task_pattern(400000));
    const std::string host = host_name();
    const std::string low = "ATTENTION: 0031-735  The file system of /tmp on " + host +
                            " is nearly full; the daemon log may be cut short.\n";
    const std::string full =
        "ATTENTION: 0031-736  The daemon log on " + host + " cannot be written; logging is off.\n";
    EXPECT_EQ(l.errors(), low + low + full);
    std::vector<const Frame*> errors = l.of_type(16);
    ASSERT_EQ(errors.size(), 3u);
    EXPECT_EQ(errors[0]->source, 0);
    EXPECT_EQ(errors[1]->source, 1);
  });
}

} // namespace
