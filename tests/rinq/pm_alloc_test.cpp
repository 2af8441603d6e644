// The allocation modes, the pool count rules, the default adapter records
// and the checkpoint files of pm_alloc.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>

#include "launcher_fixture.h"
#include "pm_manager.h"
#include "support/catalog_fixture.h"
#include "support/child.h"
#include "support/private_fs.h"

namespace {

using launcher_test::messages;

// Scheduler allocations here stop at loading the library: MP_RMLIB names
// one that does not exist (message 150), whatever the host has installed.
const std::string NO_SCHEDULER_LIBRARY = "ERROR 0031-149";
void missing_scheduler_library() { setenv("MP_RMLIB", "/nonexistent/libqb-missing.so", 1); }

// A host list named "hosts" in the working directory of the child.
void host_list(const std::string& text)
{
  // The name is relative, so this must run in the child after its chdir; the list then lands in
  // the test's own directory.
  write_file("hosts", text);
  mp_hostfile = const_cast<char*>("hosts");
}

struct AllocCase {
  const char* name;
  std::function<void()> set;
  std::string out;   // the first line printed (see run_alloc)
  // The default lets rows that expect no message leave the member out; the comparison then demands
  // an empty list.
  std::vector<std::string> msgs{};
};

// Runs pm_alloc in a child working in dir, with two tasks unless set
// changes it; prints "rc mode interactive_qb using_pools procs nodes",
// then the records.
ChildResult run_alloc(const TempDir& dir, const std::function<void()>& set)
{
  // A child per run, because pm_alloc changes globals and the environment, which must not carry
  // over to the next row.
  return run_in_child([&] {
    // _exit leaves without running the exit handlers inherited from the test process. No result
    // line is printed, so the row fails on its first comparison.
    if (chdir(dir.path().c_str()) != 0)
      _exit(3);
    launcher_test::open_catalog();
    missing_scheduler_library();
    // The defaults come before set(), which may replace them; pm_reset_procs comes after it, so
    // that it works with the final mp_procs.
    mp_procs = 2;
    procs_set = 1;
    pm_resolve_host = launcher_test::fake_resolver;
    set();
    pm_reset_procs();
    // Kept to see whether pm_alloc replaces the task table. It does when it makes a new task
    // count: the pool rows that go from 1 task to 8 or 3 end in "rebuilt".
    TaskHost* before = nodes;
    const int rc = pm_alloc(&mp_procs);
    // Read after the call, since pm_alloc can change mp_procs through its argument. A node count
    // of -2147483648 in the rows is one left at PM_NOT_GIVEN.
    printf("rc=%d mode=%d iqb=%d pools=%d procs=%d nodes=%d%s\n", rc, alloc_mode, interactive_qb,
           using_pools, mp_procs, mp_nodes, nodes != before ? " rebuilt" : "");
    printf("%s", launcher_test::records(mp_procs).c_str());
  });
}

// Without a newline find gives npos, and substr then returns the whole text.
std::string first_line(const std::string& s) { return s.substr(0, s.find('\n')); }

// A test child working in dir with a host list of the given text for the
// given tasks.
void host_list_job(const TempDir& dir, const std::string& list, int tasks)
{
  // For children that go on with steps of their own: unlike run_alloc this stops before pm_alloc.
  // It must be called inside the child, since it changes the working directory and may end the
  // process.
  if (chdir(dir.path().c_str()) != 0)
    _exit(3);
  launcher_test::open_catalog();
  missing_scheduler_library();
  pm_resolve_host = launcher_test::fake_resolver;
  host_list(list);
  mp_procs = tasks;
  pm_reset_procs();
}


TEST(Allocation, ModeTable)
{
  TempDir dir;
  // Mode 0 is a host list without the scheduler, 1 a scheduler job without a list, 2 a host list
  // handed to the scheduler, -1 no mode. rc=-1 with the library message still proves the choice,
  // because the mode was set before the load failed. The row names use a message number that
  // differs from the printed code: 150 appears as 0031-149, 122 as 0031-121, 740 as 0031-808.
  const AllocCase rows[] = {
      {"user space, MP_RESD yes, host list: 2",
       [] { mp_ozulib = const_cast<char*>("us"); mp_resd = 1; host_list("nodeA\nnodeB\n"); },
       "rc=-1 mode=2 iqb=1 pools=0 procs=2 nodes=-2147483648", {NO_SCHEDULER_LIBRARY}},
      {"user space, MP_RESD unset, no host list: 1",
       [] { mp_ozulib = const_cast<char*>("us"); mp_hostfile = nullptr; mp_qbfile = const_cast<char*>("j"); },
       "rc=-1 mode=1 iqb=1 pools=1 procs=2 nodes=-2147483648", {NO_SCHEDULER_LIBRARY}},
      {"IP, MP_RESD yes, host list: 2", [] { mp_resd = 1; host_list("nodeA\nnodeB\n"); },
       "rc=-1 mode=2 iqb=1 pools=0 procs=2 nodes=-2147483648", {NO_SCHEDULER_LIBRARY}},
      {"IP, MP_RESD yes, no host list: 1",
       [] { mp_resd = 1; mp_hostfile = nullptr; mp_rmpoolname = const_cast<char*>("p"); },
       "rc=-1 mode=1 iqb=1 pools=1 procs=2 nodes=2", {NO_SCHEDULER_LIBRARY}},
      {"IP, MP_RESD unset, host list: 0", [] { host_list("nodeA\nnodeB\n"); },
       "rc=0 mode=0 iqb=0 pools=0 procs=2 nodes=-2147483648"},
      {"IP, MP_RESD unset, no host list and nothing for the scheduler: 1 and 740",
       [] { mp_hostfile = nullptr; }, "rc=-1 mode=1 iqb=0 pools=0 procs=2 nodes=-2147483648",
       {"ERROR 0031-808"}},
      {"any library, MP_RESD no, host list: 0",
       [] { mp_ozulib = const_cast<char*>("us"); mp_resd = 0; host_list("nodeA\nnodeB\n"); },
       "rc=0 mode=0 iqb=0 pools=0 procs=2 nodes=-2147483648"},
      {"any library, MP_RESD no, no host list: -1 and 122", [] { mp_resd = 0; mp_hostfile = nullptr; },
       "rc=-1 mode=-1 iqb=0 pools=0 procs=2 nodes=-2147483648", {"ERROR 0031-121"}},
      {"another library counts as IP", [] { mp_ozulib = const_cast<char*>("tcp"); host_list("nodeA\nnodeB\n"); },
       "rc=0 mode=0 iqb=0 pools=0 procs=2 nodes=-2147483648"},
      {"a job command file forces MP_RESD yes",
       [] { mp_qbfile = const_cast<char*>("job.cmd"); host_list("nodeA\nnodeB\n"); },
       "rc=-1 mode=2 iqb=1 pools=0 procs=2 nodes=-2147483648", {NO_SCHEDULER_LIBRARY}},
      {"an invalid MP_RESD value: -1 without a message", [] { mp_resd = 5; host_list("nodeA\n"); },
       "rc=-1 mode=-1 iqb=0 pools=0 procs=2 nodes=-2147483648"},
      {"inside a batch job: mode 1, the host list unread and the scheduler files dropped",
       [] {
         mp_batch = 1;
         // The resolver does not know nowhere, so reading this list would add 0031-018; its
         // absence shows that the list stayed unread.
         host_list("nowhere\n");
         // Two scheduler file names are set, and each is dropped with its own 0031-393.
         mp_qbfile = const_cast<char*>("j");
         mp_save_qbfile = const_cast<char*>("s");
       },
       "rc=-1 mode=1 iqb=0 pools=1 procs=2 nodes=-2147483648",
       {"ATTENTION 0031-393", "ATTENTION 0031-393", NO_SCHEDULER_LIBRARY}},
      {"outside a batch job a save file with a job command file is dropped",
       [] {
         // Outside a batch job the job command file stays in use and the save file alone is
         // dropped, hence a single 0031-394.
         mp_qbfile = const_cast<char*>("j");
         mp_save_qbfile = const_cast<char*>("s");
         mp_hostfile = nullptr;
       },
       "rc=-1 mode=1 iqb=1 pools=1 procs=2 nodes=-2147483648", {"ATTENTION 0031-394", NO_SCHEDULER_LIBRARY}},
      {"the default host list missing: no list", [] { mp_hostfile = const_cast<char*>("./host.list"); },
       "rc=-1 mode=1 iqb=0 pools=0 procs=2 nodes=-2147483648", {"ERROR 0031-808"}},
      {"any other host list missing: 533", [] { mp_hostfile = const_cast<char*>("nothere"); },
       "rc=-1 mode=-1 iqb=0 pools=0 procs=2 nodes=-2147483648", {"ERROR 0031-601"}},
      {"NULL names no host list", [] { mp_hostfile = const_cast<char*>("NULL"); mp_resd = 0; },
       "rc=-1 mode=-1 iqb=0 pools=0 procs=2 nodes=-2147483648", {"ERROR 0031-121"}},
      {"a host list and a pool: the pool is ignored",
       [] { host_list("nodeA\nnodeB\n"); mp_rmpoolname = const_cast<char*>("p"); },
       "rc=0 mode=0 iqb=0 pools=0 procs=2 nodes=-2147483648", {"ATTENTION 0031-379"}},
      {"a checkpointable run with user space: 778",
       [] { ckpt_ev_set = 1; mp_ozulib = const_cast<char*>("US"); host_list("nodeA\n"); },
       "rc=-1 mode=-1 iqb=0 pools=0 procs=2 nodes=-2147483648", {"ERROR 0031-846"}},
      {"pools in the host list turn mode 0 into mode 2", [] { host_list("@big\n"); },
       "rc=-1 mode=2 iqb=1 pools=1 procs=2 nodes=-2147483648", {NO_SCHEDULER_LIBRARY}},
      {"pools in the host list with MP_RESD no: 610 and 122", [] { mp_resd = 0; host_list("@big\n"); },
       "rc=-1 mode=-1 iqb=0 pools=0 procs=2 nodes=-2147483648", {"ERROR 0031-678", "ERROR 0031-121"}},
      {"-procs larger than the host list: 126", [] { mp_procs = 3; host_list("nodeA\nnodeB\n"); },
       "rc=-1 mode=0 iqb=0 pools=0 procs=3 nodes=-2147483648", {"ERROR 0031-125"}},
      {"a bad node number: 536, then 126", [] { host_list("nodeA:x\nnodeB\n"); },
       "rc=-1 mode=0 iqb=0 pools=0 procs=2 nodes=-2147483648", {"ERROR 0031-604", "ERROR 0031-125"}},
      {"an unknown host: 19 alone", [] { host_list("nodeA\nnowhere\n"); },
       "rc=-1 mode=0 iqb=0 pools=0 procs=2 nodes=-2147483648", {"ERROR 0031-018"}},
      {"more than 16384 tasks: 532 before anything else",
       [] { mp_procs = 16385; mp_hostfile = const_cast<char*>("nothere"); },
       "rc=-1 mode=-1 iqb=0 pools=0 procs=16385 nodes=-2147483648", {"ERROR 0031-600"}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto r = run_alloc(dir, row.set);
    ASSERT_FALSE(r.timed_out);
    EXPECT_EQ(first_line(r.out), row.out);
    // The whole list is compared in order, so an extra or repeated message fails the row too.
    EXPECT_EQ(messages(r.err), row.msgs) << r.err;
  }
  auto few = run_alloc(dir, [] { mp_procs = 3; host_list("nodeA\nnodeB\n"); });
  // The rows compare message codes; the numbers inside the text are checked here, 2 hosts read
  // against 3 needed.
  EXPECT_NE(few.err.find("Too few hosts for the job: 2 read from the host list hosts, 3 needed"),
            std::string::npos)
      << few.err;
  auto many = run_alloc(dir, [] { mp_procs = 16385; });
  EXPECT_NE(many.err.find("The job has 16385 tasks; at most 16384"), std::string::npos) << many.err;
}

TEST(Allocation, SchedulerRecordsAndPoolCounts)
{
  TempDir dir;
  // Builds the setup of a pool job; PM_NOT_GIVEN leaves a count out. The arguments are copied, as
  // the setup runs later, in the child.
  auto pool = [](int procs, int nodes, int tpn) {
    return [=] {
      mp_hostfile = nullptr;
      mp_rmpoolname = const_cast<char*>("big");
      procs_set = procs != PM_NOT_GIVEN;
      // Relies on procs_set from the line before. A task count not given still leaves mp_procs at
      // 1, which is the procs=1 in the rows refused with 0031-369 and 0031-600.
      mp_procs = procs_set ? procs : 1;
      mp_nodes = nodes;
      mp_tasks_per_node = tpn;
    };
  };
  const int none = PM_NOT_GIVEN;
  // Where all three counts are given, tasks must equal nodes times tasks per node. 4 * 2 makes 8
  // tasks; 200 * 100 = 20000 exceeds 16384 and is refused; 8 tasks at 2 per node give 4 nodes, at
  // 3 per node they leave a rest; 8 tasks cannot fill 9 nodes. A count of 8 alone gives 8 nodes.
  // Rows refused for their counts show pools=0, the others get as far as the library with pools=1.
  const AllocCase rows[] = {
      {"nodes and tasks per node make the task count", pool(none, 4, 2),
       "rc=-1 mode=1 iqb=1 pools=1 procs=8 nodes=4 rebuilt", {NO_SCHEDULER_LIBRARY}},
      {"nodes alone make the task count", pool(none, 3, none),
       "rc=-1 mode=1 iqb=1 pools=1 procs=3 nodes=3 rebuilt", {NO_SCHEDULER_LIBRARY}},
      {"tasks per node alone: 370", pool(none, none, 2),
       "rc=-1 mode=1 iqb=1 pools=0 procs=1 nodes=-2147483648", {"ERROR 0031-369"}},
      {"neither: one node", pool(none, none, none), "rc=-1 mode=1 iqb=1 pools=1 procs=1 nodes=1",
       {NO_SCHEDULER_LIBRARY}},
      {"a made count above the limit: 532", pool(none, 200, 100),
       "rc=-1 mode=1 iqb=1 pools=0 procs=1 nodes=200", {"ERROR 0031-600"}},
      {"count, nodes and tasks per node that agree", pool(8, 4, 2),
       "rc=-1 mode=1 iqb=1 pools=1 procs=8 nodes=4", {NO_SCHEDULER_LIBRARY}},
      {"count, nodes and tasks per node that disagree: 367", pool(8, 3, 2),
       "rc=-1 mode=1 iqb=1 pools=0 procs=8 nodes=3", {"ERROR 0031-366"}},
      {"tasks per node that divide the count give the nodes", pool(8, none, 2),
       "rc=-1 mode=1 iqb=1 pools=1 procs=8 nodes=4", {NO_SCHEDULER_LIBRARY}},
      {"tasks per node that do not divide the count: 368", pool(8, none, 3),
       "rc=-1 mode=1 iqb=1 pools=0 procs=8 nodes=-2147483648", {"ERROR 0031-367"}},
      {"more nodes than tasks: 369", pool(8, 9, none),
       "rc=-1 mode=1 iqb=1 pools=0 procs=8 nodes=9", {"ERROR 0031-368"}},
      {"the count alone gives the nodes", pool(8, none, none),
       "rc=-1 mode=1 iqb=1 pools=1 procs=8 nodes=8", {NO_SCHEDULER_LIBRARY}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto r = run_alloc(dir, row.set);
    EXPECT_EQ(first_line(r.out), row.out);
    EXPECT_EQ(messages(r.err), row.msgs) << r.err;
  }
  auto made = run_in_child([&] {
    launcher_test::open_catalog();
    missing_scheduler_library();
    pool(none, 4, 2)();
    pm_reset_procs();
    pm_alloc(&mp_procs);
    // The count made from 4 * 2 has to be in the environment too, not just in mp_procs.
    printf("MP_PROCS=%s\n", getenv("MP_PROCS"));
  });
  EXPECT_EQ(made.out, "MP_PROCS=8\n");
  auto disagree = run_alloc(dir, pool(8, 3, 2));
  EXPECT_NE(disagree.err.find("3 nodes with 2 tasks per node do not make the 8 tasks"),
            std::string::npos)
      << disagree.err;

  // Records of a scheduler-only job: the pool and the usage, with the
  // defaults of the library.
  auto ip = run_alloc(dir, pool(2, none, none));
  // The text after the first newline is the records without the summary line. The usage number is
  // 10 with ip here and 5 with us below.
  EXPECT_EQ(ip.out.substr(ip.out.find('\n') + 1), "0   -1 10 big\n1   -1 10 big\n");
  auto us = run_alloc(dir, [&] {
    pool(2, none, none)();
    mp_ozulib = const_cast<char*>("us");
  });
  EXPECT_EQ(us.out.substr(us.out.find('\n') + 1), "0   -1 5 big\n1   -1 5 big\n");
  auto given = run_alloc(dir, [&] {
    pool(1, none, none)();
    // Usage values that are given replace the defaults: 1 and 8 come out as the single number 9 in
    // the record.
    mp_adapter_use = 1;
    mp_cpu_use = 8;
  });
  EXPECT_EQ(given.out.substr(given.out.find('\n') + 1), "0   -1 9 big\n");
}

TEST(Allocation, DefaultAdapterRecordsOfAHostListJob)
{
  TempDir dir;
  // API 1 makes an mpi record, 2 a klep record, 3 both and 0 neither. 4 with load_ntbl set makes a
  // klep record whose mode is 3 instead of 1.
  struct Row {
    int msg_api;
    int ntbl;
    const char* want; // "mpi count mode addr / klep count mode addr" of task 1
  } rows[] = {
      {1, 0, "1 1 10.0.0.2 ip none / 0 0 -"}, {2, 0, "0 0 - / 1 1 10.0.0.2 ip none"},
      {3, 0, "1 1 10.0.0.2 ip none / 1 1 10.0.0.2 ip none"}, {4, 1, "0 0 - / 1 3 10.0.0.2 ip none"},
      {0, 0, "0 0 - / 0 0 -"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.msg_api);
    auto r = run_in_child([&] {
      host_list_job(dir, "nodeA\nnodeB\n", 2);
      mp_msg_api = row.msg_api;
      load_ntbl = row.ntbl;
      printf("rc=%d\n", pm_alloc(&mp_procs));
      // A kind that the API does not ask for has a null adapter pointer, so count and mode are
      // printed without it. "nonzero" is added when window, tag, netid or devtype is set; no row
      // expects that word, so default records must leave the four at zero.
      auto show = [](const Adapter* a, int count, int mode) {
        if (a == nullptr)
          return std::to_string(count) + " " + std::to_string(mode) + " -";
        return std::to_string(count) + " " + std::to_string(mode) + " " + a->addr + " " + a->name +
               " " + a->driver + (a->window || a->tag || a->netid || a->devtype ? " nonzero" : "");
      };
      // Index 1 is the second task, on nodeB, which is why the rows expect 10.0.0.2.
      printf("%s / %s\n", show(nodes[1].mpi, nodes[1].mpi_count, nodes[1].mpi_mode).c_str(),
             show(nodes[1].klep, nodes[1].klep_count, nodes[1].klep_mode).c_str());
    });
    EXPECT_EQ(r.out, std::string("rc=0\n") + row.want + "\n") << r.err;
  }
}

TEST(Allocation, SavedHostListAndWarningsOfAHostListJob)
{
  TempDir dir;
  auto r = run_in_child([&] {
    host_list_job(dir, "nodeA\n", 1);
    mp_savehostfile = const_cast<char*>("saved.list");
    // The two flags cost one ATTENTION apiece in both pm_alloc calls, 0031-378 and 0031-386, and
    // leave the return code at 0.
    ozudevice_set = 1;
    instances_set = 1;
    printf("rc=%d\n", pm_alloc(&mp_procs));
    // The directory does not exist, so the save fails. That reports 0031-609 ahead of the two
    // warnings but does not fail the allocation.
    mp_savehostfile = const_cast<char*>("no/such/dir/saved");
    pm_reset_procs();
    printf("rc=%d\n", pm_alloc(&mp_procs));
  });
  EXPECT_EQ(r.out, "rc=0\nrc=0\n");
  EXPECT_EQ(messages(r.err), (std::vector<std::string>{"ATTENTION 0031-378", "ATTENTION 0031-386",
                                                       "ERROR 0031-609", "ATTENTION 0031-378",
                                                       "ATTENTION 0031-386"}))
      << r.err;
  // The saved list has the resolved name nodeA.cluster where the list that was read said nodeA.
  EXPECT_EQ(read_file(dir / "saved.list"),
            "! saved.list: allocation file 1 tasks\n  nodeA.cluster  shared  multiple \n"
            "! external_IP 10.0.0.1  QRX_IP 10.0.0.1\n");
}

// The checkpoint files: state and hosts files of a checkpointable run, the
// marker under the checkpoint product, the batch state file.
TEST(Allocation, CheckpointFiles)
{
  ENTER_PRIVATE_TMP_OR_SKIP();
  TempDir dir;
  // The id lies between 700000 and 799999: pid 123456 gives 723456. Deriving it from the pid keeps
  // test processes running side by side from sharing names under /tmp in the usual case.
  const int id = 700000 + static_cast<int>(getpid() % 100000);
  const std::string marker = "/tmp/.rinq." + std::to_string(id) + ".no_qb";
  const std::string batch_state = "/tmp/.rinq." + std::to_string(id) + ".rstdat";
  const std::string victim = dir / "victim";
  write_file(victim, "keep\n");
  // symlink fails when the name exists, so a marker left by an earlier run has to go first.
  unlink(marker.c_str());
  // A link planted at the marker's name is replaced, never followed.
  ASSERT_EQ(symlink(victim.c_str(), marker.c_str()), 0);

  // The four calls share one child and build on each other's globals and environment.
  // MP_I_RINQ_HFILE still names the unwritable place in the third call, which nevertheless returns
  // 0 without a message: with rum set the hosts file plays no part.
  auto r = run_in_child([&] {
    host_list_job(dir, "nodeA\nnodeB\n", 2);
    ckpt_ev_set = 1;
    mp_physnet = const_cast<char*>("net0");
    setenv("MP_I_RINQ_DATFILE", (dir / "state").c_str(), 1);
    setenv("MP_I_RINQ_HFILE", (dir / "hosts.out").c_str(), 1);
    printf("plain rc=%d pid=%d\n", pm_alloc(&mp_procs), static_cast<int>(getpid()));
    setenv("MP_I_RINQ_HFILE", (dir / "no/such/hosts").c_str(), 1);
    printf("unwritable rc=%d\n", pm_alloc(&mp_procs));
    rum = 1;
    snav_jobid = id;
    // A relative MP_CKPTDIR is completed with the working directory, so the marker must hold the
    // path of dir followed by /ckpt.
    setenv("MP_CKPTDIR", "ckpt", 1);
    printf("product rc=%d\n", pm_alloc(&mp_procs));
    mp_batch = 1;
    rum = 1;
    // A statement of its own, because the order in which printf's arguments are evaluated is not
    // fixed and getenv must see the name that pm_alloc has set.
    const int batch_rc = pm_alloc(&mp_procs);
    printf("batch rc=%d %s\n", batch_rc, getenv("MP_I_RINQ_DATFILE"));
  });
  ASSERT_FALSE(r.timed_out);
  std::istringstream out(r.out);
  std::string line;
  std::getline(out, line);
  const std::string pid = line.substr(line.find("pid=") + 4);
  EXPECT_EQ(line, "plain rc=0 pid=" + pid);
  EXPECT_EQ(read_file(dir / "state"), "procs=2\nkey=" + pid + "\nbexla=0\nphysnet=net0\n");
  EXPECT_EQ(read_file(dir / "hosts.out"), "nodeA.cluster\nnodeB.cluster\n");
  std::getline(out, line);
  EXPECT_EQ(line, "unwritable rc=-1");
  std::getline(out, line);
  EXPECT_EQ(line, "product rc=0");
  std::getline(out, line);
  // The batch call stops at the scheduler library, yet its state file has been written and its
  // name exported by then.
  EXPECT_EQ(line, "batch rc=-1 " + batch_state);
  EXPECT_EQ(messages(r.err), (std::vector<std::string>{"ERROR 0031-836", NO_SCHEDULER_LIBRARY})) << r.err;

  struct stat st {};
  // lstat does not follow links, so a link still in place would show as a link and fail S_ISREG.
  ASSERT_EQ(lstat(marker.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  EXPECT_EQ(read_file(marker), dir.path() + "/ckpt\n");
  EXPECT_EQ(read_file(victim), "keep\n");
  EXPECT_EQ(read_file(batch_state), "batch=1\n");
  // The marker and the batch state lie under /tmp, outside the TempDir, and are removed by hand.
  unlink(marker.c_str());
  unlink(batch_state.c_str());
}

TEST(Allocation, CheckpointDirectory)
{
  TempDir dir;
  // Unset means the working directory itself, an absolute value is taken as it stands, and a
  // relative one is appended to the working directory.
  struct Row {
    const char* value; // null: unset
    std::string want;
  } rows[] = {{nullptr, dir.path()}, {"/abs/dir", "/abs/dir"}, {"rel/dir", dir.path() + "/rel/dir"}};
  for (const auto& row : rows) {
    auto r = run_in_child([&] {
      if (chdir(dir.path().c_str()) != 0)
        _exit(3);
      // A null value has to remove the variable, since the child inherits the environment the test
      // was started with.
      if (row.value != nullptr)
        setenv("MP_CKPTDIR", row.value, 1);
      else
        unsetenv("MP_CKPTDIR");
      printf("%d %s", pm_create_ckptdir(), ckptdir);
    });
    EXPECT_EQ(r.out, "0 " + row.want);
  }
}

} // namespace
