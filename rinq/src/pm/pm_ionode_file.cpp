// The I/O task list: the tasks of the job that run on the hosts of the I/O
// node file (MP_IONODEFILE), which task 0 receives as MP_IOTASKLIST in its
// per-task environment.
//
// Not built yet: contact says so and ends.
#include "pm_common_args.h"
#include "pm_contact_internal.h"

int parse_ionode_file(int /*nprocs*/, char** /*list*/)
{
  sayMessage(2, rinq_cat, 551, "The I/O task list (MP_IONODEFILE) is not built yet");
  return -1;
}
