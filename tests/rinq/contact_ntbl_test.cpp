// The launcher's side of the network-table exchange as units: the check of
// one daemon's report into the host records, the job's table built from
// them, and the exchange's wait over scripted daemons on socket pairs for
// the outcomes a real cluster cannot show on demand (a failed wait, a
// termination request, a table that cannot be sent).
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include "launcher_fixture.h"
#include "pm_b2b_types.h"
#include "pm_contact_internal.h"
#include "pm_manager.h"
#include "support/child.h"
#include "support/text.h"

namespace {

using launcher_test::Daemons;

// Daemon 0 serves tasks 0 and 2, daemon 1 task 1; every task has count_mpi
// MPI and count_klep KLEP adapter records.
struct Job {
  // The member's constructor makes the socket pairs, so they exist before the constructor body
  // installs them. Its destructor closes both ends when the Job goes.
  Daemons daemons{{{0, 2}, {1}}};
  // Four records per task: MPI ones at 4t and 4t+1, KLEP ones at 4t+2 and 4t+3. Task 1 thus has
  // MPI at 4 and 5 and KLEP at 6 and 7, so a count above 2 would run into the neighbour's records.
  std::vector<Adapter> adapters = std::vector<Adapter>(12);

  // The launcher's host records are pointed into this object's vector, so a Job must outlive each
  // use of them.
  Job(int count_mpi, int count_klep)
  {
    // The loop below writes into the per-task records, which install() sets up after giving
    // mp_procs its value; filling them first would put the data into records that are then reset.
    daemons.install();
    for (int t = 0; t < 3; ++t) {
      TaskHost& h = nodes[t];
      h.mpi_count = count_mpi;
      h.klep_count = count_klep;
      // A count of zero goes with a null pointer, so a task without MPI records looks the same as
      // one that was never given any.
      h.mpi = count_mpi > 0 ? &adapters[static_cast<size_t>(4 * t)] : nullptr;
      h.klep = count_klep > 0 ? &adapters[static_cast<size_t>(4 * t + 2)] : nullptr;
    }
  }
};

// A report is the node number, then per adapter kind a device name, a network id and the windows.
// In "7 dev 5 10 12 " daemon 0 gives window 10 to task 0 and 12 to task 2. A malformed report
// yields 1; a well-formed one whose network id differs from daemon 0's yields -1.
TEST(NtblReport, EachRuleOfAReport)
{
  struct Row {
    const char* name;
    int mpi, klep;
    std::string first;  // daemon 0's report
    std::string second; // daemon 1's report
    int rc_first, rc_second;
  } rows[] = {
      {"MPI", 1, 0, "7 dev 5 10 12 ", "8 dev 5 11 ", 0, 0},
      {"too few words", 1, 0, "7 dev 5 10 ", "8 dev 5 11 ", 1, 0},
      {"a word too many", 1, 0, "7 dev 5 10 12 13 ", "8 dev 5 11 ", 1, 0},
      {"a window above 65535", 1, 0, "7 dev 5 10 65536 ", "8 dev 5 11 ", 1, 0},
      {"a negative window", 1, 0, "7 dev 5 -1 12 ", "8 dev 5 11 ", 1, 0},
      {"a node number that is no number", 1, 0, "x dev 5 10 12 ", "8 dev 5 11 ", 1, 0},
      {"a node number beyond 32 bits", 1, 0, "4294967296 dev 5 10 12 ", "8 dev 5 11 ", 1, 0},
      {"a network id beyond 64 bits", 1, 0, "7 dev 9223372036854775808 10 12 ", "8 dev 5 11 ", 1, 0},
      {"the second daemon's MPI network id differs by one", 1, 0, "7 dev 5 10 12 ", "8 dev 6 11 ", 0, -1},
      {"the KLEP network id differs", 1, 1, "7 dev 5 10 12 kd -9 20 22 ", "8 dev 5 11 kd -8 21 ", 0, -1},
      {"two instances: instance 0 of every task first", 2, 0, "7 dev 5 10 12 30 32 ", "8 dev 5 11 31 ", 0, 0},
      {"KLEP only", 0, 1, "7 kd 9 20 22 ", "8 kd 9 21 ", 0, 0},
      {"an empty report", 1, 0, "", "8 dev 5 11 ", 1, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // A fresh Job per row resets the host records, so the node check below cannot see a value left
    // by an earlier row.
    Job job(row.mpi, row.klep);
    // Carries the network ids from the first call to the second; the comparison between daemons
    // depends on both calls getting the same object.
    NtblNetids first;
    // The length includes the terminating null, as it does in the messages that exchange() sends.
    // The empty report therefore has length 1, not 0.
    EXPECT_EQ(pm_ntbl_take_info(0, row.first.c_str(), static_cast<int>(row.first.size()) + 1, nodes,
                                first),
              row.rc_first);
    EXPECT_EQ(pm_ntbl_take_info(1, row.second.c_str(), static_cast<int>(row.second.size()) + 1,
                                nodes, first),
              row.rc_second);
    if (row.rc_first != 0 || row.rc_second != 0) {
      // Nothing of a refused report is kept.
      EXPECT_EQ(nodes[row.rc_first != 0 ? 0 : 1].node, 0);
      continue;
    }
    // Tasks 0 and 1 are the first tasks of daemons 0 and 1, so these two records stand for both
    // reports.
    EXPECT_EQ(nodes[0].node, 7);
    EXPECT_EQ(nodes[1].node, 8);
  }
}

// Numbers are little-endian: four bytes for the node, two each for task count, task and window. A
// device name follows a length byte, so "dev" is 03 646576. With two instances the report lists
// windows by instance (10 12 30 32) but the table lists them by task: task 0 has 0a00 1e00, which
// is 10 and 30.
TEST(NtblTable, GoldenBytes)
{
  struct Row {
    const char* name;
    int mpi, klep;
    std::string first, second;
    std::string table; // hex
  } rows[] = {
      {"MPI: node, device, task count, then task and window per task", 1, 0, "7 dev 5 10 12 ",
       "8 dev 5 11 ",
       "07000000" "03646576" "0200" "0000" "0a00" "0200" "0c00"
       "08000000" "03646576" "0100" "0100" "0b00"},
      {"MPI and KLEP: MPI device and windows first", 1, 1, "7 dev 5 10 12 kd -9 20 22 ",
       "8 dev 5 11 kd -9 21 ",
       "07000000" "03646576" "026b64" "0200" "0000" "0a00" "1400" "0200" "0c00" "1600"
       "08000000" "03646576" "026b64" "0100" "0100" "0b00" "1500"},
      {"KLEP only", 0, 1, "7 kd 9 20 22 ", "8 kd 9 21 ",
       "07000000" "026b64" "0200" "0000" "1400" "0200" "1600"
       "08000000" "026b64" "0100" "0100" "1500"},
      {"two instances per task", 2, 0, "7 dev 5 10 12 30 32 ", "8 dev 5 11 31 ",
       "07000000" "03646576" "0200" "0000" "0a00" "1e00" "0200" "0c00" "2000"
       "08000000" "03646576" "0100" "0100" "0b00" "1f00"},
      {"a negative node number", 1, 0, "-2 dev 5 10 12 ", "8 dev 5 11 ",
       "feffffff" "03646576" "0200" "0000" "0a00" "0200" "0c00"
       "08000000" "03646576" "0100" "0100" "0b00"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Job job(row.mpi, row.klep);
    NtblNetids first;
    // A refused report would leave a record unfilled and make the byte comparison meaningless,
    // hence ASSERT rather than EXPECT.
    ASSERT_EQ(pm_ntbl_take_info(0, row.first.c_str(), static_cast<int>(row.first.size()) + 1, nodes,
                                first),
              0);
    ASSERT_EQ(pm_ntbl_take_info(1, row.second.c_str(), static_cast<int>(row.second.size()) + 1,
                                nodes, first),
              0);
    EXPECT_EQ(hex(pm_ntbl_global_table(nodes)), row.table);
  }
}

// The 100-character name is kept as 63 characters, and the table's length byte has to agree with
// the cut name, or a reader would lose its place in the bytes that follow.
TEST(NtblTable, LongDeviceNamesAreCutToTheAdapterNameField)
{
  Job job(1, 0);
  NtblNetids first;
  const std::string name(100, 'd');
  // The daemons name different devices but share network id 5, and both reports are accepted: only
  // the ids have to match.
  const std::string a = "7 " + name + " 5 10 12 ", b = "8 x 5 11 ";
  ASSERT_EQ(pm_ntbl_take_info(0, a.c_str(), static_cast<int>(a.size()) + 1, nodes, first), 0);
  ASSERT_EQ(pm_ntbl_take_info(1, b.c_str(), static_cast<int>(b.size()) + 1, nodes, first), 0);
  EXPECT_EQ(std::string(nodes[0].mpi[0].name), std::string(63, 'd'));
  const std::string t = pm_ntbl_global_table(nodes);
  // Bytes 0 to 3 hold the node number, so the length byte is at 4 and the name starts at 5.
  EXPECT_EQ(static_cast<unsigned char>(t[4]), 63);
  EXPECT_EQ(t.substr(5, 63), std::string(63, 'd'));
}

// The exchange over socket pairs, in a child: the reports are written to
// the launcher's ends before it starts.
ChildResult exchange(const std::function<void(Daemons&)>& before, int* rc)
{
  // A child process keeps the lowered descriptor limit, the termination flag and the closed
  // sockets of a row away from the other tests.
  auto r = run_in_child(
      [&] {
        launcher_test::open_catalog();
        // Writing to a socket whose other end is closed raises SIGPIPE, which would kill the
        // child. Ignored, the write fails with an error the launcher code can report.
        signal(SIGPIPE, SIG_IGN);
        Job job(1, 0);
        for (int i = 0; i < 2; ++i) {
          const std::string text = i == 0 ? "7 dev 5 10 12 " : "8 dev 5 11 ";
          // Both reports are small enough to wait in the socket buffers, so no daemon has to run
          // alongside the exchange.
          pm_SSM_write(job.daemons.peer[static_cast<size_t>(i)], text.c_str(),
                       static_cast<int>(text.size()) + 1, SSM_NTBL_INFO, i, SSM_HOME);
        }
        // The row's change comes after the reports are queued. Data already sent on a socket pair
        // stays readable after the sender closes, so the closed-connection row still gets through
        // the wait and fails at the send.
        before(job.daemons);
        ContactState cs;
        cs.nprocs = 3;
        cs.hosts = nodes;
        Budget b;
        b.deadline_ms = Budget::now_ms() + 5000;
        printf("rc=%d\n", network_table_exchange(cs, b));
        // _exit() does not flush stdio, so without this the result line would be lost; it also
        // skips the destructors of the Job.
        fflush(stdout);
        _exit(0);
      },
      20000);
  *rc = -99;
  // When the child ends without printing a result, the value stays -99, which no row expects.
  sscanf(r.out.c_str(), "rc=%d", rc);
  return r;
}

TEST(NtblExchange, OutcomesOfTheWaitAndTheSend)
{
  struct Row {
    const char* name;
    std::function<void(Daemons&)> before;
    int rc;
    std::vector<std::string> messages;
  } rows[] = {
      {"every daemon reported: the table goes out", [](Daemons&) {}, 0, {}},
      {"a daemon's connection is gone: the table cannot be sent",
       [](Daemons& d) {
         close(d.peer[1]);
         // Marks the end as closed, so that a later close of the whole list cannot hit a
         // descriptor that has since reused the number.
         d.peer[1] = -1;
       },
       -1, {"ERROR 0031-633", "ERROR 0031-137"}},
      {"a failed wait",
       [](Daemons&) {
         // poll() refuses a set larger than RLIMIT_NOFILE, and one is less than the two daemon
         // connections. Descriptors already open keep working, so the messages still come out.
         rlimit one{1, 1};
         setrlimit(RLIMIT_NOFILE, &one);
       },
       -1, {"ERROR 0031-628", "ERROR 0031-619"}},
      {"a termination request after the wait",
       [](Daemons&) { pm_terminate = 1; }, -1, {"ERROR 0031-618", "ERROR 0031-623", "ERROR 0031-623"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    int rc = 0;
    auto r = exchange(row.before, &rc);
    EXPECT_EQ(rc, row.rc) << r.out << r.err;
    EXPECT_EQ(launcher_test::messages(r.err), row.messages) << r.err;
  }
}

} // namespace
