// The agent's client processes: prompt detection, line reading over a real
// pipe, start, write, interrupt, kill, the end of a client, and the
// descriptors a client program starts with.
#include <algorithm>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <set>
#include <sstream>
#include <string>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "fdtracker.h"
#include "message.h"
#include "nusk/common/helpers.h"
#include "rclient.h"
#include "support/child.h"
#include "tools.h"

using testhelp::TempDir;

namespace {

// The tests expect this program to print each argument in brackets on its own line, then one line
// with its open descriptors after a colon, and then the prompt "ac>". An input line such as
// "hello" is answered with "got hello".
const std::string PROBE = TEST_BIN_DIR "/standins/nusk_client_probe";
const std::string FAKECLIENT = SOURCE_DIR "/tests/nusk/remote/fakeclient";

Config ClientConfig(const std::string& command, const std::string& prompt)
{
  Config config;
  config["client"] = command;
  config["client_prompt"] = prompt;
  return config;
}

bool Readable(int fd, int ms = 10000)
{
  // poll() also reports a hangup nobody asked for, so true means either waiting bytes or the end
  // of the output. The tests that expect BrokenConnection depend on the second case. A timeout or
  // a failed poll() gives false.
  struct pollfd p = {fd, POLLIN, 0};
  return poll(&p, 1, ms) > 0;
}

bool Gone(pid_t pid)
{
  // Signal 0 delivers nothing and just asks whether the process id is in use. A process that has
  // ended but is not yet reaped still counts as present, so this turns true after the reaping.
  // 1000 tries of 10 ms bound the wait at about 10 seconds.
  for (int tries = 0; tries < 1000; ++tries) {
    if (kill(pid, 0) != 0 && errno == ESRCH)
      return true;
    usleep(10000);
  }
  return false;
}

// A started client that is killed and reaped at the end of the test.
class Running {
public:
  Running(const std::string& command, const std::string& prompt)
  {
    Config config = ClientConfig(command, prompt);
    client = std::make_unique<Client>(3, config);
  }
  ~Running()
  {
    // Kill() does not wait for the end, so Exists() is polled until the client is reaped, for at
    // most about 10 seconds. Tests that already killed their client come through here again, so a
    // second Kill() has to be harmless.
    client->Kill();
    for (int tries = 0; tries < 1000 && client->Exists(); ++tries)
      usleep(10000);
  }
  Client* operator->() { return client.get(); }
  Client& operator*() { return *client; }

  /// The next line, once output is waiting (bounded).
  std::string Line()
  {
    // ASSERT_TRUE cannot be used in a function that returns a value, so after a timeout the test
    // is marked failed and goes on. ReadLine() then returns an empty string instead of blocking.
    EXPECT_TRUE(Readable(client->FdToRead())) << "no output";
    return client->ReadLine();
  }
  /// Lines until the client shows its prompt.
  std::vector<std::string> UntilReady()
  {
    std::vector<std::string> lines;
    // A client that is already ready yields an empty list without any read. After the first prompt
    // this therefore collects something new only if Write() has made the client busy again. The
    // limit of 100 reads stops a client that keeps printing without a prompt.
    for (int tries = 0; tries < 100 && !client->IsReady(); ++tries) {
      const std::string line = Line();
      // A prompt with no text before it is read as an empty string with the ready state set, so it
      // is not an output line and is left out.
      if (!line.empty())
        lines.push_back(line);
    }
    EXPECT_TRUE(client->IsReady());
    return lines;
  }

  std::unique_ptr<Client> client;
};

// ---- Prompt detection ----

struct PromptRow {
  const char* name;
  std::string prompt;
  std::string line;
  // The expected result of TakePrompt(): whether the line showed the prompt.
  bool ready;
  // What must be left in the line buffer after the call.
  std::string text;
};

class Prompt : public ::testing::TestWithParam<PromptRow> {};

TEST_P(Prompt, CutsTheLineToTheTextBesideThePrompt)
{
  const PromptRow& row = GetParam();
  char line[CLIENT_LINE_SIZE];
  snprintf(line, sizeof line, "%s", row.line.c_str());
  // TakePrompt() edits the buffer in place, so the text is compared after this call and not before
  // it.
  EXPECT_EQ(TakePrompt(line, row.prompt), row.ready);
  EXPECT_EQ(std::string(line), row.text);
}

// A prompt counts at the end of a line, with blanks after it ignored, or at its start: "abc(dbg) "
// leaves "abc", and "fc> more\n" leaves " more\n". In the middle, as in "a fc> b\n", it changes
// nothing. An empty prompt matches any line and trims the white space at its end, so "text \t\n"
// becomes "text".
INSTANTIATE_TEST_SUITE_P(
  Table, Prompt,
  ::testing::Values(
    PromptRow{"trimmed_prompt_before_its_blank", "$", "$ ", true, ""},
    PromptRow{"prompt_with_blank_at_line_start", "$ ", "$ ", true, ""},
    PromptRow{"prompt_without_blank_alone", "(dbg)", "(dbg)", true, ""},
    PromptRow{"prompt_then_blank", "(dbg)", "(dbg) ", true, ""},
    PromptRow{"text_before_the_prompt", "(dbg)", "abc(dbg) ", true, "abc"},
    PromptRow{"prompt_then_text_keeps_the_text", "fc>", "fc> more\n", true, " more\n"},
    PromptRow{"other_line_unchanged", "fc>", "hello\n", false, "hello\n"},
    PromptRow{"prompt_inside_a_line_is_not_one", "fc>", "a fc> b\n", false, "a fc> b\n"},
    PromptRow{"empty_prompt_trims_the_line", "", "text \t\n", true, "text"},
    PromptRow{"empty_line_with_empty_prompt", "", "", true, ""},
    PromptRow{"empty_line_with_a_prompt", "fc>", "", false, ""},
    PromptRow{"line_shorter_than_the_prompt", "nsk>", "ns", false, "ns"}),
  [](const ::testing::TestParamInfo<PromptRow>& info) { return std::string(info.param.name); });

// ---- ReadLine over a pipe the test fills ----

struct ReadRow {
  const char* name;
  std::string prompt;
  std::string bytes;
  // Goes together with endsBroken. A row that closes the writer but does not end broken would
  // close the write end twice, and one that ends broken with an open writer would wait for an end
  // that does not come.
  bool closeWriter;
  std::vector<std::pair<std::string, bool>> lines; // text and ready after each call
  bool endsBroken;
};

class ReadLine : public ::testing::TestWithParam<ReadRow> {};

TEST_P(ReadLine, ReturnsLinesPiecesAndPromptsAsWritten)
{
  const ReadRow& row = GetParam();
  // The cat process is there just to get a working Client. Nothing is written to it, and its
  // output is replaced by the test's own pipe below.
  Running client("/bin/cat", row.prompt);
  int pipeFds[2];
  ASSERT_EQ(pipe(pipeFds), 0);
  close(client->FdToRead());
  client->Redirect(pipeFds[0], client->FdToWrite());
  // With the write end still open, a read from the empty pipe would block. Non-blocking mode lets
  // ReadLine() find that nothing more is there and return.
  set_nonblocking(pipeFds[0]);
  // All bytes go in before the first read. The longest row has 3000 bytes, which fit into an empty
  // Linux pipe, so the write does not need a reader at the same time.
  testhelp::put(pipeFds[1], row.bytes);
  if (row.closeWriter)
    close(pipeFds[1]);
  for (const auto& [text, ready] : row.lines) {
    EXPECT_EQ(std::string(client->ReadLine()), text);
    EXPECT_EQ(client->IsReady(), ready) << text;
  }
  if (row.endsBroken) {
    // The end of the pipe is reported after the text before it: "got a\nbye" gives "got a\n", then
    // "bye", and the call after that throws.
    EXPECT_THROW(client->ReadLine(), BrokenConnection);
  } else {
    EXPECT_EQ(std::string(client->ReadLine()), "");
    close(pipeFds[1]);
  }
  // The read end belongs to the test. The client must let go of it before it is closed, or it
  // would keep a number that a later open could give to something else.
  client->Redirect(-1, client->FdToWrite());
  close(pipeFds[0]);
}

// The long line has 2999 characters and a newline, 3000 in all. It comes back as 1023 + 1023 +
// 954, the last piece being 953 characters and the newline, and no piece sets the ready state.
INSTANTIATE_TEST_SUITE_P(
  Table, ReadLine,
  ::testing::Values(
    ReadRow{"partial_prompt_taken_after_the_wait", "$", "$ ", false, {{"", true}}, false},
    ReadRow{"partial_prompt_with_blank", "$ ", "$ ", false, {{"", true}}, false},
    ReadRow{"parenthesised_prompt", "(dbg)", "(dbg)", false, {{"", true}}, false},
    ReadRow{"parenthesised_prompt_and_blank", "(dbg)", "(dbg) ", false, {{"", true}}, false},
    ReadRow{"text_then_prompt", "(dbg)", "abc(dbg) ", false, {{"abc", true}}, false},
    ReadRow{"plain_line", "fc>", "hello\n", false, {{"hello\n", false}}, false},
    ReadRow{"line_ends_at_its_newline", "fc>", "one\ntwo\nfc> ", false,
            {{"one\n", false}, {"two\n", false}, {"", true}}, false},
    ReadRow{"long_line_in_pieces", "fc>", std::string(2999, 'x') + "\n", false,
            {{std::string(1023, 'x'), false},
             {std::string(1023, 'x'), false},
             {std::string(953, 'x') + "\n", false}},
            false},
    ReadRow{"writer_closed", "fc>", "", true, {}, true},
    ReadRow{"last_line_without_newline_is_delivered", "fc>", "got a\nbye", true,
            {{"got a\n", false}, {"bye", false}}, true}),
  [](const ::testing::TestParamInfo<ReadRow>& info) { return std::string(info.param.name); });

TEST(ClientReadLine, ReturnsAtOnceWhenNothingWaits)
{
  Running client("/bin/cat", "fc>");
  const long double start = microseconds();
  EXPECT_STREQ(client->ReadLine(), "");
  EXPECT_FALSE(client->IsReady());
  // No partial-line wait without a byte read.
  EXPECT_LT(microseconds() - start, 5000000.0L);
}

// ---- Starting, writing, ending ----

TEST(ClientStart, CutsTheCommandAtBlanksAndTabsWithoutQuoting)
{
  Running single(PROBE + " a 'b c' d", "ac>");
  Running spaced(PROBE + "  a \t'b   c'\t\td  ", "ac>");
  // Quotes are ordinary characters here, so 'b c' is cut at its blank into two arguments that each
  // keep one quote. Runs of blanks and tabs count as one separator and produce no empty arguments.
  const std::vector<std::string> expected = {"[a]\n", "['b]\n", "[c']\n", "[d]\n"};
  std::vector<std::string> one = single.UntilReady(), two = spaced.UntilReady();
  ASSERT_GE(one.size(), expected.size());
  // The comparison stops after the four arguments because the probe prints its descriptor line
  // after them.
  EXPECT_EQ(std::vector<std::string>(one.begin(), one.begin() + 4), expected);
  EXPECT_EQ(std::vector<std::string>(two.begin(), two.begin() + 4), expected);
}

TEST(ClientStart, SubstitutesTheCommandFromItsConfiguration)
{
  // %host becomes "alpha" and the first %id becomes "4". %nope has no entry, so substitution stops
  // there and the second %id stays as written although it has a value.
  Config config = ClientConfig(PROBE + " %host %id %nope %id", "ac>");
  config["host"] = "alpha";
  config["id"] = "4";
  Client client(4, config);
  std::vector<std::string> lines;
  // Ends at the prompt, or when 10 seconds pass without output.
  while (!client.IsReady() && Readable(client.FdToRead())) {
    const std::string line = client.ReadLine();
    if (!line.empty())
      lines.push_back(line);
  }
  // A reference that cannot be filled stays, and so does all after it.
  EXPECT_EQ(client.GetCommand(), PROBE + " alpha 4 %nope %id");
  ASSERT_GE(lines.size(), 4u);
  // The arguments are printed in order, so index 2 is the third one, after "alpha" and "4".
  EXPECT_EQ(lines[2], "[%nope]\n");
  client.Kill();
  while (client.Exists())
    usleep(1000);
}

TEST(ClientStart, WriteMakesTheClientBusyUntilItsNextPrompt)
{
  Running client(PROBE, "ac>");
  client.UntilReady();
  client->Write("hello\n");
  EXPECT_FALSE(client->IsReady());
  // This works because Write() cleared the ready state; otherwise UntilReady() would return an
  // empty list at once.
  EXPECT_EQ(client.UntilReady(), (std::vector<std::string>{"got hello\n"}));
}

TEST(ClientStart, ExistsUntilKilledThenNeverAgain)
{
  Running client("/bin/cat", "fc>");
  const pid_t pid = client->GetClientPid();
  EXPECT_GT(pid, 0);
  EXPECT_TRUE(client->Exists());
  // Asking twice shows that the query itself does not change the state of a running client.
  EXPECT_TRUE(client->Exists());
  client->Kill();
  bool existed = true;
  for (int tries = 0; tries < 1000 && existed; ++tries) {
    existed = client->Exists();
    if (existed)
      usleep(10000);
  }
  EXPECT_FALSE(existed);
  // Reaped: later calls neither fail nor signal that process id again.
  EXPECT_FALSE(client->Exists());
  client->Kill();
  EXPECT_FALSE(client->Exists());
}

TEST(ClientStart, KillEndsTheClientsChildrenToo)
{
  Running client(FAKECLIENT + " 0", "fc>");
  client.UntilReady();
  client->Write("nap 60\n");
  std::string children;
  // The child appears some time after the command is written, so the search is repeated for up to
  // about 5 seconds.
  for (int tries = 0; tries < 500 && children.empty(); ++tries) {
    find_child(client->GetClientPid(), children);
    if (children.empty())
      usleep(10000);
  }
  ASSERT_FALSE(children.empty());
  const pid_t child = atoi(children.c_str());
  const pid_t pid = client->GetClientPid();
  client->Kill();
  // The child belongs to the client and not to this process, so the test cannot wait for it and
  // has to watch its process id disappear.
  EXPECT_TRUE(Gone(child));
  // Exists() reaps the client. Without this loop the dead client would keep its process id, and
  // Gone(pid) would run into its time limit.
  while (client->Exists())
    usleep(1000);
  EXPECT_TRUE(Gone(pid));
}

TEST(ClientStart, EndOfTheProgramEndsItsOutput)
{
  Running client(PROBE, "ac>");
  client.UntilReady();
  close(client->FdToWrite()); // the probe ends at the end of its input
  // The descriptor was closed just above, so the client is given -1 in place of a number that may
  // be reused.
  client->Redirect(client->FdToRead(), -1);
  EXPECT_TRUE(Readable(client->FdToRead()));
  EXPECT_THROW(client->ReadLine(), BrokenConnection);
}

struct MissingRow {
  const char* name;
  std::string command;
  std::string text;
};

class ClientMissing : public ::testing::TestWithParam<MissingRow> {};

TEST_P(ClientMissing, ReportsMessage140ThenTheEndOfItsOutput)
{
  // A missing program does not make the constructor throw. The message arrives as a normal line on
  // the client's output, which then ends, unlike a failed pipe or fork, which throws an Error.
  Running client(GetParam().command, "fc>");
  EXPECT_EQ(client.Line(), GetParam().text);
  EXPECT_FALSE(client->IsReady());
  EXPECT_TRUE(Readable(client->FdToRead()));
  EXPECT_THROW(client->ReadLine(), BrokenConnection);
}

// The message names the first word of the command alone, so "-x" does not appear. A command of
// blanks and tabs has no word, which leaves the name between the quotes empty.
INSTANTIATE_TEST_SUITE_P(
  Table, ClientMissing,
  ::testing::Values(
    MissingRow{"program_not_found", "/nonexistent/prog -x",
               "2800-140  Client '/nonexistent/prog' not found.\n"},
    MissingRow{"program_not_on_the_path", "no-such-client-program",
               "2800-140  Client 'no-such-client-program' not found.\n"},
    MissingRow{"empty_command", " \t ", "2800-140  Client '' not found.\n"}),
  [](const ::testing::TestParamInfo<MissingRow>& info) { return std::string(info.param.name); });

// ---- Interrupt ----

struct InterruptRow {
  const char* name;
  bool busy;
  bool runs;
};

class ClientInterrupt : public ::testing::TestWithParam<InterruptRow> {};

TEST_P(ClientInterrupt, RunsTheCommandOnlyForABusyClient)
{
  TempDir dir;
  Running client(PROBE, "ac>");
  client.UntilReady();
  if (GetParam().busy)
    client->Write("x\n"); // the answer is not read: the client stays busy
  // The / operator binds tighter than +, so the path of the marker is built first and then
  // appended to "touch ".
  std::string command = "touch " + dir / "marker";
  // The marker is looked for right after this call, so Interrupt() has to return after the command
  // has finished and not merely started it.
  client->Interrupt(command);
  struct stat st;
  EXPECT_EQ(stat((dir / "marker").c_str(), &st) == 0, GetParam().runs);
}

INSTANTIATE_TEST_SUITE_P(Table, ClientInterrupt,
                         ::testing::Values(InterruptRow{"ready_client", false, false},
                                           InterruptRow{"busy_client", true, true}),
                         [](const ::testing::TestParamInfo<InterruptRow>& info) {
                           return std::string(info.param.name);
                         });

TEST(ClientInterrupt, EmptyCommandRunsNothing)
{
  Running client(PROBE, "ac>");
  client.UntilReady();
  client->Write("x\n");
  std::string command;
  client->Interrupt(command); // would fail in system() with a null command
  EXPECT_FALSE(client->IsReady());
}

// ---- What a client program starts with ----

std::set<int> Descriptors(const std::string& line)
{
  std::set<int> fds;
  // Reading starts behind the colon and stops at the first word that is not a number. Without a
  // colon, npos + 1 wraps to 0 and the whole line is read.
  std::istringstream words(line.substr(line.find(':') + 1));
  int fd;
  while (words >> fd)
    fds.insert(fd);
  return fds;
}

// The test process's own descriptors that any child inherits (none of the
// agent's kind): a client of the agent gets exactly these and 0 to 2.
std::set<int> InheritedByAnyChild()
{
  std::set<int> fds = {0, 1, 2};
  for (int fd = 3; fd < 1024; ++fd) {
    // fcntl() returns -1 for a number that is not open. Open descriptors with close-on-exec are
    // left out because they vanish when the child starts its program.
    const int flags = fcntl(fd, F_GETFD);
    if (flags != -1 && (flags & FD_CLOEXEC) == 0)
      fds.insert(fd);
  }
  return fds;
}

TEST(ClientDescriptors, ProgramHoldsNeitherTheConsoleConnectionNorOtherClientsPipes)
{
  // The tracker is shared by the whole process, so entries from earlier tests are dropped first.
  fdTracker.Reset();
  // Stands for the console connection, deliberately without close-on-exec:
  // the tracker alone keeps it from the clients.
  testhelp::SocketPair console;
  fcntl(console.fd[0], F_SETFD, 0);
  // Taken after the flag is cleared, so it contains the console descriptor, and before any client
  // starts, so it contains no client pipes. The expected set is this one without the console
  // descriptor.
  const std::set<int> inherited = InheritedByAnyChild();
  fdTracker.Add(console.fd[0]);

  Running first(PROBE, "ac>");
  // Started while the first client's pipes are open, so this is the client that could inherit
  // them.
  Running second(PROBE, "ac>");
  const std::vector<std::string> firstLines = first.UntilReady();
  const std::vector<std::string> secondLines = second.UntilReady();
  ASSERT_EQ(firstLines.size(), 1u);
  ASSERT_EQ(secondLines.size(), 1u);
  std::set<int> expected = inherited;
  expected.erase(console.fd[0]);
  EXPECT_EQ(Descriptors(firstLines[0]), expected) << firstLines[0];
  EXPECT_EQ(Descriptors(secondLines[0]), expected) << secondLines[0];
  // The comparison above covers these too; this loop names the descriptor that leaked.
  for (int fd : {console.fd[0], first->FdToRead(), first->FdToWrite()})
    EXPECT_EQ(Descriptors(secondLines[0]).count(fd), 0u) << fd;
  fdTracker.Reset();
}

// A failed start leaves no Client, no child and no descriptor behind:
// there is then no process id that a later kill could get wrong.
struct FailedStartRow {
  const char* name;
  std::string text; // the message's start
};

class ClientFailedStart : public ::testing::TestWithParam<FailedStartRow> {};

// Makes the next pipe (pipe row) or the next fork (fork row) fail.
void MakeTheStartFail(const std::string& call)
{
  if (call == "pipe") {
    // Room for one more descriptor only: a pipe needs two.
    const int lowestFree = dup(0);
    close(lowestFree);
    struct rlimit limit;
    getrlimit(RLIMIT_NOFILE, &limit);
    // The hard limit stays as it was, so the soft one can be raised again without privileges.
    limit.rlim_cur = static_cast<rlim_t>(lowestFree + 1);
    setrlimit(RLIMIT_NOFILE, &limit);
  } else {
    // A user with a process limit it already has reached.
    if (setgid(65534) != 0 || setuid(65534) != 0) {
      printf("skip: needs root\n");
      // _exit() does not flush stdio, so without this the "skip:" line could be lost and the
      // parent would not know to skip the test.
      fflush(stdout);
      _exit(0);
    }
    // Root is exempt from the process limit, which is why the user is changed first.
    struct rlimit limit = {1, 1};
    setrlimit(RLIMIT_NPROC, &limit);
  }
}

int OpenDescriptors()
{
  int count = 0;
  for (int fd = 0; fd < 1024; ++fd)
    if (fcntl(fd, F_GETFD) != -1)
      ++count;
  return count;
}

TEST_P(ClientFailedStart, IsMessage200NamingTheCallAndLeavesNothing)
{
  // The row's name also selects the failure: "pipe" limits descriptors, and any other name takes
  // the fork branch.
  const std::string call = GetParam().name;
  // Lowered limits and a changed user would stay in force for all later tests, so the attempt runs
  // in a child process and reports through its output.
  const ChildResult r = run_in_child([call] {
    struct rlimit files, processes;
    getrlimit(RLIMIT_NOFILE, &files);
    getrlimit(RLIMIT_NPROC, &processes);
    const int before = OpenDescriptors();
    MakeTheStartFail(call);
    Config config = ClientConfig("/bin/cat", "fc>");
    try {
      Client client(0, config);
      printf("started %d\n", client.GetClientPid());
    } catch (Error& error) {
      printf("%s", error.message);
    }
    setrlimit(RLIMIT_NOFILE, &files);
    // ECHILD means that there is no child at all, running or unreaped. A child that still runs
    // would make waitpid() return 0.
    const bool none = waitpid(-1, nullptr, WNOHANG) == -1 && errno == ECHILD;
    printf("children %s, descriptors %s\n", none ? "none" : "some",
           OpenDescriptors() == before ? "as before" : "left open");
  });
  if (r.out.rfind("skip:", 0) == 0)
    GTEST_SKIP() << r.out;
  EXPECT_EQ(r.out.rfind(GetParam().text, 0), 0u) << r.out;
  // The start and the end of the message are checked separately because the pipe row has an
  // address between them that differs from run to run.
  EXPECT_NE(r.out.find(")=-1, expected rc !=-1.\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("children none, descriptors as before\n"), std::string::npos) << r.out;
}

INSTANTIATE_TEST_SUITE_P(
  Table, ClientFailedStart,
  ::testing::Values(FailedStartRow{"pipe", "2800-200  System call failed: pipe(0x"},
                    FailedStartRow{"fork", "2800-200  System call failed: fork()=-1"}),
  [](const ::testing::TestParamInfo<FailedStartRow>& info) { return std::string(info.param.name); });

} // namespace
