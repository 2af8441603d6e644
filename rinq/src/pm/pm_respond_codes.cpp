// Collective responses, exit codes, the heartbeat watch and the end of a
// step.
//
// Every collective counts with pm_collective. The exit reports keep the
// step's code in exited_r.value and end the loop when every task has
// reported; the first task that ends with code 1 or by a signal has every
// daemon told to end its tasks (once per step). A daemon that cannot be
// told is taken out of use and counts as lost for the step's code, and a
// kept code is folded into the step's code at every end of the loop, so a
// failed step is never reported as 0.
#include "pm_respond_codes.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "pm_b2b.h"
#include "pm_b2b_types.h"
#include "pm_common_args.h"
#include "pm_contact.h"
#include "pm_manager.h"
#include "pm_respond.h"
#include "pm_respond_exchange.h"
#include "pm_respond_output.h"
#include "pm_rinq_state.h"

// Turns messages from tasks and daemons into step state: each handler feeds a response table, and
// the report that completes a cycle triggers the follow-up, such as a broadcast, a self-stop or
// the end of the step. The handlers share state_mask, step_errcode, shutdown_sent, signal_sent and
// pm_pulses, which needs one record per daemon before a pulse is handled. Exit reports run through
// pm_exit_report, pm_exited_response and pm_keep_code, and pm_respond_cleanup then folds the
// result into the job's code. A step must be armed with pm_respond_cleanup_arm, or its cleanup
// does nothing.
std::vector<PulseRecord> pm_pulses;
long pm_step_start = 0;

namespace {
// Starts as true, so a cleanup before the first arming is a no-op. Several failure paths may call
// the cleanup in one step, and this flag lets just the first one act.
bool cleaned = true;

// The leading decimal of a payload.
int leading_number(const char* payload, int length)
{
  const std::vector<long> v = pm_payload_numbers(payload, length, 1);
  // A payload without a number counts as 0, so such an exit report is kept as code 0.
  return v.empty() ? 0 : static_cast<int>(v[0]);
}

bool serves_live_task(const MasterInfo& m)
{
  for (int i = 0; i < m.task_count; ++i)
    if (state_mask[m.tasks[i]] != 0)
      return true;
  return false;
}

} // namespace

// ---- Pure rules --------------------------------------------------------

int pm_keep_code(int kept, int c)
{
  // The result depends on the order of reports: 0, 5, -9 keeps 5, while 0, -9, 5 keeps -9.
  if (kept == PM_NO_VALUE)
    return c;
  if (c >= 0)
    return (c > kept && kept >= 0) ? c : kept;
  return kept == 0 ? c : kept;
}

// A task ended by signal 9 is kept as -9 and gives 128 + 9 = 137.
int pm_step_code(int kept) { return kept >= 0 ? kept : 128 - kept; }

int pm_fold_code(int job_code, int s)
{
  if (s >= 0)
    return s > job_code ? s : job_code;
  // With job code 0, s = -15 gives 143; with job code 3 the same s leaves 3.
  return job_code == 0 ? 128 - s : job_code;
}

void pm_pulse_counted(std::vector<PulseRecord>& daemons, int d)
{
  PulseRecord& r = daemons[static_cast<size_t>(d)];
  // Raising the count to the largest makes the lag measure pulses missed since this daemon last
  // spoke, not over the whole step. With counts 7 and 4, a pulse of the second gives 5, then 7, so
  // a daemon that has just pulsed is never behind.
  ++r.count;
  for (const PulseRecord& o : daemons)
    r.count = std::max(r.count, o.count);
}

std::vector<int> pm_pulse_failures(const std::vector<PulseRecord>& daemons, long now,
                                   long step_start, int interval)
{
  std::vector<int> failed;
  bool any = false;
  int lo = 0, hi = 0;
  for (const PulseRecord& r : daemons) {
    if (!r.judged)
      continue;
    lo = any ? std::min(lo, r.count) : r.count;
    hi = any ? std::max(hi, r.count) : r.count;
    any = true;
  }
  // Lagging alone is not enough, nor is silence alone. With counts 7, 7, 4 the spread is 3, so the
  // check goes on; 4 is below 7 - 2, and with an interval of 10 the third daemon fails once it has
  // been silent for 30 seconds.
  if (!any || hi - lo <= 2)
    return failed;
  for (size_t d = 0; d < daemons.size(); ++d) {
    const PulseRecord& r = daemons[d];
    const long since = r.last >= 0 ? r.last : step_start;
    if (r.judged && r.count < hi - 2 && now - since >= 3L * interval)
      failed.push_back(static_cast<int>(d));
  }
  return failed;
}

// ---- Collectives -------------------------------------------------------

int pm_exited_response(RespTable* table, int n, int32_t* mask, int task, const char* payload,
                       int length, int* step_code)
{
  if (task < 0 || task >= n || mask[task] == 0)
    return -1;
  // A count of 0 marks a new cycle. The table is reset while this task is still set in the mask;
  // its entry is cleared only at the end of the function.
  if (table->count == 0)
    pm_reset(table, n, mask);
  if (table->flags[task] == 0) {
    table->value = pm_keep_code(table->value, leading_number(payload, length));
    table->flags[task] = 1;
    ++table->count;
    // Asked once per cycle, at the first exit report. The flags printed are those of the global
    // exit_r, not of the table passed in, in rows of 80 that begin with the row's first task
    // number.
    if (table->count == 1 && getenv("MP_S_CONFIRM_EXIT") != nullptr) {
      char text[128];
      const int k = snprintf(text, sizeof text, "\n\ntask %d exited with code %d\n", task,
                             table->value);
      pm_output_write(1, text, static_cast<size_t>(k));
      std::string flags = "exit request status:";
      for (int i = 0; i < n; ++i) {
        if (i % 80 == 0) {
          snprintf(text, sizeof text, "\n%4d:", i);
          flags += text;
        }
        flags += exit_r.flags[i] != 0 ? '1' : '0';
      }
      pm_output_write(1, flags.data(), flags.size());
      pm_confirm("TERMINATE");
    }
  }
  int result = table->count;
  if (table->count >= table->expected) {
    // A code already set, such as 255 for a lost daemon, is not overwritten by the kept code.
    if (*step_code == 0)
      *step_code = pm_step_code(table->value);
    table->count = 0;
    result = 0;
  }
  // From here on the task is no longer live: a second report from it returns -1 and cannot change
  // the kept code.
  mask[task] = 0;
  return result;
}

int pm_ack_response(RespTable* table, int n, int32_t* mask, int daemon, const char*, int)
{
  return pm_collective(table, n, mask, daemon);
}

int pm_exit_response(RespTable* table, int n, int32_t* mask, int task, const char*, int)
{
  return pm_collective(table, n, mask, task);
}

int pm_flush_response(RespTable* table, int n, int32_t* mask, int task, const char*, int)
{
  return pm_collective(table, n, mask, task);
}

int pm_sync_response(RespTable* table, int n, int32_t* mask, int task, const char*, int)
{
  return pm_collective(table, n, mask, task);
}

int pm_finalize_response(RespTable* table, int n, int32_t* mask, int task, const char*, int)
{
  return pm_collective(table, n, mask, task);
}

// ---- Handlers ------------------------------------------------------------

int pm_exit_report(int n, int task, const char* payload, int length)
{
  const int c = leading_number(payload, length);
  // Codes -64 to -1 are negated signal numbers, so -11 is reported with the text of signal 11. The
  // message is dropped only when mp_stopall_flag is set and mp_infolevel is 0.
  if (c >= -64 && c <= -1) {
    if (!(mp_stopall_flag && mp_infolevel == 0))
      PM_SAY(2, 251, task, strsignal(-c));
  } else {
    PM_SAY(0, 252, task, c);
  }
  // The completed cycle is tested before the shutdown, so a last report with code 1 or a signal
  // ends the step without telling daemons to end tasks that have all reported.
  const int rc = pm_exited_response(&exited_r, n, state_mask, task, payload, length, &step_errcode);
  if (rc == 0) {
    PM_DEBUG(1, "All remote tasks have exited: maxx_errcode = %d", step_errcode);
    pm_respond_cleanup(n);
    return PM_RESPOND_DONE;
  }
  if ((c == 1 || c < 0) && !shutdown_sent) {
    if (c == 1)
      PM_SAY(2, 301, task);
    else
      PM_DEBUG(1, "Forcing all remote tasks to exit: rc = %d", c);
    shutdown_sent = 1;
    pm_shutdown_job(n);
  }
  return 0;
}

int pm_ack_received(int daemon)
{
  // The members of this cycle are daemons, so it counts against num_masters and active instead of
  // the task mask.
  if (pm_ack_response(&ack_r, num_masters, active, daemon, nullptr, 0) != 0)
    return 0;
  const int s = signal_sent;
  PM_DEBUG(1, "All nodes have acknowledged. Action = %d", s);
  switch (s) {
  case SIGSTOP:
    PM_SAY(1, 592);
    // The pending action is cleared, contsigset unblocked and the output drained before the stop,
    // because nothing after the kill runs until the process is continued.
    signal_sent = -1;
    sigprocmask(SIG_UNBLOCK, &contsigset, nullptr);
    mp_waiting_for_stop = 0;
    pm_output_drain();
    kill(getpid(), SIGSTOP);
    break;
  case -1:
    break;
  case -2:
  case SIGHUP:
  case SIGQUIT:
  case SIGKILL:
  case SIGTERM:
    signal_sent = -1;
    break;
  default:
    PM_SAY(1, 593, s);
    signal_sent = -1;
    break;
  }
  return 0;
}

int pm_exit_request(int n, int task)
{
  if (pm_exit_response(&exit_r, n, state_mask, task, nullptr, 0) != 0)
    return 0;
  char go[SSM_IO_COMMAND_ALL_SIZE] = {};
  snprintf(go, sizeof go, "%d\n", 5);
  // The whole zero-filled buffer is sent, not just the text, so the message has a fixed size.
  if (pm_broadcast(state_mask, go, sizeof go, SSM_IO_COMMAND) != 0) {
    // The cleanup comes before the message, so the step's buffered output is written out first.
    pm_respond_cleanup(n);
    PM_SAY(2, 590);
    return 1;
  }
  return 0;
}

int pm_finalize_request(int n, int task)
{
  if (pm_finalize_response(&finalizeReq_r, n, state_mask, task, nullptr, 0) != 0)
    return 0;
  if (pm_broadcast(state_mask, nullptr, 0, SSM_FINALIZE_DONE) != 0) {
    pm_respond_cleanup(n);
    PM_SAY(2, 138, "finalize");
    return 1;
  }
  return 0;
}

int pm_pulse_resp(int daemon)
{
  const MasterInfo& m = master_info[daemon];
  const int rc = pm_SSM_write(m.sockfd, nullptr, 0, SSM_PULSE, SSM_HOME, io_mode[0]);
  // The count shown does not yet include this pulse, since pm_pulse_received answers before it
  // counts.
  PM_DEBUG(4, "Task %d pulse acknowledged, count is %d curr_time is %d", m.first_task,
           pm_pulses[static_cast<size_t>(daemon)].count, static_cast<int>(time(nullptr)));
  if (rc != 0) {
    PM_SAY(2, 791, nodes[m.first_task].host);
    return 1;
  }
  return 0;
}

int pm_pulse_received(int n, int daemon)
{
  if (mp_pulse == 0)
    return 0;
  pm_pulses[static_cast<size_t>(daemon)].last = static_cast<long>(time(nullptr));
  // A failed answer is reported by message 791 but does not end the loop; the result is ignored
  // here.
  pm_pulse_resp(daemon);
  pm_pulse_counted(pm_pulses, daemon);
  if (pm_check_status(n) == 0) {
    // The cleanup empties pm_pulses, so no record may be used after it.
    pm_respond_cleanup(n);
    return 1;
  }
  return 0;
}

int pm_check_status(int /*n*/)
{
  // Refreshed at each check, because tasks may have ended since the last one.
  for (int d = 0; d < num_masters; ++d)
    pm_pulses[static_cast<size_t>(d)].judged = serves_live_task(master_info[d]);
  const long now = static_cast<long>(time(nullptr));
  const std::vector<int> failed = pm_pulse_failures(pm_pulses, now, pm_step_start, mp_pulse);
  // These bounds serve the debug line only; lo stays -1 when no daemon is judged.
  int hi = 0, lo = -1;
  for (const PulseRecord& r : pm_pulses)
    if (r.judged) {
      hi = std::max(hi, r.count);
      lo = lo < 0 ? r.count : std::min(lo, r.count);
    }
  if (lo >= 0 && hi - lo > 2)
    PM_DEBUG(1, "checking pulse status");
  for (int d : failed) {
    const MasterInfo& m = master_info[d];
    const PulseRecord& r = pm_pulses[static_cast<size_t>(d)];
    PM_DEBUG(1, "The current time is %d ", static_cast<int>(now));
    PM_DEBUG(1, "Task %d last pulse was  at %d pulse timeout occurred ", m.first_task,
             static_cast<int>(r.last >= 0 ? r.last : pm_step_start));
    PM_SAY(2, 792, nodes[m.first_task].host);
  }
  return failed.empty() ? 1 : 0;
}

int pm_shutdown_job(int /*n*/)
{
  int result = 0;
  for (int d = 0; d < num_masters; ++d) {
    if (active[d] == 0)
      continue;
    const MasterInfo& m = master_info[d];
    bool untold = false;
    for (int i = 0; i < m.task_count; ++i)
      untold = untold || state[m.tasks[i]] != PM_TASK_IDLE;
    if (!untold)
      continue;
    PM_DEBUG(1, "Sending SIGTERM to task %d: shutting down task", m.first_task);
    // Non-blocking for this one send, so a daemon that does not read cannot stall the manager: a
    // full socket comes back as an error. The old flags are restored straight afterwards.
    const int flags = fcntl(m.sockfd, F_GETFL);
    if (flags >= 0)
      fcntl(m.sockfd, F_SETFL, flags | O_NONBLOCK);
    char text[8];
    const int len = snprintf(text, sizeof text, "%d\n", SIGTERM);
    result = pm_SSM_write(m.sockfd, text, len, SSM_SIG_NOACK, SSM_HOME, m.first_task);
    if (flags >= 0)
      fcntl(m.sockfd, F_SETFL, flags);
    if (result == 0)
      continue;
    // Must be read before the loop below clears the mask, or the daemon would always seem to have
    // had no live task.
    const bool had_live = serves_live_task(m);
    active[d] = 0;
    for (int i = 0; i < m.task_count; ++i) {
      state_mask[m.tasks[i]] = 0;
      state[m.tasks[i]] = PM_TASK_LOST;
    }
    // Its connection is no longer read, so no end of file will report it:
    // the step counts it as lost here.
    if (had_live)
      step_errcode = 255;
    if (result == EAGAIN || result == EWOULDBLOCK || result == EPIPE)
      PM_SAY(2, 184, m.first_task);
    else
      PM_SAY(2, 170);
    PM_SAY(2, 551, strerror(result));
  }
  return result;
}

int pm_acct_response(int /*n*/, int task, const char*, int, int source)
{
  PM_DEBUG(1, "Accounting data from task %d for source %d:", task, source);
  return 0;
}

void pm_respond_cleanup_arm() { cleaned = false; }

int pm_respond_cleanup(int n)
{
  if (cleaned)
    return 0;
  // Set before the work starts, so a nested call returns at once.
  cleaned = true;
  pm_respond_free_message();
  // Both streams must be flushed before the buffers are released.
  pm_iobufs.flush_stream(1);
  pm_iobufs.flush_stream(2);
  pm_iobufs.release();
  pm_pulses.clear();
  pm_connect_release();
  // A kept code whose cycle did not complete (a daemon taken out of use,
  // or no live task left) still decides the step when nothing else has.
  if (step_errcode == 0 && exited_r.value != PM_NO_VALUE)
    step_errcode = pm_step_code(exited_r.value);
  // Folding happens after the kept code has been applied, so the job's code sees the step's final
  // value.
  max_errcode = pm_fold_code(max_errcode, step_errcode);
  (void)n;
  pm_output_drain();
  return 0;
}

// ---- The confirmation ------------------------------------------------------

void pm_confirm(const char* what)
{
  for (;;) {
    std::string prompt = std::string("\n\nTYPE 'END' TO ") + what + "\n\n";
    pm_output_write(1, prompt.data(), prompt.size());
    pm_output_drain();
    // A signal must not be held up by the wait (reads restart).
    pollfd p{0, POLLIN, 0};
    // A failed wait is taken as confirmation, like end of input.
    if (pm_wait(&p, 1, -1, PM_WAIT_SIGNAL_PIPE | PM_WAIT_CARRY_OUT) < 0)
      return;
    char buf[1024];
    ssize_t got;
    do
      got = read(0, buf, sizeof buf);
    while (got < 0 && errno == EINTR);
    if (got <= 0)
      return; // end of input (or a failed read) counts as "END"
    // The buffer has no terminating NUL, so the length is checked first and the echo below is
    // limited to 6 bytes, which fits its 32-byte buffer.
    if (got >= 3 && strncasecmp(buf, "END", 3) == 0)
      return;
    char echo[32];
    const int k = snprintf(echo, sizeof echo, "You entered %.*s", static_cast<int>(std::min<ssize_t>(got, 6)), buf);
    pm_output_write(1, echo, static_cast<size_t>(k));
  }
}
