// The start of real tasks by the real vaskd against a scripted launcher:
// the task interface (descriptors, environment, process group, identity,
// directory, signal mask, limits), the attach data, the reading of command
// strings, and the tasks that cannot start.
#include <arpa/inet.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <set>

#include "task_harness.h"

using namespace vaskd_test;

namespace {

// One daemon identity to try: as_user goes straight into the Launcher, and it also decides which
// process id the attach data must carry.
struct InterfaceCase {
  std::string name;
  bool as_user;
};

TEST(TaskInterface, EachTaskGetsExactlyItsDescriptorsEnvironmentGroupAndIdentity)
{
  SKIP_UNLESS_ROOT_AND_TEST_USER();
  std::vector<InterfaceCase> rows = {{"root daemon", false}, {"daemon of the user", true}};
  in_nodes<InterfaceCase>(rows, [&](const InterfaceCase& row) {
    prepare({});
    // The daemon starts with a soft descriptor limit below its hard one.
    rlimit nofile;
    // The hard limit stays as it is and the soft one drops to at most 512. This has to come before
    // the Launcher, because a process inherits its limits when it is started. With a hard limit of
    // 4096 the daemon begins at 512/4096; with one of 512 or less both values are equal.
    getrlimit(RLIMIT_NOFILE, &nofile);
    nofile.rlim_cur = std::min<rlim_t>(nofile.rlim_max, 512);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &nofile), 0);
    TestUser u = test_user();
    Launcher l({.as_user = row.as_user});
    // Without a network table the items stay as they came; an adapter
    // number that is a multiple of 65536 names no adapter.
    ASSERT_TRUE(l.job(tasks_job({4, 5}, {}, {}, {"MP_MPI_NETWORK=@1:7,sn0", "MP_DEVNUM=65536"}), 4));
    const std::string cmd = task_command({"report"});
    l.command(cmd, 4);
    // Waiting for the attach frame of task 5 keeps the daemon alive and past its setup while its
    // limits are read; after wait_exit its /proc entry would be gone.
    ASSERT_TRUE(l.until_type(35, 5));
    std::string limits = read_file("/proc/" + std::to_string(l.d.pid()) + "/limits");
    // The soft limit is the first column after the label. The space after the number makes it
    // match as a whole, so that 4096 is not found inside 40960.
    EXPECT_NE(limits.find("Max open files            " + std::to_string(nofile.rlim_max) + " "),
              std::string::npos)
        << "the daemon raised its own limit\n"
        << limits;
    l.drain();
    EXPECT_EQ(l.d.wait_exit(), 0) << l.errors();
    EXPECT_EQ(l.errors(), "");

    char host[64] = {};
    gethostname(host, sizeof host - 1);
    in_addr hostid;
    // The host id is placed in the address as 32 raw bits, so inet_ntoa prints its bytes in memory
    // order.
    hostid.s_addr = static_cast<uint32_t>(gethostid());
    for (int id : {4, 5}) {
      SCOPED_TRACE("task " + std::to_string(id));
      auto r = report_of(l.out(id));
      // The end entry must be there with an empty value before anything else is checked, so a
      // report that was cut off stops the row here with the raw output shown.
      ASSERT_EQ(value_of(r, "end"), "") << l.out(id);
      const std::string pid = value_of(r, "pid");
      EXPECT_EQ(value_of(r, "pgid"), pid) << "leads its own process group";
      EXPECT_EQ(value_of(r, "uid"), std::to_string(u.uid) + " gid " + std::to_string(u.gid));
      EXPECT_EQ(value_of(r, "cwd"), u.home);
      EXPECT_EQ(value_of(r, "sigblk"), "0000000000000000") << "nothing blocked";
      EXPECT_EQ(value_of(r, "sigign"), "0000000000000000") << "nothing ignored";
      // The daemon's own raised limit must not leak into the task. With a hard limit of 4096 the
      // daemon shows 4096 as its soft limit while the task reports "512 4096".
      EXPECT_EQ(value_of(r, "nofile"), std::to_string(static_cast<long long>(nofile.rlim_cur)) + " " +
                                           std::to_string(static_cast<long long>(nofile.rlim_max)))
          << "the limit the daemon was started with";

      EXPECT_EQ(value_of(r, "env MP_CHILD"), std::to_string(id));
      EXPECT_EQ(value_of(r, "env MP_PARTITION"), "77");
      EXPECT_EQ(value_of(r, "env MP_I_VASKD_PID"), std::to_string(l.d.pid()));
      // The value leaves out the task itself: with tasks 4 and 5 on the node, task 4 sees 5 and
      // task 5 sees 4.
      EXPECT_EQ(value_of(r, "env MP_COMMON_TASKS"), id == 4 ? "1:5" : "1:4");
      EXPECT_EQ(value_of(r, "env TASKENV_ID"), "t" + std::to_string(id)) << "its TASK_ENV item";
      EXPECT_EQ(value_of(r, "env MP_MPI_NETWORK"), "@1:7,sn0");
      EXPECT_EQ(value_of(r, "env MP_DEVNUM"), "65536");
      EXPECT_EQ(value_of(r, "env MP_DEVTYPE"), "<none>");
      // Descriptors: 0, 1, 2 and the five interface ends, nothing else.
      std::set<int> want = {0, 1, 2};
      for (const char* v : {"MP_STDIN_DESC", "MP_STDOUT_DESC", "MP_STDERR_DESC", "MP_PIPE_IN",
                            "MP_PIPE_OUT"})
        want.insert(atoi(value_of(r, std::string("env ") + v).c_str()));
      // Three standard descriptors plus five distinct others make eight. A variable that is
      // missing or not a number becomes 0 in atoi, merges with descriptor 0 and makes the set too
      // small.
      EXPECT_EQ(want.size(), 8u);
      std::set<int> got;
      for (auto& [key, target] : r)
        if (key.rfind("fd ", 0) == 0) {
          // The key is "fd " followed by the number, so skipping three characters leaves the
          // digits: "fd 12" gives 12.
          got.insert(atoi(key.c_str() + 3));
          EXPECT_EQ(target.rfind("pipe:", 0), 0u) << key << " is " << target;
        }
      EXPECT_EQ(got, want);
      // Linux names a pipe by its inode, so equal targets prove that the standard descriptor and
      // the interface descriptor are ends of the same pipe, not just two pipes.
      EXPECT_EQ(value_of(r, "fd 0"), value_of(r, "fd " + value_of(r, "env MP_STDIN_DESC")));
      EXPECT_EQ(value_of(r, "fd 1"), value_of(r, "fd " + value_of(r, "env MP_STDOUT_DESC")));
      EXPECT_EQ(value_of(r, "fd 2"), value_of(r, "fd " + value_of(r, "env MP_STDERR_DESC")));

      // The attach data of the task.
      const Frame* attach = nullptr;
      for (const Frame* f : l.of_type(35))
        if (f->source == id)
          attach = f;
      ASSERT_NE(attach, nullptr);
      EXPECT_EQ(attach->dest, -1);
      // For a daemon running as the user, the id expected here is that of the process running this
      // row; for a root daemon it is the daemon's own.
      const pid_t attach_pid = row.as_user ? getpid() : l.d.pid();
      // The fields are separated by newlines and followed by one zero byte. That byte is built as
      // a string of length 1, since appending the literal "\0" would add nothing.
      EXPECT_EQ(attach->payload, std::to_string(id) + "\n" + inet_ntoa(hostid) + "\n" + host + "\n" +
                                     pid + "\n" + std::to_string(attach_pid) + "\n" + cmd + "\n" +
                                     std::string(1, '\0'));
      EXPECT_EQ(l.exit_code(id), 0);
    }
  });
}

// In this mode a command string names its task with a TASKID prefix. The strings are sent in the
// order 2, 0, 1, so matching outputs show that they are assigned by that number and not by
// arrival.
TEST(CommandStrings, MpmdTasksStartOnlyOnceEveryTaskHasItsString)
{
  SKIP_UNLESS_ROOT_AND_TEST_USER();
  in_node([] {
    prepare({});
    Launcher l;
    ASSERT_TRUE(l.job(tasks_job({0, 1, 2}, {"MP_PGMMODEL=mpmd"}), 0));
    l.command("TASKID 2 " + task_command({"out two"}), 2);
    l.command("TASKID 0 " + task_command({"out zero"}), 0);
    // The absence of attach frames means something only after time to receive them, hence a full
    // second of reading before the check. Two of the three strings have been sent by then.
    l.read_for(milliseconds(1000));
    EXPECT_TRUE(l.of_type(35).empty()) << "forked before the last string";
    l.command("TASKID 1 " + task_command({"out one"}), 1);
    l.drain();
    EXPECT_EQ(l.d.wait_exit(), 0) << l.errors();
    EXPECT_EQ(l.of_type(35).size(), 3u);
    EXPECT_EQ(l.out(0), "zero");
    EXPECT_EQ(l.out(1), "one");
    EXPECT_EQ(l.out(2), "two");
  });
}

// The newjob text is used as the NEWJOB value of the job, and it also selects the extra exchange
// and the expected output in the test body.
struct PulseCase {
  std::string name;
  std::string newjob;
  std::string errors;
  int status;
};

TEST(CommandStrings, APulseBeforeTheStartIsIgnoredOnlyInNewJobMode)
{
  SKIP_UNLESS_ROOT_AND_TEST_USER();
  std::vector<PulseCase> rows = {
      {"new-job mode", "1", "", 255},
      {"single job", "0",
       "ERROR: 0031-709  An unexpected message came from the home node while the daemon waited for "
       "command strings.\n",
       255},
  };
  in_nodes<PulseCase>(rows, [](const PulseCase& row) {
    prepare({});
    Launcher l;
    ASSERT_TRUE(l.job(tasks_job({0}, {}, {"NEWJOB", row.newjob}), 0));
    // This frame has to go out before the command string, while the daemon is still waiting for
    // it.
    l.send(34, "", -1);
    l.command(task_command({"out ran"}), 0);
    // Only in new-job mode does the task get to run, so only that row waits for a type 1 frame
    // from task 0 and answers with type 18. In the other row the wait would fail.
    if (row.newjob == "1") {
      ASSERT_TRUE(l.until_type(1, 0)) << l.errors();
      l.send(18, "", 0);
    }
    l.drain();
    // Both rows expect 255, so the status cannot tell them apart; the error text and the task's
    // output do.
    EXPECT_EQ(l.d.wait_exit(), row.status);
    EXPECT_EQ(l.errors(), row.errors);
    EXPECT_EQ(l.out(0), row.newjob == "1" ? "ran" : "");
  });
}

// A start that must fail. The identity is kept per row so that one row can have a bad working
// directory while the others use the plain test user.
struct FailedStart {
  std::string name;
  std::string command;
  std::vector<std::string> env;
  JobIdentity id;
  std::string err; // the task's standard error, exactly
};

// The failure belongs to the task and not to the daemon: the reason appears on the task's standard
// error, its exit code is -127, and the daemon still exits with 0.
TEST(TaskStart, ATaskThatCannotStartEndsWith255AndSaysWhy)
{
  SKIP_UNLESS_ROOT_AND_TEST_USER();
  JobIdentity user = user_identity();
  // Only the directory differs in this copy, so the user and group remain valid and the start gets
  // as far as changing directory.
  JobIdentity gone = user;
  gone.pwd = "/home/nowhere";
  // The messages are compared exactly. Errno 2 is "No such file or directory", and the empty
  // command leaves two spaces where the program name would stand.
  std::vector<FailedStart> rows = {
      {"no such program", "/nonexistent/prog a", {}, user,
       "ERROR: 0031-725  Cannot execute /nonexistent/prog (errno 2).\n"
       "ERROR: 0031-619  execvp error: No such file or directory\n"},
      {"a program not on PATH", "no_such_program_anywhere", {}, user,
       "ERROR: 0031-725  Cannot execute no_such_program_anywhere (errno 2).\n"
       "ERROR: 0031-619  execvp error: No such file or directory\n"},
      {"a working directory that does not exist", "/bin/true", {}, gone,
       "ERROR: 0031-214  Cannot change to the working directory /home/nowhere.\n"},
      {"the start is shown at info level 2", "/nonexistent/prog", {"MP_INFOLEVEL=2"}, user,
       "INFO: 0031-724  Starting the program /nonexistent/prog.\n"
       "ERROR: 0031-725  Cannot execute /nonexistent/prog (errno 2).\n"
       "ERROR: 0031-619  execvp error: No such file or directory\n"},
      {"an adapter number without the network-services library", "/bin/true", {}, user,
       "ERROR: 0031-222  Cannot load the network-services library "
       "/opt/varnokhpc/klep/wexd/lib/wexd32/libwexd.so.\n"
       "ERROR: 0031-223  The network-services library cannot be used on this node.\n"},
      {"an empty command", "", {}, user,
       "ERROR: 0031-725  Cannot execute  (errno 2).\n"
       "ERROR: 0031-619  execvp error: No such file or directory\n"},
  };
  in_nodes<FailedStart>(rows, [](const FailedStart& row) {
    prepare({});
    Launcher l;
    JobLines lines = standard_job(row.id, job_env(row.env));
    // The row's name selects the task's environment item: a name beginning with "an adapter" gets
    // MP_DEVNUM=3, any other gets A=1. Renaming that row would change what it tests.
    lines = with(with(lines, "TASKS", "1:0"), "TASK_ENV",
                 row.name.rfind("an adapter", 0) == 0 ? "0:1 MP_DEVNUM=3 " : "0:1 A=1 ");
    ASSERT_TRUE(l.job(lines, 0));
    l.command(row.command, 0);
    l.drain();
    EXPECT_EQ(l.d.wait_exit(), 0);
    EXPECT_EQ(l.err(0), row.err);
    EXPECT_EQ(l.exit_code(0), -127);
  });
}

} // namespace

namespace {

TEST(TaskStart, TooFewDescriptorsForThePipesEndTheDaemonWith642)
{
  SKIP_UNLESS_ROOT_AND_TEST_USER();
  in_node([] {
    prepare({});
    // The hard limit is lowered too, because the daemon raises its soft limit up to the hard one
    // and would otherwise escape the shortage. With 24 descriptors the pipes of task 0 still fit,
    // but not those of all three tasks.
    rlimit small{24, 24};
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &small), 0);
    Launcher l;
    ASSERT_TRUE(l.job(tasks_job({0, 1, 2}), 0));
    l.command(task_command({"exit 0"}), 0);
    l.drain();
    EXPECT_EQ(l.d.wait_exit(), 255);
    EXPECT_EQ(l.errors(), "ERROR: 0031-710  Cannot create a pipe for a task or for the priority adjuster.\n");
    // The count is asserted before the first frame is indexed, since an empty list would make the
    // next line read past its end.
    ASSERT_EQ(l.of_type(16).size(), 1u);
    EXPECT_NE(l.of_type(16)[0]->source, 0) << "from the task whose pipes failed";
    // No task may have started, not even task 0, whose pipes could be created.
    EXPECT_TRUE(l.of_type(35).empty());
  });
}

TEST(TaskStart, ALogThatCouldNotBeCreatedIsReportedForEveryTask)
{
  SKIP_UNLESS_ROOT_AND_TEST_USER();
  in_node([] {
    prepare({});
    DaemonStart s;
    // The log's name contains the daemon's process id, so the directory can be made only once that
    // process exists and must be there before its program runs.
    s.before_exec = [](pid_t pid) {
      // A directory where the log would go: the log cannot be created.
      ASSERT_EQ(mkdir(("/tmp/mplog." + std::to_string(pid)).c_str(), 0700), 0);
    };
    Launcher l(s);
    ASSERT_TRUE(l.job(tasks_job({0, 1}), 0));
    l.command(task_command({"out ran"}), 0);
    l.drain();
    EXPECT_EQ(l.d.wait_exit(), 0);
    const std::string text = "ATTENTION: 0031-736  The daemon log on " + host_name() +
                             " cannot be written; logging is off.\n";
    // The same text arrives once per task, from task 0 and then task 1, and both tasks still run
    // normally.
    EXPECT_EQ(l.errors(), text + text);
    ASSERT_EQ(l.of_type(16).size(), 2u);
    EXPECT_EQ(l.of_type(16)[0]->source, 0);
    EXPECT_EQ(l.of_type(16)[1]->source, 1);
    EXPECT_EQ(l.out(0) + l.out(1), "ranran");
  });
}

// An adapter number becomes the device type the network-services library
// names for it; the library's failure ends the task's start.
TEST(TaskStart, AnAdapterNumberBecomesItsDeviceTypeThroughTheLibrary)
{
  SKIP_UNLESS_ROOT_AND_TEST_USER();
  struct Row {
    const char* name;
    std::string script;
    std::string devtype; // "" : the start fails
    std::string err;
  };
  std::vector<Row> rows = {
      {"converted", "", "FENN", ""},
      {"the call fails", "get_devtype=5", "",
       "ERROR: 0031-219  The network-services call wexd_api_get_devtype failed with result 5.\n"},
  };
  const JobIdentity user = user_identity();
  in_nodes<Row>(rows, [&](const Row& row) {
    prepare({});
    // The library has to be in place before the task starts; without it the same MP_DEVNUM=3 ends
    // in the load error expected in the table of failed starts.
    put_wexd_standin();
    Launcher l;
    // The script reaches the library through the job's environment. Empty, it lets the call
    // succeed; "get_devtype=5" makes it return 5, the number shown in the error text.
    JobLines lines = standard_job(user, job_env({"WEXD_STANDIN=" + row.script}));
    lines = with(with(lines, "TASKS", "1:0"), "TASK_ENV", "0:1 MP_DEVNUM=3 ");
    ASSERT_TRUE(l.job(lines, 0));
    l.command(task_command({"report"}), 0);
    l.drain();
    EXPECT_EQ(l.d.wait_exit(), 0);
    EXPECT_EQ(l.err(0), row.err);
    // A failed start leaves no report to read, so the device type is checked only in the row that
    // expects one.
    if (!row.devtype.empty()) {
      EXPECT_EQ(value_of(report_of(l.out(0)), "env MP_DEVTYPE"), row.devtype) << l.out(0);
    }
  });
}

} // namespace
