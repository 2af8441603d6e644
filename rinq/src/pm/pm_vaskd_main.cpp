// vaskd: one daemon per job and node, started on the launcher's connection.
#include "pm_vaskd.h"

int main(int /*argc*/, char** argv)
{
  vaskd_startup(argv[0]);
  vaskd_read_initial_data();
  vaskd_validate();
  // The network-table exchange, the socket buffers and the signal handlers
  // come here, before the first job step.
  vaskd_job_steps();
}
