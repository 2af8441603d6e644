// Shared pieces of the launcher's unit tests: the catalog set-up of a test
// child, the catalog messages it printed, a resolver that never reaches the
// network, and scripted daemons on socket pairs.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "pm_alloc.h"
#include "pm_b2b.h"
#include "pm_common_args.h"
#include "pm_contact.h"
#include "pm_rinq.h"
#include "sayMessage.h"

namespace launcher_test {

// Opens the built catalog in a test child; messages and debug lines go to
// standard error.
inline void open_catalog()
{
  setenv("NLSPATH", CATALOG_DIR "/%N", 1);
  setenv("LANG", "C", 1);
  unsetenv("LC_MESSAGES");
  unsetenv("LC_ALL");
  rinq_cat = initMessage_noX("kavrinq.cat", 1, rinq_msgtbl);
  setMessageDestination_noX(MSG_DEST_STDERR, 2);
}

// The catalog messages in a captured standard error, one "ERROR 0031-125"
// entry (severity word and identifier) per message line, in order.
inline std::vector<std::string> messages(const std::string& err)
{
  std::vector<std::string> out;
  std::istringstream in(err);
  std::string line;
  while (std::getline(in, line)) {
    for (const char* sev : {"INFO", "ATTENTION", "ERROR", "SEVERE"}) {
      const std::string prefix = std::string(sev) + ": ";
      if (line.rfind(prefix, 0) == 0) {
        out.push_back(std::string(sev) + " " + line.substr(prefix.size(), 8));
        break;
      }
    }
  }
  return out;
}

// A resolver over a fixed table: names and dotted addresses of a pretend
// cluster. Every lookup is recorded.
struct FakeHost {
  const char* name;
  const char* official;
  const char* addr;
};
inline const FakeHost kFakeHosts[] = {
    {"nodeA", "nodeA.cluster", "10.0.0.1"},
    {"nodeB", "nodeB.cluster", "10.0.0.2"},
    {"nodeA.cluster", "nodeA.cluster", "10.0.0.1"},
    {"nodeB.cluster", "nodeB.cluster", "10.0.0.2"},
    {"10.0.0.3", "nodeC.cluster", "10.0.0.3"},
    {"localhost", "localhost", "127.0.0.1"},
    {"127.0.0.1", "localhost", "127.0.0.1"},
};
inline std::vector<std::string>& lookups()
{
  static std::vector<std::string> v;
  return v;
}
inline bool fake_resolver(const char* host, bool by_address, char official[64], char addr[16])
{
  lookups().push_back(std::string(by_address ? "addr " : "name ") + host);
  for (const auto& h : kFakeHosts) {
    if (strcmp(h.name, host) == 0) {
      snprintf(official, 64, "%s", h.official);
      snprintf(addr, 16, "%s", h.addr);
      return true;
    }
  }
  return false;
}

// One line per record: "task host addr node usage pool".
inline std::string records(int n)
{
  std::string out;
  for (int t = 0; t < n; ++t) {
    char line[256];
    snprintf(line, sizeof line, "%d %s %s %d %d %s\n", t, nodes[t].host, nodes[t].addr,
             nodes[t].node, nodes[t].usage, nodes[t].pool);
    out += line;
  }
  return out;
}

// Scripted daemons: one socket pair per daemon, the launcher's end in
// master_info and sockfd, the daemon's end kept here. Daemon d serves the
// tasks given for it. The pairs can be made before a test child forks, so
// that the test reads what the child's launcher code sent, also after the
// child has exited.
struct Daemons {
  std::vector<std::vector<int>> tasks_of;
  std::vector<int> ours;
  std::vector<int> peer;

  explicit Daemons(std::vector<std::vector<int>> tasks) : tasks_of(std::move(tasks))
  {
    for (size_t d = 0; d < tasks_of.size(); ++d) {
      int sv[2];
      if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0)
        abort();
      ours.push_back(sv[0]);
      peer.push_back(sv[1]);
    }
  }
  ~Daemons()
  {
    for (int fd : ours)
      close(fd);
    for (int fd : peer)
      close(fd);
  }
  Daemons(const Daemons&) = delete;
  Daemons& operator=(const Daemons&) = delete;

  // In the launcher's process: the per-task tables, the daemon records and
  // every daemon in use.
  void install() const
  {
    int ntasks = 0;
    for (auto& ts : tasks_of)
      for (int t : ts)
        ntasks = std::max(ntasks, t + 1);
    mp_procs = ntasks;
    pm_reset_procs();
    num_masters = static_cast<int>(tasks_of.size());
    master_info = static_cast<MasterInfo*>(calloc(tasks_of.size(), sizeof(MasterInfo)));
    for (size_t d = 0; d < tasks_of.size(); ++d) {
      MasterInfo& m = master_info[d];
      m.sockfd = ours[d];
      m.task_count = static_cast<int>(tasks_of[d].size());
      m.tasks = static_cast<int*>(calloc(tasks_of[d].size(), sizeof(int)));
      m.first_task = tasks_of[d][0];
      for (size_t i = 0; i < tasks_of[d].size(); ++i) {
        const int t = tasks_of[d][i];
        m.tasks[i] = t;
        sockfd[t] = ours[d];
        state_mask[t] = 1;
        state[t] = 1;
        nodes[t].daemon = static_cast<int>(d);
        snprintf(nodes[t].host, sizeof nodes[t].host, "node%zu", d + 1);
      }
      active[d] = 1;
    }
  }

  // Everything daemon d has been sent so far, as one line per message:
  // "type src dst payload" (payload bytes escaped).
  std::string received(size_t d) const
  {
    std::string out;
    for (;;) {
      pollfd p{peer[d], POLLIN, 0};
      if (poll(&p, 1, 0) <= 0 || (p.revents & POLLIN) == 0)
        break;
      char* payload = nullptr;
      int len = 0, type = 0, src = 0, dst = 0;
      if (pm_SSM_read(peer[d], &payload, &len, &type, &src, &dst) != 0)
        break;
      out += std::to_string(type) + " " + std::to_string(src) + " " + std::to_string(dst) + " ";
      for (int i = 0; i < len; ++i) {
        const unsigned char c = static_cast<unsigned char>(payload[i]);
        if (c == '\n')
          out += "\\n";
        else if (c >= 0x20 && c < 0x7f)
          out += static_cast<char>(c);
        else {
          char hex[8];
          snprintf(hex, sizeof hex, "\\x%02x", c);
          out += hex;
        }
      }
      out += "\n";
      free(payload);
    }
    return out;
  }

  // The raw bytes daemon d has been sent so far.
  std::string raw(size_t d) const
  {
    std::string out;
    char buf[65536];
    for (;;) {
      pollfd p{peer[d], POLLIN, 0};
      if (poll(&p, 1, 0) <= 0 || (p.revents & POLLIN) == 0)
        break;
      ssize_t n = read(peer[d], buf, sizeof buf);
      if (n <= 0)
        break;
      out.append(buf, static_cast<size_t>(n));
    }
    return out;
  }
};

} // namespace launcher_test
