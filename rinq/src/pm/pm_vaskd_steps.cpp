// The job steps: command strings, the start of the tasks and the relay
// loop; in new-job mode again for every further step.
//
// A launcher that announces more command strings during the loop
// (SSM_CMD_STR_COUNT) gets them read; the tasks that already run are not
// started again and keep their pipes.
#include <cstdlib>

#include "pm_vaskd.h"

void vaskd_job_steps()
{
  for (;;) {
    vaskd_step_start();
    do {
      vaskd_read_commands();
      vaskd_start_tasks();
      heartbeat_setup(heartbeat, getenv("MP_PULSE"), vaskd_now());
      if (rum)
        vaskd_snav_step_start();
      vaskd_relay();
    } while (cmd_str_coming);
    if (!newjob) {
      // Every task's end is reported: nothing more goes to the launcher.
      vaskd_done_sending();
      vaskd_exit(0);
    }
  }
}
