// Lock words, the growable text, the time stamp and the out-of-memory exit.
#include <gtest/gtest.h>

#include <regex>

#include "pm_common.h"
#include "support/catalog_fixture.h"
#include "support/child.h"

namespace {

// Exercises the low-level helpers: lock words, strappend's buffer, capacity and length triple, the
// time stamp, pm_putenv and the out-of-memory exit. The lock and text cases run in the test
// process; those that change the environment or end the process run in a forked child, whose
// output and status the parent compares. Note the opposite results: _check_lock returns 0 when it
// takes the word, cmpxchg2 returns 1 when it swaps.
TEST(LockWords, CheckAndClear)
{
  int32_t w = 0;
  EXPECT_EQ(_check_lock(&w, 0, 1), 0);
  EXPECT_EQ(w, 1);
  EXPECT_EQ(_check_lock(&w, 0, 1), 1);
  _clear_lock(&w, 0);
  EXPECT_EQ(_check_lock(&w, 0, 1), 0);
  EXPECT_EQ(cmpxchg2(&w, 1, 5), 1);
  EXPECT_EQ(cmpxchg2(&w, 1, 6), 0);
  EXPECT_EQ(fetch_and_add(&w, 3), 5);
  EXPECT_EQ(w, 8);
}

TEST(Strappend, GrowthRules)
{
  struct {
    int start_len;  // -1: empty triple
    int start_cap;
    int add;        // characters appended; -1: a null text
    // Capacity starts at 1024 and doubles if that is enough: 1020 + 10 + 1 = 1031 fits 2048.
    // Otherwise it is the exact need, as in 1020 + 2000 + 1 = 3021. A null text still yields an
    // allocated empty string.
    int rc, cap, len;
  } rows[] = {
      {-1, 0, 10, 0, 1024, 10},       {1020, 1024, 2000, 0, 3021, 3020},
      {1020, 1024, 10, 0, 2048, 1030}, {-1, 0, -1, 0, 1024, 0},
      {5, 1024, 3, 0, 1024, 8},
  };
  for (auto& row : rows) {
    char* buf = nullptr;
    int cap = 0, len = 0;
    if (row.start_len >= 0) {
      buf = static_cast<char*>(malloc(static_cast<size_t>(row.start_cap)));
      memset(buf, 'a', static_cast<size_t>(row.start_len));
      buf[row.start_len] = 0;
      cap = row.start_cap;
      len = row.start_len;
    }
    std::string text(row.add > 0 ? static_cast<size_t>(row.add) : 0, 'b');
    EXPECT_EQ(strappend(&buf, &cap, &len, row.add < 0 ? nullptr : text.c_str()), row.rc);
    EXPECT_EQ(cap, row.cap);
    EXPECT_EQ(len, row.len);
    EXPECT_EQ(strlen(buf), static_cast<size_t>(row.len));
    free(buf);
  }
}

TEST(Strappend, RefusesNegativeCountersAndSurvivesAFailedGrowth)
{
  char* buf = static_cast<char*>(malloc(16));
  strcpy(buf, "abc");
  int cap = 16, len = -1;
  EXPECT_EQ(strappend(&buf, &cap, &len, "x"), -1);
  len = 3;
  cap = -16;
  EXPECT_EQ(strappend(&buf, &cap, &len, "x"), -1);
  cap = 16;
  pm_fail_next_alloc = 1;
  // 3 + 100 + 1 = 104 bytes exceed the capacity of 16, so the call must allocate and meets the
  // forced failure. Buffer and counters must then be as before.
  std::string big(100, 'z');
  EXPECT_EQ(strappend(&buf, &cap, &len, big.c_str()), 1);
  EXPECT_EQ(cap, 16);
  EXPECT_EQ(len, 3);
  EXPECT_STREQ(buf, "abc");
  free(buf);
  char* none = nullptr;
  int c0 = 0, l0 = 0;
  pm_fail_next_alloc = 1;
  EXPECT_EQ(strappend(&none, &c0, &l0, "x"), 1);
  EXPECT_EQ(none, nullptr);
  // The switch is global to the process, so it is cleared for the tests that follow.
  pm_fail_next_alloc = 0;
}

TEST(FormTime, StampShape)
{
  char buf[25];
  formTime(buf, sizeof buf);
  EXPECT_TRUE(std::regex_match(
      buf, std::regex("[0-1][0-9]/[0-3][0-9] [0-2][0-9]:[0-5][0-9]:[0-6][0-9]\\.[0-9]{6} ")))
      << buf;
  // 5 for the date, a blank, 8 for the time, a dot, 6 digits and a blank make 22; with the null,
  // 23 of the 25 bytes are used.
  EXPECT_EQ(strlen(buf), 22u);
}

TEST(PutEnv, EntryReachesChildren)
{
  auto r = run_in_child([] {
    pm_putenv("RINQ_TEST_VAR", "a b=c");
    // The shell is a new program image, so it sees the variable only if it is in the real
    // environment.
    execlp("sh", "sh", "-c", "printf %s \"$RINQ_TEST_VAR\"", static_cast<char*>(nullptr));
  });
  EXPECT_EQ(r.out, "a b=c");
}

TEST(OutOfMemory, FirstFailurePrintsMessageOneLaterOnesExitSilently)
{
  TempDir d;
  // A catalog without messages makes the expected text the "not found" line, which carries no file
  // or line.
  make_catalog(d / "kavrinq.cat", {});
  for (bool reserve : {true, false}) {
    auto r = run_in_child([&] {
      setenv("NLSPATH", (d.path() + "/%N").c_str(), 1);
      setenv("LANG", "C", 1);
      pm_oom_catalog = initMessage_noX("kavrinq.cat", 1, rinq_msgtbl);
      // A null reserve stands for a later failure, when the block has already been given up; the
      // exit status is still 1.
      free_when_memory_exhausted = reserve ? malloc(PM_RESERVE_SIZE) : nullptr;
      pm_out_of_memory("somefile.cpp", 42);
    });
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, reserve ? "ERROR: Message number 0031-000 not found in Message Catalog.\n\n"
                             : "");
  }
  // With the project's own catalog the file and line are in the text.
  auto r = run_in_child([] {
    setenv("NLSPATH", CATALOG_DIR "/%N", 1);
    setenv("LANG", "C", 1);
    pm_oom_catalog = initMessage_noX("kavrinq.cat", 1, rinq_msgtbl);
    free_when_memory_exhausted = malloc(PM_RESERVE_SIZE);
    pm_out_of_memory("somefile.cpp", 42);
  });
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("ERROR: 0031-000  "), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("somefile.cpp"), std::string::npos);
  EXPECT_NE(r.err.find("42"), std::string::npos);
}

} // namespace
