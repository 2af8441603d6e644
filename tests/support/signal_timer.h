// Sends a signal to the calling process once a delay has passed, for tests
// of what a signal does to a wait that is already under way.
#pragma once

#include <signal.h>
#include <time.h>

inline void signal_self_after(int sig, int ms)
{
  timer_t timer;
  sigevent ev{};
  ev.sigev_notify = SIGEV_SIGNAL;
  ev.sigev_signo = sig;
  timer_create(CLOCK_MONOTONIC, &ev, &timer);
  itimerspec when{};
  when.it_value.tv_sec = ms / 1000;
  when.it_value.tv_nsec = (ms % 1000) * 1000000L;
  timer_settime(timer, 0, &when, nullptr);
}
