// Network tables from end to end: the real launcher and real daemons (as
// root) on the local test cluster, the network-services stand-in at the
// library's fixed path, and test tasks that show what they were given.
// Checked: the tables every daemon loads (byte for byte), the windows each
// task gets, the daemon's socket buffer sizes in its log (with and without
// network tables), the close at the daemon's exit, and every failure of
// the daemon's side with the message the launcher prints.
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <sstream>

#include "cluster.h"
#include "pm_common_paths.h"
#include "real_job.h"

namespace {

using namespace std::chrono_literals;
using cluster::Cluster;
using real_job::Job;
using real_job::step;
using real_job::TASK;
using real_job::daemon_logs;
using peer_job::read_file;

const std::string STANDINS = TEST_BIN_DIR "/standins/";

// Tasks 0 and 1 on node1, 2 and 3 on node2.
const std::string kHosts = "node1\nnode1\nnode2\nnode2\n";

std::vector<std::string> ntbl_env(const std::string& log, const std::string& api,
                                  const std::string& script = "")
{
  return {"MP_DEVTYPE=fenn",        "MP_RESD=no",           "MP_OZULIB=us",
          "MP_MSG_API=" + api,      "MP_VASKDLOG=yes",      "MP_S_NTBL_DEBUG=1",
          "WEXD_STANDIN_LOG=" + log, "WEXD_STANDIN=" + script};
}

std::string hex16(int v)
{
  char b[8];
  snprintf(b, sizeof b, "%02x%02x", v & 0xff, (v >> 8) & 0xff);
  return b;
}
std::string hex32(uint32_t v) { return hex16(static_cast<int>(v & 0xffff)) + hex16(static_cast<int>(v >> 16)); }

// The entries of a loaded table: task, window, node, device in 104 bytes.
std::string entries(const std::vector<std::array<int, 3>>& rows, const std::string& device)
{
  std::string s;
  for (auto& r : rows) {
    s += hex16(r[0]) + hex16(r[1]) + hex32(static_cast<uint32_t>(r[2]));
    std::string name;
    for (char ch : device) {
      char b[3];
      snprintf(b, sizeof b, "%02x", static_cast<unsigned char>(ch));
      name += b;
    }
    s += name + std::string(2 * (104 - device.size()), '0');
  }
  return s;
}

std::vector<std::string> lines_with(const std::string& text, const std::string& start)
{
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);)
    if (l.rfind(start, 0) == 0)
      out.push_back(l);
  return out;
}

TEST(NtblJob, TablesAreLoadedAndTasksGetTheirWindows)
{
  CLUSTER_SKIP_UNLESS_AVAILABLE();
  struct Row {
    const char* name;
    const char* api;
    bool mpi, klep;
  } rows[] = {
      {"MPI", "MPI", true, false},
      {"MPI and KLEP", "MPI,KLEP", true, true},
      {"KLEP through MPI_KLEP", "MPI_KLEP", false, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Cluster c;
    Job job(c);
    c.place_copy(PM_WEXD_LIB, STANDINS + "libwexd_standin.so");
    const std::string log = c.state_dir() + "/wexd.log";
    auto r = job.run(kHosts, {TASK, step("report"), "-procs", "4", "-labelio", "yes"},
                     ntbl_env(log, row.api));
    ASSERT_EQ(r.exit_code, 0) << r << daemon_logs() << read_file(log);
    const std::string calls = read_file(log);
    // Each daemon: open with the device type's flag, the adapter type,
    // one reservation per interface, one load per table, MPI first, and the
    // close at its exit.
    EXPECT_EQ(lines_with(calls, "open ").size(), 2u) << calls;
    EXPECT_EQ(lines_with(calls, "open flags=0x80100 -> 0").size(), 2u) << calls;
    const size_t kinds = (row.mpi ? 1 : 0) + (row.klep ? 1 : 0);
    EXPECT_EQ(lines_with(calls, "reserve_any_window ").size(), 2 * kinds) << calls;
    const auto loads = lines_with(calls, "load_ntbl ");
    ASSERT_EQ(loads.size(), 2 * kinds) << calls;
    EXPECT_EQ(lines_with(calls, "close open handle -> 0").size(), 2u) << calls;
    std::smatch m;
    const auto reserve = lines_with(calls, "reserve_any_window ");
    ASSERT_TRUE(std::regex_search(reserve[0], m, std::regex("user=(\\d+) job=(\\d+) tasks=2 per_task=1")))
        << reserve[0];
    const int uid = std::stoi(m[1]), jobid = std::stoi(m[2]);
    EXPECT_EQ(uid, static_cast<int>(c.test_uid()));
    // The table of each kind: four tasks of the two nodes; windows node * 100
    // (+ 50 for the second reservation) + the task's index on its node.
    for (size_t k = 0; k < loads.size(); ++k) {
      std::istringstream words(loads[k]);
      std::string entry, dev, adapter, z1, z2, bytes;
      words >> entry >> dev >> adapter >> z1 >> z2 >> bytes;
      // The MPI reservation comes first: its device is wx0.
      const bool mpi_table = row.mpi && dev == "wx0";
      const std::string device = mpi_table || !row.mpi ? "wx0" : "wx1";
      const int extra = mpi_table || !row.mpi ? 0 : 50;
      EXPECT_EQ(dev + " " + adapter + " " + z1 + " " + z2, device + " 7 0 0") << loads[k];
      ASSERT_EQ(bytes.size(), 2u * (24 + 4 * 112)) << loads[k];
      const std::string netid = "4d00000000000000"; // 77
      EXPECT_EQ(bytes.substr(0, 32), hex16(4) + hex16(jobid) + hex32(static_cast<uint32_t>(uid)) + netid);
      EXPECT_EQ(bytes.substr(40, 8), "00000000");
      EXPECT_EQ(bytes.substr(48),
                entries({{0, 100 + extra, 1}, {1, 101 + extra, 1}, {2, 200 + extra, 2}, {3, 201 + extra, 2}},
                        device));
    }
    // Each task its own windows, and the device of its node.
    for (int t = 0; t < 4; ++t) {
      const int window = (t < 2 ? 100 : 200) + t % 2;
      const std::string mpi = "env MP_MPI_NETWORK=@1:" + std::to_string(window) + ",wx0";
      const std::string klep = "env MP_KLEP_NETWORK=@1:" + std::to_string(window + (row.mpi ? 50 : 0)) +
                               (row.mpi ? ",wx1" : ",wx0");
      const std::string label = std::to_string(t) + ":";
      EXPECT_EQ(r.out.find(label + mpi + "\n") != std::string::npos, row.mpi) << r.out;
      EXPECT_EQ(r.out.find(label + klep + "\n") != std::string::npos, row.klep) << r.out;
    }
    // The library's own descriptor stays with the daemon.
    EXPECT_EQ(r.out.find(" /dev/null\n"), std::string::npos) << r.out;
    const std::string logs = daemon_logs();
    EXPECT_NE(logs.find("wexd_api_get_adapter_type() returned 7\n"), std::string::npos) << logs;
    if (row.mpi) {
      EXPECT_NE(logs.find("wexd_api_reserve_any_window() returned node number=2, netid=77, device "
                          "name=wx0, mpi window list=200 201 \n"),
                std::string::npos)
          << logs;
    }
    EXPECT_NE(logs.find(std::to_string(12 * kinds + (kinds == 2 ? 120 : 66)) +
                        " bytes malloc'd for ntbl_buf\n"),
              std::string::npos)
        << logs;
    EXPECT_NE(logs.find("TASK INFO FOR NTBL 0:\nTaskid\t Window\t Node#\t Device\n"
                        "======\t ======\t =====\t ======\n0\t " +
                        std::to_string(row.mpi ? 100 : 100) + "\t 1\t wx0\n"),
              std::string::npos)
        << logs;
    EXPECT_EQ(lines_with(logs, "STDOUT socket SO_SNDBUF set to ").size(), 2u) << logs;
  }
}

// The send size is the segment size times 128 for two daemons (or what the
// variables ask for); the receive size is the current one within 4 to 256
// segments. Both lines show in every logged job.
TEST(NtblJob, EveryLoggedJobSizesItsSocketBuffers)
{
  CLUSTER_SKIP_UNLESS_AVAILABLE();
  struct Row {
    const char* name;
    std::vector<std::string> env;
    std::string send; // "" : a multiple of 128
    std::string receive;
  } rows[] = {
      {"computed", {}, "", ""},
      {"MP_SNDBUF 0 is 20000, MP_VASKD_RCVBUF as given", {"MP_SNDBUF=0", "MP_VASKD_RCVBUF=65536"},
       "20000", "65536"},
      {"MP_VASKD_SNDBUF as given", {"MP_VASKD_SNDBUF=50000"}, "50000", ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Cluster c;
    Job job(c);
    std::vector<std::string> env = {"MP_VASKDLOG=yes"};
    env.insert(env.end(), row.env.begin(), row.env.end());
    auto r = job.run("node1\nnode2\n", {TASK, step("out hi"), "-procs", "2"}, env);
    ASSERT_EQ(r.exit_code, 0) << r;
    const std::string logs = daemon_logs();
    const auto sends = lines_with(logs, "STDOUT socket SO_SNDBUF set to ");
    const auto receives = lines_with(logs, "STDOUT socket SO_RCVBUF set to ");
    ASSERT_EQ(sends.size(), 2u) << logs;
    ASSERT_EQ(receives.size(), 2u) << logs;
    for (const auto& s : sends) {
      const std::string v = s.substr(s.rfind(' ') + 1);
      if (row.send.empty()) {
        EXPECT_EQ(std::stoi(v) % 128, 0) << s;
      } else {
        EXPECT_EQ(v, row.send);
      }
    }
    for (const auto& s : receives)
      if (!row.receive.empty()) {
        EXPECT_EQ(s.substr(s.rfind(' ') + 1), row.receive);
      }
    EXPECT_EQ(logs.find("wexd"), std::string::npos) << "no library without network tables\n" << logs;
  }
}

struct FailureRow {
  const char* name;
  const char* library; // stand-in placed at the library's path, or none
  std::string script;
  int exit_code;
  std::vector<std::string> err; // in order
  std::vector<std::string> env = {};
};

// A failing daemon reports, then ends after its exit pause; the launcher
// prints the report and meets the end of the connection.
void run_failures(const std::vector<FailureRow>& rows)
{
  for (const FailureRow& row : rows) {
    SCOPED_TRACE(row.name);
    Cluster c;
    Job job(c);
    if (row.library != nullptr)
      c.place_copy(PM_WEXD_LIB, STANDINS + row.library);
    const std::string log = c.state_dir() + "/wexd.log";
    auto env = ntbl_env(log, "MPI", row.script);
    env.insert(env.end(), row.env.begin(), row.env.end());
    const auto start = std::chrono::steady_clock::now();
    auto r = job.run("node1\nnode2\n", {TASK, step("out hi"), "-procs", "2"}, env);
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(r.exit_code != 0, row.exit_code != 0) << r << daemon_logs();
    size_t at = 0;
    for (const auto& e : row.err) {
      const size_t found = r.err.find(e, at);
      EXPECT_NE(found, std::string::npos) << e << "\n" << r.err;
      if (found != std::string::npos)
        at = found;
    }
    if (row.exit_code == 0) {
      EXPECT_EQ(r.out, "hihi");
      // Three busy answers a second apart on each node, then the open.
      EXPECT_GE(took, 3s);
      EXPECT_EQ(lines_with(read_file(log), "open flags=0x80100 -> 22").size(), 6u) << read_file(log);
    }
  }
}

TEST(NtblJob, ALibraryThatCannotBeUsedEndsTheJobWithItsMessages)
{
  CLUSTER_SKIP_UNLESS_AVAILABLE();
  run_failures({
      {"the library is missing", nullptr, "", 1,
       {"0031-222  Cannot load the network-services library "
        "/opt/varnokhpc/klep/wexd/lib/wexd32/libwexd.so.",
        "0031-223  The network-services library cannot be used on this node.",
        "0031-024  Reading from the node daemon on "}},
      {"an entry point is missing", "libwexd_standin_no_load_ntbl.so", "", 1,
       {"0031-221  The network-services library lacks the entry point wexd_api_load_ntbl.",
        "0031-223  The network-services library cannot be used on this node."}},
      {"the nodes report different network ids", "libwexd_standin.so", "netid.2=78", 1,
       {"0031-147  A node daemon reports another network identifier"}},
  });
}

TEST(NtblJob, FailedLibraryCallsEndTheJobWithTheirMessages)
{
  CLUSTER_SKIP_UNLESS_AVAILABLE();
  run_failures({
      {"the open fails", "libwexd_standin.so", "open=5", 1,
       {"0031-219  The network-services call wexd_api_open failed with result 5."}},
      {"the adapter type is unknown", "libwexd_standin.so", "get_adapter_type=3", 1,
       {"0031-219  The network-services call wexd_get_adapter_type failed with result 3."}},
      {"the reservation fails", "libwexd_standin.so", "reserve_any_window=4", 1,
       {"0031-219  The network-services call wexd_api_reserve_any_window failed with result 4."}},
      // After contact: the launcher waits for start-up reports until its
      // budget ends.
      {"the load fails", "libwexd_standin.so", "load_ntbl=6", 1,
       {"0031-219  The network-services call wexd_api_load_ntbl failed with result 6."},
       {"MP_TIMEOUT=10"}},
      {"a busy open is tried again a second later", "libwexd_standin.so",
       "open#1=22,open#2=22,open#3=22", 0, {}},
  });
}

} // namespace
