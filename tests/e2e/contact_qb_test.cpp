// The start of the node daemons through the batch scheduler, from end to
// end on the local test cluster: the real launcher with the scheduler's
// stand-in library (at its fixed path, or named by MP_RMLIB), which starts
// the real daemon put at its fixed path on the node addresses of its
// fixture, and real tasks. Checked: the spawn variants and the switch
// between them, the retries and what ends them, the start handshake, its
// recovery and its budget, batch and interactive jobs, and the program
// path with its suffix.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <string>
#include <vector>

#include "cluster.h"
#include "e2e/contact_harness.h"
#include "pm_common_paths.h"
#include "real_job.h"

namespace {

using namespace std::chrono_literals;
using cluster::Cluster;
using contact_harness::expect_in_order;
using contact_harness::slurp;
using contact_harness::STANDINS;
using real_job::count_of;
using real_job::step;
using real_job::TASK;

const std::string QB_STANDIN = STANDINS + "libqb_standin.so";

// One task on each node, in daemon order: task 0 on node1 (127.0.0.1),
// task 1 on node2, task 2 on node3.
std::string three_nodes(const std::string& version)
{
  // An empty version leaves the line out, so a row can give its own in the script, as the MP_RMLIB
  // rows do with "version 340".
  std::string f = version.empty() ? "" : "version " + version + "\n";
  for (int n = 1; n <= 3; ++n) {
    const std::string addr = "127.0.0." + std::to_string(n);
    f += "node\ntask\ninstance " + std::to_string(n - 1) + " node" + std::to_string(n) + " " +
         addr + "\nadapter mpi ip " + addr + "\n";
  }
  return f;
}

enum class Lib { default_path, rmlib };

// A job of three tasks whose daemons the scheduler's stand-in starts.
struct SpawnedJob {
  // Held by reference, so the cluster must outlive the job. It must also stay the first member:
  // the initializers of fixture and log below call workdir() through it, and members are
  // initialized in the order of their declaration.
  Cluster& c;
  std::string fixture = c.workdir() + "/qb.fixture";
  std::string log = c.workdir() + "/qb.log";

  SpawnedJob(Cluster& cl, Lib lib, const std::string& fixture_text,
             const std::string& program = PM_VASKD_PROGRAM)
      : c(cl)
  {
    // With Lib::rmlib nothing is put at the fixed path, so a run that succeeds must have loaded
    // the library through MP_RMLIB.
    if (lib == Lib::default_path)
      c.place_copy(PM_QB_LIB, QB_STANDIN);
    c.place_copy(program, VASKD_BIN);
    c.write_user_file(fixture, fixture_text);
    // The log exists, empty, before the job starts, and its mode lets writers under other user ids
    // append to it. A run without scheduler calls therefore reads back as an empty text.
    c.write_user_file(log, "", 0666);
  }

  cluster::Command command(bool batch, std::vector<std::string> env, Lib lib) const
  {
    std::vector<std::string> e = {"QB_STANDIN=" + fixture, "QB_STANDIN_LOG=" + log, "MP_PULSE=0",
                                  "MP_INFOLEVEL=6", "MP_TIMEOUT=60"};
    // The only difference between the two kinds of job is this variable; the arguments and the
    // rest of the environment are the same.
    e.push_back(batch ? "BEXLABATCH=yes" : "MP_RMPOOL=1");
    if (lib == Lib::rmlib)
      e.push_back("MP_RMLIB=" + QB_STANDIN);
    // The caller's variables come last. A row with MP_TIMEOUT=3 thus adds a second entry after the
    // MP_TIMEOUT=60 above, and the rows with a short budget depend on the later one taking effect.
    e.insert(e.end(), env.begin(), env.end());
    // The -labelio option puts the task number before each line of output, which is what lets
    // expect_ran tell the three tasks apart.
    return {.argv = {RINQ_BIN, TASK, step("out hi\\n"), "-procs", "3", "-labelio", "yes"},
            .env = e};
  }

  // Reads the file anew on each call, so during a run it shows the calls logged so far.
  std::string calls() const { return slurp(log); }
};

// The three tasks each said hi.
void expect_ran(const cluster::Result& r)
{
  EXPECT_EQ(r.exit_code, 0) << r;
  // Each line is looked for on its own, since the tasks may print in any order.
  for (const char* line : {"   0:hi\n", "   1:hi\n", "   2:hi\n"})
    EXPECT_NE(r.out.find(line), std::string::npos) << line << " in\n" << r;
}

// One row per result of the scheduler's spawn calls that reaches a
// different message or path.
struct SpawnRow {
  // The rows fill these fields by position, so a new field belongs at the end with a default
  // value, as counts and min_seconds have; elsewhere it would shift the values of the existing
  // rows.
  const char* name;
  std::string version; // the fixture's, for the default library
  Lib lib;
  bool batch;
  std::string script;  // fixture lines after the nodes
  std::vector<std::string> env;
  bool runs;           // the job runs to its end, else contact fails
  std::vector<std::string> err;      // in order
  std::vector<std::string> calls;    // call log lines, in order
  // Texts that must appear nowhere in the call log. A prefix such as "qb_spawn_write" rules out
  // that call for every node.
  std::vector<std::string> not_calls;
  std::vector<std::pair<std::string, size_t>> counts{}; // call log text, times
  // Lower bound for the whole run, in seconds. It shows that the pauses or waits really took
  // place; zero asks for nothing.
  double min_seconds = 0;
};

// GoogleTest prints a failing parameter with this operator; without it the output would be a dump
// of the object's bytes.
std::ostream& operator<<(std::ostream& os, const SpawnRow& r) { return os << r.name; }

class SpawnResults : public testing::TestWithParam<SpawnRow> {};

TEST_P(SpawnResults, ReachTheirMessages)
{
  CLUSTER_SKIP_UNLESS_AVAILABLE();
  const SpawnRow& row = GetParam();
  Cluster c;
  // The row's lines follow the nodes in the same fixture, so they can refer to node1 to node3 by
  // name.
  SpawnedJob job(c, row.lib, three_nodes(row.version) + row.script);
  const auto start = std::chrono::steady_clock::now();
  // The limit lies above the 60 seconds of MP_TIMEOUT, so a launcher that waits out its budget can
  // still end by itself and have its messages checked.
  auto r = c.run(job.command(row.batch, row.env, row.lib), 100s);
  const double secs =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_FALSE(r.timed_out) << r;
  if (row.runs)
    expect_ran(r);
  else
    EXPECT_EQ(r.exit_code, 255) << r; // contact failed
  expect_in_order(r.err, row.err);
  const std::string calls = job.calls();
  expect_in_order(calls, row.calls);
  for (auto& n : row.not_calls)
    EXPECT_EQ(calls.find(n), std::string::npos) << n << " in\n" << calls;
  for (auto& [text, times] : row.counts)
    EXPECT_EQ(count_of(calls, text), times) << text << " in\n" << calls;
  EXPECT_GE(secs, row.min_seconds) << r;
}

// Both fragments stop right before the result, so a row can add the one it expects: CONNECT +
// "node2" + P + "-8" gives "qb_spawn_connect 340 node2 /etc/vaskdv4 -> -8".
const std::string P = " /etc/vaskdv4 -> ";    // behind the newer call
const std::string PT = " /etc/vaskdv4 1 -> "; // behind the older call
const std::string CONNECT = "qb_spawn_connect 340 ";
const std::string TASKCALL = "qb_spawn_task ";

// In a script, "node2#1" means the first such call for node2, and "result" sets the code for every
// call of a function. With -3 for node2#1 and -5 for node2#2 the third connect succeeds, hence the
// count of 3. After a failed handshake read the first start is followed by up to five new ones,
// hence 6 connects. In the batch row the pause follows the last -7 too: three pauses make up the
// 15 seconds. A -8 on node2 also drops the handshake for node1, which was already started with the
// newer call.
INSTANTIATE_TEST_SUITE_P(
    SchedulerStart, SpawnResults,
    testing::Values(
        SpawnRow{"version 3.3: the newer call, then the handshake of every daemon",
                 "3.3.0", Lib::default_path, false, "", {}, true,
                 {"qb_spawn_connect successful with node1 (task 0)",
                  "Calling pm_spawn_ready (number of nodes 3)"},
                 {CONNECT + "node1" + P, CONNECT + "node2" + P, CONNECT + "node3" + P},
                 {TASKCALL},
                 {{"qb_spawn_write 340", 3}, {"qb_spawn_read 340 node2 -> 1", 1}}},
        SpawnRow{"version 3.2: the older call, no handshake", "3.2.0", Lib::default_path, false,
                 "", {}, true, {}, {TASKCALL + "node1" + PT, TASKCALL + "node3" + PT},
                 {CONNECT, "qb_spawn_write"}},
        SpawnRow{"-8 on the second daemon: the older call for it and the next; the first keeps "
                 "its socket",
                 "3.3.0", Lib::default_path, false, "spawn connect node2#1 -8\n", {}, true,
                 {"qb_spawn_connect unsuccessful, node node2 not compatible (task 1), error "
                  "code: -8"},
                 {CONNECT + "node1", CONNECT + "node2" + P + "-8", TASKCALL + "node2",
                  TASKCALL + "node3"},
                 {CONNECT + "node3", "qb_spawn_write"}},
        SpawnRow{"-3 and -5 are tried again", "3.3.0", Lib::default_path, false,
                 "spawn connect node2#1 -3\nspawn connect node2#2 -5\n", {}, true,
                 {"qb_spawn_connect unsuccessful, retrying for node node2 (task 1)",
                  "qb_spawn_connect unsuccessful, retrying for node node2 (task 1)",
                  "qb_spawn_connect successful with node2 (task 1)"},
                 {}, {}, {{CONNECT + "node2", 3}}},
        SpawnRow{"-3 three times: message 410", "3.3.0", Lib::default_path, false,
                 "result qb_spawn_connect -3\n", {}, false,
                 {"ERROR: 0031-409  The scheduler did not start the node daemon on node1 (code "
                  "-3, program /etc/vaskdv4)."},
                 {}, {CONNECT + "node2"}, {{CONNECT + "node1", 3}}},
        SpawnRow{"another code: message 464 at once", "3.3.0", Lib::default_path, false,
                 "spawn connect node2#1 -6\n", {}, false,
                 {"ERROR: 0031-463  The scheduler could not connect the node daemon on node2 "
                  "(code -6, program /etc/vaskdv4)."},
                 {}, {CONNECT + "node3", TASKCALL}, {{CONNECT + "node2", 1}}},
        SpawnRow{"MP_RMLIB: -3 is message 464, not tried again", "", Lib::rmlib, false,
                 "version 340\nspawn connect node2#1 -3\n", {}, false,
                 {"ERROR: 0031-463  The scheduler could not connect the node daemon on node2 "
                  "(code -3, program /etc/vaskdv4)."},
                 {}, {}, {{CONNECT + "node2", 1}}},
        SpawnRow{"MP_RMLIB: no handshake", "", Lib::rmlib, false, "version 340\n", {}, true, {},
                 {CONNECT + "node1", CONNECT + "node3"}, {"qb_spawn_write", "qb_spawn_read"}},
        SpawnRow{"a batch job: a pause after every -7 of the older call, then message 410",
                 "3.2.0", Lib::default_path, true, "result qb_spawn_task -7\n", {}, false,
                 {"Got -7 from starter -- waiting before qb_spawn (task 0)",
                  "Got -7 from starter -- waiting before qb_spawn (task 0)",
                  "Got -7 from starter -- waiting before qb_spawn (task 0)",
                  "ERROR: 0031-409  The scheduler did not start the node daemon on node1 (code "
                  "-7, program /etc/vaskdv4)."},
                 {}, {}, {{TASKCALL + "node1", 3}}, 15},
        SpawnRow{"an interactive job: no pause after -7", "3.2.0", Lib::default_path, false,
                 "result qb_spawn_task -7\n", {}, false,
                 {"ERROR: 0031-409  The scheduler did not start the node daemon on node1 (code "
                  "-7, program /etc/vaskdv4)."},
                 {}, {}, {{TASKCALL + "node1", 3}}},
        SpawnRow{"a failed handshake read: that daemon alone is started again after a pause",
                 "3.3.0", Lib::default_path, false, "spawn read node2#1 -1\n", {}, true,
                 {"Closing socket", "for host name node2. (index is 1)",
                  "qb_spawn_connect successful after retry with node2 (task 1)"},
                 {"qb_spawn_read 340 node2 -> -1", CONNECT + "node2"}, {},
                 {{CONNECT + "node1", 1}, {CONNECT + "node2", 2}, {CONNECT + "node3", 1}}, 5},
        SpawnRow{"a failed daemon whose new starts all fail: message 464 after five", "3.3.0",
                 Lib::default_path, false,
                 "spawn read node2#1 -1\nspawn read node2#2 -1\nspawn read node2#3 -1\n"
                 "spawn read node2#4 -1\nspawn read node2#5 -1\nspawn read node2#6 -1\n",
                 {}, false,
                 {"qb_spawn_read unsuccessful on retry, rc: -1, retrying for node node2",
                  "ERROR: 0031-463  The scheduler could not connect the node daemon on node2 "
                  "(code -1, program /etc/vaskdv4)."},
                 {}, {}, {{CONNECT + "node2", 6}}, 5},
        SpawnRow{"a handshake never answered: message 535 when the budget is spent", "3.3.0",
                 Lib::default_path, false, "spawn silent node2#1\n", {"MP_TIMEOUT=3"}, false,
                 {"ERROR: 0031-603  The start handshake with the node daemons failed (result -1)."},
                 {}, {}, {{CONNECT + "node2", 1}}, 2.5},
        SpawnRow{"new starts never answered: each wait ends with the budget, then message 464",
                 "3.3.0", Lib::default_path, false,
                 "spawn read node2#1 -1\nspawn silent node2#2\nspawn silent node2#3\n"
                 "spawn silent node2#4\nspawn silent node2#5\nspawn silent node2#6\n",
                 {"MP_TIMEOUT=4"}, false,
                 {"qb_spawn_read unsuccessful on retry, rc: 0, retrying for node node2",
                  "ERROR: 0031-463  The scheduler could not connect the node daemon on node2 "
                  "(code 0, program /etc/vaskdv4)."},
                 {}, {}, {{CONNECT + "node2", 6}}, 5}),
    [](const testing::TestParamInfo<SpawnRow>& info) {
      // Test names may hold only letters, digits and underscores, so the row's text cannot serve.
      // The number is the position in the list, so the -8 row is row2, and a row inserted earlier
      // renumbers those after it.
      return "row" + std::to_string(info.index);
    });

// The batch row in the table uses the older call and fails; here a batch job goes through the
// newer call and its handshake and runs to its end.
TEST(SchedulerStart, BatchJobOnTheThreeNodes)
{
  CLUSTER_SKIP_UNLESS_AVAILABLE();
  Cluster c;
  SpawnedJob job(c, Lib::default_path, three_nodes("3.3.0"));
  auto r = c.run(job.command(true, {}, Lib::default_path), 100s);
  expect_ran(r);
  // A handshake write is looked for after the connect of the third daemon, as the launcher starts
  // them all before it begins the handshake.
  expect_in_order(job.calls(), {CONNECT + "node1" + P, CONNECT + "node2" + P,
                                CONNECT + "node3" + P, "qb_spawn_write 340"});
}

TEST(SchedulerStart, ProgramPathTakesTheSuffix)
{
  CLUSTER_SKIP_UNLESS_AVAILABLE();
  Cluster c;
  // The daemon is placed only at the path ending in x, so the tasks can run only if the launcher
  // adds the suffix. Version 3.2.0 selects the older call, whose log line has the " 1 -> " counted
  // below, once per daemon.
  SpawnedJob job(c, Lib::default_path, three_nodes("3.2.0"), std::string(PM_VASKD_PROGRAM) + "x");
  auto r = c.run(job.command(false, {"MP_VASKDSUFFIX=x"}, Lib::default_path), 100s);
  expect_ran(r);
  EXPECT_NE(r.err.find("Spawning /etc/vaskdv4x on all nodes"), std::string::npos) << r;
  EXPECT_EQ(count_of(job.calls(), " /etc/vaskdv4x 1 -> "), 3u) << job.calls();
}


TEST(SchedulerStart, TerminateDuringTheHandshakeNamesTheDaemonsNotConnected)
{
  CLUSTER_SKIP_UNLESS_AVAILABLE();
  Cluster c;
  SpawnedJob job(c, Lib::default_path, three_nodes("3.3.0") + "spawn silent node2#1\n");
  // Returns while the job is still running, so the test can follow the log and choose the moment
  // of the signal.
  auto p = c.start(job.command(false, {}, Lib::default_path));
  // node1 and node3 have finished their handshake; node2 never will.
  for (const char* node : {"node1", "node3"})
    ASSERT_TRUE(p.wait_for_file(job.log, std::string("qb_spawn_read 340 ") + node + " -> 1", 30s))
        << node << "\n" << job.calls();
  // Sent only once both reads are in the log. Any earlier, node1 or node3 could still be pending
  // and would rightly be named as well.
  p.signal(SIGTERM);
  // The two waits of 30 seconds do not exceed the 60 seconds of MP_TIMEOUT, so it is the signal
  // that ends the job and not a spent budget.
  auto r = p.wait(30s);
  EXPECT_EQ(r.exit_code, 255) << r;
  expect_in_order(r.err, {"ERROR: 0031-618", "ERROR: 0031-623  Task 1 on host node2"});
  // Tasks 0 and 2 belong to the daemons that answered, so they must not be listed. 0031-603 is
  // what a handshake reports when its budget runs out, and a signal must not be reported that way.
  for (const char* done : {"Task 0 on host", "Task 2 on host", "0031-603"})
    EXPECT_EQ(r.err.find(done), std::string::npos) << done << " in\n" << r;
}

} // namespace
