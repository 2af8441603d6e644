// Checkpointable runs through the real launcher on the local test cluster,
// with the checkpoint product's stand-ins at their places: the program
// `snav` first in PATH, the control library at its fixed path, the
// daemons' re-execution prefix. A host-list run is handed over to the
// checkpoint program (map and nodes files, its nine arguments, the
// environment it gets), a run under the product reaches its daemons at
// their virtual addresses in two passes, and a whole run is started,
// handed over, started again under the product, checkpointed and
// restarted. An interactive scheduler job is handed over to the product's
// library and started again under the product, which takes the job from
// the scheduler's saved file and has the scheduler start the daemons.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "e2e/contact_harness.h"
#include "pm_common_paths.h"
#include "real_job.h"

namespace {

using namespace std::chrono_literals;
using cluster::Cluster;
using contact_harness::expect_in_order;
using contact_harness::record_dir;
using contact_harness::slurp;
using contact_harness::STANDINS;
using real_job::count_of;

const char* const SNAV_DIR = "/opt/snavtest/bin";
// Tasks 0 and 2 on node1 (the home node's address), 1 and 3 on node2.
const char* const FOUR_TASKS = "node1\nnode2\nnode1\nnode2\n";

void place_snav(Cluster& c)
{
  c.place_copy(std::string(SNAV_DIR) + "/snav", STANDINS + "snav_exec_standin", 0755);
}

cluster::Command checkpointable(Cluster& c, std::vector<std::string> env)
{
  c.write_user_file(c.workdir() + "/hosts", FOUR_TASKS);
  std::vector<std::string> e = {"PATH=" + std::string(SNAV_DIR) + ":/usr/bin:/bin",
                                "CHECKPOINT=yes", "MP_S_ALLOW_CORVANE=1", "MP_TIMEOUT=20",
                                "SNAV_EXEC_STANDIN_LOG=" + c.workdir() + "/snav.log"};
  e.insert(e.end(), env.begin(), env.end());
  return {.argv = {RINQ_BIN, "prog", "-procs", "4", "-hostfile", "hosts"}, .env = e};
}

// The position of line in text, npos when it is not a whole line there.
size_t line_at(const std::string& text, const std::string& line)
{
  const size_t at = ("\n" + text).find("\n" + line + "\n");
  return at;
}

struct HandoverRow {
  const char* name;
  std::vector<std::string> env;
  std::vector<std::string> err;      // messages in order
  std::vector<std::string> env_seen; // lines of the program's environment, in order
  std::vector<std::string> env_not;  // names it must not get
};

TEST(CheckpointHandover, HostListRunBecomesTheCheckpointProgram)
{
  CLUSTER_SKIP_UNLESS_AVAILABLE();
  const HandoverRow rows[] = {
      {"defaults",
       {},
       {"ATTENTION: 0031-839"},
       {"env TRAV_FD_RESTORESTDIO=strict", "env SNAV_FD_RESTORESTDIO0=custom"},
       {"TRAV_LOG_PRIORITY", "SNAV_PHYSNET"}},
      {"logs, a physical network, the user's own stream setting, MP_CKPTFILE",
       {"MP_S_CORVANE_LOGS=/tmp", "MP_PHYSNET=ib0", "TRAV_FD_RESTORESTDIO=mine", "MP_CKPTFILE=f"},
       {"ATTENTION: 0031-828  MP_CKPTFILE does not apply"},
       {"env TRAV_LOG_PRIORITY=DEBUG", "env SNAV_TRAV_LOG=/tmp/trav-@node@-@jobid@-@pid@.log",
        "env SNAV_LOG_PRIORITY=DEBUG", "env SNAV_LOG_FILE=/tmp/snav-@node@-@jobid@-@pid@.log",
        "env SNAV_SNAVS_LOG=/tmp/snavs-@node@-@jobid@-@pid@.log", "env SNAV_PHYSNET=ib0"},
       {}},
      {"a log setting that names no directory",
       {"MP_S_CORVANE_LOGS=/nowhere"},
       {"ATTENTION: 0031-839"},
       {"env SNAV_FD_RESTORESTDIO0=custom"},
       {"TRAV_LOG_PRIORITY", "SNAV_LOG_FILE"}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Cluster c;
    place_snav(c);
    auto p = c.start(checkpointable(c, row.env));
    const std::string pid = std::to_string(p.pid());
    auto r = p.wait(60s);
    ASSERT_EQ(r.exit_code, 0) << r;
    expect_in_order(r.err, row.err);
    if (row.err[0].find("0031-839") == std::string::npos) {
      EXPECT_EQ(r.err.find("0031-839"), std::string::npos) << r.err;
    }

    const std::string log = slurp(c.workdir() + "/snav.log");
    const std::string nodes = "/tmp/.rinq." + pid + ".nodes";
    const size_t id_at = log.find("argv[5]=") + 8;
    const std::string id = log.substr(id_at, log.find('\n', id_at) - id_at);
    EXPECT_EQ(log.substr(0, log.find("env ")),
              "argv[0]=snav\nargv[1]=--execute\nargv[2]=--nodefile\nargv[3]=" + nodes +
                  "\nargv[4]=--jobid\nargv[5]=" + id + "\nargv[6]=--cooperate\nargv[7]=--\n"
                  "argv[8]=/opt/varnokhpc/orv.rinq/bin/.rinq_snav_glue\n");
    // The checkpoint job id is made from the launcher's process id.
    EXPECT_EQ(std::stoll(id) >> 16, p.pid() & 0x7fff) << id;
    EXPECT_EQ(slurp("/tmp/.rinq." + pid + ".map"), "2 0 2\n2 1 3\n");
    EXPECT_EQ(slurp(nodes), "rinqhome\nrinqhome\nnode2\n");
    size_t last = 0;
    for (const auto& line : row.env_seen) {
      const size_t at = line_at(log, line);
      EXPECT_NE(at, std::string::npos) << line << "\n" << log;
      if (at != std::string::npos) {
        EXPECT_GE(at, last) << line;
        last = at;
      }
    }
    for (const auto& name : row.env_not)
      EXPECT_EQ(log.find("\nenv " + name + "="), std::string::npos) << name;
    if (row.env.size() > 1) {
      EXPECT_NE(line_at(log, "env TRAV_FD_RESTORESTDIO=mine"), std::string::npos);
    }
  }
}

TEST(CheckpointHandover, FailuresEndTheRunWithTheirMessage)
{
  CLUSTER_SKIP_UNLESS_AVAILABLE();
  struct Row {
    const char* name;
    std::vector<std::string> env;
    std::string err;
  } rows[] = {
      {"no checkpoint program on PATH", {"PATH=/usr/bin:/bin"},
       "ERROR: 0031-837  Cannot start the checkpoint program or the re-executed command (errno "
       "2).\n"},
      {"under the product without a virtual node file", {"CHECKPOINT=no", "SNAV_JOBID=77"},
       "ERROR: 0031-848  SNAV_VNODEFILE is not set"},
      {"an unreadable virtual node file", {"CHECKPOINT=no", "SNAV_JOBID=77",
                                           "SNAV_VNODEFILE=/nowhere/vnodes"},
       "ERROR: 0031-836  Cannot create, write or read the file /nowhere/vnodes (errno 2)."},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Cluster c;
    contact_harness::serve_peers(c);
    auto r = c.run(checkpointable(c, row.env), 60s);
    EXPECT_EQ(r.exit_code, 255) << r;
    EXPECT_NE(r.err.find(row.err), std::string::npos) << r;
    EXPECT_FALSE(std::filesystem::exists(record_dir(c) + "/desc.127.0.0.1"));
  }
}

// Under the product: every daemon is reached at its virtual address; the
// first pass sends the common lines alone, the second the full text.
TEST(CheckpointContact, TwoPassesToTheVirtualAddresses)
{
  CLUSTER_SKIP_UNLESS_AVAILABLE();
  Cluster c;
  c.place_copy(PM_PLOV_LIB, STANDINS + "libplov_standin.so");
  contact_harness::serve_peers(c, {"--attach", "end"});
  // Daemon 0 (node1, 127.0.0.1) is at 127.0.0.3, daemon 1 (node2) at 127.0.0.1.
  c.write_user_file(c.workdir() + "/vnodes", "rinqhome\r\n127.0.0.3\r\n127.0.0.1");
  auto r = c.run(checkpointable(c, {"CHECKPOINT=no", "SNAV_JOBID=77",
                                    "SNAV_VNODEFILE=" + c.workdir() + "/vnodes",
                                    "PLOV_STANDIN_RESTART=-",
                                    "PLOV_STANDIN_LOG=" + c.workdir() + "/plov.log"}),
                 60s);
  EXPECT_EQ(r.exit_code, 0) << r;
  std::map<std::string, std::vector<int>> tasks = {{"127.0.0.3", {0, 2}}, {"127.0.0.1", {1, 3}}};
  for (const auto& [addr, list] : tasks) {
    SCOPED_TRACE(addr);
    const std::string first = slurp(record_dir(c) + "/desc." + addr);
    const std::string second = slurp(record_dir(c) + "/desc2." + addr);
    ASSERT_FALSE(first.empty());
    ASSERT_FALSE(second.empty());
    EXPECT_EQ(first.find("\nTASKS "), std::string::npos) << first;
    EXPECT_EQ(first.find("\nTASK_ENV"), std::string::npos) << first;
    EXPECT_NE(second.find("\nTASKS "), std::string::npos) << second;
    // Byte for byte the same common lines (the first text ends with its NUL).
    EXPECT_EQ(second.compare(0, first.size() - 1, first, 0, first.size() - 1), 0);
    EXPECT_EQ(first.back(), '\0');
    EXPECT_FALSE(slurp(record_dir(c) + "/cmd." + addr).empty());
  }
  EXPECT_FALSE(std::filesystem::exists(record_dir(c) + "/desc.127.0.0.2"));
  EXPECT_NE(slurp(c.workdir() + "/plov.log").find("plov_init port=0 signal=26"), std::string::npos);
}

// The whole way with real daemons: the first launcher hands the run over
// to the checkpoint program, which starts it again under the product; the
// daemons re-execute under their prefix; the control library asks for a
// checkpoint as soon as the loop has loaded it and then restarts the run
// on other node names.
TEST(CheckpointRun, StartedCheckpointedAndRestarted)
{
  CLUSTER_SKIP_UNLESS_AVAILABLE();
  Cluster c;
  real_job::Job job(c);
  place_snav(c);
  c.place_copy(std::string(SNAV_DIR) + "/snav_insert", STANDINS + "snav_standin", 0755);
  c.place_copy(PM_PLOV_LIB, STANDINS + "libplov_standin.so");
  const std::string wd = c.workdir();
  c.write_user_file(wd + "/restart.env", "SNAV_JOBID\n");
  for (const char* log : {"/insert.log", "/plov.log"})
    c.write_user_file(wd + log, "", 0666);
  c.write_user_file(wd + "/hosts", FOUR_TASKS);
  // Standard input from a file: a launcher reading a pipe refuses checkpoints.
  // The product starts the run again from the saved command line, split
  // at blanks: the program's arguments hold none.
  const std::string cmd = std::string("exec ") + RINQ_BIN +
                          " /bin/echo hi -procs 4 -hostfile hosts -infolevel 4 < /dev/null";
  auto p = c.start(
      {.argv = {"/bin/sh", "-c", cmd},
       .env = {"PATH=" + std::string(SNAV_DIR) + ":/usr/bin:/bin", "CHECKPOINT=yes",
               "MP_S_ALLOW_CORVANE=1", "MP_TIMEOUT=60", "MP_PULSE=0",
               "SNAV_EXEC_STANDIN_LOG=" + wd + "/snav.log",
               "SNAV_EXEC_STANDIN_VNODES=127.0.0.9 127.0.0.1 127.0.0.2",
               "SNAV_EXEC_STANDIN_VNODEFILE=" + wd + "/vnodes",
               "SNAV_INSERT=" + std::string(SNAV_DIR) + "/snav_insert",
               "SNAV_STANDIN_LOG=" + wd + "/insert.log", "PLOV_STANDIN_LOG=" + wd + "/plov.log",
               "PLOV_STANDIN_RAISE=rinq", "PLOV_STANDIN_RESTART=home newnode1 newnode2",
               "PLOV_STANDIN_ENV=" + wd + "/restart.env"}});
  const std::string pid = std::to_string(p.pid());
  auto r = p.wait(90s);
  ASSERT_EQ(r.exit_code, 0) << r;
  EXPECT_EQ(r.out, "hi\nhi\nhi\nhi\n") << r;

  // The hand-over, and the copies the checkpoint made of the state files.
  const std::string snav = slurp(wd + "/snav.log");
  EXPECT_EQ(line_at(snav, "argv[3]=/tmp/.rinq." + pid + ".nodes"), snav.find("argv[3]"));
  EXPECT_EQ(slurp(wd + "/.rinq.rstdat"), slurp("/tmp/.rinq." + pid + ".rstdat"));
  EXPECT_EQ(slurp(wd + "/.rinq." + pid + ".map"), "2 0 2\n2 1 3\n");
  EXPECT_EQ(slurp(wd + "/.rinq." + pid + ".hosts"), slurp("/tmp/.rinq." + pid + ".hosts"));
  EXPECT_FALSE(slurp(wd + "/.rinq." + pid + ".hosts").empty());

  // The answer and the restart, then the new nodes in the host records.
  const std::string plov = slurp(wd + "/plov.log");
  expect_in_order(plov, {"plov_init port=0 signal=26",
                         "plov_ready_for_checkpoint flags=0 reserved=0 restart=home newnode1 "
                         "newnode2\n",
                         "plov_getenv SNAV_JOBID=", "restart handler=0\n"});
  expect_in_order(r.err, {"INFO: 0031-842", "pm_snav_rst_handler invoked",
                          "Task 0 restarted on node newnode1", "Task 2 restarted on node newnode1",
                          "Task 1 restarted on node newnode2", "Task 3 restarted on node newnode2"});
  EXPECT_EQ(r.err.find("ERROR"), std::string::npos) << r.err;
  // Both daemons re-executed under the prefix.
  const std::string insert = slurp(wd + "/insert.log");
  EXPECT_EQ(std::count(insert.begin(), insert.end(), '\n'), 2) << insert;
}

// An interactive scheduler job: the launcher gives the job to the
// product's library, closes the scheduler job without deallocating it and
// ends with 255; its child receives the command prefix through the init
// callback and runs the job on under it (here the recorder stands for the
// prefix's program).
struct InteractiveRun {
  Cluster& c;
  real_job::Job job{c};
  std::string script = ""; // the fixture's lines after the nodes
  std::string path(const std::string& name) const { return c.workdir() + "/" + name; }

  cluster::Process start(std::vector<std::string> env,
                         std::vector<std::string> args = {real_job::TASK,
                                                          real_job::step("exit 0")}) const
  {
    c.place_copy(std::string(SNAV_DIR) + "/recorder", STANDINS + "snav_exec_standin", 0755);
    c.write_user_file(path("fixture"),
                      "ckpt 7 10.1.0.1 255.255.0.0 net0 " + c.workdir() + "\n"
                      "node\ntask\ninstance 0 node1 127.0.0.1 vaddr=10.1.0.11\n"
                      "adapter mpi ip 127.0.0.1 device=eth0 vaddr=10.1.0.11\n"
                      "node\ntask\ninstance 1 node2 127.0.0.2 vaddr=10.1.0.12\n"
                      "adapter mpi ip 127.0.0.2 device=eth0 vaddr=10.1.0.12\n" + script);
    std::vector<std::string> e = {
        "MP_HOSTFILE=NULL", "MP_RMPOOL=1", "MP_PROCS=2", "MP_INFOLEVEL=4", "CHECKPOINT=yes",
        "MP_S_ALLOW_CORVANE=1", "MP_RMLIB=" + std::string(TEST_BIN_DIR) + "/standins/libqb_standin.so",
        "QB_STANDIN=" + path("fixture"), "QB_STANDIN_LOG=" + path("qb.log"),
        "SNAV_LIB_STANDIN_LOG=" + path("lib.log"),
        "SNAV_LIB_STANDIN_STRINGS=" + std::string(SNAV_DIR) + "/recorder --restore-id 7",
        "SNAV_EXEC_STANDIN_LOG=" + path("recorder.log")};
    e.insert(e.end(), env.begin(), env.end());
    return c.start(job.command("", std::move(args), e));
  }
};

TEST(CheckpointHandover, InteractiveSchedulerJobRunsOnInTheChild)
{
  CLUSTER_SKIP_UNLESS_AVAILABLE();
  Cluster c;
  InteractiveRun run{c};
  c.place_copy(PM_SNAV_LIB, STANDINS + "libsnav_lib_standin.so");
  auto p = run.start({});
  const std::string pid = std::to_string(p.pid());
  auto r = p.wait(60s);
  EXPECT_EQ(r.exit_code, 255) << r;
  EXPECT_EQ(r.err.find("ERROR"), std::string::npos) << r;
  ASSERT_TRUE(peer_job::wait_until([&] { return !slurp(run.path("recorder.log")).empty(); }, 30s))
      << r;

  const std::string lib = slurp(run.path("lib.log"));
  const size_t id_at = lib.find("jobid=") + 6;
  const std::string id = lib.substr(id_at, lib.find(' ', id_at) - id_at);
  EXPECT_EQ(std::stoll(id) >> 16, p.pid() & 0x7fff) << lib;
  EXPECT_EQ(lib, "snav_execute jobid=" + id +
                     " physnet=net0 hosts=rinqhome,node1,node2 count=3 netmask=255.255.0.0"
                     " vaddrs=10.1.0.1,10.1.0.11,10.1.0.12 zeros=000000\n");
  expect_in_order(r.err, {"pm_contact: SNAV_JOBID is " + id,
                          "SNAV child: received \"" + std::string(SNAV_DIR) +
                              "/recorder --restore-id 7 \" from RINQ"});
  EXPECT_EQ(slurp("/tmp/.rinq." + pid + ".map"), "1 0\n1 1\n");

  // The prefix's words, the saved-environment script, then the command
  // line as it was given (its last word holds a blank and stays whole).
  const std::string rec = slurp(run.path("recorder.log"));
  EXPECT_EQ(rec.substr(0, rec.find("env ")),
            "argv[0]=" + std::string(SNAV_DIR) + "/recorder\nargv[1]=--restore-id\nargv[2]=7\n"
            "argv[3]=/tmp/.rinq." + pid + ".env\nargv[4]=" + RINQ_BIN + "\nargv[5]=" +
                real_job::TASK + "\nargv[6]='exit 0'\n");
  EXPECT_NE(line_at(rec, "env SNAV_INSERT=" + std::string(SNAV_DIR) + "/recorder --restore-id 7 "),
            std::string::npos)
      << rec;
  EXPECT_NE(line_at(rec, "env SNAV_JOBID=" + id), std::string::npos) << rec;
  // The scheduler job was saved for the run under the product, which finds
  // it by the name in its environment.
  const std::string jobfile = "/tmp/.rinq." + pid + ".qbjobfile";
  EXPECT_NE(line_at(rec, "env MP_I_QBJOBFILE=" + jobfile), std::string::npos) << rec;

  // Closed once, never deallocated: the job runs on.
  const std::string qb = slurp(run.path("qb.log"));
  EXPECT_NE(qb.find("qb_set_job_info 340 " + jobfile), std::string::npos) << qb;
  const size_t close = qb.find("qb_close");
  EXPECT_NE(close, std::string::npos) << qb;
  EXPECT_EQ(qb.find("qb_close", close + 1), std::string::npos) << qb;
  EXPECT_EQ(qb.find("qb_deallocate_job"), std::string::npos) << qb;
}

// The job given to the product starts again under it: the prefix runs the
// saved-environment script with the command line, and the launcher under
// the product takes the scheduler job from the file the first launcher had
// the library save (nothing is requested again) and removes that file; the
// scheduler starts the daemons, which re-execute under the prefix, and the
// job runs. At its end that launcher closes the job and gives it back. A
// job that cannot be read back ends that launcher with its message before
// any daemon is started. The product's restart splits the command line at
// blanks: the program's arguments hold none.
TEST(CheckpointHandover, InteractiveSchedulerJobStartsAgainUnderTheProduct)
{
  CLUSTER_SKIP_UNLESS_AVAILABLE();
  struct Row {
    const char* name;
    std::string script; // the scheduler fixture's lines after the nodes
    bool runs;
  } rows[] = {
      {"the job read back", "", true},
      {"a job that cannot be read back", "result qb_get_job_info -1\n", false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Cluster c;
    InteractiveRun run{c};
    run.script = row.script;
    c.place_copy(PM_SNAV_LIB, STANDINS + "libsnav_lib_standin.so");
    c.place_copy(PM_PLOV_LIB, STANDINS + "libplov_standin.so");
    c.place_copy(PM_VASKD_PROGRAM, VASKD_BIN);
    const std::string insert = std::string(SNAV_DIR) + "/snav_insert";
    c.place_copy(insert, STANDINS + "snav_standin", 0755);
    for (const char* log : {"insert.log", "plov.log"})
      c.write_user_file(run.path(log), "", 0666);
    auto p = run.start({"SNAV_LIB_STANDIN_STRINGS=" + insert, "SNAV_STANDIN_RUN_ALL=1",
                        "SNAV_STANDIN_LOG=" + run.path("insert.log"), "PLOV_STANDIN_RESTART=-",
                        "PLOV_STANDIN_LOG=" + run.path("plov.log")},
                       {"/bin/echo", "hi"});
    const std::string pid = std::to_string(p.pid());
    const std::string jobfile = "/tmp/.rinq." + pid + ".qbjobfile";
    auto r = p.wait(60s);
    EXPECT_EQ(r.exit_code, 255) << r;
    // The launcher under the product ends after the handed-over one.
    ASSERT_TRUE(peer_job::wait_until(
        [&] { return slurp(run.path("qb.log")).find("qb_deallocate_job") != std::string::npos; },
        60s))
        << p.err() << slurp(run.path("qb.log"));

    // Saved and closed by the first launcher, then read back by the second.
    const std::string qb = slurp(run.path("qb.log"));
    const size_t set = qb.find("qb_set_job_info 340 " + jobfile + " -> 0\n");
    ASSERT_NE(set, std::string::npos) << qb;
    const size_t first_close = qb.find("qb_close", set);
    ASSERT_NE(first_close, std::string::npos) << qb;
    const size_t get = qb.find("qb_get_job_info 340 " + jobfile + " -> " +
                                   (row.runs ? "0" : "-1") + "\n",
                               first_close);
    ASSERT_NE(get, std::string::npos) << qb;
    const std::string again = qb.substr(get);
    for (const char* call : {"qb_parse_string", "qb_request", "qb_set_job_info"})
      EXPECT_EQ(again.find(call), std::string::npos) << call << "\n" << qb;
    // Closed and deallocated once, by the launcher under the product.
    EXPECT_EQ(count_of(again, "qb_close"), 1u) << qb;
    EXPECT_EQ(count_of(qb, "qb_deallocate_job"), 1u) << qb;
    EXPECT_FALSE(std::filesystem::exists(jobfile));

    const std::string ins = slurp(run.path("insert.log"));
    EXPECT_EQ(ins.substr(0, ins.find('\n')),
              insert + " /tmp/.rinq." + pid + ".env " + RINQ_BIN + " /bin/echo hi");
    // The second launcher's output comes after the first one has ended.
    auto err_shows = [&](const std::string& text) {
      return peer_job::wait_until([&] { return p.err().find(text) != std::string::npos; }, 30s);
    };
    if (!row.runs) {
      EXPECT_TRUE(err_shows("ERROR: 0031-847  Cannot get the job information of the scheduler "
                            "job.\n"))
          << p.err();
      EXPECT_EQ(again.find("qb_spawn"), std::string::npos) << qb;
      EXPECT_EQ(count_of(ins, "\n"), 1u) << ins;
      EXPECT_EQ(p.out(), "");
      continue;
    }
    // The scheduler started both daemons before the end; each re-executed
    // under the prefix, and the job ran.
    EXPECT_EQ(count_of(again, "qb_spawn_connect 340 "), 2u) << qb;
    EXPECT_LT(again.find("qb_spawn_connect"), again.find("qb_close")) << qb;
    EXPECT_EQ(count_of(ins, std::string(" ") + PM_VASKD_PROGRAM + "\n"), 2u) << ins;
    EXPECT_TRUE(peer_job::wait_until([&] { return p.out() == "hi\nhi\n"; }, 30s)) << p.out();
    EXPECT_TRUE(
        err_shows("INFO: 0031-639  The partition manager ended this job step with status 0.\n"))
        << p.err();
    EXPECT_EQ(p.err().find("ERROR"), std::string::npos) << p.err();
    EXPECT_NE(slurp(run.path("plov.log")).find("plov_init port=0 signal=26"), std::string::npos);
  }
}

TEST(CheckpointHandover, InteractiveSchedulerJobFailures)
{
  CLUSTER_SKIP_UNLESS_AVAILABLE();
  struct Row {
    const char* name;
    bool library;
    std::vector<std::string> env;
    std::string err;
  } rows[] = {
      {"the product refuses the job", true, {"SNAV_LIB_STANDIN_ERROR=no virtual network"},
       "ERROR: 0031-845  The checkpoint library's execute call failed: no virtual network\n"},
      {"no product library", false, {}, "ERROR: 0031-619  /usr/lib/libsnav.so: cannot open"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Cluster c;
    InteractiveRun run{c};
    if (row.library)
      c.place_copy(PM_SNAV_LIB, STANDINS + "libsnav_lib_standin.so");
    auto r = run.start(row.env).wait(60s);
    EXPECT_EQ(r.exit_code, 255) << r;
    EXPECT_NE(r.err.find(row.err), std::string::npos) << r;
    // The job is closed once and given back; the child ran nothing.
    const std::string qb = slurp(run.path("qb.log"));
    const size_t close = qb.find("qb_close");
    EXPECT_NE(close, std::string::npos) << qb;
    EXPECT_EQ(qb.find("qb_close", close + 1), std::string::npos) << qb;
    EXPECT_NE(qb.find("qb_deallocate_job", close), std::string::npos) << qb;
    EXPECT_EQ(qb.find("qb_deallocate_job", qb.find("qb_deallocate_job") + 1), std::string::npos)
        << qb;
    EXPECT_TRUE(slurp(run.path("recorder.log")).empty());
    EXPECT_EQ(r.err.find("SNAV child: received"), std::string::npos) << r;
  }
}

TEST(CheckpointHandover, AChildThatCannotRunThePrefixSaysSo)
{
  CLUSTER_SKIP_UNLESS_AVAILABLE();
  Cluster c;
  InteractiveRun run{c};
  c.place_copy(PM_SNAV_LIB, STANDINS + "libsnav_lib_standin.so");
  auto p = run.start({"SNAV_LIB_STANDIN_STRINGS=/nowhere/prefix -x"});
  auto r = p.wait(60s);
  EXPECT_EQ(r.exit_code, 255) << r;
  // The child reports after its parent may have ended.
  EXPECT_TRUE(peer_job::wait_until(
      [&] {
        return p.err().find("ERROR: 0031-837  Cannot start the checkpoint program or the "
                            "re-executed command (errno 2).\n") != std::string::npos;
      },
      30s))
      << p.err();
  EXPECT_NE(p.err().find("SNAV child: received \"/nowhere/prefix -x \" from RINQ"),
            std::string::npos);
}

} // namespace
