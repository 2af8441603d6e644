// Task ends, the daemon's signals and its heartbeat.
//
// Handlers only take note: the child-exit handler sets a flag, the
// terminating-signal handler records the signal, the broken-pipe handler
// counts. The main flow does the work at the points each signal is let
// through: the reaper (pm_vaskdhandler) at the start of a relay pass, the
// terminating-signal work (vaskd_serve_term_signal) wherever the daemon
// waits, so that neither ever runs in the middle of a message. For that
// the termination signals stay blocked in the main flow and every wait
// (vaskd_wait) lets them through atomically; the child-exit signal is
// blocked from the first fork on.
//
// A task may report the process the daemon is to signal (SSM_CHILD_PID);
// the daemon runs as root, so such a process is signalled only while it
// belongs to the task's own process group, and the task's group otherwise.
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "pm_b2b.h"
#include "pm_common.h"
#include "pm_vaskd.h"

volatile sig_atomic_t term_signal_pending = 0;
volatile sig_atomic_t child_exit_pending = 0;
volatile sig_atomic_t pipe_signal_pending = 0;
int prichild = -1;
vaskd_heartbeat heartbeat;

namespace {

// In the order set_termsig installs them.
constexpr int TERM_SIGNALS[] = {SIGINT, SIGQUIT, SIGTERM, SIGHUP, SIGXCPU, SIGUSR1};
sigset_t term_set;
bool term_set_made = false;

void put_i32(char* out, long long v)
{
  const int32_t x = static_cast<int32_t>(v);
  memcpy(out, &x, 4);
}

// The 72-byte usage record of every reaped child, in 32-bit fields.
void send_usage(const vaskd_task& t)
{
  rusage ru;
  if (getrusage(RUSAGE_CHILDREN, &ru) != 0) {
    char text[256];
    snprintf(text, sizeof text, "vaskdhandler: getrusage64() error, error was %s\n",
             strerror(errno));
    pm_SSM_write(2, text, static_cast<int>(strlen(text)) + 1, SSM_ERROR, t.taskid, SSM_HOME);
    return;
  }
  char rec[SSM_ACCT_SIZE];
  const long long fields[18] = {ru.ru_utime.tv_sec, ru.ru_utime.tv_usec, ru.ru_stime.tv_sec,
                                ru.ru_stime.tv_usec, ru.ru_maxrss,         ru.ru_ixrss,
                                ru.ru_idrss,         ru.ru_isrss,          ru.ru_minflt,
                                ru.ru_majflt,        ru.ru_nswap,          ru.ru_inblock,
                                ru.ru_oublock,       ru.ru_msgsnd,         ru.ru_msgrcv,
                                ru.ru_nsignals,      ru.ru_nvcsw,          ru.ru_nivcsw};
  for (int i = 0; i < 18; ++i)
    put_i32(rec + 4 * i, fields[i]);
  pm_SSM_write(1, rec, SSM_ACCT_SIZE, SSM_ACCT, t.taskid, SSM_HOME);
}

vaskd_task* task_of_pid(pid_t pid)
{
  for (int i = 0; i < num_tasks; ++i)
    if (task_info[i].forked_pid == pid)
      return &task_info[i];
  return nullptr;
}

void record_pending(int sig) { term_signal_pending = sig; }

void install(int sig, void (*action)(int), int flags)
{
  struct sigaction sa;
  memset(&sa, 0, sizeof sa);
  sa.sa_handler = action;
  sa.sa_flags = flags;
  sigemptyset(&sa.sa_mask);
  if (sigaction(sig, &sa, nullptr) != 0) {
    sigact_err();
    vaskd_exit(1);
  }
}

void on_child_exit(int) { child_exit_pending = 1; }

} // namespace

int vaskd_exit_code(int status)
{
  if (WIFSIGNALED(status))
    return -WTERMSIG(status);
  int s = WEXITSTATUS(status);
  return s <= 128 ? s : 128 - s;
}

void pm_vaskdhandler(int sig)
{
  int status = 0;
  pid_t pid = waitpid(-1, &status, WNOHANG);
  if (vaskd_task* t = pid > 0 ? task_of_pid(pid) : nullptr)
    vaskd_log("in vaskd signal handler for task %d, signal %d\n", t->taskid, sig);
  else
    vaskd_log("in vaskd signal handler, wait returned %d... \n", static_cast<int>(pid));
  while (pid > 0) {
    if (vaskd_task* t = task_of_pid(pid)) {
      vaskd_log("%d: wait status is %08x \n", t->taskid, static_cast<unsigned>(status));
      vaskd_log("Exiting child for task %d, PID: %d\n", t->taskid, static_cast<int>(pid));
      t->err_data = vaskd_exit_code(status);
      send_usage(*t);
      vaskd_log("err_data for task %d is %d\n", t->taskid, t->err_data);
      t->msg_passing_pid = -1;
      t->exited = 1;
    } else if (pid == prichild) {
      vaskd_log("exit status from priority daemon is %i\n",
                WIFEXITED(status) ? WEXITSTATUS(status) : status);
    }
    pid = waitpid(-1, &status, WNOHANG);
  }
}

const sigset_t& vaskd_term_set()
{
  if (!term_set_made) {
    sigemptyset(&term_set);
    for (int s : TERM_SIGNALS)
      sigaddset(&term_set, s);
    term_set_made = true;
  }
  return term_set;
}

void set_termsig(void (*action)(int), int flags)
{
  for (int s : TERM_SIGNALS)
    install(s, action, flags);
}

void pm_termhandler(int sig) { record_pending(sig); }

void pm_just_catch_hndlr(int sig) { pipe_signal_pending = sig; }

void vaskd_install_handlers()
{
  // Blocked before any handler can run: from here on only a wait lets
  // them through.
  sigprocmask(SIG_BLOCK, &vaskd_term_set(), nullptr);
  install(SIGCHLD, on_child_exit, SA_RESTART | SA_NOCLDSTOP);
  set_termsig(pm_termhandler, SA_RESTART);
  // Caught rather than ignored: the tasks start with the default action.
  install(SIGPIPE, pm_just_catch_hndlr, SA_RESTART);

  const char* t = getenv("MP_S_STDIN_TIMEOUT");
  stdin_timeout = t != nullptr ? atoi(t) : 0;
  if (stdin_timeout <= 0)
    stdin_timeout = 2;

  // A job with many tasks needs many descriptors; the tasks get the limit
  // the daemon was started with.
  rlimit rl;
  if (getrlimit(RLIMIT_NOFILE, &rl) == 0) {
    vaskd_nofile_soft = rl.rlim_cur;
    if (rl.rlim_cur < rl.rlim_max) {
      rl.rlim_cur = rl.rlim_max;
      setrlimit(RLIMIT_NOFILE, &rl);
    }
  }
}

namespace {

int cork_depth = 0;
bool corked = false;
int cork_usable = -1; // -1 not yet known

void set_cork(bool on)
{
  if (corked == on)
    return;
  if (cork_usable < 0) {
    int type = 0;
    socklen_t len = sizeof type;
    cork_usable = getsockopt(1, SOL_SOCKET, SO_PROTOCOL, &type, &len) == 0 && type == IPPROTO_TCP;
  }
  if (cork_usable && pm_tcp_cork(1, on))
    corked = on;
}

} // namespace

VaskdCork::VaskdCork()
{
  if (cork_depth++ == 0)
    set_cork(true);
}

VaskdCork::~VaskdCork()
{
  if (--cork_depth == 0)
    set_cork(false);
}

void vaskd_uncork() { set_cork(false); }

void vaskd_done_sending()
{
  vaskd_uncork();
  shutdown(1, SHUT_WR);
}

int vaskd_wait(pollfd* fds, int n, int timeout_ms, bool child_exit)
{
  if (timeout_ms != 0)
    set_cork(false);
  sigset_t mask;
  sigprocmask(SIG_SETMASK, nullptr, &mask);
  for (int s : TERM_SIGNALS)
    sigdelset(&mask, s);
  if (child_exit)
    sigdelset(&mask, SIGCHLD);
  timespec ts{timeout_ms / 1000, (timeout_ms % 1000) * 1000000L};
  int ready = ppoll(fds, static_cast<nfds_t>(n), timeout_ms < 0 ? nullptr : &ts, &mask);
  // Corked again only when several descriptors are ready: one stream's
  // large read leaves in full segments anyway.
  if (cork_depth > 0 && ready > 1)
    set_cork(true);
  return ready;
}

int vaskd_task_process(const vaskd_task& t)
{
  pid_t p = t.msg_passing_pid;
  if (p <= 0 || t.forked_pid <= 0 || getpgid(p) != t.forked_pid)
    return -1;
  return p;
}

void vaskd_signal_task(vaskd_task& t, int sig, bool group)
{
  if (sig == SIGTERM && t.forked_pid > 0)
    t.term_sent = 1;
  int p = vaskd_task_process(t);
  if (p > 0)
    kill(p, sig);
  else if (t.forked_pid > 0)
    kill(group ? -t.forked_pid : t.forked_pid, sig);
}

void vaskd_signal_tasks(int sig, bool to_started, bool group)
{
  for (int i = 0; i < num_tasks; ++i) {
    vaskd_task& t = task_info[i];
    if (to_started ? !t.started : (t.forked_pid <= 0 || t.exited))
      continue;
    vaskd_signal_task(t, sig, group);
  }
}

void vaskd_terminate_tasks()
{
  for (int i = 0; i < num_tasks && task_info != nullptr; ++i) {
    vaskd_task& t = task_info[i];
    if (!t.started || t.forked_pid <= 0)
      continue;
    t.term_sent = 1;
    int p = vaskd_task_process(t);
    if (p > 0)
      kill(p, SIGTERM);
    if (p != t.forked_pid)
      kill(-t.forked_pid, SIGTERM);
  }
}

void vaskd_serve_term_signal()
{
  int sig = term_signal_pending;
  if (sig == 0)
    return;
  term_signal_pending = 0;
  vaskd_log("in pm_termhandler(), signal %d\n", sig);
  bool any = false;
  for (int i = 0; i < num_tasks; ++i) {
    vaskd_task& t = task_info[i];
    if (!t.started)
      continue;
    any = true;
    // A stopped task is woken first, so that it can take the SIGTERM.
    vaskd_signal_task(t, SIGCONT, true);
    vaskd_signal_task(t, SIGTERM, true);
    vaskd_log("in pm_termhandler(), send SIGTERM to task\n");
  }
  newjob = 0;
  if (!any)
    vaskd_exit(1);
}

namespace {

bool unreaped(const vaskd_task& t) { return t.forked_pid > 0 && !t.exited; }

} // namespace

void vaskd_end_tasks_before_pause()
{
  for (int i = 0; i < num_tasks && task_info != nullptr; ++i) {
    vaskd_task& t = task_info[i];
    if (!unreaped(t) || t.term_sent)
      continue;
    kill(-t.forked_pid, SIGCONT);
    kill(-t.forked_pid, SIGTERM);
    t.term_sent = 1;
    vaskd_log("vaskd_exit: SIGTERM to task %d\n", t.taskid);
  }
}

void vaskd_kill_tasks_after_pause()
{
  bool any = false;
  for (int i = 0; i < num_tasks && task_info != nullptr; ++i) {
    const vaskd_task& t = task_info[i];
    if (!unreaped(t))
      continue;
    // A task that ignored its SIGTERM, and whatever else still runs in its
    // group (an ended task's group lives on while it is not reaped).
    kill(-t.forked_pid, SIGKILL);
    vaskd_log("vaskd_exit: SIGKILL to task %d\n", t.taskid);
    any = true;
  }
  if (!any)
    return;
  const long long deadline = vaskd_now_ms() + 1000;
  for (;;) {
    int status = 0;
    const pid_t pid = waitpid(-1, &status, WNOHANG);
    if (pid > 0) {
      if (vaskd_task* t = task_of_pid(pid))
        t->exited = 1;
      continue;
    }
    bool left = false;
    for (int i = 0; i < num_tasks; ++i)
      left = left || unreaped(task_info[i]);
    if (!left || pid < 0 || vaskd_now_ms() >= deadline)
      return;
    poll(nullptr, 0, 10);
  }
}

void vaskd_serve_pipe_signal()
{
  int sig = pipe_signal_pending;
  if (sig == 0)
    return;
  pipe_signal_pending = 0;
  vaskd_log("in pm_just_catch_hndlr(), signal is %d\n", sig);
}

// ---- Heartbeat

long long vaskd_now()
{
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec;
}

long long vaskd_now_ms()
{
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

void heartbeat_setup(vaskd_heartbeat& h, const char* mp_pulse, long long now)
{
  if (mp_pulse == nullptr) {
    h.interval = 600;
    h.timeout = 600;
    h.pass_end = now;
  } else {
    int v = atoi(mp_pulse);
    h.interval = v < 1 ? 0 : v;
    h.timeout = h.interval == 0 ? -1 : 0;
  }
  h.pulse_sent = 0;
  // Counted from the start of the loop: before any answer could come, the
  // launcher has not yet been silent for two intervals.
  h.last_answer = now;
  h.sent_in_a = false;
}

void heartbeat_answer(vaskd_heartbeat& h, bool is_pulse, long long now)
{
  h.pulse_recvd = 1;
  h.pulse_sent = 0;
  h.retried = 0;
  if (is_pulse) {
    h.last_answer = now;
    ++h.recvd_count;
  }
}

bool heartbeat_failed(const vaskd_heartbeat& h, long long now)
{
  return h.pulse_sent && !h.pulse_recvd && h.retried && now - h.last_answer >= 2LL * h.interval;
}

void heartbeat_sent(vaskd_heartbeat& h, long long now)
{
  h.last_send = now;
  ++h.sent_count;
  if (h.pulse_sent && !h.pulse_recvd)
    h.retried = 1;
  h.pulse_sent = 1;
  h.pulse_recvd = 0;
}

HeartbeatAction heartbeat_step_a(vaskd_heartbeat& h, long long now)
{
  h.sent_in_a = false;
  bool due = h.sent_count == 0 || now - h.last_send >= h.interval;
  if (!due)
    return HeartbeatAction::none;
  if (heartbeat_failed(h, now))
    return HeartbeatAction::fail;
  h.sent_in_a = true;
  return HeartbeatAction::send;
}

HeartbeatAction heartbeat_step_b(vaskd_heartbeat& h, bool timed_out, bool stdin_waiting,
                                 long long now)
{
  HeartbeatAction a = HeartbeatAction::none;
  if (timed_out) {
    if (!h.sent_in_a) {
      if (heartbeat_failed(h, now))
        return HeartbeatAction::fail;
      if (!stdin_waiting)
        a = HeartbeatAction::send;
    }
    h.timeout = h.interval;
  } else {
    h.timeout -= static_cast<int>(now - h.pass_end);
    if (h.timeout < 0)
      h.timeout = h.interval;
  }
  h.pass_end = now;
  if (stdin_waiting)
    h.timeout = stdin_timeout;
  return a;
}

void vaskd_heartbeat_act(HeartbeatAction a, long long now)
{
  vaskd_heartbeat& h = heartbeat;
  if (a == HeartbeatAction::send) {
    pm_SSM_write(1, nullptr, 0, SSM_PULSE, my_taskid, SSM_HOME);
    bool retry = h.pulse_sent && !h.pulse_recvd;
    heartbeat_sent(h, now);
    vaskd_log("pulse sent at %d count is %d\n", static_cast<int>(now), h.sent_count);
    if (retry)
      vaskd_log("vaskd_retry  vaskd is retrying \n");
  } else if (a == HeartbeatAction::fail) {
    vaskd_log("vaskd sent pulse but not recvd, pulse_sent=%d,pulse_recvd=%d,retried=%d\n",
              h.pulse_sent, 0, h.retried);
    vaskdReport(2, 790, my_hostname);
    // The launcher is gone: the tasks go with the daemon.
    vaskd_terminate_tasks();
    vaskd_exit(1);
  }
}
