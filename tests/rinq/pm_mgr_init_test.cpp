// The partition-manager set-up: its option rules in a test child, and the
// option-combination checks with their messages through the real rinq.
#include <gtest/gtest.h>

#include "launcher_fixture.h"
#include "pm_manager.h"
#include "support/catalog_fixture.h"
#include "support/child.h"
#include "support/private_fs.h"

namespace {

using launcher_test::messages;

// The table is loaded for device type "fenn" or "BRISN" when mp_resd is 0, the library is exactly
// "us" and MP_RMLIB is unset. Each row that expects 0 breaks one of these conditions, so a failure
// points at a single rule.
TEST(ManagerSetUp, NetworkTableRule)
{
  struct Row {
    const char* devtype;
    int resd;
    const char* lib;
    bool rmlib;
    int want;
  } rows[] = {
      {"fenn", 0, "us", false, 1},  {"BRISN", 0, "us", false, 1}, {"IB", 0, "us", false, 0},
      {"FENN", -1, "us", false, 0}, {"FENN", 1, "us", false, 0},  {"FENN", 0, "US", false, 0},
      {"FENN", 0, "ip", false, 0},  {nullptr, 0, "us", false, 0}, {"FENN", 0, "us", true, 0},
  };
  for (const auto& row : rows) {
    // The null device type needs its own text, because building a std::string from a null pointer
    // is undefined.
    SCOPED_TRACE(std::string(row.devtype ? row.devtype : "(none)") + " " +
                 std::to_string(row.resd) + " " + row.lib + (row.rmlib ? " MP_RMLIB" : ""));
    auto r = run_in_child([&] {
      launcher_test::open_catalog();
      mp_devtype = const_cast<char*>(row.devtype);
      mp_resd = row.resd;
      mp_ozulib = const_cast<char*>(row.lib);
      mp_hostfile = nullptr; // the allocation then fails: set-up stops there
      // Set inside the child, so the variable does not carry over to later rows. It has to come
      // before environ is passed below, since setenv may move the environment array.
      if (row.rmlib)
        setenv("MP_RMLIB", "/nonexistent/lib.so", 1);
      int argc = 1;
      pm_mgr_init(&argc, nullptr, environ);
      // The return value of the set-up is ignored: load_ntbl is decided before the allocation
      // fails, and it is all this test looks at.
      printf("%d", load_ntbl);
    });
    EXPECT_EQ(r.out, std::to_string(row.want));
  }
}

// Several rules are checked in one run. The missing host file makes the allocation fail, so rc is
// -1, yet the adjusted settings must already be in place.
TEST(ManagerSetUp, RulesBeforeTheAllocation)
{
  auto r = run_in_child([] {
    launcher_test::open_catalog();
    mp_hostfile = nullptr;
    mp_retry = -9999999;
    retry_wait = 1;
    mp_retrycount = 5;
    mp_cmdfile = const_cast<char*>("cmds.txt");
    mp_stdinmode = -9;
    mp_program_name_supplied = 1;
    // Starts at 0 with a program name supplied; the set-up must turn it into 1 and also export
    // MP_PGMMODEL=SPMD.
    mp_pgmmodel = 0;
    mp_newjob = 1;
    mp_infolevel = 0; // warnings hidden from here on
    int argc = 1;
    const int rc = pm_mgr_init(&argc, nullptr, environ);
    printf("rc=%d retrycount=%d cmdfile=%s pgmmodel=%d MP_PGMMODEL=%s newjob=%d\n", rc,
           mp_retrycount, mp_cmdfile ? mp_cmdfile : "(none)", mp_pgmmodel, getenv("MP_PGMMODEL"),
           mp_newjob);
  });
  EXPECT_EQ(r.out, "rc=-1 retrycount=0 cmdfile=(none) pgmmodel=1 MP_PGMMODEL=SPMD newjob=0\n");
  // Info level 0: the dropped command file is not reported, the failed
  // allocation is.
  EXPECT_EQ(messages(r.err), std::vector<std::string>{"ERROR 0031-808"}) << r.err;
}

// ---- Through the real launcher ------------------------------------------

struct LauncherRun {
  const char* name;
  std::vector<std::string> args;
  // Added to the small base environment that the test builds, not to the environment of the test
  // process.
  std::vector<std::string> env;
  int status;
  std::vector<std::string> msgs; // the catalog messages, in order
  std::string text{};            // a part of standard error that must be there
  // Past the checks the launcher goes on to daemon contact, which has its
  // own messages: only the first messages are compared then.
  bool reaches_contact = false;
};

TEST(ManagerSetUp, OptionCombinationsThroughTheLauncher)
{
  TempDir d;
  write_file(d / "two", "127.0.0.1\n127.0.0.1\n");
  write_file(d / "one", "127.0.0.1\n");
  const std::string two = "MP_HOSTFILE=" + d / "two";
  // Tasks are numbered from 0, so with two tasks mode 2 is the first bad value and 1 the last good
  // one. The scheduler row also names an unreadable host list: getting 0031-832 and not 0031-601
  // shows that the combination is refused before hosts are read.
  const LauncherRun rows[] = {
      {"standard output mode equal to the task count",
       {"prog", "-procs", "2", "-stdoutmode", "2"}, {two}, 255, {"ERROR 0031-400"},
       "names task 2, which is not"},
      {"standard input mode equal to the task count", {"prog", "-procs", "2", "-stdinmode", "2"},
       {two}, 255, {"ERROR 0031-401"}, "names task 2, which is not"},
      {"a task number below the count passes", {"prog", "-procs", "2", "-stdoutmode", "1"}, {two},
       255, {}, "", true},
      {"ordered output passes", {"prog", "-procs", "2", "-stdoutmode", "ordered"}, {two}, 255, {},
       "", true},
      {"unordered output passes", {"prog", "-procs", "2", "-stdoutmode", "unordered"}, {two}, 255,
       {}, "", true},
      {"a scheduler library with a job command file: no allocation is tried",
       {"prog", "-qbfile", "job.cmd"}, {"MP_RMLIB=/nonexistent/libqb.so", "MP_HOSTFILE=/nonexistent"},
       255, {"ERROR 0031-832"}, "cannot be used with the job command file job.cmd"},
      {"a command file with standard input none is dropped",
       {"-procs", "2", "-cmdfile", "cmds", "-stdinmode", "none"}, {two}, 255,
       {"ATTENTION 0031-146"}, "The command file cmds is not used", true},
      {"more than 16384 tasks", {"prog", "-procs", "16385"}, {two}, 255, {"ERROR 0031-600"},
       "The job has 16385 tasks; at most 16384"},
      {"a task count far above the limit is refused, not an out-of-memory exit",
       {"prog", "-procs", "2147483647"}, {two}, 255, {"ERROR 0031-600"},
       "The job has 2147483647 tasks; at most 16384"},
      {"a host list shorter than the job", {"prog", "-procs", "2"}, {"MP_HOSTFILE=" + d / "one"}, 255,
       {"ERROR 0031-125"}, "Too few hosts for the job: 1 read from the host list " + d / "one"},
      {"a host list that cannot be opened", {"prog"}, {"MP_HOSTFILE=/nonexistent/hosts"}, 255,
       {"ERROR 0031-601"}, "Cannot open the host list /nonexistent/hosts."},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Built from nothing, so that MP_ variables or a locale set by whoever runs the tests cannot
    // change the options or the message texts.
    std::vector<std::string> env = {"NLSPATH=" CATALOG_DIR "/%N", "LANG=C", "PATH=/usr/bin:/bin"};
    // Sanitizer settings are the exception: they are handed on when set, so that an instrumented
    // launcher runs under the same options as the tests.
    for (const char* keep : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"})
      if (const char* v = getenv(keep))
        env.push_back(std::string(keep) + "=" + v);
    env.insert(env.end(), row.env.begin(), row.env.end());
    // Contact fails the same way whatever the host's services file says:
    // the launcher finds no vaskv4 service.
    auto r = run_program(RINQ_BIN, row.args, env, "", 30000, [&] {
      // Private mounts come first, so that hiding the service stays within the launcher's own view
      // of the file system. The first step that fails supplies the error text.
      std::string err = private_fs::enter_private_mounts();
      return err.empty() ? private_fs::hide_service("vaskv4", d / "services") : err;
    });
    ASSERT_FALSE(r.timed_out);
    EXPECT_EQ(r.status, row.status) << r.err;
    auto got = messages(r.err);
    if (row.reaches_contact) {
      // Keeps as many messages as the row expects; the minimum stops resize from padding a shorter
      // list with empty strings. The command file row thus compares one message, 0031-146,
      // whatever contact reports later.
      got.resize(std::min(got.size(), row.msgs.size()));
      // Rows that expect no messages compare two empty lists, so these two searches are what
      // proves that the output and input modes were accepted.
      EXPECT_EQ(r.err.find("0031-400"), std::string::npos) << r.err;
      EXPECT_EQ(r.err.find("0031-401"), std::string::npos) << r.err;
    }
    EXPECT_EQ(got, row.msgs) << r.err;
    // For a row without a text this holds at once, since an empty string is found at position 0.
    EXPECT_NE(r.err.find(row.text), std::string::npos) << r.err;
  }
}

} // namespace
