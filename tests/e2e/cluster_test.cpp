// The local test cluster itself: what a program started per connection
// sees (under our super-server and under a real one), running commands as
// the test user with bounds, signals to background commands, tmux panes,
// and that a cluster leaves the machine as it found it.
#include "cluster.h"
#include "pm_common_paths.h"
#include "probe_format.h"
#include "support/text.h"

#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace {

using cluster::Cluster;
using cluster::Command;
using namespace std::chrono_literals;

// A file that cannot be opened gives an empty string, not an error, so a missing catalog or man
// page shows up as an empty hex field in the comparison.
std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

const char* const kLimits = "MP_BUFFER_MEM_MAX 1000000\n";

// The probe's arguments and the report it must give for them.
std::vector<std::string> probe_args() {
  // The probe's answers are expected in this order: the host lines first, then the file lines. An
  // argument added or moved here needs the same change in expected_report.
  return {"host:rinqhome",
          "host:node1",
          "host:node2",
          "host:node3",
          std::string("file:") + PM_SECURITY_FILE,
          "file:/usr/share/locale/C/kavrinq.cat",
          std::string("file:") + PM_LIMITS_FILE,
          std::string("file:") + RINQ_MAN_PAGE};
}

std::string expected_report(int node, int port, int client_port, uid_t uid, gid_t gid,
                            const std::string& security) {
  std::string sock = Cluster::node_address(node) + ":" + std::to_string(port);
  std::string peer = "127.0.0.1:" + std::to_string(client_port);
  std::string r;
  for (int fd = 0; fd <= 2; ++fd) r += "fd " + std::to_string(fd) + " sock " + sock + " peer " + peer + "\n";
  r += "stderr\n";
  r += "line hello probe\n";
  r += "uid " + std::to_string(uid) + " gid " + std::to_string(gid) + "\n";
  r += "hostname rinqhome\n";
  r += "service vaskv4 " + std::to_string(port) + "\n";
  r += "host rinqhome 127.0.0.1\nhost node1 127.0.0.1\nhost node2 127.0.0.2\nhost node3 127.0.0.3\n";
  // File contents are compared in hex, so newlines inside a file cannot be taken for the end of a
  // report line.
  r += std::string("file ") + PM_SECURITY_FILE + " " + probe::hex(security) + "\n";
  r += "file /usr/share/locale/C/kavrinq.cat " + probe::hex(slurp(CATALOG_DIR "/kavrinq.cat")) + "\n";
  r += std::string("file ") + PM_LIMITS_FILE + " " + probe::hex(kLimits) + "\n";
  r += std::string("file ") + RINQ_MAN_PAGE + " " + probe::hex(slurp(MAN_PAGE)) + "\n";
  r += "end\n";
  return r;
}

// Connects to the node's vaskv4 port as a launcher would, sends one line and
// returns the whole report and the port the connection came from.
std::pair<std::string, int> ask_probe(int node, int port) {
  int fd = cluster::connect_tcp(Cluster::node_address(node), port, 10s);
  sockaddr_in local{};
  socklen_t len = sizeof local;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len);
  std::string hello = "hello probe\n";
  // EXPECT and not ASSERT: a fatal assertion returns without a value, which compiles only in a
  // void function.
  EXPECT_EQ(::write(fd, hello.data(), hello.size()), static_cast<ssize_t>(hello.size()));
  std::string report;
  try {
    report = cluster::read_all(fd, 20s);
  } catch (...) {
    ::close(fd);
    // The descriptor is closed on this path too before the failure goes on to the test.
    throw;
  }
  ::close(fd);
  // The kernel picks the client port at connect time, so callers can build the expected report
  // only from this value. It arrives in network byte order, hence ntohs.
  return {report, ntohs(local.sin_port)};
}

enum class Server { own_as_root, own_as_user, xinetd };

struct ProbeRow {
  const char* name;
  Server server;
  int node;  // 0..2
  int port;
  const char* security;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// ProbeRow; without it a failing row is printed as raw bytes.
void PrintTo(const ProbeRow& row, std::ostream* os) { *os << row.name; }

class ProbeUnderSuperServer : public ::testing::TestWithParam<ProbeRow> {};

void start_xinetd(Cluster& c, std::vector<cluster::Process>& keep) {
  std::string conf, args;
  for (const auto& a : probe_args()) args += " " + a;
  // One service per node address, all named vaskv4, so each needs an id of its own (vaskv4-1 to
  // vaskv4-3) for xinetd to tell them apart. With "wait = no" xinetd starts a probe for each
  // connection and hands it the connected socket.
  for (int node = 0; node < 3; ++node)
    conf += "service vaskv4\n{\n  id = vaskv4-" + std::to_string(node + 1) +
            "\n  socket_type = stream\n  protocol = tcp\n  wait = no\n  user = root\n"
            "  server = " CLUSTER_PROBE_BIN "\n  server_args =" + args +
            "\n  bind = " + Cluster::node_address(node) + "\n  flags = IPv4\n}\n";
  std::string dir = c.state_dir();
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // configuration before xinetd is started to read it.
  std::ofstream(dir + "/xinetd.conf") << conf;
  Command cmd;
  // With -dontfork xinetd stays in the foreground, so the process handle refers to the daemon
  // itself and not to a parent that has already exited.
  cmd.argv = {"/usr/sbin/xinetd", "-dontfork", "-f", dir + "/xinetd.conf", "-filelog",
              dir + "/xinetd.log", "-pidfile", dir + "/xinetd.pid"};
  cmd.as_root = true;
  cmd.cwd = "/";
  keep.push_back(c.start(cmd));
  // The 3 in the log line matches the three services written above. Waiting for it keeps the test
  // from connecting before the ports are open.
  ASSERT_TRUE(keep.back().wait_for_file(dir + "/xinetd.log", "Started working: 3 available services", 20s))
      << slurp(dir + "/xinetd.log") << keep.back().err();
}

TEST_P(ProbeUnderSuperServer, probe_sees_its_socket_on_0_1_2_and_the_namespace_files) {
  CLUSTER_SKIP_UNLESS_AVAILABLE();
  const ProbeRow& row = GetParam();
  if (row.server == Server::xinetd && !std::filesystem::exists("/usr/sbin/xinetd"))
    GTEST_SKIP() << "xinetd is not installed (tests/run_all.sh installs it)";
  Cluster c({.port = row.port, .security = row.security});
  c.place_file(PM_LIMITS_FILE, kLimits);
  c.place_copy(RINQ_MAN_PAGE, MAN_PAGE);

  // Declared after the cluster, so the handles in it are destroyed before the cluster is.
  std::vector<cluster::Process> keep;
  if (row.server == Server::xinetd) {
    start_xinetd(c, keep);
  } else {
    std::vector<std::string> argv = {CLUSTER_PROBE_BIN};
    for (const auto& a : probe_args()) argv.push_back(a);
    c.serve({.argv = argv, .as_root = row.server == Server::own_as_root});
  }
  auto [report, client_port] = ask_probe(row.node, row.port);
  bool root = row.server != Server::own_as_user;
  EXPECT_EQ(report, expected_report(row.node, row.port, client_port, root ? 0 : c.test_uid(),
                                    root ? 0 : c.test_gid(), row.security))
      << c.serve_log();
}

// The rows differ in node, port and security text, so a report with any of these fixed in place
// cannot match all three.
INSTANTIATE_TEST_SUITE_P(
    Cluster, ProbeUnderSuperServer,
    ::testing::Values(ProbeRow{"own_root_node1", Server::own_as_root, 0, 9724, "COMPAT\n"},
                      ProbeRow{"own_user_node2", Server::own_as_user, 1, 7001, "# method\nZVSEC\n"},
                      ProbeRow{"xinetd_node3", Server::xinetd, 2, 6500, "compat\n"}),
    [](const auto& info) { return std::string(info.param.name); });

// One row per way a command can end.
struct RunRow {
  const char* name;
  Command cmd;
  std::chrono::milliseconds timeout;
  bool timed_out;
  int exit_code;
  int signal;
  std::string out;  // "%U" stands for the test user's id, "%W" for the work directory
  std::string err_has;
};

void PrintTo(const RunRow& row, std::ostream* os) { *os << row.name; }

class RunAsTestUser : public ::testing::TestWithParam<RunRow> {};

// Filled in at run time because the user id and work directory come from a live cluster, while the
// rows are built beforehand. Only the expected output passes through here; the "%U" in a row's
// command is stat's own format and stays.
std::string fill(const std::string& s, const Cluster& c) {
  return replace_all(replace_all(s, "%U", std::to_string(c.test_uid())), "%W", c.workdir());
}

TEST_P(RunAsTestUser, ends_as_expected) {
  CLUSTER_SKIP_UNLESS_AVAILABLE();
  const RunRow& row = GetParam();
  Cluster c;
  auto r = c.run(row.cmd, row.timeout);
  EXPECT_EQ(r.timed_out, row.timed_out) << r;
  EXPECT_EQ(r.exit_code, row.exit_code) << r;
  EXPECT_EQ(r.signal, row.signal) << r;
  if (row.timed_out) {
    // Its background child was in its process group and went with it.
    pid_t bg = std::atoi(r.out.c_str());
    // For a timed-out row the output is the background child's process id, printed by "echo $!".
    // atoi gives 0 when there are no digits, which stops the test here.
    ASSERT_GT(bg, 1) << r;
    // SIGKILL lands when the process next runs: wait for its end, bounded.
    int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, bg, 0));
    // A negative result means the child can no longer be opened, so there is nothing to wait for.
    // Otherwise the descriptor becomes readable when the process ends, and poll returns 1, or 0
    // after ten seconds.
    if (pidfd >= 0) {
      pollfd p{pidfd, POLLIN, 0};
      EXPECT_EQ(::poll(&p, 1, 10000), 1) << "background child " << bg << " still runs";
      ::close(pidfd);
    }
  } else {
    EXPECT_EQ(r.out, fill(row.out, c)) << r;
  }
  EXPECT_NE(r.err.find(row.err_has), std::string::npos) << r;
}

// A normal exit has signal 0; a death by signal has exit code -1; a program that cannot be started
// gives 127. An env entry without "=" removes the variable. The large input is 1 << 20 = 1048576
// bytes, more than a default Linux pipe holds, so it must be fed while the command reads.
INSTANTIATE_TEST_SUITE_P(
    Cluster, RunAsTestUser,
    ::testing::Values(
        RunRow{"identity_cwd_env_stdin_exit",
               {.argv = {"sh", "-c", "id -u; pwd; stat -c %U .; cat; echo \"$FOO $HOME\"; exit 3"},
                .env = {"FOO=bar"},
                .input = "abc\n"},
               20s, false, 3, 0, "%U\n%W\nrinqtest\nabc\nbar %W\n", ""},
        RunRow{"as_root", {.argv = {"id", "-u"}, .as_root = true}, 20s, false, 0, 0, "0\n", ""},
        RunRow{"removed_variable", {.argv = {"sh", "-c", "echo \"[$LANG]\""}, .env = {"LANG"}},
               20s, false, 0, 0, "[]\n", ""},
        RunRow{"input_larger_than_a_pipe",
               {.argv = {"wc", "-c"}, .input = std::string(1 << 20, 'x')},
               20s, false, 0, 0, "1048576\n", ""},
        RunRow{"killed_by_signal", {.argv = {"sh", "-c", "kill -TERM $$"}}, 20s, false, -1,
               SIGTERM, "", ""},
        RunRow{"program_missing", {.argv = {"/nonexistent/program"}}, 20s, false, 127, 0, "",
               "cannot execute /nonexistent/program"},
        RunRow{"timed_out_kills_the_group",
               {.argv = {"sh", "-c", "sleep 300 & echo $!; wait"}}, 500ms, true, -1, SIGKILL,
               "", ""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Cluster, background_command_takes_input_and_signals) {
  CLUSTER_SKIP_UNLESS_AVAILABLE();
  Cluster c;
  // The trap is set before "ready" is printed, so a signal sent after that line cannot kill the
  // shell. The loop sleeps in the background because a trapped signal interrupts wait at once,
  // whereas a foreground sleep would hold the trap back until it ended.
  auto p = c.start({.argv = {"sh", "-c",
                             "trap 'echo got USR1; exit 5' USR1; echo ready; read x; "
                             "echo \"read $x\"; while :; do sleep 1 & wait $!; done"},
                    .keep_stdin_open = true});
  ASSERT_TRUE(p.wait_for_output("ready\n", 20s)) << p.out() << p.err();
  ASSERT_TRUE(p.write_stdin("hello\n"));
  ASSERT_TRUE(p.wait_for_output("read hello\n", 20s)) << p.out() << p.err();
  EXPECT_TRUE(p.running());
  p.signal(SIGUSR1);
  auto r = p.wait(20s);
  EXPECT_EQ(r.exit_code, 5) << r;
  // The result holds all output since the start, including what the earlier waits already matched.
  EXPECT_EQ(r.out, "ready\nread hello\ngot USR1\n") << r;
  EXPECT_FALSE(p.running());
}

TEST(Cluster, wait_on_a_command_that_ignores_its_signal_is_bounded) {
  CLUSTER_SKIP_UNLESS_AVAILABLE();
  Cluster c;
  // An ignored signal stays ignored across exec, so the sleep does not react to SIGTERM either.
  auto p = c.start({.argv = {"sh", "-c", "trap '' TERM; echo ready; sleep 300"}});
  ASSERT_TRUE(p.wait_for_output("ready\n", 20s)) << p.err();
  p.signal(SIGTERM);
  auto r = p.wait(500ms);
  EXPECT_TRUE(r.timed_out) << r;
  // A wait that times out must also have ended the command, not just given up on it.
  EXPECT_FALSE(p.running());
}

TEST(Cluster, tmux_pane_runs_as_test_user_at_its_size) {
  CLUSTER_SKIP_UNLESS_AVAILABLE();
  Cluster c;
  // The size is given as columns, then rows; stty prints rows first, hence "30 100". Because of
  // exec, cat replaces the shell and the pane's command ends when cat does.
  cluster::Tmux t(c, {.argv = {"sh", "-c", "id -un; stty size; exec cat"}}, 100, 30);
  ASSERT_TRUE(t.wait_for("30 100", 20s)) << t.screen();
  EXPECT_NE(t.screen().find("rinqtest\n"), std::string::npos) << t.screen();
  t.type("typed text");
  t.send_keys({"Enter"});
  // The terminal echoes the line, then cat prints it.
  ASSERT_TRUE(t.wait_for("typed text\ntyped text\n", 20s)) << t.screen();
  EXPECT_FALSE(t.wait_ended(0ms));
  // Ctrl-D on an empty line is end of input for cat. The screen must still be readable after that,
  // as the last check shows.
  t.send_keys({"C-d"});
  ASSERT_TRUE(t.wait_ended(20s)) << t.screen();
  EXPECT_NE(t.screen().find("30 100\ntyped text\n"), std::string::npos) << t.screen();
}

std::string gethost() {
  // The zeroed buffer and the length of one less keep the name terminated even if it is cut short.
  char name[256] = {};
  ::gethostname(name, sizeof name - 1);
  return name;
}

TEST(Cluster, leaves_the_machine_as_it_found_it) {
  CLUSTER_SKIP_UNLESS_AVAILABLE();
  const std::string mounts = slurp("/proc/self/mountinfo");
  const std::string host = gethost();
  const char* const fixed[] = {PM_SECURITY_FILE, PM_LIMITS_FILE, "/usr/share/locale/C/kavrinq.cat",
                               "/usr/share/man/cat1"};
  // Records what was there beforehand, since a machine may already have some of these files; the
  // end of the test compares with this instead of demanding absence.
  std::vector<bool> existed;
  for (const char* path : fixed) existed.push_back(std::filesystem::exists(path));
  {
    Cluster c;
    c.place_file(PM_LIMITS_FILE, kLimits);
    c.place_file(RINQ_MAN_PAGE, "page\n");
    c.write_user_file("/tmp/cluster-test-private", "x");
    // The connection made further down starts this sleep, which would outlive its closed socket
    // unless the cluster ends it.
    c.serve({.argv = {"/bin/sleep", "300"}});
    c.serve({.argv = {CLUSTER_PROBE_BIN}, .as_root = false, .port = 514});
    // setsid moves one sleep into a session and process group of its own, so killing the command's
    // group alone would miss it.
    auto bg = c.start({.argv = {"sh", "-c", "setsid sleep 300 & sleep 300"}});
    ASSERT_TRUE(std::filesystem::exists(PM_LIMITS_FILE));
    EXPECT_EQ(gethost(), "rinqhome");
    ::close(cluster::connect_tcp("127.0.0.2", c.options().port, 10s));
    // A second server on a port of its own.
    auto [report, client_port] = ask_probe(1, 514);
    // rfind with position 0 matches only at the very start, so this checks the report's first
    // line.
    EXPECT_EQ(report.rfind("fd 0 sock 127.0.0.2:514 peer 127.0.0.1:" + std::to_string(client_port) + "\n", 0), 0u)
        << report;
    EXPECT_NE(c.serve_log().find("127.0.0.1:" + std::to_string(client_port) +
                                 " -> 127.0.0.2:514: starting " CLUSTER_PROBE_BIN "\n"),
              std::string::npos)
        << c.serve_log();
  }
  // Signal 0 delivers nothing and only asks whether there is any process to signal besides the
  // caller and init; ESRCH means none. This must come after the inner scope, where the cluster is
  // destroyed.
  EXPECT_EQ(::kill(-1, 0), -1) << "processes are left in the test's PID namespace";
  EXPECT_EQ(errno, ESRCH);
  EXPECT_EQ(slurp("/proc/self/mountinfo"), mounts);
  EXPECT_EQ(gethost(), host);
  EXPECT_FALSE(std::filesystem::exists("/tmp/cluster-test-private"));
  for (size_t i = 0; i < std::size(fixed); ++i)
    EXPECT_EQ(std::filesystem::exists(fixed[i]), existed[i]) << fixed[i];
}

}  // namespace
