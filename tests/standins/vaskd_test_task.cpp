// vaskd_test_task: a task program for tests of the daemon, standing in for
// the tasks' message-passing library (outside this system). It speaks SSM
// on the control descriptors the task interface names (MP_PIPE_OUT to the
// daemon, MP_PIPE_IN from it) and runs a script given as its arguments,
// one step per argument, fields separated by single blanks:
//
//   report                  what the task was given: ids, process group,
//                           identity, directory, signal mask, limits, open
//                           descriptors, MP_ environment ("end" last)
//   out TEXT | err TEXT     TEXT to standard output / standard error
//   bytes N | errbytes N    N bytes of the pattern (below) to standard
//                           output / standard error
//   send TYPE DEST [TEXT]   one SSM message (source MP_CHILD) on MP_PIPE_OUT
//   sendbig TYPE DEST N     one message with N pattern bytes, in one write
//   sendslow TYPE DEST TEXT the header, a pause, then the payload
//   raw TEXT                TEXT as it is on MP_PIPE_OUT (not a message)
//   recv [N]                N (1) messages from MP_PIPE_IN, each printed as
//                           "recv TYPE SOURCE DEST HEX" ("recv eof" at the end)
//   sum                     reads standard input to its end: "sum N HASH"
//   slowsum CHUNK MS        the same, CHUNK bytes at a time, MS ms apart
//   line                    one line of standard input: "line TEXT"
//   cat                     standard input to standard output
//   catch SIG...            prints "signal N" for each of these signals
//                           whenever one comes, and counts it
//   pause                   waits for one caught signal not yet waited for:
//                           one caught since the catch (or the last pause)
//                           ends it at once
//   sleep MS | exit N | kill SIG | stopself
//   childpid self|parent|grandchild|N
//                           SSM_CHILD_PID with that process id
//   childpids N             N SSM_CHILD_PID messages with its own id
//   limits                  "limit RESOURCE SOFT HARD" for the resource
//                           limits a root daemon adjusts (-1: infinite)
//   grandchild              starts a child in this task's process group
//                           that only sleeps (ended with the task's group)
//   waitchild               waits for it: "grandchild signal N" or
//                           "grandchild exit N"
//   closeall                closes standard input, output, error and
//                           MP_PIPE_OUT (the task keeps running)
//   touch PATH | waitfile PATH   (%t in PATH: the task's id)
//
// TEXT takes the escapes \n, \t, \0, \s (blank), \\ and \xHH. The pattern
// byte i is (i * 131 + i / 251) mod 256. HASH is FNV-1a 64 in hex.
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "pm_b2b.h"
#include "probe_format.h"

extern char** environ;

namespace {

int pipe_in = -1, pipe_out = -1, my_id = -1;
pid_t grandchild_pid = -1;
// Signals caught so far, and those a pause has consumed; the signals that
// catch set up.
volatile sig_atomic_t caught = 0;
sig_atomic_t consumed = 0;
sigset_t catching;

void put(int fd, const std::string& s)
{
  size_t done = 0;
  while (done < s.size()) {
    ssize_t n = write(fd, s.data() + done, s.size() - done);
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0)
      _exit(3);
    done += static_cast<size_t>(n);
  }
}

std::string unescape(const std::string& t)
{
  std::string out;
  for (size_t i = 0; i < t.size(); ++i) {
    if (t[i] != '\\' || i + 1 == t.size()) {
      out += t[i];
      continue;
    }
    char c = t[++i];
    switch (c) {
    case 'n': out += '\n'; break;
    case 't': out += '\t'; break;
    case '0': out += '\0'; break;
    case 's': out += ' '; break;
    case 'x':
      out += static_cast<char>(strtol(t.substr(i + 1, 2).c_str(), nullptr, 16));
      i += 2;
      break;
    default: out += c; break;
    }
  }
  return out;
}

std::string pattern(size_t n)
{
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i)
    s[i] = static_cast<char>((i * 131 + i / 251) & 0xff);
  return s;
}

struct Fnv {
  uint64_t h = 1469598103934665603ULL;
  uint64_t n = 0;
  void add(const char* p, size_t len)
  {
    for (size_t i = 0; i < len; ++i) {
      h ^= static_cast<unsigned char>(p[i]);
      h *= 1099511628211ULL;
    }
    n += len;
  }
  std::string line() const
  {
    char b[64];
    snprintf(b, sizeof b, "sum %llu %016llx\n", static_cast<unsigned long long>(n),
             static_cast<unsigned long long>(h));
    return b;
  }
};

std::vector<std::string> fields(const std::string& step)
{
  std::vector<std::string> f;
  size_t start = 0;
  for (;;) {
    size_t sp = step.find(' ', start);
    f.push_back(step.substr(start, sp == std::string::npos ? std::string::npos : sp - start));
    if (sp == std::string::npos)
      return f;
    start = sp + 1;
  }
}

// The rest of the step after its first n fields.
std::string rest(const std::string& step, int n)
{
  size_t pos = 0;
  for (int i = 0; i < n && pos != std::string::npos; ++i) {
    pos = step.find(' ', pos);
    if (pos != std::string::npos)
      ++pos;
  }
  return pos == std::string::npos ? std::string() : step.substr(pos);
}

std::string status_field(const char* name)
{
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(name, 0) == 0)
      return line.substr(strlen(name) + 1 + line.substr(strlen(name) + 1).find_first_not_of(" \t"));
  return "?";
}

void report()
{
  std::ostringstream r;
  r << "pid " << getpid() << "\n";
  r << "pgid " << getpgid(0) << "\n";
  r << "ppid " << getppid() << "\n";
  r << "uid " << getuid() << " gid " << getgid() << "\n";
  char cwd[4096];
  r << "cwd " << (getcwd(cwd, sizeof cwd) != nullptr ? cwd : "?") << "\n";
  r << "sigblk " << status_field("SigBlk:") << "\n";
  r << "sigign " << status_field("SigIgn:") << "\n";
  rlimit rl;
  getrlimit(RLIMIT_NOFILE, &rl);
  r << "nofile " << static_cast<long long>(rl.rlim_cur) << " " << static_cast<long long>(rl.rlim_max)
    << "\n";
  errno = 0;
  r << "nice " << getpriority(PRIO_PROCESS, 0) << "\n";
  std::vector<int> fds;
  if (DIR* d = opendir("/proc/self/fd")) {
    int self = dirfd(d);
    while (dirent* e = readdir(d)) {
      if (e->d_name[0] == '.')
        continue;
      int fd = atoi(e->d_name);
      if (fd != self)
        fds.push_back(fd);
    }
    closedir(d);
  }
  std::sort(fds.begin(), fds.end());
  for (int fd : fds) {
    char target[256] = {};
    std::string link = "/proc/self/fd/" + std::to_string(fd);
    ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
    r << "fd " << fd << " " << (n > 0 ? std::string(target, static_cast<size_t>(n)) : "?") << "\n";
  }
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e)
    if (strncmp(*e, "MP_", 3) == 0 || strncmp(*e, "TASKENV_", 8) == 0)
      env.push_back(*e);
  std::sort(env.begin(), env.end());
  for (const std::string& e : env)
    r << "env " << e << "\n";
  r << "end\n";
  put(1, r.str());
}

void send(int type, int dest, const std::string& payload)
{
  if (pm_SSM_write(pipe_out, payload.data(), static_cast<int>(payload.size()), type, my_id, dest) != 0)
    _exit(4);
}

void recv_one()
{
  char* payload = nullptr;
  int length = 0, type = 0, source = 0, dest = 0;
  if (pm_SSM_read(pipe_in, &payload, &length, &type, &source, &dest) != 0) {
    put(1, "recv eof\n");
    return;
  }
  std::string p(payload != nullptr ? payload : "", static_cast<size_t>(length));
  free(payload);
  put(1, "recv " + std::to_string(type) + " " + std::to_string(source) + " " + std::to_string(dest) +
             " " + probe::hex(p) + "\n");
}

void sleep_ms(long ms)
{
  timespec t{ms / 1000, (ms % 1000) * 1000000L};
  while (nanosleep(&t, &t) != 0 && errno == EINTR) {
  }
}

void read_sum(size_t chunk, long pause_ms)
{
  Fnv f;
  std::vector<char> buf(chunk);
  for (;;) {
    ssize_t n = read(0, buf.data(), buf.size());
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0)
      break;
    f.add(buf.data(), static_cast<size_t>(n));
    if (pause_ms > 0)
      sleep_ms(pause_ms);
  }
  put(1, f.line());
}

std::string with_id(std::string path)
{
  size_t at = path.find("%t");
  if (at != std::string::npos)
    path.replace(at, 2, std::to_string(my_id));
  return path;
}

void on_signal(int sig)
{
  caught = caught + 1;
  char b[32];
  int n = snprintf(b, sizeof b, "signal %d\n", sig);
  if (write(1, b, static_cast<size_t>(n)) < 0) {
  }
}

void run(const std::string& step)
{
  std::vector<std::string> f = fields(step);
  const std::string& verb = f[0];
  auto num = [&](size_t i) { return i < f.size() ? atol(f[i].c_str()) : 0L; };
  if (verb == "report") {
    report();
  } else if (verb == "out" || verb == "err") {
    put(verb == "out" ? 1 : 2, unescape(rest(step, 1)));
  } else if (verb == "bytes" || verb == "errbytes") {
    put(verb == "bytes" ? 1 : 2, pattern(static_cast<size_t>(num(1))));
  } else if (verb == "send") {
    send(static_cast<int>(num(1)), static_cast<int>(num(2)), unescape(rest(step, 3)));
  } else if (verb == "sendbig") {
    send(static_cast<int>(num(1)), static_cast<int>(num(2)), pattern(static_cast<size_t>(num(3))));
  } else if (verb == "sendslow") {
    std::string p = unescape(rest(step, 3));
    unsigned char head[SSM_HEADER_SIZE];
    pm_SSM_header(head, static_cast<int>(p.size()), static_cast<int>(num(1)), my_id,
                  static_cast<int>(num(2)));
    put(pipe_out, std::string(reinterpret_cast<char*>(head), SSM_HEADER_SIZE));
    sleep_ms(300);
    put(pipe_out, p);
  } else if (verb == "raw") {
    put(pipe_out, unescape(rest(step, 1)));
  } else if (verb == "recv") {
    for (long i = 0, n = f.size() > 1 ? num(1) : 1; i < n; ++i)
      recv_one();
  } else if (verb == "sum") {
    read_sum(65536, 0);
  } else if (verb == "slowsum") {
    read_sum(static_cast<size_t>(num(1)), num(2));
  } else if (verb == "line") {
    std::string line;
    char c;
    while (read(0, &c, 1) == 1 && c != '\n')
      line += c;
    put(1, "line " + line + "\n");
  } else if (verb == "cat") {
    char buf[65536];
    ssize_t n;
    while ((n = read(0, buf, sizeof buf)) > 0)
      put(1, std::string(buf, static_cast<size_t>(n)));
  } else if (verb == "catch") {
    for (size_t i = 1; i < f.size(); ++i) {
      struct sigaction sa;
      memset(&sa, 0, sizeof sa);
      sa.sa_handler = on_signal;
      sigaction(static_cast<int>(num(i)), &sa, nullptr);
      sigaddset(&catching, static_cast<int>(num(i)));
    }
  } else if (verb == "pause") {
    // The count is looked at with the caught signals blocked, and
    // sigsuspend unblocks them only while it waits: one that comes between
    // the look and the wait still ends the wait.
    sigset_t old;
    sigprocmask(SIG_BLOCK, &catching, &old);
    while (caught == consumed)
      sigsuspend(&old);
    ++consumed;
    sigprocmask(SIG_SETMASK, &old, nullptr);
  } else if (verb == "sleep") {
    sleep_ms(num(1));
  } else if (verb == "exit") {
    _exit(static_cast<int>(num(1)));
  } else if (verb == "kill") {
    signal(static_cast<int>(num(1)), SIG_DFL);
    raise(static_cast<int>(num(1)));
  } else if (verb == "stopself") {
    raise(SIGSTOP);
  } else if (verb == "grandchild") {
    grandchild_pid = fork();
    if (grandchild_pid == 0) {
      for (int sig = 1; sig < NSIG; ++sig)
        signal(sig, SIG_DFL);
      for (int fd = 0; fd < 1024; ++fd)
        close(fd);
      for (;;)
        pause();
    }
  } else if (verb == "waitchild") {
    int st = 0;
    while (waitpid(grandchild_pid, &st, 0) < 0 && errno == EINTR) {
    }
    put(1, WIFSIGNALED(st) ? "grandchild signal " + std::to_string(WTERMSIG(st)) + "\n"
                           : "grandchild exit " + std::to_string(WEXITSTATUS(st)) + "\n");
  } else if (verb == "childpid") {
    std::string which = f.size() > 1 ? f[1] : "self";
    long pid = which == "self"         ? getpid()
               : which == "parent"     ? getppid()
               : which == "grandchild" ? grandchild_pid
                                       : num(1);
    send(26, -2, std::to_string(pid));
  } else if (verb == "childpids") {
    for (long i = num(1); i > 0; --i)
      send(26, -2, std::to_string(getpid()));
  } else if (verb == "limits") {
    static constexpr std::pair<int, const char*> limits[] = {
        {RLIMIT_CPU, "cpu"},   {RLIMIT_FSIZE, "fsize"},     {RLIMIT_DATA, "data"},
        {RLIMIT_STACK, "stack"}, {RLIMIT_CORE, "core"},     {RLIMIT_RSS, "rss"},
        {RLIMIT_AS, "as"},     {RLIMIT_LOCKS, "locks"},     {RLIMIT_MEMLOCK, "memlock"},
        {RLIMIT_NOFILE, "nofile"}, {RLIMIT_NPROC, "nproc"}};
    std::ostringstream r;
    for (const auto& [resource, name] : limits) {
      rlimit rl;
      getrlimit(resource, &rl);
      r << "limit " << name << " " << static_cast<long long>(rl.rlim_cur) << " "
        << static_cast<long long>(rl.rlim_max) << "\n";
    }
    put(1, r.str());
  } else if (verb == "closeall") {
    for (int fd : {0, 1, 2, pipe_out})
      close(fd);
    for (const char* name : {"MP_STDIN_DESC", "MP_STDOUT_DESC", "MP_STDERR_DESC"})
      if (const char* v = getenv(name))
        close(atoi(v));
  } else if (verb == "touch") {
    std::ofstream(with_id(f[1])) << "x";
  } else if (verb == "waitfile") {
    struct stat st;
    for (int i = 0; i < 3000 && stat(with_id(f[1]).c_str(), &st) != 0; ++i)
      sleep_ms(10);
  } else {
    put(2, "vaskd_test_task: unknown step " + step + "\n");
    _exit(2);
  }
}

} // namespace

int main(int argc, char** argv)
{
  const char* in = getenv("MP_PIPE_IN");
  const char* out = getenv("MP_PIPE_OUT");
  const char* child = getenv("MP_CHILD");
  pipe_in = in != nullptr ? atoi(in) : -1;
  pipe_out = out != nullptr ? atoi(out) : -1;
  my_id = child != nullptr ? atoi(child) : -1;
  sigemptyset(&catching);
  for (int i = 1; i < argc; ++i)
    run(argv[i]);
  return 0;
}
