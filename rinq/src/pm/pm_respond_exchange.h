// Task address and information exchange: the global network tables, the
// address deposits by instance, the information deposits by handle and the
// connection reports.
//
// The answers are built by pure functions over the deposits (tested as
// bytes); the handlers below keep the deposits for the launcher's whole
// run and send the answers on the asking daemon's socket.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "pm_rinq_state.h"

// ---- Answers -------------------------------------------------------------

// The global table of the MPI (klep false) or KLEP adapters of n tasks,
// with the instance count of task 0's record. Text: "%d;" then per task
// "window,address,netid" joined by ":" and closed by ";", with its NUL.
// Binary: the count's low byte, then per task and instance the window's
// low byte, the IPv4 address in network byte order and the network id's
// low byte (bit 0x80 set for a negative id, of its absolute value).
std::string pm_global_table_text(const TaskHost* hosts, int n, bool klep);
std::string pm_global_table_binary(const TaskHost* hosts, int n, bool klep);

// A deposit of one task, by instance or by handle.
struct Deposit {
  bool present = false;
  std::string bytes;
};
// The answer to an address request (text, no NUL): for one task t
// "inst;1;t:text;" or "inst;0;", for all (task -1) "inst;count;" and
// "t:text;" for every task that deposited; known false: "inst;0;".
std::string pm_address_answer(int instance, bool known, int count,
                              const std::vector<Deposit>& deposits, int task);
// The answer to an information request: "%d;%d;" with the handle and the
// entry count, then per entry a 16-bit task, a 16-bit length (host byte
// order) and the bytes.
std::string pm_info_answer(int handle, bool known, int count, const std::vector<Deposit>& deposits,
                           int task);

// ---- Handlers --------------------------------------------------------------

// Clears the all-tasks answers kept for the step (start of every step).
void pm_exchange_step_start();
// Frees the step's connection reports.
void pm_connect_release();

// A global-information request of this type from a daemon for a waiting
// task: 0, or 1 after message 164 (the loop has been cleaned up).
int pm_global_info(int n, int daemon, int type, int task);
// An address deposit "instance:text": 0, or -1 when the task is not live.
int pm_init_response(int n, int32_t* mask, int task, const char* payload, int length);
// An address request: 0, or 1 when the answer did not go out.
int pm_address(int instance, int task, int requester, int daemon, int n);
// An information deposit "handle:length:bytes": 0, or -1 when not live.
int pm_info_response(int n, int32_t* mask, int task, const char* payload, int length);
// An information request: 0, or 1 when the answer did not go out.
int pm_info_request(int handle, int task, int requester, int daemon, int n);
// A connection report "count t1 ... tn": the counting of the collectives.
int pm_connect_response(int n, int32_t* mask, int task, const char* payload, int length);
// Prints what the connection reports of the step hold.
void analyze_connect_data();

// The loop's handlers of types 23, 93, 98, 99 and 44: 0 go on, else the
// loop's result.
int pm_udp_init(int n, int task, const char* payload, int length);
int pm_udp_request(int n, int daemon, int task, const char* payload, int length);
int pm_kav_init(int n, int task, const char* payload, int length);
int pm_kav_request(int n, int daemon, int task, const char* payload, int length);
int pm_connect_data(int n, int task, const char* payload, int length);
