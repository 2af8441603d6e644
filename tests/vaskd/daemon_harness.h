// A scripted launcher for the real vaskd program.
//
// Each case runs in a forked child (in_node) that enters private mount
// and IPC namespaces: an empty /dev/shm of its own holds the layers of
// writable overlays on /etc, /usr/lib and /home, and /tmp is an empty
// tmpfs of its own (the build and source trees bound back where they lie
// under it), so the files a case puts at fixed system paths, the daemon
// logs and shared-memory segments never reach the host, and nothing the
// host has left in /tmp or installed (a daemon at its fixed path,
// /etc/hosts.equiv) is seen. Directories on the way to the build tree that
// the test user could not pass are opened inside the namespace only.
// Inside, start_daemon makes a TCP connection over loopback (the daemon
// needs an IPv4 TCP peer), forks and executes vaskd with the far end on
// descriptors 0, 1 and 2, as root (as a super-server starts it) or as the
// test user; the test then plays the launcher on the near end: it sends
// SSM messages and reads the daemon's answers as the launcher's reader
// does (SSM, or plain text). Files that a case and its tasks hand each
// other (a task touches one, the test waits for it) go in the case's own
// directory (case_file).
//
// Assertions inside the child are ordinary gtest assertions: gtest prints
// them on the child's standard output, and the child's exit status tells
// the parent that one failed. Cases that wait for the daemon's 5-second
// exit pause run side by side (in_nodes).
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "pm_b2b.h"
#include "pm_common_paths.h"
#include "support/catalog_fixture.h"
#include "support/private_fs.h"
#include "support/text.h"

namespace vaskd_test {

using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

constexpr const char* TEST_USER = "rinqtest";
const std::string STANDINS = TEST_BIN_DIR "/standins/";

struct TestUser {
  uid_t uid = 0;
  gid_t gid = 0;
  std::string name, group, home;
  bool found = false;
};

inline TestUser test_user()
{
  TestUser u;
  passwd* p = getpwnam(TEST_USER);
  if (p == nullptr)
    return u;
  u.uid = p->pw_uid;
  u.gid = p->pw_gid;
  u.name = p->pw_name;
  u.home = p->pw_dir;
  group* g = getgrgid(p->pw_gid);
  u.group = g != nullptr ? g->gr_name : "";
  u.found = true;
  return u;
}

// ---- Files inside the case's namespace

inline void put_file(const std::string& path, const std::string& content, mode_t mode = 0644,
                     uid_t uid = 0, gid_t gid = 0)
{
  unlink(path.c_str());
  write_file(path, content);
  chmod(path.c_str(), mode);
  if (chown(path.c_str(), uid, gid) != 0)
    ADD_FAILURE() << "chown " << path;
}

inline void put_copy(const std::string& path, const std::string& from)
{
  std::string bytes = read_file(from);
  ASSERT_FALSE(bytes.empty()) << from << " is missing (build the stand-ins)";
  put_file(path, bytes, 0755);
}

inline bool exists(const std::string& path)
{
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

// Waits until the file holds text; false after the bound.
inline bool wait_for_file_text(const std::string& path, const std::string& text,
                               milliseconds bound = milliseconds(20000))
{
  auto end = Clock::now() + bound;
  while (Clock::now() < end) {
    if (read_file(path).find(text) != std::string::npos)
      return true;
    std::this_thread::sleep_for(milliseconds(20));
  }
  return false;
}

// ---- One case in private namespaces

// The case's own directory (made afresh in each case, the test user's).
inline std::string case_dir;

inline std::string case_file(const std::string& name) { return case_dir + "/" + name; }

// Steps (or any texts) written before the case began, "{case}" standing for
// the case's directory.
inline std::vector<std::string> in_case_dir(std::vector<std::string> texts)
{
  for (std::string& t : texts)
    t = replace_all(t, "{case}", case_dir);
  return texts;
}

// Files of the host's installation and configuration that no case may see
// unless it puts them there itself.
inline const std::vector<std::string> kHiddenHostFiles = {PM_VASKD_PROGRAM, "/etc/hosts.equiv"};

// The node a case sees (see the top of this file). Empty, or what failed.
inline std::string enter_private_node()
{
  using namespace private_fs;
  if (unshare(CLONE_NEWIPC) != 0)
    return failed("unshare(CLONE_NEWIPC)");
  const std::string layers = "/dev/shm/node";
  int n = 0;
  auto layer = [&] { return layers + "/" + std::to_string(++n); };
  std::string err = enter_private_mounts();
  if (err.empty())
    err = fresh_tmpfs("/dev/shm");
  if (err.empty() && mkdir(layers.c_str(), 0700) != 0)
    err = failed("mkdir " + layers);
  for (const char* dir : {"/etc", "/usr/lib", "/home"})
    if (err.empty())
      err = overlay_dir(dir, layer());
  if (err.empty())
    err = fresh_tmpfs("/tmp");
  TestUser u = test_user();
  if (err.empty())
    for (const std::string& dir : closed_ancestors(u.uid, groups_of(TEST_USER, u.gid)))
      if (err.empty())
        err = overlay_dir(dir, layer(), kOpenedMode);
  for (const std::string& file : kHiddenHostFiles)
    if (err.empty() && unlink(file.c_str()) != 0 && errno != ENOENT)
      err = failed("hiding " + file);
  char tmpl[] = "/tmp/case.XXXXXX";
  if (err.empty() && mkdtemp(tmpl) == nullptr)
    err = failed("mkdtemp");
  case_dir = tmpl;
  if (err.empty() && (chown(tmpl, u.uid, u.gid) != 0 || chmod(tmpl, 0755) != 0))
    err = failed("owner and mode of " + case_dir);
  return err;
}

struct CaseRun {
  pid_t pid = -1;
  int out = -1;
  std::string name;
};

inline CaseRun start_case(const std::string& name, const std::function<void()>& body)
{
  int p[2];
  if (pipe(p) != 0)
    abort();
  fflush(stdout);
  pid_t pid = fork();
  if (pid == 0) {
    dup2(p[1], 1);
    close(p[0]);
    close(p[1]);
    std::string err = enter_private_node();
    if (!err.empty()) {
      printf("SETUP %s\n", err.c_str());
      fflush(stdout);
      _exit(2);
    }
    body();
    fflush(stdout);
    _exit(::testing::Test::HasFailure() ? 1 : 0);
  }
  close(p[1]);
  return {pid, p[0], name};
}

// Collects a case: its output, and a failure when it failed or outlived
// the bound.
inline void finish_case(CaseRun& c, Clock::time_point deadline)
{
  std::string out;
  pollfd pf{c.out, POLLIN, 0};
  while (true) {
    auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) {
      kill(c.pid, SIGKILL);
      ADD_FAILURE() << c.name << ": timed out\n" << out;
      break;
    }
    if (poll(&pf, 1, static_cast<int>(left)) <= 0)
      continue;
    char buf[4096];
    ssize_t n = read(c.out, buf, sizeof buf);
    if (n <= 0)
      break;
    out.append(buf, static_cast<size_t>(n));
  }
  close(c.out);
  int st = 0;
  waitpid(c.pid, &st, 0);
  if (!WIFEXITED(st) || WEXITSTATUS(st) != 0)
    ADD_FAILURE() << c.name << " failed:\n" << out;
}

// Runs one case in its own node.
inline void in_node(const std::function<void()>& body, milliseconds bound = milliseconds(60000))
{
  CaseRun c = start_case("case", body);
  finish_case(c, Clock::now() + bound);
}

// Runs cases side by side, each in its own node.
template <class Row>
void in_nodes(const std::vector<Row>& rows, const std::function<void(const Row&)>& body,
              milliseconds bound = milliseconds(90000))
{
  std::vector<CaseRun> runs;
  for (const Row& r : rows)
    runs.push_back(start_case(r.name, [&] { body(r); }));
  auto deadline = Clock::now() + bound;
  for (CaseRun& c : runs)
    finish_case(c, deadline);
}

// ---- The daemon and its launcher end

struct Frame {
  int type = 0, source = 0, dest = 0;
  std::string payload;
};

struct DaemonStart {
  bool as_user = false;             // else root, as a super-server starts it
  std::vector<std::string> env{};   // added to the standard start environment
  std::string argv0 = VASKD_BIN;
  bool unix_pair = false;           // an AF_UNIX socket pair instead of TCP
  std::function<void(pid_t)> before_exec{}; // runs in the test while the child waits
};

class Daemon {
public:
  explicit Daemon(const DaemonStart& s = {})
  {
    int near = -1, far = -1;
    if (s.unix_pair) {
      int sv[2];
      if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0)
        abort();
      near = sv[0];
      far = sv[1];
    } else {
      tcp_pair(&near, &far);
    }
    int go[2];
    if (pipe(go) != 0)
      abort();
    std::vector<std::string> env = {"PATH=/usr/sbin:/usr/bin:/sbin:/bin", "LANG=C",
                                    "NLSPATH=" CATALOG_DIR "/%N"};
    for (const char* keep : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"})
      if (const char* v = getenv(keep))
        env.push_back(std::string(keep) + "=" + v);
    for (const std::string& e : s.env)
      env.push_back(e);
    TestUser user = test_user();
    pid_ = fork();
    if (pid_ == 0) {
      close(go[1]);
      char b;
      if (::read(go[0], &b, 1) < 0)
        _exit(126);
      dup2(far, 0);
      dup2(far, 1);
      dup2(far, 2);
      for (int fd = 3; fd < 1024; ++fd)
        close(fd);
      if (s.as_user && (setgroups(0, nullptr) != 0 || setgid(user.gid) != 0 ||
                        setuid(user.uid) != 0))
        _exit(125);
      std::vector<char*> argv = {const_cast<char*>(s.argv0.c_str()), nullptr};
      std::vector<char*> envp;
      for (const std::string& e : env)
        envp.push_back(const_cast<char*>(e.c_str()));
      envp.push_back(nullptr);
      execve(VASKD_BIN, argv.data(), envp.data());
      _exit(127);
    }
    close(go[0]);
    close(far);
    fd_ = near;
    if (s.before_exec)
      s.before_exec(pid_);
    if (write(go[1], "g", 1) != 1)
      ADD_FAILURE() << "could not start the daemon";
    close(go[1]);
  }
  ~Daemon()
  {
    if (fd_ >= 0)
      close(fd_);
    if (pid_ > 0 && !reaped_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  Daemon(const Daemon&) = delete;
  Daemon& operator=(const Daemon&) = delete;

  pid_t pid() const { return pid_; }
  int fd() const { return fd_; }
  std::string first_log() const { return "/tmp/mplog." + std::to_string(pid_); }

  void send(int type, const std::string& payload, int dest = 0, int source = -1)
  {
    int rc = pm_SSM_write(fd_, payload.data(), static_cast<int>(payload.size()), type, source, dest);
    EXPECT_EQ(rc, 0) << "writing type " << type;
  }
  // The job description, as the launcher sends it: with its NUL.
  void send_job(const std::string& text, int dest = 0)
  {
    send(2, std::string(text.data(), text.size() + 1), dest);
  }

  // The next message, read as the launcher reads it; false at end of file
  // or after the bound.
  bool read(Frame& f, milliseconds bound = milliseconds(20000))
  {
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(bound.count())) <= 0) {
      ADD_FAILURE() << "no message from the daemon within " << bound.count() << " ms";
      return false;
    }
    char* payload = nullptr;
    int length = 0;
    if (pm_SSM_read(fd_, &payload, &length, &f.type, &f.source, &f.dest) != 0)
      return false;
    f.payload.assign(payload != nullptr ? payload : "", static_cast<size_t>(length));
    free(payload);
    return true;
  }

  // Every message up to end of file.
  std::vector<Frame> read_all(milliseconds bound = milliseconds(30000))
  {
    std::vector<Frame> out;
    auto end = Clock::now() + bound;
    Frame f;
    while (true) {
      auto left = std::chrono::duration_cast<milliseconds>(end - Clock::now());
      if (left.count() <= 0 || !read(f, left))
        break;
      out.push_back(f);
    }
    return out;
  }

  // Exit status (or 128 + signal); -1 after the bound (then killed).
  int wait_exit(milliseconds bound = milliseconds(30000))
  {
    auto end = Clock::now() + bound;
    int st = 0;
    while (Clock::now() < end) {
      pid_t r = waitpid(pid_, &st, WNOHANG);
      if (r == pid_) {
        reaped_ = true;
        return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      }
      std::this_thread::sleep_for(milliseconds(20));
    }
    ADD_FAILURE() << "the daemon did not exit within " << bound.count() << " ms";
    return -1;
  }

private:
  static void tcp_pair(int* near, int* far)
  {
    int l = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (l < 0 || bind(l, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(l, 1) != 0 ||
        getsockname(l, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      abort();
    *near = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (connect(*near, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
      abort();
    *far = accept(l, nullptr, nullptr);
    if (*far < 0)
      abort();
    close(l);
  }

  pid_t pid_ = -1;
  int fd_ = -1;
  bool reaped_ = false;
};

// What the launcher prints of these messages during contact: the text of
// every SSM_ERROR followed by a newline, and plain text as it came.
inline std::string printed(const std::vector<Frame>& frames)
{
  std::string out;
  for (const Frame& f : frames) {
    if (f.type == 16)
      out += std::string(f.payload.c_str()) + "\n";
    else if (f.type == 21)
      out += f.payload;
  }
  return out;
}

inline const Frame* find_type(const std::vector<Frame>& frames, int type)
{
  for (const Frame& f : frames)
    if (f.type == type)
      return &f;
  return nullptr;
}

// The 12-byte acknowledgement carrying n.
inline std::string ack_payload(int n)
{
  std::string a(12, '\0');
  std::string t = std::to_string(n) + "\n";
  a.replace(0, t.size(), t);
  return a;
}

} // namespace vaskd_test
