// The start of the node daemons through the batch scheduler: for a batch
// job, or an interactive job whose nodes the scheduler allocated, the
// scheduler's spawn calls start the daemon program on every node and hand
// back a connected socket, in place of contact's own connections.
//
// Not built yet: contact says so and ends.
#include "pm_common_args.h"
#include "pm_contact_internal.h"

int connect_through_scheduler(ContactState& /*cs*/)
{
  sayMessage(2, rinq_cat, 551, "Starting the daemons through the batch scheduler is not built yet");
  return -1;
}
