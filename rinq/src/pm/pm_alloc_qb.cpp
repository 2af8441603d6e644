// Placeholder: the batch scheduler allocation (modes 1 and 2) and the
// scheduler session that pm_exit closes replace this file. Until then a
// scheduler allocation says that it is not built (message 551) and fails,
// and no scheduler library is ever loaded.
#include "pm_alloc.h"
#include "pm_common_args.h"
#include "sayMessage.h"

int notrun = 0;

int pm_qb_allocate(int* nprocs)
{
  _sayDebug_noX(1, "node allocation strategy = %d: scheduler allocation not built yet (%d tasks)",
                alloc_mode, *nprocs);
  sayMessage(2, rinq_cat, 551, "Node allocation through the batch scheduler is not built yet");
  return -1;
}

bool pm_qb_loaded() { return false; }

int pm_qb_close() { return 0; }

int pm_qb_reason(int* value, int* item)
{
  *value = 0;
  *item = 0;
  return -1;
}

void pm_qb_unload() {}
