// What the files of contact share, and only they (pm_contact*.cpp and
// pm_ionode_file.cpp): the contact state, the one time budget of its waits,
// and the steps of contact that live in files of their own.
//
// Until a step is built its function says so (message 551, "... is not
// built yet") and returns -1, which ends contact.
#pragma once

#include <time.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "pm_contact.h"
#include "pm_contact_jobdesc.h"
#include "pm_contact_zvsec.h"

// One time budget for every wait of the exchange (the send and
// acknowledgement phases and the network-table wait); none under gang
// scheduling.
struct Budget {
  bool unlimited = false;
  long long deadline_ms = 0;

  static long long now_ms()
  {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
  }
  // What poll may wait now.
  int left_ms() const
  {
    if (unlimited)
      return -1;
    const long long left = deadline_ms - now_ms();
    return left <= 0 ? 0 : static_cast<int>(std::min<long long>(left, INT_MAX));
  }
};

// Everything contact allocates for itself; released on every way out.
struct ContactState {
  int nprocs = 0;
  TaskHost* hosts = nullptr;
  int status = 0;
  bool zvsec = false;
  JobText common;
  std::vector<JobText> texts; // per daemon, made when it is sent
  std::vector<int> connected, sent;
  char* iotasklist = nullptr; // MP_IOTASKLIST for task 0 (malloc'd), or null
  ZvsecLauncher sec;

  ~ContactState()
  {
    pm_jobtext_free(&common);
    for (auto& t : texts)
      pm_jobtext_free(&t);
    free(master_tbl);
    master_tbl = nullptr;
    free(iotasklist);
  }
  void raise(int s) { status = std::max(status, s); }
  const char* host_of(int d) const { return hosts[master_info[d].first_task].host; }
};

// ---- The waits for the daemons' answers (pm_contact.cpp)
// One message read from daemon d, its payload owned (NUL-terminated; the
// NUL is not counted in length).
struct ContactMessage {
  char* payload = nullptr;
  int length = 0, type = 0, source = 0, dest = 0;
  ContactMessage() = default;
  ContactMessage(const ContactMessage&) = delete;
  ContactMessage& operator=(const ContactMessage&) = delete;
  ~ContactMessage() { free(payload); }
  const char* text() const { return payload != nullptr ? payload : ""; }
};
// Reads one message from daemon d: 0 read (with its debug line); 1 a read
// failure reported (message 25) and counted in the status, the wait goes
// on; -1 contact ends (end of file after message 25, or a termination
// request after the read).
int contact_read(ContactState& cs, int d, ContactMessage& m);
// Waits, under the budget, until every daemon's active flag is set again:
// the flags are cleared, and take(d) serves each readable daemon that has
// not answered yet (it sets the flag once the daemon has; -1 ends
// contact). A time-out (pm_timeout code 1), a termination request (code
// 6) or a failed wait (560, 551) ends contact: -1. 0 once all answered.
int contact_wait_each(ContactState& cs, const Budget& budget, const std::function<int(int)>& take);

// ---- The checkpoint product (pm_contact_snav.cpp), after the daemons are
// known and before any is contacted.
// A checkpointable run outside the product hands the run over to it. -1
// ends contact (the hand-over itself does not return); a batch job gets
// its map file and 0: it goes on with ordinary contact.
int checkpoint_handover(ContactState& cs);
// A host-list run under the product: the virtual addresses of the daemons
// into the host records, which contact then connects to. 0, or -1.
int checkpoint_virtual_addresses(ContactState& cs);
// The checkpoint pipe's write end: the init callback writes the command
// prefix into it for the child that runs the job on (-1 when none).
extern int snav_pipe_write_fd;
// The callbacks handed to the product's execute entry. The init callback
// joins the strings, each followed by one blank, and writes that text,
// without a NUL, to the checkpoint pipe; 0. The exec callback does nothing.
int pm_snav_execute_initcb(int, int nvip, void*, void*, char** vips, int nstr, char** strs);
void pm_snav_execute_execcb();

// ---- The batch scheduler (pm_contact_qb.cpp): the daemons started through
// the scheduler's spawn calls in place of the direct connections. Every
// daemon record then holds a connected socket (master_info[d].sockfd, the
// sockfd of its tasks, cs.connected[d]); -1 ends contact.
int connect_through_scheduler(ContactState& cs);

// ---- The I/O task list (pm_ionode_file.cpp), before the job descriptions
// are sent: the tasks of the job that run on the hosts of the I/O node file
// (MP_IONODEFILE), as "count:task:task...", into *list (malloc'd). 0, or -1
// reported.
int parse_ionode_file(int nprocs, char** list);

// ---- The network-table exchange (pm_contact_ntbl.cpp), after the last
// acknowledgement pass, under the same budget: every daemon's windows read,
// the job's table sent back to every daemon. 0, or -1 ends contact.
int network_table_exchange(ContactState& cs, const Budget& budget);
