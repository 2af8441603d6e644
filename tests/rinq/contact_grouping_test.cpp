// The order of the daemons (the grouping table and the daemon records) and
// the reports of a contact that timed out or was interrupted.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pm_common_args.h"
#include "pm_contact.h"
#include "support/child.h"

namespace {

TEST(ContactGrouping, AddressesCompareFourthOctetFirstThenTask)
{
  struct Row {
    const char* a;
    int ta;
    const char* b;
    int tb;
    int want;
  } rows[] = {
      {"10.0.1.1", 0, "10.0.0.9", 0, -1}, // the fourth octet counts most
      {"10.0.0.2", 0, "10.0.0.200", 0, -1}, // bytes compare unsigned
      {"10.0.0.200", 3, "10.0.0.2", 1, 1},
      {"192.168.0.1", 0, "10.0.0.1", 0, 1}, // the first octet counts least
      {"10.0.0.5", 2, "10.0.0.5", 7, -1},   // same address: by task
      {"10.0.0.5", 7, "10.0.0.5", 7, 0},
  };
  for (auto& r : rows) {
    SCOPED_TRACE(std::string(r.a) + " vs " + r.b);
    MasterTbl x{inet_addr(r.a), r.ta}, y{inet_addr(r.b), r.tb};
    EXPECT_EQ(compare(&x, &y), r.want);
    // Swapping the arguments must flip the sign, because qsort needs a consistent order. For the
    // equal row the negated 0 is still 0.
    EXPECT_EQ(compare(&y, &x), -r.want);
  }
  // The fourth octet lands in the top byte of the key, so a plain unsigned comparison of two keys
  // gives the order tested above.
  EXPECT_EQ(pm_addr_order(inet_addr("1.2.3.4")), 0x04030201u);
}

// Groups tasks at the given addresses and returns the daemon records as
// "first:t,t,..;" and every task's daemon index.
std::string grouped(const std::vector<const char*>& addrs)
{
  const int n = static_cast<int>(addrs.size());
  // The host records start zeroed and get no address here. Grouping has to work from the sorted
  // table alone, and the records only bring back the daemon index of their task.
  std::vector<TaskHost> hosts(addrs.size());
  std::vector<MasterTbl> tbl(addrs.size());
  for (int t = 0; t < n; ++t)
    tbl[static_cast<size_t>(t)] = {inet_addr(addrs[static_cast<size_t>(t)]), t};
  // Sorting puts equal addresses side by side, with their tasks ascending, before
  // setup_master_info turns the table into daemon records.
  qsort(tbl.data(), tbl.size(), sizeof(MasterTbl), compare);
  master_tbl = tbl.data();
  setup_master_info(hosts.data(), n);
  // The table is a local vector, so the global pointer is cleared before the vector goes away. The
  // records in master_info are still read below.
  master_tbl = nullptr;
  std::string s;
  for (int d = 0; d < num_masters; ++d) {
    s += std::to_string(master_info[d].first_task) + ":";
    for (int i = 0; i < master_info[d].task_count; ++i)
      s += (i ? "," : "") + std::to_string(master_info[d].tasks[i]);
    s += ";";
  }
  s += " daemons";
  for (auto& h : hosts)
    s += " " + std::to_string(h.daemon);
  return s;
}

TEST(ContactGrouping, OneDaemonPerAddressInTableOrder)
{
  EXPECT_EQ(grouped({"10.0.0.1", "10.0.0.2", "10.0.0.1", "10.0.0.2"}), "0:0,2;1:1,3; daemons 0 1 0 1");
  EXPECT_EQ(grouped({"10.0.0.9", "10.0.1.1"}), "1:1;0:0; daemons 1 0");
  EXPECT_EQ(grouped({"10.0.0.200", "10.0.0.2", "10.0.0.200"}), "1:1;0:0,2; daemons 1 0 1");
  EXPECT_EQ(grouped({"127.0.0.3", "127.0.0.1", "127.0.0.3", "127.0.0.2", "127.0.0.1"}),
            "1:1,4;3:3;0:0,2; daemons 2 0 2 1 0");
  EXPECT_EQ(grouped({"10.0.0.1"}), "0:0; daemons 0");
}

// pm_timeout for two daemons (first tasks 0 and 1 on hosts a and b) with
// the given flags.
ChildResult timeout_report(int code, std::vector<int> flags, int count)
{
  return run_in_child([=] {
    setenv("NLSPATH", CATALOG_DIR "/%N", 1);
    setenv("LANG", "C", 1);
    rinq_cat = initMessage_noX("kavrinq.cat", 1, rinq_msgtbl);
    // Level 1 lets the D1 line of the interrupted case reach the error output, where the row
    // expects it.
    setDebugLevel_noX(1);
    static TaskHost hosts[3];
    snprintf(hosts[0].host, 64, "a");
    snprintf(hosts[1].host, 64, "b");
    snprintf(hosts[2].host, 64, "a");
    // Daemon 0 serves tasks 0 and 2, both on host a, and daemon 1 serves task 1 on host b.
    static int t0[] = {0, 2}, t1[] = {1};
    static MasterInfo m[] = {{5, 0, 2, t0}, {6, 1, 1, t1}};
    master_info = m;
    num_masters = 2;
    pm_timeout(code, count, flags.data(), hosts);
  });
}

// A flag of 0 means still pending. Normally there is one flag per daemon, and a pending daemon is
// reported by its first task alone: with {0, 0} tasks 0 and 1 are named, but not task 2. With the
// top bit of the code set, the flags count per task, so {1, 1, 0} names task 2.
TEST(ContactTimeout, ReportsNameWhatIsStillPending)
{
  struct Row {
    const char* name;
    int code;
    std::vector<int> flags;
    int count;
    std::string err;
  } rows[] = {
      {"send wait timed out", 0, {1, 0}, 3,
       "ERROR: 0031-629  Timed out sending the job description to the daemons of 3 tasks.\n"
       "ERROR: 0031-618  The following tasks did not answer:\n"
       "ERROR: 0031-623  Task 1 on host b\n"},
      {"acknowledgement wait timed out", 1, {0, 0}, 3,
       "ERROR: 0031-630  Timed out waiting for answers from the 3 tasks of the job.\n"
       "ERROR: 0031-618  The following tasks did not answer:\n"
       "ERROR: 0031-623  Task 0 on host a\nERROR: 0031-623  Task 1 on host b\n"},
      {"interrupted: no time-out message", 6, {1, 0}, 3,
       "D1<L1>: signal in pm_contact, nprocs=3, code=6\n"
       "ERROR: 0031-618  The following tasks did not answer:\n"
       "ERROR: 0031-623  Task 1 on host b\n"},
      {"per-task form of the attach wait", static_cast<int>(0x80000000u | 1u), {1, 1, 0}, 3,
       "ERROR: 0031-630  Timed out waiting for answers from the 3 tasks of the job.\n"
       "ERROR: 0031-618  The following tasks did not answer:\n"
       "ERROR: 0031-623  Task 2 on host a\n"},
  };
  for (auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto r = timeout_report(row.code, row.flags, row.count);
    // Debug lines carry a time stamp after their prefix.
    std::string err = r.err;
    // The prefix is eight characters long. What stands between it and the word "signal" varies
    // from run to run and is cut out, so that the rest can be compared exactly.
    for (size_t p = err.find("D1<L1>: "); p != std::string::npos; p = err.find("D1<L1>: ", p + 1)) {
      const size_t stamp = p + 8;
      const size_t text = err.find("signal", stamp);
      if (text != std::string::npos)
        err.erase(stamp, text - stamp);
    }
    EXPECT_EQ(err, row.err);
  }
}

} // namespace
