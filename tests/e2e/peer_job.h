// A job of the real launcher against scripted daemons (cluster_manager_peer)
// on the local test cluster: the daemons record every message they receive.
#pragma once

#include <gtest/gtest.h>
#include <poll.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "cluster.h"

namespace peer_job {

using namespace std::chrono_literals;

inline std::string read_file(const std::string& path)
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

// Waits until done() holds; false after the bound.
inline bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds bound)
{
  const auto deadline = std::chrono::steady_clock::now() + bound;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline)
      return false;
    poll(nullptr, 0, 10);
  }
  return true;
}

struct Job {
  cluster::Cluster& c;
  std::string rec;

  // Scripted daemons on every node, recording into rec; peer_args are
  // passed on to them.
  Job(cluster::Cluster& cl, std::vector<std::string> peer_args)
      : c(cl), rec(cl.state_dir() + "/rec")
  {
    std::vector<std::string> argv = {CLUSTER_MANAGER_PEER_BIN, "--record", rec};
    argv.insert(argv.end(), peer_args.begin(), peer_args.end());
    c.run({.argv = {"mkdir", "-p", rec}, .as_root = true}, 10s);
    c.serve({.argv = argv});
  }

  // The launcher for a program on the hosts given, one task per host.
  cluster::Process start(const std::string& hosts, int tasks, std::vector<std::string> env = {})
  {
    c.write_user_file(c.workdir() + "/hosts", hosts);
    std::vector<std::string> e = {"MP_HOSTFILE=hosts", "MP_PULSE=0", "MP_TIMEOUT=60"};
    e.insert(e.end(), env.begin(), env.end());
    return c.start({.argv = {RINQ_BIN, "prog", "-procs", std::to_string(tasks)}, .env = e});
  }

  std::string msgs(const std::string& addr) const { return read_file(rec + "/msgs." + addr); }

  // Everything the daemon of addr received, once it has read its last
  // message (told to exit, or its connection closed): the launcher may end
  // before its daemons have read what it sent them last.
  std::string msgs_read(const std::string& addr) const
  {
    wait_until(
        [&] {
          const std::string log = read_file(rec + "/peer.log");
          return log.find(addr + ": told to exit\n") != std::string::npos ||
                 log.find(addr + ": connection closed\n") != std::string::npos;
        },
        20s);
    return msgs(addr);
  }

  // Waits until the daemon of every address has its job description.
  void wait_described(cluster::Process& p, const std::vector<std::string>& addrs) const
  {
    for (const auto& a : addrs)
      ASSERT_TRUE(p.wait_for_file(rec + "/msgs." + a, "(job description)", 30s)) << p.err();
  }

  // Waits until every address has received `text`.
  void wait_received(cluster::Process& p, const std::vector<std::string>& addrs,
                     const std::string& text) const
  {
    for (const auto& a : addrs)
      ASSERT_TRUE(p.wait_for_file(rec + "/msgs." + a, text, 30s))
          << a << " never got " << text << "\n" << msgs(a) << p.err();
  }

  // A file the scripted daemons look for (ack, exit).
  void touch(const std::string& name) const
  {
    c.run({.argv = {"touch", rec + "/" + name}, .as_root = true}, 10s);
  }
};

// True once the process has taken signal s: it is no longer pending (a
// signal it blocks stays pending).
inline bool taken(pid_t pid, int s, std::chrono::milliseconds bound)
{
  const auto deadline = std::chrono::steady_clock::now() + bound;
  const std::string path = "/proc/" + std::to_string(pid) + "/status";
  for (;;) {
    bool pending = false;
    std::string status = read_file(path);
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

// The process state letter of /proc/pid/stat ('T' stopped), or '?'.
inline char process_state(pid_t pid)
{
  const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
  const size_t close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() ? stat[close + 2] : '?';
}

} // namespace peer_job
