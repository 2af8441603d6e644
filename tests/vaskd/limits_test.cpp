// The node limits on values: lines of the limits file, the buffer-memory
// cap, the adjustment of each resource limit and the log of the limits.
// Each case runs on this process's environment with the daemon's log on
// a scratch file.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "pm_vaskd.h"
#include "pm_vaskd_limits.h"

namespace {

// The daemon's log on a scratch file for the life of one case.
struct ScratchLog {
  // The log goes through two globals, so only one ScratchLog may live at a time. A second would
  // replace the first one's stream, and the first destructor to run would switch the log off for
  // both.
  ScratchLog()
  {
    vaskd_lfp = tmpfile();
    vaskdlog = 1;
  }
  ~ScratchLog()
  {
    // Closing also deletes the file, as tmpfile promises. The pointer is cleared afterwards so
    // that no later case finds a closed stream.
    fclose(vaskd_lfp);
    vaskd_lfp = nullptr;
    vaskdlog = 0;
  }
  std::string text()
  {
    // Reading starts from the beginning and runs to end of file, so the log may be written to
    // again after this call.
    fflush(vaskd_lfp);
    std::string s;
    rewind(vaskd_lfp);
    // The character is held in an int so that a byte of 0xff is not taken for EOF.
    for (int c; (c = fgetc(vaskd_lfp)) != EOF;)
      s += static_cast<char>(c);
    return s;
  }
};

// A null value removes the variable, which is a different state from an empty string.
void set_env(const char* name, const char* value)
{
  if (value == nullptr)
    unsetenv(name);
  else
    setenv(name, value, 1);
}

std::string env_or_unset(const char* name)
{
  // getenv returns null for an absent variable, and a std::string must not be built from null. The
  // marker lets the tables expect absence as ordinary text.
  const char* v = getenv(name);
  return v != nullptr ? v : "(unset)";
}

// The name ends at a blank, a tab or an equals sign, and the value is the next word. In the first
// row 32M is 32 * 1048576 = 33554432, below the 64M in the environment, so the variable is
// rewritten as a byte count. With the variable unset, the file's text is copied as it stands, so
// 16M stays 16M.
TEST(LimitsFile, EachLineAppliedToTheEnvironment)
{
  struct Row {
    const char* line;
    const char* key;
    const char* before; // nullptr: unset
    const char* after;
    // The log is compared whole, so an empty string here means that the line must log nothing.
    const char* log;
  } rows[] = {
      {"MP_BUFFER_MEM=32M\n", "MP_BUFFER_MEM", "64M", "33554432",
       "MP_BUFFER_MEM reset to 33554432\n"},
      {"MP_BUFFER_MEM = 32M\n", "MP_BUFFER_MEM", "64M", "33554432",
       "MP_BUFFER_MEM reset to 33554432\n"},
      {"MP_BUFFER_MEM\t=\t16M more words\n", "MP_BUFFER_MEM", nullptr, "16M",
       "MP_BUFFER_MEM unset in environment, setting to 16M\n"},
      {"MP_BUFFER_MEM 32M", "MP_BUFFER_MEM", "16M", "16M", ""}, // last line without newline
      {"  MP_BUFFER_MEM 32M\n", "MP_BUFFER_MEM", "64M", "64M",
       "Invalid object <> in /etc/rinq.limits\n"},
      {"# MP_BUFFER_MEM 1\n", "MP_BUFFER_MEM", "64M", "64M", ""},
      {"!MP_BUFFER_MEM 1\n", "MP_BUFFER_MEM", "64M", "64M", ""},
      {"\n", "MP_BUFFER_MEM", "64M", "64M", ""},
      {"MP_BUFFER_MEM_MAX 1000000\n", "MP_BUFFER_MEM", "64M", "64M",
       "Invalid object <MP_BUFFER_MEM_MAX> in /etc/rinq.limits\n"},
      {"mp_use_qb yes\n", "MP_USE_QB", "no", "no",
       "Invalid object <mp_use_qb> in /etc/rinq.limits\n"},
      {"MP_USE_QB yes\n", "MP_USE_QB", "no", "yes",
       "Resetting MP_USE_QB to yes from no in environment\n"},
      {"MP_USE_QB yes\n", "MP_USE_QB", "yes", "yes", ""},
      {"MP_USE_QB=yes\n", "MP_USE_QB", nullptr, "yes",
       "MP_USE_QB unset in environment, setting to yes\n"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.line);
    // A new log for each row keeps the messages of earlier rows out of the comparison.
    ScratchLog log;
    set_env(r.key, r.before);
    // The row's text is a string literal, which must not be written to, so the call gets a
    // writable copy.
    std::string line = r.line;
    vaskd_limits_line(line.data());
    EXPECT_EQ(env_or_unset(r.key), r.after);
    EXPECT_EQ(log.text(), r.log);
  }
}

TEST(LimitsFile, EnvironmentChangesAlsoWithoutALog)
{
  // Both globals are set here although ScratchLog leaves the same state, so the case holds in
  // whatever order the tests run.
  vaskdlog = 0;
  vaskd_lfp = nullptr;
  setenv("MP_USE_QB", "no", 1);
  std::string line = "MP_USE_QB yes\n";
  vaskd_limits_line(line.data());
  EXPECT_EQ(env_or_unset("MP_USE_QB"), "yes");
}

// An integer limit only lowers: 100 over 200 gives 100, while 50 under 100 stays. An unset
// variable takes the limit itself. A value of 0 or a word is refused and logged, and the variable
// keeps its state, set or unset.
TEST(LimitsFile, IntegerKeysAreCeilings)
{
  const LimitObject cap{"MP_TEST_CEILING", LimitType::integer};
  struct Row {
    const char* value;
    const char* before;
    const char* after;
    const char* log;
  } rows[] = {
      {"100", "200", "100", "Resetting MP_TEST_CEILING to 100 from 200 in environment\n"},
      {"100", "50", "50", ""},
      {"100", "100", "100", ""},
      {"100", nullptr, "100", "MP_TEST_CEILING unset in environment, setting to 100\n"},
      {"0", "200", "200", "Invalid value <0> in /etc/rinq.limits\n"},
      {"many", nullptr, "(unset)", "Invalid value <many> in /etc/rinq.limits\n"},
  };
  for (const Row& r : rows) {
    // Adding a null pointer to a std::string is undefined, so an unset value is named in words.
    SCOPED_TRACE(std::string(r.value) + " over " + (r.before ? r.before : "(unset)"));
    ScratchLog log;
    set_env(cap.key, r.before);
    vaskd_limit_apply(cap, r.value);
    EXPECT_EQ(env_or_unset(cap.key), r.after);
    EXPECT_EQ(log.text(), r.log);
  }
}

// Each number of a pair is capped on its own. With 16M,8G over 32M,4G the first comes from the
// file and the second from the environment, giving 16777216,4294967296. With 64M,8G over 32M,4G
// the file lowers nothing, so the variable keeps its original spelling and nothing is logged.
TEST(BufferMemCap, TheRuleOfEachFormPair)
{
  struct Row {
    const char* file;
    const char* env;
    const char* after;
    const char* log;
  } rows[] = {
      // single over single
      {"32M", "64M", "33554432", "MP_BUFFER_MEM reset to 33554432\n"},
      {"32M", "16M", "16M", ""},
      {"32M", "32M", "32M", ""},
      // pair over pair: a value taken from the file, or both firsts the default
      {",8G", "32M,4G", "32M,4G", ""},
      {"32M,4G", ",8G", "33554432,4294967296", "MP_BUFFER_MEM reset to 33554432,4294967296\n"},
      {"64M,2G", "32M,4G", "33554432,2147483648", "MP_BUFFER_MEM reset to 33554432,2147483648\n"},
      {"16M,8G", "32M,4G", "16777216,4294967296", "MP_BUFFER_MEM reset to 16777216,4294967296\n"},
      {"64M,8G", "32M,4G", "32M,4G", ""},
      {",8G", ",4G", ",4294967296", "MP_BUFFER_MEM reset to (default),4294967296\n"},
      {",4G", ",8G", ",4294967296", "MP_BUFFER_MEM reset to (default),4294967296\n"},
      // pair over single: always written, the second from the file
      {"32M,4G", "64M", "33554432,4294967296", "MP_BUFFER_MEM reset to 33554432\n"},
      {"32M,4G", "16M", "16777216,4294967296", "MP_BUFFER_MEM reset to 16777216\n"},
      {",4G", "16M", "16777216,4294967296", "MP_BUFFER_MEM reset to 16777216\n"},
      // single over pair: only the first number is capped
      {"32M", "64M,8G", "33554432,8589934592", "MP_BUFFER_MEM reset to 33554432,8589934592\n"},
      {"32M", ",8G", "33554432,8589934592", "MP_BUFFER_MEM reset to 33554432,8589934592\n"},
      {"32M", "16M,8G", "16M,8G", ""},
      // a number the reader refuses counts as 0
      {"lots", "64M", "0", "MP_BUFFER_MEM reset to 0\n"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(std::string(r.file) + " over " + r.env);
    ScratchLog log;
    // The variable is set as well as passed, because rows that expect no change would otherwise
    // read what the row before left behind.
    setenv("MP_BUFFER_MEM", r.env, 1);
    get_and_set_buffer_mem_value(r.file, r.env);
    EXPECT_EQ(env_or_unset("MP_BUFFER_MEM"), r.after);
    EXPECT_EQ(log.text(), r.log);
  }
}

// A single value fills both numbers and leaves pair false. A comma makes a pair even with one side
// empty: an empty first reads as -1, an empty second as 0. In the last row the digits 32 stand
// beyond the characters read, so only zeros count.
TEST(BufferMemCap, ValuesAsTheReadersGiveThem)
{
  struct Row {
    const char* text;
    int32_t first;
    // The second number needs 64 bits, as 4G is 4294967296 and does not fit in an int32_t.
    int64_t second;
    bool pair;
  } rows[] = {
      {"32M", 33554432, 33554432, false},
      {"32MB,4G", 33554432, 4294967296LL, true},
      {",8G", -1, 8589934592LL, true},
      {"1K,", 1024, 0, true},
      {"7", 7, 7, false},
      {"000000000000000000000000000000032", 0, 0, false}, // only 24 characters read
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.text);
    BufferMem m = vaskd_buffer_mem(r.text);
    EXPECT_EQ(m.first, r.first);
    EXPECT_EQ(m.second, r.second);
    EXPECT_EQ(m.pair, r.pair);
  }
}

const RlimitRow& row_of(int resource)
{
  for (const RlimitRow& r : vaskd_rlimits)
    if (r.resource == resource)
      return r;
  // A reference cannot be null, so a resource missing from the table ends the whole test program,
  // not just one case.
  abort();
}

// Stack, file size, rss and data are multiplied by 1024: a stack of 8388608 becomes 8589934592. An
// unlimited cpu time takes the hard limit of 3600 unscaled. A core limit of 0 is replaced, while
// 4096 is kept.
TEST(ResourceLimits, EachResourceAdjustedByItsRule)
{
  const rlim_t INF = RLIM_INFINITY;
  struct Row {
    int resource;
    rlim_t soft, hard;
    rlim_t after;
    // This is the function's return value, and it judges the adjusted value, not the one passed
    // in. File size shows it: 1000 * 1024 = 1024000 is above the hard limit of 1000. The value is
    // reported as too high but not cut back.
    bool above_hard;
  } rows[] = {
      {RLIMIT_STACK, 8388608, INF, 8589934592ULL, false},
      {RLIMIT_STACK, 8388608, 16777216, 8589934592ULL, true},
      {RLIMIT_CORE, 0, 0, 1073740800, true},
      {RLIMIT_CORE, 0, INF, 1073740800, false},
      {RLIMIT_CORE, 4096, INF, 4096, false},
      {RLIMIT_CPU, INF, 3600, 3600, false},
      {RLIMIT_CPU, INF, INF, INF, false},
      {RLIMIT_FSIZE, INF, 1000, 1024000, true}, // the hard limit, then times 1024
      {RLIMIT_RSS, 4, INF, 4096, false},
      {RLIMIT_DATA, 1ULL << 60, INF, INF, false},     // a product past 64 bits is no limit
      {RLIMIT_DATA, 1ULL << 60, 1ULL << 62, INF, true},
      {RLIMIT_NOFILE, 1024, 4096, 1024, false},
      {RLIMIT_NPROC, 9000, 100, 9000, true},
  };
  for (const Row& r : rows) {
    const RlimitRow& row = row_of(r.resource);
    SCOPED_TRACE(std::string(row.name) + " " + std::to_string(r.soft) + "/" +
                 std::to_string(r.hard));
    // The function writes its result through the pointer, so it works on a copy of the row's
    // value.
    rlim_t soft = r.soft;
    EXPECT_EQ(vaskd_rlimit_adjust(row, &soft, r.hard), r.above_hard);
    EXPECT_EQ(soft, r.after);
  }
  std::string order;
  // The table's order is fixed too, and each name adds a blank, so the expected text ends in one.
  for (const RlimitRow& r : vaskd_rlimits)
    order += std::string(r.name) + " ";
  EXPECT_EQ(order, "cpu fsize data stack core rss as locks memlock nofile nproc ");
}

TEST(ResourceLimits, LogGivesElevenLinesInItsOrder)
{
  FILE* f = tmpfile();
  log_limits(f);
  rewind(f);
  // The log has its own order and longer names, both different from those in vaskd_rlimits.
  const std::pair<int, const char*> want[] = {
      {RLIMIT_CORE, "core"},
      {RLIMIT_RSS, "rss"},
      {RLIMIT_STACK, "stack"},
      {RLIMIT_DATA, "data segment"},
      {RLIMIT_CPU, "cpu time"},
      {RLIMIT_FSIZE, "file size"},
      {RLIMIT_AS, "process virtual memory"},
      {RLIMIT_MEMLOCK, "process virtual memory locked"},
      {RLIMIT_LOCKS, "process files locked"},
      {RLIMIT_NOFILE, "process opened files"},
      {RLIMIT_NPROC, "process forked process"},
  };
  char line[256];
  for (const auto& [resource, name] : want) {
    rlimit rl;
    getrlimit(resource, &rl);
    char expected[256];
    // The expected numbers are read from this process, so the case holds under whatever limits it
    // is started with. On Linux an unlimited value prints as -1 after the cast.
    snprintf(expected, sizeof expected, "vaskd child: %s limit is %lld, hard limit is %lld\n", name,
             static_cast<long long>(rl.rlim_cur), static_cast<long long>(rl.rlim_max));
    // A missing line must stop the case, or the comparison below would read the text of the
    // previous line again.
    ASSERT_NE(fgets(line, sizeof line, f), nullptr);
    EXPECT_STREQ(line, expected);
  }
  // Nothing may follow the eleventh line.
  EXPECT_EQ(fgets(line, sizeof line, f), nullptr);
  fclose(f);
}

} // namespace
