// Jobs allocated through the batch scheduler: the real launcher, started as
// the test user on the local test cluster, loads the scheduler library's
// stand-in (named by MP_RMLIB, or put at the library's fixed path), which
// allocates the cluster's three nodes from its fixture. The allocation, the
// saved job command text and host list, each version level's effect, and
// pm_exit's close, reason and deallocation are checked; the daemons the
// scheduler's spawn calls start run the job.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "cluster.h"
#include "e2e/real_job.h"
#include "pm_common_paths.h"

namespace {

using namespace std::chrono_literals;
using cluster::Cluster;

const std::string STANDIN = TEST_BIN_DIR "/standins/libqb_standin.so";

// The three tasks on node1, node2 and node3, one IP adapter each.
const std::string THREE_NODES = R"(node
task
instance 0 node1 127.0.0.1
adapter mpi ip 127.0.0.1 device=eth0
node
task
instance 1 node2 127.0.0.2
adapter mpi ip 127.0.0.2 device=eth0
node
task
instance 2 node3 127.0.0.3
adapter mpi ip 127.0.0.3 device=eth0
)";

// The daemons the scheduler started ran the job's step.
const std::string JOB_RAN =
    "INFO: 0031-639  The partition manager ended this job step with status 0.\n";

struct SchedulerRun {
  Cluster& c;
  real_job::Job job{c};

  // The daemon program the scheduler starts on every node.
  explicit SchedulerRun(Cluster& cl) : c(cl) { c.place_copy(PM_VASKD_PROGRAM, VASKD_BIN); }

  std::string path(const std::string& name) const { return c.workdir() + "/" + name; }

  // rinq as the test user with the fixture; env entries come last and win.
  cluster::Result run(const std::string& fixture, std::vector<std::string> env) const
  {
    c.write_user_file(path("fixture"), fixture);
    std::vector<std::string> e = {"MP_HOSTFILE=NULL", "MP_INFOLEVEL=2", "MP_PROCS=3",
                                  "QB_STANDIN=" + path("fixture"), "QB_STANDIN_LOG=" + path("log"),
                                  "MP_SAVE_QBFILE=saved.cmd", "MP_SAVEHOSTFILE=saved.hosts"};
    e.insert(e.end(), env.begin(), env.end());
    return c.run(job.command("", {real_job::TASK, real_job::step("exit 0")}, e), 60s);
  }
  std::string log() const { return read(path("log")); }
  static std::string read(const std::string& p)
  {
    std::ifstream in(p);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
};

// The stand-in's log line of a job command text, as it escapes it.
std::string escaped(const std::string& text)
{
  std::string out;
  for (char ch : text)
    out += ch == '\n' ? std::string("\\n") : std::string(1, ch);
  return out;
}

TEST(SchedulerJob, InteractivePoolJobIsAllocatedOnTheThreeNodesAndClosedAtTheEnd)
{
  CLUSTER_SKIP_UNLESS_AVAILABLE();
  Cluster c;
  SchedulerRun s{c};
  auto r = s.run("result qb_close -6\nreason 42\n" + THREE_NODES,
                 {"MP_RMLIB=" + STANDIN, "MP_RMPOOL=1"});
  EXPECT_EQ(r.exit_code, 0) << r;
  for (const char* line :
       {"INFO: 0031-833  The scheduler library ",
        "INFO: 0031-119  The scheduler allocated host node1 for task 0.",
        "INFO: 0031-120  The scheduler allocated address 127.0.0.2 for task 1.",
        "INFO: 0031-119  The scheduler allocated host node3 for task 2."})
    EXPECT_NE(r.err.find(line), std::string::npos) << line << "\n" << r;
  EXPECT_NE(r.err.find(JOB_RAN), std::string::npos) << r;
  // pm_exit: the close of -6 reports the step's reason.
  EXPECT_NE(r.err.find("ERROR: 0031-365  The scheduler " + STANDIN +
                       " did not run the job step (reason 42).\n"),
            std::string::npos)
      << r;

  // The job command text, byte for byte, as saved and as the library got it.
  const std::string text = "#@ job_type = parallel\n#@ environment = COPY_ALL\n"
                           "#@ requirements = (Pool == 1)\n#@ node = 3\n#@ total_tasks = 3\n"
                           "#@ node_usage = shared\n#@ bulkxfer = NO\n#@ class = small\n"
                           "#@ queue\n";
  EXPECT_EQ(s.read(s.path("saved.cmd")), text);
  const std::string log = s.log();
  EXPECT_NE(log.find("qb_parse_string 9 0 " + escaped(text) + " -> 0\n"), std::string::npos) << log;
  EXPECT_EQ(s.read(s.path("saved.hosts")),
            std::string("! saved.hosts: allocation file 3 tasks\n") +
                "  node1 \n! external_IP 127.0.0.1  QRX_IP 127.0.0.1\n! @1\n"
                "  node2 \n! external_IP 127.0.0.2  QRX_IP 127.0.0.2\n! @1\n"
                "  node3 \n! external_IP 127.0.0.3  QRX_IP 127.0.0.3\n! @1\n");
  // Close, then deallocate, each once, at the end.
  const size_t close = log.find("qb_close job -> -6\n");
  ASSERT_NE(close, std::string::npos) << log;
  EXPECT_EQ(log.find("qb_close", close + 1), std::string::npos) << log;
  EXPECT_EQ(log.substr(log.find('\n', close) + 1),
            "qb_get_data QB_StepReason -> 0\nqb_deallocate_job job -> 0\n")
      << log;
}

TEST(SchedulerJob, AReasonThatCannotBeReadIsMessage157)
{
  CLUSTER_SKIP_UNLESS_AVAILABLE();
  Cluster c;
  SchedulerRun s{c};
  auto r = s.run("result qb_close -6\nfail QB_StepReason -3\n" + THREE_NODES,
                 {"MP_RMLIB=" + STANDIN, "MP_RMPOOL=1"});
  EXPECT_EQ(r.exit_code, 0) << r;
  EXPECT_NE(r.err.find("ERROR: 0031-156  The scheduler library returned -3 reading data item 23."),
            std::string::npos)
      << r;
  EXPECT_EQ(r.err.find("0031-365"), std::string::npos) << r;
  EXPECT_NE(s.log().find("qb_deallocate_job job -> 0\n"), std::string::npos) << s.log();
}

TEST(SchedulerJob, BatchJobTakesTheStepOfItsBatchJob)
{
  CLUSTER_SKIP_UNLESS_AVAILABLE();
  Cluster c;
  SchedulerRun s{c};
  auto r = s.run(THREE_NODES, {"MP_RMLIB=" + STANDIN, "BEXLABATCH=yes"});
  EXPECT_EQ(r.exit_code, 0) << r;
  EXPECT_NE(r.err.find("of the batch job.\n"), std::string::npos) << r;
  EXPECT_NE(r.err.find("INFO: 0031-120  The scheduler allocated address 127.0.0.3 for task 2."),
            std::string::npos)
      << r;
  EXPECT_NE(r.err.find(JOB_RAN), std::string::npos) << r;
  const std::string log = s.log();
  EXPECT_NE(log.find("qb_get_job -> 0\n"), std::string::npos) << log;
  // Nothing is submitted, and a batch job has no job of its own to close.
  for (const char* call : {"qb_parse_string", "qb_request", "qb_close"})
    EXPECT_EQ(log.find(call), std::string::npos) << call << "\n" << log;
  EXPECT_FALSE(std::ifstream(s.path("saved.cmd")).good());
}

// The library at its fixed path reports major.release.level; what each
// level changes in the request and the job command text.
TEST(SchedulerJob, EachVersionLevelOfTheDefaultLibrary)
{
  CLUSTER_SKIP_UNLESS_AVAILABLE();
  struct Row {
    const char* name;
    std::string version;
    std::vector<std::string> env;
    std::vector<std::string> err_has;
    std::vector<std::string> saved_has;
    bool no_wait_flag;
    int exit_code = 0;
  };
  const std::string rset = "#@ RSET = RSET_MCM_AFFINITY\n";
  const Row rows[] = {
      {"2.1 is refused", "2.1.0", {},
       {"ERROR: 0031-413  The scheduler library Bexla cannot be used"}, {}, false, 255},
      {"3.1 cannot wait for resources", "3.1.0", {"MP_RETRY=wait"}, {JOB_RAN}, {}, true},
      {"3.2 waits for resources", "3.2.0", {"MP_RETRY=wait"}, {JOB_RAN}, {}, false},
      {"3.3.0 writes no affinity", "3.3.0", {"MP_TASK_AFFINITY=core"}, {JOB_RAN},
       {"#@ bulkxfer = NO\n#@ class = small\n"}, true},
      {"3.3.1 asks memory affinity for core", "3.3.1", {"MP_TASK_AFFINITY=core"},
       {"ATTENTION: 0031-376"},
       {rset + "#@ MCM_AFFINITY_OPTIONS = MCM_MEM_PREF MCM_QEL_NONE MCM_DISTRIBUTE\n"}, true},
      {"3.4.2 asks core affinity", "3.4.2", {"MP_TASK_AFFINITY=core"}, {JOB_RAN},
       {rset + "#@ MCM_AFFINITY_OPTIONS = MCM_MEM_PREF MCM_QEL_NONE MCM_ACCUMULATE\n"
               "#@ task_affinity = core(1)\n"},
       true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Cluster c;
    c.place_copy(PM_QB_LIB, STANDIN);
    SchedulerRun s{c};
    std::vector<std::string> env = {"MP_RMPOOL=1"};
    env.insert(env.end(), row.env.begin(), row.env.end());
    auto r = s.run("version " + row.version + "\n" + THREE_NODES, env);
    EXPECT_EQ(r.exit_code, row.exit_code) << r;
    for (const std::string& e : row.err_has)
      EXPECT_NE(r.err.find(e), std::string::npos) << e << "\n" << r;
    const std::string saved = s.read(s.path("saved.cmd"));
    for (const std::string& e : row.saved_has)
      EXPECT_NE(saved.find(e), std::string::npos) << e << "\n" << saved;
    EXPECT_EQ(s.log().find("QB_StepNoWait") != std::string::npos, row.no_wait_flag) << s.log();
  }
}

} // namespace
