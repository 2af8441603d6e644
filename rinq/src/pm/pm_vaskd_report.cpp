// The daemon's log, its error reports to the launcher and its
// out-of-memory path.
//
// The log is a stdio stream flushed after every write, so a fork never
// duplicates buffered lines and a crash loses none. While it is open it is
// the catalog's only destination; otherwise standard error (the launcher
// connection) is. An error report switches the catalog to the message
// buffer (plus the log) for one message and sends the buffer as SSM_ERROR.
#include <signal.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <new>

#include "pm_common.h"
#include "pm_vaskd.h"

void vaskd_log(const char* format, ...)
{
  if (!vaskdlog || vaskd_lfp == nullptr)
    return;
  va_list ap;
  va_start(ap, format);
  vfprintf(vaskd_lfp, format, ap);
  va_end(ap);
  pm_fflush(vaskd_lfp);
}

void vaskd_log_close(bool remove)
{
  if (vaskd_lfp == nullptr)
    return;
  setMessageDestination_noX(MSG_DEST_STDERR, 2);
  setMessageFILE_noX(nullptr); // closes the stream
  vaskd_lfp = nullptr;
  vaskdlog = 0;
  if (remove)
    unlink(vaskd_logfile_name);
}

int vaskd_report_begin()
{
  msgbuf[0] = '\0';
  return setMessageDestination_noX(MSG_DEST_BUFFER | (vaskdlog ? MSG_DEST_LOG : 0), 2);
}

void vaskd_report_end(int saved, int source)
{
  setMessageDestination_noX(saved, 2);
  size_t n = strnlen(msgbuf, sizeof msgbuf - 1);
  if (n == 0)
    return;
  if (msgbuf[n - 1] == '\n')
    msgbuf[--n] = '\0';
  pm_SSM_write(2, msgbuf, static_cast<int>(n) + 1, SSM_ERROR, source, SSM_HOME);
}

void sigact_err() { vaskdReport(2, 208, strerror(errno)); }

void vaskd_out_of_memory(const char* /*file*/, int line)
{
  sigset_t all;
  sigfillset(&all);
  sigprocmask(SIG_BLOCK, &all, nullptr);
  pm_release_reserve([&] {
    vaskd_log("Dynamic memory allocation failed in module %s line %d\n", "pm_vaskd", line);
    int n = snprintf(msgbuf, sizeof msgbuf,
                     "ERROR: 0031-000  Dynamic memory allocation failed in module %s line %d\n",
                     "pm_vaskd", line);
    if (n > 0)
      pm_SSM_write(2, msgbuf, static_cast<int>(strlen(msgbuf)) + 1, SSM_ERROR, my_taskid,
                   SSM_HOME);
  });
  for (int i = 0; i < num_tasks && task_info != nullptr; ++i) {
    const vaskd_task& t = task_info[i];
    if (t.msg_passing_pid >= 0)
      kill(t.msg_passing_pid, SIGTERM);
    else if (t.forked_pid > 0)
      kill(-t.forked_pid, SIGTERM);
  }
  exit(1);
}
