// Signals while the partition-manager loop runs, through the real launcher
// on the local test cluster, against scripted daemons that record every
// message they receive: what each signal makes the daemons receive, byte
// for byte, and what the launcher says and how it ends.
#include <gtest/gtest.h>
#include <signal.h>

#include <string>

#include "cluster.h"
#include "peer_job.h"

namespace {

using namespace std::chrono_literals;
using cluster::Cluster;
using peer_job::Job;
using peer_job::process_state;

const std::vector<std::string> kTwoNodes = {"127.0.0.1", "127.0.0.2"};

// The loop runs once the tasks' first output is printed.
void wait_in_loop(cluster::Process& p, const std::string& out)
{
  ASSERT_TRUE(p.wait_for_output(out, 30s)) << p.out() << p.err();
}

std::string attach_file(const cluster::Process& p)
{
  return "/tmp/.orv." + std::to_string(p.pid()) + ".attach.cfg";
}

bool exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

// Daemon d (first task d, on nodes[d]) got its start, then `middle`, then
// its exit message, and nothing else.
void expect_received(const Job& job, const std::vector<std::string>& nodes, const std::string& middle,
                     const cluster::Result& r);

// What every daemon gets before its first signal: the job description, the
// command string for its first task and the end of standard input (the
// launcher's is empty).
std::string start_of(int first_task)
{
  const std::string t = std::to_string(first_task);
  return "2 -1 " + t + " (job description)\n13 -1 " + t + " prog \\0\n6 -1 -5 \n";
}

TEST(LoopSignals, FiveInterruptsEscalateToTheLaunchersExit)
{
  CLUSTER_SKIP_UNLESS_AVAILABLE();
  Cluster c;
  Job job(c, {"--say", "ready\n", "--hold-acks", "--stay"});
  auto p = job.start("node1\nnode2\n", 2, {"MP_INFOLEVEL=2"});
  ASSERT_NO_FATAL_FAILURE(wait_in_loop(p, "ready\nready\n"));

  // 1: the interrupt goes out without acknowledgement.
  p.signal(SIGINT);
  ASSERT_NO_FATAL_FAILURE(job.wait_received(p, kTwoNodes, "27 -1 -5 2\\n\n"));
  EXPECT_NE(p.err().find("INFO: 0031-029"), std::string::npos) << p.err();
  // 2: a terminate with acknowledgement (the daemons hold theirs).
  p.signal(SIGINT);
  ASSERT_NO_FATAL_FAILURE(job.wait_received(p, kTwoNodes, "4 -1 -5 15\\n\n"));
  // 3: refused while the second is not acknowledged.
  p.signal(SIGINT);
  ASSERT_TRUE(p.wait_for_output("ATTENTION: 0031-626", 30s, cluster::Process::Stream::err))
      << p.err();
  // 4: the tasks are killed and the daemons told to exit.
  p.signal(SIGINT);
  ASSERT_TRUE(p.wait_for_output("ERROR: 0031-619  Partition manager received unexpected signal 9",
                                30s, cluster::Process::Stream::err))
      << p.err();
  ASSERT_NO_FATAL_FAILURE(job.wait_received(p, {"127.0.0.1"}, "18 -1 0 \n"));
  ASSERT_NO_FATAL_FAILURE(job.wait_received(p, {"127.0.0.2"}, "18 -1 1 \n"));
  // 5: the launcher ends at once.
  p.signal(SIGINT);
  auto r = p.wait(30s);
  EXPECT_EQ(r.exit_code, 255) << r;
  expect_received(job, kTwoNodes, "27 -1 -5 2\\n\n4 -1 -5 15\\n\n27 -1 -5 9\\n\n", r);
}

TEST(LoopSignals, AQuitAfterAnInterruptEndsTheLauncherWith255)
{
  CLUSTER_SKIP_UNLESS_AVAILABLE();
  Cluster c;
  Job job(c, {"--say", "ready\n"});
  auto p = job.start("node1\nnode2\n", 2);
  ASSERT_NO_FATAL_FAILURE(wait_in_loop(p, "ready\nready\n"));
  EXPECT_TRUE(exists(attach_file(p)));
  p.signal(SIGINT);
  ASSERT_NO_FATAL_FAILURE(job.wait_received(p, kTwoNodes, "27 -1 -5 2\\n\n"));
  p.signal(SIGQUIT);
  auto r = p.wait(30s);
  EXPECT_EQ(r.exit_code, 255) << r;
  EXPECT_FALSE(exists(attach_file(p)));
  expect_received(job, kTwoNodes, "27 -1 -5 2\\n\n", r);
}

// The launcher stops itself only once every daemon has acknowledged the
// stop; the continue that resumes it goes out without acknowledgement.
TEST(LoopSignals, StopWaitsForTheAcknowledgementsAndContinueIsForwarded)
{
  CLUSTER_SKIP_UNLESS_AVAILABLE();
  Cluster c;
  Job job(c, {"--say", "ready\n", "--hold-acks"});
  auto p = job.start("node1\nnode2\n", 2);
  ASSERT_NO_FATAL_FAILURE(wait_in_loop(p, "ready\nready\n"));
  p.signal(SIGTSTP);
  ASSERT_NO_FATAL_FAILURE(job.wait_received(p, kTwoNodes, "4 -1 -5 19\\n\n"));
  poll(nullptr, 0, 300); // it would have stopped by now if it did not wait
  EXPECT_NE(process_state(p.pid()), 'T');
  job.touch("ack");
  ASSERT_TRUE(peer_job::wait_until([&] { return process_state(p.pid()) == 'T'; }, 30s)) << p.err();
  EXPECT_NE(p.err().find("ATTENTION: 0031-660"), std::string::npos) << p.err();
  p.signal(SIGCONT);
  ASSERT_NO_FATAL_FAILURE(job.wait_received(p, kTwoNodes, "27 -1 -5 18\\n\n"));
  job.touch("exit");
  auto r = p.wait(30s);
  EXPECT_EQ(r.exit_code, 0) << r;
  expect_received(job, kTwoNodes, "4 -1 -5 19\\n\n27 -1 -5 18\\n\n", r);
}

// About 2000 user signals while a daemon floods standard output: every
// message to the daemons is whole, the output arrives unchanged, and the
// job ends.
TEST(LoopSignals, ASignalStormWhileADaemonFloodsOutput)
{
  CLUSTER_SKIP_UNLESS_AVAILABLE();
  Cluster c;
  constexpr long kBytes = 32L << 20;
  Job job(c, {"--flood", std::to_string(kBytes), "--end"});
  auto p = job.start("node1\n", 1);
  peer_job::wait_until([&] { return p.out().size() >= (1u << 20) || !p.running(); }, 30s);
  int sent = 0;
  for (; sent < 2000 && p.running(); ++sent)
    p.signal(SIGUSR1);
  auto r = p.wait(120s);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_GT(sent, 100) << "the flood ended before the storm";
  ASSERT_EQ(r.out.size(), static_cast<size_t>(kBytes));
  bool same = true;
  for (long i = 0; i < kBytes && same; ++i)
    same = r.out[static_cast<size_t>(i)] == static_cast<char>(i * 7 + i / 1021);
  EXPECT_TRUE(same) << "the output changed";
  // Every message the daemon got is one the launcher sends: the start, the
  // forwarded signals, the exit message.
  const std::string got = job.msgs_read("127.0.0.1");
  ASSERT_EQ(got.rfind(start_of(0), 0), 0u) << got.substr(0, 200);
  size_t forwarded = 0;
  size_t at = start_of(0).size();
  for (size_t nl; (nl = got.find('\n', at)) != std::string::npos; at = nl + 1) {
    const std::string line = got.substr(at, nl - at + 1);
    if (line == "27 -1 -5 10\\n\n")
      ++forwarded;
    else
      EXPECT_EQ(line, "18 -1 0 \n");
  }
  EXPECT_EQ(at, got.size());
  EXPECT_GT(forwarded, 0u);
  EXPECT_TRUE(got.size() >= 9 && got.compare(got.size() - 9, 9, "18 -1 0 \n") == 0);
}

TEST(LoopSignals, ANormalEndRemovesTheAttachFileAndTellsEveryDaemonToExit)
{
  CLUSTER_SKIP_UNLESS_AVAILABLE();
  Cluster c;
  Job job(c, {"--say", "hi\n", "--end"});
  auto p = job.start("node1\nnode2\nnode3\n", 3);
  auto r = p.wait(60s);
  EXPECT_EQ(r.exit_code, 0) << r;
  EXPECT_EQ(r.out, "hi\nhi\nhi\n");
  EXPECT_FALSE(exists(attach_file(p)));
  expect_received(job, {"127.0.0.1", "127.0.0.2", "127.0.0.3"}, "", r);
}

void expect_received(const Job& job, const std::vector<std::string>& nodes, const std::string& middle,
                     const cluster::Result& r)
{
  for (size_t d = 0; d < nodes.size(); ++d)
    EXPECT_EQ(job.msgs_read(nodes[d]), start_of(static_cast<int>(d)) + middle + "18 -1 " +
                                      std::to_string(d) + " \n")
        << nodes[d] << "\n" << r;
}

} // namespace
