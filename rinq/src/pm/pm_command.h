// Command input for the tasks, and the job keys.
//
// Every job step each task gets a command string (SSM_CMD_STR): the program
// named on the launcher's command line, or lines of the command file or of
// standard input, one line for all tasks (SPMD) or one per task (MPMD,
// "TASKID %d " in front). The input is chosen on the first call and kept for
// the run; each step reads on where the last one stopped.
#pragma once

#include <cstdint>

#include "pm_rinq_state.h"

// The largest storage a command text may have grown to.
constexpr int PM_CMD_MAX_STORAGE = 24576;

// 0 the step's command strings were sent; 1 the command input has ended
// (quit, a terminating signal, or its end where a new step would begin);
// 2 it ended too early (before the first command, or inside an MPMD set);
// -1 a failure, already reported (an MPMD line without a word among them).
int pm_command(char* cmdfile, int argc, char** argv);

// Sends "TASKID %d " and the argument words to one task; 0 or -1 reported.
// Nothing calls it.
int pm_command_single(int task, int argc, char** argv);

// The job id sent as JOBID; also stored in job_key. Never negative; below
// 65536 when the launcher loads the network table.
int pm_create_jobid();

// The checkpoint job id: 15 bits of the process id above 16 bits of the
// time in units of 256 seconds; never negative.
int pm_create_snav_jobid(int pid);
