// Daemon contact through the real launcher: rinq, started as the test user
// with a host list, reaches scripted daemons on the local test cluster's
// three nodes. What each daemon receives (the description and then the
// command string), and how rinq ends when contact fails.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "e2e/contact_harness.h"
#include "pm_common_paths.h"

namespace {

using namespace std::chrono_literals;
using cluster::Cluster;
using contact_harness::DAEMON_LINES;
using contact_harness::expect_in_order;
using contact_harness::record_dir;
using contact_harness::slurp;
using contact_harness::STANDINS;

// Tasks 0 and 2 on node3, 1 and 4 on node1, 3 on node2.
const char* const FIVE_TASK_HOSTS = "node3\nnode1\nnode3\nnode2\nnode1\n";

cluster::Command rinq(Cluster& c, const char* hosts, std::vector<std::string> env)
{
  c.write_user_file(c.workdir() + "/hosts", hosts);
  env.insert(env.begin(), "MP_TIMEOUT=10"); // a row's own value comes later and wins
  return {.argv = {RINQ_BIN, "prog", "a", "-procs", "5", "-hostfile", "hosts"}, .env = env};
}

std::map<std::string, std::string> received(const Cluster& c, const std::string& what)
{
  std::map<std::string, std::string> got;
  for (int node = 1; node <= 4; ++node) {
    const std::string addr = "127.0.0." + std::to_string(node);
    const std::string path = record_dir(c) + "/" + what + "." + addr;
    if (std::filesystem::exists(path))
      got[addr] = slurp(path);
  }
  return got;
}

// Every daemon got the same common lines, its own task lines, then the
// command string addressed to its first task.
void expect_job_reached_every_daemon(const Cluster& c, bool seconhome)
{
  auto desc = received(c, "desc");
  ASSERT_EQ(desc.size(), 3u);
  std::string common;
  for (auto& [addr, lines] : DAEMON_LINES) {
    SCOPED_TRACE(addr);
    const std::string& d = desc.at(addr);
    const std::string tail = lines + std::string(1, '\0');
    ASSERT_GE(d.size(), tail.size());
    EXPECT_EQ(d.substr(d.size() - tail.size()), tail);
    const std::string mine = d.substr(0, d.size() - tail.size());
    if (common.empty())
      common = mine;
    EXPECT_EQ(mine, common);
  }
  EXPECT_EQ(common.rfind("HOMENAME rinqhome\nUSERID " + std::to_string(c.test_uid()) + "\n", 0), 0u)
      << common;
  for (const std::string& line :
       {"\nPWD " + c.workdir() + "\n", std::string("\nNPROCS 5\nVASKDLOG 0\nNEWJOB 0\nTRUG 0\n"),
        std::string(" MP_PROCS=5\n"), std::string(" MP_PGMMODEL=SPMD\n"),
        std::string(" MP_ISATTY_STDIN=0\n")})
    EXPECT_NE(common.find(line), std::string::npos) << line << " in\n" << common;
  EXPECT_EQ(common.find("\nSECONHOME 1\nENVC ") != std::string::npos, seconhome) << common;
  EXPECT_EQ(common.substr(common.size() - 10), "MASTERS 3\n");
  EXPECT_EQ(received(c, "cmd"), (std::map<std::string, std::string>{{"127.0.0.1", "1 prog a \n"},
                                                                     {"127.0.0.2", "3 prog a \n"},
                                                                     {"127.0.0.3", "0 prog a \n"}}));
}

TEST(RinqContact, JobDescriptionAndCommandStringReachEveryDaemon)
{
  CLUSTER_SKIP_UNLESS_AVAILABLE();
  Cluster c;
  contact_harness::serve_peers(c, {"--attach", "end"});
  auto r = c.run(rinq(c, FIVE_TASK_HOSTS, {}), 60s);
  EXPECT_FALSE(r.timed_out) << r;
  EXPECT_EQ(r.err.find("ERROR"), std::string::npos) << r << c.serve_log();
  expect_job_reached_every_daemon(c, false);
}

TEST(RinqContact, SecurityExchangeBeforeTheJobRuns)
{
  CLUSTER_SKIP_UNLESS_AVAILABLE();
  Cluster c({.security = "ZVSEC\n"});
  c.place_copy(PM_ZUVA_SEC_LIB, STANDINS + "libzv_sec_standin.so");
  c.place_copy(PM_ZUVA_CU_LIB, STANDINS + "libzv_cu_standin.so");
  contact_harness::serve_peers(c, {"--attach", "end", "--default", "zvsec:92"});
  auto r = c.run(rinq(c, FIVE_TASK_HOSTS, {}), 60s);
  EXPECT_FALSE(r.timed_out) << r;
  EXPECT_EQ(r.err.find("ERROR"), std::string::npos) << r << c.serve_log();
  expect_job_reached_every_daemon(c, true);
}

TEST(RinqContact, FailedContactEndsTheLauncher)
{
  CLUSTER_SKIP_UNLESS_AVAILABLE();
  struct Row {
    const char* name;
    std::vector<std::string> peer;
    const char* hosts;
    std::vector<std::string> env;
    std::optional<std::string> security;
    int exit_code;
    std::vector<std::string> err; // in order
  } rows[] = {
      {"an unknown service", {}, FIVE_TASK_HOSTS, {"MP_VASKDSUFFIX=x"}, "COMPAT\n", 255,
       {"ERROR: 0031-011  The service vaskv4x is not in the services database"}},
      {"a refused connection", {}, "node1\nnode4\nnode1\nnode1\nnode1\n", {}, "COMPAT\n", 1,
       {"ERROR: 0031-619  Connection refused"}},
      {"daemons that never answer", {"--as", "127.0.0.2=silent"}, FIVE_TASK_HOSTS,
       {"MP_TIMEOUT=2"}, "COMPAT\n", 255,
       {"ERROR: 0031-630  Timed out waiting for answers from the 5 tasks of the job.",
        "ERROR: 0031-618", "ERROR: 0031-623  Task 3 on host node2"}},
      {"an error report, then the end of the connection",
       {"--as", "127.0.0.3=error:no such user here"}, FIVE_TASK_HOSTS, {}, "COMPAT\n", 255,
       {"no such user here\n",
        "ERROR: 0031-024  Reading from the node daemon on node3 failed (status -1)."}},
      // node1 is an alias of the home node's address: its official name is
      // the home node's.
      {"plain text from the node", {"--as", "127.0.0.1=text:sh: vaskd: not found"},
       FIVE_TASK_HOSTS, {}, "COMPAT\n", 255,
       {"sh: vaskd: not found\n",
        "ERROR: 0031-024  Reading from the node daemon on rinqhome failed (status -1)."}},
      {"no authentication-method file", {}, FIVE_TASK_HOSTS, {}, std::nullopt, 255,
       {"ERROR: 0031-452  The authentication-method file /etc/rinq.security cannot be opened on "
        "rinqhome."}},
  };
  for (auto& row : rows) {
    SCOPED_TRACE(row.name);
    Cluster c({.security = row.security});
    // A fourth node name whose address nothing listens on.
    c.place_file("/etc/hosts", slurp("/etc/hosts") + "127.0.0.4 node4\n");
    contact_harness::serve_peers(c, row.peer);
    auto r = c.run(rinq(c, row.hosts, row.env), 60s);
    EXPECT_EQ(r.exit_code, row.exit_code) << r << c.serve_log();
    expect_in_order(r.err, row.err);
    EXPECT_TRUE(received(c, "cmd").empty());
  }
}

TEST(RinqContact, TerminateDuringContactNamesThePendingDaemons)
{
  CLUSTER_SKIP_UNLESS_AVAILABLE();
  Cluster c;
  contact_harness::serve_peers(c, {"--default", "silent"});
  auto p = c.start(rinq(c, FIVE_TASK_HOSTS, {"MP_TIMEOUT=60"}));
  // Once the last daemon has its description, the launcher waits for the
  // acknowledgements.
  for (const char* node : {"127.0.0.1", "127.0.0.2", "127.0.0.3"})
    ASSERT_TRUE(p.wait_for_file(record_dir(c) + "/desc." + node, "MASTERS", 20s)) << node;
  p.signal(SIGTERM);
  auto r = p.wait(30s);
  EXPECT_EQ(r.exit_code, 255) << r;
  // node1 shares 127.0.0.1 with the home node, whose name is the official one.
  expect_in_order(r.err, {"ERROR: 0031-618", "ERROR: 0031-623  Task 1 on host rinqhome",
                          "ERROR: 0031-623  Task 3 on host node2",
                          "ERROR: 0031-623  Task 0 on host node3"});
  EXPECT_EQ(r.err.find("0031-630"), std::string::npos) << r;
}

} // namespace
