// The node's own bounds on a job through the real launcher and daemons:
// the limits file and the resource limits a task sees, the priority class
// and the priority adjuster (the stand-in at its fixed path), and the I/O
// task list task 0 receives.
#include <gtest/gtest.h>

#include <sys/resource.h>

#include <filesystem>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "cluster.h"
#include "pm_common_paths.h"
#include "real_job.h"

namespace {

using namespace std::chrono_literals;
using cluster::Cluster;
using real_job::step;
using real_job::TASK;
using real_job::daemon_logs;
using peer_job::read_file;

// The two literals join at compile time, so TEST_BIN_DIR must expand to a string literal. Tests
// copy this program to PM_NIVELOR_PROGRAM, the path the daemon starts the adjuster from.
const std::string NIVELOR = TEST_BIN_DIR "/standins/nivelor_standin";

// Counts overlapping matches too, because the search resumes one character after each hit: "aa"
// occurs twice in "aaa". Tests also use a result of 0 to assert that a message is absent.
size_t count_of(const std::string& text, const std::string& what)
{
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
    ++n;
  return n;
}

// Waits until the file holds text; false after the bound.
bool file_holds(const std::string& path, const std::string& text, std::chrono::milliseconds bound)
{
  // Each poll reads the whole file again, so text that its writer appends in several pieces is
  // still found once it is complete.
  return real_job::wait_until([&] { return read_file(path).find(text) != std::string::npos; }, bound);
}

// Returns, in their order in text, the remainders of the lines that start with prefix; a match
// further along a line does not count. With prefix "fd ", the line "fd 0 /dev/null" gives "0
// /dev/null".
std::vector<std::string> lines_with(const std::string& text, const std::string& prefix)
{
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);)
    if (line.rfind(prefix, 0) == 0)
      out.push_back(line.substr(prefix.size()));
  return out;
}

// Sets a node cap against what the job asks for, then checks the result in three places: the
// task's own report, the launcher's messages and the daemon's log.
TEST(NodeLimits, CapsAndResourceLimitsSeenByATask)
{
  CLUSTER_SKIP_UNLESS_AVAILABLE();
  Cluster c;
  // What the daemon inherits through the super-server.
  rlimit core{0, RLIM_INFINITY}, stack{8388608, 16777216};
  // Limits pass from a process to its children, so they are set here in the test process, before
  // the Job is made.
  ASSERT_EQ(setrlimit(RLIMIT_CORE, &core), 0);
  ASSERT_EQ(setrlimit(RLIMIT_STACK, &stack), 0);
  real_job::Job job(c);
  // One entry has blanks around its equals sign and the other has no equals sign at all; both
  // forms must be accepted. The job does not set MP_USE_QB, so the file supplies it.
  c.place_file(PM_LIMITS_FILE, "# node caps\nMP_BUFFER_MEM = 32M\nMP_USE_QB no\n");
  auto r = job.run("node1\n", {TASK, step("report"), step("limits"), "-procs", "1"},
                   {"MP_BUFFER_MEM=64M,8G", "MP_VASKDLOG=yes"});
  ASSERT_EQ(r.exit_code, 0) << r << c.serve_log();
  // The cap of 32M is 32 * 1048576 = 33554432 and replaces the 64M asked for. The second value has
  // no cap here and passes through as 8 * 1073741824 = 8589934592.
  EXPECT_NE(r.out.find("env MP_BUFFER_MEM=33554432,8589934592\n"), std::string::npos) << r;
  // (The task's own core limit is not looked at: a sanitizer build sets it
  // to 0 at its start. The daemon's log shows the limits the child set.)
  EXPECT_NE(r.out.find("limit stack 8388608 16777216\n"), std::string::npos) << "660 keeps it" << r;
  EXPECT_EQ(count_of(r.err, "0031-728  The stack limit 8589934592 is above its hard limit "
                            "16777216; it stays as it is."),
            1u)
      << r;
  // The hard core limit of -1 is RLIM_INFINITY printed as a signed number. The last entry stops
  // before its value, since this test does not set the process limit.
  const std::string log = daemon_logs();
  for (const char* line :
       {"Processing /etc/rinq.limits...\n", "MP_BUFFER_MEM reset to 33554432,8589934592\n",
        "vaskd child: core limit is 1073740800, hard limit is -1\n",
        "vaskd child: stack limit is 8388608, hard limit is 16777216\n",
        "MP_USE_QB unset in environment, setting to no\n",
        "vaskd child: process forked process limit is "})
    EXPECT_NE(log.find(line), std::string::npos) << line << log;
}

// The file's yes must win over the no in the job's environment. The missing "ran" shows that the
// job was refused before its task printed anything.
TEST(NodeLimits, TheLimitsFileCanReserveTheNodeForTheScheduler)
{
  CLUSTER_SKIP_UNLESS_AVAILABLE();
  Cluster c;
  real_job::Job job(c);
  c.place_file(PM_LIMITS_FILE, "MP_USE_QB=yes\n");
  auto r = job.run("node2\n", {TASK, step("out ran"), "-procs", "1"}, {"MP_USE_QB=no"});
  EXPECT_NE(r.exit_code, 0) << r;
  EXPECT_EQ(r.out.find("ran"), std::string::npos) << r;
  EXPECT_NE(r.err.find("0031-218  This node is reserved for jobs of the Bexla scheduler"),
            std::string::npos)
      << r;
}

// Two tasks on one node report their own process id twice each, which makes four reports but just
// two different ids. The adjuster must be started once for both tasks.
TEST(PriorityClass, TheAdjusterStartsOnceAndGetsEveryLaterPid)
{
  CLUSTER_SKIP_UNLESS_AVAILABLE();
  Cluster c;
  real_job::Job job(c);
  // Comment lines, a blank line and an entry for another user come before the one that applies.
  // The star matches the test user, and a tab separates the fields as well as a space does.
  c.place_file(PM_PRIORITY_FILE, "# classes\n! none\n\nsomeone low\n*\thigh\n");
  c.place_copy(PM_NIVELOR_PROGRAM, NIVELOR);
  const std::string stand_in_log = "/tmp/nivelor.log";
  // The loader, converter, allocator and temporary-directory variables and the extra PATH entry
  // are bait: the checks on the adjuster's environment below expect none of them to get through.
  auto r = job.run("node1\nnode1\n",
                   {TASK, step("report"), step("childpid self"), step("childpid self"),
                    step("send 103 -1"), step("recv"), "-procs", "2", "-labelio", "yes"},
                   {"MP_PRIORITY=high", "LD_LIBRARY_PATH=/nonexistent/lib",
                    "GCONV_PATH=/nonexistent",
                    "MALLOC_ARENA_MAX=2", "TMPDIR=/tmp", "PATH=/nonexistent/bin:/usr/bin:/bin"});
  ASSERT_EQ(r.exit_code, 0) << r << c.serve_log();
  std::set<std::string> pids;
  std::smatch m;
  // Fits output labelled by -labelio: "   0:pid 4711" yields 4711. The set drops repeats, so its
  // size is the number of distinct tasks.
  const std::regex pid_line(R"(^ *\d+:pid (\d+)$)");
  std::istringstream out(r.out);
  for (std::string line; std::getline(out, line);)
    if (std::regex_match(line, m, pid_line))
      pids.insert(m[1]);
  ASSERT_EQ(pids.size(), 2u) << r;
  // Started once, at the first report, from the first task's id: 258, no 257.
  EXPECT_EQ(count_of(r.err, "0031-257"), 1u) << r;
  EXPECT_EQ(count_of(r.err, "0031-256"), 0u) << r;

  // The adjuster may still be writing when the launcher has ended. Its eof line marks the log as
  // complete; reading earlier could miss records.
  ASSERT_TRUE(file_holds(stand_in_log, "\neof\n", 30s)) << read_file(stand_in_log);
  const std::string log = read_file(stand_in_log);
  EXPECT_EQ(count_of(log, "started\n"), 1u) << log;
  const std::vector<std::string> argv = lines_with(log, "argv ");
  ASSERT_EQ(argv.size(), 4u) << log;
  EXPECT_EQ(argv[0], "0 /usr/bin/nivelor");
  EXPECT_EQ(argv[1], std::string("1 ") + cluster::kTestUser);
  EXPECT_EQ(argv[2], "2 high");
  // The entry reads "3 4711", so dropping two characters leaves the id. Either task may report
  // first, hence the lookup in the set.
  EXPECT_TRUE(pids.count(argv[3].substr(2))) << argv[3];
  // Four reports: the first starts it, the other three come as records.
  const std::vector<std::string> records = lines_with(log, "record ");
  ASSERT_EQ(records.size(), 3u) << log;
  for (const std::string& rec : records) {
    const std::string pid = rec.substr(0, rec.find(' '));
    EXPECT_TRUE(pids.count(pid)) << rec;
    EXPECT_EQ(rec, pid + " " + std::to_string(32 - pid.size())) << "NUL-padded to 32 bytes";
  }

  // Its environment: the job's without what steers the loader, a fixed
  // PATH and its two pipe ends; /dev/null on 0-2 and no other descriptor.
  const std::vector<std::string> env = lines_with(log, "env ");
  std::string in_fd, out_fd;
  for (const std::string& e : env) {
    for (const char* banned : {"LD_", "GCONV_PATH=", "MALLOC_", "TMPDIR="})
      EXPECT_NE(e.rfind(banned, 0), 0u) << e;
    if (e.rfind("MP_PIPE_IN_PRI=", 0) == 0)
      in_fd = e.substr(15);
    // The offsets 15 and 16 are the lengths of the two prefixes including the equals sign; what
    // remains is the descriptor number as text.
    if (e.rfind("MP_PIPE_OUT_PRI=", 0) == 0)
      out_fd = e.substr(16);
  }
  EXPECT_NE(std::find(env.begin(), env.end(), "PATH=/usr/bin:/bin"), env.end()) << log;
  EXPECT_NE(std::find(env.begin(), env.end(), "MP_PRIORITY=high"), env.end()) << log;
  const std::vector<std::string> fds = lines_with(log, "fd ");
  ASSERT_EQ(fds.size(), 5u) << log;
  EXPECT_EQ(fds[0], "0 /dev/null");
  EXPECT_EQ(fds[1], "1 /dev/null");
  EXPECT_EQ(fds[2], "2 /dev/null");
  std::set<std::string> pipe_ends;
  for (size_t i = 3; i < fds.size(); ++i) {
    EXPECT_NE(fds[i].find(" pipe:["), std::string::npos) << fds[i];
    pipe_ends.insert(fds[i].substr(0, fds[i].find(' ')));
  }
  // The numbers announced in the environment must be exactly the open descriptors above 2. Swapped
  // ends would pass here; the records checked above show that input arrives.
  EXPECT_EQ(pipe_ends, (std::set<std::string>{in_fd, out_fd})) << log;
}

// One case of the class check: the files to place, the job's settings and the messages to count.
// Rows are filled by position, so a new field belongs at the end, with a default.
struct ClassRow {
  const char* name;
  const char* file;       // nullptr: no priority-class file
  bool adjuster;          // the stand-in is placed
  std::vector<std::string> env;
  // Identifiers are matched as substrings of the launcher's error output, so "0031-25" with 0
  // rules out the whole range 0031-250 to 0031-259.
  std::vector<std::pair<std::string, size_t>> reports; // identifier, times
  const char* argv2;      // the class argument when the adjuster starts, else nullptr
  // Must be set whenever argv2 is, because the test then appends it to a std::string, which may
  // not be given a null pointer.
  const char* priority_env = nullptr; // MP_PRIORITY the adjuster sees
  // A failed exec is reported by the daemon's child whenever it gets there,
  // and nothing the task can wait for tells it has: the task waits a while.
  bool linger = false;
};

TEST(PriorityClass, EachRuleOfTheClassCheck)
{
  CLUSTER_SKIP_UNLESS_AVAILABLE();
  Cluster c;
  real_job::Job job(c);
  // Each job reports twice. A refusal is therefore expected twice, while a start is announced
  // once. With a colon, the part before it is checked: "low:high" fails although the file gives
  // high, and "high:fast" passes, reaching the adjuster whole as an argument but as "high" in
  // MP_PRIORITY. Errno 2 is ENOENT, from the program that was not placed.
  const std::vector<ClassRow> rows = {
      {"no priority-class file", nullptr, true, {"MP_PRIORITY=high"},
       {{"0031-259", 2}, {"0031-257", 0}}, nullptr},
      {"a class the file does not give, checked again at the next report", "* low\n", true,
       {"MP_PRIORITY=high"}, {{"0031-260  User rinqtest may not run in priority class high", 2}},
       nullptr},
      {"a class given to another user only", "someone high\n", true, {"MP_PRIORITY=high"},
       {{"0031-260", 2}}, nullptr},
      {"the colon form is checked too", "* high\n", true, {"MP_PRIORITY=low:high"},
       {{"0031-260  User rinqtest may not run in priority class low", 2}}, nullptr},
      {"the colon form passes its whole value on", "rinqtest high\n", true,
       {"MP_PRIORITY=high:fast", "MP_OZULIB=us", "MP_RESD=no"},
       {{"0031-257", 0}, {"0031-260", 0}}, "high:fast", "high"},
      {"messages hidden at info level 0", "* low\n", true, {"MP_PRIORITY=high", "MP_INFOLEVEL=0"},
       {{"0031-260", 0}}, nullptr},
      {"the start shown at info level 2", "* high\n", true, {"MP_PRIORITY=high", "MP_INFOLEVEL=2"},
       {{"0031-256", 1}, {"0031-257", 1}}, "high", "high"},
      {"an adjuster that cannot be executed", "* high\n", false, {"MP_PRIORITY=high"},
       {{"0031-253  Cannot start the priority adjuster /usr/bin/nivelor (result -1, errno 2)", 1}},
       nullptr, nullptr, true},
      {"no class asked for", "* high\n", true, {}, {{"0031-25", 0}, {"0031-26", 0}}, nullptr},
  };
  int n = 0;
  for (const ClassRow& row : rows) {
    SCOPED_TRACE(row.name);
    if (row.file != nullptr)
      c.place_file(PM_PRIORITY_FILE, row.file);
    else
      c.remove_file(PM_PRIORITY_FILE);
    if (row.adjuster)
      c.place_copy(PM_NIVELOR_PROGRAM, NIVELOR);
    else
      c.remove_file(PM_NIVELOR_PROGRAM);
    // A name of its own for each row means that an existing log proves a start in this very row,
    // not in an earlier one.
    const std::string stand_in_log = "/tmp/nivelor." + std::to_string(++n) + ".log";
    std::vector<std::string> env = row.env;
    env.push_back("NIVELOR_STANDIN_LOG=" + stand_in_log);
    env.push_back("MP_VASKDLOG=yes");
    // Old daemon logs go first, so that a failure prints those of the current row alone.
    for (const auto& e : std::filesystem::directory_iterator("/tmp"))
      if (e.path().filename().string().rfind("mplog.", 0) == 0)
        std::filesystem::remove(e.path());
    // The node-name request and its answer: the daemon has taken both
    // reports before the task ends.
    auto r = job.run("node3\n", {TASK, step("childpid self"), step("childpid self"),
                                 step("send 103 -1"), step("recv"),
                                 step(row.linger ? "sleep 1000" : "sleep 0"), "-procs", "1"},
                     env);
    EXPECT_EQ(r.exit_code, 0) << r << c.serve_log();
    for (const auto& [id, times] : row.reports)
      EXPECT_EQ(count_of(r.err, id), times) << id << "\n" << r << daemon_logs();
    if (row.argv2 == nullptr) {
      EXPECT_FALSE(std::filesystem::exists(stand_in_log)) << read_file(stand_in_log);
      continue;
    }
    ASSERT_TRUE(file_holds(stand_in_log, "\neof\n", 30s)) << read_file(stand_in_log);
    const std::string log = read_file(stand_in_log);
    EXPECT_NE(log.find(std::string("\nargv 2 ") + row.argv2 + "\n"), std::string::npos) << log;
    EXPECT_NE(log.find(std::string("\nenv MP_PRIORITY=") + row.priority_env + "\n"),
              std::string::npos)
        << log;
    // Of the two reports the first travels as the start argument, which leaves one record.
    EXPECT_EQ(lines_with(log, "record ").size(), 1u) << log;
  }
}

// At most 1 + 2048 + 16384 = 18433 of the 20000 reports can be placed, so at least 1567 must be
// dropped. The answer to recv and the "done" after it show that the daemon still serves its task
// meanwhile.
TEST(PriorityClass, AnAdjusterThatNeverReadsDoesNotHoldTheDaemon)
{
  CLUSTER_SKIP_UNLESS_AVAILABLE();
  Cluster c;
  real_job::Job job(c);
  c.place_file(PM_PRIORITY_FILE, "* high\n");
  c.place_copy(PM_NIVELOR_PROGRAM, NIVELOR);
  // Far more reports than its pipe holds (2048 records) and the queue
  // behind it (16384).
  auto r = job.run("node2\n", {TASK, step("childpids 20000"), step("send 103 -1"), step("recv"),
                               step("out done"), "-procs", "1"},
                   {"MP_PRIORITY=high", "NIVELOR_STANDIN=stuck", "MP_VASKDLOG=yes"}, "", 120s);
  ASSERT_EQ(r.exit_code, 0) << r << c.serve_log();
  EXPECT_NE(r.out.find("done"), std::string::npos) << r;
  ASSERT_TRUE(file_holds("/tmp/nivelor.log", "released\n", 60s)) << read_file("/tmp/nivelor.log");
  const std::string log = daemon_logs();
  EXPECT_NE(log.find("priority adjuster: 16384 records wait for it; this one is dropped\n"),
            std::string::npos)
      << log.substr(0, 4000);
}

// The first of 3000 reports starts the adjuster and 2999 become records. At least 2999 - 2048 =
// 951 must wait in the daemon, well below the 16384 at which it drops them.
TEST(PriorityClass, RecordsTheAdjusterCouldNotTakeYetReachItLater)
{
  CLUSTER_SKIP_UNLESS_AVAILABLE();
  Cluster c;
  real_job::Job job(c);
  c.place_file(PM_PRIORITY_FILE, "* high\n");
  c.place_copy(PM_NIVELOR_PROGRAM, NIVELOR);
  // More records than the pipe holds wait in the daemon until the adjuster
  // starts to read; the task stays until the adjuster has them all.
  const std::string go = c.workdir() + "/go", done = c.workdir() + "/done";
  // The go file is made after the answer to recv, so all reports are in before the adjuster reads.
  // Waiting for the done file keeps the job alive until the queue has drained.
  auto r = job.run("node1\n",
                   {TASK, step("childpids 3000"), step("send 103 -1"), step("recv"),
                    step("touch " + go), step("waitfile " + done), step("out finished"), "-procs",
                    "1"},
                   {"MP_PRIORITY=high", "NIVELOR_STANDIN=late", "NIVELOR_STANDIN_GO=" + go,
                    "NIVELOR_STANDIN_DONE=" + done, "NIVELOR_STANDIN_RECORDS=2999"},
                   "", 120s);
  ASSERT_EQ(r.exit_code, 0) << r << c.serve_log();
  EXPECT_NE(r.out.find("finished"), std::string::npos) << r;
  const std::string log = read_file("/tmp/nivelor.log");
  EXPECT_EQ(lines_with(log, "record ").size(), 2999u);
  EXPECT_TRUE(std::filesystem::exists(done));
}

// Tasks 1 and 3 run on node2, the one usable entry of the file, so the list is "2:1:3": the count,
// then the task numbers. Text after the host name is ignored, as is the commented node3, and an
// unknown host gives a message without failing the job.
TEST(IoTaskList, TaskZeroGetsTheTasksOfTheIoNodes)
{
  CLUSTER_SKIP_UNLESS_AVAILABLE();
  Cluster c;
  real_job::Job job(c);
  c.write_user_file(c.workdir() + "/ionodes", "node2 the file server\n# node3\nnosuch\n");
  auto r = job.run("node1\nnode2\nnode3\nnode2\n",
                   {TASK, step("report"), "-procs", "4", "-labelio", "yes", "-ionodefile",
                    "ionodes"});
  ASSERT_EQ(r.exit_code, 0) << r << c.serve_log();
  // All four tasks report their environment, so a single match proves that the other three were
  // not given the list.
  EXPECT_EQ(count_of(r.out, "env MP_IOTASKLIST="), 1u) << r;
  EXPECT_NE(r.out.find("   0:env MP_IOTASKLIST=2:1:3\n"), std::string::npos) << r;
  EXPECT_EQ(count_of(r.err, "0031-511  The host nosuch of the I/O node file is unknown"), 1u) << r;
}

} // namespace
