// Collective responses, exit codes and the heartbeat watch.
//
// The rules that can be checked without processes come first: how the
// step's code is kept from the exit reports, how a step's code is folded
// into the job's, and which daemons the heartbeat watch fails. Below them
// the handlers the partition-manager loop calls.
#pragma once

#include <cstdint>
#include <vector>

#include "pm_respond_table.h"

// ---- Exit codes --------------------------------------------------------

// The step's kept code K after a report of code c (PM_NO_VALUE: none yet):
// the largest non-negative code wins, a negative code replaces only a kept
// 0, and a negative code, once kept, stays.
int pm_keep_code(int kept, int c);
// The step code of a kept code: K itself, or 128 - K for a negative K.
int pm_step_code(int kept);
// The job's return code after a step with code s: a larger s >= 0
// replaces it; a negative s (a negative stop-all code) counts as 128 - s
// only while the job's code is 0.
int pm_fold_code(int job_code, int s);

// ---- Heartbeat judgement -----------------------------------------------

struct PulseRecord {
  int count = 0;      // pulses of this step, raised to the largest on each pulse
  long last = -1;     // second of its last pulse, -1 none in this step
  bool judged = true; // serves a live task; a daemon whose tasks have all
                      // ended no longer pulses and is not judged
};
// Counts a pulse of daemon d: its count grows by one, then is raised to
// the largest count of all daemons.
void pm_pulse_counted(std::vector<PulseRecord>& daemons, int d);
// The judged daemons that fail: more than 2 counts behind the largest and
// silent for at least 3 intervals (without a pulse: since the step's
// start). Empty when the counts of the judged daemons differ by 2 or less.
std::vector<int> pm_pulse_failures(const std::vector<PulseRecord>& daemons, long now,
                                   long step_start, int interval);

// ---- Loop handlers -----------------------------------------------------

// A handler result that ends the loop with 0 (every task has reported).
constexpr int PM_RESPOND_DONE = -0x7fff0000;

// Per daemon heartbeat state of the step, and the step's start second.
extern std::vector<PulseRecord> pm_pulses;
extern long pm_step_start;

// The collectives: -1 member not live, 0 the cycle is complete, else the
// count so far.
int pm_exited_response(RespTable* table, int n, int32_t* mask, int task, const char* payload,
                       int length, int* step_code);
int pm_ack_response(RespTable* table, int n, int32_t* mask, int daemon, const char* payload,
                    int length);
int pm_exit_response(RespTable* table, int n, int32_t* mask, int task, const char* payload,
                     int length);
int pm_flush_response(RespTable* table, int n, int32_t* mask, int task, const char* payload,
                      int length);
int pm_sync_response(RespTable* table, int n, int32_t* mask, int task, const char* payload,
                     int length);
int pm_finalize_response(RespTable* table, int n, int32_t* mask, int task, const char* payload,
                         int length);

// What the loop does with each message (the result ends the loop when not
// 0; PM_RESPOND_DONE ends it with 0).
int pm_exit_report(int n, int task, const char* payload, int length);
int pm_ack_received(int daemon);
int pm_exit_request(int n, int task);
int pm_finalize_request(int n, int task);
int pm_pulse_received(int n, int daemon);

// Answers one pulse of daemon d; 0, or 1 (message 791) when the answer did
// not go out.
int pm_pulse_resp(int daemon);
// The heartbeat check over the daemons; 1 none failed, 0 at least one
// (message 792 for each).
int pm_check_status(int n);
// Tells every daemon with tasks not yet told to end to end them
// (SSM_SIG_NOACK 15, without blocking). A daemon that cannot be told is
// taken out of use; when it still had a live task the step counts it as
// lost (code 255). The last send's result.
int pm_shutdown_job(int n);
// The debug line of an accounting record; 0.
int pm_acct_response(int n, int task, const char* payload, int length, int source);
// End of a step, once: buffered output written out in task order (every
// standard output, then every standard error), the step's tables freed,
// the step code folded into max_errcode.
int pm_respond_cleanup(int n);
// Marks the next pm_respond_cleanup as the step's first.
void pm_respond_cleanup_arm();

// The confirmation of MP_S_CONFIRM_EXIT: prints "\n\nTYPE 'END' TO <what>\n"
// and a newline and reads descriptor 0 until a line begins with "END" in
// any case; end of input or a failed read counts as "END".
void pm_confirm(const char* what);
