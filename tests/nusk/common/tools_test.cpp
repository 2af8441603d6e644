// Process tools: Split, byte order, the program search, descriptor flags,
// the children of a process, the experimental switches.
#include <climits>
#include <csignal>
#include <string>
#include <sys/stat.h>
#include <vector>

#include <gtest/gtest.h>

#include "helpers.h"
#include "message.h"
#include "tools.h"

using testhelp::ScopedEnv;
using testhelp::TempDir;

namespace {

// chmod sets the mode after the file is written, since fopen gives no way to choose it; 0644 makes
// a file that is there but cannot be run.
void make_program(const std::string& path, mode_t mode = 0755)
{
  FILE* f = fopen(path.c_str(), "w");
  fputs("#!/bin/sh\nexit 0\n", f);
  fclose(f);
  chmod(path.c_str(), mode);
}

// Turns a thrown Error into its text, so one comparison checks both that f failed and how; other
// exceptions pass through.
std::string error_text(const std::function<void()>& f)
{
  try {
    f();
  } catch (Error& e) {
    return e.message;
  }
  return "no error";
}

} // namespace

TEST(SplitTest, CutsIntoTrimmedNonEmptyFields)
{
  // With all false the line is cut once and the rest stays whole, so "a = b = c" gives "a" and "b
  // = c"; with all true it is cut at every delimiter. Empty fields are dropped, and "::" gives
  // none. A newline at the end is trimmed even where it is no delimiter.
  const struct {
    const char* line;
    const char* delimiters;
    bool all;
    std::vector<std::string> fields;
  } rows[] = {
    {"key = some value", "=", false, {"key", "some value"}},
    {"a = b = c", "=", false, {"a", "b = c"}},
    {"a==b", "=", false, {"a", "b"}},
    {"  =a=b", "=", false, {"a=b"}}, // the blank first field counts as taken
    {"name=\n", "=", false, {"name"}},
    {"a::b", ":", true, {"a", "b"}},
    {"x: y::z", ":", true, {"x", "y", "z"}},
    {"::", ":", true, {}},
    {"", ":", true, {}},
    {"  h1 \t 7\talpha  \n", " \t", true, {"h1", "7", "alpha"}},
    {"ksh -i", " \t", false, {"ksh", "-i"}},
  };
  for (const auto& row : rows)
    EXPECT_EQ(static_cast<std::vector<std::string>>(Split(row.line, row.delimiters, row.all)),
              row.fields)
      << "'" << row.line << "'";
}

TEST(ByteOrder, FlipReversesTheFourBytesAndTheHostOrderIsKnown)
{
  int v = 0x01020304;
  EXPECT_EQ(flip_bytes(v), 0x04030201);
  EXPECT_EQ(v, 0x04030201);
  EXPECT_NE(small_endian(), big_endian());
  EXPECT_EQ(small_endian(), __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__);
}

TEST(SmallHelpers, NumberTextsCopiesAndTheClock)
{
  EXPECT_STREQ(itoa(-42), "-42");
  // INT_MIN has no positive counterpart in an int, so a conversion that only negated it would
  // overflow.
  EXPECT_STREQ(itoa(INT_MIN), "-2147483648");
  char* copy = make_copy("nuska");
  EXPECT_STREQ(copy, "nuska");
  free_copy(copy);
  const long double t0 = microseconds();
  usleep(100000);
  const long double t1 = microseconds();
  EXPECT_GE(t1 - t0, 100000.0L);
  EXPECT_LT(t1 - t0, 30000000.0L);
}

TEST(GetPathName, SearchesThePathDirectoriesInOrder)
{
  TempDir a, b;
  make_program(a / "notexec", 0644);
  make_program(b / "notexec");
  make_program(b / "nuska");
  make_program(a / "both");
  make_program(b / "both");
  // A directory made with 0755 has its execute bits set, so the search needs more than a
  // permission check to pass over it.
  mkdir((a / "dir").c_str(), 0755);
  make_program(b / "dir");
  ScopedEnv path("PATH", (a.path() + ":" + b.path()).c_str());
  EXPECT_EQ(std::string(get_path_name("nuska")), b / "nuska");
  EXPECT_EQ(std::string(get_path_name("both")), a / "both");
  EXPECT_EQ(std::string(get_path_name("notexec")), b / "notexec"); // not executable in a
  EXPECT_EQ(std::string(get_path_name("dir")), b / "dir");         // a directory is no program
  EXPECT_EQ(error_text([] { get_path_name("nope"); }),
            "2800-190  Cannot find program 'nope' in the paths.\n");
}

TEST(GetPathName, AResultInTheCurrentDirectoryIsMadeAbsolute)
{
  TempDir dir;
  make_program(dir / "prog");
  char saved[4096];
  ASSERT_NE(getcwd(saved, sizeof saved), nullptr);
  ASSERT_EQ(chdir(dir.path().c_str()), 0);
  {
    ScopedEnv path("PATH", ".");
    // PWD need not name the real directory: its value is put in front as it stands, giving
    // /x/prog.
    ScopedEnv pwd("PWD", "/x");
    EXPECT_STREQ(get_path_name("prog"), "/x/prog");
  }
  {
    // An empty entry in PATH means the current directory, so the two colons lead the search to the
    // file in dir.
    ScopedEnv path("PATH", "/nonexistent::");
    ScopedEnv pwd("PWD", nullptr); // unset: the working directory
    EXPECT_EQ(std::string(get_path_name("prog")), dir / "prog");
  }
  // The working directory belongs to the whole process, so later tests would otherwise run in dir.
  ASSERT_EQ(chdir(saved), 0);
}

TEST(SetNonblocking, AddsTheFlagAndKeepsTheOthers)
{
  int p[2];
  ASSERT_EQ(pipe2(p, O_CLOEXEC), 0);
  fcntl(p[0], F_SETFL, O_APPEND);
  EXPECT_EQ(set_nonblocking(p[0]), 0);
  const int flags = fcntl(p[0], F_GETFL);
  EXPECT_NE(flags & O_NONBLOCK, 0);
  close(p[0]);
  close(p[1]);
  EXPECT_EQ(error_text([] { set_nonblocking(-1); }),
            "2800-200  System call failed: fcntl(-1, 3)=-1, expected rc != -1.\n");
}

namespace {

// A fixture process with two children that wait; it reports their ids, then
// how each of them ended.
struct Family {
  // -1 means not started. The destructor signals only ids above 0, because kill with -1 would
  // reach every process the user may signal.
  pid_t parent = -1;
  pid_t kids[2] = {-1, -1};
  int report = -1;

  // The pipe carries both child ids first, then one signal number per child, 0 for one that ended
  // otherwise. Reading the ids here also makes the test wait until both children exist.
  Family()
  {
    int p[2];
    if (pipe(p) != 0)
      return;
    parent = fork();
    if (parent == 0) {
      close(p[0]);
      pid_t k[2];
      for (pid_t& kid : k) {
        kid = fork();
        if (kid == 0) {
          for (;;)
            pause();
        }
      }
      (void)!write(p[1], k, sizeof k);
      // Waiting in order of creation puts the report for kids[0] first, whichever child ends
      // first.
      for (pid_t kid : k) {
        int status = 0;
        waitpid(kid, &status, 0);
        const int sig = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
        (void)!write(p[1], &sig, sizeof sig);
      }
      _exit(0);
    }
    close(p[1]);
    report = p[0];
    const std::string ids = testhelp::drain_exact(report, sizeof kids);
    if (ids.size() == sizeof kids)
      memcpy(kids, ids.data(), sizeof kids);
  }
  ~Family()
  {
    // The children must die first: the parent leaves only after waiting for both, so the waitpid
    // below would hang otherwise.
    for (pid_t kid : kids)
      if (kid > 0)
        kill(kid, SIGKILL);
    if (parent > 0)
      waitpid(parent, nullptr, 0);
    if (report >= 0)
      close(report);
  }
};

} // namespace

TEST(Children, FindChildListsEachDirectChildFollowedByABlank)
{
  Family family;
  ASSERT_GT(family.kids[1], 0);
  std::string text = "before ";
  EXPECT_EQ(find_child(family.parent, text), 2);
  const std::string a = std::to_string(family.kids[0]) + " ", b = std::to_string(family.kids[1]) + " ";
  // The order of the children is left open; the earlier text must stay in front.
  EXPECT_TRUE(text == "before " + a + b || text == "before " + b + a) << text;
}

TEST(Children, SignalChildSendsTheSignalToEveryChild)
{
  Family family;
  ASSERT_GT(family.kids[1], 0);
  EXPECT_EQ(signal_child(family.parent, SIGTERM), 2);
  const std::string ends = testhelp::drain_exact(family.report, 2 * sizeof(int));
  ASSERT_EQ(ends.size(), 2 * sizeof(int));
  int sigs[2];
  memcpy(sigs, ends.data(), sizeof sigs);
  EXPECT_EQ(sigs[0], SIGTERM);
  EXPECT_EQ(sigs[1], SIGTERM);
  // Both children have ended and been reaped, so their ids may belong to other processes and the
  // destructor must not signal them.
  family.kids[0] = family.kids[1] = -1;
}

TEST(Children, AProcessWithoutChildrenHasNone)
{
  const pid_t lone = fork();
  if (lone == 0) {
    for (;;)
      pause();
  }
  std::string text = "kept";
  EXPECT_EQ(find_child(lone, text), 0);
  EXPECT_EQ(text, "kept");
  EXPECT_EQ(signal_child(lone, SIGTERM), 0);
  kill(lone, SIGKILL);
  waitpid(lone, nullptr, 0);
}

TEST(Experiment, SwitchesFromTheEnvironment)
{
  const struct {
    const char* value;
    bool aggregation;
    int pollMethod;
  } rows[] = {
    {nullptr, false, -1}, {"a", true, -1}, {"p1", false, 1}, {"ap1", true, 1},
    {"p9", false, 9},     {"p", false, -1}, {"p0", false, 0}, {"xp2a", true, 2},
  };
  for (const auto& row : rows) {
    // The switches are globals, so each row starts from the defaults and a value from the row
    // before cannot pass for its own. A "p" without a digit must leave -1.
    enable_aggregation = toggle_aggregation = false;
    enable_poll_method = -1;
    ScopedEnv env("NUSK_EXPERIMENT", row.value);
    enable_experimental_features();
    const char* name = row.value ? row.value : "unset";
    EXPECT_EQ(enable_aggregation, row.aggregation) << name;
    EXPECT_EQ(toggle_aggregation, row.aggregation) << name;
    EXPECT_EQ(enable_poll_method, row.pollMethod) << name;
  }
  enable_aggregation = toggle_aggregation = false;
  enable_poll_method = -1;
}
