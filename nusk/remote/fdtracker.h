// FdTracker: the agent's own descriptors, which no client program may
// inherit.
//
// The agent records its console connection and the two pipe ends it keeps
// for every client; a freshly forked client closes all of them before it
// runs its program. Every descriptor the agent opens is close-on-exec as
// well, so the tracker is the explicit half of a double guard: it also holds
// in the window between fork and exec, and for a program that cannot be run.
#pragma once

#include <bitset>

/// Descriptors the tracker can record: 0 to FD_TRACKER_LIMIT - 1.
constexpr int FD_TRACKER_LIMIT = 1024;

class FdTracker {
public:
  std::bitset<FD_TRACKER_LIMIT> fdSet;
  int fdMin; // INT_MAX when none is recorded
  int fdMax; // -1 when none is recorded

  FdTracker();

  /// Forgets every descriptor.
  void Reset();
  /// Records fd; one outside 0 to 1023 is message 210, never recorded.
  void Add(int fd);
  /// Closes every recorded descriptor, from fdMin to fdMax, then Reset.
  /// Descriptors in that range that were never recorded stay open. Only
  /// close() is called, so a forked child may use it before exec.
  void CloseAll();
};

extern FdTracker fdTracker;
