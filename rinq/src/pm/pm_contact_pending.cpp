// Weak stand-ins for what the partition-manager set-up and the allocation
// will define (see pm_contact_pending.h).
#include "pm_contact_pending.h"

#include <cerrno>

#include "pm_b2b.h"
#include "pm_b2b_types.h"
#include "pm_contact.h"
#include "sayMessage.h"

// Defaults that let the launcher link and run alone: both mode flags are off, no signal pipe
// exists, and a broadcast writes its message to each flagged daemon in turn.
__attribute__((weak)) int load_ntbl = 0;
__attribute__((weak)) int interactive_qb = 0;

__attribute__((weak)) int pm_signal_fd() { return -1; }

__attribute__((weak)) int pm_broadcast_active(int32_t* flags, const char* payload, int length,
                                              int type)
{
  int result = 0;
  for (int d = 0; d < num_masters; ++d) {
    if (flags[d] == 0)
      continue;
    const MasterInfo& m = master_info[d];
    const int dest = type == SSM_CMD_STR || type == SSM_VASKD_EXIT ? m.first_task : SSM_BROADCAST;
    const int rc = pm_SSM_write(m.sockfd, payload, length, type, SSM_HOME, dest);
    if (rc == EPIPE) {
      _sayDebug_noX(1, "pm_broadcast_active: the daemon of task %d is gone", m.first_task);
      // The -1 outlasts later successful writes, but a later failure other than EPIPE returns its
      // own code, with this flag already cleared.
      flags[d] = 0;
      result = -1;
    } else if (rc != 0) {
      return rc;
    }
  }
  return result;
}
