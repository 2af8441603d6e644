// The launcher's side of the network-table exchange: every daemon reports
// the adapter windows it reserved for its tasks (SSM_NTBL_INFO), the
// launcher keeps them in the host records and sends every daemon the
// job's whole table (SSM_GLOBAL_NTBL). It runs inside contact, after the
// last acknowledgement pass, under contact's time budget.
//
// Not built yet: the exchange says so and ends contact.
#include "pm_common_args.h"
#include "pm_contact_internal.h"

int network_table_exchange(ContactState& /*cs*/, const Budget& /*budget*/)
{
  sayMessage(2, rinq_cat, 551, "The network-table exchange is not built yet");
  return -1;
}
