// The priority class of the job's tasks: when the job asks for one
// (MP_PRIORITY) and the priority-class file allows it for the user, the
// first task's reported process id starts the priority adjuster, and every
// later one is fed to it as a 32-byte record.
//
// The adjuster is a program outside the system that runs as the daemon's
// user (root on a compute node), so it gets the job environment without
// the variables that change what the loader or the C library loads or
// reads, a fixed PATH, /dev/null on 0-2 and no descriptor of the daemon
// but its two pipe ends. The class is always checked against the file,
// also in the form "class:more", whose whole text the adjuster receives.
//
// Descriptors: the daemon keeps the write end of its pipe to the adjuster
// (non-blocking) and the read end of the adjuster's pipe back (never read,
// kept so the adjuster's writes do not fail). The daemon never waits for
// the adjuster: records that the pipe cannot take wait in a queue that the
// relay loop writes out when the pipe has room again. Only a queue of
// MAX_QUEUED records drops one (with a log line): nothing bounds how long
// an outside program may leave its input unread. Once the adjuster has
// closed its end the records are dropped.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "pm_common.h"
#include "pm_common_paths.h"
#include "pm_vaskd.h"

extern char** environ;

namespace {

constexpr int PRIORITY_LINE = 1023;
constexpr size_t RECORD = 32;
constexpr size_t MAX_QUEUED = 16384;
constexpr const char ADJUSTER_PATH[] = "/usr/bin:/bin";

int second_pripid = 0;
int ctl_pipe_par_chd_pri[2] = {-1, -1}; // daemon to adjuster
int ctl_pipe_chd_par_pri[2] = {-1, -1}; // adjuster to daemon
// The whole MP_PRIORITY of the first report: the environment's value is
// cut at a colon, and a later report (after a refused class) still passes
// the whole value on.
std::string priority_value;
bool priority_seen = false;

using Record = std::array<char, RECORD>;
std::deque<Record> queued;

const char* user_name() { return job.username != nullptr ? job.username : ""; }

// Names of the environment that the adjuster does not get: what the loader
// and the C library would load or read from a path the user chooses.
bool unsafe_name(const char* entry)
{
  static constexpr const char* prefixes[] = {"LD_", "MALLOC_"};
  static constexpr const char* names[] = {
      "GCONV_PATH", "GETCONF_DIR", "HOSTALIASES", "LOCALDOMAIN",      "LOCPATH", "NIS_PATH",
      "NLSPATH",    "PATH",        "RES_OPTIONS", "RESOLV_HOST_CONF", "TMPDIR",  "TZDIR"};
  for (const char* p : prefixes)
    if (strncmp(entry, p, strlen(p)) == 0)
      return true;
  const size_t n = strcspn(entry, "=");
  for (const char* name : names)
    if (strlen(name) == n && strncmp(entry, name, n) == 0)
      return true;
  return false;
}

void drop_pipe()
{
  if (ctl_pipe_par_chd_pri[1] >= 0)
    close(ctl_pipe_par_chd_pri[1]);
  ctl_pipe_par_chd_pri[1] = -1;
  if (!queued.empty())
    vaskd_log("priority adjuster: its input is closed; %zu records dropped\n", queued.size());
  queued.clear();
}

// One record into the pipe: true when written, false when it has no room.
bool write_record(const Record& r)
{
  for (;;) {
    // At most PIPE_BUF bytes: the pipe takes all of them or none.
    ssize_t n = write(ctl_pipe_par_chd_pri[1], r.data(), r.size());
    if (n == static_cast<ssize_t>(r.size()))
      return true;
    if (n < 0 && errno == EINTR)
      continue;
    if (n < 0 && errno == EAGAIN)
      return false;
    drop_pipe();
    return true;
  }
}

void feed(const char* payload, int length)
{
  if (ctl_pipe_par_chd_pri[1] < 0)
    return;
  Record r{};
  memcpy(r.data(), payload, std::min(RECORD, static_cast<size_t>(std::max(length, 0))));
  if (queued.empty() && write_record(r))
    return;
  if (queued.size() >= MAX_QUEUED) {
    vaskd_log("priority adjuster: %zu records wait for it; this one is dropped\n", queued.size());
    return;
  }
  queued.push_back(r);
}

// The user's line of the priority-class file for the class: true when one
// allows it.
bool class_allowed(FILE* f, const char* klass)
{
  char line[PRIORITY_LINE + 1];
  while (fgets(line, sizeof line, f) != nullptr) {
    if (line[0] == '#' || line[0] == '!' || line[0] == '\n')
      continue;
    char* user = line + strspn(line, " \t");
    char* end = user + strcspn(user, " \t\n");
    if (*end == '\0' || *end == '\n')
      continue;
    *end = '\0';
    char* field = end + 1;
    field += strspn(field, " \t");
    field[strcspn(field, " \t\n")] = '\0';
    if ((strcmp(user, user_name()) == 0 || strcmp(user, "*") == 0) && strcmp(field, klass) == 0) {
      vaskd_log("Found record for user %s class %s  \n", user, field);
      return true;
    }
  }
  return false;
}

[[noreturn]] void adjuster_child(int source, const std::string& klass, const std::string& pid_text)
{
  for (int s : {SIGINT, SIGQUIT, SIGTERM, SIGHUP, SIGXCPU, SIGUSR1, SIGCHLD, SIGPIPE, SIGVTALRM})
    signal(s, SIG_DFL);
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  close(ctl_pipe_par_chd_pri[1]);
  close(ctl_pipe_chd_par_pri[0]);
  const int in = ctl_pipe_par_chd_pri[0], out = ctl_pipe_chd_par_pri[1];
  pm_putenv("MP_PIPE_IN_PRI", std::to_string(in).c_str());
  pm_putenv("MP_PIPE_OUT_PRI", std::to_string(out).c_str());
  vaskd_log("invoking priority adjustment for class %s, pid %s\n", klass.c_str(), pid_text.c_str());

  // The launcher connection stays at hand (closed by the exec) for the
  // report of a failed exec; the adjuster itself must not write into it.
  const int launcher = fcntl(2, F_DUPFD_CLOEXEC, 3);
  const int null = open("/dev/null", O_RDWR | O_CLOEXEC);
  for (int fd = 0; fd <= 2; ++fd)
    if (null < 0 || dup2(null, fd) < 0)
      close(fd);
  if (close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) != 0)
    for (int fd = 3; fd < 65536; ++fd)
      fcntl(fd, F_SETFD, FD_CLOEXEC);
  fcntl(in, F_SETFD, 0);
  fcntl(out, F_SETFD, 0);

  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e)
    if (!unsafe_name(*e))
      env.emplace_back(*e);
  env.push_back(std::string("PATH=") + ADJUSTER_PATH);
  std::vector<char*> envp;
  for (std::string& e : env)
    envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string path = PM_NIVELOR_PROGRAM, user = user_name(), value = priority_value,
              pid = pid_text;
  char* argv[] = {path.data(), user.data(), value.data(), pid.data(), nullptr};
  const int rc = execve(PM_NIVELOR_PROGRAM, argv, envp.data());
  const int err = errno;
  if (launcher >= 0)
    dup2(launcher, 2);
  vaskdReportFrom(source, 2, 254, rc, err);
  vaskd_log("error on exec invocation: rc = %d, errno = %d\n", rc, err);
  _exit(0);
}

} // namespace

void vaskd_priority_adjust(int index, const char* payload, int length)
{
  if (second_pripid) {
    feed(payload, length);
    return;
  }
  const char* asked = getenv("MP_PRIORITY");
  if (asked == nullptr && !priority_seen)
    return;
  if (!priority_seen) {
    priority_value = asked;
    priority_seen = true;
  }
  const int source = task_info[index].taskid;
  vaskd_log("MP_PRIORITY specified, value is %s \n", priority_value.c_str());
  std::string klass = priority_value;
  if (size_t colon = klass.find(':'); colon != std::string::npos) {
    klass.resize(colon);
    pm_putenv("MP_PRIORITY", klass.c_str());
  }

  FILE* f = fopen(PM_PRIORITY_FILE, "re");
  if (f == nullptr) {
    vaskdReportFrom(source, 1, 260);
    return;
  }
  // The colon form is checked too: the class before the colon is what the
  // user asks for, and the file says whether the user may.
  const bool allowed = class_allowed(f, klass.c_str());
  fclose(f);
  if (!allowed) {
    vaskdReportFrom(source, 1, 261, user_name(), klass.c_str());
    return;
  }
  second_pripid = 1;
  vaskdReportFrom(source, 0, 257);
  const char* lib = getenv("MP_OZULIB");
  if (lib == nullptr || strcmp(lib, "us") != 0)
    vaskdReportFrom(source, 1, 258);

  if (pipe2(ctl_pipe_par_chd_pri, O_CLOEXEC) != 0 || pipe2(ctl_pipe_chd_par_pri, O_CLOEXEC) != 0) {
    vaskdReportFrom(source, 2, 642);
    vaskd_exit(1);
  }
  const std::string pid_text = std::to_string(task_info[index].msg_passing_pid);
  fflush(nullptr);
  const pid_t pid = fork();
  if (pid < 0)
    vaskd_exit(1);
  if (pid == 0)
    adjuster_child(source, klass, pid_text);
  prichild = pid;
  fcntl(ctl_pipe_chd_par_pri[0], F_SETFL, fcntl(ctl_pipe_chd_par_pri[0], F_GETFL) | O_NONBLOCK);
  fcntl(ctl_pipe_par_chd_pri[1], F_SETFL, fcntl(ctl_pipe_par_chd_pri[1], F_GETFL) | O_NONBLOCK);
  close(ctl_pipe_chd_par_pri[1]);
  close(ctl_pipe_par_chd_pri[0]);
  ctl_pipe_chd_par_pri[1] = ctl_pipe_par_chd_pri[0] = -1;
  vaskd_log("priority fork completed\n");
  vaskd_log("parent: my child's pid is %d\n", static_cast<int>(pid));
}

int vaskd_priority_pending_fd() { return queued.empty() ? -1 : ctl_pipe_par_chd_pri[1]; }

void vaskd_priority_flush()
{
  while (!queued.empty() && ctl_pipe_par_chd_pri[1] >= 0 && write_record(queued.front()))
    if (!queued.empty())
      queued.pop_front();
}
