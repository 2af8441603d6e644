// The launcher's side of the network-table exchange against scripted
// daemons on the local test cluster: contact (run directly, as the test
// user, with network tables to load) reads every daemon's window report
// after the acknowledgements and sends each the job's table. Checked: the
// table's exact bytes for MPI, MPI and KLEP, and KLEP alone; the reports
// the launcher refuses and keeps waiting after; a network id that differs;
// a daemon that fails or never reports.
#include <gtest/gtest.h>

#include "e2e/contact_harness.h"

namespace {

using cluster::Cluster;
using namespace contact_harness;

std::string le16(int v) { return {static_cast<char>(v & 0xff), static_cast<char>((v >> 8) & 0xff)}; }
std::string le32(int v) { return le16(v & 0xffff) + le16((v >> 16) & 0xffff); }
std::string dev(const std::string& name) { return std::string(1, static_cast<char>(name.size())) + name; }

// The daemons of the five-task job in daemon order: node1 (tasks 1, 4),
// node2 (3), node3 (0, 2). Windows are 100 + task for MPI, 150 + task for
// KLEP; the node number is the node's.
struct Daemon {
  const char* addr;
  int node;
  std::vector<int> tasks;
};
const Daemon kDaemons[] = {{"127.0.0.1", 1, {1, 4}}, {"127.0.0.2", 2, {3}}, {"127.0.0.3", 3, {0, 2}}};

// The report of a daemon for these interfaces.
std::string report(const Daemon& d, bool mpi, bool klep, long long mpi_netid = 77)
{
  std::string r = std::to_string(d.node) + " ";
  if (mpi) {
    r += "wx0 " + std::to_string(mpi_netid) + " ";
    for (int t : d.tasks)
      r += std::to_string(100 + t) + " ";
  }
  if (klep) {
    r += "wx1 -88 ";
    for (int t : d.tasks)
      r += std::to_string(150 + t) + " ";
  }
  return r;
}

// The table a scripted daemon recorded: it records after the launcher has
// sent it, so perhaps after contact has returned. Waits, bounded.
std::string recorded(const Cluster& c, const std::string& addr)
{
  const std::string path = record_dir(c) + "/ntbl." + addr;
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!std::filesystem::exists(path) && std::chrono::steady_clock::now() < end)
    usleep(20000);
  return slurp(path);
}

std::string table(bool mpi, bool klep)
{
  std::string t;
  for (const Daemon& d : kDaemons) {
    t += le32(d.node) + (mpi ? dev("wx0") : "") + (klep ? dev("wx1") : "") +
         le16(static_cast<int>(d.tasks.size()));
    for (int task : d.tasks)
      t += le16(task) + (mpi ? le16(100 + task) : "") + (klep ? le16(150 + task) : "");
  }
  return t;
}

// Network tables to load, with these interfaces in every task's record.
std::function<void()> tables_of(bool mpi, bool klep)
{
  return [mpi, klep] {
    load_ntbl = 1;
    mp_msg_api = mpi && klep ? 3 : klep ? 4 : 1;
    for (int t = 0; t < mp_procs; ++t) {
      TaskHost& h = nodes[t];
      h.mpi_mode = 3;
      if (!mpi) {
        h.mpi = nullptr;
        h.mpi_count = 0;
      }
      if (klep) {
        h.klep = static_cast<Adapter*>(calloc(1, sizeof(Adapter)));
        snprintf(h.klep->name, sizeof h.klep->name, "ip");
        h.klep_count = 1;
        h.klep_mode = 3;
      }
    }
  };
}

std::vector<std::string> peers_reporting(bool mpi, bool klep, const char* changed_addr = nullptr,
                                         const std::string& changed = "")
{
  std::vector<std::string> args;
  for (const Daemon& d : kDaemons)
    args.insert(args.end(), {"--as", std::string(d.addr) + "=ntbl:" +
                                         (changed_addr != nullptr && d.addr == std::string(changed_addr)
                                              ? changed
                                              : ",," + report(d, mpi, klep))});
  return args;
}

TEST(ContactNtbl, EveryDaemonGetsTheJobsTableInItsExactBytes)
{
  CLUSTER_SKIP_UNLESS_AVAILABLE();
  struct Row {
    const char* name;
    bool mpi, klep;
  } rows[] = {
      {"MPI windows only", true, false},
      {"MPI and KLEP: two device names per daemon, MPI first", true, true},
      {"KLEP windows only (message-passing interface 4)", false, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Cluster c;
    serve_peers(c, peers_reporting(row.mpi, row.klep));
    auto env = base_env(c);
    env.push_back("MP_S_NTBL_DEBUG=1");
    env.push_back("DEBUG_LEVEL=1");
    auto o = contact(c, FIVE_TASKS, env, 0, 0, false, tables_of(row.mpi, row.klep));
    EXPECT_EQ(o.rc, 0) << o.child.out << o.child.err << c.serve_log();
    const std::string want = table(row.mpi, row.klep);
    for (const Daemon& d : kDaemons) {
      EXPECT_EQ(hex(recorded(c, d.addr)), hex(want)) << d.addr;
      EXPECT_NE(o.desc[d.addr].find(std::string("\nLOAD_NTBL ") + (row.mpi ? "1" : "0") + "\n" +
                                    (row.klep ? "1" : "0") + "\n"),
                std::string::npos)
          << o.desc[d.addr];
    }
    const std::string log = slurp(record_dir(c) + "/peer.log"); // written before the records
    for (const Daemon& d : kDaemons)
      EXPECT_NE(log.find(std::string(d.addr) + ": got 102 dest -5\n"), std::string::npos) << log;
    // The debug line of node2's report.
    std::string line = "NTBL info from node2: nodenum=2,";
    if (row.mpi)
      line += " MPI device=wx0, MPI netid=77, MPI windows=103 ";
    if (row.klep)
      line += " KLEP device=wx1, KLEP netid=-88, KLEP windows=153 ";
    EXPECT_NE(o.child.err.find(line + "\n"), std::string::npos) << o.child.err;
  }
}

TEST(ContactNtbl, RefusalsAndFailures)
{
  CLUSTER_SKIP_UNLESS_AVAILABLE();
  const std::string good2 = ",," + report(kDaemons[1], true, false);
  struct Row {
    const char* name;
    std::vector<std::string> peer;
    std::vector<std::string> env;
    int rc;
    std::vector<std::string> err; // in order
    bool tables_sent;
  } rows[] = {
      {"a network id other than the first daemon's ends contact",
       peers_reporting(true, false, "127.0.0.2", ",," + report(kDaemons[1], true, false, 78)),
       {}, -1, {"ERROR: 0031-147"}, false},
      {"another type first: refused, the report after it is taken",
       peers_reporting(true, false, "127.0.0.2", "5,,hello|" + good2), {}, 1,
       {"ERROR: 0031-622  Unexpected message from task 3 (type 5): hello"}, true},
      {"a report from another task than the daemon's first: refused",
       peers_reporting(true, false, "127.0.0.2", ",4," + report(kDaemons[1], true, false) + "|" + good2),
       {}, 1, {"ERROR: 0031-622  Unexpected message from task 4 (type 101)"}, true},
      {"malformed reports: too few words, a window out of range, a netid that is no number",
       peers_reporting(true, false, "127.0.0.2",
                       ",,2 wx0 77 |,,2 wx0 77 70000 |,,2 wx0 7x7 103 |,,|" + good2),
       {}, 1,
       {"Unexpected message from task 3 (type 101): 2 wx0 77 \n",
        "Unexpected message from task 3 (type 101): 2 wx0 77 70000 \n",
        "Unexpected message from task 3 (type 101): 2 wx0 7x7 103 \n",
        "Unexpected message from task 3 (type 101): \n"},
       true},
      {"a daemon that fails: its error is refused, then its end ends contact",
       peers_reporting(true, false, "127.0.0.2", "16,,vaskd: no library|close"), {}, -1,
       {"Unexpected message from task 3 (type 16): vaskd: no library",
        "ERROR: 0031-024  Reading from the node daemon on node2 failed (status -1)."},
       false},
      {"a daemon that never reports: the rest of the budget ends contact",
       peers_reporting(true, false, "127.0.0.2", "silent"), {"MP_TIMEOUT=3"}, -1,
       {"ERROR: 0031-630", "ERROR: 0031-618", "ERROR: 0031-623  Task 3 on host node2"}, false},
  };
  for (auto& row : rows) {
    SCOPED_TRACE(row.name);
    Cluster c;
    serve_peers(c, row.peer);
    auto env = base_env(c);
    env.insert(env.end(), row.env.begin(), row.env.end());
    auto o = contact(c, FIVE_TASKS, env, 0, 0, false, tables_of(true, false));
    EXPECT_EQ(o.rc, row.rc) << o.child.out << o.child.err << c.serve_log();
    expect_in_order(o.child.err, row.err);
    if (row.tables_sent) {
      EXPECT_EQ(hex(recorded(c, "127.0.0.2")), hex(table(true, false)));
    } else {
      EXPECT_FALSE(std::filesystem::exists(record_dir(c) + "/ntbl.127.0.0.1"));
    }
  }
}

} // namespace
