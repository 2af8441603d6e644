// cluster_inetd: the test cluster's super-server.
//
//   cluster_inetd -p PORT [-u USER] ADDRESS... -- PROGRAM [ARGUMENT...]
//
// Listens on PORT of every ADDRESS (IPv4); for each connection forks a
// child that has the socket on descriptors 0, 1 and 2, takes USER's
// identity when -u is given, and executes PROGRAM with the arguments and
// this process's environment, as a real super-server does for a stream
// service without wait. Prints "ready" on stdout once every address
// listens; diagnostics go to stderr. SIGTERM, SIGINT or SIGHUP ends it;
// children it started go on running. Signals arrive through a signalfd, so
// the one loop does all the work.
#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

struct Identity {
  bool switch_user = false;
  uid_t uid = 0;
  gid_t gid = 0;
  std::vector<gid_t> groups;
};

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "cluster_inetd: %s: %s\n", what.c_str(), std::strerror(errno));
  std::exit(1);
}

[[noreturn]] void usage() {
  std::fprintf(stderr, "usage: cluster_inetd -p PORT [-u USER] ADDRESS... -- PROGRAM [ARG...]\n");
  std::exit(2);
}

Identity lookup(const char* user) {
  Identity id;
  passwd* pw = ::getpwnam(user);
  if (!pw) {
    std::fprintf(stderr, "cluster_inetd: unknown user %s\n", user);
    std::exit(1);
  }
  id.switch_user = true;
  id.uid = pw->pw_uid;
  id.gid = pw->pw_gid;
  int n = 64;
  id.groups.resize(static_cast<size_t>(n));
  if (::getgrouplist(user, id.gid, id.groups.data(), &n) < 0) {
    id.groups.resize(static_cast<size_t>(n));
    ::getgrouplist(user, id.gid, id.groups.data(), &n);
  }
  id.groups.resize(static_cast<size_t>(n));
  return id;
}

int listen_on(const std::string& addr, int port) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  if (::inet_pton(AF_INET, addr.c_str(), &sa.sin_addr) != 1) {
    std::fprintf(stderr, "cluster_inetd: bad address %s\n", addr.c_str());
    std::exit(2);
  }
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) die("socket");
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0)
    die("bind " + addr + ":" + std::to_string(port));
  if (::listen(fd, 128) != 0) die("listen");
  return fd;
}

std::string text_of(const sockaddr_in& sa) {
  char buf[INET_ADDRSTRLEN] = "?";
  ::inet_ntop(AF_INET, &sa.sin_addr, buf, sizeof buf);
  return std::string(buf) + ":" + std::to_string(ntohs(sa.sin_port));
}

[[noreturn]] void exec_service(int conn, const Identity& id, char** program, const sigset_t& old) {
  ::sigprocmask(SIG_SETMASK, &old, nullptr);
  if (::dup2(conn, 0) < 0 || ::dup2(conn, 1) < 0 || ::dup2(conn, 2) < 0) _exit(127);
  ::close_range(3, ~0U, 0);
  if (id.switch_user &&
      (::setgroups(id.groups.size(), id.groups.data()) != 0 || ::setgid(id.gid) != 0 ||
       ::setuid(id.uid) != 0)) {
    std::fprintf(stderr, "cluster_inetd: cannot switch user: %s\n", std::strerror(errno));
    _exit(127);
  }
  ::execv(program[0], program);
  std::fprintf(stderr, "cluster_inetd: cannot execute %s: %s\n", program[0], std::strerror(errno));
  _exit(127);
}

}  // namespace

int main(int argc, char** argv) {
  int port = -1;
  Identity id;
  std::vector<std::string> addrs;
  int i = 1;
  for (; i < argc && std::strcmp(argv[i], "--") != 0; ++i) {
    if (std::strcmp(argv[i], "-p") == 0 && i + 1 < argc)
      port = std::atoi(argv[++i]);
    else if (std::strcmp(argv[i], "-u") == 0 && i + 1 < argc)
      id = lookup(argv[++i]);
    else if (argv[i][0] == '-')
      usage();
    else
      addrs.push_back(argv[i]);
  }
  if (port <= 0 || port > 65535 || addrs.empty() || i + 1 >= argc) usage();
  char** program = argv + i + 1;

  sigset_t handled, old;
  sigemptyset(&handled);
  for (int sig : {SIGCHLD, SIGTERM, SIGINT, SIGHUP}) sigaddset(&handled, sig);
  ::sigprocmask(SIG_BLOCK, &handled, &old);
  int sigfd = ::signalfd(-1, &handled, SFD_CLOEXEC | SFD_NONBLOCK);
  if (sigfd < 0) die("signalfd");

  std::vector<pollfd> fds;
  fds.push_back({sigfd, POLLIN, 0});
  for (const auto& a : addrs) fds.push_back({listen_on(a, port), POLLIN, 0});
  std::printf("ready\n");
  std::fflush(stdout);

  for (;;) {
    if (::poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      die("poll");
    }
    if (fds[0].revents) {
      signalfd_siginfo si;
      while (::read(sigfd, &si, sizeof si) == sizeof si) {
        if (si.ssi_signo != SIGCHLD) return 0;
      }
      int status;
      pid_t pid;
      while ((pid = ::waitpid(-1, &status, WNOHANG)) > 0)
        std::fprintf(stderr, "cluster_inetd: %d ended with status 0x%x\n", pid, status);
    }
    for (size_t k = 1; k < fds.size(); ++k) {
      if (!fds[k].revents) continue;
      sockaddr_in peer{};
      socklen_t len = sizeof peer;
      int conn = ::accept4(fds[k].fd, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC);
      if (conn < 0) continue;  // EAGAIN, or a connection reset before it was taken
      sockaddr_in local{};
      len = sizeof local;
      ::getsockname(conn, reinterpret_cast<sockaddr*>(&local), &len);
      // Logged before the fork, so the line is there once the program runs.
      std::fprintf(stderr, "cluster_inetd: %s -> %s: starting %s\n", text_of(peer).c_str(),
                   text_of(local).c_str(), program[0]);
      pid_t pid = ::fork();
      if (pid == 0) exec_service(conn, id, program, old);
      if (pid < 0) std::fprintf(stderr, "cluster_inetd: fork: %s\n", std::strerror(errno));
      ::close(conn);
    }
  }
}
