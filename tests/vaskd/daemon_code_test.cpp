// Daemon routines run in a forked copy of this process, with a socket pair
// on descriptors 0, 1 and 2 in place of the launcher connection: the exit
// status and pause of vaskd_exit, the retries of remote user equivalence
// (through the seam the daemon calls it by), and the checkpoint control
// start with each form of the control library.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include "daemon_harness.h"
#include "job_text.h"
#include "pm_common.h"
#include "pm_common_paths.h"
#include "pm_vaskd.h"

using namespace vaskd_test;

namespace {

// The daemon code's process and the launcher's end of its connection.
struct DaemonCode {
  pid_t pid = -1;
  // The parent's end of the socket pair; status() closes it, so read any frames first.
  int launcher = -1;

  // Collects messages until end of file, a failed read or the bound. Control returns the same way
  // in all three cases, so a caller learns how the process ended from status().
  std::vector<Frame> frames(milliseconds bound = milliseconds(30000))
  {
    std::vector<Frame> out;
    auto end = Clock::now() + bound;
    while (true) {
      // Worked out again on each round, so the bound covers the whole collection and not the wait
      // for one message.
      auto left = std::chrono::duration_cast<milliseconds>(end - Clock::now()).count();
      pollfd p{launcher, POLLIN, 0};
      if (left <= 0 || poll(&p, 1, static_cast<int>(left)) <= 0)
        break;
      Frame f;
      char* payload = nullptr;
      int length = 0;
      if (pm_SSM_read(launcher, &payload, &length, &f.type, &f.source, &f.dest) != 0)
        break;
      f.payload.assign(payload != nullptr ? payload : "", static_cast<size_t>(length));
      // pm_SSM_read hands over a heap buffer; its bytes are already copied into the frame.
      free(payload);
      out.push_back(f);
    }
    return out;
  }
  // Reaps the process and closes the connection, so call it once per run, after frames(). The wait
  // itself has no bound. A death by SIGTERM (15) is reported as 143.
  int status()
  {
    int st = 0;
    waitpid(pid, &st, 0);
    close(launcher);
    return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  }
};

// Runs body as the daemon would: the connection on 0, 1 and 2, the
// catalog open, a daemon id of 4. A body that returns exits with 0.
DaemonCode daemon_code(const std::function<void()>& body)
{
  int sv[2];
  if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0)
    abort();
  // Text left in the buffer would be copied by the fork, and a flush in the child would send it
  // down the launcher connection, because descriptor 1 is the socket there.
  fflush(stdout);
  pid_t pid = fork();
  if (pid == 0) {
    close(sv[0]);
    for (int fd = 0; fd <= 2; ++fd)
      dup2(sv[1], fd);
    close(sv[1]);
    // Set before the catalog is opened below, since message catalogs are looked up through NLSPATH
    // and LANG.
    setenv("NLSPATH", CATALOG_DIR "/%N", 1);
    setenv("LANG", "C", 1);
    setMessageBuffer(msgbuf, sizeof msgbuf);
    vaskd_cat = initMessage_noX("kavrinq.cat", 1, rinq_msgtbl);
    my_taskid = 4;
    strcpy(my_hostname, "node7");
    body();
    _exit(0);
  }
  // While the parent held this end, frames() would never see end of file. Closing it before
  // returning also keeps it out of children forked by later calls.
  close(sv[1]);
  return {pid, sv[0]};
}

TEST(VaskdExit, PausesThenExitsWithZeroOr255)
{
  const struct {
    int code, status;
  } rows[] = {{0, 0}, {1, 255}, {7, 255}};
  std::vector<DaemonCode> runs;
  auto start = Clock::now();
  // All three processes start before the first is waited for, so their pauses overlap instead of
  // adding up.
  for (const auto& row : rows)
    runs.push_back(daemon_code([&] { vaskd_exit(row.code); }));
  for (size_t i = 0; i < runs.size(); ++i) {
    // Waits for end of file, so this also shows that the exit sends no message.
    EXPECT_TRUE(runs[i].frames().empty());
    EXPECT_EQ(runs[i].status(), rows[i].status) << "code " << rows[i].code;
  }
  double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  EXPECT_GE(seconds, 4.5);
  EXPECT_LT(seconds, 60);
}

// A remote user equivalence that refuses a given number of times, and
// records each call in a file (the process may end through vaskd_exit).
int refusals_left = 0;
// The counter lives in the forked process, where the test can't read it, so the file carries the
// calls back. Closing it after each line gets the line written even if the process then ends
// without flushing.
int fake_ruserok(const char* rhost, int superuser, const char* ruser, const char* luser)
{
  FILE* f = fopen("/tmp/ruserok.calls", "a");
  fprintf(f, "%s %d %s %s\n", rhost, superuser, ruser, luser);
  fclose(f);
  if (refusals_left > 0) {
    --refusals_left;
    errno = ECONNREFUSED;
    return -1;
  }
  return 0;
}

struct EquivalenceCase {
  std::string name;
  int refusals;
  int acknowledgement; // 0: refused
};

TEST(RemoteUserEquivalence, IsAskedUpTo100TimesWithoutPause)
{
  if (geteuid() != 0 || !test_user().found)
    GTEST_SKIP() << "needs root and the test user";
  // With 99 refusals the 100th call is the one accepted; with 100 the last permitted call is
  // refused too.
  std::vector<EquivalenceCase> rows = {
      {"accepted at once", 0, 2}, {"accepted at the 100th call", 99, 2}, {"refused 100 times", 100, 0}};
  in_nodes<EquivalenceCase>(rows, [](const EquivalenceCase& row) {
    put_file("/etc/rinq.security", "COMPAT\n");
    TestUser u = test_user();
    DaemonCode d = daemon_code([&] {
      job.homename = strdup("localhost");
      job.userid = static_cast<int>(u.uid);
      job.username = strdup(u.name.c_str());
      job.groupname = strdup(u.group.c_str());
      job.pwd = strdup(u.home.c_str());
      job.vaskdlog = 1;
      // A socket pair has no IPv4 peer address, so the loopback address is filled in by hand.
      auto* peer = reinterpret_cast<sockaddr_in*>(&peer_addr);
      peer->sin_family = AF_INET;
      peer->sin_addr.s_addr = inet_addr("127.0.0.1");
      refusals_left = row.refusals;
      vaskd_ruserok = fake_ruserok;
      vaskd_validate();
    });
    std::vector<Frame> frames = d.frames();
    int status = d.status();
    std::string calls = read_file("/tmp/ruserok.calls");
    std::string one = "localhost 0 " + u.name + " " + u.name + "\n";
    std::string want;
    // One call more than the refusals, capped at 100: 0 gives 1, 99 gives 100, and 100 gives 100
    // rather than 101.
    for (int i = 0; i < std::min(row.refusals + 1, 100); ++i)
      want += one;
    EXPECT_EQ(calls, want);
    if (row.acknowledgement != 0) {
      ASSERT_EQ(frames.size(), 1u) << printed(frames);
      EXPECT_EQ(frames[0].type, 3);
      // The daemon id that daemon_code sets.
      EXPECT_EQ(frames[0].source, 4);
      // For 2 the payload is "2", a newline and ten NUL bytes.
      EXPECT_EQ(frames[0].payload, ack_payload(row.acknowledgement));
      EXPECT_EQ(status, 0);
    } else {
      EXPECT_EQ(printed(frames), "ERROR: 0031-212  Remote user equivalence refused on node7: user " +
                                     u.name + " of host localhost is not accepted here.\n");
      EXPECT_EQ(status, 255);
    }
  });
}

struct ControlCase {
  std::string name;
  std::string library; // stand-in put at the control library's path, "" none
  std::string printed;
  int status;
};

TEST(CheckpointControl, LoadsTheLibraryAndRegistersEachStep)
{
  if (geteuid() != 0)
    GTEST_SKIP() << "needs root (private mount namespace)";
  std::vector<ControlCase> rows = {
      {"registered", "libplov_standin.so", "", 0},
      {"no library", "", "ERROR: 0031-841  Cannot load the checkpoint control library /usr/lib/libplov.so.\n", 255},
      {"an entry point missing", "libplov_standin_no_ready.so",
       "ERROR: 0031-840  The checkpoint control library /usr/lib/libplov.so lacks the entry point "
       "plov_ready_for_checkpoint.\n",
       255},
  };
  in_nodes<ControlCase>(rows, [](const ControlCase& row) {
    unlink(PM_PLOV_LIB);
    if (!row.library.empty())
      put_copy(PM_PLOV_LIB, STANDINS + row.library);
    put_file("/tmp/plov.log", "");
    DaemonCode d = daemon_code([] {
      setenv("PLOV_STANDIN_LOG", "/tmp/plov.log", 1);
      // With the variable cleared, the 4711 in the expected log line can come only from
      // snav_plov_port.
      unsetenv("SNAV_PLOV_PORT");
      strcpy(snav_plov_port, "4711");
      rum = 1;
      vaskd_snav_step_start();
    });
    EXPECT_EQ(printed(d.frames()), row.printed);
    EXPECT_EQ(d.status(), row.status);
    EXPECT_EQ(read_file("/tmp/plov.log"),
              row.status == 0 ? "plov_init port=0 signal=26 SNAV_PLOV_PORT=4711\n" : "");
  });
}

} // namespace

namespace {

TEST(OutOfMemory, TellsTheLauncherOnceAndEndsTheStartedTasks)
{
  const struct {
    const char* name;
    bool reserve_held;
    std::string printed;
  } rows[] = {
      {"first failure", true,
       "ERROR: 0031-000  Dynamic memory allocation failed in module pm_vaskd line 321\n\n"},
      {"after the reserve is gone", false, ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // A real process to be ended, forked by the test and not by the daemon code, so the test is
    // the one that must reap it.
    pid_t task = fork();
    if (task == 0) {
      setpgid(0, 0);
      pause();
      _exit(0);
    }
    // Parent and child both make this call, so the task has its own process group before the
    // daemon code starts, whichever of them runs first.
    setpgid(task, task);
    DaemonCode d = daemon_code([&] {
      // A null reserve stands for an earlier failure having used it up; that row expects no
      // message, but the same exit status and the same end for the task.
      free_when_memory_exhausted = row.reserve_held ? malloc(PM_RESERVE_SIZE) : nullptr;
      pm_out_of_memory_hook = vaskd_out_of_memory;
      num_tasks = 1;
      task_info = static_cast<vaskd_task*>(calloc(1, sizeof(vaskd_task)));
      task_info[0].forked_pid = task;
      task_info[0].msg_passing_pid = -1;
      // The expected text shows just the first eight characters of this file name, pm_vaskd, with
      // the line number 321.
      pm_out_of_memory("pm_vaskd_somewhere.cpp", 321);
    });
    std::vector<Frame> frames = d.frames();
    // The message carries a newline of its own and printed() adds another, hence the two at the
    // end of the expected text.
    EXPECT_EQ(printed(frames), row.printed) << "the text keeps its newline";
    if (!frames.empty()) {
      EXPECT_EQ(frames[0].source, 4);
    }
    // Not 255, which is what vaskd_exit makes of a code of 1.
    EXPECT_EQ(d.status(), 1);
    int st = 0;
    // The task pauses until a signal ends it, so this wait returns only once one has arrived.
    EXPECT_EQ(waitpid(task, &st, 0), task);
    EXPECT_TRUE(WIFSIGNALED(st) && WTERMSIG(st) == SIGTERM) << "the task got SIGTERM";
  }
}

} // namespace
