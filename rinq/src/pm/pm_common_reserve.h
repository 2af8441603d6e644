// The out-of-memory reserve of the launcher and the daemon: a 4096-byte
// block allocated first thing and freed by the out-of-memory path, so that
// its report has memory to use, and the lock word that path holds.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "x_drel_linux.h"

constexpr size_t PM_RESERVE_SIZE = 4096;
extern void* free_when_memory_exhausted;
extern int32_t mem_exhausted_lock;

// Frees the reserve under mem_exhausted_lock, once for the process. The
// caller that frees it runs report while it still holds the lock (so that
// no other way out can end the process before the report is written) and
// hears true; a later caller reports nothing and hears false. Each caller
// keeps its own text, its own signal blocking and its own way out.
template <class Report>
bool pm_release_reserve(Report&& report)
{
  pm_spin_lock(&mem_exhausted_lock, 500);
  const bool got = free_when_memory_exhausted != nullptr;
  if (got) {
    free(free_when_memory_exhausted);
    free_when_memory_exhausted = nullptr;
    report();
  }
  pm_spin_unlock(&mem_exhausted_lock);
  return got;
}
