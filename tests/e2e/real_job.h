// A parallel job of the real launcher and real daemons on the local test
// cluster: the project's super-server starts vaskd (as root) per
// connection on the three node addresses, and the tasks are the test task
// program, which runs the steps given as its arguments.
#pragma once

#include <dirent.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "cluster.h"
#include "peer_job.h"
#include "standins/test_task_format.h"

namespace real_job {

using namespace std::chrono_literals;

inline const std::string TASK = TEST_BIN_DIR "/standins/vaskd_test_task";

// One step of the test task as one word of the command string (the daemon
// splits the command at blanks, a quoted word stays whole).
inline std::string step(const std::string& s) { return "'" + s + "'"; }

using ::sum_line;

// Every daemon log in the cluster's /tmp, each after a line naming it.
inline std::string daemon_logs()
{
  std::string all;
  for (const auto& e : std::filesystem::directory_iterator("/tmp"))
    if (e.path().filename().string().rfind("mplog.", 0) == 0)
      all += "== " + e.path().filename().string() + "\n" + peer_job::read_file(e.path());
  return all;
}

// How often `what` occurs in s.
inline size_t count_of(const std::string& s, const std::string& what)
{
  size_t n = 0;
  for (size_t at = s.find(what); at != std::string::npos; at = s.find(what, at + what.size()))
    ++n;
  return n;
}

struct Job {
  cluster::Cluster& c;

  explicit Job(cluster::Cluster& cl) : c(cl)
  {
    c.serve({.argv = {VASKD_BIN}});
    // The daemons run as root: remote user equivalence of the home node.
    passwd* pw = getpwnam(cluster::kTestUser);
    if (pw != nullptr)
      c.place_file(std::string(pw->pw_dir) + "/.rhosts",
                   "rinqhome " + std::string(pw->pw_name) + "\n");
  }

  // rinq with these arguments (the program and its steps first, or flags
  // alone), its tasks on the hosts given in host-list order.
  cluster::Command command(const std::string& hosts, std::vector<std::string> args,
                           std::vector<std::string> env = {}, std::string input = "") const
  {
    c.write_user_file(c.workdir() + "/hosts", hosts);
    std::vector<std::string> argv = {RINQ_BIN};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<std::string> e = {"MP_HOSTFILE=hosts", "MP_PULSE=0", "MP_TIMEOUT=60"};
    e.insert(e.end(), env.begin(), env.end());
    return {.argv = argv, .env = e, .input = std::move(input)};
  }

  cluster::Result run(const std::string& hosts, std::vector<std::string> args,
                      std::vector<std::string> env = {}, std::string input = "",
                      std::chrono::milliseconds bound = 120s) const
  {
    return c.run(command(hosts, std::move(args), std::move(env), std::move(input)), bound);
  }
};

using peer_job::wait_until;

// Waits until the launcher has every task's start-up report (its attach
// file is complete): from then on the job step runs, and a signal or a lost
// daemon meets the step, not the start. False after the bound.
inline bool wait_in_step(cluster::Process& launcher, int tasks,
                         std::chrono::milliseconds bound = 60s)
{
  return launcher.wait_for_file("/tmp/.orv." + std::to_string(launcher.pid()) + ".attach.cfg",
                                "\n" + std::to_string(tasks) + " ;\n", bound);
}

// Process ids of the processes whose program is `path` (the cluster's PID
// namespace holds only the test's own).
inline std::vector<pid_t> processes_of(const std::string& path)
{
  std::vector<pid_t> out;
  DIR* d = opendir("/proc");
  if (d == nullptr)
    return out;
  while (dirent* e = readdir(d)) {
    const pid_t pid = atoi(e->d_name);
    if (pid <= 0)
      continue;
    char link[64], target[4096];
    snprintf(link, sizeof link, "/proc/%d/exe", pid);
    const ssize_t n = readlink(link, target, sizeof target - 1);
    if (n > 0 && std::string(target, static_cast<size_t>(n)) == path)
      out.push_back(pid);
  }
  closedir(d);
  return out;
}

} // namespace real_job
