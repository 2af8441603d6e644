// Contact with the node daemons.
#pragma once

#include "pm_alloc.h"

// Daemon record, one per distinct node address, in the order of the
// grouping table (by address, then task number).
struct MasterInfo {
  int sockfd;     // connected socket to the node's daemon
  int first_task; // lowest task number on the node: the daemon's own id
  int task_count;
  int* tasks;     // the node's task numbers, ascending
};
extern MasterInfo* master_info;
extern int num_masters;

// Reports a contact or attach collection that timed out or was interrupted.
// A code with its high bit set selects the per-task form: its low byte is
// the code, count is the number of tasks, and every task whose flag is 0 is
// named with its host.
int pm_timeout(int code, int count, const int* flags, const TaskHost* hosts);
