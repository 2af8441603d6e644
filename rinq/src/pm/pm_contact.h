// Contact with the node daemons: one connection per distinct node address,
// the job description to each daemon, and its acknowledgement.
#pragma once

#include <cstdint>

#include "pm_rinq_state.h"

// Reaches every node daemon of the job, sends each its job description and
// collects the acknowledgements. 0 every daemon acknowledged; 1 errors were
// reported and contact ran to its end; a positive write failure code; -1 a
// fatal failure, reported. envp is not used: the environment block is the
// process environment as it stands (contact exports into it first).
int pm_contact(int nprocs, TaskHost* hosts, char** envp);

// The order of the grouping table: addresses as the unsigned value of their
// four bytes with the first byte least significant (so the fourth octet
// counts most), then task numbers. qsort form on MasterTbl; -1, 0 or 1.
int compare(const void* a, const void* b);
// The value addresses are ordered by, built from the bytes so that it does
// not depend on the host's byte order.
uint32_t pm_addr_order(uint32_t inet_addr_value);

// Builds master_info from the sorted grouping table of nprocs pairs and
// writes each task's daemon index into its host record.
int setup_master_info(TaskHost* hosts, int nprocs);

// Plain text a daemon's node wrote on the connection instead of messages
// (what the framing reads as SSM_STDERR from source 0 to the launcher): a
// notice such as a daemon log that cannot be written, which must not fail
// the job. Writes it to standard error with its line ended and returns
// true; false for any other message. The waits of contact that read a
// daemon's answers call it before they judge a message unexpected.
bool pm_contact_plain_text(int type, int source, int destination, const char* payload,
                           int length);
