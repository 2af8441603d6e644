// The scheduler stand-in's entries that start daemon programs. Until the
// start of the daemons through the scheduler is built, each one is logged
// and refuses with -1.
#include "qb_standin.h"

using namespace qb_standin;

extern "C" {

int qb_spawn() { return -1; }

int qb_spawn_connect(int version, void* /*mgmt*/, void* /*step*/, void* /*machine*/,
                     const char* program, void** err)
{
  if (err != nullptr)
    *err = nullptr;
  log_call("qb_spawn_connect", -1, "%d %s", version, program);
  return -1;
}

int qb_spawn_task(void* /*mgmt*/, void* /*step*/, const char* program, void* /*instance*/,
                  int flags)
{
  log_call("qb_spawn_task", -1, "%s %d", program, flags);
  return -1;
}

int qb_spawn_write(int version, int fd, void* /*mgmt*/, void** /*err*/)
{
  log_call("qb_spawn_write", -1, "%d %d", version, fd);
  return -1;
}

int qb_spawn_read(int version, int fd, void* /*mgmt*/, void** /*err*/)
{
  log_call("qb_spawn_read", -1, "%d %d", version, fd);
  return -1;
}

} // extern "C"
