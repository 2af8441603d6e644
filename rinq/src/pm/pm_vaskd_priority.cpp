// The priority class of the job's tasks: when the job asks for one
// (MP_PRIORITY) and the priority-class file allows it, the first task's
// reported process id starts the priority adjuster, and every later one is
// fed to it.
//
// Placeholder: not built yet; a task's reported process id changes nothing.
#include "pm_vaskd.h"

void vaskd_priority_adjust(int /*index*/, const char* /*payload*/, int /*length*/) {}
