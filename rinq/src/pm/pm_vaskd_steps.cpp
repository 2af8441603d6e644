// Stand-in for the job steps until task start and the relay loop are in:
// reads the launcher's messages the way the command-string reading does,
// logs the command strings, runs the checkpoint control start where the
// tasks would start, and ends through vaskd_exit on SSM_VASKD_EXIT. Once
// the strings of a step are in, everything but SSM_VASKD_EXIT is passed
// over (there are no tasks to give it to).
#include <poll.h>

#include <cerrno>
#include <cstdlib>

#include "pm_vaskd.h"

namespace {

// Waits until the launcher connection is readable; a checkpoint signal
// meanwhile is served at once.
void wait_for_launcher()
{
  for (;;) {
    pollfd p[2] = {{0, POLLIN, 0}, {snav_wake_fd, POLLIN, 0}};
    int n = poll(p, snav_wake_fd >= 0 ? 2 : 1, -1);
    if (n < 0 && errno != EINTR)
      return;
    pm_snav_service();
    if (n > 0 && p[0].revents != 0)
      return;
  }
}

} // namespace

void vaskd_job_steps()
{
  int taken = 0;
  bool step_started = false;
  for (;;) {
    wait_for_launcher();
    char* payload = nullptr;
    int length = 0, type = 0, source = 0, dest = 0;
    int rc = pm_SSM_read(0, &payload, &length, &type, &source, &dest);
    if (rc != 0) {
      vaskd_log("err reading command string or other message, rc = %d\n", rc);
      vaskd_exit(1);
    }
    if (type == SSM_VASKD_EXIT) {
      newjob = 0;
      vaskd_exit(1);
    }
    if (step_started) {
      free(payload);
      continue;
    }
    switch (type) {
    case SSM_CMD_STR:
      vaskd_log("Command string received: <%s>\n", payload != nullptr ? payload : "");
      if (!mpmd || ++taken >= num_tasks) {
        taken = 0;
        step_started = true;
        if (rum)
          vaskd_snav_step_start();
      }
      break;
    case SSM_SIG_NOACK:
    case SSM_CMD_STR_COUNT:
      break;
    case SSM_PULSE:
    case SSM_EOF:
      if (newjob)
        break;
      [[fallthrough]];
    default:
      vaskdReport(2, 641);
      vaskd_log("msg type is %d\n", type);
      vaskd_exit(1);
    }
    free(payload);
  }
}
