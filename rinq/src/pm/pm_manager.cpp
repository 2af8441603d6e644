// Partition manager set-up, the broadcasts to the daemons, and the way out.
//
// pm_mgr_init runs once after flag parsing: option checks, the allocation,
// the checks that depend on the task count it settles, the signal table and
// daemon contact, in that order. Every launcher message to all daemons goes
// through pm_broadcast or pm_broadcast_active. pm_exit is the one exit of
// the launcher: it carries out signals still queued (with the handled
// signals blocked for good, so that it runs once), removes the temporary
// files, tells every daemon to exit without blocking on any of them, and
// frees the per-task tables.
#include "pm_manager.h"

#include <fcntl.h>
#include <strings.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "pm_alloc.h"
#include "pm_b2b.h"
#include "pm_b2b_types.h"
#include "pm_common.h"
#include "pm_common_args.h"
#include "pm_contact.h"
#include "pm_rinq_state.h"

int load_ntbl = 0;
int restarted = 0;

namespace {

bool broken_connection(int rc) { return rc == EPIPE || rc == ECONNRESET || rc == ENOTCONN; }

// Writes one broadcast message to daemon d: 0, -1 when its connection is
// broken (message 565), or the writer's failure code.
int send_to_daemon(int d, const char* payload, int length, int type)
{
  const MasterInfo& m = master_info[d];
  const int dest = (type == SSM_CMD_STR || type == SSM_VASKD_EXIT) ? m.first_task : SSM_BROADCAST;
  const int rc = pm_SSM_write(m.sockfd, payload, length, type, SSM_HOME, dest);
  if (rc == 0)
    return 0;
  if (broken_connection(rc)) {
    sayMessage(2, rinq_cat, 565, m.first_task);
    errno = rc; // for the caller's report of the failed broadcast
    return -1;
  }
  return rc;
}

// The empty SSM_VASKD_EXIT in one non-blocking write: a daemon that reads
// nothing must not hold the launcher, not even after part of the message
// went out (the connection is closed right after anyway). 0 or the errno
// value; a short write counts as one that would block.
int write_exit_message(int fd, int first_task)
{
  unsigned char head[SSM_HEADER_SIZE];
  pm_SSM_header(head, 0, SSM_VASKD_EXIT, SSM_HOME, first_task);
  for (;;) {
    const ssize_t w = write(fd, head, sizeof head);
    if (w == static_cast<ssize_t>(sizeof head))
      return 0;
    if (w >= 0)
      return EAGAIN;
    if (errno != EINTR)
      return errno;
  }
}

bool serves_flagged_task(const MasterInfo& m, const int32_t* task_flags)
{
  for (int i = 0; i < m.task_count; ++i)
    if (task_flags[m.tasks[i]] != 0)
      return true;
  return false;
}

// The scheduler job of an interactive scheduler run is closed and the
// library unloaded; a job closed already, or handed over to the
// checkpoint product, is left as it is.
void close_scheduler_job()
{
  if (!interactive_qb || restarted || !pm_qb_loaded())
    return;
  const int rc = pm_qb_close();
  _sayDebug_noX(2, "Return code from qb_close: %d", rc);
  if (rc == -6 && !notrun) {
    int value = 0, item = 0;
    const int got = pm_qb_reason(&value, &item);
    const char* lib = getenv("MP_RMLIB");
    if (got == 0)
      sayMessage(2, rinq_cat, 366, lib != nullptr ? lib : "Bexla", value);
    else
      sayMessage(2, rinq_cat, 157, got, item);
  }
  pm_qb_unload();
}

} // namespace

int pm_broadcast(int32_t* task_flags, const char* payload, int length, int type)
{
  int result = 0;
  for (int d = 0; d < num_masters; ++d) {
    const MasterInfo& m = master_info[d];
    if (!serves_flagged_task(m, task_flags))
      continue;
    const int rc = send_to_daemon(d, payload, length, type);
    if (rc == -1) {
      for (int i = 0; i < m.task_count; ++i)
        state_mask[m.tasks[i]] = 0;
      result = -1;
    } else if (rc != 0) {
      return rc;
    }
  }
  return result;
}

int pm_flush_daemons(bool broadcast)
{
  int result = 0;
  for (int d = 0; d < num_masters; ++d) {
    const MasterInfo& m = master_info[d];
    if (m.sockfd < 0)
      continue;
    const int rc = pm_SSM_flush(m.sockfd);
    if (rc == 0)
      continue;
    if (broadcast && broken_connection(rc)) {
      sayMessage(2, rinq_cat, 565, m.first_task);
      for (int i = 0; i < m.task_count; ++i)
        state_mask[m.tasks[i]] = 0;
      errno = rc;
      result = -1;
    } else if (result == 0) {
      result = rc;
    }
  }
  return result;
}

int pm_broadcast_active(int32_t* daemon_flags, const char* payload, int length, int type)
{
  int result = 0;
  for (int d = 0; d < num_masters; ++d) {
    if (daemon_flags[d] == 0)
      continue;
    const int rc = send_to_daemon(d, payload, length, type);
    if (rc == -1) {
      daemon_flags[d] = 0;
      result = -1;
    } else if (rc != 0) {
      return rc;
    }
  }
  return result;
}

int pm_remote_shutdown()
{
  for (int d = 0; d < num_masters; ++d) {
    if (active[d] == 0)
      continue;
    const MasterInfo& m = master_info[d];
    _sayDebug_noX(2, "Sending VASKD_EXIT to task %d", m.first_task);
    const int flags = fcntl(m.sockfd, F_GETFL);
    if (flags >= 0)
      fcntl(m.sockfd, F_SETFL, flags | O_NONBLOCK);
    const int rc = write_exit_message(m.sockfd, m.first_task);
    active[d] = 0;
    for (int i = 0; i < m.task_count; ++i) {
      state_mask[m.tasks[i]] = 0;
      state[m.tasks[i]] = PM_TASK_IDLE;
    }
    if (rc == EAGAIN || rc == EWOULDBLOCK) {
      sayMessage(2, rinq_cat, 559, d);
    } else if (rc != 0 && rc != EPIPE) {
      sayMessage(2, rinq_cat, 170);
      sayMessage(2, rinq_cat, 551, strerror(rc));
    }
    close(m.sockfd);
  }
  return 0;
}

int pm_mgr_init(int* /*argc*/, char** /*argv*/, char** envp)
{
  if (mp_retry == PM_RETRY_WAIT)
    mp_retrycount = 0;
  pm_set_msglevels(mp_infolevel);
  if (mp_cmdfile != nullptr && mp_stdinmode == PM_STDIN_NONE) {
    sayMessage(1, rinq_cat, 147, mp_cmdfile);
    mp_cmdfile = nullptr;
  }
  const char* rmlib = getenv("MP_RMLIB");
  if (rmlib != nullptr && rmlib[0] != '\0') {
    if (mp_qbfile != nullptr) {
      sayMessage(2, rinq_cat, 764, mp_qbfile);
      return -1;
    }
    mp_resd = 1;
  }
  load_ntbl = mp_devtype != nullptr &&
              (strcasecmp(mp_devtype, "fenn") == 0 || strcasecmp(mp_devtype, "brisn") == 0) &&
              mp_resd == 0 && mp_ozulib != nullptr && strcmp(mp_ozulib, "us") == 0;
  if (load_ntbl) {
    // One window per task and interface: the tables hold one instance.
    free(mp_instances);
    mp_instances = pm_strdup("1");
  }
  if (mp_program_name_supplied) {
    mp_pgmmodel = 1;
    pm_putenv("MP_PGMMODEL", "SPMD");
    mp_newjob = 0;
  }

  const int r_alloc = pm_alloc(&mp_procs);
  if (r_alloc < 0)
    return r_alloc;
  if (mp_stdoutmode >= 0 && mp_stdoutmode >= mp_procs) {
    sayMessage(2, rinq_cat, 401, mp_stdoutmode);
    return -1;
  }
  if (mp_stdinmode >= 0 && mp_stdinmode >= mp_procs) {
    sayMessage(2, rinq_cat, 402, mp_stdinmode);
    return -1;
  }
  const int r_signals = pm_set_mgr_handle();
  if (r_signals < 0)
    return r_signals;
  const int r_contact = pm_contact(mp_procs, nodes, envp);
  if (r_contact < 0)
    return r_contact;
  // Signals that came during contact go out before the launcher acts on
  // them. SIGTSTP and SIGCONT stay blocked until the loop's first pass.
  pm_handle_signals();
  if (pm_terminate)
    return -1;
  int result = r_alloc;
  if (r_signals > result)
    result = r_signals;
  if (r_contact > result)
    result = r_contact;
  return result;
}

void pm_exit(int status)
{
  static int exiting = 0;
  if (exiting)
    _exit(status & 0xff);
  exiting = 1;
  status = pm_signals_at_exit(status);

  // The launcher opens no descriptor or socket file of its own for a
  // debugger and writes no re-attach file, so only the attach file and the
  // checkpoint marker (named by the checkpoint job id) can be left.
  unlink(pm_attach_file_name().c_str());
  if (rum) {
    char path[64];
    snprintf(path, sizeof path, PM_CKPT_MARKER_QB, snav_jobid);
    unlink(path);
    snprintf(path, sizeof path, PM_CKPT_MARKER_NO_QB, snav_jobid);
    unlink(path);
  }

  if (mp_procs <= PM_MAX_TASKS) {
    _sayDebug_noX(2, "In pm_exit... About to call pm_remote_shutdown");
    const time_t start = time(nullptr);
    if (active != nullptr && state != nullptr && state_mask != nullptr)
      pm_remote_shutdown();
    _sayDebug_noX(2, "Elapsed time for pm_remote_shutdown: %d seconds",
                  static_cast<int>(time(nullptr) - start));
  }
  close_scheduler_job();

  // Adapter records exist only after an allocation, which needs a task
  // count within the limit (above it the tables are shorter than the count).
  pm_free_task_tables(mp_procs <= PM_MAX_TASKS ? mp_procs : 0);
  const time_t now = time(nullptr);
  char when[64];
  if (ctime_r(&now, when) == nullptr)
    when[0] = '\0';
  _sayDebug_noX(2, "In pm_exit... Calling exit with status = %d at %s", status, when);
  exit(status);
}
