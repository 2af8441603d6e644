// The namespaces, mounts and fixed files of the local test cluster.
//
// Order of set-up, and why:
//   1. PID namespace (once per test process): fork; the child goes on as
//      process 1, the parent waits and passes its exit status on. Process 1
//      asks for SIGKILL when the parent dies, so a killed test ends all.
//   2. mount, network and UTS namespaces; every mount made private first so
//      nothing propagates to the host.
//   3. /proc for the new PID namespace, then an empty tmpfs on /dev/shm
//      that holds all upper and work directories, output files and logs,
//      and an empty tmpfs on /tmp; the build and source trees are bound
//      back into either where they lie under it.
//   4. Overlays: the directories on the way to the build and source trees
//      that the test user could not pass through, then /etc and the
//      catalog directory. An overlay hides overlays mounted below it, so
//      deeper ones come later and place_file refuses to overlay above an
//      existing one.
// Teardown ends every other process of the PID namespace, reaps them, and
// returns to the saved namespaces; the private mounts go with the last user.
#include "cluster_internal.h"
#include "pm_common_paths.h"
#include "support/private_fs.h"

#include <fcntl.h>
#include <grp.h>
#include <net/if.h>
#include <poll.h>
#include <pwd.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <iostream>

namespace cluster {

using namespace detail;
namespace fs = std::filesystem;

namespace {

// Set once this process is process 1 of a PID namespace it made.
bool in_own_pid_namespace = false;
Cluster* active = nullptr;

void enter_pid_namespace() {
  if (in_own_pid_namespace) return;
  if (::unshare(CLONE_NEWPID) != 0) fail_errno("unshare(CLONE_NEWPID)");
  int alive[2];
  if (::pipe2(alive, O_CLOEXEC) != 0) fail_errno("pipe");
  std::cout.flush();
  std::cerr.flush();
  std::fflush(nullptr);
  pid_t child = ::fork();
  if (child < 0) fail_errno("fork");
  if (child > 0) {
    // The test goes on in the child; this process only mirrors its end.
    ::close(alive[0]);
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    if (WIFEXITED(status)) ::_exit(WEXITSTATUS(status));
    int sig = WIFSIGNALED(status) ? WTERMSIG(status) : SIGKILL;
    ::signal(sig, SIG_DFL);
    ::kill(::getpid(), sig);
    ::_exit(128 + sig);
  }
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  ::close(alive[1]);
  pollfd p{alive[0], POLLIN, 0};
  if (::poll(&p, 1, 0) != 0) ::_exit(1);  // the parent died before PDEATHSIG was set
  ::close(alive[0]);
  in_own_pid_namespace = true;
}

// Ends and reaps every other process of our PID namespace, within a bound.
void end_all_processes() {
  if (!in_own_pid_namespace || ::getpid() != 1) return;
  ::kill(-1, SIGKILL);  // from process 1: exactly the processes of this namespace
  sigset_t chld, old;
  sigemptyset(&chld);
  sigaddset(&chld, SIGCHLD);
  ::sigprocmask(SIG_BLOCK, &chld, &old);
  auto deadline = Clock::now() + std::chrono::seconds(20);
  for (;;) {
    pid_t got;
    while ((got = ::waitpid(-1, nullptr, WNOHANG)) > 0) {
    }
    if (got < 0 && errno == ECHILD) break;
    int ms = remaining_ms(deadline);
    if (ms == 0) {
      std::cerr << "cluster: processes still running after SIGKILL\n";
      break;
    }
    timespec ts{ms / 1000, (ms % 1000) * 1000000L};
    ::sigtimedwait(&chld, nullptr, &ts);
  }
  ::sigprocmask(SIG_SETMASK, &old, nullptr);
}

void mount_or_fail(const char* src, const std::string& target, const char* type,
                   unsigned long flags, const std::string& data) {
  if (::mount(src, target.c_str(), type, flags, data.empty() ? nullptr : data.c_str()) != 0)
    fail_errno(std::string("mount ") + (type ? type : "") + " on " + target);
}

void bring_loopback_up() {
  Fd s(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (s.get() < 0) fail_errno("socket");
  ifreq ifr{};
  std::strcpy(ifr.ifr_name, "lo");
  if (::ioctl(s.get(), SIOCGIFFLAGS, &ifr) != 0) fail_errno("SIOCGIFFLAGS lo");
  ifr.ifr_flags |= IFF_UP | IFF_RUNNING;
  if (::ioctl(s.get(), SIOCSIFFLAGS, &ifr) != 0) fail_errno("SIOCSIFFLAGS lo");
}

using private_fs::is_below;

void check_plain_path(const std::string& path) {
  if (path.empty() || path[0] != '/') fail("not an absolute path: " + path);
  if (path.find_first_of(",: \t\n") != std::string::npos || path.find("/../") != std::string::npos ||
      path.find("/./") != std::string::npos)
    fail("path not usable for an overlay: " + path);
}

int open_ns(const char* kind) {
  int fd = ::open((std::string("/proc/self/ns/") + kind).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) fail_errno(std::string("open namespace ") + kind);
  return fd;
}

}  // namespace

std::string Cluster::unavailable() {
  if (::geteuid() != 0)
    return "needs root: each end-to-end test enters its own network, mount, UTS and PID "
           "namespace (run tests/run_all.sh as root)";
  if (!::getpwnam(kTestUser))
    return std::string("the test user \"") + kTestUser +
           "\" is missing (tests/run_all.sh creates it)";
  if (in_own_pid_namespace) return "";
  pid_t pid = ::fork();
  if (pid == 0)
    ::_exit(::unshare(CLONE_NEWPID | CLONE_NEWNS | CLONE_NEWNET | CLONE_NEWUTS) == 0 ? 0 : errno);
  int status = 0;
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid) return "cannot fork to check namespaces";
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
    return std::string("cannot create namespaces here: ") +
           std::strerror(WIFEXITED(status) ? WEXITSTATUS(status) : EPERM);
  return "";
}

std::string Cluster::node_address(int node) { return "127.0.0." + std::to_string(node + 1); }

Cluster::Cluster(Options options) : options_(std::move(options)) {
  if (active) fail("only one Cluster at a time");
  std::string why = unavailable();
  if (!why.empty()) fail(why);
  passwd* pw = ::getpwnam(kTestUser);
  uid_ = pw->pw_uid;
  gid_ = pw->pw_gid;
  groups_ = private_fs::groups_of(kTestUser, gid_);
  enter_pid_namespace();
  active = this;
  try {
    set_up();
  } catch (...) {
    tear_down();
    throw;
  }
}

Cluster::~Cluster() { tear_down(); }

void Cluster::set_up() {
  saved_mnt_ = open_ns("mnt");
  saved_net_ = open_ns("net");
  saved_uts_ = open_ns("uts");
  saved_cwd_ = ::open(".", O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (::unshare(CLONE_NEWNS | CLONE_NEWNET | CLONE_NEWUTS) != 0)
    fail_errno("unshare(mount, network, UTS)");
  mount_or_fail(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, "");
  mount_or_fail("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, "");
  for (const char* dir : {"/dev/shm", "/tmp"}) {
    if (std::string err = private_fs::fresh_tmpfs(dir); !err.empty()) fail(err);
    writable_.push_back(dir);
  }
  state_ = "/dev/shm/cluster";
  for (const char* sub : {"", "/ov", "/out"})
    if (::mkdir((state_ + sub).c_str(), 0755) != 0) fail_errno("mkdir " + state_ + sub);

  open_build_tree();

  const Options& o = options_;
  if (::sethostname(o.home.data(), o.home.size()) != 0) fail_errno("sethostname " + o.home);
  bring_loopback_up();

  place_file("/etc/hosts", "127.0.0.1\t" + o.home + " localhost " + o.nodes[0] +
                               "\n127.0.0.2\t" + o.nodes[1] + "\n127.0.0.3\t" + o.nodes[2] +
                               "\n::1\tlocalhost ip6-localhost ip6-loopback\n");
  place_file("/etc/services", private_fs::services_without(read_file("/etc/services"), "vaskv4") +
                                   "vaskv4\t\t" + std::to_string(o.port) + "/tcp\n");
  if (o.security)
    place_file(PM_SECURITY_FILE, *o.security);
  else
    remove_file(PM_SECURITY_FILE);
  // What an installation on the host put at the fixed paths is not the
  // test's: a test sees only what it places itself.
  for (const char* installed : {"/etc/hosts.equiv", PM_VASKD_PROGRAM, RINQ_MAN_PAGE})
    remove_file(installed);
  for (const auto& entry : fs::directory_iterator(CATALOG_DIR))
    if (entry.path().extension() == ".cat") {
      const std::string at = "/usr/share/locale/C/" + entry.path().filename().string();
      if (o.catalogs)
        place_copy(at, entry.path());
      else
        remove_file(at);
    }

  workdir_ = new_workdir();
}

void Cluster::tear_down() {
  servers_.clear();
  end_all_processes();
  if (saved_mnt_ >= 0) {
    if (::setns(saved_mnt_, CLONE_NEWNS) != 0) std::cerr << "cluster: setns(mnt) failed\n";
    if (::setns(saved_net_, CLONE_NEWNET) != 0) std::cerr << "cluster: setns(net) failed\n";
    if (::setns(saved_uts_, CLONE_NEWUTS) != 0) std::cerr << "cluster: setns(uts) failed\n";
    if (saved_cwd_ >= 0 && ::fchdir(saved_cwd_) != 0) std::cerr << "cluster: fchdir failed\n";
  }
  for (int* fd : {&saved_mnt_, &saved_net_, &saved_uts_, &saved_cwd_})
    if (*fd >= 0) {
      ::close(*fd);
      *fd = -1;
    }
  active = nullptr;
}

// Mounts an overlay on `dir` whose merged root keeps the directory's owner and
// mode, plus `extra_mode` bits.
void Cluster::overlay(const std::string& dir, int extra_mode) {
  check_plain_path(dir);
  for (const auto& o : writable_)
    if (o != dir && is_below(o, dir))
      fail("cannot overlay " + dir + ": it would hide the mount on " + o);
  std::string err = private_fs::overlay_dir(dir, state_ + "/ov/" + std::to_string(++overlays_),
                                            static_cast<mode_t>(extra_mode));
  if (!err.empty()) fail(err);
  writable_.push_back(dir);
}

// The test user must reach the programs and fixtures of the build and source
// trees; a directory on the way closed to that user (a clone in a mode-700
// directory) is opened inside the namespace only.
void Cluster::open_build_tree() {
  for (const std::string& dir : private_fs::closed_ancestors(uid_, groups_))
    overlay(dir, private_fs::kOpenedMode);
}

// Returns the real path of `dir`, made writable by an overlay on its deepest
// existing ancestor unless it lies in an overlay already; missing levels are made.
std::string Cluster::ensure_writable_dir(const std::string& dir) {
  check_plain_path(dir);
  fs::path existing = dir;
  std::vector<std::string> missing;
  while (!fs::exists(existing)) {
    missing.push_back(existing.filename().string());
    existing = existing.parent_path();
  }
  std::string real = fs::canonical(existing).string();
  bool covered = false;
  for (const auto& o : writable_) covered = covered || is_below(real, o);
  // The trees bound back into /tmp are the host's own.
  for (const auto& tree : private_fs::test_trees()) covered = covered && !is_below(real, tree);
  if (!covered) overlay(real);
  fs::path full = real;
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    full /= *it;
    if (::mkdir(full.c_str(), 0755) != 0 && errno != EEXIST) fail_errno("mkdir " + full.string());
  }
  return full.string();
}

void Cluster::place_file(const std::string& path, std::string_view content, mode_t mode) {
  fs::path p = path;
  std::string dir = ensure_writable_dir(p.parent_path().string());
  write_file(dir + "/" + p.filename().string(), content, mode);
}

void Cluster::place_copy(const std::string& path, const std::string& source, int mode) {
  struct stat st;
  if (::stat(source.c_str(), &st) != 0) fail_errno("stat " + source);
  place_file(path, read_file(source),
             mode < 0 ? (st.st_mode & 07777) : static_cast<mode_t>(mode));
}

void Cluster::remove_file(const std::string& path) {
  fs::path p = path;
  if (!fs::exists(fs::symlink_status(p))) return;
  std::string dir = ensure_writable_dir(p.parent_path().string());
  std::string target = dir + "/" + p.filename().string();
  if (::unlink(target.c_str()) != 0) fail_errno("unlink " + target);
}

std::string Cluster::new_workdir() {
  std::string dir = "/tmp/rinqtest-work." + std::to_string(++workdirs_);
  if (::mkdir(dir.c_str(), 0755) != 0) fail_errno("mkdir " + dir);
  if (::chown(dir.c_str(), uid_, gid_) != 0) fail_errno("chown " + dir);
  return dir;
}

void Cluster::write_user_file(const std::string& path, std::string_view content, mode_t mode) {
  write_file(path, content, mode);
  if (::chown(path.c_str(), uid_, gid_) != 0) fail_errno("chown " + path);
}

Process Cluster::start(const Command& cmd) {
  if (cmd.argv.empty()) fail("start: empty argv");
  static int serial = 0;
  SpawnSpec s;
  std::string user = cmd.as_root ? "root" : kTestUser;
  std::vector<std::string> base = {"PATH=/usr/local/bin:/usr/bin:/bin", "LANG=C", "SHELL=/bin/sh",
                                   "USER=" + user, "LOGNAME=" + user,
                                   "HOME=" + (cmd.as_root ? std::string("/root") : workdir_)};
  for (auto& e : sanitizer_env()) base.push_back(e);
  s.env = merge_env(base, cmd.env);
  s.path = resolve_program(cmd.argv[0], s.env);
  s.argv = cmd.argv;
  s.cwd = cmd.cwd.empty() ? workdir_ : cmd.cwd;
  s.input = cmd.input;
  s.keep_stdin_open = cmd.keep_stdin_open;
  s.switch_user = !cmd.as_root;
  s.uid = uid_;
  s.gid = gid_;
  s.groups = groups_;
  std::string stem = state_ + "/out/" + std::to_string(++serial);
  s.out_path = stem + ".out";
  s.err_path = stem + ".err";
  return ProcessAccess::make(s);
}

Result Cluster::run(const Command& cmd, milliseconds timeout) { return start(cmd).wait(timeout); }

void Cluster::serve(const Service& service) {
  if (service.argv.empty() || service.argv[0].empty() || service.argv[0][0] != '/')
    fail("serve: the program needs an absolute path");
  Command cmd;
  cmd.argv = {CLUSTER_INETD_BIN, "-p", std::to_string(service.port ? service.port : options_.port)};
  if (!service.as_root) {
    cmd.argv.push_back("-u");
    cmd.argv.push_back(kTestUser);
  }
  for (int node = 0; node < 3; ++node) cmd.argv.push_back(node_address(node));
  cmd.argv.push_back("--");
  cmd.argv.insert(cmd.argv.end(), service.argv.begin(), service.argv.end());
  std::vector<std::string> env = {"PATH=/usr/sbin:/usr/bin:/sbin:/bin"};
  for (auto& e : sanitizer_env()) env.push_back(e);
  // Drop the other defaults of Command: the program sees only this.
  cmd.env = {"LANG", "SHELL", "USER", "LOGNAME", "HOME"};
  for (auto& e : merge_env(env, service.env)) cmd.env.push_back(e);
  cmd.as_root = true;
  cmd.cwd = "/";
  Process server = start(cmd);
  if (!server.wait_for_output("ready\n", std::chrono::seconds(20)))
    fail("the super-server did not start: " + server.err());
  servers_.push_back(std::move(server));
}

void Cluster::stop_serving() {
  for (auto& server : servers_) {
    server.signal(SIGTERM);
    server.wait(std::chrono::seconds(10));
    stopped_log_ += server.err();
  }
  servers_.clear();
}

std::string Cluster::serve_log() const {
  std::string log = stopped_log_;
  for (const auto& server : servers_) log += server.err();
  return log;
}

}  // namespace cluster
