// The scheduler stand-in's entries that start daemon programs.
//
// qb_spawn_connect (a machine object) and qb_spawn_task (an instance
// object) start exactly the program they are given, logged, on the node of
// the object's instance: a loopback TCP connection, listened for on that
// node's own address (127.0.0.2 for node2) and made from 127.0.0.1, so a
// daemon sees its node and a peer on the home node. The launcher gets its
// end; a detached process on the other end (the launcher never reaps it,
// as it would not a daemon the scheduler starts on another node) runs the
// program with the socket as descriptors 0, 1 and 2.
//
// The start handshake: qb_spawn_write sends the request "QBSW",
// qb_spawn_read takes the answer "QBSR" (1 once whole, 0 before, -1 when
// the connection ends first). The process on the other end waits for the
// launcher's first bytes; when they are the request it answers before it
// runs the program, otherwise it runs the program with the bytes unread.
// Either way the program's first byte is the launcher's first message.
//
// Besides the fixture's "result" lines (counted over all nodes), spawn
// lines script one node, HOST being the instance's host name:
//   spawn connect HOST#K CODE  the K-th qb_spawn_connect for HOST returns
//   spawn task HOST#K CODE     CODE (the same for qb_spawn_task) and
//                              starts nothing
//   spawn write HOST#K CODE    on the connection of the K-th program started
//   spawn read HOST#K CODE     on HOST, qb_spawn_write returns CODE without
//                              writing; qb_spawn_read returns CODE in place
//                              of 1 once the answer is whole
//   spawn silent HOST#K        the process of the K-th program started on
//                              HOST never answers the handshake: it waits
//                              for the end of the connection
// Log lines: "qb_spawn_connect VERSION HOST PROGRAM -> rc",
// "qb_spawn_task HOST PROGRAM FLAGS -> rc", "qb_spawn_write VERSION HOST
// -> rc", "qb_spawn_read VERSION HOST -> rc" (qb_spawn_read only when it
// returns other than 0).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>

#include <cerrno>

#include "qb_standin.h"

using namespace qb_standin;

namespace {

constexpr char REQUEST[] = "QBSW";
constexpr char ANSWER[] = "QBSR";
constexpr size_t HANDSHAKE_BYTES = 4;

// The spawn lines of the fixture, by "what HOST#K".
const std::map<std::string, std::string>& spawn_script()
{
  static const std::map<std::string, std::string> script = [] {
    std::map<std::string, std::string> m;
    const char* path = getenv("QB_STANDIN");
    if (path == nullptr)
      return m;
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
      std::istringstream words(line);
      std::string w, what, key, value;
      if (words >> w >> what >> key && w == "spawn") {
        words >> value;
        m[what + " " + key] = value;
      }
    }
    return m;
  }();
  return script;
}

// The scripted value of this call for host, if any.
bool spawn_scripted(const std::string& what, const std::string& host, int call, std::string* value)
{
  auto it = spawn_script().find(what + " " + host + "#" + std::to_string(call));
  if (it == spawn_script().end())
    return false;
  *value = it->second;
  return true;
}

// Calls per host.
int next_call(const std::string& what, const std::string& host)
{
  static std::map<std::string, int> calls;
  return ++calls[what + " " + host];
}

// A connection the launcher got: its host, the program's number on that
// host (from 1), and the answer read so far.
struct Spawned {
  std::string host;
  int nth = 0;
  std::string answer;
};
std::map<int, Spawned>& spawned()
{
  static std::map<int, Spawned> m;
  return m;
}

const InstanceDesc* instance_desc(void* obj)
{
  const Object* o = as_object(obj);
  if (o == nullptr)
    return nullptr;
  const Fixture& f = fixture();
  if (o->node < 0 || static_cast<size_t>(o->node) >= f.nodes.size())
    return nullptr;
  const NodeDesc& n = f.nodes[static_cast<size_t>(o->node)];
  if (o->task < 0 || static_cast<size_t>(o->task) >= n.tasks.size())
    return nullptr;
  const TaskDesc& t = n.tasks[static_cast<size_t>(o->task)];
  if (o->instance < 0 || static_cast<size_t>(o->instance) >= t.instances.size())
    return nullptr;
  return &t.instances[static_cast<size_t>(o->instance)];
}

// In the started process: the launcher's first bytes, answered when they
// are the handshake's request. Ends the process when the connection ends
// first (or, for a silent one, at all).
void take_handshake(int s, bool silent)
{
  char b[HANDSHAKE_BYTES];
  for (;;) {
    const ssize_t n = recv(s, b, sizeof b, MSG_PEEK);
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0)
      _exit(0);
    if (static_cast<size_t>(n) == sizeof b)
      break;
    usleep(10000); // a part of the first bytes: the rest is on its way
  }
  if (memcmp(b, REQUEST, sizeof b) != 0)
    return;
  if (recv(s, b, sizeof b, MSG_WAITALL) != static_cast<ssize_t>(sizeof b))
    _exit(0);
  if (silent) {
    while (read(s, b, sizeof b) > 0) {
    }
    _exit(0);
  }
  if (send(s, ANSWER, HANDSHAKE_BYTES, MSG_NOSIGNAL) != static_cast<ssize_t>(HANDSHAKE_BYTES))
    _exit(0);
}

// In the started process, never returns: the program on the socket.
[[noreturn]] void run_program(int s, const char* program, bool silent)
{
  // A fresh process as a scheduler's starter would make it: default signal
  // actions, nothing blocked, no descriptor of the launcher's.
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  for (int sig = 1; sig < NSIG; ++sig)
    signal(sig, SIG_DFL);
  if (s != 3) {
    dup2(s, 3);
    close(s);
  }
  close_range(4, ~0U, 0);
  take_handshake(3, silent);
  for (int fd = 0; fd <= 2; ++fd)
    dup2(3, fd);
  close(3);
  char* argv[] = {const_cast<char*>(program), nullptr};
  execv(program, argv);
  _exit(127);
}

// The launcher's end of a new connection to program started on addr, or -1.
int start_program(const std::string& host, const std::string& addr, const char* program)
{
  const int lsn = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in node{};
  node.sin_family = AF_INET;
  node.sin_addr.s_addr = inet_addr(addr.c_str());
  socklen_t len = sizeof node;
  if (lsn < 0 || bind(lsn, reinterpret_cast<sockaddr*>(&node), sizeof node) != 0 ||
      listen(lsn, 1) != 0 || getsockname(lsn, reinterpret_cast<sockaddr*>(&node), &len) != 0) {
    if (lsn >= 0)
      close(lsn);
    return -1;
  }
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in home{};
  home.sin_family = AF_INET;
  home.sin_addr.s_addr = inet_addr("127.0.0.1");
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&home), sizeof home) != 0 ||
      connect(fd, reinterpret_cast<sockaddr*>(&node), sizeof node) != 0) {
    close(lsn);
    if (fd >= 0)
      close(fd);
    return -1;
  }
  const int s = accept4(lsn, nullptr, nullptr, SOCK_CLOEXEC);
  close(lsn);
  if (s < 0) {
    close(fd);
    return -1;
  }
  const int nth = next_call("started", host);
  std::string ignored;
  const bool silent = spawn_scripted("silent", host, nth, &ignored);
  const pid_t child = fork();
  if (child == 0) {
    if (fork() == 0) {
      close(fd);
      run_program(s, program, silent);
    }
    _exit(0);
  }
  close(s);
  if (child < 0) {
    close(fd);
    return -1;
  }
  while (waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
  }
  spawned()[fd] = Spawned{host, nth, ""};
  return fd;
}

// A spawn call on the node of obj: its scripted result, or the new socket.
int spawn(const char* what, void* obj, const char* program, std::string* host)
{
  const InstanceDesc* d = instance_desc(obj);
  *host = d != nullptr ? d->host : "?";
  int rc = 0;
  const std::string entry = std::string("qb_spawn_") + what;
  if (scripted(entry.c_str(), &rc))
    return rc;
  std::string v;
  if (spawn_scripted(what, *host, next_call(what, *host), &v))
    return atoi(v.c_str());
  if (d == nullptr || program == nullptr)
    return -1;
  return start_program(*host, d->addr, program);
}

// The scripted result of a handshake call on fd, if any.
bool handshake_scripted(const char* what, int fd, int* rc)
{
  const std::string entry = std::string("qb_spawn_") + what;
  if (scripted(entry.c_str(), rc))
    return true;
  auto it = spawned().find(fd);
  std::string v;
  if (it == spawned().end() || !spawn_scripted(what, it->second.host, it->second.nth, &v))
    return false;
  *rc = atoi(v.c_str());
  return true;
}

const char* host_of(int fd)
{
  auto it = spawned().find(fd);
  return it != spawned().end() ? it->second.host.c_str() : "?";
}

} // namespace

extern "C" {

int qb_spawn() { return -1; }

int qb_spawn_connect(int version, void* /*mgmt*/, void* /*step*/, void* machine,
                     const char* program, void** err)
{
  if (err != nullptr)
    *err = nullptr;
  std::string host;
  const int rc = version == QB_INTERFACE_VERSION ? spawn("connect", machine, program, &host) : -1;
  log_call("qb_spawn_connect", rc, "%d %s %s", version, host.c_str(), program);
  return rc;
}

int qb_spawn_task(void* /*mgmt*/, void* /*step*/, const char* program, void* instance, int flags)
{
  std::string host;
  const int rc = spawn("task", instance, program, &host);
  log_call("qb_spawn_task", rc, "%s %s %d", host.c_str(), program, flags);
  return rc;
}

int qb_spawn_write(int version, int fd, void* /*mgmt*/, void** err)
{
  if (err != nullptr)
    *err = nullptr;
  int rc = 0;
  if (!handshake_scripted("write", fd, &rc))
    rc = version == QB_INTERFACE_VERSION &&
                 send(fd, REQUEST, HANDSHAKE_BYTES, MSG_NOSIGNAL) ==
                     static_cast<ssize_t>(HANDSHAKE_BYTES)
             ? 0
             : -1;
  log_call("qb_spawn_write", rc, "%d %s", version, host_of(fd));
  return rc;
}

int qb_spawn_read(int version, int fd, void* /*mgmt*/, void** err)
{
  if (err != nullptr)
    *err = nullptr;
  auto it = spawned().find(fd);
  int rc = -1;
  if (version == QB_INTERFACE_VERSION && it != spawned().end()) {
    std::string& got = it->second.answer;
    char b[HANDSHAKE_BYTES];
    const ssize_t n = recv(fd, b, HANDSHAKE_BYTES - got.size(), MSG_DONTWAIT);
    if (n > 0)
      got.append(b, static_cast<size_t>(n));
    if (got.size() == HANDSHAKE_BYTES)
      rc = got == ANSWER ? 1 : -1;
    else if (n > 0 || (n < 0 && (errno == EAGAIN || errno == EINTR)))
      rc = 0; // not all of it yet
    if (rc == 1)
      handshake_scripted("read", fd, &rc);
  }
  if (rc != 0)
    log_call("qb_spawn_read", rc, "%d %s", version, host_of(fd));
  return rc;
}

} // extern "C"
