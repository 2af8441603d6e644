// vaskd: one daemon per job and node, started on the launcher's connection.
#include "pm_vaskd.h"

int main(int /*argc*/, char** argv)
{
  vaskd_startup(argv[0]);
  vaskd_read_initial_data();
  vaskd_validate();
  if (load_ntbl)
    vaskd_network_tables();
  vaskd_socket_buffers();
  vaskd_install_handlers();
  vaskd_job_steps();
}
