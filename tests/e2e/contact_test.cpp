// Daemon contact against scripted daemons on the local test cluster: the
// launcher's contact runs in a child of the test (as the test user, in the
// cluster's namespaces) and reaches one scripted daemon per node address
// through the super-server. Checked: the order of the daemons, the exact
// job description each receives, the acknowledgement values, the failures
// of the service, of a host and of a connection, a daemon that never
// answers, error reports and plain text, a terminating signal, and the
// cluster-security exchange with the stand-in security library.
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "cluster.h"
#include "pm_common_args.h"
#include "pm_common_cipher.h"
#include "pm_common_paths.h"
#include "pm_contact.h"
#include "pm_manager.h"
#include "pm_rinq.h"
#include "support/child.h"

namespace {

using namespace std::chrono_literals;
using cluster::Cluster;

const std::string STANDINS = TEST_BIN_DIR "/standins/";

std::string slurp(const std::string& path)
{
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// A task: its host name and, when known, its address.
struct Task {
  const char* host;
  const char* addr;
};

// The three-node, five-task job: tasks 0 and 2 on node3, 1 and 4 on node1,
// 3 on node2.
const std::vector<Task> FIVE_TASKS = {{"node3", "127.0.0.3"},
                                      {"node1", "127.0.0.1"},
                                      {"node3", "127.0.0.3"},
                                      {"node2", "127.0.0.2"},
                                      {"node1", "127.0.0.1"}};

// The environment contact runs with (contact adds MP_ISATTY_*).
std::vector<std::string> base_env(const Cluster& c)
{
  return {"PATH=/usr/bin:/bin", "LANG=C", "NLSPATH=/usr/share/locale/%L/%N",
          "HOME=" + c.workdir(), "MP_TIMEOUT=20"};
}

void set_terminate(int) { pm_terminate = 1; }

struct Outcome {
  ChildResult child;
  int rc = -99;
  int jobid = 0;
  std::string masters; // "first task:host;" per daemon
  double seconds = 0;
  std::map<std::string, std::string> desc; // node address -> payload
};

// Runs pm_contact for the tasks in a child that has become the test user.
// sigterm_after_ms > 0: a SIGTERM arrives that long after contact starts.
Outcome contact(Cluster& c, const std::vector<Task>& tasks, const std::vector<std::string>& env,
                int sigterm_after_ms = 0)
{
  const std::string rec = c.state_dir() + "/rec";
  Outcome o;
  o.child = run_in_child(
      [&] {
        if (setgroups(0, nullptr) != 0 || setgid(c.test_gid()) != 0 || setuid(c.test_uid()) != 0 ||
            chdir(c.workdir().c_str()) != 0)
          _exit(90);
        clearenv();
        for (auto& e : env)
          putenv(const_cast<char*>(e.c_str()));
        rinq_cat = initMessage_noX("kavrinq.cat", 1, rinq_msgtbl);
        struct sigaction sa {};
        sa.sa_handler = set_terminate;
        sigaction(SIGPIPE, &sa, nullptr);
        sa.sa_flags = SA_RESTART;
        sigaction(SIGTERM, &sa, nullptr);
        const int n = static_cast<int>(tasks.size());
        mp_procs = n;
        nodes = static_cast<TaskHost*>(calloc(static_cast<size_t>(n), sizeof(TaskHost)));
        static std::vector<Adapter> ip(static_cast<size_t>(n));
        for (int t = 0; t < n; ++t) {
          TaskHost& h = nodes[t];
          snprintf(h.host, sizeof h.host, "%s", tasks[static_cast<size_t>(t)].host);
          snprintf(h.addr, sizeof h.addr, "%s", tasks[static_cast<size_t>(t)].addr);
          h.node = -1;
          Adapter& a = ip[static_cast<size_t>(t)];
          snprintf(a.name, sizeof a.name, "ip");
          snprintf(a.driver, sizeof a.driver, "none");
          snprintf(a.addr, sizeof a.addr, "%s", h.addr);
          h.mpi = &a;
          h.mpi_count = 1;
          h.mpi_mode = 1;
        }
        sockfd = static_cast<int32_t*>(calloc(static_cast<size_t>(n), sizeof(int32_t)));
        active = static_cast<int32_t*>(calloc(static_cast<size_t>(n), sizeof(int32_t)));
        state = static_cast<int32_t*>(calloc(static_cast<size_t>(n), sizeof(int32_t)));
        state_mask = static_cast<int32_t*>(calloc(static_cast<size_t>(n), sizeof(int32_t)));
        if (sigterm_after_ms > 0) {
          timer_t timer;
          sigevent ev{};
          ev.sigev_notify = SIGEV_SIGNAL;
          ev.sigev_signo = SIGTERM;
          timer_create(CLOCK_MONOTONIC, &ev, &timer);
          itimerspec when{};
          when.it_value.tv_sec = sigterm_after_ms / 1000;
          when.it_value.tv_nsec = (sigterm_after_ms % 1000) * 1000000L;
          timer_settime(timer, 0, &when, nullptr);
        }
        const auto start = std::chrono::steady_clock::now();
        const int rc = pm_contact(n, nodes, environ);
        const double secs =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        printf("rc=%d jobid=%d seconds=%.3f masters=", rc, jobid, secs);
        for (int d = 0; d < num_masters; ++d)
          printf("%d:%s;", master_info[d].first_task, nodes[master_info[d].first_task].host);
        printf("\n");
        fflush(stdout);
      },
      120000);
  sscanf(o.child.out.c_str(), "rc=%d jobid=%d seconds=%lf", &o.rc, &o.jobid, &o.seconds);
  const size_t m = o.child.out.find("masters=");
  if (m != std::string::npos)
    o.masters = o.child.out.substr(m + 8, o.child.out.find('\n', m) - m - 8);
  for (int node = 0; node < 4; ++node) {
    const std::string addr = "127.0.0." + std::to_string(node + 1);
    const std::string path = rec + "/desc." + addr;
    if (std::filesystem::exists(path))
      o.desc[addr] = slurp(path);
  }
  return o;
}

// Serves the scripted daemon on the three nodes with these extra arguments.
void serve_peers(Cluster& c, std::vector<std::string> extra = {},
                 std::vector<std::string> env = {})
{
  const std::string rec = c.state_dir() + "/rec";
  std::filesystem::create_directories(rec);
  std::vector<std::string> argv = {CLUSTER_CONTACT_PEER_BIN, "--record", rec};
  argv.insert(argv.end(), extra.begin(), extra.end());
  c.serve({.argv = argv, .env = env});
}

// Messages in order (each searched after the previous one).
void expect_in_order(const std::string& text, const std::vector<std::string>& parts)
{
  size_t at = 0;
  for (auto& p : parts) {
    const size_t found = text.find(p, at);
    EXPECT_NE(found, std::string::npos) << "\"" << p << "\" (in order) in\n" << text;
    if (found != std::string::npos)
      at = found + p.size();
  }
}

std::string hex(const std::string& bytes)
{
  std::string s;
  char two[3];
  for (unsigned char ch : bytes) {
    snprintf(two, sizeof two, "%02X", ch);
    s += two;
  }
  return s;
}

// The common lines every daemon must receive, for the test user in the
// cluster's work directory.
std::string expected_common(const Cluster& c, const Outcome& o, const std::vector<std::string>& env,
                            bool seconhome)
{
  const passwd* pw = getpwuid(c.test_uid());
  const group* gr = getgrgid(c.test_gid());
  std::string user = pw->pw_name;
  const std::string group_name = gr->gr_name;
  pmb2b(user.data(), "rinqhome", static_cast<int32_t>(c.test_uid()), 1,
        static_cast<int>(user.size()));
  const uint32_t g = c.test_gid();
  unsigned char gb[4] = {static_cast<unsigned char>(g), static_cast<unsigned char>(g >> 8),
                         static_cast<unsigned char>(g >> 16), static_cast<unsigned char>(g >> 24)};
  pmb2b(gb, "rinqhome", static_cast<int32_t>(c.test_uid()), 1, 4);
  char gid_hex[16];
  snprintf(gid_hex, sizeof gid_hex, "%X",
           gb[0] | (gb[1] << 8) | (gb[2] << 16) | (static_cast<uint32_t>(gb[3]) << 24));
  std::string s = "HOMENAME rinqhome\n";
  s += "USERID " + std::to_string(c.test_uid()) + "\n";
  s += "USERNAME " + hex(user) + "\n";
  s += std::string("GROUPID ") + gid_hex + "\n";
  s += "GROUPNAME " + group_name + "\n";
  s += "PWD " + c.workdir() + "\n";
  s += "PRIORITY " + std::to_string(getpriority(PRIO_PROCESS, 0)) + "\n";
  s += "NPROCS 5\nVASKDLOG 0\nNEWJOB 0\nTRUG 0\n";
  s += "LIBPATH /opt/varnokhpc/orv.rinq/lib/libmpi\nLD_LIBRARY_PATH _EMPTY_PATH_\nVERSION 4300\n";
  s += "JOBID " + std::to_string(o.jobid) + "\n";
  if (seconhome)
    s += "SECONHOME 1\n";
  std::vector<std::string> all = env;
  // Standard input, output and error of the child are pipes.
  for (const char* tty : {"MP_ISATTY_STDIN=0", "MP_ISATTY_STDOUT=0", "MP_ISATTY_STDERR=0"})
    all.push_back(tty);
  s += "ENVC " + std::to_string(all.size()) + "\n";
  for (auto& e : all)
    s += std::to_string(e.size() + 1) + " " + e + "\n";
  s += "MASTERS 3\n";
  return s;
}

// What each daemon of the five-task job receives behind the common lines.
const std::map<std::string, std::string> DAEMON_LINES = {
    {"127.0.0.1", "TASKS 2:1:4\nTASK_ENV 1:1 MP_CHILD_INET_ADDR=@1:127.0.0.1,ip "
                  "4:1 MP_CHILD_INET_ADDR=@1:127.0.0.1,ip \n"},
    {"127.0.0.2", "TASKS 1:3\nTASK_ENV 3:1 MP_CHILD_INET_ADDR=@1:127.0.0.2,ip \n"},
    {"127.0.0.3", "TASKS 2:0:2\nTASK_ENV 0:1 MP_CHILD_INET_ADDR=@1:127.0.0.3,ip "
                  "2:1 MP_CHILD_INET_ADDR=@1:127.0.0.3,ip \n"},
};

void expect_descriptions(const Cluster& c, const Outcome& o, const std::vector<std::string>& env,
                         bool seconhome)
{
  const std::string common = expected_common(c, o, env, seconhome);
  ASSERT_EQ(o.desc.size(), 3u) << o.child.err;
  for (auto& [addr, lines] : DAEMON_LINES) {
    SCOPED_TRACE(addr);
    EXPECT_EQ(o.desc.at(addr), common + lines + std::string(1, '\0'));
  }
}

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
      {"plain text instead of messages", {"--as", "127.0.0.3=text:sh: vaskd: not found"},
       FIVE_TASKS, {}, -1,
       {"ERROR: 0031-622  Unexpected message from task 0 (type 21): sh: vaskd: not found",
        "ERROR: 0031-024  Reading from the node daemon on node3 failed (status -1)."},
       {}, {"127.0.0.1", "127.0.0.2", "127.0.0.3"}},
  };
  for (auto& row : rows) {
    SCOPED_TRACE(row.name);
    Cluster c;
    serve_peers(c, row.peer);
    auto env = base_env(c);
    env.insert(env.end(), row.env.begin(), row.env.end());
    auto o = contact(c, row.tasks, env, row.sigterm_after_ms);
    EXPECT_EQ(o.rc, row.rc) << o.child.out << o.child.err << c.serve_log();
    expect_in_order(o.child.err, row.err);
    for (auto& e : row.not_err)
      EXPECT_EQ(o.child.err.find(e), std::string::npos) << e << " in\n" << o.child.err;
    std::vector<std::string> got;
    for (auto& [addr, text] : o.desc)
      got.push_back(addr);
    EXPECT_EQ(got, row.received);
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
