// The partition-manager loop. Its helpers are the output buffers
// (pm_respond_output.h), the collectives, exit codes and heartbeats
// (pm_respond_codes.h), the address exchange (pm_respond_exchange.h) and
// the counting of the response tables (pm_respond_table.h); the loop's
// state is in pm_rinq_state.h.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "pm_respond_table.h"

// The partition-manager loop, once per job step. 0 the step ended normally
// (every task ended, or no daemon or no live task is left); 1 a failure was
// reported or the heartbeat watch failed a daemon; -1 a daemon was lost
// while it had tasks, no memory for a message, a deposit from a task that
// is no longer live, or the checkpoint control library failed to load;
// another nonzero value is the error value of a failed answer write.
int pm_respond();

// The blank- or newline-separated decimal numbers at the start of a text
// payload, read from a bounded copy; at most `most` of them.
std::vector<long> pm_payload_numbers(const char* payload, int length, size_t most);

// Frees the payload of the loop's current message.
void pm_respond_free_message();

// Standard input to the tasks by mode: -1 every daemon with a live task
// (destination -5), a task number that task alone. 0, 3 for a mode that
// names no task (message 605), or the send's error value. Input for a task
// that is no longer live is dropped with a debug line.
int pm_route_stdin(int n, const char* bytes, int length, int mode);
// Relays a message addressed to a task to that task's daemon, unchanged.
// 0 (also when the task is no longer live: dropped), 3 for a destination
// that is no task (message 604), or the write's error value.
int pm_route_SSM(int n, const char* payload, int length, int type, int source, int destination);
