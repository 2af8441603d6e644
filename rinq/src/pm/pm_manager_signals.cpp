// The launcher's signal table, its one handler, and the main-flow side that
// carries the signals to the tasks through the daemons.
//
// The handler (pm_mgr_handle) runs on the launcher's only thread at any
// instruction, so it does only what is safe there: it counts interrupts
// (the fifth ends the launcher at once), sets pm_terminate and
// shutdown_sent, queues the signal with the time it came and writes a byte
// to the self-pipe. pm_handle_signals, on the main flow, takes the queue in
// order and applies the rules: A forwards with acknowledgement (SSM_SIG_REQ,
// one outstanding at a time in signal_sent), B forwards a stop, C forwards
// without acknowledgement (SSM_SIG_NOACK), D forwards a continue and frees
// the slot, E kills the tasks and tells the daemons to exit, F only reports.
// Its SSM writes therefore never land inside a message the main flow is
// writing.
//
// SIGTSTP and SIGCONT are blocked from set-up until the partition-manager
// loop runs. A stop's own block and a continue's unblock would last only
// until the handler returned, so they are not repeated on the main flow:
// the lasting mask changes are set-up's, the loop's SIGCONT window, and the
// unblock before the launcher stops itself.
//
// Under the checkpoint product SIGVTALRM is the product's checkpoint
// request: the main flow answers it (pm_snav_handler) instead of
// forwarding it.
//
// A floating-point or bus error raised by the kernel cannot be handled and
// returned from (the instruction would fault again for ever): its handler
// writes the preformatted report and lets the default action end the
// process.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <vector>

#include "pm_b2b.h"
#include "pm_b2b_types.h"
#include "pm_common_args.h"
#include "pm_manager.h"
#include "pm_rinq_state.h"

volatile sig_atomic_t pm_terminate = 0;
volatile sig_atomic_t signal_sent = -1;
volatile sig_atomic_t heard_int = 0;
volatile sig_atomic_t mp_waiting_for_stop = 0;
volatile sig_atomic_t shutdown_sent = 0;
sigset_t stopsigset;
sigset_t contsigset;

namespace {

// Dispositions in installation order, with the message of a failure.
struct Disposition {
  int sig;
  bool handled; // else the default action
  bool restart; // SA_RESTART
  int message;
};
constexpr Disposition kTable[] = {
    {SIGINT, true, true, 38},     {SIGQUIT, true, true, 39},   {SIGILL, false, false, 40},
    {SIGTRAP, false, false, 41},  {SIGABRT, false, false, 42}, {SIGFPE, true, true, 44},
    {SIGBUS, true, true, 45},     {SIGSEGV, false, false, 46}, {SIGSYS, true, true, 47},
    {SIGPIPE, true, false, 48},   {SIGALRM, true, true, 49},   {SIGTERM, true, true, 50},
    {SIGURG, false, false, 51},   {SIGTSTP, true, true, 52},   {SIGCONT, true, true, 53},
    {SIGCHLD, false, false, 54},  {SIGTTIN, true, false, 55},  {SIGTTOU, false, false, 55},
    {SIGIO, false, false, 56},    {SIGXCPU, true, true, 57},   {SIGXFSZ, false, false, 57},
    {SIGWINCH, false, false, 59}, {SIGUSR1, true, true, 61},   {SIGUSR2, true, true, 62},
    {SIGPROF, true, true, 63},    {SIGVTALRM, true, true, 65},
};

constexpr bool table_messages_take_no_arguments()
{
  for (const auto& d : kTable)
    if (msg_kinds(d.message) == nullptr || msg_kinds(d.message)[0] != '\0')
      return false;
  return true;
}
static_assert(table_messages_take_no_arguments(), "signal table messages take no arguments");

// Escalation steps of a queued event: 1-4 the interrupt count, or a quit
// that followed an interrupt.
constexpr int kStepQuitExit = 5;

// The queue of signals, written by the handler and read by the main flow.
// Handlers of different signals may nest, so a slot is claimed with a
// compare-and-swap; the main flow reads only when no handler is running.
constexpr uint32_t kQueueSize = 256;
struct Slot {
  std::atomic<int> sig;
  std::atomic<int> step;
  std::atomic<long long> when;
};
Slot queue[kQueueSize];
std::atomic<uint32_t> queue_head{0};
std::atomic<uint32_t> queue_tail{0};
std::atomic<uint32_t> queue_lost{0};
static_assert(std::atomic<uint32_t>::is_always_lock_free && std::atomic<long long>::is_always_lock_free);

int wake_pipe[2] = {-1, -1};
bool stop_signals_held = false;

// The report of an unexpected fault raised by the kernel, formatted before
// any fault can come.
struct FaultText {
  char text[512];
  size_t len;
};
FaultText fpe_text, bus_text;

void queue_signal(int sig, int step)
{
  uint32_t h = queue_head.load();
  do {
    if (h - queue_tail.load() >= kQueueSize) {
      queue_lost.fetch_add(1);
      return;
    }
  } while (!queue_head.compare_exchange_weak(h, h + 1));
  Slot& s = queue[h % kQueueSize];
  s.sig.store(sig);
  s.step.store(step);
  s.when.store(static_cast<long long>(time(nullptr)));
}

void wake_main_flow()
{
  if (wake_pipe[1] >= 0) {
    const char b = 0;
    ssize_t w = write(wake_pipe[1], &b, 1);
    (void)w; // a full pipe already wakes the main flow
  }
}

void on_signal(int s, siginfo_t* info, void*)
{
  if ((s == SIGFPE || s == SIGBUS) && info != nullptr && info->si_code > 0) {
    const int saved = errno;
    const FaultText& f = s == SIGFPE ? fpe_text : bus_text;
    if (f.len > 0) {
      ssize_t w = write(2, f.text, f.len);
      (void)w;
    }
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    sigaction(s, &dfl, nullptr);
    errno = saved;
    return;
  }
  pm_mgr_handle(s);
}

void unexpected_signal_text(int s, char* out, size_t size)
{
  snprintf(out, size, "Partition manager received unexpected signal %d: %s", s, strsignal(s));
}

// Formats the 551 report of signal s as it would be printed now.
void preformat_fault(int s, FaultText& f)
{
  char text[256];
  unexpected_signal_text(s, text, sizeof text);
  memset(f.text, 0, sizeof f.text);
  setMessageBuffer(f.text, static_cast<int>(sizeof f.text));
  const int old = setMessageDestination_noX(MSG_DEST_BUFFER, 2);
  sayMessage(2, rinq_cat, 551, text);
  setMessageDestination_noX(old, 2);
  setMessageBuffer(nullptr, 0);
  f.len = strlen(f.text);
}

// ---- The main-flow side ----------------------------------------------------

// After a broadcast of a rule: messages 29 and 551 on a failure. False when
// the rule ends here (a broken daemon); a failure code lets it go on and
// marks it for pm_terminate at its end.
bool broadcast_went(int rc, bool& failed)
{
  if (rc == 0)
    return true;
  const int err = rc > 0 ? rc : errno;
  sayMessage(2, rinq_cat, 29);
  sayMessage(2, rinq_cat, 551, strerror(err));
  if (rc < 0)
    return false;
  failed = true;
  return true;
}

// "%d\n" with s, without a NUL, to every daemon in use.
int forward(int type, int s)
{
  char text[16];
  const int n = snprintf(text, sizeof text, "%d\n", s);
  return pm_broadcast_active(active, text, n, type);
}

void finish_rule(bool failed)
{
  if (failed && !pm_respond_flag)
    pm_terminate = 1;
}

bool slot_free(int s)
{
  if (signal_sent == -1)
    return true;
  sayMessage(1, rinq_cat, 558, s, static_cast<int>(signal_sent));
  return false;
}

// A: forward with acknowledgement.
void forward_acknowledged(int s)
{
  sayMessage(0, rinq_cat, 30, s, strsignal(s));
  if (!slot_free(s))
    return;
  signal_sent = s;
  bool failed = false;
  if (broadcast_went(forward(SSM_SIG_REQ, s), failed))
    finish_rule(failed);
}

// B: forward a stop.
void forward_stop()
{
  sayMessage(0, rinq_cat, 114);
  if (!slot_free(SIGSTOP))
    return;
  signal_sent = SIGSTOP;
  mp_waiting_for_stop = 1;
  bool failed = false;
  if (broadcast_went(forward(SSM_SIG_REQ, SIGSTOP), failed))
    finish_rule(failed);
}

// C: forward without acknowledgement.
void forward_unacknowledged(int s)
{
  sayMessage(0, rinq_cat, 30, s, strsignal(s));
  if (!slot_free(s))
    return;
  bool failed = false;
  if (broadcast_went(forward(SSM_SIG_NOACK, s), failed))
    finish_rule(failed);
}

// D: forward a continue; a stop still waiting for acknowledgements is over.
void forward_continue()
{
  signal_sent = -1;
  mp_waiting_for_stop = 0;
  bool failed = false;
  if (broadcast_went(forward(SSM_SIG_NOACK, SIGCONT), failed))
    finish_rule(failed);
}

void report_unexpected(int s)
{
  char text[256];
  unexpected_signal_text(s, text, sizeof text);
  sayMessage(2, rinq_cat, 551, text);
}

// E: kill the tasks and tell the daemons to exit.
void kill_job(int s)
{
  report_unexpected(s);
  pm_terminate = 1;
  shutdown_sent = 1;
  bool failed = false;
  if (!broadcast_went(forward(SSM_SIG_NOACK, SIGKILL), failed))
    return;
  if (!broadcast_went(pm_broadcast_active(active, nullptr, 0, SSM_VASKD_EXIT), failed))
    return;
  finish_rule(failed);
}

void carry_out(int s, int step, long long when, bool at_exit, int* status)
{
  if (s != SIGPIPE) {
    char stamp[64];
    const time_t t = static_cast<time_t>(when);
    if (ctime_r(&t, stamp) == nullptr)
      stamp[0] = '\0';
    stamp[strcspn(stamp, "\n")] = '\0';
    _sayDebug_noX(1, "%s: In pm_mgr_handle, signal %d", stamp, s);
  }
  if (step == kStepQuitExit) {
    if (at_exit)
      *status = 255;
    else
      pm_exit(255);
    return;
  }
  switch (s) {
  case SIGINT:
    if (step == 1)
      forward_unacknowledged(SIGINT);
    else if (step == 4)
      kill_job(SIGKILL);
    else
      forward_acknowledged(SIGTERM);
    break;
  case SIGQUIT:
  case SIGTERM:
    forward_acknowledged(s);
    break;
  case SIGTSTP:
    forward_stop();
    break;
  case SIGUSR1:
  case SIGUSR2:
  case SIGXCPU:
  case SIGPROF:
    forward_unacknowledged(s);
    break;
  case SIGVTALRM:
    // Under the checkpoint product the signal is its checkpoint request.
    if (rum)
      pm_snav_handler(s);
    else
      forward_unacknowledged(s);
    break;
  case SIGCONT:
    forward_continue();
    break;
  case SIGBUS:
  case SIGSYS:
    kill_job(s);
    break;
  case SIGFPE:
    report_unexpected(s);
    break;
  default: // SIGPIPE: pm_terminate was set at signal time; SIGALRM, SIGTTIN: nothing
    break;
  }
}

int drain(bool at_exit, int* status)
{
  if (wake_pipe[0] >= 0) {
    char buf[256];
    while (read(wake_pipe[0], buf, sizeof buf) > 0) {
    }
  }
  int count = 0;
  for (;;) {
    const uint32_t t = queue_tail.load();
    if (t == queue_head.load())
      break;
    const Slot& slot = queue[t % kQueueSize];
    const int s = slot.sig.load();
    const int step = slot.step.load();
    const long long when = slot.when.load();
    queue_tail.store(t + 1);
    carry_out(s, step, when, at_exit, status);
    ++count;
  }
  if (const uint32_t lost = queue_lost.exchange(0); lost > 0)
    _sayDebug_noX(1, "%u signals came while %u were queued and were dropped", lost, kQueueSize);
  return count;
}

} // namespace

void pm_mgr_handle(int s)
{
  const int saved = errno;
  int step = 0;
  if (s == SIGINT) {
    const int heard = heard_int;
    if (heard >= 4)
      _exit(255);
    step = heard + 1;
    heard_int = step;
    if (step == 4) {
      pm_terminate = 1;
      shutdown_sent = 1;
    } else if (!pm_respond_flag) {
      pm_terminate = 1;
    }
  } else if (s == SIGQUIT && heard_int > 0) {
    step = kStepQuitExit;
    pm_terminate = 1;
  } else {
    // A broken pipe from the launcher's own write is no user action: it
    // does not end an interrupt escalation.
    if (s != SIGPIPE)
      heard_int = 0;
    switch (s) {
    case SIGQUIT:
    case SIGTERM:
    case SIGXCPU:
    case SIGPIPE:
      if (!pm_respond_flag)
        pm_terminate = 1;
      break;
    case SIGBUS:
    case SIGSYS:
      pm_terminate = 1;
      shutdown_sent = 1;
      break;
    default:
      break;
    }
  }
  queue_signal(s, step);
  wake_main_flow();
  errno = saved;
}

int pm_signal_fd() { return wake_pipe[0]; }

namespace {

long long wait_clock_ms()
{
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// The set polled: the caller's entries, then the self-pipe when watched.
// Kept between waits so that the loop's wait allocates nothing.
std::vector<pollfd> wait_set;

} // namespace

int pm_wait(pollfd* fds, int n, int timeout_ms, unsigned options, void (*before_signals)())
{
  const long long start = wait_clock_ms();
  bool pipe_watched = (options & (PM_WAIT_SIGNAL_PIPE | PM_WAIT_SIGNAL_PIPE_ONCE)) != 0;
  for (;;) {
    int wait_ms = timeout_ms;
    if (timeout_ms > 0)
      wait_ms = static_cast<int>(std::max(0LL, timeout_ms - (wait_clock_ms() - start)));
    int buffered = 0;
    if ((options & PM_WAIT_BUFFERED) != 0)
      for (int i = 0; i < n; ++i)
        buffered += pm_SSM_buffered(fds[i].fd) ? 1 : 0;
    if (buffered > 0)
      wait_ms = 0;
    const int sigfd = pipe_watched ? pm_signal_fd() : -1;
    wait_set.assign(fds, fds + n);
    if (sigfd >= 0)
      wait_set.push_back({sigfd, POLLIN, 0});
    int r = poll(wait_set.data(), wait_set.size(), wait_ms);
    const int err = errno;
    for (int i = 0; i < n; ++i)
      fds[i].revents = wait_set[static_cast<size_t>(i)].revents;
    const bool woken_by_pipe = r > 0 && sigfd >= 0 && wait_set.back().revents != 0;
    if (woken_by_pipe) {
      --r;
      if ((options & PM_WAIT_CARRY_OUT) != 0) {
        if (before_signals != nullptr)
          before_signals();
        pm_handle_signals();
      }
      if ((options & PM_WAIT_SIGNAL_PIPE_ONCE) != 0)
        pipe_watched = false;
    }
    if ((options & PM_WAIT_TERMINATE_ENDS) != 0 && pm_terminate) {
      errno = err;
      return r;
    }
    if (r < 0) {
      const bool retry = err == EINTR && (options & PM_WAIT_ONCE) == 0 &&
                         !((options & PM_WAIT_TERMINATE_STOPS_RETRY) != 0 && pm_terminate);
      if (retry)
        continue;
      errno = err;
      return -1;
    }
    if (buffered > 0) {
      // Each entry counts once, ready or buffered.
      r = 0;
      for (int i = 0; i < n; ++i)
        r += fds[i].revents != 0 || pm_SSM_buffered(fds[i].fd) ? 1 : 0;
    }
    if (r > 0 || !woken_by_pipe || (options & PM_WAIT_ONCE) != 0)
      return r;
    if (timeout_ms == 0)
      return 0;
  }
}

int pm_handle_signals()
{
  if (stop_signals_held && pm_respond_flag) {
    sigprocmask(SIG_UNBLOCK, &stopsigset, nullptr);
    stop_signals_held = false;
  }
  return drain(false, nullptr);
}

int pm_signals_at_exit(int status)
{
  sigset_t handled;
  sigemptyset(&handled);
  for (const auto& d : kTable)
    if (d.handled)
      sigaddset(&handled, d.sig);
  sigprocmask(SIG_BLOCK, &handled, nullptr);
  drain(true, &status);
  return status;
}

int pm_set_mgr_handle()
{
  sigemptyset(&stopsigset);
  sigaddset(&stopsigset, SIGTSTP);
  sigaddset(&stopsigset, SIGCONT);
  signal_sent = -1;
  if (sigprocmask(SIG_BLOCK, &stopsigset, nullptr) != 0) {
    sayMessage(2, rinq_cat, 556);
    sayMessage(2, rinq_cat, 551, strerror(errno));
    return -1;
  }
  stop_signals_held = true;
  sigemptyset(&contsigset);
  sigaddset(&contsigset, SIGCONT);

  if (wake_pipe[0] < 0 && pipe2(wake_pipe, O_NONBLOCK | O_CLOEXEC) != 0) {
    sayMessage(2, rinq_cat, 551, strerror(errno));
    return -1;
  }
  preformat_fault(SIGFPE, fpe_text);
  preformat_fault(SIGBUS, bus_text);

  auto install = [](int sig, void (*action)(int, siginfo_t*, void*), bool restart, int message) {
    struct sigaction sa {};
    sigemptyset(&sa.sa_mask);
    if (action != nullptr) {
      sa.sa_sigaction = action;
      sa.sa_flags = SA_SIGINFO | (restart ? SA_RESTART : 0);
    } else {
      sa.sa_handler = SIG_DFL;
    }
    const int rc = sigaction(sig, &sa, nullptr);
    if (rc != 0) {
      const int err = errno;
      _sayMessage_noX(2, rinq_cat, message);
      sayMessage(2, rinq_cat, 551, strerror(err));
    }
    return rc;
  };
  for (const auto& d : kTable)
    if (int rc = install(d.sig, d.handled ? on_signal : nullptr, d.restart, d.message); rc != 0)
      return rc;
  return 0;
}
