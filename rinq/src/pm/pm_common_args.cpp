// Placeholder: the flag table and its parser replace this file.
#include "pm_common_args.h"

#include "sayMessage.h"

int mp_procs = 1;
int mp_infolevel = 1;
int mp_newjob = 0;
int mp_stdinmode = -1;
char* mp_cmdfile = nullptr;

int pm_parse_args(int* /*argc*/, char** /*argv*/, int /*remove*/)
{
  _sayDebug_noX(1, "pm_parse_args: not built yet");
  return 1;
}

void pm_delete_arg(int remove, int* position, int* left, int* last, char** argv)
{
  if (remove) {
    for (int i = *position; i < *last; ++i)
      argv[i] = argv[i + 1];
    argv[*last] = nullptr;
    --*last;
  } else {
    ++*position;
  }
  --*left;
}
