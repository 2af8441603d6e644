// Parallel jobs from end to end on the local test cluster: the real
// launcher, real daemons started per connection, and real tasks (the test
// task program). Output by mode and label (ordered lines never cut where
// buffers are written out, piped input echoed with labels), MPMD command
// input, standard input by mode, exit codes, stop-all, lost and silent
// daemons, and signals.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>

#include <algorithm>
#include <random>
#include <sstream>

#include "cluster.h"
#include "real_job.h"

namespace {

using namespace std::chrono_literals;
using cluster::Cluster;
using real_job::count_of;
using real_job::Job;
using real_job::step;
using real_job::TASK;

const std::string kThree = "node1\nnode2\nnode3\n";

std::vector<std::string> sorted_lines(const std::string& s)
{
  std::vector<std::string> out;
  std::istringstream in(s);
  for (std::string line; std::getline(in, line);)
    out.push_back(line);
  std::sort(out.begin(), out.end());
  return out;
}

// The job's command file: one command per task (MPMD).
std::vector<std::string> mpmd(Cluster& c, const std::vector<std::string>& commands)
{
  std::string text;
  for (const auto& cmd : commands)
    text += TASK + " " + cmd + "\n";
  c.write_user_file(c.workdir() + "/cmds", text);
  return {"-procs", std::to_string(commands.size()), "-pgmmodel", "mpmd", "-cmdfile", "cmds"};
}

std::vector<std::string> plus(std::vector<std::string> a, const std::vector<std::string>& b)
{
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST(Job, SpmdOutputByModeAndLabel)
{
  CLUSTER_SKIP_UNLESS_AVAILABLE();
  Cluster c;
  Job job(c);
  struct Row {
    const char* name;
    std::vector<std::string> flags;
    std::string out;              // exactly, or
    std::vector<std::string> any{}; // its lines in any order, then `tail`
    std::string tail{};
  } rows[] = {
      {"unordered, unlabelled: whole lines at once, partial lines at the end",
       {"-stdoutmode", "unordered"}, "a\na\na\nbbb"},
      {"unordered, labelled", {"-labelio", "yes"}, "", {"   0:a", "   1:a", "   2:a"},
       "   0:b   1:b   2:b"},
      {"ordered, labelled: task order at the end, as buffered",
       {"-stdoutmode", "ordered", "-labelio", "yes"}, "   0:a\n   0:b   1:a\n   1:b   2:a\n   2:b"},
      {"ordered, unlabelled", {"-stdoutmode", "ordered"}, "a\nba\nba\nb"},
      {"single task 1", {"-stdoutmode", "1", "-labelio", "yes"}, "   1:a\n   1:b"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto r = job.run(kThree, plus({TASK, step("out a\\nb"), step("err e\\n"), "-procs", "3"},
                                  row.flags));
    ASSERT_EQ(r.exit_code, 0) << r;
    if (row.any.empty()) {
      EXPECT_EQ(r.out, row.out) << r;
    } else {
      ASSERT_GE(r.out.size(), row.tail.size()) << r;
      EXPECT_EQ(r.out.substr(r.out.size() - row.tail.size()), row.tail) << r;
      EXPECT_EQ(sorted_lines(r.out.substr(0, r.out.size() - row.tail.size())), row.any) << r;
    }
    const bool labelled = std::find(row.flags.begin(), row.flags.end(), "-labelio") != row.flags.end();
    const std::vector<std::string> err =
        labelled ? std::vector<std::string>{"   0:e", "   1:e", "   2:e"}
                 : std::vector<std::string>{"e", "e", "e"};
    EXPECT_EQ(sorted_lines(r.err), err) << "standard error of every task, also in single-task mode";
  }
}

TEST(Job, LinesLongerThanTheBuffer)
{
  CLUSTER_SKIP_UNLESS_AVAILABLE();
  Cluster c;
  Job job(c);
  const std::string x(10000, 'x');
  auto r = job.run("node1\n", {TASK, step("out " + x), "-procs", "1", "-labelio", "yes"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_TRUE(r.out == "   0:" + x) << "unordered: one label, the line whole";
  r = job.run("node1\n",
              {TASK, step("out " + x), "-procs", "1", "-labelio", "yes", "-stdoutmode", "ordered"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_TRUE(r.out == "   0:" + x.substr(0, 8185) + "\n   0:" + x.substr(8185))
      << "ordered: cut at the full buffer, relabelled";
}

// The lines of each task's labelled output, in order; false when a line
// does not begin with the label of a task of the job.
bool lines_by_task(const std::string& out, int tasks, std::vector<std::vector<std::string>>& by)
{
  by.assign(static_cast<size_t>(tasks), {});
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) {
    const int t = line.size() >= 5 && line[4] == ':' ? atoi(line.substr(0, 4).c_str()) : -1;
    char label[16];
    snprintf(label, sizeof label, "%4d:", t);
    if (t < 0 || t >= tasks || line.compare(0, 5, label) != 0)
      return false;
    by[static_cast<size_t>(t)].push_back(line.substr(5));
  }
  return true;
}

// Ordered, labelled output of lines of 64 bytes: many buffers are written
// out while the tasks print, and no line is cut where that happens.
TEST(Job, OrderedLabelledLinesComeOutWhole)
{
  CLUSTER_SKIP_UNLESS_AVAILABLE();
  Cluster c;
  Job job(c);
  struct Row {
    int tasks;
    int lines;
  } rows[] = {{1, 262144}, {3, 65536}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.tasks);
    const std::string hosts = row.tasks == 1 ? "node1\n" : kThree;
    auto r = job.run(hosts,
                     {"/usr/bin/awk",
                      step("BEGIN{for(i=0;i<" + std::to_string(row.lines) +
                           ";i++)printf \"%063d\\n\",i}"),
                      "-procs", std::to_string(row.tasks), "-stdoutmode", "ordered", "-labelio",
                      "yes"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    std::vector<std::vector<std::string>> by;
    ASSERT_TRUE(lines_by_task(r.out, row.tasks, by)) << "a line without its label";
    for (int t = 0; t < row.tasks; ++t) {
      const auto& got = by[static_cast<size_t>(t)];
      ASSERT_EQ(got.size(), static_cast<size_t>(row.lines)) << "task " << t;
      char want[80];
      for (int i = 0; i < row.lines; ++i) {
        snprintf(want, sizeof want, "%063d", i);
        ASSERT_EQ(got[static_cast<size_t>(i)], want) << "task " << t << ", line " << i;
      }
    }
  }
}

// Piped standard input echoed by every task, with labels: the launcher's
// reads of its input put no label into the middle of the tasks' lines.
TEST(Job, PipedInputEchoedWithLabelsKeepsItsLines)
{
  CLUSTER_SKIP_UNLESS_AVAILABLE();
  Cluster c;
  Job job(c);
  static const char b64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::mt19937 rng(18);
  std::vector<std::string> lines;
  std::string input;
  while (input.size() < (1u << 20)) {
    std::string line;
    for (int i = 0; i < 76; ++i)
      line += b64[rng() % 64];
    lines.push_back(line);
    input += line + "\n";
  }
  auto r = job.run("node1\nnode2\n",
                   {TASK, step("cat"), "-procs", "2", "-stdinmode", "all", "-labelio", "yes"}, {},
                   input);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  std::vector<std::vector<std::string>> by;
  ASSERT_TRUE(lines_by_task(r.out, 2, by)) << "a line without its label";
  for (int t = 0; t < 2; ++t) {
    const auto& got = by[static_cast<size_t>(t)];
    EXPECT_TRUE(got == lines) << "task " << t << ": " << got.size() << " lines of " << lines.size();
  }
}

TEST(Job, MpmdJobFromACommandFile)
{
  CLUSTER_SKIP_UNLESS_AVAILABLE();
  Cluster c;
  Job job(c);
  auto r = job.run(kThree, plus(mpmd(c, {step("out zero\\n"), step("out one\\n"), step("out two\\n")}),
                                {"-labelio", "yes", "-stdoutmode", "ordered"}));
  EXPECT_EQ(r.exit_code, 0) << r;
  EXPECT_EQ(r.out, "   0:zero\n   1:one\n   2:two\n") << r;
}

TEST(Job, MpmdCommandsFromStandardInput)
{
  CLUSTER_SKIP_UNLESS_AVAILABLE();
  Cluster c;
  Job job(c);
  std::string commands;
  for (const char* w : {"zero", "one", "two"})
    commands += TASK + " " + step(std::string("out ") + w + "\\n") + "\n";
  auto r = job.run(kThree, {"-procs", "3", "-pgmmodel", "mpmd", "-labelio", "yes", "-stdoutmode",
                            "ordered"},
                   {}, commands);
  EXPECT_EQ(r.exit_code, 0) << r;
  EXPECT_EQ(r.out, "   0:zero\n   1:one\n   2:two\n") << r;
}

// A line without a word in MPMD command input: the job ends at once with
// 255, naming the task that has no command, whether the lines come from a
// pipe or are typed at a terminal.
TEST(Job, AnEmptyMpmdLineEndsTheJobAtOnce)
{
  CLUSTER_SKIP_UNLESS_AVAILABLE();
  Cluster c;
  Job job(c);
  const std::string said = "ERROR: 0031-619  task 1 has no command: an empty line in MPMD input";
  // The old stall lasted the contact budget: with 150 s the bound below
  // would pass only if the job ends at once.
  auto cmd = job.command("node1\nnode2\n", {"-procs", "2"}, {"MP_PGMMODEL=mpmd", "MP_TIMEOUT=150"},
                         "echo x\n\n");
  auto r = c.run(cmd, 60s);
  EXPECT_FALSE(r.timed_out) << r;
  EXPECT_EQ(r.exit_code, 255) << r;
  EXPECT_NE(r.err.find(said), std::string::npos) << r;

  cmd.cwd = c.workdir(); // the host list is found there
  cluster::Tmux t(c, cmd, 100, 24);
  ASSERT_TRUE(t.wait_for("0:rinqhome>", 30s)) << t.screen();
  t.type("echo x");
  t.send_keys({"Enter"});
  ASSERT_TRUE(t.wait_for("1:node2>", 30s)) << t.screen();
  t.send_keys({"Enter"});
  EXPECT_TRUE(t.wait_for(said, 30s)) << t.screen();
  EXPECT_TRUE(t.wait_ended(30s)) << t.screen();
}

TEST(Job, StandardInputByMode)
{
  CLUSTER_SKIP_UNLESS_AVAILABLE();
  Cluster c;
  Job job(c);
  std::string big(8u << 20, '\0');
  std::mt19937 rng(7);
  for (auto& ch : big)
    ch = static_cast<char>(rng());
  const std::string small = "a line\n";
  struct Row {
    const char* name;
    std::vector<std::string> commands;
    std::string mode;
    std::string input;
    int exit_code;
    std::string out; // standard output in task order (ordered mode)
  } rows[] = {
      {"several megabytes of binary input to every task, unchanged and in order",
       {step("sum"), step("sum"), step("sum")}, "all", big, 0,
       real_job::sum_line(big) + real_job::sum_line(big) + real_job::sum_line(big)},
      {"to one task", {step("out x\\n"), step("sum"), step("out y\\n")}, "1", big, 0,
       "x\n" + real_job::sum_line(big) + "y\n"},
      {"a task that reads slowly", {step("slowsum 4096 2")}, "all", big.substr(0, 1u << 20), 0,
       real_job::sum_line(big.substr(0, 1u << 20))},
      {"end of input without input", {step("sum"), step("sum")}, "all", "", 0,
       real_job::sum_line("") + real_job::sum_line("")},
      // The input would be a line for task 0; task 1 ends the job.
      {"none: the input never reaches a task", {step("line"), step("sleep 500") + " " + step("exit 1")},
       "none", small, 1, ""},
      {"the same job with input to all", {step("line"), step("sleep 500") + " " + step("exit 1")},
       "all", small, 1, "line a line\n"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto r = job.run(kThree, plus(mpmd(c, row.commands), {"-stdinmode", row.mode, "-stdoutmode",
                                                          "ordered"}),
                     {}, row.input);
    EXPECT_EQ(r.exit_code, row.exit_code) << r.err;
    EXPECT_EQ(r.out, row.out) << r.err;
  }
}

TEST(Job, ExitCodes)
{
  CLUSTER_SKIP_UNLESS_AVAILABLE();
  Cluster c;
  Job job(c);
  const std::string wait = step("sleep 5000");
  struct Row {
    const char* name;
    std::vector<std::string> commands;
    int exit_code;
    std::vector<std::string> err; // in the launcher's standard error
  } rows[] = {
      {"all 0", {step("exit 0"), step("exit 0"), step("exit 0")}, 0, {}},
      {"the largest code", {step("exit 3"), step("exit 2"), step("exit 0")}, 3, {}},
      {"daemons reporting in another order",
       {step("sleep 300") + " " + step("exit 2"), step("exit 5"), step("sleep 150") + " " + step("exit 3")},
       5, {}},
      {"a code above 128", {step("exit 200"), step("exit 0"), step("exit 0")}, 200, {}},
      {"the largest status", {step("exit 255"), step("exit 0"), step("exit 0")}, 255, {}},
      {"code 1 ends the step", {wait, step("exit 1"), wait}, 1,
       {"ERROR: 0031-300  Task 1 exited with code 1"}},
      {"a signal ends the step", {wait, step("kill 9"), wait}, 137,
       {"ERROR: 0031-250  Task 1 ended by a signal: Killed."}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto r = job.run(kThree, mpmd(c, row.commands));
    EXPECT_EQ(r.exit_code, row.exit_code) << r;
    for (const auto& e : row.err)
      EXPECT_NE(r.err.find(e), std::string::npos) << e << "\n" << r;
  }
}

// A program that cannot be started: the task's own report reaches the
// launcher's standard error and its end (-127) makes the step's code 255.
TEST(Job, AProgramThatCannotBeStarted)
{
  CLUSTER_SKIP_UNLESS_AVAILABLE();
  Cluster c;
  Job job(c);
  auto r = job.run("node1\nnode2\n", {"/no/such/program", "-procs", "2"});
  EXPECT_EQ(r.exit_code, 255) << r;
  EXPECT_EQ(count_of(r.err, "0031-725"), 2u) << r;
}

// A task's stop-all request ends every task; the step's code is the
// request's code.
TEST(Job, StopAllRequest)
{
  CLUSTER_SKIP_UNLESS_AVAILABLE();
  Cluster c;
  Job job(c);
  auto r = job.run(kThree, mpmd(c, {step("sleep 5000"), step("send 5 -1 7\\s3") + " " + step("sleep 5000"),
                                    step("sleep 5000")}),
                   {}, "", 60s);
  EXPECT_EQ(r.exit_code, 3) << r;
  EXPECT_EQ(count_of(r.err, "ended by a signal: Terminated"), 3u) << r;
}

// Control messages of a task through the daemon: a refused destination
// comes back as an error text, a collective and a mode query are answered.
TEST(Job, ControlMessagesOfTheTasks)
{
  CLUSTER_SKIP_UNLESS_AVAILABLE();
  Cluster c;
  Job job(c);
  const std::string go = "350a" + [] {
    std::string z;
    for (int i = 0; i < 78; ++i)
      z += "00";
    return z;
  }();
  auto r = job.run("node1\nnode2\n",
                   plus(mpmd(c, {step("send 50 1 hi") + " " + step("send 17 -1") + " " + step("recv"),
                                 step("send 17 -1") + " " + step("recv") + " " +
                                     step("send 5 -1 12\\s1") + " " + step("recv")}),
                        {"-stdoutmode", "ordered"}));
  EXPECT_EQ(r.exit_code, 0) << r;
  EXPECT_EQ(r.out, "recv 5 -1 0 " + go + "\nrecv 5 -1 1 " + go + "\nrecv 5 -1 1 31330a2d32" +
                       std::string(36, '0') + "\n")
      << r;
  EXPECT_NE(r.err.find("Bad destination: 1\n"), std::string::npos) << r;
}

// Wait until every task of the job has started and the step runs.
void wait_tasks(cluster::Process& p, size_t n)
{
  real_job::wait_until([&] { return real_job::processes_of(TASK).size() >= n || !p.running(); }, 60s);
  ASSERT_EQ(real_job::processes_of(TASK).size(), n) << p.err();
  ASSERT_TRUE(real_job::wait_in_step(p, static_cast<int>(n))) << p.err();
}

bool all_tasks_end(std::chrono::milliseconds bound, size_t allowed = 0)
{
  return real_job::wait_until([&] { return real_job::processes_of(TASK).size() <= allowed; }, bound);
}

TEST(Job, ALostDaemonEndsTheJob)
{
  CLUSTER_SKIP_UNLESS_AVAILABLE();
  Cluster c;
  Job job(c);
  auto p = c.start(job.command(kThree, {TASK, step("sleep 60000"), "-procs", "3"}));
  ASSERT_NO_FATAL_FAILURE(wait_tasks(p, 3));
  const auto daemons = real_job::processes_of(VASKD_BIN);
  ASSERT_EQ(daemons.size(), 3u);
  kill(daemons[0], SIGKILL);
  auto r = p.wait(60s);
  EXPECT_EQ(r.exit_code, 255) << r;
  EXPECT_NE(r.err.find("ERROR: 0031-161  The connection to the node daemon on "), std::string::npos)
      << r;
  // The other daemons were told to exit and ended their tasks; the killed
  // daemon's own task is left (nothing can reach it).
  EXPECT_TRUE(all_tasks_end(30s, 1));
}

// The launcher killed outright: every daemon sees its connection end,
// ends its tasks and itself.
TEST(Job, DaemonsThatLoseTheirLauncherEndThemselves)
{
  CLUSTER_SKIP_UNLESS_AVAILABLE();
  Cluster c;
  Job job(c);
  auto p = c.start(job.command(kThree, {TASK, step("sleep 60000"), "-procs", "3"}));
  ASSERT_NO_FATAL_FAILURE(wait_tasks(p, 3));
  p.signal(SIGKILL);
  p.wait(30s);
  EXPECT_TRUE(all_tasks_end(30s));
  EXPECT_TRUE(real_job::wait_until([] { return real_job::processes_of(VASKD_BIN).empty(); }, 30s));
}

TEST(Job, ASilentDaemonFailsTheJob)
{
  CLUSTER_SKIP_UNLESS_AVAILABLE();
  Cluster c;
  Job job(c);
  auto p = c.start(job.command(kThree, {TASK, step("sleep 60000"), "-procs", "3"}, {"MP_PULSE=1"}));
  ASSERT_NO_FATAL_FAILURE(wait_tasks(p, 3));
  const auto daemons = real_job::processes_of(VASKD_BIN);
  ASSERT_EQ(daemons.size(), 3u);
  kill(daemons[1], SIGSTOP);
  auto r = p.wait(60s);
  kill(daemons[1], SIGCONT);
  EXPECT_EQ(r.exit_code, 1) << r;
  EXPECT_NE(r.err.find("has sent no heartbeat for three intervals"), std::string::npos) << r;
  EXPECT_EQ(count_of(r.err, "0031-909"), 1u) << "only the stopped daemon is failed\n" << r;
}

// Heartbeats on, daemons whose tasks end at different times: a daemon that
// has no live task left is not judged, so the job is not failed.
TEST(Job, DaemonsEndingAtDifferentTimesPassTheHeartbeatWatch)
{
  CLUSTER_SKIP_UNLESS_AVAILABLE();
  Cluster c;
  Job job(c);
  auto r = job.run(kThree, mpmd(c, {step("exit 0"), step("exit 0"), step("sleep 6000")}),
                   {"MP_PULSE=1"}, "", 60s);
  EXPECT_EQ(r.exit_code, 0) << r;
  EXPECT_EQ(r.err.find("0031-909"), std::string::npos) << r;
}

TEST(Job, SignalsAreForwardedToTheTasks)
{
  CLUSTER_SKIP_UNLESS_AVAILABLE();
  Cluster c;
  Job job(c);
  auto p = c.start(job.command(kThree, {TASK, step("catch 10"), step("out up\\n"), step("pause"),
                                        "-procs", "3"}));
  ASSERT_TRUE(p.wait_for_output("up\nup\nup\n", 60s)) << p.err();
  p.signal(SIGUSR1);
  auto r = p.wait(60s);
  EXPECT_EQ(r.exit_code, 0) << r;
  EXPECT_EQ(count_of(r.out, "signal 10\n"), 3u) << r;
}

// Interrupts: forwarded, then terminate requests (which these tasks
// survive), then the tasks are killed.
TEST(Job, RepeatedInterruptsEndEveryTask)
{
  CLUSTER_SKIP_UNLESS_AVAILABLE();
  Cluster c;
  Job job(c);
  std::vector<std::string> args = {TASK, step("catch 2 15"), step("out up\\n")};
  for (int i = 0; i < 6; ++i)
    args.push_back(step("pause"));
  args.insert(args.end(), {"-procs", "3"});
  // Debug lines at level 1 tell when the daemons have acknowledged.
  auto p = c.start(job.command(kThree, args, {"MP_INFOLEVEL=3"}));
  ASSERT_TRUE(p.wait_for_output("up\nup\nup\n", 60s)) << p.err();
  const auto wait_count = [&](const std::string& text, size_t n, bool err = false) {
    return real_job::wait_until([&] { return count_of(err ? p.err() : p.out(), text) >= n; }, 30s);
  };
  const std::string acked = "All nodes have acknowledged. Action = 15";
  p.signal(SIGINT);
  ASSERT_TRUE(wait_count("signal 2\n", 3)) << p.out() << p.err();
  p.signal(SIGINT);
  ASSERT_TRUE(wait_count("signal 15\n", 3)) << p.out() << p.err();
  // The third goes out once the second has been acknowledged.
  ASSERT_TRUE(wait_count(acked, 1, true)) << p.err();
  p.signal(SIGINT);
  ASSERT_TRUE(wait_count("signal 15\n", 6)) << p.out() << p.err();
  ASSERT_TRUE(wait_count(acked, 2, true)) << p.err();
  p.signal(SIGINT);
  auto r = p.wait(60s);
  EXPECT_NE(r.exit_code, 0) << r;
  EXPECT_NE(r.err.find("ERROR: 0031-619  Partition manager received unexpected signal 9"),
            std::string::npos)
      << r;
  EXPECT_TRUE(all_tasks_end(30s));
}

} // namespace
