// Contact with the node daemons: one connection per distinct node address,
// the job description to each daemon, and its acknowledgement.
#pragma once

#include <cstdint>
#include <string>

#include "pm_rinq_state.h"

// The codes of pm_timeout (pm_rinq_state.h): which wait of contact or of the
// attach collection timed out, or after which step a terminating signal
// stopped it.
enum : int {
  TO_SEND_WAIT = 0,    // the wait to send the job descriptions timed out (561)
  TO_ACK_WAIT = 1,     // the wait for answers timed out (562)
  TO_CONNECT = 2,      // signal: during the connections
  TO_SEND_SIGNAL = 3,  // signal: after the wait to send
  TO_WRITE_SIGNAL = 4, // signal: after a job-description write
  TO_ACK_SIGNAL = 6,   // signal: after the wait for answers
  TO_READ_SIGNAL = 7,  // signal: after a read
  TO_END_SIGNAL = 8,   // signal: at the end of contact
};
// The per-task form of a code: the flags and hosts it is given are per
// task, not per daemon.
constexpr int pm_timeout_per_task(int code)
{
  return static_cast<int>(0x80000000u | static_cast<unsigned>(code));
}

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

// ---- The network-table exchange (pm_contact_ntbl.cpp)
// The network identifier of each interface as the first daemon that
// reported it gave it.
struct NtblNetids {
  bool mpi_known = false, klep_known = false;
  int64_t mpi = 0, klep = 0;
};
// Takes daemon d's SSM_NTBL_INFO text (length bytes, NUL included) into
// the host records: the node number into its first task's record, each
// interface's device and network id into that record's first adapter, the
// windows into the adapters of its tasks. The interfaces and their window
// counts are task 0's adapter counts. 0 taken; 1 malformed (nothing
// taken); -1 a network id other than the first daemon's (nothing taken).
int pm_ntbl_take_info(int d, const char* text, int length, TaskHost* hosts, NtblNetids& first);
// The SSM_GLOBAL_NTBL payload from the host records, daemon by daemon.
std::string pm_ntbl_global_table(const TaskHost* hosts);
