// Signals and shutdown through the real launcher on the local test cluster,
// against scripted daemons (cluster_manager_peer) that record every message
// they receive.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>

#include <cstring>
#include <string>

#include "cluster.h"

namespace {

using namespace std::chrono_literals;
using cluster::Cluster;

struct Job {
  Cluster& c;
  std::string rec;

  // Scripted daemons on every node, recording into rec; peer_args are
  // passed on to them.
  Job(Cluster& cl, std::vector<std::string> peer_args) : c(cl), rec(cl.state_dir() + "/rec")
  {
    std::vector<std::string> argv = {CLUSTER_MANAGER_PEER_BIN, "--record", rec};
    argv.insert(argv.end(), peer_args.begin(), peer_args.end());
    c.run({.argv = {"mkdir", "-p", rec}, .as_root = true}, 10s);
    c.serve({.argv = argv});
  }

  // The launcher for a program on the hosts given, one task per host.
  cluster::Process start(const std::string& hosts, int tasks)
  {
    c.write_user_file(c.workdir() + "/hosts", hosts);
    return c.start({.argv = {RINQ_BIN, "prog", "-procs", std::to_string(tasks)},
                    .env = {"MP_HOSTFILE=hosts", "MP_PULSE=0", "MP_TIMEOUT=60"}});
  }

  std::string msgs(const std::string& addr) const { return read(rec + "/msgs." + addr); }

  // Waits until the daemon of every address has its job description.
  void wait_described(cluster::Process& p, const std::vector<std::string>& addrs) const
  {
    for (const auto& a : addrs)
      ASSERT_TRUE(p.wait_for_file(rec + "/msgs." + a, "(job description)", 30s)) << p.err();
  }

  static std::string read(const std::string& path)
  {
    FILE* f = fopen(path.c_str(), "r");
    if (f == nullptr)
      return "";
    std::string s;
    char buf[4096];
    for (size_t n; (n = fread(buf, 1, sizeof buf, f)) > 0;)
      s.append(buf, n);
    fclose(f);
    return s;
  }
};

// True once the process has taken signal s: it is no longer pending (a
// signal it blocks stays pending).
bool taken(pid_t pid, int s, std::chrono::milliseconds bound)
{
  const auto deadline = std::chrono::steady_clock::now() + bound;
  const std::string path = "/proc/" + std::to_string(pid) + "/status";
  for (;;) {
    bool pending = false;
    std::string status = Job::read(path);
    for (const char* field : {"\nSigPnd:\t", "\nShdPnd:\t"}) {
      const size_t at = status.find(field);
      if (at != std::string::npos)
        pending = pending ||
                  ((std::stoull(status.substr(at + strlen(field), 16), nullptr, 16) >> (s - 1)) & 1);
    }
    if (!pending)
      return true;
    if (std::chrono::steady_clock::now() > deadline)
      return false;
    poll(nullptr, 0, 10);
  }
}

// Node 1 acknowledges its job description, node 2 never does: the launcher
// waits in contact until a signal comes.
TEST(LauncherSignals, QueuedSignalsGoOutInOrderWhenATerminateEndsContact)
{
  CLUSTER_SKIP_UNLESS_AVAILABLE();
  Cluster c;
  Job job(c, {"--silent", "127.0.0.2"});
  auto p = job.start("node1\nnode2\n", 2);
  ASSERT_NO_FATAL_FAILURE(job.wait_described(p, {"127.0.0.1", "127.0.0.2"}));
  // A user signal is forwarded, a stop is held while the daemons wait for
  // their command strings, a terminate ends contact.
  // Each is sent once the one before has been taken: signals pending
  // together run their handlers in an order of the kernel's.
  p.signal(SIGUSR1);
  ASSERT_TRUE(taken(p.pid(), SIGUSR1, 10s));
  p.signal(SIGTSTP);
  p.signal(SIGTERM);
  auto r = p.wait(30s);
  EXPECT_EQ(r.exit_code, 255) << r;
  EXPECT_NE(r.err.find("ERROR: 0031-618"), std::string::npos) << r;
  EXPECT_NE(r.err.find("ERROR: 0031-623  Task 1 on host node2"), std::string::npos) << r;
  // Only the daemon in use hears of the signals, and it is told to exit.
  EXPECT_EQ(job.msgs("127.0.0.1"),
            "2 -1 0 (job description)\n27 -1 -5 10\\n\n4 -1 -5 15\\n\n18 -1 0 \n")
      << r;
  EXPECT_EQ(job.msgs("127.0.0.2"), "2 -1 1 (job description)\n") << r;
}

TEST(LauncherSignals, HangUpIsNotCaught)
{
  CLUSTER_SKIP_UNLESS_AVAILABLE();
  Cluster c;
  Job job(c, {"--silent", "127.0.0.1"});
  auto p = job.start("node1\n", 1);
  ASSERT_NO_FATAL_FAILURE(job.wait_described(p, {"127.0.0.1"}));
  p.signal(SIGHUP);
  auto r = p.wait(30s);
  EXPECT_EQ(r.signal, SIGHUP) << r;
}

// The command input ends on a terminating signal too; that is a failure of
// the run, never the normal end of the input (status 0).
TEST(LauncherSignals, TerminateDuringCommandInputFailsTheRun)
{
  CLUSTER_SKIP_UNLESS_AVAILABLE();
  Cluster c;
  Job job(c, {});
  c.write_user_file(c.workdir() + "/hosts", "node1\n");
  auto p = c.start({.argv = {RINQ_BIN, "-procs", "1"},
                    .env = {"MP_HOSTFILE=hosts", "MP_PULSE=0", "MP_INFOLEVEL=3"},
                    .keep_stdin_open = true});
  ASSERT_TRUE(p.wait_for_output("Leaving pm_contact", 30s, cluster::Process::Stream::err))
      << p.err();
  p.signal(SIGTERM);
  auto r = p.wait(30s);
  EXPECT_EQ(r.exit_code, 255) << r;
  EXPECT_NE(job.msgs("127.0.0.1").find("18 -1 0 "), std::string::npos) << r;
}

} // namespace
