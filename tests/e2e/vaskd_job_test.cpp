// Parallel jobs through the real launcher and real daemons on the local
// test cluster, as far as the daemons' side shows: the task interface
// each task sees, control messages of the test task (routing by
// destination, a refused destination, a collective, the node name), a
// program that cannot be executed, signals forwarded to the tasks, exit
// codes of several daemons reported in different orders, and daemons that
// end themselves and their tasks when the launcher is killed.
#include <gtest/gtest.h>

#include <algorithm>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "cluster.h"
#include "real_job.h"

namespace {

using namespace std::chrono_literals;
using cluster::Cluster;

const std::string TASK = TEST_BIN_DIR "/standins/vaskd_test_task";

std::string slurp(const std::string& path)
{
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// The daemons run as root, started per connection; the home node is
// trusted for the test user; hosts names the nodes in task order.
void set_up(Cluster& c, const std::string& hosts)
{
  c.serve({.argv = {VASKD_BIN}});
  const passwd* pw = getpwnam(cluster::kTestUser);
  ASSERT_NE(pw, nullptr);
  c.place_file(std::string(pw->pw_dir) + "/.rhosts", "rinqhome " + std::string(pw->pw_name) + "\n");
  c.write_user_file(c.workdir() + "/hosts", hosts);
}

// rinq running the test task with these steps (each quoted, as one word of
// the command string) on every task.
cluster::Command spmd(int procs, const std::vector<std::string>& steps,
                      std::vector<std::string> flags = {})
{
  cluster::Command cmd;
  cmd.argv = {RINQ_BIN, TASK};
  for (const std::string& s : steps)
    cmd.argv.push_back("'" + s + "'");
  for (const std::string& f : {std::string("-procs"), std::to_string(procs), std::string("-hostfile"),
                               std::string("hosts")})
    cmd.argv.push_back(f);
  for (const std::string& f : flags)
    cmd.argv.push_back(f);
  cmd.env = {"MP_TIMEOUT=30"};
  return cmd;
}

// The lines of one task in labelled output.
std::vector<std::string> task_lines(const std::string& out, int task)
{
  char label[16];
  snprintf(label, sizeof label, "%4d:", task);
  std::vector<std::string> v;
  std::istringstream in(out);
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(label, 0) == 0)
      v.push_back(line.substr(strlen(label)));
  return v;
}

std::map<std::string, std::string> report(const std::vector<std::string>& lines)
{
  std::map<std::string, std::string> r;
  for (const std::string& l : lines) {
    size_t sp = l.find(' ');
    std::string key = l.substr(0, sp), value = sp == std::string::npos ? "" : l.substr(sp + 1);
    if (key == "fd" || key == "env") {
      size_t cut = value.find(key == "fd" ? ' ' : '=');
      key += " " + value.substr(0, cut);
      value = value.substr(cut + 1);
    }
    r[key] = value;
  }
  return r;
}

TEST(VaskdJob, EveryTaskGetsItsInterfaceOnItsNode)
{
  CLUSTER_SKIP_UNLESS_AVAILABLE();
  Cluster c;
  // Tasks 0 and 3 on node1, 1 on node2, 2 on node3.
  set_up(c, "node1\nnode2\nnode3\nnode1\n");
  auto r = c.run(spmd(4, {"report"}, {"-labelio", "yes"}), 60s);
  ASSERT_EQ(r.exit_code, 0) << r << c.serve_log();
  const std::map<int, std::string> common = {{0, "1:3"}, {1, "0"}, {2, "0"}, {3, "1:0"}};
  std::set<std::string> daemons, partitions;
  for (int t = 0; t < 4; ++t) {
    SCOPED_TRACE("task " + std::to_string(t));
    auto rep = report(task_lines(r.out, t));
    ASSERT_TRUE(rep.count("end")) << r;
    EXPECT_EQ(rep["pgid"], rep["pid"]);
    EXPECT_EQ(rep["uid"], std::to_string(c.test_uid()) + " gid " + std::to_string(c.test_gid()));
    EXPECT_EQ(rep["cwd"], c.workdir());
    EXPECT_EQ(rep["sigblk"], "0000000000000000");
    EXPECT_EQ(rep["env MP_CHILD"], std::to_string(t));
    EXPECT_EQ(rep["env MP_COMMON_TASKS"], common.at(t));
    daemons.insert(rep["env MP_I_VASKD_PID"]);
    partitions.insert(rep["env MP_PARTITION"]);
    std::set<int> want = {0, 1, 2};
    for (const char* v : {"MP_STDIN_DESC", "MP_STDOUT_DESC", "MP_STDERR_DESC", "MP_PIPE_IN", "MP_PIPE_OUT"})
      want.insert(atoi(rep[std::string("env ") + v].c_str()));
    std::set<int> got;
    for (auto& [k, v] : rep)
      if (k.rfind("fd ", 0) == 0)
        got.insert(atoi(k.c_str() + 3));
    EXPECT_EQ(got, want) << "exactly the descriptors of the interface";
  }
  EXPECT_EQ(daemons.size(), 3u) << "one daemon per node";
  EXPECT_EQ(partitions.size(), 1u) << "one job id";
}

TEST(VaskdJob, ControlMessagesAreRoutedAndAnswered)
{
  CLUSTER_SKIP_UNLESS_AVAILABLE();
  Cluster c;
  set_up(c, "node1\nnode2\nnode3\n");
  // Every task: a message to task 1 (refused), the finalize collective,
  // then its node's name.
  auto r = c.run(spmd(3, {"send 44 1 x", "send 62 -1", "recv", "send 103 -1", "recv"},
                      {"-labelio", "yes"}),
                 60s);
  ASSERT_EQ(r.exit_code, 0) << r << c.serve_log();
  auto hex = [](const std::string& s) {
    std::string o;
    char b[3];
    for (unsigned char ch : s) {
      snprintf(b, sizeof b, "%02x", ch);
      o += b;
    }
    return o;
  };
  // The host name of each task's record: 127.0.0.1 is the home node.
  const std::string nodes[] = {"rinqhome", "node2", "node3"};
  for (int t = 0; t < 3; ++t) {
    SCOPED_TRACE("task " + std::to_string(t));
    std::vector<std::string> lines = task_lines(r.out, t);
    ASSERT_EQ(lines.size(), 2u) << r;
    EXPECT_EQ(lines[0], "recv 63 -1 " + std::to_string(t) + " -") << "finalize done, to every task";
    EXPECT_EQ(lines[1], "recv 103 -1 " + std::to_string(t) + " " + hex(nodes[t] + std::string(1, '\0')));
    EXPECT_EQ(task_lines(r.err, t), std::vector<std::string>{"Bad destination: 1"});
  }
}

TEST(VaskdJob, AProgramThatCannotBeExecutedIsReportedAndFailsTheJob)
{
  CLUSTER_SKIP_UNLESS_AVAILABLE();
  Cluster c;
  set_up(c, "node1\nnode2\n");
  cluster::Command cmd = {.argv = {RINQ_BIN, "/nonexistent/prog", "-procs", "2", "-hostfile", "hosts",
                                   "-labelio", "yes"},
                          .env = {"MP_TIMEOUT=30"}};
  auto r = c.run(cmd, 60s);
  EXPECT_EQ(r.exit_code, 255) << r;
  // The first task to fail ends the job: the other may be ended during
  // its own report (a part of it then), but it never says anything else.
  const std::vector<std::string> report = {
      "ERROR: 0031-725  Cannot execute /nonexistent/prog (errno 2).",
      "ERROR: 0031-619  execvp error: No such file or directory"};
  int whole = 0;
  for (int t = 0; t < 2; ++t) {
    std::vector<std::string> lines = task_lines(r.err, t);
    ASSERT_LE(lines.size(), report.size()) << r;
    EXPECT_TRUE(std::equal(lines.begin(), lines.end(), report.begin())) << r;
    whole += lines.size() == report.size();
  }
  EXPECT_GE(whole, 1) << r;
}

struct SignalRow {
  const char* name;
  int sig;
  std::vector<std::string> steps;
  int exit_code;
  std::string out; // every task's output line
};

TEST(VaskdJob, SignalsToTheLauncherReachEveryTask)
{
  CLUSTER_SKIP_UNLESS_AVAILABLE();
  const std::vector<SignalRow> rows = {
      {"terminate", SIGTERM, {"touch up.%t", "sleep 60000"}, 143, ""},
      {"a user signal the tasks catch", SIGUSR1, {"catch 10", "touch up.%t", "pause", "exit 0"}, 0,
       "signal 10"},
  };
  for (const SignalRow& row : rows) {
    SCOPED_TRACE(row.name);
    Cluster c;
    set_up(c, "node1\nnode2\nnode3\n");
    auto cmd = spmd(3, row.steps, {"-labelio", "yes"});
    cmd.cwd = c.workdir();
    cluster::Process p = c.start(cmd);
    for (int t = 0; t < 3; ++t)
      ASSERT_TRUE(p.wait_for_file(c.workdir() + "/up." + std::to_string(t), "x", 30s)) << c.serve_log();
    ASSERT_TRUE(real_job::wait_in_step(p, 3)) << p.err();
    p.signal(row.sig);
    auto r = p.wait(60s);
    EXPECT_EQ(r.exit_code, row.exit_code) << r;
    for (int t = 0; t < 3; ++t) {
      std::vector<std::string> lines = task_lines(r.out, t);
      EXPECT_EQ(lines, row.out.empty() ? std::vector<std::string>{} : std::vector<std::string>{row.out})
          << r;
    }
  }
}

struct CodeRow {
  const char* name;
  std::vector<std::string> tasks; // steps of each task, in task order
  int exit_code;
};

TEST(VaskdJob, ExitCodesOfSeveralDaemonsInAnyOrderMakeTheJobsCode)
{
  CLUSTER_SKIP_UNLESS_AVAILABLE();
  const std::vector<CodeRow> rows = {
      {"all 0", {"exit 0", "exit 0", "exit 0"}, 0},
      {"the largest code", {"exit 0", "sleep 1000' 'exit 3", "sleep 2000' 'exit 2"}, 3},
      {"a signal after a 0", {"exit 0", "sleep 1000' 'kill 9", "sleep 2000' 'exit 5"}, 137},
      {"a code before a signal", {"exit 4", "sleep 2000' 'kill 15", "sleep 1000' 'exit 0"}, 4},
      {"a signal first", {"sleep 2000' 'exit 4", "kill 15", "sleep 1000' 'exit 0"}, 143},
      {"an exit status above 128", {"exit 130", "sleep 1000' 'exit 0", "exit 0"}, 130},
  };
  for (const CodeRow& row : rows) {
    SCOPED_TRACE(row.name);
    Cluster c;
    set_up(c, "node1\nnode2\nnode3\n");
    std::string lines;
    for (const std::string& steps : row.tasks)
      lines += TASK + " '" + steps + "'\n";
    c.write_user_file(c.workdir() + "/cmds", lines);
    cluster::Command cmd = {.argv = {RINQ_BIN, "-procs", "3", "-hostfile", "hosts", "-pgmmodel", "mpmd",
                                     "-cmdfile", "cmds"},
                            .env = {"MP_TIMEOUT=30"}};
    auto r = c.run(cmd, 60s);
    EXPECT_EQ(r.exit_code, row.exit_code) << r << c.serve_log();
  }
}

TEST(VaskdJob, DaemonsWhoseLauncherIsKilledEndTheirTasksAndThemselves)
{
  CLUSTER_SKIP_UNLESS_AVAILABLE();
  Cluster c;
  set_up(c, "node1\nnode2\nnode3\n");
  auto cmd = spmd(3, {"touch up.%t", "sleep 60000"});
  cmd.env.push_back("MP_VASKDLOG=yes");
  cluster::Process p = c.start(cmd);
  for (int t = 0; t < 3; ++t)
    ASSERT_TRUE(p.wait_for_file(c.workdir() + "/up." + std::to_string(t), "x", 30s)) << c.serve_log();
  p.signal(SIGKILL);
  p.wait(20s);
  // Each daemon logs the lost connection, ends its task and exits.
  auto end = std::chrono::steady_clock::now() + 30s;
  std::vector<std::string> logs;
  for (;;) {
    logs.clear();
    for (const auto& e : std::filesystem::directory_iterator("/tmp"))
      if (e.path().filename().string().rfind("mplog.", 0) == 0)
        logs.push_back(slurp(e.path()));
    size_t ended = 0;
    for (const std::string& l : logs)
      ended += l.find("vaskd_exit reached!, exit code is 1\n") != std::string::npos;
    if (ended == 3 || std::chrono::steady_clock::now() > end)
      break;
    std::this_thread::sleep_for(100ms);
  }
  ASSERT_EQ(logs.size(), 3u);
  for (const std::string& l : logs) {
    EXPECT_NE(l.find("vaskd parent: STDIN NOT OK, rc: -1\n"), std::string::npos) << l;
    EXPECT_NE(l.find("vaskd_exit reached!, exit code is 1\n"), std::string::npos) << l;
  }
  // No task is left running.
  cluster::Result r;
  for (int i = 0; i < 100; ++i) {
    r = c.run({.argv = {"/bin/sh", "-c",
                        "ps -e -o stat= -o args= | grep -v '^Z' | grep -c '[v]askd_test_task' || true"}},
              20s);
    if (r.out == "0\n")
      break;
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(r.out, "0\n") << r;
}

} // namespace
