// Contact under the checkpoint product: outside the product a
// checkpointable run is handed over to it; under it, a host-list run
// reaches its daemons at their virtual addresses. (The two passes of the
// exchange under the product are contact's own.)
//
// Not built yet: each path says so and ends contact.
#include "pm_common_args.h"
#include "pm_contact_internal.h"

int checkpoint_handover(ContactState& /*cs*/)
{
  sayMessage(2, rinq_cat, 551, "The hand-over to the checkpoint product is not built yet");
  return -1;
}

int checkpoint_virtual_addresses(ContactState& /*cs*/)
{
  sayMessage(2, rinq_cat, 551,
             "Contact through virtual node addresses under the checkpoint product is not built "
             "yet");
  return -1;
}
