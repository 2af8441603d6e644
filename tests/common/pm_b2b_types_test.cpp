// The routing sets the launcher and the daemon dispatch by, drawn from the
// SSM type table's flags, against the routing rules they implement.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "pm_b2b_types.h"

namespace {

std::vector<int> types_with(uint16_t flag)
{
  std::vector<int> out;
  for (const SsmType& t : ssm_types)
    if (t.flags & flag)
      out.push_back(t.type);
  return out;
}

TEST(SsmTypes, DaemonKeepsItsOwnTypesFromTheLauncher)
{
  EXPECT_EQ(types_with(SSM_F_DAEMON_OWN),
            (std::vector<int>{4, 6, 18, 19, 27, 34, 65, 88, 89, 96, 97}));
}

TEST(SsmTypes, DaemonTakesOnlyTheseWhileWaitingForCommands)
{
  EXPECT_EQ(types_with(SSM_F_CMD_WAIT), (std::vector<int>{13, 18, 27, 65}));
}

TEST(SsmTypes, DaemonHandlesTheseFromATaskAddressedToIt)
{
  EXPECT_EQ(types_with(SSM_F_FROM_TASK),
            (std::vector<int>{26, 47, 87, 88, 89, 95, 96, 97, 999}));
}

TEST(SsmTypes, ResendDropsTheTableAnswersAndTwoReservedTypes)
{
  std::vector<int> dropped;
  for (int t = 0; t < 1000; ++t)
    if (ssm_resend_drops(t))
      dropped.push_back(t);
  EXPECT_EQ(dropped, (std::vector<int>{76, 77, 88, 89, 96, 97}));
}

TEST(SsmTypes, NamesAreUniqueAndReservedNumbersHaveNone)
{
  std::set<std::string> names;
  for (const SsmType& t : ssm_types) {
    ASSERT_NE(ssm_type_name(t.type), nullptr) << t.type;
    EXPECT_TRUE(names.insert(ssm_type_name(t.type)).second) << ssm_type_name(t.type);
  }
  for (int r : ssm_reserved_types) {
    EXPECT_EQ(ssm_type(r), nullptr) << r;
    EXPECT_EQ(ssm_type_name(r), nullptr) << r;
  }
  EXPECT_STREQ(ssm_type_name(SSM_MPI_GLOBAL_INFO_BIN), "SSM_MPI_GLOBAL_INFO_BIN");
}

// The launcher indexes its tables with the source of these (a task, or a
// daemon id, which is a task number too), so it checks the source against
// the task count first; the security exchange carries no task source.
TEST(SsmTypes, TaskSourcesTheLauncherMustCheck)
{
  for (int t : {SSM_EXITED, SSM_IO_COMMAND, SSM_ACCT, SSM_EXIT_REQ, SSM_STDOUT, SSM_STDERR,
                SSM_IO_CLOSED, SSM_UDP_INIT, SSM_PROFILE, SSM_PROFILE_DONE, SSM_ATTACH_DATA,
                SSM_CONNECT_DATA, SSM_FINALIZE_REQ, SSM_RESTART_HANDLER_DONE, SSM_MPI_GLOBAL_INFO,
                SSM_UDP_REQ, SSM_KAV_INIT, SSM_KAV_REQ, SSM_NODE_NAME, SSM_ACK, SSM_PULSE, SSM_ERROR,
                SSM_NTBL_INFO})
    EXPECT_TRUE(ssm_source_is_task(t)) << ssm_type_name(t);
  for (int t : {SSM_SEC_CONTEXT, SSM_SEC_MECHS, SSM_SEC_DONE, SSM_INITIAL_DATA, SSM_VASKD_EXIT})
    EXPECT_FALSE(ssm_source_is_task(t)) << ssm_type_name(t);
}

TEST(SsmTypes, FixedSizeAnswers)
{
  EXPECT_EQ(ssm_type(SSM_ACK)->legs[0].form, SSM_P_FIXED);
  EXPECT_EQ(ssm_type(SSM_ACK)->legs[0].size, 12);
  EXPECT_EQ(ssm_type(SSM_IO_COMMAND)->legs[1].size, 80);
  EXPECT_EQ(ssm_type(SSM_IO_COMMAND)->legs[2].size, 23);
  EXPECT_EQ(sizeof(SsmAcct), 72u);
}

} // namespace
