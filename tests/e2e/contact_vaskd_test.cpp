// Daemon contact against the real daemon: the launcher's contact (run
// directly, as the test user) reaches vaskd on the three nodes of the local
// test cluster, started per connection by the super-server as root or as
// the test user. The daemons take the job descriptions apart (their logs
// show what they read), answer the cluster-security exchange, and refuse a
// user the node does not accept, which contact reports.
#include <gtest/gtest.h>

#include <optional>

#include "e2e/contact_harness.h"
#include "pm_common_paths.h"

namespace {

using namespace std::chrono_literals;
using cluster::Cluster;
using namespace contact_harness;

// Remote user equivalence of the home node for the test user.
void accept_home_node(Cluster& c)
{
  const passwd* pw = getpwnam(cluster::kTestUser);
  ASSERT_NE(pw, nullptr);
  c.place_file(std::string(pw->pw_dir) + "/.rhosts", "rinqhome " + std::string(pw->pw_name) + "\n");
}

// The log of the daemon whose first task is first, named by the job id.
std::string daemon_log(const Outcome& o, int first)
{
  return slurp("/tmp/mplog." + std::to_string(o.jobid) + "." + std::to_string(first));
}

// What each daemon of the five-task job must have read: the identity
// deciphered, its own tasks and their items, the environment block.
void expect_daemons_read_the_job(const Cluster& c, const Outcome& o)
{
  const passwd* pw = getpwuid(c.test_uid());
  const group* gr = getgrgid(c.test_gid());
  ASSERT_NE(pw, nullptr);
  ASSERT_NE(gr, nullptr);
  const std::string common[] = {
      "HOMENAME: rinqhome\n",
      "USERID: " + std::to_string(c.test_uid()) + "\n",
      "USERNAME: " + std::string(pw->pw_name) + "\n",
      "GROUPID: " + std::to_string(c.test_gid()) + "\n",
      "GROUPNAME: " + std::string(gr->gr_name) + "\n",
      "PWD: " + c.workdir() + "\n",
      "NPROCS: 5\n",
      "LD_LIBRARY_PATH: _EMPTY_PATH_\n",
      "= MP_ISATTY_STDIN=0\n",
      "JOBID: " + std::to_string(o.jobid) + "\n",
      "MASTERS: 3\n",
      "Initial data msg received and parsed\n",
  };
  struct Daemon {
    int first;
    std::vector<std::string> lines;
  } daemons[] = {
      {1,
       {"TASKS: 2:1:4\n", "Task id for task 1 is 1 \n", "Task id for task 2 is 4 \n",
        "Environment specific data for task 2, task id 4 :\n",
        " -- MP_CHILD_INET_ADDR=@1:127.0.0.1,ip \n"}},
      {3, {"TASKS: 1:3\n", "Task id for task 1 is 3 \n", " -- MP_CHILD_INET_ADDR=@1:127.0.0.2,ip \n"}},
      {0,
       {"TASKS: 2:0:2\n", "Task id for task 2 is 2 \n",
        " -- MP_CHILD_INET_ADDR=@1:127.0.0.3,ip \n"}},
  };
  for (auto& d : daemons) {
    SCOPED_TRACE("daemon of task " + std::to_string(d.first));
    const std::string log = daemon_log(o, d.first);
    for (auto& line : common)
      EXPECT_NE(log.find(line), std::string::npos) << line << " in\n" << log;
    expect_in_order(log, d.lines);
  }
}

TEST(ContactVaskd, DaemonsStartedAsRootTakeTheJob)
{
  CLUSTER_SKIP_UNLESS_AVAILABLE();
  Cluster c;
  accept_home_node(c);
  c.serve({.argv = {VASKD_BIN}});
  auto o = contact(c, FIVE_TASKS, base_env(c), 0, 1);
  EXPECT_EQ(o.rc, 0) << o.child.out << o.child.err << c.serve_log();
  EXPECT_EQ(o.masters, "1:node1;3:node2;0:node3;");
  EXPECT_EQ(o.child.err, "");
  expect_daemons_read_the_job(c, o);
}

TEST(ContactVaskd, DaemonsStartedAsTheUserTakeTheJob)
{
  CLUSTER_SKIP_UNLESS_AVAILABLE();
  Cluster c;
  c.serve({.argv = {VASKD_BIN}, .as_root = false});
  auto o = contact(c, FIVE_TASKS, base_env(c), 0, 1);
  EXPECT_EQ(o.rc, 0) << o.child.out << o.child.err << c.serve_log();
  EXPECT_EQ(o.child.err, "");
  expect_daemons_read_the_job(c, o);
}

TEST(ContactVaskd, SecurityExchangeWithRootDaemons)
{
  CLUSTER_SKIP_UNLESS_AVAILABLE();
  Cluster c({.security = "ZVSEC\n"});
  c.place_copy(PM_ZUVA_SEC_LIB, STANDINS + "libzv_sec_standin.so");
  c.place_copy(PM_ZUVA_CU_LIB, STANDINS + "libzv_cu_standin.so");
  accept_home_node(c);
  const std::string calls = c.workdir() + "/zuva.log";
  c.serve({.argv = {VASKD_BIN}});
  // The daemons take the job's environment, this variable with it.
  auto env = base_env(c);
  env.push_back("ZUVA_STANDIN_LOG=" + calls);
  // The acknowledgement must carry 92: contact says so otherwise.
  auto o = contact(c, FIVE_TASKS, env, 0, 1);
  EXPECT_EQ(o.rc, 0) << o.child.out << o.child.err << slurp(calls) << c.serve_log();
  EXPECT_EQ(o.child.err, "");
  const std::string log = slurp(calls);
  for (const char* each : {"vaskd sec_user_valid user=rinqtest -> 0", "test_e2e sec_end_context"})
    EXPECT_NE(log.find(each), std::string::npos) << each << " in\n" << log;
}

TEST(ContactVaskd, RefusalsOfTheDaemonsReachTheUser)
{
  CLUSTER_SKIP_UNLESS_AVAILABLE();
  struct Row {
    const char* name;
    std::optional<std::string> security; // the nodes share the home node's file
    bool equivalence;                    // the test user's .rhosts names the home node
    // ZUVA_STANDIN for the daemons' security library, or null. The daemons
    // take their environment from the job's, so the launcher carries it.
    const char* daemon_script;
    std::vector<std::string> err;        // in order
  } rows[] = {
      {"no remote user equivalence", "COMPAT\n", false, nullptr,
       {"ERROR: 0031-212  Remote user equivalence refused on rinqhome: user rinqtest of host "
        "rinqhome is not accepted here.",
        "ERROR: 0031-024  Reading from the node daemon on node"}},
      {"the security service does not accept the user", "ZVSEC\n", true, "vaskd:deny=rinqtest",
       {"ERROR: 0031-451  The cluster security service does not accept user rinqtest on rinqhome",
        "ERROR: 0031-448  Cluster security service: sec_user_valid: user rinqtest is not valid",
        "ERROR: 0031-024  Reading from the node daemon on node"}},
  };
  for (auto& row : rows) {
    SCOPED_TRACE(row.name);
    Cluster c({.security = row.security});
    if (row.security == "ZVSEC\n") {
      c.place_copy(PM_ZUVA_SEC_LIB, STANDINS + "libzv_sec_standin.so");
      c.place_copy(PM_ZUVA_CU_LIB, STANDINS + "libzv_cu_standin.so");
    }
    if (row.equivalence)
      accept_home_node(c);
    c.serve({.argv = {VASKD_BIN}});
    auto env = base_env(c);
    if (row.daemon_script != nullptr)
      env.push_back(std::string("ZUVA_STANDIN=") + row.daemon_script);
    auto o = contact(c, FIVE_TASKS, env);
    EXPECT_EQ(o.rc, -1) << o.child.out << o.child.err << c.serve_log();
    expect_in_order(o.child.err, row.err);
  }
}

} // namespace
