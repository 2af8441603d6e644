// Lock words, clock readings and the full write of the common runtime.
//
// A lock word is a 32-bit integer, 0 when free and 1 when held, taken by a
// compare-and-swap and released by a plain store. The programs are single
// threaded; the locks guard against re-entry from signal handlers, which is
// why every holder blocks the catchable signals first (SignalBlock).
#pragma once

#include <signal.h>

#include <cstddef>
#include <cstdint>

int cmpxchg2(int32_t* word, int32_t expected, int32_t replacement);
// 0 when the swap happened (the lock is now held), 1 when the word was busy.
int _check_lock(int32_t* word, int32_t expected, int32_t replacement);
void _clear_lock(int32_t* word, int32_t value);
int32_t fetch_and_add(int32_t* word, int32_t amount);

// The spin pattern: try the lock, sleep pause_us microseconds while busy.
void pm_spin_lock(int32_t* word, unsigned pause_us);
inline void pm_spin_unlock(int32_t* word) { _clear_lock(word, 0); }

// Blocks every catchable signal for the life of the object and restores
// the previous mask afterwards.
class SignalBlock {
public:
  SignalBlock();
  ~SignalBlock();
  SignalBlock(const SignalBlock&) = delete;
  SignalBlock& operator=(const SignalBlock&) = delete;

private:
  sigset_t old_;
};

// Writes all n bytes, retrying on EINTR and after short writes: true when
// all went out, false (errno set) on the first error.
bool pm_write_all(int fd, const void* bytes, size_t n);

struct timebasestruct {
  int flag;
  unsigned int tb_high;
  unsigned int tb_low;
};
struct rtc_reading {
  unsigned int seconds;
  unsigned int microseconds;
};
int read_real_time(timebasestruct* t, int size);
int readrtc(rtc_reading* t);
int time_base_to_time(timebasestruct* t, int size);
