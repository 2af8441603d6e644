/*
 * Builds the lock operations on one compare-and-swap, and wraps signal masking, complete writes
 * and clock readings. pm_spin_lock reaches cmpxchg2 through _check_lock, which inverts its result;
 * fetch_and_add retries the same swap.
 */
#include "x_drel_linux.h"

#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>

int cmpxchg2(int32_t* word, int32_t expected, int32_t replacement)
{
  // On failure the builtin stores the value found in expected, a local copy, so callers must
  // reload the word.
  return __atomic_compare_exchange_n(word, &expected, replacement, false, __ATOMIC_SEQ_CST,
                                     __ATOMIC_SEQ_CST)
             ? 1
             : 0;
}

int _check_lock(int32_t* word, int32_t expected, int32_t replacement)
{
  return cmpxchg2(word, expected, replacement) ? 0 : 1;
}

void _clear_lock(int32_t* word, int32_t value) { __atomic_store_n(word, value, __ATOMIC_RELEASE); }

int32_t fetch_and_add(int32_t* word, int32_t amount)
{
  int32_t old = __atomic_load_n(word, __ATOMIC_RELAXED);
  // With 5 in the word and amount 3, a change to 6 before the swap forces a retry that stores 9
  // and returns 6.
  while (!cmpxchg2(word, old, old + amount))
    old = __atomic_load_n(word, __ATOMIC_RELAXED);
  return old;
}

void pm_spin_lock(int32_t* word, unsigned pause_us)
{
  while (_check_lock(word, 0, 1)) {
    // pause_us must stay below 1000000, or nanosleep rejects tv_nsec and the loop spins without
    // sleeping.
    timespec ts{0, static_cast<long>(pause_us) * 1000L};
    nanosleep(&ts, nullptr);
  }
}

bool pm_write_all(int fd, const void* bytes, size_t n)
{
  const char* p = static_cast<const char*>(bytes);
  while (n > 0) {
    const ssize_t w = write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR)
        continue;
      // Earlier rounds may already have written part of the bytes.
      return false;
    }
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

SignalBlock::SignalBlock()
{
  sigset_t all;
  sigfillset(&all);
  sigprocmask(SIG_BLOCK, &all, &old_);
}

// Nested blocks must end in reverse order, as each restores the whole mask it saw.
SignalBlock::~SignalBlock() { sigprocmask(SIG_SETMASK, &old_, nullptr); }

int read_real_time(timebasestruct* t, int /*size*/)
{
  if (t == nullptr)
    return 1;
  timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  t->flag = 0;
  t->tb_high = static_cast<unsigned int>(ts.tv_sec);
  t->tb_low = static_cast<unsigned int>(ts.tv_nsec);
  return 0;
}

int readrtc(rtc_reading* t)
{
  timeval tv;
  gettimeofday(&tv, nullptr);
  t->seconds = static_cast<unsigned int>(tv.tv_sec);
  t->microseconds = static_cast<unsigned int>(tv.tv_usec);
  return 0;
}

// read_real_time already stores seconds and nanoseconds, so nothing needs converting.
int time_base_to_time(timebasestruct* /*t*/, int /*size*/) { return 0; }
