#include "pm_contact.h"

#include "pm_rinq.h"
#include "sayMessage.h"

MasterInfo* master_info = nullptr;
int num_masters = 0;

int pm_timeout(int code, int count, const int* flags, const TaskHost* hosts)
{
  const int low = code & 0xff;
  if (low == 0)
    sayMessage(2, rinq_cat, 561, count);
  else if (low == 1)
    sayMessage(2, rinq_cat, 562, count);
  else
    _sayDebug_noX(1, "signal in pm_contact, nprocs=%d, code=%d", count, low);
  sayMessage(2, rinq_cat, 550);
  if (code < 0) {
    for (int t = 0; t < count; ++t)
      if (flags[t] == 0)
        sayMessage(2, rinq_cat, 555, t, hosts[t].host);
  } else {
    // The per-daemon form needs the daemon records of contact.
    _sayDebug_noX(1, "pm_timeout: per-daemon form not built yet");
  }
  return 0;
}
