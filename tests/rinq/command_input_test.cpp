// Command input: the command strings each task receives for the program
// named on the command line, for SPMD and MPMD lines from standard input or
// a command file, quit and the end of the input, the size rule; and the job
// keys. The daemons are socket pairs whose far ends the test reads.
#include <fcntl.h>
#include <poll.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>

#include <string>
#include <vector>

#include "pm_b2b.h"
#include "pm_command.h"
#include "pm_common_args.h"
#include "pm_contact.h"
#include "pm_manager.h"
#include "pm_rinq.h"
#include "support/catalog_fixture.h"
#include "support/child.h"
#include "support/signal_timer.h"

namespace {

// One launcher run. The defaults give a single SPMD task on one daemon that takes its commands
// from standard input. daemon_of needs an entry for each task, and the daemon numbers must run
// from 0 without gaps.
struct Job {
  int tasks = 1;
  std::vector<int> daemon_of = {0}; // per task
  bool spmd = true;
  const char* program = nullptr;    // named on the command line
  std::vector<std::string> args;    // argument words after the launcher's name
  const char* cmdfile = nullptr;
  int calls = 1;                    // pm_command calls in a row
  bool closed_daemon = false;       // daemon 0's far end is closed first
  bool terminate = false;           // pm_terminate is already set
  int stdinmode = -1;
};

// One message a daemon received.
std::string describe(int daemon, int type, int dst, const char* p, int len)
{
  std::string payload = p != nullptr ? std::string(p, static_cast<size_t>(len)) : "";
  std::string shown;
  // A NUL is shown as a backslash and 0, so the expected texts can check that the terminator was
  // sent as part of the message.
  for (char c : payload)
    shown += c == '\0' ? std::string("\\0") : std::string(1, c);
  return "d" + std::to_string(daemon) + " type " + std::to_string(type) + " to " +
         std::to_string(dst) + " '" + shown + "'\n";
}

// Runs pm_command in a child: prints "rc=..." per call with the task states,
// then every message each daemon received, then what is left on standard
// input.
ChildResult run_job(const Job& j, const std::string& input)
{
  return run_in_child(
      [&] {
        // Messages come from the catalog in the build directory under the C locale, so their
        // wording does not depend on the machine's settings.
        setenv("NLSPATH", CATALOG_DIR "/%N", 1);
        setenv("LANG", "C", 1);
        // Writing to a daemon whose far end is closed must come back as an error. With the default
        // action the signal would kill the child first.
        signal(SIGPIPE, SIG_IGN);
        rinq_cat = initMessage_noX("kavrinq.cat", 1, rinq_msgtbl);
        mp_procs = j.tasks;
        // 1 selects SPMD, one command for all tasks, and 0 selects MPMD, one line for each task.
        mp_pgmmodel = j.spmd ? 1 : 0;
        mp_stdinmode = j.stdinmode;
        nodes = static_cast<TaskHost*>(calloc(static_cast<size_t>(j.tasks), sizeof(TaskHost)));
        sockfd = static_cast<int32_t*>(calloc(static_cast<size_t>(j.tasks), sizeof(int32_t)));
        state = static_cast<int32_t*>(calloc(static_cast<size_t>(j.tasks), sizeof(int32_t)));
        state_mask = static_cast<int32_t*>(calloc(static_cast<size_t>(j.tasks), sizeof(int32_t)));
        // Indexed by daemon below although sized by tasks, so a job may not have more daemons than
        // tasks.
        active = static_cast<int32_t*>(calloc(static_cast<size_t>(j.tasks), sizeof(int32_t)));
        // The highest daemon number plus one: {0, 1, 0} gives 2.
        int ndaemons = 0;
        for (int d : j.daemon_of)
          ndaemons = std::max(ndaemons, d + 1);
        master_info = static_cast<MasterInfo*>(calloc(static_cast<size_t>(ndaemons), sizeof(MasterInfo)));
        num_masters = ndaemons;
        std::vector<int> peers(static_cast<size_t>(ndaemons));
        for (int d = 0; d < ndaemons; ++d) {
          int sv[2];
          // pm_command writes to sv[0] and the test reads sv[1] only after the last call. The
          // messages wait in the socket's buffer meanwhile, so what a job sends has to fit there.
          socketpair(AF_UNIX, SOCK_STREAM, 0, sv);
          master_info[d].sockfd = sv[0];
          master_info[d].first_task = -1;
          peers[static_cast<size_t>(d)] = sv[1];
          active[d] = 1;
        }
        for (int t = 0; t < j.tasks; ++t) {
          const int d = j.daemon_of[static_cast<size_t>(t)];
          sockfd[t] = master_info[d].sockfd;
          snprintf(nodes[t].host, sizeof nodes[t].host, "node%d", d + 1);
          // The tasks are visited in rising order, so the first one found on a daemon is its
          // lowest. A broadcast is addressed to that task.
          if (master_info[d].first_task < 0)
            master_info[d].first_task = t;
        }
        if (j.closed_daemon)
          close(peers[0]);
        mp_program_name_supplied = j.program != nullptr;
        if (j.program != nullptr)
          mp_program_name_full = j.program;
        std::vector<char*> argv;
        // The count passed on leaves out the closing null: with the words x and y the vector has
        // four entries and the count is 3.
        argv.push_back(const_cast<char*>("rinq"));
        for (auto& a : j.args)
          argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        pm_terminate = j.terminate ? 1 : 0;
        // Calls in one process share the reading position and the memory of earlier steps, which
        // the rows with two or three calls examine. A state of 0/1 marks a task whose command was
        // sent, and -1/0 one without a command.
        for (int call = 0; call < j.calls; ++call) {
          int rc = pm_command(const_cast<char*>(j.cmdfile), static_cast<int>(argv.size()) - 1,
                              argv.data());
          printf("rc=%d states", rc);
          for (int t = 0; t < j.tasks; ++t)
            printf(" %d/%d", state[t], state_mask[t]);
          printf("\n");
        }
        for (int d = 0; d < ndaemons; ++d) {
          if (j.closed_daemon && d == 0)
            continue;
          // Closing the launcher's end lets the loop read what is queued and then meet the end of
          // the stream. Without it the last read would block.
          close(master_info[d].sockfd);
          for (;;) {
            char* p = nullptr;
            int len = 0, type = 0, src = 0, dst = 0;
            if (pm_SSM_read(peers[static_cast<size_t>(d)], &p, &len, &type, &src, &dst) != 0)
              break;
            fputs(describe(d, type, dst, p, len).c_str(), stdout);
            // The payload is allocated by pm_SSM_read and belongs to the caller.
            free(p);
          }
        }
        char rest[256];
        // Reads the descriptor itself, so input that pm_command had taken ahead into a buffer
        // would be missing here.
        ssize_t n = read(0, rest, sizeof rest);
        printf("stdin left '%s'\n", n > 0 ? std::string(rest, static_cast<size_t>(n)).c_str() : "");
      },
      20000, input);
}

// Daemon 0 has tasks 0 and 2 but gets one message, addressed to task 0. The name and each argument
// word are followed by a blank, hence the one before the NUL. Standard input is not consulted, so
// the notice about it does not appear.
TEST(CommandInput, ProgramNamedOnTheCommandLineGoesToEveryDaemonsFirstTask)
{
  Job j;
  j.tasks = 3;
  j.daemon_of = {0, 1, 0};
  j.program = "a.out";
  auto r = run_job(j, "");
  EXPECT_EQ(r.out, "rc=0 states 0/1 0/1 0/1\n"
                   "d0 type 13 to 0 'a.out \\0'\n"
                   "d1 type 13 to 1 'a.out \\0'\n"
                   "stdin left ''\n");
  j.args = {"x", "y"};
  r = run_job(j, "");
  EXPECT_EQ(r.out, "rc=0 states 0/1 0/1 0/1\n"
                   "d0 type 13 to 0 'a.out x y \\0'\n"
                   "d1 type 13 to 1 'a.out x y \\0'\n"
                   "stdin left ''\n");
  EXPECT_EQ(r.err, "");
}

// pm_command returns 0 when a command was sent, 1 at a normal end and 2 when the input ends too
// early. The same end of input is thus 2 before any step and 1 after one. With the argument word
// a, the line "prog -x 3" becomes "prog a -x 3". Of two tabs after the word the first is dropped
// and the second is kept as part of the rest.
TEST(CommandInput, SpmdLines)
{
  struct Row {
    const char* name;
    std::string input;
    std::vector<std::string> args;
    int calls;
    std::string out;
  } rows[] = {
      {"empty and blank lines, then quit: nothing sent", "\n  \nquit\n", {}, 1,
       "rc=1 states -1/0 -1/0\nstdin left ''\n"},
      {"a lone word gets one blank", "prog\n", {}, 1,
       "rc=0 states 0/1 0/1\nd0 type 13 to 0 'prog \\0'\nd1 type 13 to 1 'prog \\0'\nstdin left ''\n"},
      {"the argument words go between the word and the rest", "prog -x 3\n", {"a"}, 1,
       "rc=0 states 0/1 0/1\nd0 type 13 to 0 'prog a -x 3\\0'\nd1 type 13 to 1 'prog a -x 3\\0'\n"
       "stdin left ''\n"},
      {"only the character that ended the word is dropped", "\t prog\t\t-x\n", {}, 1,
       "rc=0 states 0/1 0/1\nd0 type 13 to 0 'prog \t-x\\0'\nd1 type 13 to 1 'prog \t-x\\0'\n"
       "stdin left ''\n"},
      {"end of input before a command: too early", "", {}, 1,
       "rc=2 states -1/0 -1/0\nstdin left ''\n"},
      {"end of input after a step: a normal end", "one\n\n", {}, 2,
       "rc=0 states 0/1 0/1\nrc=1 states -1/0 -1/0\n"
       "d0 type 13 to 0 'one \\0'\nd1 type 13 to 1 'one \\0'\nstdin left ''\n"},
      {"the lines after the command stay for the tasks", "prog\nfor the tasks\n", {}, 1,
       "rc=0 states 0/1 0/1\nd0 type 13 to 0 'prog \\0'\nd1 type 13 to 1 'prog \\0'\n"
       "stdin left 'for the tasks\n'\n"},
  };
  for (auto& row : rows) {
    SCOPED_TRACE(row.name);
    Job j;
    j.tasks = 2;
    j.daemon_of = {0, 1};
    j.args = row.args;
    // The second call of a two-step row finds only the blank line left, and ends normally because
    // a step has already run.
    j.calls = row.calls;
    auto r = run_job(j, row.input);
    EXPECT_EQ(r.out, row.out);
    // Standard input is a pipe here, not a terminal.
    EXPECT_EQ(r.err, "ATTENTION: 0031-148  Standard input is not a terminal; the command strings "
                     "of the tasks are read from it.\n");
  }
}

TEST(CommandInput, CommandFileKeepsItsPlaceAndItsLastCharacter)
{
  TempDir dir;
  const std::string file = dir / "cmds";
  // The last line has no newline, so a reader that cut the final character blindly would lose the
  // 3.
  write_file(file, "one\nprog -x 3");
  Job j;
  j.cmdfile = file.c_str();
  // Each call takes one line: the first two send a command and the third meets the end of the file
  // and returns 1.
  j.calls = 3;
  auto r = run_job(j, "stdin is not read");
  EXPECT_EQ(r.out, "rc=0 states 0/1\nrc=0 states 0/1\nrc=1 states -1/0\n"
                   "d0 type 13 to 0 'one \\0'\nd0 type 13 to 0 'prog -x 3\\0'\n"
                   "stdin left 'stdin is not read'\n");
  EXPECT_EQ(r.err, "");

  // run_job starts a new child, so the file opened in the first run cannot be picked up here.
  j.cmdfile = "/nonexistent/cmds";
  j.calls = 1;
  r = run_job(j, "");
  EXPECT_EQ(r.out, "rc=-1 states -1/0\nstdin left ''\n");
  EXPECT_EQ(r.err, "ERROR: 0031-611  Cannot open the command file /nonexistent/cmds.\n");
}

// Each command is prefixed with TASKID and its task's number. A blank line is an error here,
// though SPMD skips it, because it would leave one task without a command. The input may end only
// between sets: after some lines of a set the result is 2. The first 1023 characters of a line go
// to one task and the remaining "bb" to the next. Messages are listed by daemon, so task 2 comes
// before task 1.
TEST(CommandInput, MpmdLinesOnePerTask)
{
  struct Row {
    const char* name;
    std::string input;
    int calls;
    std::string out;
    std::string err{}; // in the launcher's standard error
  } rows[] = {
      {"a wordless line ends the input as a failure; what was sent stays sent",
       "a\n\nb x\n", 1,
       "rc=-1 states 0/1 -1/0 -1/0 -1/0\n"
       "d0 type 13 to 0 'TASKID 0 a \\0'\nstdin left 'b x\n'\n",
       "ERROR: 0031-619  task 1 has no command: an empty line in MPMD input\n"},
      {"quit keeps what was sent", "a\nquit\nc\n", 1,
       "rc=1 states 0/1 -1/0 -1/0 -1/0\nd0 type 13 to 0 'TASKID 0 a \\0'\nstdin left 'c\n'\n"},
      {"a whole set, then the end of input where the next set would begin",
       "a\nb\nc\nd\n", 2,
       "rc=0 states 0/1 0/1 0/1 0/1\nrc=1 states -1/0 -1/0 -1/0 -1/0\n"
       "d0 type 13 to 0 'TASKID 0 a \\0'\nd0 type 13 to 2 'TASKID 2 c \\0'\n"
       "d1 type 13 to 1 'TASKID 1 b \\0'\nd1 type 13 to 3 'TASKID 3 d \\0'\nstdin left ''\n"},
      {"the rest of a line longer than 1023 characters is the next task's line",
       std::string(1023, 'a') + "bb\n", 1,
       "rc=2 states 0/1 0/1 -1/0 -1/0\n"
       "d0 type 13 to 0 'TASKID 0 " + std::string(1023, 'a') + " \\0'\n"
       "d1 type 13 to 1 'TASKID 1 bb \\0'\nstdin left ''\n"},
  };
  for (auto& row : rows) {
    SCOPED_TRACE(row.name);
    Job j;
    j.tasks = 4;
    j.daemon_of = {0, 1, 0, 1};
    j.spmd = false;
    j.calls = row.calls;
    auto r = run_job(j, row.input);
    EXPECT_EQ(r.out, row.out);
    // Standard error is checked only for rows that name a text, and other messages may surround
    // it.
    if (!row.err.empty()) {
      EXPECT_NE(r.err.find(row.err), std::string::npos) << r.err;
    }
  }
}

TEST(CommandInput, SizeRuleCountsTheStorage)
{
  // "p", a blank and an argument text of n characters need n + 3 bytes; the
  // storage grows to exactly that, and 24576 is the most allowed.
  struct Row {
    // A word of 24572 characters and its blank make n = 24573, and n + 3 = 24576 is just allowed.
    // One character more needs 24577, the number the error reports.
    size_t word; // one argument word of this length (and its blank)
    bool sent;
  } rows[] = {{24572, true}, {24573, false}};
  for (auto& row : rows) {
    SCOPED_TRACE(row.word);
    Job j;
    j.args = {std::string(row.word, 'x')};
    auto r = run_job(j, "p\n");
    if (row.sent) {
      // Only the beginning is compared, as the output carries the whole command of more than 24000
      // characters. The 16 characters are the status line with its newline.
      EXPECT_EQ(r.out.substr(0, 16), "rc=0 states 0/1\n");
      EXPECT_NE(r.out.find("d0 type 13 to 0 'p xxx"), std::string::npos);
    } else {
      EXPECT_EQ(r.out, "rc=-1 states -1/0\nstdin left ''\n");
      EXPECT_NE(r.err.find("ERROR: 0031-641  A command string needs 24577 bytes of storage"),
                std::string::npos)
          << r.err;
    }
  }
}

TEST(CommandInput, FailuresAndTermination)
{
  auto job = [](bool spmd, bool closed, bool terminate, int stdinmode) {
    Job j;
    j.spmd = spmd;
    j.closed_daemon = closed;
    j.terminate = terminate;
    j.stdinmode = stdinmode;
    return j;
  };
  struct Row {
    const char* name;
    Job job;
    std::string input;
    // Compared together with the blank that follows it, so "rc=1" could not match a longer number.
    std::string rc;
    const char* err; // expected in stderr, or null for none
  } rows[] = {
      {"a broken daemon in a broadcast", job(true, true, false, -1), "prog\n", "rc=-1",
       "ERROR: 0031-610  Sending the command string to the node daemons failed."},
      {"a broken daemon in MPMD", job(false, true, false, -1), "prog\n", "rc=-1",
       "ERROR: 0031-613  Sending the command string to task 0 failed."},
      {"a terminating signal ends the input after the read", job(true, false, true, -1), "prog\n",
       "rc=1", nullptr},
      {"no notice when standard input is not for the tasks", job(true, false, false, -9), "prog\n",
       "rc=0", ""},
  };
  for (auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto r = run_job(row.job, row.input);
    EXPECT_EQ(r.out.substr(0, row.rc.size() + 1), row.rc + " ") << r.out;
    // An empty text demands that standard error be silent, a null leaves it unchecked, and other
    // text must occur somewhere in it.
    if (row.err != nullptr && row.err[0] == '\0') {
      EXPECT_EQ(r.err, "");
    } else if (row.err != nullptr) {
      EXPECT_NE(r.err.find(row.err), std::string::npos) << r.err;
    }
  }
}

// Does no more than set a flag, since little else may be done inside a signal handler.
void note_terminate(int) { pm_terminate = 1; }

TEST(CommandInput, TerminatingSignalEndsTheWaitForALine)
{
  for (bool spmd : {true, false}) {
    SCOPED_TRACE(spmd ? "SPMD" : "MPMD");
    auto r = run_in_child(
        [&] {
          // Standard input stays open and empty, as a terminal nobody types at.
          int in[2];
          // The write end stays open in this process, so the read end never reports an end of
          // input and only the signal can end the wait.
          if (pipe(in) != 0)
            exit(3);
          dup2(in[0], 0);
          setenv("NLSPATH", CATALOG_DIR "/%N", 1);
          setenv("LANG", "C", 1);
          rinq_cat = initMessage_noX("kavrinq.cat", 1, rinq_msgtbl);
          mp_procs = 1;
          mp_pgmmodel = spmd ? 1 : 0;
          nodes = static_cast<TaskHost*>(calloc(1, sizeof(TaskHost)));
          sockfd = static_cast<int32_t*>(calloc(1, sizeof(int32_t)));
          state = static_cast<int32_t*>(calloc(1, sizeof(int32_t)));
          state_mask = static_cast<int32_t*>(calloc(1, sizeof(int32_t)));
          // As the launcher's handlers are: restarting, only recording.
          struct sigaction sa {};
          sa.sa_handler = note_terminate;
          // With SA_RESTART the kernel resumes an interrupted read once the handler returns. The
          // flag would then go unseen in a plain blocking read, so this setting tests that
          // pm_command does not wait in one.
          sa.sa_flags = SA_RESTART;
          sigaction(SIGTERM, &sa, nullptr);
          // The delay gives pm_command time to start waiting, so that the signal arrives during
          // the wait and not before it.
          signal_self_after(SIGTERM, 300);
          char* argv[] = {const_cast<char*>("rinq"), nullptr};
          printf("rc=%d\n", pm_command(nullptr, 1, argv));
        },
        20000);
    // A wait that the signal failed to end shows up here, when the child is stopped at its time
    // limit.
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.out, "rc=1\n");
  }
}

TEST(CommandInput, SingleTaskCommandCarriesItsTaskNumber)
{
  struct Row {
    size_t word;
    std::string out;
  } rows[] = {
      {1, "rc=0 d0 type 13 to 1 'TASKID 1 x y \\0'\n"},
      {24600, "rc=-1\n"},
  };
  for (auto& row : rows) {
    auto r = run_in_child([&] {
      setenv("NLSPATH", CATALOG_DIR "/%N", 1);
      setenv("LANG", "C", 1);
      rinq_cat = initMessage_noX("kavrinq.cat", 1, rinq_msgtbl);
      // Two entries, because the command is for task 1 and goes through sockfd[1]. The call needs
      // none of the other task arrays.
      sockfd = static_cast<int32_t*>(calloc(2, sizeof(int32_t)));
      int sv[2];
      socketpair(AF_UNIX, SOCK_STREAM, 0, sv);
      sockfd[1] = sv[0];
      const std::string x(row.word, 'x');
      char* argv[] = {const_cast<char*>("rinq"), const_cast<char*>(x.c_str()),
                      const_cast<char*>("y"), nullptr};
      const int rc = pm_command_single(1, 3, argv);
      printf("rc=%d", rc);
      // Closed before reading, so that in the refused case the read fails at the end of the stream
      // instead of waiting for a message.
      close(sv[0]);
      char* p = nullptr;
      int len = 0, type = 0, src = 0, dst = 0;
      if (pm_SSM_read(sv[1], &p, &len, &type, &src, &dst) == 0)
        printf(" %s", describe(0, type, dst, p, len).c_str());
      else
        printf("\n");
    });
    EXPECT_EQ(r.out, row.out);
    if (row.word > 1000) {
      EXPECT_NE(r.err.find("ERROR: 0031-641"), std::string::npos) << r.err;
    }
  }
}

TEST(CommandInput, MpmdFromATerminalPromptsWithTheTaskAndItsHost)
{
  int master = -1, slave = -1;
  ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
  // The line waits in the terminal until the child reads it.
  ASSERT_EQ(write(master, "prog\n", 5), 5);
  auto r = run_in_child([&] {
    close(master);
    dup2(slave, 0);
    // The prompt goes to the terminal and is read back through the master side. Standard error is
    // not redirected, so the messages and the result line arrive in r.err.
    dup2(slave, 1);
    close(slave);
    setenv("NLSPATH", CATALOG_DIR "/%N", 1);
    setenv("LANG", "C", 1);
    rinq_cat = initMessage_noX("kavrinq.cat", 1, rinq_msgtbl);
    pm_set_msglevels(2); // shows INFO
    mp_procs = 1;
    mp_pgmmodel = 0;
    nodes = static_cast<TaskHost*>(calloc(1, sizeof(TaskHost)));
    snprintf(nodes[0].host, sizeof nodes[0].host, "node1");
    sockfd = static_cast<int32_t*>(calloc(1, sizeof(int32_t)));
    state = static_cast<int32_t*>(calloc(1, sizeof(int32_t)));
    state_mask = static_cast<int32_t*>(calloc(1, sizeof(int32_t)));
    int sv[2];
    socketpair(AF_UNIX, SOCK_STREAM, 0, sv);
    sockfd[0] = sv[0];
    char* argv[] = {const_cast<char*>("rinq"), nullptr};
    const int rc = pm_command(nullptr, 1, argv);
    char* p = nullptr;
    int len = 0, type = 0, src = 0, dst = 0;
    pm_SSM_read(sv[1], &p, &len, &type, &src, &dst);
    // Printed as a C string, so the text stops at the NUL and the expected result shows none.
    fprintf(stderr, "rc=%d sent '%s'\n", rc, p != nullptr ? p : "");
  });
  // The child's copies are gone by now, so closing this last one makes the master report a hang-up
  // after the remaining output. The loop then stops without waiting out its timeout of one second.
  close(slave);
  std::string screen;
  pollfd pf{master, POLLIN, 0};
  char buf[512];
  while (poll(&pf, 1, 1000) > 0) {
    ssize_t n = read(master, buf, sizeof buf);
    if (n <= 0)
      break;
    screen.append(buf, static_cast<size_t>(n));
  }
  close(master);
  // The terminal echoes the typed line too, so the prompt is searched for and not compared with
  // the whole screen.
  EXPECT_NE(screen.find("0:node1> "), std::string::npos) << screen;
  // No notice of a non-terminal input; the request for lines before
  // reading, the notice of the end after.
  EXPECT_EQ(r.err.find("0031-148"), std::string::npos) << r.err;
  const size_t ask = r.err.find("0031-503  Enter the command strings");
  const size_t done = r.err.find("INFO: 0031-504");
  // Both positions are checked on their own because npos is the largest value: with the second
  // message absent, the order check would still pass.
  EXPECT_NE(ask, std::string::npos) << r.err;
  EXPECT_EQ(r.err.substr(0, 10), "0031-503  ") << r.err; // no prefix
  EXPECT_NE(done, std::string::npos) << r.err;
  EXPECT_LT(ask, done);
  EXPECT_NE(r.err.find("rc=0 sent 'TASKID 0 prog '"), std::string::npos) << r.err;
}

TEST(JobKeys, JobIdIsNeverNegativeAndFitsSixteenBitsWithTheNetworkTable)
{
  auto r = run_in_child([] {
    nodes = static_cast<TaskHost*>(calloc(1, sizeof(TaskHost)));
    load_ntbl = 1;
    const int a = pm_create_jobid();
    // The returned id is also the one stored in job_key, so both sides use the same key.
    printf("ntbl %d %d\n", a >= 0 && a < 65536, a == job_key);
    load_ntbl = 0;
    // Without the network table the id is the time plus the process id. The clock may tick during
    // the call, so the sum is taken on both sides of it, in long long to rule out overflow.
    const long long before = static_cast<long long>(time(nullptr)) + getpid();
    const int b = pm_create_jobid();
    const long long after = static_cast<long long>(time(nullptr)) + getpid();
    printf("plain %d\n", b >= before && b <= after);
    // The scheduler reserved user-space windows: its key stays.
    nodes[0].mpi_mode = 3;
    nodes[0].mpi_count = 1;
    job_key = 777;
    printf("scheduler %d\n", pm_create_jobid());
    // The network table outranks the scheduler's key: 777 is replaced by a new id below 65536.
    load_ntbl = 1;
    const int c = pm_create_jobid();
    printf("scheduler with the network table %d\n", c != 777 && c >= 0 && c < 65536);
  });
  EXPECT_EQ(r.out, "ntbl 1 1\nplain 1\nscheduler 777\nscheduler with the network table 1\n");
}

TEST(JobKeys, CheckpointJobIdPutsFifteenPidBitsAboveTheTime)
{
  struct Row {
    int pid;
    uint32_t high;
  } rows[] = {{0x12345, 0x23450000u}, {1, 0x00010000u}, {0x7fffffff, 0x7fff0000u}, {0, 0}};
  for (auto& row : rows) {
    // The lower half is the time in units of 256 seconds, cut to 16 bits. It can step on during
    // the call, so the value from before or after is accepted.
    const uint32_t before = static_cast<uint32_t>(time(nullptr) >> 8) & 0xffffu;
    const int id = pm_create_snav_jobid(row.pid);
    const uint32_t after = static_cast<uint32_t>(time(nullptr) >> 8) & 0xffffu;
    EXPECT_GE(id, 0) << row.pid;
    EXPECT_EQ(static_cast<uint32_t>(id) & 0xffff0000u, row.high) << row.pid;
    const uint32_t low = static_cast<uint32_t>(id) & 0xffffu;
    EXPECT_TRUE(low == before || low == after) << row.pid;
  }
}

} // namespace
