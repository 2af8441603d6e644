// Placeholder: command input replaces this file.
#include "pm_command.h"

#include "sayMessage.h"

int pm_command(char* /*cmdfile*/, int /*argc*/, char** /*argv*/)
{
  _sayDebug_noX(1, "pm_command: not built yet");
  return -1;
}
