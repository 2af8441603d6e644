// The real console against agents that the test plays over TCP: the
// greeting and its refusals, the start block and what follows it, client
// commands and their output, the prompt rules, the interrupt state, lost
// and misbehaving agents, kquit and the end of input. The console's
// standard input is a pipe here; the sessions in a terminal are in
// console_session_test.cpp.
#include <csignal>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cluster.h"
#include "console_peer.h"

using namespace consoletest;
using cluster::Cluster;
using cluster::Process;

namespace {

class ConsoleWire : public ::testing::Test {
protected:
  std::unique_ptr<Cluster> c;
  std::unique_ptr<Process> console;

  void SetUp() override
  {
    CLUSTER_SKIP_UNLESS_AVAILABLE();
    c = std::make_unique<Cluster>();
  }
  void TearDown() override
  {
    console.reset();
    c.reset();
  }

  // Starts the console and returns once it listens.
  void Start(std::vector<std::string> extra = {},
             const std::string& instance = "host\n127.0.0.1\n127.0.0.1\n127.0.0.2\n",
             std::vector<std::string> env = {})
  {
    // At level 1 the console says when it listens; a later -i wins.
    extra.insert(extra.begin(), {"-i", "1"});
    cluster::Command cmd;
    cmd.argv = ConsoleArgs(*c, extra, instance);
    cmd.env = std::move(env);
    cmd.keep_stdin_open = true;
    console = std::make_unique<Process>(c->start(cmd));
    ASSERT_TRUE(console->wait_for_output("2800-810", 20s, Process::Stream::err))
      << console->out() << console->err();
  }

  void Type(const std::string& line) { ASSERT_TRUE(console->write_stdin(line + "\n")); }

  bool Shows(const std::string& text, std::chrono::milliseconds bound = 20s)
  {
    return console->wait_for_output(text, bound);
  }

  // Waits for the console's end; its exit status and everything it wrote.
  cluster::Result End() { return console->wait(20s); }
};

// ---- The greeting.

struct Greeting {
  const char* name;
  std::vector<std::pair<int, int>> hellos; // agent number and key, in order
  std::string out;
};

class ConsoleGreeting : public ConsoleWire, public ::testing::WithParamInterface<Greeting> {};

TEST_P(ConsoleGreeting, RefusalEndsTheRun)
{
  Start();
  std::vector<std::unique_ptr<Peer>> peers;
  for (const auto& [agentNo, key] : GetParam().hellos) {
    peers.push_back(std::make_unique<Peer>());
    WriteHello(peers.back()->stream(), agentNo, key);
  }
  const cluster::Result r = End();
  EXPECT_EQ(WithoutErrno(Out(r.out)), GetParam().out) << r;
  EXPECT_EQ(r.exit_code, 0) << r;
}

INSTANTIATE_TEST_SUITE_P(
  Table, ConsoleGreeting,
  ::testing::Values(
    Greeting{"agent_number_of_the_agent_count", {{2, KEY}},
             "2800-116  The new connection attempt has a wrong agent ID 2.\n [errno = N]\n"},
    Greeting{"negative_agent_number", {{-1, KEY}},
             "2800-116  The new connection attempt has a wrong agent ID -1.\n [errno = N]\n"},
    Greeting{"wrong_session_key", {{0, -1}},
             "2800-117  The new connection attempt has a wrong session key -1 from agent 0.\n"
             " [errno = N]\n"},
    Greeting{"second_connection_for_one_agent", {{0, KEY}, {0, KEY}},
             "2800-101  Duplicated connection from agent 0.\n [errno = N]\n"}),
  [](const ::testing::TestParamInfo<Greeting>& info) { return std::string(info.param.name); });

// A connection that ends, stays silent or sends no proper greeting is
// dropped without a word, and the agents are still awaited.
struct Stray {
  const char* name;
  std::string bytes;
  bool close;
};

class ConsoleStray : public ConsoleWire, public ::testing::WithParamInterface<Stray> {};

TEST_P(ConsoleStray, ConnectionIsDroppedAndTheAgentsStillAccepted)
{
  Start();
  Peer stray;
  stray.Send(GetParam().bytes);
  if (GetParam().close)
    stray.Close();
  Peer a0, a1;
  a0.Join(0);
  a1.Join(1);
  EXPECT_TRUE(Shows("(all) ", 40s)) << console->out() << console->err();
  if (!GetParam().close) {
    EXPECT_TRUE(stray.Closed()); // the console hung up on it
  }
  EXPECT_EQ(Out(console->out()), "(all) ");
}

INSTANTIATE_TEST_SUITE_P(
  Table, ConsoleStray,
  ::testing::Values(Stray{"closes_after_3_bytes", std::string("\0\0\0", 3), true},
                    // Dropped once the greeting's time is up.
                    Stray{"says_nothing", "", false},
                    Stray{"greeting_without_its_end_byte", std::string("\0\0\0\0\0\0\x10\x92X", 9),
                          false}),
  [](const ::testing::TestParamInfo<Stray>& info) { return std::string(info.param.name); });

// ---- After the greeting.

TEST_F(ConsoleWire, StartBlockThenGlobalsThenReadyShares)
{
  Start();
  Peer a0, a1;
  const ::Setup s0 = a0.Join(0);
  const ::Setup s1 = a1.Join(1);
  EXPECT_EQ(s0.clients, Group(Range(0, 2)));
  ASSERT_EQ(s0.configs.size(), 2u);
  EXPECT_EQ(s0.configs[0], (Config{{{"host", "127.0.0.1"}, {"id", "0"}}}));
  EXPECT_EQ(s0.configs[1], (Config{{{"host", "127.0.0.1"}, {"id", "1"}}}));
  EXPECT_EQ(s0.infoLevel, 1);
  EXPECT_EQ(s1.clients, Group(2));
  ASSERT_EQ(s1.configs.size(), 1u);
  EXPECT_EQ(s1.configs[0], (Config{{{"host", "127.0.0.2"}, {"id", "2"}}}));

  for (Peer* a : {&a0, &a1}) {
    const Command globals = a->Next();
    EXPECT_EQ(globals.kind, MT_GLOBAL_CONFIG);
    EXPECT_EQ(globals.group, "all");
    EXPECT_EQ(globals.config, (Config{{{"client", "/bin/true %id"},
                                       {"client_prompt", "fc>"},
                                       {"interrupt_command", "kill -INT %client_pid"}}}));
  }
  EXPECT_EQ(Shown(a0.Next()), "G ready [0,2)");
  EXPECT_EQ(Shown(a1.Next()), "G ready [2,3)");
  EXPECT_TRUE(Shows("(all) "));
}

struct Line {
  std::string typed;
  std::string sent;
};

TEST_F(ConsoleWire, ClientCommandsReachEveryAgentOfTheGroupAndTheirOutputIsShown)
{
  Start();
  Peer a0, a1;
  a0.Join(0);
  a1.Join(1);
  for (Peer* a : {&a0, &a1}) {
    a->Next(); // the globals
    a->Next(); // the ready share
  }
  ASSERT_TRUE(Shows("(all) "));
  const std::vector<Line> lines = {
    {"echo hi", "echo hi"},
    {"  ls -l", "  ls -l"},   // a word: the line as typed
    {":help me", "help me"},  // a leading ':' is dropped
    {"  !date", "!date"},     // a symbol: from that character on
    {"7", "7"},
    {"kquitx", "kquitx"},     // no prefix of kquit
  };
  std::string expected = "(all) ";
  for (size_t i = 0; i < lines.size(); ++i) {
    Type(lines[i].typed);
    expected += lines[i].typed + "\n"; // the editor's echo
    for (Peer* a : {&a0, &a1})
      EXPECT_EQ(Shown(a->Next()), ": all " + lines[i].sent);
    // One connection's messages keep their order whenever the display
    // comes.
    const std::string n = std::to_string(i);
    a0.Data(0, "zero " + n + "\n");
    a0.Data(1, "one " + n + "\n");
    a0.ReadyAll();
    a1.ReadyAll();
    expected += "0 | zero " + n + "\n1 | one " + n + "\n(all) ";
    ASSERT_TRUE(Shows(expected)) << console->out();
  }
  // Every client was ready again after each round: no new ready share.
  EXPECT_TRUE(a0.Quiet());
  EXPECT_TRUE(a1.Quiet());
  EXPECT_EQ(Out(console->out()), expected);
}

TEST_F(ConsoleWire, PromptComesOnlyWhenEveryClientOfTheGroupIsReady)
{
  Start();
  Peer a0, a1;
  a0.Join(0);
  a1.Join(1);
  ASSERT_TRUE(Shows("(all) "));
  Type("work");
  for (Peer* a : {&a0, &a1}) {
    a->Next();
    a->Next();
    EXPECT_EQ(Shown(a->Next()), ": all work");
  }
  a0.Data(0, "done\n");
  a0.Data(1, "part");
  a0.ReadyAll();
  // Shown within about a second, while client 2 is still busy; client 1 is
  // ready, so its unfinished line is shown too and ends its screen line.
  ASSERT_TRUE(Shows("0 | done\n1 | part\n"));
  EXPECT_TRUE(a1.Quiet(1500));
  EXPECT_EQ(Out(console->out()), "(all) work\n0 | done\n1 | part\n");
  a1.Data(2, "late\n");
  a1.Ready(2);
  EXPECT_TRUE(Shows("1 | part\n2 | late\n(all) ")) << console->out();
}

TEST_F(ConsoleWire, InterruptShowsThePromptWithIntAndRefusesClientCommands)
{
  Start();
  Peer a0, a1;
  a0.Join(0);
  a1.Join(1);
  ASSERT_TRUE(Shows("(all) "));
  // SIGINT at the prompt has no effect.
  console->signal(SIGINT);
  Type("long");
  for (Peer* a : {&a0, &a1}) {
    a->Next();
    a->Next();
    EXPECT_EQ(Shown(a->Next()), ": all long");
  }
  a0.ReadyAll();
  EXPECT_TRUE(a1.Quiet(1500));
  EXPECT_EQ(Out(console->out()), "(all) long\n");
  ASSERT_TRUE(InterruptUntil(*console, 1)) << console->out();
  ASSERT_TRUE(Shows("(all) long\n(all:int) ")) << console->out();
  // After the wait the "ready" share of agent 1 is gone.
  EXPECT_EQ(Shown(a1.Next()), "G ready empty");

  Type("ls");
  ASSERT_TRUE(Shows("(all:int) ls\nCONSOLE: 2800-500  No client command in interrupt state. "
                    "Error near: ls<END>\n(all:int) "))
    << console->out();
  EXPECT_TRUE(a0.Quiet());
  EXPECT_TRUE(a1.Quiet());

  // Once the group is ready, the next wait leaves the interrupt state.
  a1.Ready(2);
  Type("");
  EXPECT_TRUE(Shows("(all:int) \n(all) ")) << console->out();
  EXPECT_EQ(Shown(a1.Next()), "G ready [2,3)");
}

TEST_F(ConsoleWire, KquitInTheInterruptStateInterruptsFirst)
{
  Start({"-i", "2"});
  Peer a0, a1;
  a0.Join(0);
  a1.Join(1);
  ASSERT_TRUE(Shows("(all) "));
  Type("long");
  for (Peer* a : {&a0, &a1}) {
    a->Next();
    a->Next();
    a->Next();
  }
  // The command reached the agents before the console waits for them.
  ASSERT_TRUE(InterruptUntil(*console, 1)) << console->out();
  a0.Next(); // the ready shares are empty now
  a1.Next();
  Type("kquit");
  ASSERT_TRUE(Shows("Really want to quit? (y/n) "));
  Type("y");
  for (Peer* a : {&a0, &a1}) {
    EXPECT_EQ(Shown(a->Next()), "I all");
    EXPECT_EQ(Shown(a->Next()), "Q all");
  }
  a0.Close();
  // The console waits for every agent to close.
  ASSERT_TRUE(console->wait_for_output("2800-821  Shut down agent 0 on 127.0.0.1.\n", 20s,
                                       Process::Stream::err));
  EXPECT_TRUE(console->running());
  a1.Close();
  const cluster::Result r = End();
  EXPECT_EQ(r.exit_code, 0) << r;
  EXPECT_NE(r.err.find("CONSOLE: 2800-821  Shut down agent 1 on 127.0.0.2.\n"), std::string::npos)
    << r;
  EXPECT_EQ(Out(r.out), "(all) long\n(all:int) kquit\nReally want to quit? (y/n) y\n");
}

// Output of several clients with the experimental switch for aggregation.
// The output is already waiting when the command goes out, so the console
// shows it in one display.
struct Aggregation {
  const char* name;
  std::string experiment; // NUSK_EXPERIMENT; empty: unset
  std::string typed;
  std::vector<std::string> lines; // one line of output per client, in order
  std::string shown;
};

class ConsoleAggregation : public ConsoleWire,
                           public ::testing::WithParamInterface<Aggregation> {};

TEST_P(ConsoleAggregation, ShowsEqualLinesOfNeighbouringClientsOnce)
{
  const Aggregation& row = GetParam();
  std::vector<std::string> env;
  if (!row.experiment.empty())
    env.push_back("NUSK_EXPERIMENT=" + row.experiment);
  Start({}, "host\n127.0.0.1\n127.0.0.1\n127.0.0.1\n127.0.0.1\n", env);
  Peer a0;
  a0.Join(0);
  a0.Next(); // the globals
  a0.Next(); // the ready share
  ASSERT_TRUE(Shows("(all) "));
  for (size_t id = 0; id < row.lines.size(); ++id)
    a0.Data(static_cast<ClientId>(id), row.lines[id]);
  a0.ReadyAll();
  Type(row.typed);
  EXPECT_EQ(a0.Next().kind, MT_COMMAND_CLIENT);
  const std::string expected = "(all) " + row.typed + "\n" + row.shown + "(all) ";
  EXPECT_TRUE(Shows(expected)) << console->out();
  EXPECT_EQ(Out(console->out()), expected);
}

INSTANTIATE_TEST_SUITE_P(
  Table, ConsoleAggregation,
  ::testing::Values(
    Aggregation{"equal_lines_once", "a", "ls", {"x\n", "x\n", "x\n", "x\n"}, "0:3 | x\n"},
    Aggregation{"a_different_line_breaks_the_run", "p1a", "ls", {"a\n", "a\n", "b\n", "a\n"},
                "0:1 | a\n2 | b\n3 | a\n"},
    Aggregation{"colon_command_client_by_client", "a", ":ls", {"x\n", "x\n", "x\n", "x\n"},
                "0 | x\n1 | x\n2 | x\n3 | x\n"},
    Aggregation{"without_the_switch_client_by_client", "", "ls", {"x\n", "x\n", "x\n", "x\n"},
                "0 | x\n1 | x\n2 | x\n3 | x\n"}),
  [](const ::testing::TestParamInfo<Aggregation>& info) { return std::string(info.param.name); });

struct Quit {
  const char* name;
  std::vector<std::string> lines; // typed at the first prompt; empty: end of input
  std::string out;
};

class ConsoleQuit : public ConsoleWire, public ::testing::WithParamInterface<Quit> {};

TEST_P(ConsoleQuit, QuitsEveryAgentWhenAllAreReady)
{
  Start();
  Peer a0, a1;
  a0.Join(0);
  a1.Join(1);
  ASSERT_TRUE(Shows("(all) "));
  for (const std::string& line : GetParam().lines)
    Type(line);
  console->close_stdin();
  for (Peer* a : {&a0, &a1}) {
    a->Next();
    a->Next();
    EXPECT_EQ(Shown(a->Next()), "Q all");
    a->Close();
  }
  const cluster::Result r = End();
  EXPECT_EQ(r.exit_code, 0) << r;
  EXPECT_EQ(Out(r.out), GetParam().out);
}

INSTANTIATE_TEST_SUITE_P(
  Table, ConsoleQuit,
  ::testing::Values(
    Quit{"kquit_yes", {"kquit", "y"}, "(all) kquit\nReally want to quit? (y/n) y\n"},
    Quit{"prefix_k_and_answer_Yes", {"k", "Yes", "never read"},
         "(all) k\nReally want to quit? (y/n) Yes\n"},
    Quit{"answer_no_then_end_of_input", {"kq", "n"},
         "(all) kq\nReally want to quit? (y/n) n\n(all) \n"},
    Quit{"end_of_input", {}, "(all) \n"},
    // The end of input answers the question with yes.
    Quit{"end_of_input_at_the_question", {"kquit"}, "(all) kquit\nReally want to quit? (y/n) \n"}),
  [](const ::testing::TestParamInfo<Quit>& info) { return std::string(info.param.name); });

// ---- Agents that leave or misbehave end the run.

struct Loss {
  const char* name;
  std::string out; // after the first prompt
};

class ConsoleLoss : public ConsoleWire, public ::testing::WithParamInterface<Loss> {};

TEST_P(ConsoleLoss, EndsTheRunWithItsMessage)
{
  Start();
  Peer a0, a1;
  a0.Join(0);
  a1.Join(1);
  ASSERT_TRUE(Shows("(all) "));
  Type("work");
  for (Peer* a : {&a0, &a1}) {
    a->Next();
    a->Next();
    a->Next();
  }
  const std::string name = GetParam().name;
  if (name == "agent_closes_while_busy") {
    a0.Data(0, "last words\n");
    a0.Close();
  } else if (name == "agent_reports_an_error") {
    Error error;
    snprintf(error.message, sizeof error.message, "2800-141  Failed launching client 'x'.\n");
    error.errorNo = 7;
    WriteError(a1.stream(), error);
    a1.Close();
  } else if (name == "output_for_a_client_of_another_agent") {
    a1.Data(0, "not mine\n");
  } else if (name == "unknown_message_kind") {
    a1.Send("Z\n");
  }
  const cluster::Result r = End();
  EXPECT_EQ(Out(r.out), "(all) work\n" + GetParam().out) << r;
  EXPECT_EQ(r.exit_code, 0) << r;
}

INSTANTIATE_TEST_SUITE_P(
  Table, ConsoleLoss,
  ::testing::Values(
    // Output that came before the loss is still shown.
    Loss{"agent_closes_while_busy", "0 | last words\nCONSOLE: 2800-801  Connection terminated.\n"},
    Loss{"agent_reports_an_error",
         "127.0.0.2: 2800-141  Failed launching client 'x'.\n [errno = 7]\n"
         "CONSOLE: 2800-801  Connection terminated.\n"},
    Loss{"output_for_a_client_of_another_agent", "CONSOLE: 2800-801  Connection terminated.\n"},
    Loss{"unknown_message_kind", "CONSOLE: 2800-801  Connection terminated.\n"}),
  [](const ::testing::TestParamInfo<Loss>& info) { return std::string(info.param.name); });

TEST_F(ConsoleWire, AgentLostBeforeAllAreUpEndsTheRunOnceTheyAre)
{
  Start();
  Peer a0, a1;
  a0.Join(0);
  a0.Close();
  a1.Join(1);
  const cluster::Result r = End();
  EXPECT_EQ(Out(r.out), "CONSOLE: 2800-801  Connection terminated.\n") << r;
  EXPECT_EQ(r.exit_code, 0) << r;
}

// A start block of many clients takes several writes; an agent that is
// gone meanwhile must not kill the console with SIGPIPE.
TEST_F(ConsoleWire, AgentGoneDuringItsStartBlockEndsTheRunInOrder)
{
  std::string instance = "host\n";
  for (int i = 0; i < 300; ++i)
    instance += "127.0.0.1\n";
  instance += "127.0.0.2\n";
  Start({}, instance);
  {
    Peer a0;
    WriteHello(a0.stream(), 0, KEY);
  }
  Peer a1;
  a1.Join(1);
  const cluster::Result r = End();
  EXPECT_EQ(r.signal, 0) << r;
  EXPECT_EQ(Out(r.out), "CONSOLE: 2800-801  Connection terminated.\n") << r;
  EXPECT_EQ(r.exit_code, 0) << r;
}

} // namespace
