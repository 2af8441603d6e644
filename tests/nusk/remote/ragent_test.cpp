// The agent program against a console played by the test: its command
// line, the greeting and start block, every console command, the ready
// reports, interrupts, the end by quit, by a client or by a broken console,
// error reports, and the descriptors it runs with.
#include <algorithm>
#include <climits>
#include <dirent.h>
#include <map>
#include <cstdlib>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <vector>

#include <gtest/gtest.h>

#include "fake_console.h"
#include "nusk/common/helpers.h"
#include "support/child.h"

using namespace agenttest;
using testhelp::TempDir;

namespace {

// ---- Command line ----

struct GreetRow {
  const char* name;
  std::vector<std::string> extra; // after host and number
  // The agent ID as typed: digits, or the name of a variable set in env.
  std::string number;
  std::vector<std::string> env;
  int agentNo;
  int key;
};

class AgentGreeting : public ::testing::TestWithParam<GreetRow> {};

TEST_P(AgentGreeting, PresentsItsNumberAndKey)
{
  const GreetRow& row = GetParam();
  TempDir dir;
  FakeConsole console;
  // Built by hand, because FakeConsole::Args puts in a -k of its own and the default key could not
  // be seen then.
  std::vector<std::string> args = {"127.0.0.1", row.number, "-p", console.Port()};
  args.insert(args.end(), row.extra.begin(), row.extra.end());
  console.Start(dir, args, row.env);
  Connection* c = console.Accept();
  ASSERT_NE(c, nullptr);
  const Hello hello = c->Greeting();
  EXPECT_EQ(hello.agentNo, row.agentNo);
  EXPECT_EQ(hello.sessionKey, row.key);
}

// An option's value may be a separate word or attached, as in -k55. The name AG is looked up in
// the agent's environment and gives 3. Without -k the greeting carries the key -1.
INSTANTIATE_TEST_SUITE_P(
  Table, AgentGreeting,
  ::testing::Values(GreetRow{"number_given", {"-k", "55"}, "7", {}, 7, 55},
                    GreetRow{"number_from_a_variable", {"-k55"}, "AG", {"AG=3"}, 3, 55},
                    GreetRow{"default_key", {}, "0", {}, 0, -1}),
  [](const ::testing::TestParamInfo<GreetRow>& info) { return std::string(info.param.name); });

struct ExitRow {
  const char* name;
  std::vector<std::string> args;
  std::vector<std::string> env;
  // Compared with the whole standard output once the errno is replaced by N.
  std::string out;
};

class AgentCommandLine : public ::testing::TestWithParam<ExitRow> {};

// The rows end while the command line is read, so no console is needed. Failures also end with
// status 0 and are told apart by the text on standard output alone.
TEST_P(AgentCommandLine, EndsWithItsReportAndStatus0)
{
  const ChildResult r = run_program(NUSKA, GetParam().args, GetParam().env, "", 30000);
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(WithoutErrno(r.out), GetParam().out);
}

// NUSKA is defined earlier in the same translation unit, so it is initialised before this string
// is built from it. The tabs and spaces count, since the output is compared as a whole.
const std::string USAGE =
  "Usage: " + NUSKA + " <server host> <agent ID>\n"
  "Required:\n"
  "     <server host>\t-- Host where server is located.\n"
  "     <agent ID>\t-- Either an integer or the name of an environment\n"
  "\t\t\tvariable that specifies agent ID at runtime.\n"
  "Optional:\n"
  "  -f <fan-out factor>\t-- Fan-out factor for launching agents. Default: INT_MAX.\n"
  "  -h\t\t\t-- Show help information.\n"
  "  -i <info level>\t-- Information level for debug aid. Default: 0.\n"
  "\t\t\t0 -- No extra information.\n"
  "\t\t\t1 -- Independent of number of agents/clients.\n"
  "\t\t\t2 -- Connections.\n"
  "\t\t\t3 -- Commands.\n"
  "  -k <session key>\t-- Session key for connection validation.\n"
  "  -p <server port>\t-- Server port to connect to.\n"
  "  -r <remote shell>\t-- Remote shell to launch clients. Default: 'rsh'.\n"
  "  -H <host list>\t-- To launch agents on more hosts separated by ':', using\n"
  "\t\t\tconsecutive IDs starting <agent ID>+1.\n"
  "  -P <'nuska' path>\t-- Full path name to 'nuska' (NUSK agent) on remote hosts.\n";

// An integer option must be a number to its last character: 88a is refused although it starts with
// digits. -h shows the usage even when both required arguments are there.
INSTANTIATE_TEST_SUITE_P(
  Table, AgentCommandLine,
  ::testing::Values(
    ExitRow{"no_argument_shows_the_usage", {}, {}, USAGE},
    ExitRow{"help_shows_the_usage", {"127.0.0.1", "0", "-h"}, {}, USAGE},
    ExitRow{"one_argument", {"127.0.0.1"}, {},
            "2800-150  2 arguments are required to run '" + NUSKA + "'.\n [errno = N]\n"},
    ExitRow{"unset_variable", {"127.0.0.1", "NOPE"}, {"PATH=/bin"},
            "2800-131  Environment variable 'NOPE' is not set.\n [errno = N]\n"},
    ExitRow{"fan_out_below_one", {"127.0.0.1", "0", "-f", "0"}, {},
            "2800-119  Fanout factor must be greater than 0.\n [errno = N]\n"},
    ExitRow{"bad_integer_option", {"127.0.0.1", "0", "-p", "88a"}, {},
            "2800-152  '" + NUSKA + "' requires <server port> after -p.\n [errno = N]\n"},
    ExitRow{"unknown_option", {"127.0.0.1", "0", "-x"}, {},
            "2800-151  '" + NUSKA + "' does not recognize option '-x'.\n [errno = N]\n"}),
  [](const ::testing::TestParamInfo<ExitRow>& info) { return std::string(info.param.name); });

// The greeting is read first, so the agent is already past connecting when the console goes, and
// no start block ever reaches it. The loss is reported on standard output, and the status is still
// 0.
TEST(AgentConnection, LostDuringTheStartBlockIsReportedAsABrokenConnection)
{
  TempDir dir;
  FakeConsole console;
  console.Start(dir, console.Args("0"));
  Connection* c = console.Accept();
  ASSERT_NE(c, nullptr);
  c->Greeting();
  c->Close();
  EXPECT_EQ(console.Wait(), 0);
  EXPECT_EQ(console.Out(), "Connection is broken.\n");
}

// ---- A session with two clients ----

class AgentSession : public ::testing::Test {
protected:
  // Declared before the console and so destroyed after it: the console's destructor kills the
  // agent's process group before the directory with its output files goes.
  TempDir dir;
  FakeConsole console;
  // Owned by the console, which keeps its connections until it is destroyed; Close on it ends the
  // connection but leaves the object valid.
  Connection* c = nullptr;

  /// Starts agent 0 for the clients `clients`, each running the fake
  /// client, and sends the globals.
  void Begin(Group clients = Group(Range(0, 2)), Config globals = DefaultGlobals(),
             int infoLevel = 0, std::vector<std::string> extra = {},
             std::vector<std::string> env = {}, bool closedStandard = false)
  {
    // The order is that of the protocol: the agent speaks first with its greeting, then it gets
    // its clients with their variables, then the globals. No client runs after this; the first
    // command for a client starts it.
    console.Start(dir, console.Args("0", extra), env, closedStandard);
    c = console.Accept();
    ASSERT_NE(c, nullptr);
    const Hello hello = c->Greeting();
    ASSERT_EQ(hello.agentNo, 0);
    ASSERT_EQ(hello.sessionKey, KEY);
    std::vector<Config> configs;
    // One set of variables for each client, in the group's order. Range(0, 2) stands for clients 0
    // and 1, the end not included.
    for (Group::iterator i = clients.begin(); i != clients.end(); i++)
      configs.push_back(FakeClientConfig(*i, dir.path()));
    c->Setup(clients, configs, infoLevel);
    c->Globals(globals);
  }

  static Config DefaultGlobals()
  {
    Config globals;
    // The agent replaces %client_pid by the process id of the client to be interrupted before it
    // runs the command.
    globals["interrupt_command"] = "kill -INT %client_pid";
    return globals;
  }

  // Waits up to 10 s (1000 tries of 10 ms) for the client to write its process id, so tests also
  // call it to be sure that a client has started. The file may exist before its text does, hence
  // the test for an empty line. Without a pid the result is 0.
  pid_t ClientPid(int id)
  {
    std::string text;
    for (int tries = 0; tries < 1000 && text.empty(); ++tries) {
      std::ifstream f(dir / ("pid." + std::to_string(id)));
      std::getline(f, text);
      if (text.empty())
        usleep(10000);
    }
    return atoi(text.c_str());
  }

  // Looks once and does not wait. A false result therefore means something only after a pause, or
  // once the agent has ended.
  bool Started(int id)
  {
    struct stat st;
    return stat((dir / ("pid." + std::to_string(id))).c_str(), &st) == 0;
  }
};

// Clients start in ascending order and get the command right after their
// first prompt; that prompt is not reported, the one after the answer is.
TEST_F(AgentSession, ClientCommandStartsEveryClientOfTheGroupThenReportsOutputAndReady)
{
  Begin();
  c->Send("all", MT_COMMAND_CLIENT, "hello");
  std::vector<std::string> got = c->UntilReady(2);
  std::vector<std::string> zero, one;
  // The messages of the two clients may interleave, so they are split by the digit at index 2,
  // right behind the "D " or "R ". Within one client the order has to hold. One digit is enough
  // for the client numbers used here.
  for (const std::string& m : got)
    (m[2] == '0' ? zero : one).push_back(m);
  EXPECT_EQ(zero, (std::vector<std::string>{"D 0 got hello\n", "R 0"}));
  EXPECT_EQ(one, (std::vector<std::string>{"D 1 got hello\n", "R 1"}));
  EXPECT_LT(ClientPid(0), ClientPid(1)); // started in that order
  // The answer to this command lacks a line end, and the agent must pass the text on without
  // adding one. Two data and two ready messages make four.
  c->Send("all", MT_COMMAND_CLIENT, "part");
  got = c->UntilReady(2);
  EXPECT_EQ(got.size(), 4u);
  for (const std::string& m : got)
    EXPECT_TRUE(m == "D 0 no-newline" || m == "D 1 no-newline" || m == "R 0" || m == "R 1") << m;
  EXPECT_TRUE(c->Quiet());
}

// Client 1 is not even started, since clients start when a command first addresses them. The quiet
// half second gives a wrong start time to show before Started looks.
TEST_F(AgentSession, HelpGoesToTheFirstClientOfTheGroupOnly)
{
  Begin();
  c->Send("all", MT_COMMAND_HELP, "x y");
  EXPECT_EQ(c->UntilReady(1), (std::vector<std::string>{"D 0 got help x y\n", "R 0"}));
  EXPECT_TRUE(c->Quiet());
  EXPECT_FALSE(Started(1));
}

TEST_F(AgentSession, GroupDefinitionNamesTheClientsOfLaterCommands)
{
  Begin(Group(Range(0, 3)));
  c->Define("a", Group(Range(1, 3)));
  c->Send("a", MT_COMMAND_CLIENT, "one");
  std::vector<std::string> got = c->UntilReady(2);
  // The order between clients is not fixed. Sorting puts the D lines before the R lines, each by
  // client number.
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<std::string>{"D 1 got one\n", "D 2 got one\n", "R 1", "R 2"}));
  EXPECT_FALSE(Started(0));
  // A single client by its number.
  c->Send("2", MT_COMMAND_CLIENT, "two");
  EXPECT_EQ(c->UntilReady(1), (std::vector<std::string>{"D 2 got two\n", "R 2"}));
  // An empty definition removes the group: nobody is addressed by it.
  c->Define("a", Group());
  c->Send("a", MT_COMMAND_CLIENT, "three");
  EXPECT_TRUE(c->Quiet());
  // Client 0 starts only now, while 1 and 2 run already; an answer and a ready report from each of
  // the three make six messages. The removed group does not take its clients out of "all".
  c->Send("all", MT_COMMAND_CLIENT, "four");
  got = c->UntilReady(3);
  EXPECT_EQ(got.size(), 6u);
  EXPECT_EQ(std::count(got.begin(), got.end(), "D 1 got four\n"), 1);
}

TEST_F(AgentSession, InterruptStopsTheBusyClientsOnly)
{
  Begin();
  c->Send("all", MT_COMMAND_CLIENT, "hello");
  c->UntilReady(2);
  c->Send("1", MT_COMMAND_CLIENT, "nap 30");
  // Gives the nap time to begin and shows that client 1 has not answered, so it is busy when the
  // interrupt comes.
  ASSERT_TRUE(c->Quiet(300));
  c->Send("all", MT_COMMAND_INTERRUPT);
  // Client 0 is ready: its interrupt command is not run.
  EXPECT_EQ(c->UntilReady(1), (std::vector<std::string>{"D 1 stopped\n", "R 1"}));
  EXPECT_TRUE(c->Quiet());
  // Both clients are ready now, so the same interrupt must cause no message at all.
  c->Send("all", MT_COMMAND_INTERRUPT);
  EXPECT_TRUE(c->Quiet());
}

TEST_F(AgentSession, InterruptForAGroupWithoutClientsHereChangesNothing)
{
  Begin();
  c->Send("nosuch", MT_COMMAND_INTERRUPT);
  // The four messages prove that the agent still works after an interrupt that matched nobody.
  c->Send("all", MT_COMMAND_CLIENT, "still");
  EXPECT_EQ(c->UntilReady(2).size(), 4u);
}

// An interrupt from the signal reaches every busy client of "all".
TEST_F(AgentSession, SigintInterruptsTheBusyClients)
{
  Begin();
  c->Send("all", MT_COMMAND_CLIENT, "nap 30");
  // ClientPid does the waiting if the file is not there yet. Clients start in ascending order, so
  // client 1 running means that client 0 runs too.
  ASSERT_TRUE(Started(1) || ClientPid(1) > 0);
  ASSERT_TRUE(c->Quiet(300));
  // A positive process id signals the agent alone and not its process group, so the clients can
  // stop only through the agent's own interrupt command.
  kill(console.pid(), SIGINT);
  std::vector<std::string> got = c->UntilReady(2);
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<std::string>{"D 0 stopped\n", "D 1 stopped\n", "R 0", "R 1"}));
}

struct EnterRow {
  const char* name;
  std::string keyEnter; // empty: undefined
  std::string answer;
};

// AgentSession is already a Test, so the parameter comes through WithParamInterface; TestWithParam
// would add a second Test base.
class AgentEnter : public AgentSession, public ::testing::WithParamInterface<EnterRow> {};

TEST_P(AgentEnter, SendsTheEnterKeyToEveryClient)
{
  Config globals = DefaultGlobals();
  // With an empty keyEnter the variable is left out, not set to an empty string: the row tests an
  // undefined key_enter.
  if (!GetParam().keyEnter.empty())
    globals["key_enter"] = GetParam().keyEnter;
  Begin(Group(0), globals);
  c->Send("all", MT_COMMAND_ENTER);
  EXPECT_EQ(c->UntilReady(1), (std::vector<std::string>{GetParam().answer, "R 0"}));
}

INSTANTIATE_TEST_SUITE_P(Table, AgentEnter,
                         ::testing::Values(EnterRow{"bare_newline", "", "D 0 got \n"},
                                           EnterRow{"key_enter", "q", "D 0 got q\n"}),
                         [](const ::testing::TestParamInfo<EnterRow>& info) {
                           return std::string(info.param.name);
                         });

// Variables come from the globals first, then from the client's own set;
// a reference neither fills stays as typed.
TEST_F(AgentSession, ClientCommandIsSubstitutedForEachClient)
{
  Config globals = DefaultGlobals();
  // The client's own set has client, client_prompt, host and id but no greeting, so "hi" can come
  // only from the globals.
  globals["greeting"] = "hi";
  Begin(Group(Range(0, 2)), globals);
  c->Send("all", MT_COMMAND_CLIENT, "%greeting %id on %host %nope");
  std::vector<std::string> got = c->UntilReady(2);
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<std::string>{"D 0 got hi 0 on 127.0.0.1 %nope\n",
                                           "D 1 got hi 1 on 127.0.0.1 %nope\n", "R 0", "R 1"}));
}

TEST_F(AgentSession, QuitKillsEveryClientAndClosesTheConnection)
{
  Begin();
  c->Send("all", MT_COMMAND_CLIENT, "hello");
  c->UntilReady(2);
  // Leaves client 0 busy and client 1 waiting at its prompt, so that the quit has to end clients
  // in both states.
  c->Send("0", MT_COMMAND_CLIENT, "nap 60");
  // The ids are read while the clients still run; after the quit they serve to check that the
  // processes are gone.
  const pid_t zero = ClientPid(0), one = ClientPid(1);
  c->Send("all", MT_COMMAND_QUIT);
  EXPECT_TRUE(c->Closed());
  EXPECT_EQ(console.Wait(), 0);
  // Gone probes with signal 0, which still succeeds for a process that has ended but has not been
  // reaped. It therefore waits until the id no longer exists at all.
  EXPECT_TRUE(Gone(zero));
  EXPECT_TRUE(Gone(one));
  EXPECT_EQ(console.Out(), "");
}

TEST_F(AgentSession, QuitStartsNoClient)
{
  Begin();
  c->Send("all", MT_COMMAND_QUIT);
  EXPECT_TRUE(c->Closed());
  EXPECT_EQ(console.Wait(), 0);
  // The agent has ended by now, so no late start can slip past this look.
  EXPECT_FALSE(Started(0));
}

TEST_F(AgentSession, ClientThatEndsEndsTheAgentWhichKillsTheOthers)
{
  Begin();
  c->Send("all", MT_COMMAND_CLIENT, "hello");
  c->UntilReady(2);
  // Taken before client 0 is told to exit, because that ends the agent and client 1 with it.
  const pid_t one = ClientPid(1);
  c->Send("0", MT_COMMAND_CLIENT, "exit");
  EXPECT_TRUE(c->Closed());
  EXPECT_EQ(console.Wait(), 0);
  EXPECT_TRUE(Gone(one));
}

TEST_F(AgentSession, LostConsoleEndsTheAgentWhichKillsItsClients)
{
  Begin();
  c->Send("all", MT_COMMAND_CLIENT, "nap 60");
  // Waits until both clients have written their ids, so the console closes on an agent with two
  // running clients and not during their start.
  const pid_t zero = ClientPid(0), one = ClientPid(1);
  ASSERT_TRUE(c->Quiet(300));
  c->Close();
  EXPECT_EQ(console.Wait(), 0);
  EXPECT_TRUE(Gone(zero));
  EXPECT_TRUE(Gone(one));
}

// ---- A client that waits for its first prompt ----

// Client 0 shows its first prompt only once the test lets it; client 1 is
// the usual fake client.
class AgentFirstPromptWait : public AgentSession {
protected:
  // On return the agent has been given "one" for both clients and is waiting for client 0's first
  // prompt. Whatever a test sends next therefore arrives during that wait.
  void BeginHeld()
  {
    console.Start(dir, console.Args("0"));
    c = console.Accept();
    ASSERT_NE(c, nullptr);
    c->Greeting();
    Config held = FakeClientConfig(0, dir.path());
    // Becomes one more argument of the fake client's command, after its number and the directory.
    held["client"] += " held";
    c->Setup(Group(Range(0, 2)), {held, FakeClientConfig(1, dir.path())});
    c->Globals(DefaultGlobals());
    c->Send("all", MT_COMMAND_CLIENT, "one");
    // The held client writes its process id before it shows a prompt, so this returns while the
    // agent is still waiting.
    zero = ClientPid(0);
    ASSERT_GT(zero, 0);
  }
  // The stream is a temporary, so the text is written out and the file closed at the end of the
  // statement.
  void Release() { std::ofstream(dir / "go.0") << "go\n"; }

  pid_t zero = -1;
};

// While client 0 waits for its first prompt an interrupt for its group is
// carried out at once; a group definition and a command that come then are
// carried out after the command that started it, in order.
TEST_F(AgentFirstPromptWait, InterruptIsCarriedOutAndOtherMessagesKeptForAfter)
{
  BeginHeld();
  c->Define("g", Group(1));
  c->Send("g", MT_COMMAND_CLIENT, "two");
  c->Send("all", MT_COMMAND_INTERRUPT);
  // The interrupt was sent last but takes effect first: the group definition and the command "two"
  // are still kept back.
  EXPECT_EQ(c->Next(), "D 0 stopped\n");
  // Clients start one after the other, so client 1 cannot run while client 0 has shown no prompt.
  EXPECT_FALSE(Started(1));
  Release();
  // Client 1 answers both commands in one burst, so its second answer may
  // come behind the prompt before it: only the order of the answers counts.
  std::vector<std::string> zeroGot, oneTexts;
  for (std::string m = c->Next(); m != "closed"; m = c->Next()) {
    // Everything from client 0 is kept, but of client 1 only the data: its ready reports match
    // neither branch. Its lines are searched rather than compared because a prompt may stand
    // before the answer. They are reduced to "one" and "two"; a line with neither text is kept
    // whole and fails the comparison.
    if (m[2] == '0')
      zeroGot.push_back(m);
    else if (m[0] == 'D')
      oneTexts.push_back(m.find("got one") != std::string::npos   ? "one"
                         : m.find("got two") != std::string::npos ? "two"
                                                                  : m);
    // Ends the loop as soon as client 0's answer and ready report and client 1's second answer are
    // there. If one never comes, Next returns "closed" after 20 s at most and the loop ends that
    // way.
    if (zeroGot.size() == 2 && !oneTexts.empty() && oneTexts.back() == "two")
      break;
  }
  EXPECT_EQ(zeroGot, (std::vector<std::string>{"D 0 got one\n", "R 0"}));
  EXPECT_EQ(oneTexts, (std::vector<std::string>{"one", "two"}));
}

struct EndDuringWaitRow {
  const char* name;
  bool quit; // else the console closes its connection
};

class AgentEndDuringWait : public AgentFirstPromptWait,
                           public ::testing::WithParamInterface<EndDuringWaitRow> {};

// A quit, or a console that goes, ends the agent at once, not when the
// first prompt's time is up.
TEST_P(AgentEndDuringWait, EndsTheAgentAtOnceAndKillsTheClient)
{
  BeginHeld();
  // Confirms that client 0 shows no prompt and the agent is still in the wait when the quit or the
  // close comes.
  ASSERT_TRUE(c->Quiet(300));
  const long double start = microseconds();
  if (GetParam().quit)
    c->Send("all", MT_COMMAND_QUIT);
  else
    c->Close();
  EXPECT_EQ(console.Wait(), 0);
  // The limit is 5 s in microseconds. Wait allows 20 s, so an agent that ends late still fails
  // here.
  EXPECT_LT(microseconds() - start, 5000000.0L);
  EXPECT_TRUE(Gone(zero));
  EXPECT_FALSE(Started(1));
  // A console lost at this point ends the agent without a word, unlike one lost during the start
  // block, which puts a line on standard output.
  EXPECT_EQ(console.Out(), "");
}

INSTANTIATE_TEST_SUITE_P(Table, AgentEndDuringWait,
                         ::testing::Values(EndDuringWaitRow{"quit", true},
                                           EndDuringWaitRow{"console_closes", false}),
                         [](const ::testing::TestParamInfo<EndDuringWaitRow>& info) {
                           return std::string(info.param.name);
                         });

struct FailedStartRow {
  const char* name;
  std::string client;
  std::vector<std::string> messages;
};

class AgentFailedStart : public AgentSession,
                         public ::testing::WithParamInterface<FailedStartRow> {};

TEST_P(AgentFailedStart, ReportsTheClientsOutputThenMessage141AndEnds)
{
  console.Start(dir, console.Args("0"));
  c = console.Accept();
  ASSERT_NE(c, nullptr);
  c->Greeting();
  Config config = FakeClientConfig(0, dir.path());
  // Replaces the command line alone; the prompt and the other variables stay those of the fake
  // client.
  config["client"] = GetParam().client;
  c->Setup(Group(0), {config});
  c->Globals(DefaultGlobals());
  c->Send("all", MT_COMMAND_CLIENT, "hello");
  std::vector<std::string> got;
  // Reads one message more than the row lists, and this last one must be "closed": nothing may
  // follow the error report.
  for (size_t i = 0; i < GetParam().messages.size() + 1; ++i)
    got.push_back(c->Next());
  std::vector<std::string> expected = GetParam().messages;
  expected.push_back("closed");
  EXPECT_EQ(got, expected);
  EXPECT_EQ(console.Wait(), 0);
}

// The reason arrives as output of client 0 and the failure itself as an error report. Message 140
// names the program word only, while message 141 names the whole command with %id already
// replaced, hence "/nonexistent/client 0". The echo row does run, but its output ends without the
// prompt fc>, which counts as a failed start as well.
INSTANTIATE_TEST_SUITE_P(
  Table, AgentFailedStart,
  ::testing::Values(
    FailedStartRow{"program_not_found",
                   "/nonexistent/client %id",
                   {"D 0 2800-140  Client '/nonexistent/client' not found.\n",
                    "E 2800-141  Failed launching client '/nonexistent/client 0'.\n [errno = N]"}},
    FailedStartRow{"output_ends_before_the_prompt",
                   "/bin/echo bye",
                   {"D 0 bye\n", "E 2800-141  Failed launching client '/bin/echo bye'.\n [errno = N]"}},
    FailedStartRow{"empty_command",
                   "",
                   {"D 0 2800-140  Client '' not found.\n",
                    "E 2800-141  Failed launching client ''.\n [errno = N]"}}),
  [](const ::testing::TestParamInfo<FailedStartRow>& info) {
    return std::string(info.param.name);
  });

// A faulty console is a broken connection: the agent ends in order, with
// its clients killed, instead of aborting.
struct BadMessageRow {
  const char* name;
  std::string bytes; // after the group name "all"
};

class AgentBadMessage : public AgentSession, public ::testing::WithParamInterface<BadMessageRow> {};

TEST_P(AgentBadMessage, EndsTheAgentInOrder)
{
  Begin();
  c->Send("all", MT_COMMAND_CLIENT, "hello");
  c->UntilReady(2);
  const pid_t zero = ClientPid(0), one = ClientPid(1);
  // A four-byte length of 4, then "all" with its closing zero byte, which the length includes. The
  // explicit 8 is needed because the literal holds zero bytes and would be cut at the first one.
  // The row's bytes take the place of the message kind and what follows it.
  c->Raw(std::string("\0\0\0\4all\0", 8) + GetParam().bytes);
  EXPECT_TRUE(c->Closed());
  EXPECT_EQ(console.Wait(), 0);
  EXPECT_TRUE(Gone(zero));
  EXPECT_TRUE(Gone(one));
}

// The second row is whole except for its last byte: ! stands where the other rows have a line end.
// The third uses numbers above this agent's clients 0 and 1, and the fourth tries to redefine
// "all", both in an otherwise well-formed definition. The lengths 6 and 14 must match the
// literals, which contain zero bytes.
INSTANTIATE_TEST_SUITE_P(
  Table, AgentBadMessage,
  ::testing::Values(BadMessageRow{"unknown_kind", "Z\n"},
                    BadMessageRow{"missing_end_byte", ":" + std::string("\0\0\0\2x\0", 6) + "!"},
                    BadMessageRow{"group_of_another_agents_clients",
                                  std::string("G\0\0\0\1\0\0\0\5\0\0\0\7\n", 14)},
                    BadMessageRow{"definition_of_all", std::string("G\0\0\0\1\0\0\0\0\0\0\0\1\n", 14)}),
  [](const ::testing::TestParamInfo<BadMessageRow>& info) { return std::string(info.param.name); });

// A client that never stops writing must not keep the console's commands
// from being read.
TEST_F(AgentSession, FloodingClientDoesNotKeepAQuitFromBeingRead)
{
  Begin(Group(0));
  c->Send("all", MT_COMMAND_CLIENT, "hello");
  c->UntilReady(1);
  const pid_t zero = ClientPid(0);
  c->Send("all", MT_COMMAND_CLIENT, "flood");
  int lines = 0;
  // Reading 2000 lines shows that the flood is under way. The loop stops at the first message that
  // differs, so a lost connection gives a short count instead of a hang.
  while (lines < 2000 && c->Next() == "D 0 y\n")
    ++lines;
  ASSERT_EQ(lines, 2000);
  c->Send("all", MT_COMMAND_QUIT);
  // The flood goes on until the quit is carried out, and Closed throws away the lines that still
  // arrive before the end.
  EXPECT_TRUE(c->Closed());
  EXPECT_EQ(console.Wait(), 0);
  EXPECT_TRUE(Gone(zero));
}

// The diagnostics of the console's level 3: each command, interrupt and
// kill behind the agent's prefix on standard error.
TEST_F(AgentSession, InfoLevelThreeShowsCommandsInterruptsAndKills)
{
  Begin(Group(0), DefaultGlobals(), 3);
  c->Send("all", MT_COMMAND_CLIENT, "nap 30");
  // The pid is part of the expected texts, and waiting for it also makes sure that the client has
  // started.
  const pid_t zero = ClientPid(0);
  ASSERT_TRUE(c->Quiet(300));
  c->Send("all", MT_COMMAND_INTERRUPT);
  c->UntilReady(1);
  c->Send("all", MT_COMMAND_QUIT);
  EXPECT_TRUE(c->Closed());
  EXPECT_EQ(console.Wait(), 0);
  // Read after the agent has ended, so the file is complete, including the kill at the quit. The
  // texts are searched for one by one, since other diagnostics may stand between them.
  const std::string err = console.Err();
  const std::string pid = std::to_string(zero);
  EXPECT_NE(err.find("AGENT 0: 2800-830  Command to client 0: nap 30\n"), std::string::npos) << err;
  EXPECT_NE(err.find("AGENT 0: 2800-832  Issue interrupt command: kill -INT " + pid + ".\n"),
            std::string::npos)
    << err;
  EXPECT_NE(err.find("AGENT 0: 2800-831  Send process " + pid + " signal 9.\n"), std::string::npos)
    << err;
  // The client's variables are shown as the console sent them, with %id not yet replaced; the
  // interrupt command above is shown with the pid filled in.
  EXPECT_NE(err.find("AGENT 0: client=" + FAKECLIENT + " %id " + dir.path() + "\n"),
            std::string::npos)
    << err;
}

// Started with 0, 1 and 2 closed (as the console's launch command starts
// it), the agent has /dev/null there, and no child of the interrupt
// command meets the console connection on its standard input.
TEST_F(AgentSession, StandardDescriptorsAreDevNullWhenStartedClosed)
{
  Config globals;
  // The / binds before the +, so the path of the marker file is built first. readlink inherits the
  // standard input of the interrupt command and writes down what it is. The kill comes after it,
  // so the marker is complete before the client can report that it stopped.
  globals["interrupt_command"] =
    "sh -c 'readlink /proc/self/fd/0 > " + dir / "marker" + "; kill -INT %client_pid'";
  Begin(Group(0), globals, 0, {}, {}, true);
  c->Send("all", MT_COMMAND_CLIENT, "nap 30");
  // The result is not needed: the call waits until the client runs, which means that the agent is
  // past its own start.
  ClientPid(0);
  for (int fd = 0; fd <= 2; ++fd) {
    char target[256] = {};
    // The launching shell replaces itself by exec, so console.pid() is the agent's own process id.
    const std::string link = "/proc/" + std::to_string(console.pid()) + "/fd/" + std::to_string(fd);
    // readlink adds no terminating zero, so one byte is held back of an array that starts as
    // zeros.
    ASSERT_GT(readlink(link.c_str(), target, sizeof target - 1), 0) << link;
    EXPECT_STREQ(target, "/dev/null") << fd;
  }
  ASSERT_TRUE(c->Quiet(300));
  c->Send("all", MT_COMMAND_INTERRUPT);
  EXPECT_EQ(c->UntilReady(1), (std::vector<std::string>{"D 0 stopped\n", "R 0"}));
  std::ifstream marker(dir / "marker");
  std::string in;
  std::getline(marker, in);
  EXPECT_EQ(in, "/dev/null");
}

// ---- Further agents ----

struct FurtherFailRow {
  const char* name;
  std::vector<std::string> options;
  std::vector<std::string> env;
  // PORT stands for the console's port, which is known only when the test runs.
  std::string error;
};

class AgentFurtherAgents : public AgentSession,
                           public ::testing::WithParamInterface<FurtherFailRow> {};

TEST_P(AgentFurtherAgents, FailedStartIsReportedToTheConsoleAndEndsTheAgent)
{
  // Begin succeeds although the options cannot: agent 0 greets the console first and reports the
  // failed start of the further agent over that connection.
  Begin(Group(0), DefaultGlobals(), 0, GetParam().options, GetParam().env);
  std::string error = GetParam().error;
  // Ends once no PORT is left; the digits put in cannot form the word again.
  for (size_t at = error.find("PORT"); at != std::string::npos; at = error.find("PORT"))
    error.replace(at, 4, console.Port());
  EXPECT_EQ(c->Next(), "E " + error + " [errno = N]");
  EXPECT_EQ(c->Next(), "closed");
  EXPECT_EQ(console.Wait(), 0);
}

INSTANTIATE_TEST_SUITE_P(
  Table, AgentFurtherAgents,
  ::testing::Values(
    // Started by hand without -P: the agent program must be on the path.
    FurtherFailRow{"no_agent_path_and_none_on_the_path",
                   {"-H", "127.0.0.2", "-r", RSH},
                   {"PATH=/bin:/usr/bin"},
                   "2800-190  Cannot find program 'nuska' in the paths.\n"},
    FurtherFailRow{"remote_shell_that_cannot_run",
                   {"-H", "127.0.0.2", "-r", "/nonexistent/rsh", "-P", "/opt/nuska"},
                   {},
                   "2800-100  Failed launching agent with the following command:\n"
                   "/nonexistent/rsh 127.0.0.2 -n '/opt/nuska 127.0.0.1 1 -p PORT -k 4242 -i 0 "
                   ">&- 2>&- <&- &' &\n"}),
  [](const ::testing::TestParamInfo<FurtherFailRow>& info) {
    return std::string(info.param.name);
  });

// Agents of a -H list are started through the remote shell, each batch's
// first agent carrying the rest of its batch; the stand-in records every
// call and runs the command here.
struct FanOutRow {
  const char* name;
  std::string hosts;
  int fanOut;
  // host -> the agent number and what follows the level in its command
  std::map<std::string, std::pair<int, std::string>> calls;
};

class AgentFanOut : public ::testing::TestWithParam<FanOutRow> {};

// Reads the recorded calls, one .argv file per call with its words ended by zero bytes, and
// returns the command by host. It tries for up to 20 s (400 times 50 ms) until `count` hosts are
// there. The directory must exist already.
std::map<std::string, std::string> Recorded(const std::string& dir, size_t count)
{
  std::map<std::string, std::string> byHost;
  for (int tries = 0; tries < 400 && byHost.size() < count; ++tries) {
    // Starts afresh on every try, since a file may have been only partly written on the one
    // before.
    byHost.clear();
    DIR* d = opendir(dir.c_str());
    while (struct dirent* e = readdir(d)) {
      const std::string name = e->d_name;
      // The length is tested first because the subtraction would wrap round for a shorter name,
      // such as the directory's own "." entry.
      if (name.size() < 5 || name.substr(name.size() - 5) != ".argv")
        continue;
      std::ifstream f(dir + "/" + name);
      std::vector<std::string> argv;
      std::string word;
      // Splitting at zero bytes keeps a command with blanks in one word, as the last argument is.
      while (std::getline(f, word, '\0'))
        argv.push_back(word);
      // The program, the host, -n and the command; a record that is still incomplete does not have
      // this form.
      if (argv.size() == 4 && argv[2] == "-n")
        byHost[argv[1]] = argv[3];
    }
    closedir(d);
    if (byHost.size() < count)
      usleep(50000);
  }
  return byHost;
}

TEST_P(AgentFanOut, StartsEveryAgentOfTheListOnceAndAllGreet)
{
  const FanOutRow& row = GetParam();
  TempDir dir;
  const std::string log = dir / "rsh";
  mkdir(log.c_str(), 0755);
  FakeConsole console;
  console.Start(dir,
                console.Args("0", {"-H", row.hosts, "-f", std::to_string(row.fanOut), "-r", RSH,
                                   "-P", NUSKA}),
                {"NUSK_RSH_RUN=1", "NUSK_RSH_LOG=" + log});
  // The calls start the further agents; agent 0, started by the test itself, makes one more.
  const int agents = static_cast<int>(row.calls.size()) + 1;
  std::vector<Connection*> byNumber(static_cast<size_t>(agents), nullptr);
  for (int i = 0; i < agents; ++i) {
    Connection* c = console.Accept();
    ASSERT_NE(c, nullptr);
    // Agents may connect in whatever order they get there, so the connection is filed under the
    // number in its greeting and not under its turn.
    const Hello hello = c->Greeting();
    ASSERT_TRUE(hello.agentNo >= 0 && hello.agentNo < agents) << hello.agentNo;
    // An occupied place means that two agents greeted with the same number.
    ASSERT_EQ(byNumber[static_cast<size_t>(hello.agentNo)], nullptr) << hello.agentNo;
    EXPECT_EQ(hello.sessionKey, KEY);
    byNumber[static_cast<size_t>(hello.agentNo)] = c;
    c->Setup(Group(hello.agentNo), {FakeClientConfig(hello.agentNo, dir.path())});
  }
  // Runs after all agents have greeted. Agent i was given client i alone, so "all" addresses one
  // client on each connection.
  for (int i = 0; i < agents; ++i) {
    Connection* c = byNumber[static_cast<size_t>(i)];
    c->Send("all", MT_COMMAND_CLIENT, "hello");
    EXPECT_EQ(c->UntilReady(1),
              (std::vector<std::string>{"D " + std::to_string(i) + " got hello\n",
                                        "R " + std::to_string(i)}));
  }
  std::map<std::string, std::string> expected;
  // The remote command repeats the console's address, port and key, with the agent's own number.
  // What a batch's first agent needs to start the rest comes behind the level.
  for (const auto& [host, call] : row.calls)
    expected[host] = NUSKA + " 127.0.0.1 " + std::to_string(call.first) + " -p " + console.Port() +
                     " -k " + std::to_string(KEY) + " -i 0" + call.second + " >&- 2>&- <&- &";
  EXPECT_EQ(Recorded(log, expected.size()), expected);
}

// The options that a batch's first agent gets in addition; the remaining hosts and the fan-out
// factor are put behind them in the rows.
const std::string FURTHER = " -r \"" + RSH + "\" -P " + NUSKA + " -H ";

INSTANTIATE_TEST_SUITE_P(
  Table, AgentFanOut,
  ::testing::Values(
    FanOutRow{"chain_of_batches_with_fan_out_1", "127.0.0.2:127.0.0.3", 1,
              {{"127.0.0.2", {1, FURTHER + "127.0.0.3 -f 1"}}, {"127.0.0.3", {2, ""}}}},
    FanOutRow{"each_host_directly_when_the_batch_is_one", "127.0.0.2:127.0.0.3:127.0.0.4", 2,
              {{"127.0.0.2", {1, ""}}, {"127.0.0.3", {2, ""}}, {"127.0.0.4", {3, ""}}}},
    FanOutRow{"two_batches_of_two", "127.0.0.2:127.0.0.3:127.0.0.4:127.0.0.5", 2,
              {{"127.0.0.2", {1, FURTHER + "127.0.0.3 -f 2"}},
               {"127.0.0.3", {2, ""}},
               {"127.0.0.4", {3, FURTHER + "127.0.0.5 -f 2"}},
               {"127.0.0.5", {4, ""}}}}),
  [](const ::testing::TestParamInfo<FanOutRow>& info) { return std::string(info.param.name); });

} // namespace
