// The 32-bit and 64-bit size readers: plain numbers, unit suffixes, the
// upper-casing in place, and the refusals with the value each leaves.
#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "pm_common_args.h"

namespace {

// Exercises readers for sizes, integers and yes/no words, and the removal of one word from an
// argument vector. The size table gives a fresh copy of one text to pm_atoi and then to pm_atoll,
// because a reader may rewrite the text it is given. Outputs are preset to a marker, such as
// UNCHANGED for 64 bits, so that a refusal that stores nothing can be told from one that stores a
// value.
constexpr int64_t UNCHANGED = -77;

// The readers differ on refusal: the 32-bit one is expected to store 0, so v32 needs no marker,
// while the 64-bit one leaves its output alone.
struct SizeCase {
  const char* text;
  int rc32;
  int32_t v32;
  int rc64;
  int64_t v64;       // UNCHANGED: the reader left the value as it was
  const char* after; // the text after the call (upper-cased in place for unit forms)
};

// The 32-bit edge for K is 2097151 * 1024 = 2147482624, the last multiple of 1024 below 2^31.
// pm_atoi also refuses 0K and the G forms, even 1G, which would fit. The last row is refused in 64
// bits too, although 2^31 * 2^30 = 2^61 fits there.
const SizeCase size_cases[] = {
    {"", 0, 0, 0, 0, ""},
    {"65536", 0, 65536, 0, 65536, "65536"},
    {"2147483647", 0, 2147483647, 0, 2147483647, "2147483647"},
    {"2147483648", ERANGE, 0, 0, 2147483648LL, "2147483648"},
    {"99999999999", ERANGE, 0, 0, 99999999999LL, "99999999999"},
    {"99999999999999999999", ERANGE, 0, ERANGE, UNCHANGED, "99999999999999999999"},
    {"64k", 0, 65536, 0, 65536, "64K"},
    {"64KB", 0, 65536, 0, 65536, "64KB"},
    {"64kb", 0, 65536, 0, 65536, "64KB"},
    {"64KX", 1, 0, 1, UNCHANGED, "64KX"},
    {"64KBB", 1, 0, 1, UNCHANGED, "64KBB"},
    {"64B", 1, 0, 1, UNCHANGED, "64B"},
    {"-64K", 1, 0, 1, UNCHANGED, "-64K"},
    {"+2M", 0, 2097152, 0, 2097152, "+2M"},
    {"K", 1, 0, 1, UNCHANGED, "K"},
    {"0K", 1, 0, 0, 0, "0K"},
    {"1K", 0, 1024, 0, 1024, "1K"},
    {"2097151K", 0, 2147482624, 0, 2147482624LL, "2097151K"},
    // Products from 2^31 on would turn negative in 32 bits.
    {"2097152K", 1, 0, 0, 2147483648LL, "2097152K"},
    {"4194303K", 1, 0, 0, 4294966272LL, "4194303K"},
    {"4194304K", 1, 0, 0, 4294967296LL, "4194304K"},
    {"4194305K", 1, 0, 0, 4294968320LL, "4194305K"},
    {"2047M", 0, 2146435072, 0, 2146435072LL, "2047M"},
    {"4095M", 1, 0, 0, 4293918720LL, "4095M"},
    {"4096M", 1, 0, 0, 4294967296LL, "4096M"},
    {"1G", 1, 0, 0, 1073741824LL, "1G"},
    {"0G", 1, 0, 0, 0, "0G"},
    {"3GB", 1, 0, 0, 3221225472LL, "3GB"},
    {"2147483648G", 1, 0, 1, UNCHANGED, "2147483648G"},
};

TEST(SizeReaders, Table)
{
  for (const SizeCase& c : size_cases) {
    SCOPED_TRACE(c.text);
    std::string t32 = c.text;
    // No row expects 12345, so a 0 found afterwards was stored by the call.
    int32_t v32 = 12345;
    EXPECT_EQ(pm_atoi(t32.data(), &v32), c.rc32);
    EXPECT_EQ(v32, c.v32);
    EXPECT_EQ(t32, c.after);
    std::string t64 = c.text;
    int64_t v64 = UNCHANGED;
    EXPECT_EQ(pm_atoll(t64.data(), &v64), c.rc64);
    EXPECT_EQ(v64, c.v64);
    EXPECT_EQ(t64, c.after);
  }
}

TEST(SizeReaders, ClassesTellMalformedFromOutOfRange)
{
  // A digit string too big for 32 bits is an overflow only without a unit; with K behind it the
  // same digits count as out of range.
  struct {
    const char* text;
    PmSizeClass cls;
  } rows[] = {{"12", PM_SIZE_OK},
              {"99999999999", PM_SIZE_OVERFLOW},
              {"12Q", PM_SIZE_MALFORMED},
              {"0M", PM_SIZE_OUT_OF_RANGE},
              {"99999999999K", PM_SIZE_OUT_OF_RANGE}};
  for (auto& r : rows) {
    std::string t = r.text;
    int32_t v = 0;
    EXPECT_EQ(pm_size_class(t.data(), &v), r.cls) << r.text;
  }
}

TEST(NumberReaders, IntegerFormAndRange)
{
  struct {
    const char* text;
    int lo, hi;
    int rc;
    // A well-formed number outside lo..hi is refused but still stored: "10" in 1..9 gives rc 1 and
    // value 10. Malformed text, or a number beyond int, leaves the 99.
    int value; // what is stored (99 when nothing is)
  } rows[] = {{"5", 1, 9, 0, 5},    {"+5", 1, 9, 0, 5},   {"-5", -9, 9, 0, -5},
              {"10", 1, 9, 1, 10},  {"0", 1, 9, 1, 0},    {"", 1, 9, 1, 99},
              {"+", 1, 9, 1, 99},   {"5x", 1, 9, 1, 99},  {" 5", 1, 9, 1, 99},
              {"-2147483648", INT_MIN, 0, 0, INT_MIN},    {"2147483648", 0, INT_MAX, 1, 99},
              {"-2147483649", INT_MIN, 0, 1, 99}};
  for (auto& r : rows) {
    int v = 99;
    EXPECT_EQ(pm_check_int(r.text, r.lo, r.hi, &v, -1, nullptr, nullptr), r.rc) << r.text;
    EXPECT_EQ(v, r.value) << r.text;
  }
}

TEST(NumberReaders, YesNoByFirstThreeLetters)
{
  // "Yesterday" passes on its first three letters, but "No" must end after two: "NOT" and "none"
  // differ from it at the third position.
  struct {
    const char* text;
    int rc;
    int value;
  } rows[] = {{"yes", 0, 1}, {"No", 0, 0},   {"Yesterday", 0, 1}, {"NOT", 1, 7},
              {"y", 1, 7},   {"none", 1, 7}, {"nope", 1, 7},      {"", 1, 7}};
  for (auto& r : rows) {
    int v = 7;
    char* copy = nullptr;
    EXPECT_EQ(pm_check_bool(r.text, &v, &copy, -1, nullptr, nullptr), r.rc) << r.text;
    EXPECT_EQ(v, r.value) << r.text;
    if (r.rc == 0) {
      EXPECT_STREQ(copy, r.value ? "YES" : "NO");
    }
    // The upper-case copy belongs to the caller. It starts as null, which free accepts, so refused
    // rows need no branch here.
    free(copy);
  }
}

TEST(DeleteArg, RemovingKeepsLastAndTheTerminatingNull)
{
  char a0[] = "rinq", a1[] = "prog", a2[] = "x", a3[] = "y";
  char* argv[] = {a0, a1, a2, a3, nullptr};
  int argc = 4;
  int pos = 1;
  // The launcher's main passes the count as both words left and last index.
  pm_delete_arg(1, &pos, &argc, &argc, argv);
  EXPECT_EQ(argc, 3);
  EXPECT_EQ(pos, 1);
  EXPECT_STREQ(argv[1], "x");
  EXPECT_STREQ(argv[2], "y");
  EXPECT_EQ(argv[3], nullptr);
  // With 0 the word stays: pos moves from 1 to 2, and the shared count still drops from 3 to 2
  // although "y" remains in argv[2].
  pm_delete_arg(0, &pos, &argc, &argc, argv);
  EXPECT_EQ(pos, 2);
  EXPECT_EQ(argc, 2);
  EXPECT_STREQ(argv[2], "y");
}

} // namespace
