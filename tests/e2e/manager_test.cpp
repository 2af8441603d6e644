// Signals and shutdown through the real launcher on the local test cluster,
// against scripted daemons (cluster_manager_peer) that record every message
// they receive.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>

#include <cstring>
#include <string>

#include "cluster.h"
#include "peer_job.h"

namespace {

using namespace std::chrono_literals;
using cluster::Cluster;
using peer_job::Job;
using peer_job::taken;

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
  EXPECT_EQ(job.msgs_read("127.0.0.1"),
            "2 -1 0 (job description)\n27 -1 -5 10\\n\n4 -1 -5 15\\n\n18 -1 0 \n")
      << r;
  EXPECT_EQ(job.msgs_read("127.0.0.2"), "2 -1 1 (job description)\n") << r;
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
  EXPECT_NE(job.msgs_read("127.0.0.1").find("18 -1 0 "), std::string::npos) << r;
}

} // namespace
