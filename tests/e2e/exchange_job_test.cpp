// The tasks' address and information exchange from end to end: the real
// launcher, real daemons on two nodes and test tasks that deposit, ask and
// print what they receive, byte for byte.
#include <gtest/gtest.h>

#include <sstream>

#include "cluster.h"
#include "real_job.h"
#include "support/text.h"

namespace {

using namespace std::chrono_literals;
using cluster::Cluster;
using real_job::Job;
using real_job::step;
using real_job::TASK;

std::string le16(int v) { return {static_cast<char>(v & 0xff), static_cast<char>((v >> 8) & 0xff)}; }

// Task 0 on node1, task 1 on node2. Each deposits, asks for its own
// deposits (so the launcher holds them before the other task asks), tells
// the other it is done, waits for the other, then asks for all.
TEST(ExchangeJob, DepositsOfTwoNodesAndEveryRequestFormAnsweredExactly)
{
  CLUSTER_SKIP_UNLESS_AVAILABLE();
  Cluster c;
  Job job(c);
  const std::string dir = c.workdir() + "/";
  // info: the deposit as a step writes it (escapes), 3 bytes.
  auto task = [&](int me, const std::string& info, const std::vector<std::string>& more) {
    const int other = 1 - me;
    std::string cmd = TASK + " " + step("send 23 -1 3:addr" + std::to_string(me)) + " " +
                      step("send 98 -1 8:3:" + info) + " " +
                      step("send 93 -1 3\\s" + std::to_string(me)) + " " + step("recv") + " " +
                      step("send 99 -1 8\\s" + std::to_string(me)) + " " + step("recv") + " " +
                      step("touch " + dir + "dep." + std::to_string(me)) + " " +
                      step("waitfile " + dir + "dep." + std::to_string(other));
    for (const auto& s : more)
      cmd += " " + step(s);
    return cmd + "\n";
  };
  c.write_user_file(dir + "cmds",
                    task(0, "abc",
                         {"send 93 -1 3\\s-1", "recv", "send 99 -1 8\\s-1", "recv",
                          "send 93 -1 4\\s-1", "recv", "send 99 -1 8\\s7", "recv", "send 88 -2",
                          "recv"}) +
                        task(1, "x\\0y", {"send 93 -1 3\\s0", "recv", "send 99 -1 8\\s0", "recv"}));
  auto r = job.run("node1\nnode2\n",
                   {"-procs", "2", "-pgmmodel", "mpmd", "-cmdfile", "cmds", "-labelio", "yes"});
  ASSERT_EQ(r.exit_code, 0) << r << c.serve_log();
  auto recv = [](int task, int type, const std::string& payload) {
    return std::to_string(task) + ":recv " + std::to_string(type) + " -1 " + std::to_string(task) + " " +
           hex(payload) + "\n";
  };
  const std::string info0 = le16(0) + le16(3) + "abc", info1 = le16(1) + le16(3) + std::string("x\0y", 3);
  const std::string want0 = recv(0, 94, "3;1;0:addr0;") + recv(0, 100, "8;1;" + info0) +
                            recv(0, 94, "3;2;0:addr0;1:addr1;") + recv(0, 100, "8;2;" + info0 + info1) +
                            recv(0, 94, "4;0;") + recv(0, 100, "8;0;") +
                            recv(0, 88, std::string("1;0,127.0.0.1,0;0,127.0.0.2,0;") + '\0');
  const std::string want1 = recv(1, 94, "3;1;1:addr1;") + recv(1, 100, "8;1;" + info1) +
                            recv(1, 94, "3;1;0:addr0;") + recv(1, 100, "8;1;" + info0);
  std::string got0, got1;
  std::istringstream lines(r.out);
  for (std::string l; std::getline(lines, l);) {
    l.erase(0, l.find_first_not_of(' ')); // the labels are right-aligned
    (l.rfind("0:", 0) == 0 ? got0 : got1) += l + "\n";
  }
  EXPECT_EQ(got0, want0) << r;
  EXPECT_EQ(got1, want1) << r;
}

} // namespace
