// Placeholder: partition manager set-up, signals and shutdown replace this
// file.
#include "pm_manager.h"

#include <cstdlib>

#include "sayMessage.h"

volatile sig_atomic_t pm_terminate = 0;

int pm_mgr_init(int* /*argc*/, char** /*argv*/, char** /*envp*/)
{
  _sayDebug_noX(1, "pm_mgr_init: not built yet");
  return 1;
}

void pm_exit(int status)
{
  _sayDebug_noX(1, "pm_exit: status %d", status);
  exit(status & 0xff);
}
