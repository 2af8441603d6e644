// The job command text over rows of settings, and its saved copy.
#include <gtest/gtest.h>

#include <climits>

#include "qb_test_fixture.h"

namespace {

using namespace qb_test;

// One change to the base settings and the complete text it must produce.
struct Row {
  const char* name;
  // Runs in the child after base_settings(), so it has to set only what differs.
  std::function<void()> set;
  std::string text;
  std::vector<std::string> msgs{};
};

// Settings of a pool job of three tasks over IP on shared adapters and
// multiple cpus, before a row changes them.
void base_settings()
{
  // The catalog is opened first, so that a message from any later step can be printed.
  launcher_test::open_catalog();
  mp_procs = 3;
  // Uses the mp_procs set just above, and has to come before the loop that fills the records.
  pm_reset_procs();
  for (int t = 0; t < mp_procs; ++t) {
    snprintf(nodes[t].pool, sizeof nodes[t].pool, "12");
    nodes[t].usage = PM_ADAPTER_SHARED | PM_CPU_MULTIPLE;
  }
  alloc_mode = 1;
  using_pools = 1;
  // The settings are plain char pointers; the cast is only good as long as the string is read and
  // not written, since it is a literal.
  mp_rmpoolname = const_cast<char*>("12");
  mp_nodes = 3;
  mp_ozulib = const_cast<char*>("ip");
  // The device name is set but ozudevice_set is not. The difference matters: without the flag the
  // name alone brings no network line, and user space uses sn_all instead of eth0.
  mp_ozudevice = const_cast<char*>("eth0");
  mp_msg_api = 1;
  qb_class = "small";
  // Both variables are fixed here because the environment of whoever runs the tests would
  // otherwise change the text; -1 gives no affinity line.
  setenv("MP_TASK_AFFINITY", "-1", 1);
  unsetenv("MP_ADAPTER_USE");
}

// The fragments follow the order of the lines in the job text. Rows that change a line in the
// middle put the text together from them by hand.
const std::string HEAD = "#@ job_type = parallel\n#@ environment = COPY_ALL\n";
const std::string POOL = "#@ requirements = (Pool == 12)\n#@ node = 3\n#@ total_tasks = 3\n";
const std::string SHARED = "#@ node_usage = shared\n";
const std::string BULK = "#@ bulkxfer = NO\n";
const std::string TAIL = "#@ class = small\n#@ queue\n";

// The text of the base settings with the network and affinity lines given.
std::string with(const std::string& network, const std::string& affinity = "")
{
  // The network lines go between node_usage and bulkxfer, the affinity lines between bulkxfer and
  // class, and queue ends the text.
  return HEAD + POOL + SHARED + network + BULK + affinity + TAIL;
}

// Rows that call neither of these helpers keep the starting levels, which count as below 3.3.1.
void level_3_3_1() { pm_qb_parse_version("3.3.1", false, &qb_levels); }
void level_3_4_2() { pm_qb_parse_version("3.4.2", false, &qb_levels); }

TEST(JobCommandText, LinesBySettings)
{
  const std::string rset = "#@ RSET = RSET_MCM_AFFINITY\n";
  const std::string options = "#@ MCM_AFFINITY_OPTIONS = MCM_MEM_PREF MCM_QEL_NONE ";
  const std::string distribute = options + "MCM_DISTRIBUTE\n";
  const std::string accumulate = options + "MCM_ACCUMULATE\n";
  // Returns a row's set function. Value and level are captured by copy, since the function runs
  // long after this call has returned; the value stays valid because it is a string literal.
  auto affinity = [](const char* value, void (*level)()) {
    return [=] {
      setenv("MP_TASK_AFFINITY", value, 1);
      level();
    };
  };
  // All tasks are changed, although some rows below change only task 0's record and still expect
  // the text to follow it, as with the pool named big.
  auto user_space = [] {
    mp_ozulib = const_cast<char*>("us");
    for (int t = 0; t < mp_procs; ++t)
      nodes[t].usage = PM_ADAPTER_DEDICATED | PM_CPU_UNIQUE;
  };
  // Options on a network line go by position, so an unused place keeps its comma:
  // "ip,,instances=2" skips one, and "us,,,rcxtblocks=6" skips two because no instances are given.
  const Row rows[] = {
      {"a pool of digits: the Pool form; IP, shared, API 1: no network line", [] {}, with("")},
      {"a pool named big: the Feature form",
       [] { snprintf(nodes[0].pool, sizeof nodes[0].pool, "big"); },
       HEAD + "#@ requirements = (Feature == \"big\")\n#@ node = 3\n#@ total_tasks = 3\n" + SHARED +
           BULK + TAIL},
      {"tasks per node given", [] { mp_tasks_per_node = 1; },
       HEAD + "#@ requirements = (Pool == 12)\n#@ node = 3\n#@ tasks_per_node = 1\n" + SHARED +
           BULK + TAIL},
      {"pools from the host list: node and total both the task count",
       [] {
         // The node count is set to 1 on purpose: the expected text still says node = 3, which
         // shows that it comes from the tasks.
         hostfile_had_pools = 1;
         alloc_mode = 2;
         mp_nodes = 1;
       },
       with("")},
      {"named hosts: no requirements and no counts",
       [] {
         using_pools = 0;
         mp_rmpoolname = nullptr;
         alloc_mode = 2;
       },
       HEAD + SHARED + BULK + TAIL},
      {"unique cpus", [] { nodes[0].usage = PM_ADAPTER_SHARED | PM_CPU_UNIQUE; },
       HEAD + POOL + "#@ node_usage = not_shared\n" + BULK + TAIL},
      {"a device given brings the line",
       [] {
         mp_ozudevice = const_cast<char*>("eth1");
         ozudevice_set = 1;
       },
       with("#@ network.mpi = eth1,shared,ip\n")},
      {"user space without a device: sn_all", user_space,
       HEAD + POOL + "#@ node_usage = not_shared\n#@ network.mpi = sn_all,not_shared,us\n" + BULK +
           TAIL},
      {"user space in mode 2 on shared adapters without MP_ADAPTER_USE: not_shared",
       [] {
         // The records still say shared, so node_usage stays shared while the network line says
         // not_shared. Setting MP_ADAPTER_USE, as the next row does, makes the network line shared
         // too.
         mp_ozulib = const_cast<char*>("us");
         alloc_mode = 2;
       },
       with("#@ network.mpi = sn_all,not_shared,us\n")},
      {"the same with MP_ADAPTER_USE set: shared",
       [] {
         mp_ozulib = const_cast<char*>("us");
         alloc_mode = 2;
         setenv("MP_ADAPTER_USE", "shared", 1);
       },
       with("#@ network.mpi = sn_all,shared,us\n")},
      {"API 3: a klep line, then an mpi line", [] { mp_msg_api = 3; },
       with("#@ network.klep = eth0,shared,ip\n#@ network.mpi = eth0,shared,ip\n")},
      {"API 4 on user space with its RDMA count, 3.3.1",
       [] {
         mp_ozulib = const_cast<char*>("us");
         mp_msg_api = 4;
         mp_rdma_count_klep = 6;
         level_3_3_1();
       },
       with("#@ network.mpi_klep = sn_all,shared,us,,,rcxtblocks=6\n")},
      {"instances below 3.3.1: no RDMA count",
       [] {
         mp_instances = const_cast<char*>("2");
         instances_set = 1;
         // A count is set but must not show up in the text, because no level is set in this row.
         mp_rdma_count_mpi = 4;
       },
       with("#@ network.mpi = eth0,shared,ip,,instances=2\n")},
      {"instances and an RDMA count with 3.3.1",
       [] {
         mp_instances = const_cast<char*>("2");
         instances_set = 1;
         mp_rdma_count_mpi = 4;
         level_3_3_1();
       },
       with("#@ network.mpi = eth0,shared,ip,,instances=2,rcxtblocks=4\n")},
      {"instances without an RDMA count with 3.3.1",
       [] {
         // The value is a string and goes into the text as written, so a word works as well as a
         // number.
         mp_instances = const_cast<char*>("MAX");
         instances_set = 1;
         level_3_3_1();
       },
       with("#@ network.mpi = eth0,shared,ip,,instances=MAX\n")},
      {"affinity qel on 3.3.1", affinity("qel", level_3_3_1),
       with("", rset + "#@ MCM_AFFINITY_OPTIONS = MCM_QEL_PREF MCM_DISTRIBUTE\n")},
      {"affinity mcm on 3.3.1", affinity("MCM", level_3_3_1), with("", rset + distribute)},
      {"affinity core on 3.4.2", affinity("core", level_3_4_2),
       with("", rset + accumulate + "#@ task_affinity = core(1)\n")},
      {"affinity cpu on 3.4.2", affinity("cpu", level_3_4_2),
       with("", rset + accumulate + "#@ task_affinity = cpu(1)\n")},
      {"affinity core on 3.3.1: memory affinity instead", affinity("core", level_3_3_1),
       with("", rset + distribute), {msg("ATTENTION", 377)}},
      {"affinity qel below 3.3.1: no line", affinity("qel", [] {}), with("")},
      {"affinity -1 on 3.4.2: no line", affinity("-1", level_3_4_2), with("")},
      {"an affinity list: no line",
       [] {
         setenv("MP_TASK_AFFINITY", "1,2", 1);
         // With the list flag set no affinity line is expected even at 3.4.2, only a warning.
         mp_mcm_list_used = 1;
         level_3_4_2();
       },
       with(""), {msg("ATTENTION", 211)}},
      {"a checkpointable run, bulk transfer and an account",
       [] {
         ckpt_ev_set = 1;
         setenv("MP_CKPTDIR", "/ckpt", 1);
         mp_use_bulk_xfer = 1;
         qb_account = "acc7";
         qb_account_read = true;
       },
       HEAD + "#@ corvane_job = yes\n#@ ckpt_subdir = /ckpt\n" + POOL + SHARED +
           "#@ bulkxfer = YES\n#@ class = small\n#@ account_no = acc7\n#@ queue\n"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // A child per row, because the settings are globals and environment variables that would carry
    // over into the next row.
    auto r = run_in_child([&] {
      base_settings();
      row.set();
      const int rc = setup_job_string();
      printf("rc=%d\n%s", rc, jobstr.c_str());
    });
    // The whole text is compared, so an extra, missing or misplaced line fails the row.
    EXPECT_EQ(r.out, "rc=0\n" + row.text) << r.err;
    EXPECT_EQ(launcher_test::messages(r.err), row.msgs) << r.err;
  }
}

// The copy is written in two ways: by setup_job_string() itself when mp_save_qbfile is set, and by
// a direct call with a path. Both must give the same bytes.
TEST(JobCommandText, SavedCopyByteForByte)
{
  TempDir dir;
  auto r = run_in_child([&] {
    base_settings();
    // The joined path is a temporary that ends with this statement, so the global needs a copy of
    // its own.
    mp_save_qbfile = const_cast<char*>(strdup((dir / "saved").c_str()));
    printf("rc=%d\n", setup_job_string());
    // Saved again elsewhere: the same text.
    printf("again=%d\n", pm_save_qbfile((dir / "again").c_str()));
    // No name means no copy, which is a success and prints nothing.
    printf("none=%d empty=%d\n", pm_save_qbfile(nullptr), pm_save_qbfile(""));
    // The directory does not exist, so the open fails; this is the source of the one message
    // expected below.
    printf("unwritable=%d\n", pm_save_qbfile((dir / "no/such/dir").c_str()));
  });
  EXPECT_EQ(r.out, "rc=0\nagain=0\nnone=0 empty=0\nunwritable=1\n") << r.err;
  EXPECT_EQ(read_file(dir / "saved"), with(""));
  EXPECT_EQ(read_file(dir / "again"), with(""));
  EXPECT_EQ(launcher_test::messages(r.err), (std::vector<std::string>{msg("ATTENTION", 397)}));
  // The message has to name the path that failed.
  EXPECT_NE(r.err.find(dir / "no/such/dir"), std::string::npos) << r.err;
}

} // namespace
