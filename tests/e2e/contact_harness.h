// Daemon contact on the local test cluster, run directly: the launcher's
// contact in a child of the test that has become the test user (in the
// cluster's namespaces), reaching whatever serves the three nodes; and what
// the tests compare its daemons' descriptions with.
#pragma once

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
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "cluster.h"
#include "pm_common_args.h"
#include "pm_common_cipher.h"
#include "pm_contact.h"
#include "pm_manager.h"
#include "pm_rinq.h"
#include "support/child.h"
#include "support/signal_timer.h"

namespace contact_harness {

using cluster::Cluster;

inline const std::string STANDINS = TEST_BIN_DIR "/standins/";

inline std::string slurp(const std::string& path)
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
inline const std::vector<Task> FIVE_TASKS = {{"node3", "127.0.0.3"},
                                      {"node1", "127.0.0.1"},
                                      {"node3", "127.0.0.3"},
                                      {"node2", "127.0.0.2"},
                                      {"node1", "127.0.0.1"}};

// The environment contact runs with (contact adds MP_ISATTY_*).
inline std::vector<std::string> base_env(const Cluster& c)
{
  return {"PATH=/usr/bin:/bin", "LANG=C", "NLSPATH=/usr/share/locale/%L/%N",
          "HOME=" + c.workdir(), "MP_TIMEOUT=20"};
}

// Where the scripted daemons record what they receive.
inline std::string record_dir(const Cluster& c) { return c.state_dir() + "/rec"; }
inline std::map<std::string, std::string> descriptions(const Cluster& c);

inline void set_terminate(int) { pm_terminate = 1; }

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
// vaskdlog: the daemon logging setting the job asks for. batch: the
// launcher runs inside a batch job. prepare: runs in the child right before
// contact (the host records and settings are made).
inline Outcome contact(Cluster& c, const std::vector<Task>& tasks,
                       const std::vector<std::string>& env, int sigterm_after_ms = 0,
                       int vaskdlog = 0, bool batch = false,
                       const std::function<void()>& prepare = {})
{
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
        mp_vaskdlog = vaskdlog;
        mp_batch = batch ? 1 : 0;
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
        if (prepare)
          prepare();
        if (sigterm_after_ms > 0)
          signal_self_after(SIGTERM, sigterm_after_ms);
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
  o.desc = descriptions(c);
  return o;
}

// The descriptions the scripted daemons recorded, by node address.
inline std::map<std::string, std::string> descriptions(const Cluster& c)
{
  std::map<std::string, std::string> d;
  for (int node = 0; node < 4; ++node) {
    const std::string addr = "127.0.0." + std::to_string(node + 1);
    const std::string path = record_dir(c) + "/desc." + addr;
    if (std::filesystem::exists(path))
      d[addr] = slurp(path);
  }
  return d;
}

// The addresses that got a description. A daemon whose description was
// sent may record it after the launcher's contact has already ended (on
// another daemon's failure): waits, bounded, until the wanted set is there.
inline std::vector<std::string> received(const Cluster& c, const std::vector<std::string>& want)
{
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  std::vector<std::string> got;
  while (true) {
    got.clear();
    for (auto& [addr, text] : descriptions(c))
      got.push_back(addr);
    if (got == want || std::chrono::steady_clock::now() >= end)
      return got;
    usleep(20000);
  }
}

// Serves the scripted daemon on the three nodes with these extra arguments.
inline void serve_peers(Cluster& c, std::vector<std::string> extra = {},
                 std::vector<std::string> env = {})
{
  const std::string rec = record_dir(c);
  std::filesystem::create_directories(rec);
  std::vector<std::string> argv = {CLUSTER_CONTACT_PEER_BIN, "--record", rec};
  argv.insert(argv.end(), extra.begin(), extra.end());
  c.serve({.argv = argv, .env = env});
}

// Messages in order (each searched after the previous one).
inline void expect_in_order(const std::string& text, const std::vector<std::string>& parts)
{
  size_t at = 0;
  for (auto& p : parts) {
    const size_t found = text.find(p, at);
    EXPECT_NE(found, std::string::npos) << "\"" << p << "\" (in order) in\n" << text;
    if (found != std::string::npos)
      at = found + p.size();
  }
}

inline std::string hex(const std::string& bytes)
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
inline std::string expected_common(const Cluster& c, const Outcome& o, const std::vector<std::string>& env,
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
inline const std::map<std::string, std::string> DAEMON_LINES = {
    {"127.0.0.1", "TASKS 2:1:4\nTASK_ENV 1:1 MP_CHILD_INET_ADDR=@1:127.0.0.1,ip "
                  "4:1 MP_CHILD_INET_ADDR=@1:127.0.0.1,ip \n"},
    {"127.0.0.2", "TASKS 1:3\nTASK_ENV 3:1 MP_CHILD_INET_ADDR=@1:127.0.0.2,ip \n"},
    {"127.0.0.3", "TASKS 2:0:2\nTASK_ENV 0:1 MP_CHILD_INET_ADDR=@1:127.0.0.3,ip "
                  "2:1 MP_CHILD_INET_ADDR=@1:127.0.0.3,ip \n"},
};

inline void expect_descriptions(const Cluster& c, const Outcome& o, const std::vector<std::string>& env,
                         bool seconhome)
{
  const std::string common = expected_common(c, o, env, seconhome);
  ASSERT_EQ(o.desc.size(), 3u) << o.child.err;
  for (auto& [addr, lines] : DAEMON_LINES) {
    SCOPED_TRACE(addr);
    EXPECT_EQ(o.desc.at(addr), common + lines + std::string(1, '\0'));
  }
}

} // namespace contact_harness
