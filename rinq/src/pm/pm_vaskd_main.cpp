// vaskd: one daemon per job and node, started on the launcher's connection.
#include "pm_vaskd.h"

int main(int /*argc*/, char** argv)
{
  vaskd_startup(argv[0]);
  vaskd_read_initial_data();
  vaskd_validate();
  // The network-table exchange and the socket buffers come here.
  vaskd_install_handlers();
  vaskd_job_steps();
}
