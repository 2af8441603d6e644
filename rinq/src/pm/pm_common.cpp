/*
 * Allocation failure is handled in two ways here. The wrappers ending in _at never return null: a
 * failed call goes to pm_out_of_memory, which blocks signals, prints its message through
 * pm_release_reserve and exits. strappend instead hands the failure back as a return code and
 * leaves the caller's text usable, so its caller decides what follows. The remaining helpers build
 * environment entries, read numeric settings and format time stamps.
 */
#include "pm_common.h"

#include <sys/time.h>
#include <time.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

void* free_when_memory_exhausted = nullptr;
int32_t mem_exhausted_lock = 0;
MsgCatalog* pm_oom_catalog = nullptr;
void (*pm_out_of_memory_hook)(const char* file, int line) = nullptr;
char formed_time[25];
int pm_fail_next_alloc = 0;

void pm_out_of_memory(const char* file, int line)
{
  // A hook that returns does not stop the exit: the message and exit below still follow.
  if (pm_out_of_memory_hook != nullptr)
    pm_out_of_memory_hook(file, line);
  // Blocked for good: the process is leaving, and a handler must not run
  // while the lock is held.
  sigset_t all;
  sigfillset(&all);
  sigprocmask(SIG_BLOCK, &all, nullptr);
  pm_release_reserve([&] { sayMessage(2, pm_oom_catalog, 1, file, line); });
  exit(1);
}

void* pm_malloc_at(size_t size, const char* file, int line)
{
  // malloc(0) may return null, which would be mistaken for exhausted memory, so at least one byte
  // is asked for.
  void* p = malloc(size == 0 ? 1 : size);
  if (p == nullptr)
    pm_out_of_memory(file, line);
  return p;
}

void* pm_calloc_at(size_t count, size_t size, const char* file, int line)
{
  void* p = calloc(count == 0 ? 1 : count, size == 0 ? 1 : size);
  if (p == nullptr)
    pm_out_of_memory(file, line);
  return p;
}

void* pm_realloc_at(void* old, size_t size, const char* file, int line)
{
  void* p = realloc(old, size == 0 ? 1 : size);
  if (p == nullptr)
    pm_out_of_memory(file, line);
  return p;
}

char* pm_strdup_at(const char* s, const char* file, int line)
{
  char* p = strdup(s);
  if (p == nullptr)
    pm_out_of_memory(file, line);
  return p;
}

static void* strappend_alloc(void* old, size_t size)
{
  if (pm_fail_next_alloc > 0) {
    --pm_fail_next_alloc;
    return nullptr;
  }
  return realloc(old, size);
}

int strappend(char** buffer, int* capacity, int* length, const char* text)
{
  if (*capacity == 0 || *buffer == nullptr) {
    char* p = static_cast<char*>(strappend_alloc(nullptr, 1024));
    if (p == nullptr)
      return 1;
    *buffer = p;
    *capacity = 1024;
    *length = 0;
    p[0] = '\0';
  } else if (*length < 0 || *capacity < 0) {
    return -1;
  }
  if (text == nullptr)
    text = "";
  const size_t add = strlen(text);
  const size_t need = static_cast<size_t>(*length) + add + 1;
  if (need > static_cast<size_t>(*capacity)) {
    const size_t cap = static_cast<size_t>(*capacity);
    // Grows by at least 1024 bytes. With capacity 1024 and length 1000, adding 100 characters
    // needs 1101 and gives 2048; adding 3000 needs 4001 and gives exactly that.
    const size_t grown = need - cap >= 1024 ? need : cap + 1024;
    if (grown > INT32_MAX)
      return 1;
    // A failed realloc leaves the old block valid, and the caller's three values are not yet
    // touched.
    char* p = static_cast<char*>(strappend_alloc(*buffer, grown));
    if (p == nullptr)
      return 1;
    *buffer = p;
    *capacity = static_cast<int>(grown);
  }
  memcpy(*buffer + *length, text, add + 1);
  *length += static_cast<int>(add);
  return 0;
}

int pm_putenv(const char* name, const char* value)
{
  const size_t n = strlen(name), v = strlen(value);
  // The two extra bytes hold the equals sign and the terminator. putenv keeps this pointer itself,
  // not a copy.
  char* entry = static_cast<char*>(pm_malloc(n + v + 2));
  memcpy(entry, name, n);
  entry[n] = '=';
  memcpy(entry + n + 1, value, v + 1);
  return putenv(entry);
}

int pm_number_or(const char* text, long lo, long hi, int fallback)
{
  if (text == nullptr || *text == '\0')
    return fallback;
  char* end = nullptr;
  // An overflow in strtol shows in errno, so a stale value must be cleared first.
  errno = 0;
  const long n = strtol(text, &end, 10);
  if (errno != 0 || *end != '\0' || n < lo || n > hi)
    return fallback;
  return static_cast<int>(n);
}

char* formTime(char* buffer, int size)
{
  if (buffer == nullptr || size <= 0)
    return buffer;
  memset(buffer, 0, static_cast<size_t>(size));
  timeval tv;
  gettimeofday(&tv, nullptr);
  tm local;
  time_t secs = tv.tv_sec;
  localtime_r(&secs, &local);
  char stamp[32];
  size_t len = strftime(stamp, sizeof stamp, "%m/%d %H:%M:%S", &local);
  snprintf(stamp + len, sizeof stamp - len, ".%06d ", static_cast<int>(tv.tv_usec));
  snprintf(buffer, static_cast<size_t>(size), "%s", stamp);
  return buffer;
}
