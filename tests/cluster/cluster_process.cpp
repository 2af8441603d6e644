// Starting, feeding, signalling and waiting for the processes of a test.
//
// Each process leads a process group of its own (so a time-out can kill
// what it started in the foreground), reads stdin from a pipe the harness
// feeds without blocking, and writes stdout/stderr into files: a child never
// blocks on a full pipe while the test is busy elsewhere, and output is
// never lost. The harness holds a pidfd per process, so signals and waits
// can never reach a recycled process id. Waits poll the pidfd, the stdin
// pipe and an inotify watch on the output directory, each under a deadline.
#include "cluster_internal.h"

#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#ifndef P_PIDFD
// Fallback for C library headers that do not name this id type of waitid; 3 is the kernel's value
// for it.
#define P_PIDFD 3
#endif

namespace cluster {
namespace detail {

void fail(const std::string& what) { throw std::runtime_error("cluster: " + what); }

// Reads errno on entry, so a caller must get here before another call can change it; connect_tcp
// sets errno by hand for this reason.
void fail_errno(const std::string& what) { fail(what + ": " + std::strerror(errno)); }

Fd& Fd::operator=(Fd&& o) noexcept {
  // The source gives up its descriptor before this one closes its own, so two Fd objects do not
  // end up closing the same number.
  if (this != &o) reset(o.release());
  return *this;
}

Fd::~Fd() { reset(); }

int Fd::release() {
  int fd = fd_;
  fd_ = -1;
  return fd;
}

void Fd::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

// A missing file and an empty one look the same to the caller. wait_for_file depends on this: it
// can watch for a file that does not exist yet. A read error returns what was read up to then.
std::string read_file(const std::string& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  std::string out;
  if (fd.get() < 0) return out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

static void write_all(int fd, std::string_view data, const std::string& what) {
  // write may take only part of the data: if it takes 4 of 10 bytes, the next round offers the
  // remaining 6.
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) fail_errno("write " + what);
    data.remove_prefix(static_cast<size_t>(n));
  }
}

void write_file(const std::string& path, std::string_view content, mode_t mode) {
  // O_NOFOLLOW makes the open fail when the last part of the path is a symbolic link, so the
  // link's target is not overwritten.
  Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, mode));
  if (fd.get() < 0) fail_errno("create " + path);
  write_all(fd.get(), content, path);
  // The mode given to open is cut by the umask and ignored for an existing file. With umask 077, a
  // requested 0644 would create 0600; this sets the exact mode.
  if (::fchmod(fd.get(), mode) != 0) fail_errno("chmod " + path);
}

// Non-blocking, because drain reads until nothing is left and would otherwise hang on the last
// read. The directory must exist already, or the constructor throws.
DirWatch::DirWatch(const std::string& dir) : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
  if (fd_.get() < 0) fail_errno("inotify_init1");
  if (::inotify_add_watch(fd_.get(), dir.c_str(),
                          IN_MODIFY | IN_CREATE | IN_CLOSE_WRITE | IN_MOVED_TO) < 0)
    fail_errno("inotify_add_watch " + dir);
}

void DirWatch::drain() {
  char buf[4096];
  // The events themselves are thrown away: a wake-up only means "look again", and the waiter then
  // checks the file or screen itself.
  while (::read(fd_.get(), buf, sizeof buf) > 0) {
  }
}

void DirWatch::wait(int ms) {
  pollfd p{fd_.get(), POLLIN, 0};
  if (::poll(&p, 1, ms) > 0) drain();
}

int remaining_ms(Clock::time_point deadline, int cap) {
  // The cast drops fractions, so 0.9 ms left counts as 0 and callers treat the time as used up.
  // With 1000 ms left and a cap of 250 the result is 250. It is not negative, which poll would
  // take as "wait forever".
  auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now()).count();
  if (left < 0) return 0;
  return left > cap ? cap : static_cast<int>(left);
}

std::vector<std::string> sanitizer_env() {
  std::vector<std::string> env;
  for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"})
    if (const char* v = ::getenv(name)) env.push_back(std::string(name) + "=" + v);
  return env;
}

static std::string env_name(const std::string& entry) { return entry.substr(0, entry.find('=')); }

std::vector<std::string> merge_env(std::vector<std::string> base,
                                   const std::vector<std::string>& changes) {
  for (const auto& change : changes) {
    std::string name = env_name(change);
    // Every entry of that name goes before the new one is added, so the last change wins. Base
    // {PATH=/bin, LANG=C} with changes {LANG=de, PATH} becomes {LANG=de}.
    std::erase_if(base, [&](const std::string& e) { return env_name(e) == name; });
    if (change.find('=') != std::string::npos) base.push_back(change);
  }
  return base;
}

std::string resolve_program(const std::string& name, const std::vector<std::string>& env) {
  if (name.empty()) fail("empty program name");
  // A relative path with a slash is left as it is. The child changes directory before execve, so
  // it is resolved against the command's cwd, not the test's.
  if (name.find('/') != std::string::npos) return name;
  std::string path = "/usr/bin:/bin";
  for (const auto& e : env)
    if (e.rfind("PATH=", 0) == 0) path = e.substr(5);
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find(':', start);
    if (end == std::string::npos) end = path.size();
    std::string candidate = path.substr(start, end - start) + "/" + name;
    struct stat st;
    // Empty PATH parts are skipped rather than taken as the current directory: "/a::/b" tries /a
    // and /b only. One execute bit of any class is enough here; whether the user may run the file
    // is decided at execve.
    if (end > start && ::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
        (st.st_mode & 0111))
      return candidate;
    start = end + 1;
  }
  return name;  // the child reports it cannot be run
}

static int pidfd_open(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

static int pidfd_send_signal(int pidfd, int sig) {
  return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0));
}

// Once dup2 has run, descriptor 2 is the command's stderr file, so the message shows up in
// Result::err. 127 is the status a shell gives for a command it cannot find. _exit skips the exit
// handlers and stdio buffers copied from the test process.
[[noreturn]] static void child_failed(const char* what, const char* path) {
  const char* why = std::strerror(errno);
  const char* parts[] = {"cluster: ", what, " ", path, ": ", why, "\n"};
  for (const char* p : parts) (void)!::write(2, p, std::strlen(p));
  ::_exit(127);
}

// In the child, between fork and exec: only async-signal-safe calls on data
// prepared by the parent.
[[noreturn]] static void exec_child(const SpawnSpec& s, char* const* argv, char* const* envp,
                                    int in_fd, int out_fd, int err_fd) {
  auto die = [&](const char* what) { child_failed(what, s.path.c_str()); };
  ::setpgid(0, 0);
  // Blocked and ignored signals survive execve. Without this reset a program could start deaf to a
  // signal that the test process had blocked or ignored.
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  for (int sig = 1; sig < 32; ++sig)
    if (sig != SIGKILL && sig != SIGSTOP) ::signal(sig, SIG_DFL);
  // The copies made by dup2 lose the close-on-exec flag and stay open in the program; everything
  // from 3 up is closed next, so this has to come first.
  if (::dup2(in_fd, 0) < 0 || ::dup2(out_fd, 1) < 0 || ::dup2(err_fd, 2) < 0) die("dup2 for");
  ::close_range(3, ~0U, 0);
  // The order matters: groups, then gid, then uid. After setuid the process has no right left to
  // change its groups.
  if (s.switch_user) {
    if (::setgroups(s.groups.size(), s.groups.data()) != 0) die("setgroups for");
    if (::setgid(s.gid) != 0) die("setgid for");
    if (::setuid(s.uid) != 0) die("setuid for");
  }
  // Done after the user switch, so the directory is entered with the rights of the user who runs
  // the program.
  if (::chdir(s.cwd.c_str()) != 0) die("chdir for");
  ::execve(s.path.c_str(), argv, envp);
  child_failed("cannot execute", s.path.c_str());
}

}  // namespace detail

using namespace detail;

struct Process::Impl {
  pid_t pid = -1;
  Fd pidfd;
  Fd in;                // our end of the stdin pipe, non-blocking
  std::string pending;  // stdin bytes not written yet
  bool close_when_written = true;
  std::string out_path, err_path;
  bool ended = false;
  Result result;

  // Collects the exit status once the pidfd says the process has ended.
  void reap() {
    // WEXITED without WNOHANG blocks until the process ends, so callers first see the pidfd
    // readable. On success this also removes the zombie and frees the process id.
    siginfo_t si{};
    if (::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(pidfd.get()), &si, WEXITED) != 0) {
      // Already reaped elsewhere (the cluster's teardown).
      result.signal = SIGKILL;
    } else if (si.si_code == CLD_EXITED) {
      result.exit_code = si.si_status;
    } else {
      // Killed by a signal, with or without a core dump; exit_code keeps its -1.
      result.signal = si.si_status;
    }
    ended = true;
  }

  // Writes as much of `pending` as the pipe takes now. True means nothing is left to write, false
  // that the pipe is full and the rest waits for a later round. With a pipe of 65536 bytes, an
  // input of 100000 leaves 34464 pending. Empty input closes stdin at once unless it is to stay
  // open.
  bool feed_stdin() {
    while (!pending.empty()) {
      ssize_t n = ::write(in.get(), pending.data(), pending.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno == EAGAIN) return false;
      if (n < 0) {  // the reader has gone: the rest cannot be delivered
        pending.clear();
        break;
      }
      pending.erase(0, static_cast<size_t>(n));
    }
    if (close_when_written) in.reset();
    return true;
  }

  // One round of waiting: up to `ms`, for the process to end, stdin to take
  // bytes or the watched directory to change.
  void poll_once(int ms, DirWatch* watch) {
    pollfd fds[3];
    nfds_t n = 0;
    if (!ended) fds[n++] = {pidfd.get(), POLLIN, 0};
    // Watched only while bytes are pending: an idle pipe is nearly always writable, and poll would
    // return at once and turn the callers' loops into busy ones.
    if (in.get() >= 0 && !pending.empty()) fds[n++] = {in.get(), POLLOUT, 0};
    if (watch) fds[n++] = {watch->fd(), POLLIN, 0};
    int r = ::poll(fds, n, ms);
    // A time-out and an interrupted poll both just end the round; the callers loop and check their
    // own deadline.
    if (r <= 0) return;
    for (nfds_t i = 0; i < n; ++i) {
      if (!fds[i].revents) continue;
      // Matched by descriptor and not by index, since each of the three entries may be left out.
      if (fds[i].fd == pidfd.get()) {
        reap();
      } else if (fds[i].fd == in.get()) {
        feed_stdin();
      } else {
        watch->drain();
      }
    }
  }

  // The group id stays ours only while the leader is unreaped; once the
  // cluster's teardown has reaped it, the pidfd reads as ended.
  bool gone() {
    pollfd p{pidfd.get(), POLLIN, 0};
    // The pidfd becomes readable when the process exits, even before it is reaped, so an exited
    // leader counts as gone and its group is not signalled.
    return ended || ::poll(&p, 1, 0) > 0;
  }

  void kill_group() {
    if (!gone()) ::kill(-pid, SIGKILL);
  }

  ~Impl() {
    if (pid < 0 || ended) return;
    kill_group();
    // Waits at most 10 seconds for the kill to take effect, then reaps, so that no zombie stays
    // behind.
    pollfd p{pidfd.get(), POLLIN, 0};
    if (::poll(&p, 1, 10000) > 0) reap();
  }
};

Process ProcessAccess::make(const SpawnSpec& s) {
  // The pointer arrays are built before the fork because the child must not allocate memory. They
  // point into the strings of `s`, which outlives the call.
  std::vector<char*> argv, envp;
  for (const auto& a : s.argv) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  for (const auto& e : s.env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);

  int pipefd[2];
  if (::pipe2(pipefd, O_CLOEXEC) != 0) fail_errno("pipe");
  // These close on every way out. The parent's copy of the read end goes when make returns, so
  // writing to a child that has gone fails instead of filling the pipe.
  Fd in_read(pipefd[0]), in_write(pipefd[1]);
  // O_EXCL demands a fresh path for each process, so outputs do not mix. The parent opens the
  // file, so the child can write to it after switching user despite mode 0600.
  Fd out(::open(s.out_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (out.get() < 0) fail_errno("create " + s.out_path);
  Fd err(::open(s.err_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (err.get() < 0) fail_errno("create " + s.err_path);

  pid_t pid = ::fork();
  if (pid < 0) fail_errno("fork");
  if (pid == 0) exec_child(s, argv.data(), envp.data(), in_read.get(), out.get(), err.get());
  ::setpgid(pid, pid);  // also here, so the group exists before fork returns to the test

  auto impl = std::make_unique<Process::Impl>();
  impl->pid = pid;
  impl->pidfd.reset(pidfd_open(pid));
  if (impl->pidfd.get() < 0) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    fail_errno("pidfd_open");
  }
  impl->out_path = s.out_path;
  impl->err_path = s.err_path;
  impl->pending = s.input;
  impl->close_when_written = !s.keep_stdin_open;
  // Only the write end becomes non-blocking; the read end has flags of its own, and the program
  // sees an ordinary blocking stdin.
  int flags = ::fcntl(in_write.get(), F_GETFL);
  ::fcntl(in_write.get(), F_SETFL, flags | O_NONBLOCK);
  impl->in = std::move(in_write);
  impl->feed_stdin();
  return Process(std::move(impl));
}

Process::Process(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Process::Process(Process&&) noexcept = default;
// Assigning over a process that still runs destroys its Impl, which kills its group and reaps it.
// A moved-from Process has no Impl and may only be destroyed or assigned to.
Process& Process::operator=(Process&&) noexcept = default;
Process::~Process() = default;

pid_t Process::pid() const { return impl_->pid; }

bool Process::running() {
  // A round without waiting: it notices an exit and also moves pending stdin along.
  if (!impl_->ended) impl_->poll_once(0, nullptr);
  return !impl_->ended;
}

void Process::signal(int sig) {
  if (!impl_->ended) pidfd_send_signal(impl_->pidfd.get(), sig);
}

void Process::signal_group(int sig) {
  // The unreaped leader keeps the group id from being reused.
  if (!impl_->ended) ::kill(-impl_->pid, sig);
}

bool Process::write_stdin(std::string_view bytes, milliseconds timeout) {
  if (impl_->in.get() < 0) fail("write_stdin: stdin is closed (set keep_stdin_open)");
  // Queued behind bytes still unwritten, so the order is kept. After a false return the rest stays
  // queued and later waits go on feeding it; sending the same bytes again would duplicate them.
  impl_->pending.append(bytes);
  auto deadline = Clock::now() + timeout;
  while (!impl_->pending.empty()) {
    if (impl_->feed_stdin()) break;
    int ms = remaining_ms(deadline);
    if (ms == 0) return false;
    pollfd p{impl_->in.get(), POLLOUT, 0};
    ::poll(&p, 1, ms);
  }
  return impl_->pending.empty();
}

void Process::close_stdin() {
  // Bytes not yet written are dropped, and the program sees end of file after what the pipe
  // already holds.
  impl_->pending.clear();
  impl_->in.reset();
}

Result Process::wait(milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  while (!impl_->ended) {
    int ms = remaining_ms(deadline);
    if (ms == 0) break;
    // Each round also feeds stdin, so an input larger than the pipe reaches the program while the
    // test waits here.
    impl_->poll_once(ms, nullptr);
  }
  if (!impl_->ended) {
    // The kill leaves SIGKILL in `signal` as well, so check timed_out first, as operator<< does. A
    // second wait returns the same stored result.
    impl_->result.timed_out = true;
    impl_->kill_group();
    // Up to three rounds of 10 seconds for the kernel to finish the kill; a process still there
    // after that is an error.
    for (int round = 0; round < 3 && !impl_->ended; ++round) impl_->poll_once(10000, nullptr);
    if (!impl_->ended) fail("process " + std::to_string(impl_->pid) + " survived SIGKILL");
  }
  impl_->in.reset();
  Result r = impl_->result;
  r.out = out();
  r.err = err();
  return r;
}

std::string Process::out() const { return read_file(impl_->out_path); }
std::string Process::err() const { return read_file(impl_->err_path); }

bool Process::wait_for_output(std::string_view text, milliseconds timeout, Stream s) {
  return wait_for_file(s == Stream::out ? impl_->out_path : impl_->err_path, text, timeout);
}

bool Process::wait_for_file(const std::string& path, std::string_view text, milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  // The path needs a slash: "/tmp/a.log" watches "/tmp", and "/a.log" gives an empty string,
  // replaced by "/".
  std::string dir = path.substr(0, path.rfind('/'));
  // Set up before the first read, so a write that falls between reading and polling leaves an
  // event and wakes the poll.
  DirWatch watch(dir.empty() ? "/" : dir);
  for (;;) {
    if (read_file(path).find(text) != std::string::npos) return true;
    // Tested after the read, so text written just before the process ended is still found in the
    // round that follows its exit.
    if (impl_->ended) return false;
    int ms = remaining_ms(deadline, 250);  // a recheck now and then bounds a missed event
    if (ms == 0) return false;
    impl_->poll_once(ms, &watch);
  }
}

std::ostream& operator<<(std::ostream& os, const Result& r) {
  if (r.timed_out)
    os << "timed out";
  else if (r.signal)
    os << "signal " << r.signal;
  else
    os << "exit " << r.exit_code;
  return os << "\n--- stdout ---\n" << r.out << "\n--- stderr ---\n" << r.err << "\n---";
}

int connect_tcp(const std::string& addr, int port, milliseconds timeout) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  if (::inet_pton(AF_INET, addr.c_str(), &sa.sin_addr) != 1) fail("bad address " + addr);
  // Non-blocking, so that connect returns at once and the poll below sets the bound.
  Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (fd.get() < 0) fail_errno("socket");
  std::string where = addr + ":" + std::to_string(port);
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    if (errno != EINPROGRESS) fail_errno("connect " + where);
    pollfd p{fd.get(), POLLOUT, 0};
    if (::poll(&p, 1, static_cast<int>(timeout.count())) != 1) fail("connect " + where + ": timed out");
    // Writable means only that the attempt is over; SO_ERROR tells whether it succeeded or, say,
    // was refused.
    int soerr = 0;
    socklen_t len = sizeof soerr;
    ::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &soerr, &len);
    if (soerr) {
      errno = soerr;
      fail_errno("connect " + where);
    }
  }
  // Back to blocking mode, which plain reads and writes by the caller expect.
  int flags = ::fcntl(fd.get(), F_GETFL);
  ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK);
  return fd.release();
}

std::string read_all(int fd, milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  std::string out;
  char buf[65536];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    // One deadline covers the whole read, not each chunk. Once it has passed, poll still looks
    // without waiting, so the call fails only when nothing is ready.
    int ms = remaining_ms(deadline);
    int r = ::poll(&p, 1, ms);
    if (r < 0 && errno == EINTR) continue;
    if (r == 0) fail("read: timed out after " + std::to_string(out.size()) + " bytes: " + out);
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) fail_errno("read");
    // End of file is the only successful way out, so the peer must close or shut down its side.
    // The descriptor stays open and remains the caller's.
    if (n == 0) return out;
    out.append(buf, static_cast<size_t>(n));
  }
}

}  // namespace cluster
