// The daemon's network-table exchange and the network-services library:
// the windows reserved for the node's tasks, reported to the launcher; the
// job's table received back and loaded into the adapter; the library's
// device-type call that task start uses for MP_DEVNUM; the library closed
// at the daemon's exit. The window lists and device names below are what
// task start hands each task (MP_MPI_NETWORK, MP_KLEP_NETWORK).
//
// Placeholder: the exchange is not built yet. The library counts as not
// loadable (task start then reports 224 for a nonzero MP_DEVNUM), no window
// list is ever filled and there is nothing to close.
#include "pm_vaskd.h"

uint16_t* mpi_winlist = nullptr;
uint16_t* klep_winlist = nullptr;
const char* mpi_device_name = nullptr;
const char* klep_device_name = nullptr;

int get_wexd_dlsyms() { return -1; }

int vaskd_wexd_devtype(uint16_t /*adapter*/, char* /*type*/, int /*size*/) { return -1; }

void vaskd_ntbl_close() {}
