// The agent's descriptor tracker: what it records, what CloseAll closes and
// what it refuses.
#include <cerrno>
#include <climits>
#include <fcntl.h>
#include <string>
#include <unistd.h>

#include <gtest/gtest.h>

#include "fdtracker.h"
#include "message.h"

namespace {

bool IsOpen(int fd)
{
  return fcntl(fd, F_GETFD) != -1;
}

TEST(FdTracker, StartsEmptyAndWidensItsRangeWithEveryDescriptor)
{
  FdTracker tracker;
  EXPECT_EQ(tracker.fdMin, INT_MAX);
  EXPECT_EQ(tracker.fdMax, -1);
  tracker.Add(9);
  tracker.Add(4);
  tracker.Add(6);
  EXPECT_EQ(tracker.fdMin, 4);
  EXPECT_EQ(tracker.fdMax, 9);
  EXPECT_TRUE(tracker.fdSet.test(4) && tracker.fdSet.test(6) && tracker.fdSet.test(9));
  EXPECT_EQ(tracker.fdSet.count(), 3u);
  tracker.Reset();
  EXPECT_EQ(tracker.fdSet.count(), 0u);
  EXPECT_EQ(tracker.fdMin, INT_MAX);
  EXPECT_EQ(tracker.fdMax, -1);
}

// A new client's own pipe ends often fill holes in the recorded range; they
// are not recorded yet and must survive.
TEST(FdTracker, CloseAllClosesOnlyTheRecordedDescriptorsInItsRange)
{
  int fds[3];
  for (int& fd : fds)
    fd = open("/dev/null", O_RDONLY);
  FdTracker tracker;
  tracker.Add(fds[0]);
  tracker.Add(fds[2]);
  tracker.CloseAll();
  EXPECT_FALSE(IsOpen(fds[0]));
  EXPECT_TRUE(IsOpen(fds[1]));
  EXPECT_FALSE(IsOpen(fds[2]));
  EXPECT_EQ(tracker.fdSet.count(), 0u);
  EXPECT_EQ(tracker.fdMax, -1);
  close(fds[1]);
}

class FdTrackerRefuses : public ::testing::TestWithParam<int> {};

TEST_P(FdTrackerRefuses, DescriptorsOutsideItsSetWithMessage210)
{
  FdTracker tracker;
  try {
    tracker.Add(GetParam());
    FAIL() << "no Error";
  } catch (Error& error) {
    EXPECT_STREQ(error.message, "2800-210  Maximum file descriptor number exceeds FD_SETSIZE (1024).\n");
  }
  EXPECT_EQ(tracker.fdSet.count(), 0u);
  EXPECT_EQ(tracker.fdMax, -1);
}

INSTANTIATE_TEST_SUITE_P(Table, FdTrackerRefuses, ::testing::Values(1024, 5000, -1));

} // namespace
