// The real vaskd against a scripted launcher on a TCP loopback connection:
// jobs it refuses (with the text the launcher prints), jobs it accepts, its
// log, the cluster-security exchange, the identity switch and
// re-execution under the checkpoint product, and the clean-up of its exit.
// Every case runs in its own private node (daemon_harness.h).
#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/mount.h>

#include <gtest/gtest.h>

#include <optional>

#include "daemon_harness.h"
#include "job_text.h"
#include "node_setup.h"

using namespace vaskd_test;

namespace {

// The launcher's side of the cluster-security exchange.
struct Exchange {
  // Type of the message that carries the mechanism list. One security case sets 90 here, so the
  // daemon gets a token type where it expects the list.
  int first_type = 91;
  std::string mechanisms = "unix";
  std::optional<std::string> first_token{}; // default "INIT zvvaskd <host>"
};

// What a whole daemon run left behind. The frames stand in order of arrival with the
// acknowledgement among them, so tests can look at frames[0] or search by type.
struct JobRun {
  std::vector<Frame> frames;
  int status = -1;
  double exit_seconds = 0; // from the last message sent to the exit
  pid_t pid = -1;
};

// Sends the job, plays the launcher's part of the exchange when asked,
// and after the acknowledgement sends `after` (by default: exit); reads to
// the end and waits for the daemon's exit.
JobRun run_job(const DaemonStart& start, const std::string& text, const Exchange* ex = nullptr,
               std::vector<std::pair<int, std::string>> after = {{18, ""}})
{
  JobRun run;
  Daemon d(start);
  // Kept because the daemon's first log is named after its process id, and tests check what became
  // of that file after the daemon is gone.
  run.pid = d.pid();
  d.send_job(text);
  // Covers runs without an acknowledgement. The clock then starts right after the job description,
  // and exit_seconds includes whatever part of the exchange took place.
  auto sent = Clock::now();
  if (ex != nullptr) {
    std::string list = ex->mechanisms;
    d.send(ex->first_type, std::string(list.c_str(), list.size() + 1));
  }
  Frame f;
  bool acked = false;
  // Ends at the acknowledgement or when nothing more can be read, which is how a refused job ends.
  // Each frame is stored before it is answered, so a refusal text is kept too.
  while (!acked && d.read(f)) {
    run.frames.push_back(f);
    if (f.type == 3)
      acked = true;
    else if (ex != nullptr && f.type == 91)
      d.send(90, ex->first_token.value_or("INIT zvvaskd " + host_name()));
    else if (ex != nullptr && f.type == 90) {
      // The reply repeats the first number of the daemon's token: "CONT 1 2" is answered with
      // "REPLY 1". The second number is read but not used, and a text that does not match leaves k
      // at 0.
      int k = 0, n = 0;
      sscanf(f.payload.c_str(), "CONT %d %d", &k, &n);
      d.send(90, "REPLY " + std::to_string(k));
    }
  }
  // A refused job gets no further messages. The daemon must then end by itself, or the reading and
  // waiting below would not finish.
  if (acked) {
    for (auto& [type, payload] : after)
      d.send(type, payload);
    // Restarts the clock, so that after an acknowledgement the time measures the exit alone and
    // not the job's validation.
    sent = Clock::now();
  }
  // Collects what arrives after the acknowledgement, such as late error messages, up to the end of
  // the connection and before the exit status is fetched.
  for (Frame& g : d.read_all())
    run.frames.push_back(g);
  run.status = d.wait_exit();
  run.exit_seconds = std::chrono::duration<double>(Clock::now() - sent).count();
  return run;
}

// Name of the log once the job is known, by job and task number. The defaults give
// /tmp/mplog.77.0, the name some rows below spell out literally.
std::string job_log(int jobid = 77, int task = 0)
{
  return "/tmp/mplog." + std::to_string(jobid) + "." + std::to_string(task);
}

// ---- Refused jobs

struct Refused {
  std::string name;
  Node node;
  // Starts the daemon under the test user's id instead of root's.
  bool as_user;
  JobLines lines;
  std::string printed; // what the launcher prints, exactly
};

// Builds one message in its printed form, with two blanks after the id and a newline at the end.
// Tests compare the whole output, so an extra message or a changed blank fails the row.
std::string refusal(const std::string& id, const std::string& text)
{
  return "ERROR: " + id + "  " + text + "\n";
}

// Structural faults, such as a missing line or a task count that does not fit, share one message
// id and differ in the reason at the end. Bad values of single keywords have ids of their own.
std::string bad_description(const std::string& why)
{
  return refusal("0031-619", "The job description from the home node cannot be used: " + why);
}

TEST(RefusedJobs, EachWithItsMessageAsTheLauncherPrintsIt)
{
  SKIP_UNLESS_ROOT_AND_TEST_USER();
  const std::string host = host_name();
  const JobIdentity user = user_identity();
  // Number and name are changed one at a time: uid0 keeps the ordinary user name and root_by_name
  // keeps the ordinary number. Each check therefore has to refuse by itself.
  JobIdentity uid0 = user;
  uid0.uid = 0;
  JobIdentity root_by_name = user;
  root_by_name.user = "root";
  JobIdentity elsewhere = user;
  elsewhere.home = "elsewhere.example";
  const Node compat;
  Node no_file;
  no_file.security.reset();
  Node bad_file;
  bad_file.security = "KERBEROS\n";
  Node no_rhosts;
  no_rhosts.rhosts = false;
  // The setting stands behind a comment line, so the comment has to be skipped. Rows below pair
  // this file with a job that says MP_USE_QB=no and with one that has no environment block; both
  // must still be refused.
  Node reserved;
  reserved.limits = "# reserved for the scheduler\nMP_USE_QB yes\n";
  // Gives an ordinary job one changed keyword. A value may hold a newline to reach the following
  // text: "1\n-4 A=12" makes an ENVC count of 1 followed by an entry whose length is -4.
  auto bad = [&](const char* keyword, const char* value) {
    return with(job_lines(), keyword, value);
  };

  // Some values sit at a boundary. NPROCS 16385 is one above the limit, and 4294967298 is 2^32 +
  // 2, which would become an acceptable 2 if it were cut to 32 bits before the range check. TASKS
  // "3:0:1" announces three ids and holds two.
  std::vector<Refused> rows = {
      {"user id 0 by number", compat, false, job_lines({}, uid0),
       refusal("0031-215", "Jobs of user id 0 (root) are not run.")},
      {"user id 0 by name", compat, false, job_lines({}, root_by_name),
       refusal("0031-215", "Jobs of user id 0 (root) are not run.")},
      {"user id 0 to a daemon that is not root", Node{std::nullopt}, true, job_lines({}, uid0),
       refusal("0031-215", "Jobs of user id 0 (root) are not run.")},
      {"no /etc/rinq.security", no_file, false, job_lines(),
       refusal("0031-452", "The authentication-method file /etc/rinq.security cannot be opened on " +
                               host + ".")},
      {"a bad /etc/rinq.security", bad_file, false, job_lines(),
       refusal("0031-439", "The authentication-method file /etc/rinq.security on " + host +
                               " must hold exactly one line ZVSEC or COMPAT besides comments and "
                               "empty lines.")},
      {"no remote user equivalence", no_rhosts, false, job_lines(),
       refusal("0031-212", "Remote user equivalence refused on " + host + ": user " + user.user +
                               " of host localhost is not accepted here.")},
      {"a HOMENAME that is not the connecting host", compat, false, job_lines({}, elsewhere),
       refusal("0031-212", "Remote user equivalence refused on " + host + ": user " + user.user +
                               " of host elsewhere.example is not accepted here.")},
      {"a node reserved for the scheduler", compat, false, job_lines({"MP_USE_QB=yes"}),
       refusal("0031-218", "This node is reserved for jobs of the Bexla scheduler; the daemon on " +
                               host + " refuses this job.")},
      {"a node the limits file reserves for the scheduler", reserved, false,
       job_lines({"MP_USE_QB=no"}),
       refusal("0031-218", "This node is reserved for jobs of the Bexla scheduler; the daemon on " +
                               host + " refuses this job.")},
      {"the same without an environment block", reserved, false, without(job_lines(), "ENVC"),
       refusal("0031-218", "This node is reserved for jobs of the Bexla scheduler; the daemon on " +
                               host + " refuses this job.")},
      {"a bad USERID", compat, false, bad("USERID", "abc"),
       refusal("0031-235", "The job description holds a bad USERID value.")},
      {"a bad GROUPID", compat, false, bad("GROUPID", "xyz"),
       refusal("0031-237", "The job description holds a bad GROUPID value.")},
      {"a bad PRIORITY", compat, false, bad("PRIORITY", "x"),
       refusal("0031-700", "The job description holds a bad PRIORITY value.")},
      {"a bad ENVC count", compat, false, bad("ENVC", "many"),
       refusal("0031-701", "The job description holds a bad ENVC count.")},
      {"an ENVC count beyond the text", compat, false, bad("ENVC", "999999\n5 A=12"),
       refusal("0031-701", "The job description holds a bad ENVC count.")},
      {"a bad entry length", compat, false, bad("ENVC", "1\n-4 A=12"),
       refusal("0031-243", "The job description holds a bad environment entry length.")},
      {"a bad VASKDLOG", compat, false, bad("VASKDLOG", "on"),
       refusal("0031-702", "The job description holds a bad VASKDLOG value.")},
      {"NPROCS above 16384", compat, false, bad("NPROCS", "16385"),
       refusal("0031-703", "The job description holds a bad NPROCS value (0 to 16384 tasks).")},
      {"NPROCS beyond 32 bits", compat, false, bad("NPROCS", "4294967298"),
       refusal("0031-703", "The job description holds a bad NPROCS value (0 to 16384 tasks).")},
      {"a bad NEWJOB", compat, false, bad("NEWJOB", "yes"),
       refusal("0031-704", "The job description holds a bad NEWJOB value.")},
      {"a negative JOBID", compat, false, bad("JOBID", "-3"),
       refusal("0031-708", "The job description holds a bad JOBID value.")},
      {"a TASK_ENV count of 0", compat, false, bad("TASK_ENV", "0:0 1:1 A=1 "),
       refusal("0031-769", "The job description holds a TASK_ENV group with a bad item count.")},
      {"more tasks than NPROCS", compat, false, bad("NPROCS", "1"),
       bad_description("the TASKS line names more tasks than NPROCS")},
      {"a TASKS line shorter than its count", compat, false, bad("TASKS", "3:0:1"),
       bad_description("the TASKS line holds fewer task ids than its count")},
  };
  // Adds one row for each required keyword, with that line taken out of an otherwise ordinary job.
  for (const char* keyword :
       {"HOMENAME", "USERID", "USERNAME", "GROUPID", "GROUPNAME", "PWD", "NPROCS", "JOBID"}) {
    JobLines lines = without(job_lines(), keyword);
    // These two rows lose USERNAME and GROUPID as well, yet the expected text names just the row's
    // own keyword. The daemon must stop at the first missing line and look for HOMENAME and USERID
    // before the other two.
    if (std::string(keyword) == "HOMENAME" || std::string(keyword) == "USERID")
      lines = without(without(lines, "USERNAME"), "GROUPID");
    rows.push_back({std::string("no ") + keyword + " line", compat, false, lines,
                    bad_description(std::string("it has no ") + keyword + " line")});
  }
  // TASK_ENV is taken out along with TASKS, and the message must be about TASKS. The next row
  // removes TASK_ENV alone and expects a different reason.
  rows.push_back({"no TASKS line", compat, false, without(without(job_lines(), "TASKS"), "TASK_ENV"),
                  bad_description("it has no TASKS line")});
  rows.push_back({"no TASK_ENV line", compat, false, without(job_lines(), "TASK_ENV"),
                  bad_description("it has no TASK_ENV line behind its TASKS line")});

  in_nodes<Refused>(rows, [](const Refused& row) {
    prepare(row.node);
    JobRun run = run_job({.as_user = row.as_user}, render(row.lines));
    // A refusal has to come instead of the acknowledgement. Since run_job sends its exit message
    // after an acknowledgement only, status 255 here is the daemon's own decision.
    EXPECT_EQ(find_type(run.frames, 3), nullptr) << "acknowledged";
    EXPECT_EQ(printed(run.frames), row.printed);
    EXPECT_EQ(run.status, 255);
  });
}

// ---- Accepted jobs

TEST(AcceptedJob, RootDaemonChecksTheUserAcksAndHandsTheLogOver)
{
  SKIP_UNLESS_ROOT_AND_TEST_USER();
  in_node([] {
    prepare({});
    TestUser u = test_user();
    // The type 13 message carries a command string closed by a NUL. Its three words, "prog a b",
    // are the argc = 3 looked for in the log below.
    JobRun run = run_job({}, render(job_lines()), nullptr,
                         {{13, std::string("prog a b ") + '\0'}, {18, ""}});
    // Fatal on purpose, because the next line takes the first element. Reading the acknowledgement
    // from index 0 also proves that nothing was sent ahead of it.
    ASSERT_FALSE(run.frames.empty());
    const Frame& ack = run.frames[0];
    EXPECT_EQ(ack.type, 3);
    EXPECT_EQ(ack.source, 0);
    EXPECT_EQ(ack.dest, -1);
    EXPECT_EQ(ack.payload, ack_payload(2));
    EXPECT_EQ(printed(run.frames), "");
    EXPECT_EQ(run.status, 255) << "told to exit while waiting for command strings";
    // The daemon may act on the exit message before run_job reads its clock, so the measured time
    // can fall a little short of the full pause.
    EXPECT_GE(run.exit_seconds, 4.5) << "the exit pauses 5 seconds";
    EXPECT_LT(run.exit_seconds, 30);

    struct stat st;
    ASSERT_EQ(stat(job_log().c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, u.uid);
    EXPECT_EQ(st.st_gid, u.gid);
    // The mask drops the file-type bits but keeps the set-id and sticky bits, so the log must have
    // exactly mode 0600.
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    // The log began under the process id and must have been moved to the job's name, not copied.
    EXPECT_FALSE(exists("/tmp/mplog." + std::to_string(run.pid)));
    std::string log = read_file(job_log());
    // Each line may stand anywhere in the log; the order is not checked. The log names exit code 1
    // although the process status checked above is 255.
    for (std::string line :
         {std::string("Kavora vaskd4 version "),
          "The ID of this process is " + std::to_string(run.pid) + "\n",
          std::string("The version of this vaskd for version checking is 4300\n"),
          "The hostname of this node is " + host_name() + "\n",
          std::string("The taskid of this task is 0\n"),
          std::string("Doing ruserok() user validation \n"), std::string("User validation complete\n"),
          std::string("User root check complete\n"), std::string("task information parsed\n"),
          std::string("0: pm_putargs: argc = 3, k = 3\n"),
          std::string("attach data sent for task 1\n"),
          std::string("vaskd_exit reached!, exit code is 1\n")})
      EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
  });
}

TEST(AcceptedJob, DaemonOfTheUserSkipsTheRootCheck)
{
  SKIP_UNLESS_ROOT_AND_TEST_USER();
  in_node([] {
    // Without the method file a root daemon would refuse with 453.
    prepare({.security = std::nullopt, .rhosts = false});
    // Neither the method file nor the user equivalence exists on this node, so an acknowledgement
    // shows that a daemon running as the user asks for neither.
    JobRun run = run_job({.as_user = true}, render(job_lines()));
    ASSERT_NE(find_type(run.frames, 3), nullptr) << printed(run.frames);
    EXPECT_EQ(find_type(run.frames, 3)->payload, ack_payload(2));
    EXPECT_EQ(printed(run.frames), "");
    EXPECT_EQ(run.status, 255);
    struct stat st;
    ASSERT_EQ(stat(job_log().c_str(), &st), 0) << "the daemon of the user logs too";
    EXPECT_EQ(st.st_uid, test_user().uid);
    std::string log = read_file(job_log());
    EXPECT_NE(log.find("task information parsed\n"), std::string::npos) << log;
    // The root daemon's log holds a ruserok line, as the previous test checks. Its absence here
    // shows that the validation was skipped and did not merely succeed.
    EXPECT_EQ(log.find("ruserok"), std::string::npos) << log;
  });
}

TEST(AcceptedJob, ADescriptionWithoutItsNulIsStillBounded)
{
  SKIP_UNLESS_ROOT_AND_TEST_USER();
  in_node([] {
    prepare({});
    Daemon d;
    // Sent as a plain type 2 message, so the payload ends with the last character of the text. The
    // daemon has to take the end from the message length and not from a NUL.
    d.send(2, render(job_lines()));
    Frame f;
    ASSERT_TRUE(d.read(f));
    EXPECT_EQ(f.type, 3) << f.payload;
    // This test does not go through run_job, so it must tell the daemon to exit itself; otherwise
    // the daemon would go on waiting for command strings.
    d.send(18, "");
    d.read_all();
    EXPECT_EQ(d.wait_exit(), 255);
  });
}

// ---- The log

TEST(DaemonLog, IsCreatedFreshEvenWhereASymlinkWasPlanted)
{
  SKIP_UNLESS_ROOT_AND_TEST_USER();
  in_node([] {
    prepare({});
    put_file("/tmp/precious", "keep me\n", 0644);
    DaemonStart s;
    // The link's name needs the daemon's process id, which exists only after the fork, and the
    // link must be there before the daemon opens its log. This hook runs between the two.
    s.before_exec = [](pid_t pid) {
      std::string name = "/tmp/mplog." + std::to_string(pid);
      ASSERT_EQ(symlink("/tmp/precious", name.c_str()), 0);
    };
    JobRun run = run_job(s, render(job_lines()));
    ASSERT_NE(find_type(run.frames, 3), nullptr) << printed(run.frames);
    // Had the daemon opened its log through the link, its lines would have landed in this file.
    EXPECT_EQ(read_file("/tmp/precious"), "keep me\n");
    struct stat st;
    // lstat does not follow links, so a planted link that was merely renamed to the job's log name
    // would fail the regular-file check.
    ASSERT_EQ(lstat(job_log().c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_NE(read_file(job_log()).find("Kavora vaskd4 version"), std::string::npos);
  });
}

// One combination of the VASKDLOG value, the job's environment and the directories on the node,
// with the place where the log must end up.
struct LogCase {
  std::string name;
  std::vector<std::string> env;
  std::string vaskdlog = "1";
  std::function<void()> setup = [] {};
  std::string where;     // where the log is at the end ("" none)
  // Not looked at when where is empty, as the test returns before reading a log.
  std::string log_line;  // a line it must hold
};

TEST(DaemonLog, KeptMovedOrRemovedAfterTheAcknowledgement)
{
  SKIP_UNLESS_ROOT_AND_TEST_USER();
  TestUser u = test_user();
  // mkdir's mode is cut by the umask, so chmod sets it again exactly. A failed chown is reported
  // without stopping the setup.
  auto dir = [](const std::string& path, mode_t mode, uid_t uid, gid_t gid) {
    mkdir(path.c_str(), mode);
    chmod(path.c_str(), mode);
    if (chown(path.c_str(), uid, gid) != 0)
      ADD_FAILURE() << "chown " << path;
  };
  // The group directory belongs to root with mode 0750, so the user's group may read and search it
  // but not create a file there. An unusable directory costs the log, while a move that fails
  // across file systems leaves it in /tmp.
  std::vector<LogCase> rows = {
      {"VASKDLOG 0 removes the log", {}, "0", [] {}, "", ""},
      {"VASKDLOG 2 removes the log", {}, "2", [] {}, "", ""},
      {"kept in /tmp without a log directory", {}, "1", [] {}, job_log(), "task information parsed"},
      {"a log directory that is a plain file removes it",
       {"MP_VASKDLOG_DIR=/tmp/plain"}, "1", [] { put_file("/tmp/plain", "x"); }, "", ""},
      {"a group directory without write permission removes it",
       {"MP_VASKDLOG_DIR=/tmp/grouplogs"}, "1",
       [=] { dir("/tmp/grouplogs", 0750, 0, u.gid); }, "", ""},
      {"moved into a directory of the user",
       {"MP_VASKDLOG_DIR=/tmp/mylogs"}, "1", [=] { dir("/tmp/mylogs", 0700, u.uid, u.gid); },
       "/tmp/mylogs/mplog.77.0", "vaskd_exit reached!"},
      {"kept in /tmp when the directory is on another file system",
       {"MP_VASKDLOG_DIR=/home/otherfs"}, "1",
       [=] {
         dir("/home/otherfs", 0700, u.uid, u.gid);
         // Mode 0777 on the mounted root lets the user write there, so the move fails because a
         // rename cannot cross file systems and not for lack of permission.
         ASSERT_EQ(mount("tmpfs", "/home/otherfs", "tmpfs", 0, "mode=0777"), 0);
       },
       job_log(), "mv of /tmp/mplog.77.0 to /home/otherfs failed, default (/tmp) used\n"},
  };
  in_nodes<LogCase>(rows, [&](const LogCase& row) {
    prepare({});
    row.setup();
    JobRun run = run_job({}, render(with(job_lines(row.env), "VASKDLOG", row.vaskdlog)));
    ASSERT_NE(find_type(run.frames, 3), nullptr) << printed(run.frames);
    EXPECT_EQ(printed(run.frames), "") << "no message";
    EXPECT_EQ(run.status, 255);
    // Checks each place a log could be left, including the first name with the process id, so a
    // row also fails when the log was copied and the old file stayed behind.
    for (std::string other : {job_log(), std::string("/tmp/mplog.") + std::to_string(run.pid),
                              std::string("/tmp/mylogs/mplog.77.0"),
                              std::string("/tmp/grouplogs/mplog.77.0")})
      if (other != row.where) {
        EXPECT_FALSE(exists(other)) << other;
      }
    if (row.where.empty())
      return;
    struct stat st;
    ASSERT_EQ(stat(row.where.c_str(), &st), 0) << row.where;
    EXPECT_EQ(st.st_uid, u.uid);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    // For the moved log the line looked for is the one about the exit, so the file at its new
    // place must hold the log up to the end.
    EXPECT_NE(read_file(row.where).find(row.log_line), std::string::npos) << read_file(row.where);
  });
}

TEST(DaemonStart, AFirstMessageOtherThanTheJobEndsWithoutAnswer)
{
  SKIP_UNLESS_ROOT_AND_TEST_USER();
  in_node([] {
    prepare({});
    Daemon d;
    // A command string arrives where the job description is due. The daemon must close the
    // connection without any frame, not even an error message.
    d.send(13, std::string("prog ") + '\0');
    std::vector<Frame> frames = d.read_all();
    EXPECT_TRUE(frames.empty()) << printed(frames);
    EXPECT_EQ(d.wait_exit(), 255);
    // No job number was ever received, so the log still has its first name.
    std::string log = read_file(d.first_log());
    EXPECT_NE(log.find("vaskd: error reading initial data, SSM_type is 13, rc from SSM read is 0\n"),
              std::string::npos)
        << log;
  });
}

TEST(DaemonStart, AConnectionThatIsNotTcpEndsWithMessage203InTheLog)
{
  SKIP_UNLESS_ROOT_AND_TEST_USER();
  in_node([] {
    // The daemon is given a Unix-domain socket, on which TCP_NODELAY cannot be set. That fails
    // with the "Operation not supported" text expected in the log, and the daemon ends before any
    // job is sent.
    Daemon d({.unix_pair = true});
    std::vector<Frame> frames = d.read_all();
    EXPECT_TRUE(frames.empty()) << printed(frames);
    EXPECT_EQ(d.wait_exit(), 255);
    std::string log = read_file(d.first_log());
    EXPECT_NE(log.find("ERROR: 0031-202  Cannot set SO_LINGER or TCP_NODELAY on the launcher "
                       "connection: Operation not supported\n"),
              std::string::npos)
        << log;
  });
}

// ---- The cluster-security exchange

struct SecurityCase {
  std::string name;
  std::string script;            // ZUVA_STANDIN
  // Decides both sides together: whether the job carries a SECONHOME line and whether run_job
  // plays the launcher's part.
  bool seconhome = true;
  Exchange exchange;
  Node node;
  std::vector<int> answers;      // types the daemon sends before its ack, in order
  // The number the acknowledgement's payload is built from: 92 after an exchange, 2 where none
  // takes place.
  int ack = 92;                  // 0: no acknowledgement
  std::string printed;
};

TEST(SecurityExchange, AnswersTheLauncherAndReportsEachFailure)
{
  SKIP_UNLESS_ROOT_AND_TEST_USER();
  const std::string host = host_name();
  Node zvsec;
  zvsec.security = "ZVSEC\n";
  zvsec.zuva = true;
  Node lacking = zvsec;
  // A library that is present but lacks one entry point, in contrast to the complete one of the
  // other rows.
  lacking.zuva = false;
  lacking.zuva_without_user_valid = true;
  // The service's own description follows the daemon's message as a second one. Rows in which the
  // service gives no description expect the first message alone.
  auto text449 = [](const std::string& t) { return refusal("0031-448", "Cluster security service: " + t); };
  // In the first row the daemon answers the list with 91, sends two 90 tokens that run_job replies
  // to, and closes with 92. Empty answers mean a failure before the daemon's own list went out;
  // {91, 90, 92} without an acknowledgement means one after the context was complete.
  std::vector<SecurityCase> rows = {
      {"two continuation tokens, then done", "rounds=2", true, {}, zvsec, {91, 90, 90, 92}, 92, ""},
      {"no closing token", "final_token=0", true, {}, zvsec, {91, 90}, 92, ""},
      {"without SECONHOME no exchange", "", false, {}, zvsec, {}, 2, ""},
      {"sec_start fails", "sec_start=5", true, {}, zvsec, {}, 0,
       refusal("0031-443", "Cannot start the cluster security service on " + host +
                               " (return code 5).") +
           text449("sec_start failed as scripted (call 1, code 5)")},
      {"login fails with a description", "sec_login_as_service=3", true, {}, zvsec, {}, 0,
       refusal("0031-447", "Cannot log in to the cluster security service as zvvaskd on " + host +
                               " (return code 3).") +
           text449("sec_login_as_service failed as scripted (call 1, code 3)")},
      {"login fails without one", "sec_login_as_service=7", true, {}, zvsec, {}, 0,
       refusal("0031-447", "Cannot log in to the cluster security service as zvvaskd on " + host +
                               " (return code 7).")},
      {"the socket cannot be bound", "sec_setup_socket=4", true, {}, zvsec, {}, 0,
       refusal("0031-444", "Cannot bind the cluster security service to the connection on " + host +
                               " for task 0 (return code 4).")},
      {"the mechanisms do not agree", "", true, {.mechanisms = "krb5"}, zvsec, {}, 0,
       refusal("0031-758", "The security mechanisms of the home node and of " + host +
                               " do not agree (return code 3).")},
      {"no mechanism list first", "", true, {.first_type = 90}, zvsec, {}, 0,
       refusal("0031-748", "The security mechanism list of the home node did not arrive on " + host +
                               ".")},
      {"a context token the library refuses", "", true, {.first_token = "BOGUS"}, zvsec, {91}, 0,
       refusal("0031-449", "The security context of the home node is not accepted on " + host +
                               " (return code 3).") +
           text449("sec_receive_sec_context: unexpected token \"BOGUS\"")},
      {"no identity context", "sec_create_id_context=3", true, {}, zvsec, {91, 90, 92}, 0,
       refusal("0031-450", "Cannot create the identity context on " + host + " (return code 3).") +
           text449("sec_create_id_context failed as scripted (call 1, code 3)")},
      {"the user is not valid", "deny=rinqtest", true, {}, zvsec, {91, 90, 92}, 0,
       refusal("0031-451", "The cluster security service does not accept user rinqtest on " + host +
                               " (return code 3).") +
           text449("sec_user_valid: user rinqtest is not valid on this node")},
      {"a library without an entry point ends at once", "", true, {}, lacking, {}, 0, ""},
  };
  in_nodes<SecurityCase>(rows, [&](const SecurityCase& row) {
    prepare(row.node);
    JobLines lines = job_lines({"ZUVA_STANDIN=" + row.script, "ZUVA_STANDIN_LOG=/tmp/zuva.log"});
    if (row.seconhome)
      lines = with(lines, "SECONHOME", "1");
    JobRun run = run_job({}, render(lines), row.seconhome ? &row.exchange : nullptr);
    std::vector<int> answers;
    const Frame* ack = nullptr;
    // Stops at the acknowledgement, since later frames are not part of the exchange. Type 16
    // frames carry the error texts, which are compared separately through printed.
    for (const Frame& f : run.frames) {
      if (f.type == 3) {
        ack = &f;
        break;
      }
      if (f.type != 16)
        answers.push_back(f.type);
    }
    EXPECT_EQ(answers, row.answers);
    if (row.ack != 0) {
      ASSERT_NE(ack, nullptr) << printed(run.frames);
      EXPECT_EQ(ack->payload, ack_payload(row.ack));
    } else {
      EXPECT_EQ(ack, nullptr);
    }
    EXPECT_EQ(printed(run.frames), row.printed);
    EXPECT_EQ(run.status, 255);
    std::string calls = read_file("/tmp/zuva.log");
    // Looks at the recorded calls only where the exchange succeeded, because a failing row stops
    // part of the way through this sequence.
    if (row.ack == 92) {
      for (const char* call : {"vaskd sec_start flags=0x10 -> 0",
                               "vaskd sec_login_as_service service=zvvaskd -> 0",
                               "vaskd sec_setup_socket fd=1 flags=0x12000010 reserved=0 -> 0",
                               "vaskd sec_reconcile_auth_methods theirs=unix length=4 -> 0",
                               "vaskd sec_user_valid user=rinqtest -> 0"})
        EXPECT_NE(calls.find(call), std::string::npos) << call << "\n" << calls;
    }
    if (row.node.zuva_without_user_valid) {
      // Without an acknowledgement the clock has run since the job was sent, so the entire run
      // must stay below the 5 seconds an ordinary exit pauses.
      EXPECT_LT(run.exit_seconds, 4) << "no exit pause";
    }
  });
}

// ---- Identity switch and re-execution under the checkpoint product

// Where the checkpoint stand-ins keep their records: writable by the user
// the daemon becomes, and not sticky.
void ckpt_dir()
{
  // With a umask of 022 mkdir would create the directory as 0755, and the user could not write
  // there; chmod restores the full mode.
  mkdir("/tmp/ckpt", 0777);
  chmod("/tmp/ckpt", 0777);
}

TEST(Checkpointing, AUserOutsideTheGroupIsRefusedBeforeAnyIdChange)
{
  SKIP_UNLESS_ROOT_AND_TEST_USER();
  in_node([] {
    prepare({});
    JobIdentity id = user_identity();
    id.group = "nogroup";
    JobRun run = run_job({}, render(job_lines({"CHECKPOINT=yes"}, id)));
    // The acknowledgement still comes. Group membership is checked after it, so the refusal
    // reaches the launcher as a later message.
    ASSERT_NE(find_type(run.frames, 3), nullptr);
    EXPECT_EQ(printed(run.frames),
              refusal("0031-258", "User rinqtest is not a member of group nogroup on " + host_name() + "."));
    EXPECT_EQ(run.status, 255);
    std::string log = read_file(job_log());
    // These log checks fix the point of failure: initgroups was already called, but the line that
    // reports the changed ids and working directory must not appear.
    EXPECT_NE(log.find("after initgroups"), std::string::npos) << log;
    EXPECT_NE(log.find("ERROR: 0031-258"), std::string::npos) << log;
    EXPECT_EQ(log.find("userid, groupid and cwd set!"), std::string::npos) << log;
  });
}

TEST(Checkpointing, WithoutSnavInsertThereIsNothingToRunUnder)
{
  SKIP_UNLESS_ROOT_AND_TEST_USER();
  in_node([] {
    prepare({});
    // Without CHECKPOINT=yes a description lacking TASKS is refused, as the rows of the refused
    // jobs show. Here it must be acknowledged, since the task lines come later, to the re-executed
    // daemon.
    JobLines common = without(without(job_lines({"CHECKPOINT=yes"}), "TASKS"), "TASK_ENV");
    JobRun run = run_job({}, render(common));
    ASSERT_NE(find_type(run.frames, 3), nullptr);
    EXPECT_EQ(printed(run.frames), refusal("0031-725", "Cannot execute SNAV_INSERT (errno 2)."));
    EXPECT_EQ(run.status, 255);
    // The failure to execute comes after the identity switch, so the log must already report the
    // switch. The errno 2 in the message is ENOENT.
    EXPECT_NE(read_file(job_log()).find("userid, groupid and cwd set!\n"), std::string::npos);
  });
}

struct ReexecCase {
  std::string name;
  bool as_user;
  std::string argv0;
  std::string last_argument;
};

TEST(Checkpointing, TheReexecutionArgumentsNameTheDaemon)
{
  SKIP_UNLESS_ROOT_AND_TEST_USER();
  // The name the daemon was started with decides how it names itself for the second start: a path
  // is kept, a bare name gets /etc/ in front under root, and a daemon of the user passes it on
  // unchanged.
  std::vector<ReexecCase> rows = {
      {"root daemon started by its path", false, VASKD_BIN, VASKD_BIN},
      {"root daemon started by its bare name", false, "vaskdv4", "/etc/vaskdv4"},
      {"daemon of the user keeps its name", true, "vaskdv4", "vaskdv4"},
  };
  in_nodes<ReexecCase>(rows, [](const ReexecCase& row) {
    prepare({});
    ckpt_dir();
    put_copy("/tmp/ckpt/snav", STANDINS + "snav_standin");
    put_file("/tmp/ckpt/snav.log", "", 0666);
    // Two blanks separate --x and -y here, while the expected command has one. The value must be
    // split into words at runs of blanks, not at each single blank.
    JobLines common = without(without(job_lines({"CHECKPOINT=yes", "SNAV_INSERT=/tmp/ckpt/snav --x  -y",
                                                 "SNAV_STANDIN_LOG=/tmp/ckpt/snav.log"}),
                                      "TASKS"),
                              "TASK_ENV");
    Daemon d({.as_user = row.as_user, .argv0 = row.argv0});
    d.send_job(render(common));
    Frame f;
    ASSERT_TRUE(d.read(f));
    EXPECT_EQ(f.type, 3);
    ASSERT_TRUE(wait_for_file_text("/tmp/ckpt/snav.log", "\n"));
    EXPECT_EQ(read_file("/tmp/ckpt/snav.log"), "/tmp/ckpt/snav --x -y " + row.last_argument + "\n");
    EXPECT_NE(read_file(job_log()).find("Execing /tmp/ckpt/snav --x -y " + row.last_argument + " \n"),
              std::string::npos)
        << read_file(job_log());
  });
}

TEST(Checkpointing, TheReexecutedDaemonTakesTheJobAgainAndServesCheckpoints)
{
  SKIP_UNLESS_ROOT_AND_TEST_USER();
  in_node([] {
    prepare({.plov = true});
    TestUser u = test_user();
    ckpt_dir();
    put_copy("/tmp/ckpt/snav", STANDINS + "snav_standin");
    for (const char* f : {"/tmp/ckpt/snav.log", "/tmp/ckpt/plov.log"})
      put_file(f, "", 0666);
    std::vector<std::string> env = {"CHECKPOINT=yes", "SNAV_INSERT=/tmp/ckpt/snav --x",
                                    "SNAV_STANDIN_LOG=/tmp/ckpt/snav.log", "PLOV_STANDIN_LOG=/tmp/ckpt/plov.log",
                                    "SNAV_PLOV_PORT=4711"};
    // The same job in two forms: the common part without the task lines starts the first daemon,
    // and the full text is for the re-executed one.
    JobLines full = job_lines(env);
    JobLines common = without(without(full, "TASKS"), "TASK_ENV");
    Daemon d;
    d.send_job(render(common));
    Frame f;
    ASSERT_TRUE(d.read(f));
    EXPECT_EQ(f.type, 3);
    // The re-executed daemon reads the full description on the same connection.
    d.send_job(render(full));
    // A second acknowledgement on the same connection proves that the socket survived the
    // re-execution and that the new daemon read the job again.
    ASSERT_TRUE(d.read(f));
    EXPECT_EQ(f.type, 3);
    EXPECT_EQ(f.payload, ack_payload(2));
    d.send(13, std::string("/bin/sleep 60") + '\0');
    // SIGVTALRM ends a process that has no handler for it, so the signal must wait until the
    // daemon has recorded its initialisation.
    ASSERT_TRUE(wait_for_file_text("/tmp/ckpt/plov.log", "plov_init"));
    // An exec keeps the process id, so the id from the first start still reaches the daemon.
    kill(d.pid(), SIGVTALRM);
    // Waits until the checkpoint has been served; an exit message sent earlier could end the
    // daemon before it handles the signal.
    ASSERT_TRUE(wait_for_file_text("/tmp/ckpt/plov.log", "plov_ready_for_checkpoint"));
    d.send(18, "");
    std::vector<Frame> rest = d.read_all();
    EXPECT_EQ(printed(rest), "");
    EXPECT_EQ(d.wait_exit(), 255);

    // Compared as a whole, so initialisation and checkpoint must each be recorded exactly once.
    // Signal 26 is SIGVTALRM.
    EXPECT_EQ(read_file("/tmp/ckpt/plov.log"),
              "plov_init port=0 signal=26 SNAV_PLOV_PORT=4711\n"
              "plov_ready_for_checkpoint flags=0 reserved=0 handler=0\n");
    std::string log = read_file(job_log());
    size_t exec = log.find(std::string("Execing /tmp/ckpt/snav --x ") + VASKD_BIN + " \n");
    size_t again = log.find("SNAV re-exec detected\n");
    EXPECT_NE(exec, std::string::npos) << log;
    EXPECT_NE(again, std::string::npos) << log;
    EXPECT_LT(exec, again);
    // find returns npos, the largest value, for a missing line, so this comparison fails as well
    // when the switch was never logged.
    EXPECT_LT(log.find("userid, groupid and cwd set!\n"), exec) << "the switch comes first";
    // The search starts at the re-execution line, so these lines must come from the second daemon.
    // Both daemons therefore write to the same log.
    for (const char* line :
         {"Registering hander for SIGVTALRM\n", "plov_init returned 7\n",
          "SNAV checkpoint detected in VASKD\n", "SNAV restart handler invoked in VASKD\n"})
      EXPECT_NE(log.find(line, again), std::string::npos) << line << "\n" << log;
    struct stat st;
    ASSERT_EQ(stat(job_log().c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, u.uid);
  });
}

// ---- Shared memory at the exit

struct ShmCase {
  std::string name;
  std::vector<std::string> env;
  // Whether each of the two segments must still exist after the daemon's exit.
  bool collective_kept, job_kept;
  bool by_root = false; // the segments belong to root, not to the job's user
};

TEST(DaemonExit, RemovesTheJobsSharedMemoryOfTheJobsUserOnly)
{
  SKIP_UNLESS_ROOT_AND_TEST_USER();
  // Both keys come from job number 3, which the job below is given. The collective key has the
  // number in its upper 16 bits: 3 << 16 | 0xFDBC is 0x3FDBC. The other key is the number itself.
  const key_t collective = static_cast<key_t>(3u << 16 | 0xFDBC);
  const key_t job_key = 3;
  std::vector<ShmCase> rows = {
      {"MP_SHARED_MEMORY yes removes both", {"MP_SHARED_MEMORY=yes"}, false, false},
      {"MP_SHARED_MEMORY no keeps both", {"MP_SHARED_MEMORY=no"}, true, true},
      {"KLEP_USE_SHM YES removes the job's key only", {"KLEP_USE_SHM=YES"}, true, false},
      {"MP_SHARED_MEMORY other than yes removes the collective one", {"MP_SHARED_MEMORY=maybe"}, false, true},
      {"segments of another user are kept", {"MP_SHARED_MEMORY=yes"}, true, true, true},
  };
  in_nodes<ShmCase>(rows, [&](const ShmCase& row) {
    prepare({});
    TestUser u = test_user();
    // The segments are made in a child process so that they can belong to the user while the test
    // itself stays root. System V segments outlive the process that created them.
    pid_t maker = fork();
    if (maker == 0) {
      // The group is changed first, since the process may no longer change it once it has given up
      // root. _exit leaves without running the test program's own exit handlers.
      if (!row.by_root && (setgid(u.gid) != 0 || setuid(u.uid) != 0))
        _exit(1);
      for (key_t k : {collective, job_key})
        if (shmget(k, 4096, IPC_CREAT | 0600) < 0)
          _exit(1);
      _exit(0);
    }
    int st = 0;
    // The child must have finished before the daemon starts, or the daemon could look for segments
    // that do not exist yet. Status 0 means a normal exit with code 0.
    waitpid(maker, &st, 0);
    ASSERT_EQ(st, 0) << "creating the segments";
    JobRun run = run_job({}, render(with(job_lines(row.env), "JOBID", "3")));
    ASSERT_NE(find_type(run.frames, 3), nullptr) << printed(run.frames);
    // Size 0 without IPC_CREAT only looks the key up, so the check cannot create the segment it
    // asks about; a negative result means it was removed.
    EXPECT_EQ(shmget(collective, 0, 0) >= 0, row.collective_kept);
    EXPECT_EQ(shmget(job_key, 0, 0) >= 0, row.job_kept);
  });
}

} // namespace
