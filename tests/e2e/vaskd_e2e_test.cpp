// The installed daemon started per connection by a super-server on the
// local test cluster: by the project's own super-server as root and as the
// test user, and by xinetd. The test plays the launcher on the home node
// (127.0.0.1, connecting to node2 at 127.0.0.2) with exactly the bytes the
// launcher sends: the job description, a command string, the exit.
#include <grp.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "cluster.h"
#include "pm_b2b.h"
#include "pm_b2b_types.h"
#include "vaskd/job_text.h"

namespace {

using cluster::Cluster;
using namespace std::chrono_literals;

std::string slurp(const std::string& path)
{
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

struct Frame {
  int type = 0, source = 0, dest = 0;
  std::string payload;
};

bool read_frame(int fd, Frame& f, std::chrono::milliseconds bound)
{
  pollfd p{fd, POLLIN, 0};
  if (poll(&p, 1, static_cast<int>(bound.count())) <= 0)
    return false;
  char* payload = nullptr;
  int length = 0;
  if (pm_SSM_read(fd, &payload, &length, &f.type, &f.source, &f.dest) != 0)
    return false;
  f.payload.assign(payload != nullptr ? payload : "", static_cast<size_t>(length));
  free(payload);
  return true;
}

enum class Server { own_as_root, own_as_user, xinetd };

struct ServedRow {
  const char* name;
  Server server;
  int port;
};

void PrintTo(const ServedRow& row, std::ostream* os) { *os << row.name; }

class DaemonUnderSuperServer : public ::testing::TestWithParam<ServedRow> {};

// The entry of the README, with its limits and a short bound for the
// daemon's first read.
void start_xinetd(Cluster& c, std::vector<cluster::Process>& keep)
{
  std::string conf;
  for (int node = 0; node < 3; ++node)
    conf += "service vaskv4\n{\n  id = vaskv4-" + std::to_string(node + 1) +
            "\n  socket_type = stream\n  protocol = tcp\n  wait = no\n  user = root\n"
            "  server = " VASKD_BIN "\n  instances = 64\n  per_source = 16\n  cps = 50 10\n"
            "  env = VASKD_FIRST_READ_SECONDS=2\n  bind = " + Cluster::node_address(node) +
            "\n  flags = IPv4\n}\n";
  std::string dir = c.state_dir();
  std::ofstream(dir + "/xinetd.conf") << conf;
  cluster::Command cmd;
  cmd.argv = {"/usr/sbin/xinetd", "-dontfork", "-f", dir + "/xinetd.conf", "-filelog",
              dir + "/xinetd.log", "-pidfile", dir + "/xinetd.pid"};
  cmd.as_root = true;
  cmd.cwd = "/";
  keep.push_back(c.start(cmd));
  ASSERT_TRUE(keep.back().wait_for_file(dir + "/xinetd.log", "Started working: 3 available services",
                                        20s))
      << slurp(dir + "/xinetd.log") << keep.back().err();
}

TEST_P(DaemonUnderSuperServer, TakesTheJobAcknowledgesAndEndsWhenTold)
{
  CLUSTER_SKIP_UNLESS_AVAILABLE();
  const ServedRow& row = GetParam();
  if (row.server == Server::xinetd && !std::filesystem::exists("/usr/sbin/xinetd"))
    GTEST_SKIP() << "xinetd is not installed (tests/run_all.sh installs it)";
  Cluster c({.port = row.port});
  std::vector<cluster::Process> keep;
  const bool root = row.server != Server::own_as_user;
  if (row.server == Server::xinetd)
    start_xinetd(c, keep);
  else
    c.serve({.argv = {VASKD_BIN}, .as_root = root});
  // Remote user equivalence of the home node for the test user.
  passwd* pw = getpwnam(cluster::kTestUser);
  ASSERT_NE(pw, nullptr);
  c.place_file(std::string(pw->pw_dir) + "/.rhosts", "rinqhome " + std::string(pw->pw_name) + "\n");
  group* gr = getgrgid(pw->pw_gid);
  ASSERT_NE(gr, nullptr);

  JobIdentity id{"rinqhome", static_cast<int32_t>(pw->pw_uid), pw->pw_name, pw->pw_gid, gr->gr_name,
                 c.workdir()};
  const int first_task = 2;
  // The launcher sends its whole environment, its catalog path included.
  JobLines lines = standard_job(
      id, {"PATH=/usr/bin:/bin", "HOME=" + c.workdir(), "LANG=C", "NLSPATH=/usr/share/locale/%L/%N"}, 31);
  lines = with(with(with(lines, "NPROCS", "4"), "TASKS", "2:2:3"), "TASK_ENV",
               "2:1 MP_CHILD_INET_ADDR=@1:127.0.0.2,ip 3:1 MP_CHILD_INET_ADDR=@1:127.0.0.2,ip ");
  std::string text = render(lines);

  int fd = cluster::connect_tcp(Cluster::node_address(1), row.port, 20s);
  ASSERT_EQ(pm_SSM_write(fd, text.c_str(), static_cast<int>(text.size()) + 1, SSM_INITIAL_DATA,
                         SSM_HOME, first_task),
            0);
  Frame ack;
  ASSERT_TRUE(read_frame(fd, ack, 30s)) << c.serve_log();
  EXPECT_EQ(ack.type, SSM_ACK) << ack.payload;
  EXPECT_EQ(ack.source, first_task);
  EXPECT_EQ(ack.payload, std::string("2\n") + std::string(10, '\0'));
  std::string command = "/bin/sleep 30 ";
  ASSERT_EQ(pm_SSM_write(fd, command.c_str(), static_cast<int>(command.size()) + 1, SSM_CMD_STR,
                         SSM_HOME, first_task),
            0);
  // Both tasks start and announce themselves; then the daemon is told to exit.
  std::vector<int> started;
  Frame f;
  while (started.size() < 2 && read_frame(fd, f, 30s))
    if (f.type == SSM_ATTACH_DATA)
      started.push_back(f.source);
  EXPECT_EQ(started, (std::vector<int>{2, 3}));
  ASSERT_EQ(pm_SSM_write(fd, nullptr, 0, SSM_VASKD_EXIT, SSM_HOME, first_task), 0);
  // Only the heartbeat's first pulse may follow.
  Frame more;
  while (read_frame(fd, more, 30s))
    EXPECT_EQ(more.type, SSM_PULSE) << more.payload;
  close(fd);

  const std::string log = "/tmp/mplog.31.2";
  struct stat st;
  ASSERT_EQ(stat(log.c_str(), &st), 0) << c.serve_log();
  EXPECT_EQ(st.st_uid, pw->pw_uid) << "the log belongs to the job's user";
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  std::string content = slurp(log);
  for (std::string line : {"The taskid of this task is 2\n", "2: pm_putargs: argc = 2, k = 2\n",
                           "attach data sent for task 3\n", "vaskd_exit reached!, exit code is 1\n"})
    EXPECT_NE(content.find(line), std::string::npos) << line << "\n" << content;
  EXPECT_EQ(content.find("User validation complete\n") != std::string::npos, root) << content;

  if (row.server == Server::xinetd) {
    // The entry's bound reaches the daemon: a peer that sends nothing is let go.
    int silent = cluster::connect_tcp(Cluster::node_address(2), row.port, 20s);
    EXPECT_EQ(cluster::read_all(silent, 60s), "");
    close(silent);
  }
}

INSTANTIATE_TEST_SUITE_P(Vaskd, DaemonUnderSuperServer,
                         ::testing::Values(ServedRow{"own_as_root", Server::own_as_root, 9724},
                                           ServedRow{"own_as_user", Server::own_as_user, 7002},
                                           ServedRow{"xinetd_as_root", Server::xinetd, 6502}),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
