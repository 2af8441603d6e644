// The partition-manager loop: one wait per pass over standard input and
// every daemon connection in use, once per job step.
//
// Descriptors: 0 is read only while the standard-input mode names tasks
// and input has not ended; every active daemon's socket is read through
// its own buffer (one read takes in what the daemon has sent), and a whole
// message already in a buffer counts as ready, so the wait does not block
// while one is there. The signal self-pipe is in every wait: the handler
// only queues, and the queued signals are carried out at the top of every
// pass and when the self-pipe wakes the wait. SIGCONT stays blocked except
// in the short window at the top of each pass.
//
// Order within a pass: standard input first (one read), then one message
// from each ready daemon in master_info order, so no daemon starves the
// others. Task output is written out in large writes before the wait
// blocks (pm_respond_output.h). The wait's time-out is the time to the next
// heartbeat interval, never zero but for the step's first wait.
//
// Every end of the loop but a failed load of the checkpoint control
// library goes through pm_respond_cleanup, which prints what is buffered
// and folds the step's code into the job's.
#include "pm_respond.h"

#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "pm_alloc.h"
#include "pm_b2b.h"
#include "pm_b2b_types.h"
#include "pm_common.h"
#include "pm_common_args.h"
#include "pm_contact.h"
#include "pm_manager.h"
#include "pm_respond_codes.h"
#include "pm_respond_exchange.h"
#include "pm_respond_output.h"
#include "pm_respond_snav.h"
#include "pm_rinq_state.h"

int max_errcode = 0;
int step_errcode = 0;
int io_mode[3] = {PM_STDIN_ALL, PM_IO_UNORDERED, PM_IO_UNORDERED};
int activeStdin = 0;
int stdin_pace = 0;
int stdin_reads = 0;
int mp_stopall_flag = 0;
RespTable flush_r, exit_r, exited_r, sync_r, connect_r, finalizeReq_r, ack_r;

namespace {

// The loop goes on with the next pass.
constexpr int GO_ON = 0x7fff0001;

constexpr int STDIN_READ = 1024;
// The longest single wait (a longer heartbeat interval takes several).
constexpr int MAX_WAIT_SECONDS = 1000000;
// While messages stay buffered, one wait for this many passes.
constexpr int WAIT_EVERY = 16;
constexpr int STDIN_BATCH = 64 * 1024;

// The current message; the loop owns its payload.
struct Message {
  char* payload = nullptr;
  int length = 0;
  int type = 0;
  int source = 0;
  int dest = 0;
};
Message cur;

char* stdin_buffer = nullptr;
int stdin_limit = -1; // MP_S_STDIN_READS, -1 none
int wait_seconds = -1; // -1 none
long prev_time = 0;

bool any_live(int n)
{
  for (int t = 0; t < n; ++t)
    if (state_mask[t] != 0)
      return true;
  return false;
}

bool any_active()
{
  for (int d = 0; d < num_masters; ++d)
    if (active[d] != 0)
      return true;
  return false;
}

const char* first_host(int d) { return nodes[master_info[d].first_task].host; }

// Standard input is read no further once the pacing limit is reached.
bool paced_out() { return stdin_pace && stdin_limit >= 0 && stdin_reads >= stdin_limit; }

bool stdin_watched() { return mp_stdinmode != PM_STDIN_NONE && activeStdin && !paced_out(); }

// ---- Step start --------------------------------------------------------

int step_start(int n)
{
  stdin_pace = getenv("MP_S_STDIN_PACE") != nullptr;
  const char* reads = getenv("MP_S_STDIN_READS");
  stdin_limit = reads != nullptr ? atoi(reads) : -1;
  activeStdin = 1;
  step_errcode = 0;
  mp_stopall_flag = 0;
  shutdown_sent = 0;

  pm_pulses.assign(static_cast<size_t>(num_masters), PulseRecord{});
  pm_step_start = static_cast<long>(time(nullptr));
  pm_connect_release();
  pm_iobufs.init(n, mp_labelio != 0, pm_output_sink());
  if (stdin_buffer == nullptr)
    stdin_buffer = static_cast<char*>(pm_malloc(STDIN_BATCH));
  pm_exchange_step_start();
  io_mode[0] = mp_stdinmode;
  io_mode[1] = mp_stdoutmode;
  io_mode[2] = PM_IO_UNORDERED;

  for (RespTable* t : {&flush_r, &exit_r, &exited_r, &sync_r, &connect_r})
    pm_reset(t, n, state_mask);
  pm_reset(&ack_r, num_masters, active);

  if (mp_pulse < 1) {
    mp_pulse = 0;
    wait_seconds = -1;
  } else {
    wait_seconds = 0;
  }
  prev_time = static_cast<long>(time(nullptr));

  if (rum && pm_snav_step_start() != 0)
    return -1;
  pm_respond_cleanup_arm();
  return 0;
}

// ---- Standard input ------------------------------------------------------

int end_of_input(int n)
{
  PM_DEBUG(3, "pm_respond: end of standard input");
  activeStdin = 0;
  const int mode = io_mode[0];
  if (mode >= 0 && mode < n) {
    if (state_mask[mode] == 0) {
      PM_SAY(1, 582);
      return GO_ON;
    }
    if (pm_SSM_write(sockfd[mode], nullptr, 0, SSM_EOF, SSM_HOME, mode) != 0) {
      pm_respond_cleanup(n);
      PM_SAY(2, 581, mode);
      return 1;
    }
  } else if (mode == PM_STDIN_ALL) {
    if (pm_broadcast(state_mask, nullptr, 0, SSM_EOF) != 0) {
      pm_respond_cleanup(n);
      PM_SAY(2, 580);
      return 1;
    }
  }
  return GO_ON;
}

// A read of standard input puts every task's output at line start only for
// a person at a terminal, whose typed line and the tasks' answers share the
// screen; piped input is read in arbitrary pieces, and a label at each
// piece would land in the middle of the tasks' lines.
void input_read_marks()
{
  if (stdin_is_terminal)
    pm_iobufs.mark_line_start();
}

void cork_daemons(bool on)
{
  for (int d = 0; d < num_masters; ++d)
    if (active[d] != 0 && master_info[d].sockfd >= 0)
      pm_tcp_cork(master_info[d].sockfd, on);
}

// Ends holding back the messages of a burst of standard input and writes
// them out: 0 or the failure (pm_flush_daemons).
int release_held()
{
  pm_SSM_hold(false);
  return pm_flush_daemons(io_mode[0] == -1);
}

// One read of standard input as the loop counts it: at most 1024 bytes.
int stdin_chunk(int n, const char* bytes, int got)
{
  ++stdin_reads;
  PM_DEBUG(2, "pm_respond: Input file ready!");
  heard_int = 0; // a line of input ends an interrupt escalation
  input_read_marks();
  if (mp_waiting_for_stop && isatty(0)) {
    PM_DEBUG(1, "pm_respond: input discarded while a stop waits for its acknowledgements");
    return GO_ON;
  }
  if (pm_route_stdin(n, bytes, got, io_mode[0]) != 0) {
    release_held(); // what the clean-up writes must not wait behind it
    pm_respond_cleanup(n);
    PM_SAY(2, 585, io_mode[0]);
    return 1;
  }
  return GO_ON;
}

// Standard input is ready. Without pacing one system call takes in up to
// 64 KiB, handled as the reads of at most 1024 bytes the loop makes one
// after the other (with pacing every read counts, so it reads 1024).
int read_stdin(int n)
{
  if (paced_out())
    return GO_ON;
  const ssize_t got = read(0, stdin_buffer, stdin_pace ? STDIN_READ : STDIN_BATCH);
  if (got > 0) {
    // The units of one read leave in full segments and in few writes, not
    // one each; a write that fails is reported as the unit's would be.
    const bool burst = got > STDIN_READ;
    if (burst) {
      cork_daemons(true);
      pm_SSM_hold(true);
    }
    int rc = GO_ON;
    for (ssize_t at = 0; at < got && rc == GO_ON; at += STDIN_READ) {
      const int k = static_cast<int>(std::min<ssize_t>(STDIN_READ, got - at));
      rc = stdin_chunk(n, stdin_buffer + at, k);
    }
    if (burst) {
      const int sent = release_held();
      cork_daemons(false);
      if (sent != 0 && rc == GO_ON) {
        pm_respond_cleanup(n);
        PM_SAY(2, 585, io_mode[0]);
        rc = 1;
      }
    }
    return rc;
  }
  ++stdin_reads;
  PM_DEBUG(2, "pm_respond: Input file ready!");
  heard_int = 0;
  input_read_marks();
  if (got == 0)
    return end_of_input(n);
  if (errno != EINTR) {
    PM_SAY(2, 584);
    activeStdin = 0;
  }
  return GO_ON;
}

// ---- Daemon messages -----------------------------------------------------

int handle_message(int n, int d);

bool task_source(int n, int source) { return source >= 0 && source < n; }

// Types whose source is a task the handler indexes with.
int on_exited(int n, int, const Message& m)
{
  return pm_exit_report(n, m.source, m.payload, m.length);
}
int on_ack(int, int d, const Message&) { return pm_ack_received(d); }
int on_io_command(int n, int, const Message& m)
{
  return pm_io_command(io_mode, m.source, n, m.payload, m.length, m.source);
}
int on_acct(int n, int, const Message& m)
{
  return pm_acct_response(n, m.source, m.payload, m.length, m.source);
}
// An error text goes to the source's standard error without its NUL and
// with its line ended, so it is neither glued to the next text nor held.
int on_error(int n, int, const Message& m)
{
  const size_t len = m.payload != nullptr ? strnlen(m.payload, static_cast<size_t>(m.length)) : 0;
  if (len == 0)
    return 0;
  if (int rc = pm_buffer_io(2, n, io_mode, m.payload, static_cast<int>(len), m.source); rc != 0)
    return rc;
  if (m.payload[len - 1] != '\n')
    return pm_buffer_io(2, n, io_mode, "\n", 1, m.source);
  return 0;
}
int on_exit_request(int n, int, const Message& m) { return pm_exit_request(n, m.source); }
int on_stdout(int n, int, const Message& m)
{
  return pm_buffer_io(1, n, io_mode, m.payload, m.length, m.source);
}
int on_stderr(int n, int, const Message& m)
{
  return pm_buffer_io(2, n, io_mode, m.payload, m.length, m.source);
}
int on_io_closed(int, int, const Message& m)
{
  if (state_mask[m.source] == 0)
    return 0;
  std::string name(m.payload != nullptr ? m.payload : "", static_cast<size_t>(m.length));
  if (!name.empty())
    name.pop_back(); // its newline
  PM_SAY(0, 588, name.c_str(), m.source);
  return 0;
}
int on_udp_init(int n, int, const Message& m)
{
  return pm_udp_init(n, m.source, m.payload, m.length);
}

// The task that asked has the daemon read only its pipes until it is done;
// the launcher gives the go-ahead and waits for the end on this connection
// alone. A message that comes in place of the end is reported and then
// handled like any other (an exit report must not be lost).
int on_profile(int n, int d, const Message& m)
{
  const int task = m.source;
  const int fd = master_info[d].sockfd;
  PM_DEBUG(1, "PROFILE: requesting task is %d", task);
  char go[8];
  const int k = snprintf(go, sizeof go, "%d\n", SSM_PROFILE);
  if (pm_SSM_write(fd, go, k, SSM_ACK, SSM_HOME, task) != 0) {
    pm_respond_cleanup(n);
    PM_SAY(2, 180, task);
    return 1;
  }
  pm_output_drain();
  // Until the connection has something (a failed wait: the read reports);
  // signals are carried out meanwhile, a terminating one too.
  if (!pm_SSM_buffered(fd)) {
    pollfd p{fd, POLLIN, 0};
    pm_wait(&p, 1, -1, PM_WAIT_SIGNAL_PIPE | PM_WAIT_CARRY_OUT);
  }
  pm_respond_free_message();
  if (pm_SSM_read_buffered(fd, &cur.payload, &cur.length, &cur.type, &cur.source, &cur.dest) != 0) {
    cur.payload = nullptr;
    pm_respond_cleanup(n);
    PM_SAY(2, 181, task);
    return 1;
  }
  if (cur.type == SSM_PROFILE_DONE && cur.dest == SSM_HOME)
    return 0;
  PM_SAY(1, 594, task, cur.type);
  PM_SAY(1, 611, task);
  return handle_message(n, d);
}

int on_pulse(int n, int d, const Message&) { return pm_pulse_received(n, d); }
int on_connect(int n, int, const Message& m)
{
  return pm_connect_data(n, m.source, m.payload, m.length);
}
int on_finalize(int n, int, const Message& m) { return pm_finalize_request(n, m.source); }
int on_global_info(int n, int d, const Message& m)
{
  return pm_global_info(n, d, m.type, m.source);
}
int on_udp_request(int n, int d, const Message& m)
{
  return pm_udp_request(n, d, m.source, m.payload, m.length);
}
int on_kav_init(int n, int, const Message& m)
{
  return pm_kav_init(n, m.source, m.payload, m.length);
}
int on_kav_request(int n, int d, const Message& m)
{
  return pm_kav_request(n, d, m.source, m.payload, m.length);
}
int on_node_name(int, int d, const Message& m)
{
  const char* host = nodes[m.source].host;
  return pm_SSM_write(master_info[d].sockfd, host, static_cast<int>(strlen(host)) + 1,
                      SSM_NODE_NAME, SSM_HOME, m.source);
}
int ignored(int, int, const Message&) { return 0; }

// The dispatch of messages for the launcher, by type. task: the source is
// a task number the handler uses, checked against the task count first.
struct Row {
  int type;
  bool task;
  int (*handle)(int n, int d, const Message& m);
};
constexpr Row kDispatch[] = {
    {SSM_EXITED, true, on_exited},
    {SSM_ACK, false, on_ack},
    {SSM_IO_COMMAND, true, on_io_command},
    {SSM_ACCT, false, on_acct},
    {SSM_ERROR, true, on_error},
    {SSM_EXIT_REQ, true, on_exit_request},
    {SSM_STDOUT, true, on_stdout},
    {SSM_STDERR, true, on_stderr},
    {SSM_IO_CLOSED, true, on_io_closed},
    {SSM_UDP_INIT, true, on_udp_init},
    {SSM_PROFILE, true, on_profile},
    {SSM_PROMPT, false, ignored},
    {SSM_PULSE, false, on_pulse},
    {SSM_CONNECT_DATA, true, on_connect},
    {SSM_FINALIZE_REQ, true, on_finalize},
    {SSM_MPI_GLOBAL_INFO, true, on_global_info},
    {SSM_KLEP_GLOBAL_INFO, true, on_global_info},
    {SSM_UDP_REQ, true, on_udp_request},
    {SSM_MPI_GLOBAL_INFO_BIN, true, on_global_info},
    {SSM_KLEP_GLOBAL_INFO_BIN, true, on_global_info},
    {SSM_KAV_INIT, true, on_kav_init},
    {SSM_KAV_REQ, true, on_kav_request},
    {SSM_NODE_NAME, true, on_node_name},
};

int dispatch(int n, int d, const Message& m)
{
  for (const Row& r : kDispatch) {
    if (r.type != m.type)
      continue;
    if (r.task && !task_source(n, m.source)) {
      PM_DEBUG(1, "Message type %d from source %d: no such task, dropped", m.type, m.source);
      return 0;
    }
    return r.handle(n, d, m);
  }
  return 0; // any other type is ignored
}

// A daemon's connection ended (or failed). Quietly when every one of its
// tasks has reported its end; else the daemon is lost.
int daemon_gone(int n, int d)
{
  const MasterInfo& m = master_info[d];
  pm_SSM_buffer_release(m.sockfd);
  bool all_ended = true;
  for (int i = 0; i < m.task_count; ++i)
    all_ended = all_ended && exited_r.flags[m.tasks[i]] != 0;
  if (all_ended) {
    active[d] = 0;
    return GO_ON;
  }
  PM_SAY(2, 162, first_host(d));
  for (int i = 0; i < m.task_count; ++i)
    pm_error_update(&exited_r, n, state_mask, m.tasks[i]);
  active[d] = 0;
  for (int i = 0; i < m.task_count; ++i) {
    state_mask[m.tasks[i]] = 0;
    state[m.tasks[i]] = PM_TASK_LOST;
  }
  step_errcode = 255;
  if (any_live(n) && !shutdown_sent) {
    shutdown_sent = 1;
    PM_DEBUG(1, "Communication lost with task %d: shutting down partition", d);
    pm_remote_shutdown();
    PM_DEBUG(1, "Partition shut down; exit_code = %d", 255);
  } else {
    PM_DEBUG(1, "All tasks exited; exit_code = %d", 255);
  }
  pm_respond_cleanup(n);
  return -1;
}

// The current message, read from daemon d.
int handle_message(int n, int d)
{
  if (cur.dest != SSM_HOME) {
    if (pm_route_SSM(n, cur.payload, cur.length, cur.type, cur.source, cur.dest) != 0) {
      pm_respond_cleanup(n);
      PM_SAY(2, 587, cur.dest);
      return 1;
    }
    return GO_ON;
  }
  PM_DEBUG(3, "Message type %d from source %d", cur.type, cur.source);
  const Message m = cur;
  const int rc = dispatch(n, d, m);
  if (rc == PM_RESPOND_DONE)
    return 0;
  if (rc != 0) {
    PM_DEBUG(1, "Returning rc = %d at end of SSM type %d", rc, m.type);
    return rc;
  }
  return GO_ON;
}

int read_daemon(int n, int d)
{
  const int fd = master_info[d].sockfd;
  pm_respond_free_message();
  const int rc =
      pm_SSM_read_buffered(fd, &cur.payload, &cur.length, &cur.type, &cur.source, &cur.dest);
  if (rc == 2) {
    cur.payload = nullptr;
    pm_respond_cleanup(n);
    PM_SAY(2, 586, first_host(d), cur.length);
    return -1;
  }
  if (rc != 0) {
    cur.payload = nullptr;
    if (rc == 1) {
      int pending;
      if (ioctl(fd, FIONREAD, &pending) != 0 && errno != EBADF) {
        const int err = errno;
        PM_SAY(2, 161, first_host(d));
        PM_SAY(2, 551, strerror(err));
      }
    }
    return daemon_gone(n, d);
  }
  return handle_message(n, d);
}

// ---- One pass ----------------------------------------------------------------

// The wait; the pollfd index of each daemon in the set, -1 when not watched.
struct Wait {
  std::vector<pollfd> fds;
  std::vector<int> at;
  int stdin_at = -1;
  bool signalled = true; // carry out queued signals at the top of the pass
  bool check_continue = true; // the last pass waited: look for a held continue
  int unwaited = 0;      // passes in a row that found a message buffered
};

// A continue signal held back since the last wait is taken here: the
// window opens when one is pending (opening it otherwise changes nothing).
// A batch job under a scheduler of version 3.3 or later skips this window.
void open_continue_window(Wait& w)
{
  sigset_t pending;
  if (w.check_continue && !pm_qb_skips_continue_window() && sigpending(&pending) == 0 &&
      sigismember(&pending, SIGCONT) == 1) {
    sigprocmask(SIG_UNBLOCK, &contsigset, nullptr);
    sigprocmask(SIG_BLOCK, &contsigset, nullptr);
  }
  w.check_continue = false;
}

// Queued signals are carried out here when the last wait saw the
// self-pipe readable or was interrupted (and on the first pass, which also
// releases the stop signals). Every queued signal writes the self-pipe,
// which is in every wait: one that comes during a pass makes the next wait
// return at once and is carried out right after it, before any further
// input or message. (A read of the empty self-pipe on every pass would
// cost a system call per message.)
void carry_out_signals(Wait& w)
{
  if (w.signalled) {
    w.signalled = false;
    pm_output_drain(); // what the tasks printed before comes first
    pm_handle_signals();
  }
}

// The step is over when no daemon is in use or no task is live.
bool step_over(int n)
{
  if (!any_active()) {
    pm_respond_cleanup(n);
    mp_newjob = 0;
    PM_DEBUG(1, "RINQ: Partition has terminated");
    return true;
  }
  if (!any_live(n)) {
    pm_respond_cleanup(n);
    PM_DEBUG(1, "RINQ: Parallel job step has terminated");
    return true;
  }
  return false;
}

// Standard input while it is read and every daemon in use (pm_wait adds
// the self-pipe).
// The wait's time-out: zero only while a message is buffered (and for the
// step's first wait). all_buffered: every descriptor watched but the
// self-pipe has a message buffered.
int build_wait_set(Wait& w, bool& all_buffered)
{
  w.fds.clear();
  w.at.assign(static_cast<size_t>(num_masters), -1);
  w.stdin_at = -1;
  bool buffered = false;
  all_buffered = true;
  if (stdin_watched()) {
    w.stdin_at = 0;
    w.fds.push_back({0, POLLIN, 0});
    all_buffered = false;
  }
  for (int d = 0; d < num_masters; ++d) {
    if (active[d] == 0)
      continue;
    w.at[static_cast<size_t>(d)] = static_cast<int>(w.fds.size());
    w.fds.push_back({master_info[d].sockfd, POLLIN, 0});
    const bool b = pm_SSM_buffered(master_info[d].sockfd);
    buffered = buffered || b;
    all_buffered = all_buffered && b;
  }
  return buffered ? 0 : (wait_seconds < 0 ? -1 : std::min(wait_seconds, MAX_WAIT_SECONDS) * 1000);
}

enum class Waited {
  served,      // serve what the wait found
  interrupted, // a signal interrupted the wait: the pass ends
  failed,      // the wait failed (reported): the loop ends with 1
};

// While every descriptor the wait watches has a message buffered, the wait
// could only find the self-pipe: it is made on every 16th pass only, which
// saves two system calls per message and delays a signal by a few messages
// at most. Task output goes out before a wait that may block.
Waited wait_once(int n, Wait& w, int wait_ms, bool all_buffered)
{
  if (wait_ms != 0)
    pm_output_drain();
  int r = 0;
  if (all_buffered && ++w.unwaited < WAIT_EVERY) {
    for (pollfd& p : w.fds)
      p.revents = 0;
  } else {
    w.unwaited = 0;
    w.check_continue = true;
    r = pm_wait(w.fds.data(), static_cast<int>(w.fds.size()), wait_ms,
                PM_WAIT_SIGNAL_PIPE | PM_WAIT_CARRY_OUT | PM_WAIT_ONCE, pm_output_drain);
  }
  if (r < 0) {
    if (errno == EINTR) {
      w.signalled = true;
      return Waited::interrupted;
    }
    const int err = errno;
    pm_respond_cleanup(n);
    PM_SAY(2, 159);
    PM_SAY(2, 551, strerror(err));
    return Waited::failed;
  }
  return Waited::served;
}

// The heartbeat: the time to the next interval, and the status check once
// an interval has passed. False when the check ended the loop.
bool heartbeat_check(int n)
{
  if (mp_pulse == 0)
    return true;
  const long now = static_cast<long>(time(nullptr));
  wait_seconds = mp_pulse - static_cast<int>(now % mp_pulse);
  if (now - prev_time >= mp_pulse && pm_check_status(n) == 0) {
    pm_respond_cleanup(n);
    return false;
  }
  prev_time = now;
  return true;
}

// Standard input (one read), then one message from each ready daemon in
// master_info order.
int serve_input_and_daemons(int n, const Wait& w)
{
  if (w.stdin_at >= 0 && stdin_watched() &&
      w.fds[static_cast<size_t>(w.stdin_at)].revents != 0) {
    if (int rc = read_stdin(n); rc != GO_ON)
      return rc;
  }

  for (int d = 0; d < num_masters; ++d) {
    const int at = w.at[static_cast<size_t>(d)];
    if (at < 0 || active[d] == 0)
      continue;
    if (w.fds[static_cast<size_t>(at)].revents == 0 && !pm_SSM_buffered(master_info[d].sockfd))
      continue;
    if (int rc = read_daemon(n, d); rc != GO_ON)
      return rc;
  }
  return GO_ON;
}

int pass(int n, Wait& w)
{
  open_continue_window(w);
  carry_out_signals(w);
  if (step_over(n))
    return 0;
  bool all_buffered = false;
  const int wait_ms = build_wait_set(w, all_buffered);
  switch (wait_once(n, w, wait_ms, all_buffered)) {
  case Waited::interrupted:
    return GO_ON;
  case Waited::failed:
    return 1;
  case Waited::served:
    break;
  }
  if (!heartbeat_check(n))
    return 1;
  return serve_input_and_daemons(n, w);
}

} // namespace

std::vector<long> pm_payload_numbers(const char* payload, int length, size_t most)
{
  std::vector<long> out;
  const std::string text(payload != nullptr ? payload : "",
                         payload != nullptr && length > 0 ? static_cast<size_t>(length) : 0);
  const char* p = text.c_str();
  while (out.size() < most) {
    char* end;
    const long v = strtol(p, &end, 10);
    if (end == p)
      break;
    out.push_back(v);
    p = end;
  }
  return out;
}

void pm_respond_free_message()
{
  free(cur.payload);
  cur.payload = nullptr;
  cur.length = 0;
}

int pm_route_stdin(int n, const char* bytes, int length, int mode)
{
  if (mode == PM_STDIN_ALL)
    return pm_broadcast(state_mask, bytes, length, SSM_STDIN);
  if (mode >= 0 && mode < n) {
    if (state_mask[mode] == 0) {
      PM_DEBUG(1, "Standard input for task %d, which has ended, dropped", mode);
      return 0;
    }
    return pm_SSM_write(sockfd[mode], bytes, length, SSM_STDIN, SSM_HOME, mode);
  }
  PM_SAY(2, 605);
  return 3;
}

int pm_route_SSM(int n, const char* payload, int length, int type, int source, int destination)
{
  if (destination < 0 || destination >= n) {
    PM_SAY(2, 604, source, destination);
    return 3;
  }
  PM_DEBUG(1, "Relaying message type %d from task %d to task %d", type, source, destination);
  if (state_mask[destination] == 0) {
    PM_DEBUG(1, "Task %d not active", destination);
    return 0;
  }
  return pm_SSM_write(sockfd[destination], payload, length, type, source, destination);
}

int pm_respond()
{
  const int n = mp_procs;
  if (step_start(n) != 0)
    return -1;
  Wait w;
  int rc;
  do
    rc = pass(n, w);
  while (rc == GO_ON);
  pm_respond_cleanup(n);
  return rc;
}
