// What a node can do to a job, end to end on the local test cluster: real
// daemons started as root per connection, the launcher as the test user.
// A full /tmp on the nodes (the daemons cannot write their logs), peers
// that connect and never send a whole job description, and tasks that
// catch SIGTERM when their launcher is killed.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "cluster.h"
#include "pm_b2b.h"
#include "pm_b2b_types.h"
#include "real_job.h"
#include "support/private_fs.h"

namespace {

using namespace std::chrono_literals;
using cluster::Cluster;
using real_job::Job;
using real_job::step;
using real_job::TASK;
namespace fs = std::filesystem;

std::string slurp(const fs::path& path)
{
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// A small file system over /tmp, filled up: files can still be made (its
// inodes stay free), nothing can be written into them. The build and source
// trees that lie below /tmp, and the work directory, stay at their paths.
void fill_tmp(const Cluster& c)
{
  const int work = open(c.workdir().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(work, 0) << strerror(errno);
  ASSERT_EQ(private_fs::fresh_tmpfs("/tmp", "size=256k,mode=1777"), "");
  ASSERT_EQ(private_fs::make_dirs(c.workdir()), "");
  const std::string from = "/proc/self/fd/" + std::to_string(work);
  ASSERT_EQ(mount(from.c_str(), c.workdir().c_str(), nullptr, MS_BIND, nullptr), 0)
      << strerror(errno);
  close(work);
  const int fill = open("/tmp/fill", O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  ASSERT_GE(fill, 0) << strerror(errno);
  const std::string block(4096, 'f');
  while (write(fill, block.data(), block.size()) > 0) {
  }
  EXPECT_EQ(errno, ENOSPC);
  while (write(fill, block.data(), 1) > 0) {
  }
  close(fill);
}

// A full /tmp on every node: each daemon's log cannot be written, and its
// notice that logging is off reaches the user; the job runs.
TEST(NodeFaults, AFullTmpOnTheNodesLeavesTheJobRunning)
{
  CLUSTER_SKIP_UNLESS_AVAILABLE();
  Cluster c;
  Job job(c);
  auto cmd = job.command("node1\nnode2\nnode3\n", {TASK, step("out ran\\n"), "-procs", "3"});
  ASSERT_NO_FATAL_FAILURE(fill_tmp(c));
  auto r = c.run(cmd, 60s);
  EXPECT_EQ(r.exit_code, 0) << r << c.serve_log();
  EXPECT_EQ(r.out, "ran\nran\nran\n") << r;
  const std::string notice =
      "ATTENTION: 0031-736  The daemon log on rinqhome cannot be written; logging is off.\n";
  size_t notices = 0;
  for (size_t at = r.err.find(notice); at != std::string::npos; at = r.err.find(notice, at + 1))
    ++notices;
  EXPECT_EQ(notices, 3u) << r;
  EXPECT_EQ(r.err.find("0031-622"), std::string::npos) << r;
}

// The daemon with the bound of its first read lowered by its super-server
// entry.
void serve_with_short_first_read(Cluster& c)
{
  c.serve({.argv = {VASKD_BIN}, .env = {"VASKD_FIRST_READ_SECONDS=2"}});
  const passwd* pw = getpwnam(cluster::kTestUser);
  ASSERT_NE(pw, nullptr);
  c.place_file(std::string(pw->pw_dir) + "/.rhosts", "rinqhome " + std::string(pw->pw_name) + "\n");
}

// The logs of daemons that ended for want of a job description.
size_t logs_without_a_job()
{
  size_t n = 0;
  for (const auto& e : fs::directory_iterator("/tmp"))
    if (e.path().filename().string().rfind("mplog.", 0) == 0 &&
        slurp(e.path()).find("vaskd: no job description within 2 seconds\n") != std::string::npos)
      ++n;
  return n;
}

// Peers that connect and send nothing, or a job description a byte at a
// time, hold a root daemon only until the bound: the connection ends with
// nothing sent back while bytes still trickle in, and the daemon says why
// in its log. A launcher that sends at once is not affected.
TEST(NodeFaults, ConnectionsWithoutAJobDescriptionEndTheirDaemons)
{
  CLUSTER_SKIP_UNLESS_AVAILABLE();
  Cluster c;
  ASSERT_NO_FATAL_FAILURE(serve_with_short_first_read(c));
  const int port = c.options().port;

  const int silent = cluster::connect_tcp("127.0.0.2", port, 10s);
  EXPECT_EQ(cluster::read_all(silent, 60s), "") << "no message to a peer that sent nothing";
  close(silent);

  const int trickle = cluster::connect_tcp("127.0.0.3", port, 10s);
  unsigned char head[SSM_HEADER_SIZE];
  pm_SSM_header(head, 100000, SSM_INITIAL_DATA, -1, 0);
  ASSERT_EQ(write(trickle, head, sizeof head), static_cast<ssize_t>(sizeof head));
  bool ended = false;
  int sent = 0;
  for (int i = 0; i < 600 && !ended; ++i) {
    pollfd p{trickle, POLLIN, 0};
    if (poll(&p, 1, 100) > 0) {
      // The end of the connection, or its reset: the daemon left bytes
      // unread. Never a message.
      char b[64];
      ASSERT_LE(read(trickle, b, sizeof b), 0) << "no message to a peer that sent no job";
      ended = true;
    } else if (send(trickle, "x", 1, MSG_NOSIGNAL) == 1) {
      ++sent;
    }
  }
  close(trickle);
  EXPECT_TRUE(ended) << "still held after 60 s of a trickle";
  EXPECT_GT(sent, 0);

  EXPECT_TRUE(real_job::wait_until([] { return logs_without_a_job() == 2; }, 30s))
      << logs_without_a_job() << " logs tell of a missing job description\n" << c.serve_log();

  c.write_user_file(c.workdir() + "/hosts", "node1\n");
  auto r = c.run({.argv = {RINQ_BIN, TASK, step("out ok\\n"), "-procs", "1"},
                  .env = {"MP_HOSTFILE=hosts", "MP_PULSE=0"}},
                 60s);
  EXPECT_EQ(r.exit_code, 0) << r;
  EXPECT_EQ(r.out, "ok\n") << r;
}

// Process ids of the test user's processes that still run (the cluster's
// PID namespace holds only the test's own; an ended process that nobody
// has reaped yet does not count).
std::vector<pid_t> test_user_processes(uid_t uid)
{
  std::vector<pid_t> out;
  for (const auto& e : fs::directory_iterator("/proc")) {
    const pid_t pid = atoi(e.path().filename().c_str());
    if (pid <= 0)
      continue;
    std::istringstream status(slurp(e.path() / "status"));
    bool running = true;
    for (std::string line; std::getline(status, line);) {
      if (line.rfind("State:", 0) == 0)
        running = line.find('Z') == std::string::npos && line.find('X') == std::string::npos;
      if (line.rfind("Uid:", 0) == 0) {
        if (running && static_cast<uid_t>(atol(line.c_str() + 4)) == uid)
          out.push_back(pid);
        break;
      }
    }
  }
  return out;
}

// Tasks that catch SIGTERM do not outlive a launcher that was killed or
// hung up: every daemon ends them and itself, and no process of the user
// is left.
TEST(NodeFaults, TasksThatCatchTerminateDoNotOutliveTheirLauncher)
{
  CLUSTER_SKIP_UNLESS_AVAILABLE();
  Cluster c;
  Job job(c);
  for (int sig : {SIGKILL, SIGHUP}) {
    SCOPED_TRACE(strsignal(sig));
    auto p = c.start(job.command("node1\nnode2\nnode3\n",
                                 {TASK, step("catch 15"), step("out up\\n"), step("sleep 600000"),
                                  "-procs", "3"}));
    ASSERT_TRUE(p.wait_for_output("up\nup\nup\n", 60s)) << p.err();
    p.signal(sig);
    auto r = p.wait(30s);
    EXPECT_FALSE(r.timed_out) << r;
    const auto none_left = [&] { return test_user_processes(c.test_uid()).empty(); };
    EXPECT_TRUE(real_job::wait_until(none_left, 60s))
        << test_user_processes(c.test_uid()).size() << " processes of the test user left";
    const auto no_daemon = [] { return real_job::processes_of(VASKD_BIN).empty(); };
    EXPECT_TRUE(real_job::wait_until(no_daemon, 30s));
  }
}

} // namespace
