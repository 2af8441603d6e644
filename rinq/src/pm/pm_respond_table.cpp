/*
 * Counts answers per cycle in the caller's table, where a count of 0 means no cycle is open; flags
 * outlive a completed cycle until the next reset.
 */
#include "pm_respond_table.h"

#include <algorithm>
#include <cstring>

namespace {
// The PM_MAX_TASKS bound keeps i inside flags even when n is larger.
bool member(int n, int i) { return i >= 0 && i < n && i < PM_MAX_TASKS; }
} // namespace

int pm_reset(RespTable* table, int n, const int32_t* mask)
{
  int expected = 0;
  for (int i = 0; i < n && i < PM_MAX_TASKS; ++i)
    if (mask[i] != 0)
      ++expected;
  table->expected = expected;
  table->count = 0;
  table->value = PM_NO_VALUE;
  // Only members below n are ever flagged: clearing the rest would touch
  // all 16 KiB of every table at each reset.
  memset(table->flags, 0, static_cast<size_t>(std::clamp(n, 0, PM_MAX_TASKS)));
  return 0;
}

int pm_error_update(RespTable* table, int n, const int32_t* mask, int i)
{
  if (!member(n, i) || mask[i] == 0 || table->flags[i] != 0)
    return -1;
  table->flags[i] = 1;
  if (++table->count >= table->expected)
    table->count = 0;
  return table->count;
}

int pm_collective(RespTable* table, int n, const int32_t* mask, int i)
{
  if (!member(n, i) || mask[i] == 0)
    return -1;
  if (table->count == 0)
    pm_reset(table, n, mask);
  if (table->flags[i] == 0) {
    table->flags[i] = 1;
    ++table->count;
  }
  // With mask {1, 0, 1} and a count of 0, member 0 returns 1, its repeat returns 1 again, and
  // member 2 reaches the expected 2 and returns 0.
  if (table->count >= table->expected) {
    table->count = 0;
    return 0;
  }
  return table->count;
}
