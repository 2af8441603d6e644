// The debugger attach file built from the tasks' start-up reports, against
// scripted daemons on socket pairs.
#include <gtest/gtest.h>
#include <algorithm>
#include <sys/socket.h>
#include <sys/stat.h>

#include "pm_alloc.h"
#include "pm_b2b.h"
#include "pm_common_args.h"
#include "pm_manager.h"
#include "pm_respond.h"
#include "pm_rinq.h"
#include "support/catalog_fixture.h"
#include "support/child.h"

namespace {

// Checks pm_collect by queuing each daemon's messages in a socket pair, running the call in a
// child process and comparing what the child prints. A Case gives the layout of tasks over daemons
// and the script; collect turns it into the global tables pm_collect uses, writes the script,
// makes the call and prints the results. The script is written before the call, so the messages
// wait in the socket buffers and their order per connection is fixed. The tests then compare that
// output and the messages on standard error.
struct Msg {
  int daemon; // which scripted daemon sends it
  int type;
  int source;
  std::string payload;
};

std::string report(int task, const char* addr, const char* host, int pid, int vpid,
                   const char* cmd)
{
  char buf[512];
  int n = snprintf(buf, sizeof buf, "%d\n%s\n%s\n%d\n%d\n%s\n", task, addr, host, pid, vpid, cmd);
  return std::string(buf, static_cast<size_t>(n) + 1); // with the NUL
}

// The rows fill this by position, so a new field belongs at the end, with a default. daemon_of
// needs one entry for each task, and daemon numbers count from 0.
struct Case {
  const char* name;
  int tasks;
  std::vector<int> daemon_of; // per task
  std::vector<Msg> script;
  bool close_after = false;   // daemon 0 closes its connection after the script
  // Seconds as text, passed on through MP_TIMEOUT. The time-out rows shorten it to "1"; the
  // interrupted row uses "30" so that the alarm after one second comes first.
  const char* timeout = "10";
  bool interrupt = false;     // a handled signal sets pm_terminate during the wait
  bool missed = false;        // also print whether a missing report's task never ran
};

void on_alarm(int) { pm_terminate = 1; }

// Runs pm_collect in a child and prints its result, max_errcode, the attach
// file's mode and content.
ChildResult collect(const Case& c)
{
  return run_in_child([&] {
    setenv("NLSPATH", CATALOG_DIR "/%N", 1);
    setenv("LANG", "C", 1);
    setenv("MP_TIMEOUT", c.timeout, 1);
    // With SIGPIPE ignored, a write to a closed connection returns an error instead of ending the
    // child.
    signal(SIGPIPE, SIG_IGN);
    rinq_cat = initMessage_noX("kavrinq.cat", 1, rinq_msgtbl);
    mp_procs = c.tasks;
    nodes = static_cast<TaskHost*>(calloc(static_cast<size_t>(c.tasks), sizeof(TaskHost)));
    sockfd = static_cast<int32_t*>(calloc(static_cast<size_t>(c.tasks), sizeof(int32_t)));
    kav_dbg_pids = static_cast<int*>(calloc(static_cast<size_t>(c.tasks), sizeof(int)));
    kav_dbg_hosts = static_cast<uint32_t*>(calloc(static_cast<size_t>(c.tasks), sizeof(uint32_t)));
    int ndaemons = 0;
    // The highest daemon number plus one: {0, 0, 1} gives two daemons.
    for (int d : c.daemon_of)
      ndaemons = std::max(ndaemons, d + 1);
    std::vector<int> ours(static_cast<size_t>(ndaemons)), peers(static_cast<size_t>(ndaemons));
    for (int d = 0; d < ndaemons; ++d) {
      int sv[2];
      socketpair(AF_UNIX, SOCK_STREAM, 0, sv);
      ours[static_cast<size_t>(d)] = sv[0];
      peers[static_cast<size_t>(d)] = sv[1];
    }
    // Tasks of one daemon share its descriptor, as {0, 0} does. Host and address are derived from
    // the daemon number, so daemon 1 becomes node2 at 127.0.0.2. This is why the attach file is
    // expected to say node2 where the report itself says n2.
    for (int t = 0; t < c.tasks; ++t) {
      int d = c.daemon_of[static_cast<size_t>(t)];
      sockfd[t] = ours[static_cast<size_t>(d)];
      nodes[t].daemon = d;
      snprintf(nodes[t].host, sizeof nodes[t].host, "node%d", d + 1);
      snprintf(nodes[t].addr, sizeof nodes[t].addr, "127.0.0.%d", (d + 1) & 0xff);
    }
    // Nothing reads yet, so a script has to fit into the socket buffers or this loop would block.
    for (auto& m : c.script)
      pm_SSM_write(peers[static_cast<size_t>(m.daemon)], m.payload.data(),
                   static_cast<int>(m.payload.size()), m.type, m.source, -1);
    // What was written before the close can still be read; end of file follows after it.
    if (c.close_after)
      close(peers[0]);
    if (c.interrupt) {
      // sa_flags is zero, so SA_RESTART is not set and a blocked wait returns with EINTR, which
      // lets the terminate flag be noticed.
      struct sigaction sa {};
      sa.sa_handler = on_alarm;
      sigaction(SIGALRM, &sa, nullptr);
      alarm(1);
    }
    int rc = pm_collect();
    std::string name = pm_attach_file_name();
    struct stat st {};
    // The mask keeps the permission and set-id bits without the file type; -1 stands for a file
    // that does not exist.
    int mode = stat(name.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 07777) : -1;
    printf("rc=%d max=%d mode=%o valid=%d\n%s", rc, max_errcode, mode, kav_dbg_pids_valid,
           read_file(name).c_str());
    if (c.tasks > 0)
      printf("pid0=%d host0=%08x\n", kav_dbg_pids[0], kav_dbg_hosts[0]);
    if (c.missed) {
      // Before any end was reported, then with every task ended.
      std::fill(exited_r.flags, exited_r.flags + c.tasks, 0);
      printf("never ran: %d", pm_collect_missed_a_task_that_never_ran());
      std::fill(exited_r.flags, exited_r.flags + c.tasks, 1);
      printf(" %d\n", pm_collect_missed_a_task_that_never_ran());
    }
    unlink(name.c_str());
  });
}

// In the first row task 1 reports before task 0, yet the lines come out by task number. The rows
// with a bad or foreign message also show that max_errcode rises to 1 while the result stays 0,
// whereas a daemon warning leaves it at 0.
TEST(AttachFile, ReportsOfAllTasksInTaskOrder)
{
  struct Row {
    Case c;
    std::string out;
  } rows[] = {
      {{"two tasks on one daemon",
        2,
        {0, 0},
        {{0, 35, 1, report(1, "127.0.0.1", "node1", 2001, 900, "a.out x ")},
         {0, 35, 0, report(0, "127.0.0.1", "node1", 2000, 900, "a.out x ")}}},
       "rc=0 max=0 mode=444 valid=1\n4300 ;\n2 ;\n"
       "0 1 127.0.0.1 node1 2000 900 a.out x  ;\n"
       "1 1 127.0.0.1 node1 2001 900 a.out x  ;\n"
       "pid0=2000 host0=0100007f\n"},
      {{"two tasks on two daemons",
        2,
        {0, 1},
        {{1, 35, 1, report(1, "127.0.0.2", "n2", 3001, 901, "prog a -x 3")},
         {0, 35, 0, report(0, "127.0.0.1", "n1", 3000, 900, "prog a -x 3")}}},
       "rc=0 max=0 mode=444 valid=1\n4300 ;\n2 ;\n"
       "0 1 127.0.0.1 node1 3000 900 prog a -x 3 ;\n"
       "1 2 127.0.0.2 node2 3001 901 prog a -x 3 ;\n"
       "pid0=3000 host0=0100007f\n"},
      {{"a report naming another task counts without a line",
        2,
        {0, 1},
        {{0, 35, 0, report(0, "127.0.0.1", "n1", 10, 9, "p")},
         {1, 35, 1, report(0, "127.0.0.2", "n2", 11, 9, "p")}}},
       "rc=0 max=1 mode=444 valid=1\n4300 ;\n2 ;\n0 1 127.0.0.1 node1 10 9 p ;\n"
       "pid0=10 host0=0100007f\n"},
      {{"a foreign message before the report is not counted",
        1,
        {0},
        {{0, 20, 0, "hello"}, {0, 35, 0, report(0, "127.0.0.1", "n1", 10, 9, "p")}}},
       "rc=0 max=1 mode=444 valid=1\n4300 ;\n1 ;\n0 1 127.0.0.1 node1 10 9 p ;\n"
       "pid0=10 host0=0100007f\n"},
      {{"a daemon warning before the report is its standard error",
        1,
        {0},
        {{0, 16, 0, std::string("warning text") + '\0'},
         {0, 35, 0, report(0, "127.0.0.1", "n1", 10, 9, "p")}}},
       "rc=0 max=0 mode=444 valid=1\n4300 ;\n1 ;\n0 1 127.0.0.1 node1 10 9 p ;\n"
       "pid0=10 host0=0100007f\n"},
      {{"a report with missing fields is refused", 1, {0}, {{0, 35, 0, std::string("0\nx\n") + '\0'},
        {0, 35, 0, report(0, "127.0.0.1", "n1", 10, 9, "p")}}},
       "rc=0 max=1 mode=444 valid=1\n4300 ;\n1 ;\n0 1 127.0.0.1 node1 10 9 p ;\n"
       "pid0=10 host0=0100007f\n"},
  };
  for (auto& row : rows) {
    SCOPED_TRACE(row.c.name);
    auto r = collect(row.c);
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.out, row.out);
    const std::string name = row.c.name;
    // The expected message is chosen by words in the row's name, so renaming a row can silently
    // drop its check.
    if (name.find("another task") != std::string::npos) {
      EXPECT_NE(r.err.find("ERROR: 0031-417"), std::string::npos) << r.err;
    } else if (name.find("foreign") != std::string::npos) {
      EXPECT_NE(r.err.find("ERROR: 0031-622"), std::string::npos) << r.err;
    } else if (name.find("warning") != std::string::npos) {
      EXPECT_EQ(r.err, "warning text\n");
    }
  }
}

TEST(AttachFile, IncompleteReportsNameTheSilentTasks)
{
  struct Row {
    Case c;
    std::string rc;
    std::vector<std::string> err; // in order
    std::vector<std::string> not_err;
  } rows[] = {
      {{"time-out", 3, {0, 0, 1}, {{0, 35, 1, report(1, "127.0.0.1", "n1", 5, 4, "p")}}, false, "1"},
       "rc=-1",
       // The report read on task 0's turn marks task 0, whichever task sent it.
       {"ERROR: 0031-630", "ERROR: 0031-618", "ERROR: 0031-623  Task 1 on host node1",
        "ERROR: 0031-623  Task 2 on host node2"},
       {"Task 0 on"}},
      {{"time-out, and a task without a report never ran", 2, {0, 1},
        {{0, 35, 0, report(0, "127.0.0.1", "n1", 5, 4, "p")}}, false, "1", false, true},
       "rc=-1", {"ERROR: 0031-623  Task 1 on host node2"}, {}},
      {{"interrupted", 2, {0, 1}, {}, false, "30", true},
       "rc=-1",
       {"ERROR: 0031-618", "ERROR: 0031-623  Task 0 on host node1",
        "ERROR: 0031-623  Task 1 on host node2"},
       {"0031-630"}},
      {{"end of file", 1, {0}, {}, true}, "rc=-1", {"ERROR: 0031-416"}, {}},
  };
  for (auto& row : rows) {
    SCOPED_TRACE(row.c.name);
    auto r = collect(row.c);
    EXPECT_FALSE(r.timed_out);
    // The added space makes the result match as a whole number, so "rc=-1" does not accept
    // "rc=-10". The rest of the output is not compared here.
    EXPECT_EQ(r.out.substr(0, row.rc.size() + 1), row.rc + " ") << r.out;
    // Each search starts where the previous text was found, which enforces the order. A text that
    // is missing leaves the position alone, so the ones after it are still looked for.
    size_t at = 0;
    for (auto& e : row.err) {
      size_t p = r.err.find(e, at);
      EXPECT_NE(p, std::string::npos) << e << " in\n" << r.err;
      if (p != std::string::npos)
        at = p;
    }
    for (auto& e : row.not_err)
      EXPECT_EQ(r.err.find(e), std::string::npos) << e;
    // The step that follows then fails unless the task reported its end.
    if (row.c.missed) {
      EXPECT_NE(r.out.find("never ran: 1 0\n"), std::string::npos) << r.out;
    }
  }
}

TEST(AttachFile, UncreatableFileIsReportedAndTheStepGoesOn)
{
  // A directory in the file's place cannot be removed or opened for writing.
  auto r = run_in_child([] {
    setenv("NLSPATH", CATALOG_DIR "/%N", 1);
    setenv("LANG", "C", 1);
    rinq_cat = initMessage_noX("kavrinq.cat", 1, rinq_msgtbl);
    std::string name = pm_attach_file_name();
    mkdir(name.c_str(), 0700);
    mp_procs = 1;
    // No sockets or host tables are set up, so the test relies on the call giving up at the file,
    // before it needs a daemon.
    int rc = pm_collect();
    // Removed before the result is printed, so no directory stays behind for a later run.
    rmdir(name.c_str());
    printf("rc=%d error=%d", rc, attach_file_error);
  });
  EXPECT_EQ(r.out, "rc=-1 error=1");
  EXPECT_NE(r.err.find("ATTENTION: 0031-406"), std::string::npos) << r.err;
}

} // namespace
