// Launcher flags and MP_ environment settings: the job settings (globals
// named mp_ and the setting) that pm_parse_args fills.
#pragma once

extern int mp_procs;
extern int mp_infolevel;
extern int mp_newjob;
extern int mp_stdinmode;
extern char* mp_cmdfile;

// 0 no error; -1 at least one error was printed; 1 a fatal error stopped
// the parse.
int pm_parse_args(int* argc, char** argv, int remove);
void pm_delete_arg(int remove, int* position, int* left, int* last, char** argv);
