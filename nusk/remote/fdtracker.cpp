/*
 * Records descriptors in a bit set along with their lowest and highest number, which bound the
 * closing scan.
 */
#include "fdtracker.h"

#include <climits>
#include <unistd.h>

#include "message.h"

FdTracker fdTracker;

FdTracker::FdTracker()
{
  Reset();
}

void FdTracker::Reset()
{
  fdSet.reset();
  fdMin = INT_MAX;
  fdMax = -1;
}

void FdTracker::Add(int fd)
{
  if (fd < 0 || fd >= FD_TRACKER_LIMIT)
    throw Error(210, FD_TRACKER_LIMIT);
  fdSet.set(static_cast<size_t>(fd));
  if (fd < fdMin)
    fdMin = fd;
  if (fd > fdMax)
    fdMax = fd;
}

void FdTracker::CloseAll()
{
  // With nothing recorded, INT_MAX to -1 is an empty range.
  for (int fd = fdMin; fd <= fdMax; ++fd)
    if (fdSet.test(static_cast<size_t>(fd)))
      close(fd);
  Reset();
}
