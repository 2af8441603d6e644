// Runtime primitives shared by the launcher and the daemon: the
// out-of-memory exit with its reserve block, the growable text, the time
// stamp of debug lines, the environment setter and numeric settings.
#pragma once

#include <cstddef>
#include <cstdint>

#include "pm_common_reserve.h"
#include "sayMessage.h"
#include "x_drel_linux.h"

// The catalog the out-of-memory exit prints message 1 through (the
// launcher's rinq_cat; the daemon installs its own handling instead).
extern MsgCatalog* pm_oom_catalog;
// When set, replaces the out-of-memory exit (the daemon's own handling).
extern void (*pm_out_of_memory_hook)(const char* file, int line);

// Out-of-memory exit: under mem_exhausted_lock, when the reserve is still
// held, free it and print message 1 with file and line; exit with status 1.
[[noreturn]] void pm_out_of_memory(const char* file, int line);

void* pm_malloc_at(size_t size, const char* file, int line);
void* pm_calloc_at(size_t count, size_t size, const char* file, int line);
void* pm_realloc_at(void* p, size_t size, const char* file, int line);
char* pm_strdup_at(const char* s, const char* file, int line);
#define pm_malloc(n) pm_malloc_at((n), __FILE__, __LINE__)
#define pm_calloc(c, n) pm_calloc_at((c), (n), __FILE__, __LINE__)
#define pm_realloc(p, n) pm_realloc_at((p), (n), __FILE__, __LINE__)
#define pm_strdup(s) pm_strdup_at((s), __FILE__, __LINE__)

// Growable text: 0 done, 1 no memory (unchanged), -1 negative length or
// capacity.
int strappend(char** buffer, int* capacity, int* length, const char* text);

// Puts name=value into the environment for good (the block is never freed).
int pm_putenv(const char* name, const char* value);

// A setting in seconds (or any count): text that is wholly a decimal number
// from lo to hi gives that number; anything else (unset, empty, trailing
// text, out of range) gives fallback.
int pm_number_or(const char* text, long lo, long hi, int fallback);

// "12/15 06:22:06.123456 ": local time stamp for debug lines; size >= 23.
char* formTime(char* buffer, int size);
extern char formed_time[25];

// Test hook: when nonzero, strappend's next allocations fail.
extern int pm_fail_next_alloc;
