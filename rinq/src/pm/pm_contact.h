// Contact with the node daemons.
#pragma once

#include "pm_alloc.h"

// Reports a contact or attach collection that timed out or was interrupted.
// A code with its high bit set selects the per-task form: its low byte is
// the code, count is the number of tasks, and every task whose flag is 0 is
// named with its host.
int pm_timeout(int code, int count, const int* flags, const TaskHost* hosts);
