// The local test cluster: one machine made to look like a home node and
// three compute nodes, private to one test.
//
// A test builds a `cluster::Cluster`; from then on the test process (and
// every process it starts) lives in namespaces of its own:
//   - PID: the test process becomes process 1 of a fresh PID namespace, so
//     every process a test starts is inside it. The first Cluster of a test
//     process forks; the original process only waits and passes on the exit
//     status, so run each test in its own process (ctest does). The namespace
//     dies with the test process, even when the test is killed.
//   - network: loopback only; 127.0.0.1, 127.0.0.2 and 127.0.0.3 are the
//     three nodes (connections to .2 and .3 come from 127.0.0.1).
//   - UTS: the host name is `Options::home`.
//   - mount: everything private; a fresh /proc for the PID namespace, an
//     empty tmpfs of its own on /dev/shm (the harness's own state) and on
//     /tmp (the build and source trees bound back where they lie under
//     it), and overlays (lower = the real directory, upper in that tmpfs)
//     on /etc and every directory a test places a file in. Nothing on the
//     host's disk is created or changed, and nothing the host has left in
//     /tmp is seen. Files the programs leave in /tmp (daemon logs, attach
//     files) are the test's alone and readable at the same paths.
//     A directory on the way to the build or source tree that the test user
//     could not pass through (a clone in a mode-700 directory) is opened in
//     here only.
// Process ids are the same for the test and for its programs (fork's result
// is the id a program sees and writes into its file names). The test
// process is process 1, so signals with the default action do not reach it
// from inside (writing to a closed socket does not kill it).
// In /etc the namespace has:
//   hosts:          127.0.0.1  <home> localhost <nodes[0]>
//                   127.0.0.2  <nodes[1]>
//                   127.0.0.3  <nodes[2]>
//   services:       the host's entries but any for vaskv4, plus
//                   "vaskv4 <port>/tcp", the only one
//   rinq.security:  `Options::security` (default "COMPAT\n"; nullopt: none)
// and the built catalogs (CATALOG_DIR/*.cat) are at /usr/share/locale/C/
// (with `Options::catalogs` false: none there). What an installation on the
// host put at the fixed paths (/etc/hosts.equiv, the daemon at /etc/vaskdv4,
// the manual page) is hidden: a test sees only what it places itself.
//
// Programs run as the unprivileged test user "rinqtest" (tests/run_all.sh
// creates it), in a working directory that user owns, each in a process
// group of its own, with stdin from a pipe and stdout/stderr going to files
// the harness reads. Every wait takes a bound; a command that outlives it
// has its process group killed and reports `timed_out`.
//
// The destructor ends every process of the namespace (kill(-1) from process
// 1 reaches exactly those), reaps them and returns the test process to the
// host's mount, network and UTS namespaces; the private mounts vanish with
// them. Destroy Process and Tmux objects before their Cluster (declare them
// after it).
//
// Typical use:
//   TEST(Launcher, runs_a_job) {
//     CLUSTER_SKIP_UNLESS_AVAILABLE();
//     cluster::Cluster c;                       // or c({.security = "ZVSEC\n"})
//     c.place_copy(PM_LIMITS_FILE, SOURCE_DIR "/tests/fixtures/limits");
//     c.serve({.argv = {VASKD_BIN}});           // daemon per connection, as root
//     c.write_user_file(c.workdir() + "/hosts", "node1\nnode2\nnode3\n");
//     auto r = c.run({.argv = {RINQ_BIN, "prog", "-procs", "3"},
//                     .env = {"MP_HOSTFILE=hosts"}, .input = "data\n"},
//                    std::chrono::seconds(60));
//     EXPECT_EQ(r.exit_code, 0) << r;           // prints how it ended and its output
//   }
// Signals to a launcher: auto p = c.start({...}); p.wait_for_output("...", 20s);
// p.signal(SIGINT); auto r = p.wait(20s);
// A console: cluster::Tmux t(c, {.argv = {NUSK_BIN, ...}}, 80, 24);
// t.wait_for("prompt", 20s); t.type("cmd"); t.send_keys({"Enter"});
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <array>
#include <chrono>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace cluster {

using std::chrono::milliseconds;
namespace detail {
struct ProcessAccess;
}

inline constexpr const char* kTestUser = "rinqtest";

struct Options {
  std::string home = "rinqhome";  // host name of the home node (127.0.0.1)
  std::array<std::string, 3> nodes = {"node1", "node2", "node3"};  // 127.0.0.1, .2, .3
  int port = 9724;                                    // the vaskv4 service, tcp
  std::optional<std::string> security = "COMPAT\n";  // /etc/rinq.security; nullopt: absent
  bool catalogs = true;                               // CATALOG_DIR/*.cat at /usr/share/locale/C/
};

// How a command ended.
struct Result {
  bool timed_out = false;  // it outlived its bound and its process group was killed
  int exit_code = -1;      // exit status when it exited, else -1
  int signal = 0;          // the signal that ended it, else 0
  std::string out;         // everything it wrote to stdout
  std::string err;         // everything it wrote to stderr
};
// "exit 3", "signal 15" or "timed out", followed by stdout and stderr.
std::ostream& operator<<(std::ostream& os, const Result& r);

// A command to run. Every field but argv has a default.
struct Command {
  std::vector<std::string> argv;  // argv[0] is a path, or a name searched in the PATH below
  // Environment: PATH=/usr/local/bin:/usr/bin:/bin, LANG=C, SHELL=/bin/sh, USER and
  // LOGNAME (the test user or root), HOME (the cluster's work directory; /root for
  // root) and the ASAN_/UBSAN_/LSAN_OPTIONS of the test process. Each entry here
  // "NAME=VALUE" sets or replaces one; a bare "NAME" removes one.
  std::vector<std::string> env{};
  std::string cwd{};              // default: the cluster's work directory
  std::string input{};            // bytes fed to stdin
  bool keep_stdin_open = false;   // else stdin is closed once `input` is written
  bool as_root = false;           // else the test user runs it
};

// A command started in the background. Movable, not copyable; the destructor
// kills its process group if it is still running.
class Process {
 public:
  enum class Stream { out, err };

  Process(Process&&) noexcept;
  Process& operator=(Process&&) noexcept;
  ~Process();

  pid_t pid() const;   // also its process group id
  bool running();      // false once it has ended
  void signal(int sig);        // to the process
  void signal_group(int sig);  // to its process group
  // Needs keep_stdin_open; false if the bytes could not all be written in time.
  bool write_stdin(std::string_view bytes, milliseconds timeout = std::chrono::seconds(10));
  void close_stdin();
  // Waits until it ends; past the bound kills its process group and reports timed_out.
  Result wait(milliseconds timeout);
  // Output so far.
  std::string out() const;
  std::string err() const;
  // Waits until the stream (or a file it writes) holds `text`; false after the
  // bound or once the process has ended without it.
  bool wait_for_output(std::string_view text, milliseconds timeout, Stream s = Stream::out);
  bool wait_for_file(const std::string& path, std::string_view text, milliseconds timeout);

  struct Impl;

 private:
  friend struct detail::ProcessAccess;
  explicit Process(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// The program the super-server starts per connection, with the socket on
// descriptors 0, 1 and 2. Its environment: PATH=/usr/sbin:/usr/bin:/sbin:/bin,
// the sanitizer options of the test process, and `env`.
struct Service {
  std::vector<std::string> argv;  // argv[0]: absolute path
  bool as_root = true;            // else it runs as the test user
  std::vector<std::string> env{};
  int port = 0;                   // 0: the vaskv4 port of Options
};

class Cluster {
 public:
  // Empty when the cluster can be built here, else why not (for GTEST_SKIP).
  static std::string unavailable();

  explicit Cluster(Options options = {});
  ~Cluster();
  Cluster(const Cluster&) = delete;
  Cluster& operator=(const Cluster&) = delete;

  const Options& options() const { return options_; }
  static std::string node_address(int node);  // 0..2 -> "127.0.0.1".."127.0.0.3"
  uid_t test_uid() const { return uid_; }
  gid_t test_gid() const { return gid_; }

  // Puts a file at a fixed system path (missing directories are made), root's,
  // with the given mode; the directory gets an overlay first.
  void place_file(const std::string& path, std::string_view content, mode_t mode = 0644);
  // The same with the content of `source`; mode -1 keeps the source's mode.
  void place_copy(const std::string& path, const std::string& source, int mode = -1);
  // Hides a file at a fixed system path (no error when there is none).
  void remove_file(const std::string& path);

  const std::string& workdir() const { return workdir_; }  // the test user's, mode 0755
  std::string new_workdir();                                // another fresh one
  // Writes a file owned by the test user (e.g. a host list in a work directory).
  void write_user_file(const std::string& path, std::string_view content, mode_t mode = 0644);
  // A directory only root uses (configuration files of outside programs, logs).
  const std::string& state_dir() const { return state_; }

  Result run(const Command& cmd, milliseconds timeout = std::chrono::seconds(60));
  Process start(const Command& cmd);

  // Starts the project's super-server on the service's port of all three
  // node addresses and returns once it listens; it ends with the cluster or
  // with stop_serving(). Several may run, each on a port of its own.
  void serve(const Service& service);
  void stop_serving();            // all of them
  std::string serve_log() const;  // their own diagnostics: connections, exec failures

 private:
  void set_up();
  void tear_down();
  std::string ensure_writable_dir(const std::string& dir);
  void overlay(const std::string& dir, int extra_mode = 0);
  void open_build_tree();

  Options options_;
  uid_t uid_ = 0;
  gid_t gid_ = 0;
  std::vector<gid_t> groups_;
  std::string state_;
  std::string workdir_;
  std::vector<std::string> writable_;  // fresh tmpfs mounts and overlays
  int overlays_ = 0;
  int workdirs_ = 0;
  int saved_mnt_ = -1, saved_net_ = -1, saved_uts_ = -1, saved_cwd_ = -1;
  std::vector<Process> servers_;
  std::string stopped_log_;  // diagnostics of servers already stopped
};

// A console session in tmux: its own server (socket in a directory of the
// test user), one pane of the given size running argv as the test user
// (env and cwd as in Command), no status line, and the pane kept after the
// program ends so its last screen can still be read.
class Tmux {
 public:
  Tmux(Cluster& c, const Command& cmd, int cols = 80, int rows = 24);
  ~Tmux();
  Tmux(const Tmux&) = delete;
  Tmux& operator=(const Tmux&) = delete;

  // tmux key names: "Enter", "C-c", "Up", "q" ...
  void send_keys(const std::vector<std::string>& keys);
  void type(std::string_view text);  // literal text, no key names
  std::string screen();              // the visible pane, one line per row
  // The pane's lines with their trailing blanks dropped, without the empty
  // rows below the last text.
  std::vector<std::string> rows();
  // Waits until the pane shows `text`; false after the bound.
  bool wait_for(std::string_view text, milliseconds timeout);
  // Waits until the program has ended (its last screen stays readable);
  // false after the bound. tmux does not tell the exit status reliably.
  bool wait_ended(milliseconds timeout);

 private:
  Result tmux(std::vector<std::string> args);
  bool ended();
  template <class Pred>
  bool wait_until(Pred done, milliseconds timeout);
  Cluster& c_;
  std::string dir_, socket_, pipe_file_;
  std::vector<std::string> env_;
};

// A connected TCP socket to addr:port (the caller closes it); throws after the bound.
int connect_tcp(const std::string& addr, int port, milliseconds timeout);
// Everything readable from fd until end of file; throws after the bound.
std::string read_all(int fd, milliseconds timeout);

}  // namespace cluster

// First statement of a test that needs the cluster.
#define CLUSTER_SKIP_UNLESS_AVAILABLE()                                          \
  do {                                                                           \
    if (std::string why_ = ::cluster::Cluster::unavailable(); !why_.empty())     \
      GTEST_SKIP() << why_;                                                      \
  } while (0)
