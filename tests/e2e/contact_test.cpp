// Daemon contact against scripted daemons on the local test cluster: the
// launcher's contact runs in a child of the test (as the test user, in the
// cluster's namespaces) and reaches one scripted daemon per node address
// through the super-server. Checked: the order of the daemons, the exact
// job description each receives, the acknowledgement values, the failures
// of the service, of a host and of a connection, a daemon that never
// answers, error reports and plain text, a terminating signal, and the
// cluster-security exchange with the stand-in security library.
#include <gtest/gtest.h>

#include <optional>

#include "e2e/contact_harness.h"
#include "pm_common_paths.h"

namespace {

using namespace std::chrono_literals;
using cluster::Cluster;
using namespace contact_harness;

TEST(Contact, DaemonsInAddressOrderEachWithItsExactDescription)
{
  CLUSTER_SKIP_UNLESS_AVAILABLE();
  Cluster c;
  serve_peers(c);
  const auto env = base_env(c);
  auto o = contact(c, FIVE_TASKS, env);
  EXPECT_EQ(o.rc, 0) << o.child.out << o.child.err << c.serve_log();
  // By address, the fourth octet first: node1 (tasks 1, 4), node2, node3.
  EXPECT_EQ(o.masters, "1:node1;3:node2;0:node3;");
  EXPECT_EQ(o.child.err, "");
  expect_descriptions(c, o, env, false);
}

TEST(Contact, AcknowledgementsAndFailures)
{
  CLUSTER_SKIP_UNLESS_AVAILABLE();
  struct Row {
    const char* name;
    std::vector<std::string> peer;  // scripted daemon arguments
    std::vector<Task> tasks;
    std::vector<std::string> env;   // added to the base environment
    int rc;
    std::vector<std::string> err;   // in order
    std::vector<std::string> not_err;
    std::vector<std::string> received; // node addresses that got a description
    int sigterm_after_ms = 0;
    bool batch = false; // inside a batch job
  } rows[] = {
      {"any number acknowledges under the compatibility method", {"--default", "ack:7"},
       FIVE_TASKS, {}, 0, {}, {"ERROR"}, {"127.0.0.1", "127.0.0.2", "127.0.0.3"}},
      {"an unknown service", {}, FIVE_TASKS, {"MP_VASKDSUFFIX=x"}, -1,
       {"ERROR: 0031-011  The service vaskv4x is not in the services database"}, {}, {}},
      {"a task without an address is looked up by its host name", {},
       {{"node1", "127.0.0.1"}, {"node2", ""}}, {}, 0, {}, {"ERROR"},
       {"127.0.0.1", "127.0.0.2"}},
      {"an unknown host: reported, the others connected, nothing sent", {},
       {{"node1", "127.0.0.1"}, {"nosuchhost.invalid", ""}}, {}, 1,
       {"ERROR: 0031-018  The host nosuchhost.invalid is unknown."}, {}, {}},
      {"a refused connection: reported, nothing sent", {},
       {{"node1", "127.0.0.1"}, {"node4", "127.0.0.4"}}, {}, 1,
       {"ERROR: 0031-619  Connection refused"}, {}, {}},
      {"daemons that never answer: the budget ends and they are named",
       {"--as", "127.0.0.2=silent", "--as", "127.0.0.3=silent"}, FIVE_TASKS, {"MP_TIMEOUT=2"}, -1,
       {"ERROR: 0031-630  Timed out waiting for answers from the 5 tasks of the job.",
        "ERROR: 0031-618", "ERROR: 0031-623  Task 3 on host node2",
        "ERROR: 0031-623  Task 0 on host node3"},
       {"Task 1 on host node1"}, {"127.0.0.1", "127.0.0.2", "127.0.0.3"}},
      {"a terminating signal during the wait names the pending daemons",
       {"--default", "silent"}, FIVE_TASKS, {"MP_TIMEOUT=60"}, -1,
       {"ERROR: 0031-618", "ERROR: 0031-623  Task 1 on host node1",
        "ERROR: 0031-623  Task 3 on host node2", "ERROR: 0031-623  Task 0 on host node3"},
       {"0031-629", "0031-630"}, {"127.0.0.1", "127.0.0.2", "127.0.0.3"}, 1500},
      {"an error report is printed; the closed connection ends contact",
       {"--as", "127.0.0.2=error:vaskd on node2 refuses the job"}, FIVE_TASKS, {}, -1,
       {"vaskd on node2 refuses the job\n",
        "ERROR: 0031-024  Reading from the node daemon on node2 failed (status -1)."},
       {}, {"127.0.0.1", "127.0.0.2", "127.0.0.3"}},
      {"inside a batch job without a loaded scheduler library nothing is started", {},
       FIVE_TASKS, {}, -1, {"ERROR: 0031-619  The batch scheduler library is not loaded\n"},
       {}, {}, 0, true},
      {"a plain-text notice right before the acknowledgement is printed; contact goes on",
       {"--as", "127.0.0.2=notice:ATTENTION: 0031-736  The daemon log on node2 cannot be written"},
       FIVE_TASKS, {}, 0, {"ATTENTION: 0031-736  The daemon log on node2 cannot be written\n"},
       {"ERROR"}, {"127.0.0.1", "127.0.0.2", "127.0.0.3"}},
      {"plain text is printed as it is; the closed connection ends contact",
       {"--as", "127.0.0.3=text:sh: vaskd: not found"}, FIVE_TASKS, {}, -1,
       {"sh: vaskd: not found\n",
        "ERROR: 0031-024  Reading from the node daemon on node3 failed (status -1)."},
       {"0031-622"}, {"127.0.0.1", "127.0.0.2", "127.0.0.3"}},
  };
  for (auto& row : rows) {
    SCOPED_TRACE(row.name);
    Cluster c;
    serve_peers(c, row.peer);
    auto env = base_env(c);
    env.insert(env.end(), row.env.begin(), row.env.end());
    auto o = contact(c, row.tasks, env, row.sigterm_after_ms, 0, row.batch);
    EXPECT_EQ(o.rc, row.rc) << o.child.out << o.child.err << c.serve_log();
    expect_in_order(o.child.err, row.err);
    for (auto& e : row.not_err)
      EXPECT_EQ(o.child.err.find(e), std::string::npos) << e << " in\n" << o.child.err;
    EXPECT_EQ(received(c, row.received), row.received);
  }
}

TEST(Contact, TimeBudgetIsOneForAllWaits)
{
  CLUSTER_SKIP_UNLESS_AVAILABLE();
  Cluster c;
  serve_peers(c, {"--default", "silent"});
  auto env = base_env(c);
  env.push_back("MP_TIMEOUT=2");
  auto o = contact(c, FIVE_TASKS, env);
  EXPECT_EQ(o.rc, -1) << o.child.err;
  // Two seconds for every daemon together, not per daemon or per wait.
  EXPECT_GE(o.seconds, 1.5) << o.child.err;
  EXPECT_LT(o.seconds, 30) << o.child.err;
}

TEST(Contact, ConnectThatTimesOutIsTriedFiveTimes)
{
  CLUSTER_SKIP_UNLESS_AVAILABLE();
  Cluster c;
  serve_peers(c);
  // Inside the cluster's own network: packets to 10.1.0.0/24 are taken by
  // nothing, so a connect sees no answer; one SYN retry makes each attempt
  // time out after about three seconds.
  ASSERT_EQ(system("ip route add 10.1.0.0/24 dev lo"), 0);
  std::ofstream("/proc/sys/net/ipv4/tcp_syn_retries") << "1\n";
  auto o = contact(c, {{"node1", "127.0.0.1"}, {"silent", "10.1.0.2"}}, base_env(c));
  EXPECT_EQ(o.rc, 1) << o.child.err;
  EXPECT_NE(o.child.err.find("ERROR: 0031-619  Connection timed out"), std::string::npos)
      << o.child.err;
  // Five attempts in a row, each one kernel time-out long.
  EXPECT_GE(o.seconds, 10) << o.child.err;
  EXPECT_LT(o.seconds, 120) << o.child.err;
  EXPECT_TRUE(o.desc.empty());
}

// ---- The cluster-security exchange -------------------------------------------

struct SecRow {
  const char* name;
  const char* launcher_script;   // ZUVA_STANDIN of the launcher
  std::vector<std::string> peer; // scripted daemon arguments
  const char* peer_script;       // ZUVA_STANDIN of the daemons
  int rc;
  std::vector<std::string> err;
};

Outcome secured_contact(Cluster& c, const SecRow& row, std::string* calls)
{
  c.place_copy(PM_ZUVA_SEC_LIB, STANDINS + "libzv_sec_standin.so");
  c.place_copy(PM_ZUVA_CU_LIB, STANDINS + "libzv_cu_standin.so");
  const std::string log = c.workdir() + "/zuva.log";
  std::vector<std::string> peer_env = {"ZUVA_STANDIN_LOG=" + log};
  if (row.peer_script != nullptr)
    peer_env.push_back(std::string("ZUVA_STANDIN=") + row.peer_script);
  serve_peers(c, row.peer, peer_env);
  auto env = base_env(c);
  env.push_back("ZUVA_STANDIN_LOG=" + log);
  if (row.launcher_script != nullptr)
    env.push_back(std::string("ZUVA_STANDIN=") + row.launcher_script);
  auto o = contact(c, FIVE_TASKS, env);
  *calls = slurp(log);
  return o;
}

// The launcher's calls of the stand-in, without the daemons'.
std::string launcher_calls(const std::string& log)
{
  std::istringstream in(log);
  std::string line, out;
  while (std::getline(in, line))
    if (line.rfind("test_e2e ", 0) == 0)
      out += line.substr(9, line.find(' ', 9) - 9) + "\n";
  return out;
}

TEST(Contact, SecurityExchangeWithTheClusterSecurityLibrary)
{
  CLUSTER_SKIP_UNLESS_AVAILABLE();
  Cluster c({.security = "ZVSEC\n"});
  std::string calls;
  auto o = secured_contact(c, {"completed", nullptr, {"--default", "zvsec:92"}, nullptr, 0, {}},
                           &calls);
  EXPECT_EQ(o.rc, 0) << o.child.err << calls << c.serve_log();
  EXPECT_EQ(o.child.err, "");
  auto env = base_env(c);
  env.push_back("ZUVA_STANDIN_LOG=" + c.workdir() + "/zuva.log");
  expect_descriptions(c, o, env, true);
  // Per daemon: socket, mechanisms, context start, one completion; the
  // contexts end together at the end.
  const std::string got = launcher_calls(calls);
  EXPECT_EQ(got.rfind("sec_start\n", 0), 0u) << got;
  auto count = [&](const std::string& what) {
    size_t n = 0;
    for (size_t p = got.find(what + "\n"); p != std::string::npos; p = got.find(what + "\n", p + 1))
      ++n;
    return n;
  };
  for (const char* each : {"sec_setup_socket", "sec_get_auth_methods", "sec_start_sec_context",
                           "sec_complete_sec_context", "sec_end_context"})
    EXPECT_EQ(count(each), 3u) << each << " in\n" << got;
  const std::string end = "sec_end_context\nsec_end_context\nsec_end_context\n";
  EXPECT_EQ(got.substr(got.size() - std::min(got.size(), end.size())), end) << got;
  // The mechanism list went to the daemons with its NUL.
  EXPECT_NE(calls.find("sec_reconcile_auth_methods theirs=unix length=4 -> 0"), std::string::npos)
      << calls;
}

TEST(Contact, SecurityExchangeFailures)
{
  CLUSTER_SKIP_UNLESS_AVAILABLE();
  SecRow rows[] = {
      {"two rounds of tokens", "rounds=2", {"--default", "zvsec:92"}, "rounds=2", 0, {}},
      {"an acknowledgement other than 92", nullptr, {"--default", "zvsec:2"}, nullptr, 1,
       {"ERROR: 0031-025  The node daemon did not confirm the cluster security exchange; its "
        "acknowledgement reads: 2\n"}},
      {"a daemon that skips the exchange", nullptr, {"--default", "ack:2"}, nullptr, 1,
       {"ERROR: 0031-025"}},
      {"the security service does not start", "test_e2e:sec_start=3", {"--default", "zvsec:92"},
       nullptr, -1,
       {"ERROR: 0031-443  Cannot start the cluster security service on rinqhome (return code 3).",
        "ERROR: 0031-448  Cluster security service: sec_start failed as scripted (call 1, code 3)"}},
      {"a socket cannot be set up", "test_e2e:sec_setup_socket=3", {"--default", "zvsec:92"},
       nullptr, -1,
       {"ERROR: 0031-444  Cannot bind the cluster security service to the connection on node1 "
        "for task 1 (return code 3)."}},
      {"no mechanisms", "test_e2e:sec_get_auth_methods=5", {"--default", "zvsec:92"}, nullptr, -1,
       {"ERROR: 0031-445  Cannot get the cluster security mechanisms of this node (return code 5)."}},
      {"the context cannot start", "test_e2e:sec_start_sec_context=3", {"--default", "zvsec:92"},
       nullptr, -1,
       {"ERROR: 0031-446  Cannot start the security context with the node daemon on node"}},
  };
  for (auto& row : rows) {
    SCOPED_TRACE(row.name);
    Cluster c({.security = "ZVSEC\n"});
    std::string calls;
    auto o = secured_contact(c, row, &calls);
    EXPECT_EQ(o.rc, row.rc) << o.child.out << o.child.err << calls << c.serve_log();
    expect_in_order(o.child.err, row.err);
  }
}

TEST(Contact, AuthenticationMethodFileIsCheckedBeforeAnyConnection)
{
  CLUSTER_SKIP_UNLESS_AVAILABLE();
  struct Row {
    const char* name;
    std::optional<std::string> file;
    const char* err;
  } rows[] = {
      {"no file", std::nullopt,
       "ERROR: 0031-452  The authentication-method file /etc/rinq.security cannot be opened on "
       "rinqhome."},
      {"no method line", std::string("# nothing\n"), "ERROR: 0031-439"},
      {"two method lines", std::string("COMPAT\nCOMPAT\n"), "ERROR: 0031-442"},
      {"ZVSEC without its libraries", std::string("ZVSEC\n"), "ERROR: 0031-440"},
  };
  for (auto& row : rows) {
    SCOPED_TRACE(row.name);
    Cluster c({.security = row.file});
    serve_peers(c);
    auto o = contact(c, FIVE_TASKS, base_env(c));
    EXPECT_EQ(o.rc, -1) << o.child.err;
    EXPECT_NE(o.child.err.find(row.err), std::string::npos) << o.child.err;
    EXPECT_TRUE(o.desc.empty());
  }
}

} // namespace
