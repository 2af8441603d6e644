// Placeholder: the partition-manager loop replaces this file.
#include "pm_respond.h"

#include "sayMessage.h"

int max_errcode = 0;

int pm_respond()
{
  _sayDebug_noX(1, "pm_respond: not built yet");
  return 1;
}
