// Command input for the tasks.
#pragma once

// 0 the step's command strings were sent; 1 the command input has ended;
// 2 it ended before the first command (or inside an MPMD set); negative a
// failure, already reported.
int pm_command(char* cmdfile, int argc, char** argv);
