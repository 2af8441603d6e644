// The rules of exit codes, heartbeat judgement and response counting, as
// tables.
#include <gtest/gtest.h>

#include <climits>
#include <memory>
#include <vector>

#include "pm_respond_codes.h"
#include "pm_respond_table.h"

namespace {

// The step code after these exit reports (a stop-all code first when not 0).
int step_code(const std::vector<int>& reports, int stopall = 0)
{
  // The fold starts from PM_NO_VALUE, not 0, because a kept 0 is a real report. Order matters: {0,
  // -9, 5} keeps the -9, while {4, -15} keeps the 4.
  int kept = PM_NO_VALUE;
  for (int c : reports)
    kept = pm_keep_code(kept, c);
  // A stop-all code bypasses the reports altogether; 0 here means that there is none, so the kept
  // report decides.
  return stopall != 0 ? stopall : pm_step_code(kept);
}

TEST(ExitCodes, StepCodeFromTheReports)
{
  // For a kept negative report, want is 128 minus the report: -9 gives 137, -72 gives 200 and -127
  // gives 255.
  struct Row {
    const char* name;
    std::vector<int> reports;
    int stopall;
    int want;
  } rows[] = {
      {"the largest code wins", {0, 3, 2}, 0, 3},
      {"a negative code replaces a kept 0 and stays", {0, -9, 5}, 0, 137},
      {"a negative code does not replace a kept positive one", {4, -15}, 0, 4},
      {"a kept negative code stays against a later positive one", {-15, 4}, 0, 143},
      {"signal 9 after a code of 5", {5, -9}, 0, 5},
      {"all zero", {0, 0}, 0, 0},
      {"interrupted", {-2}, 0, 130},
      {"exec failure", {-127}, 0, 255},
      {"status 200 reported as 128 - 200", {-72}, 0, 200},
      {"a stop-all code decides", {0, 0}, 7, 7},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(step_code(r.reports, r.stopall), r.want);
  }
}

TEST(ExitCodes, JobCodeFoldsTheStepCodes)
{
  // job is the code held before the fold. A step code of -3 becomes 131 only while job is 0;
  // against a job code of 2 it changes nothing.
  struct Row {
    const char* name;
    int job;
    std::vector<int> steps;
    int want;
  } rows[] = {
      {"largest step code", 0, {0, 2, 1}, 2},
      {"a negative stop-all code counts while the job's code is 0", 0, {-3}, 131},
      {"and is dropped once it is not", 2, {-3}, 2},
      {"a lost daemon", 1, {255}, 255},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    int job = r.job;
    for (int s : r.steps)
      job = pm_fold_code(job, s);
    EXPECT_EQ(job, r.want);
  }
}

// Tables and masks are large; one per test.
std::unique_ptr<RespTable> table() { return std::make_unique<RespTable>(); }

TEST(ResponseTable, ResetAndUpdate)
{
  auto t = table();
  // Member 1 is not live, so three answers are expected, not four.
  int32_t mask[4] = {1, 0, 1, 1};
  pm_reset(t.get(), 4, mask);
  EXPECT_EQ(t->expected, 3);
  EXPECT_EQ(t->value, INT_MIN);
  EXPECT_EQ(pm_error_update(t.get(), 4, mask, 1), -1) << "not live";
  // An accepted answer returns the number of answers so far, the one that completes the set
  // returns 0, and a refused one returns -1.
  EXPECT_EQ(pm_error_update(t.get(), 4, mask, 0), 1);
  EXPECT_EQ(pm_error_update(t.get(), 4, mask, 0), -1) << "answered already";
  EXPECT_EQ(pm_error_update(t.get(), 4, mask, 2), 2);
  EXPECT_EQ(pm_error_update(t.get(), 4, mask, 3), 0) << "complete";
  EXPECT_EQ(t->count, 0);
  EXPECT_EQ(pm_error_update(t.get(), 4, mask, 9), -1) << "no such member";
}

TEST(ResponseTable, CollectiveCyclesWaitForTheMembersLiveAtTheirStart)
{
  auto t = table();
  int32_t mask[3] = {1, 1, 1};
  // The reset sees three live members, but the first answer of the cycle takes the mask anew, so
  // the two answers of members 0 and 1 complete it.
  pm_reset(t.get(), 3, mask);
  mask[2] = 0; // ended before the cycle began: not expected
  EXPECT_EQ(pm_collective(t.get(), 3, mask, 0), 1);
  // Unlike pm_error_update, which refuses a repeat with -1, this returns the unchanged count.
  EXPECT_EQ(pm_collective(t.get(), 3, mask, 0), 1) << "a repeated answer counts once";
  EXPECT_EQ(pm_collective(t.get(), 3, mask, 2), -1);
  EXPECT_EQ(pm_collective(t.get(), 3, mask, 1), 0);
  EXPECT_EQ(pm_collective(t.get(), 3, mask, 1), 1) << "the next answer starts a new cycle";
}

TEST(Heartbeat, WhichDaemonsFail)
{
  constexpr int I = 10; // interval
  // A record holds the pulse count, the time of the last pulse (-1 for none yet) and whether the
  // daemon serves a live task. To fail, a daemon must be at least 3 counts behind the largest and
  // silent for at least three intervals: at time 34 a last pulse at 5 is 29 old and passes.
  struct Row {
    const char* name;
    std::vector<PulseRecord> daemons;
    long now;
    std::vector<int> failed;
  } rows[] = {
      {"two pulsing, one silent for three intervals", {{3, 30, true}, {3, 30, true}, {0, -1, true}},
       30, {2}},
      {"a single daemon is never failed", {{0, -1, true}}, 1000, {}},
      {"counts 2 apart pass", {{2, 20, true}, {0, -1, true}}, 1000, {}},
      {"3 behind but silent for less than three intervals", {{3, 29, true}, {0, 5, true}}, 34, {}},
      {"silent since the step started counts from the start", {{4, 40, true}, {0, -1, true}}, 30,
       {1}},
      {"a daemon that serves no live task is not judged",
       {{4, 40, true}, {0, -1, false}, {4, 40, true}}, 100, {}},
      {"every failing daemon is named", {{5, 50, true}, {1, 10, true}, {0, -1, true}}, 50, {1, 2}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(pm_pulse_failures(r.daemons, r.now, 0, I), r.failed);
  }
}

TEST(Heartbeat, APulseRaisesItsDaemonToTheLargestCount)
{
  // After pulses from 0, 1 and 0 the counts are 2 and 1; one more from 1 draws it level at 2.
  std::vector<PulseRecord> d(3);
  pm_pulse_counted(d, 0);
  pm_pulse_counted(d, 1);
  pm_pulse_counted(d, 0);
  EXPECT_EQ(d[0].count, 2);
  EXPECT_EQ(d[1].count, 1);
  pm_pulse_counted(d, 1);
  EXPECT_EQ(d[1].count, 2);
  EXPECT_EQ(d[2].count, 0);
}

} // namespace
