// The out-of-memory reserve of the launcher and the daemon: a 4096-byte
// block allocated first thing and freed by the out-of-memory path, so that
// its report has memory to use, and the lock word that path holds.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr size_t PM_RESERVE_SIZE = 4096;
extern void* free_when_memory_exhausted;
extern int32_t mem_exhausted_lock;
