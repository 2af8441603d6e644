// The counting of the response tables (RespTable, pm_rinq_state.h), in
// which every collective of the launcher counts its answers.
#pragma once

#include <cstdint>

#include "pm_rinq_state.h"

// expected = members i < n with mask[i] nonzero; flags and count cleared;
// value none. 0.
int pm_reset(RespTable* table, int n, const int32_t* mask);
// Counts member i as answered on its behalf: when mask[i] is nonzero and i
// has not answered, its flag is set and the count grows, going back to 0
// when it reaches the expected number. The count (0: the cycle is
// complete), or -1 when i is not live or had answered.
int pm_error_update(RespTable* table, int n, const int32_t* mask, int i);
// The counting every collective shares: -1 when i is not live; the first
// answer of a cycle resets the table over the members live now; a repeated
// answer counts once. 0 when this answer completed the cycle, else the
// count so far.
int pm_collective(RespTable* table, int n, const int32_t* mask, int i);
