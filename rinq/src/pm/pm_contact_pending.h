// Pieces of the partition-manager set-up and of the allocation that contact
// and command input use, declared here until their own modules provide them.
// The definitions (pm_contact_pending.cpp) are weak, so the real ones take
// their place as soon as they are linked in.
#pragma once

#include <cstdint>

// The launcher loads the network table for the job.
extern int load_ntbl;
// The launcher runs an interactive scheduler job.
extern int interactive_qb;

// The read end of the signal handler's self-pipe, or -1 when there is none.
int pm_signal_fd();

// Sends one message to every daemon whose flag is set: destination the
// daemon's first task for SSM_CMD_STR and SSM_VASKD_EXIT, else -5. 0 every
// write succeeded; -1 a daemon's connection was broken (its flag is
// cleared, the others still get the message); else the first failure code
// of the SSM writer, which ends the broadcast.
int pm_broadcast_active(int32_t* flags, const char* payload, int length, int type);
