// The real console in a terminal (tmux) against scripted agent programs:
// the first prompt, client output behind client numbers, the prompt only
// once every client of the group is ready, the interrupt key, refused and
// silent connections, a lost agent, kquit, and agents started through the
// remote shell.
#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cluster.h"
#include "console_peer.h"
#include "tmux_keys.h"

using namespace consoletest;
using cluster::Cluster;
using cluster::Process;
using cluster::Tmux;

namespace {

const std::string RSH = TEST_BIN_DIR "/standins/nusk_rsh";


class ConsoleSession : public ::testing::Test {
protected:
  std::unique_ptr<Cluster> c;
  std::unique_ptr<Tmux> t;
  std::vector<Process> agents;

  void SetUp() override
  {
    CLUSTER_SKIP_UNLESS_AVAILABLE();
    c = std::make_unique<Cluster>();
  }
  void TearDown() override
  {
    agents.clear();
    t.reset();
    c.reset();
  }

  // The console in a pane; a shell around it shows its exit status, lives
  // through the interrupt key, and then keeps the pane alive, since tmux
  // scrolls a dead pane's screen by a line when it marks it dead.
  void StartConsole(std::vector<std::string> extra = {},
                    const std::string& instance = "host\n127.0.0.1\n127.0.0.1\n127.0.0.2\n",
                    std::vector<std::string> env = {}, bool launch = false)
  {
    std::vector<std::string> args = ConsoleArgs(*c, extra, instance);
    if (launch)
      args.erase(std::find(args.begin(), args.end(), "-n"));
    std::string line = "trap : INT; ";
    for (const std::string& word : args)
      line += "'" + word + "' ";
    line += "; echo EXIT=$?; exec sleep 600";
    cluster::Command cmd;
    cmd.argv = {"sh", "-c", line};
    cmd.cwd = c->workdir();
    cmd.env = std::move(env);
    cmd.env.push_back("NUSK_FAKE_LOG=" + c->workdir());
    t = std::make_unique<Tmux>(*c, cmd, 100, 30);
  }

  void StartAgent(int agentNo, int key = KEY)
  {
    cluster::Command cmd;
    cmd.argv = {FAKE_AGENT, "127.0.0.1", std::to_string(agentNo), "-p", std::to_string(PORT),
                "-k", std::to_string(key)};
    cmd.env = {"NUSK_FAKE_LOG=" + c->workdir()};
    agents.push_back(c->start(cmd));
  }

  void Enter(const std::string& text)
  {
    t->type(text);
    t->send_keys({"Enter"});
  }

  std::string Log(int agentNo) { return c->workdir() + "/agent" + std::to_string(agentNo) + ".log"; }

  bool Logged(int agentNo, const std::string& text)
  {
    return agents.front().wait_for_file(Log(agentNo), text, 20s);
  }

  std::vector<std::string> Screen() { return t->rows(); }

  bool InterruptKeyUntil(const std::string& text) { return shelltest::InterruptKeyUntil(*t, text); }
};

TEST_F(ConsoleSession, FirstPromptThenClientOutputBehindClientNumbers)
{
  StartConsole();
  StartAgent(0);
  StartAgent(1);
  ASSERT_TRUE(t->wait_for("(all)", 20s)) << t->screen();
  EXPECT_EQ(Screen(), (std::vector<std::string>{"(all)"}));

  Enter("echo hi");
  ASSERT_TRUE(t->wait_for("2 | got echo hi\n(all)", 20s)) << t->screen();
  Enter("part");
  // Text in front of a prompt ends its screen line: each behind its own
  // label, the console's prompt below them.
  ASSERT_TRUE(t->wait_for("2 | got echo hi\n(all) part\n0 | no-newline\n1 | no-newline\n"
                          "2 | no-newline\n(all)",
                          20s))
    << t->screen();
  EXPECT_EQ(Screen(), (std::vector<std::string>{
                        "(all) echo hi", "0 | got echo hi", "1 | got echo hi", "2 | got echo hi",
                        "(all) part", "0 | no-newline", "1 | no-newline", "2 | no-newline",
                        "(all)"}));
}

// Client output lines feed the editor's completion of the next line.
TEST_F(ConsoleSession, ClientOutputCompletesTheNextLine)
{
  StartConsole({}, "host\n127.0.0.1\n");
  StartAgent(0);
  ASSERT_TRUE(t->wait_for("(all)", 20s)) << t->screen();
  Enter("list");
  ASSERT_TRUE(t->wait_for("0 | 12   total = p->count + 1;\n(all)", 20s)) << t->screen();
  t->type("echo cou");
  t->send_keys({"Tab"});
  ASSERT_TRUE(t->wait_for("(all) echo p->count", 20s)) << t->screen();
  t->send_keys({"Enter"});
  EXPECT_TRUE(t->wait_for("0 | got echo p->count\n(all)", 20s)) << t->screen();
}

TEST_F(ConsoleSession, PromptOnlyOnceEveryClientOfTheGroupIsReady)
{
  StartConsole({}, "host delay\n127.0.0.1 0\n127.0.0.2 5\n");
  StartAgent(0);
  StartAgent(1);
  ASSERT_TRUE(t->wait_for("(all)", 20s)) << t->screen();
  Enter("nap %delay");
  ASSERT_TRUE(t->wait_for("0 | woke", 20s)) << t->screen();
  const std::vector<std::string> early = Screen();
  if (std::find(early.begin(), early.end(), "1 | woke") == early.end()) {
    // Client 1 still sleeps: client 0's output is shown, no prompt.
    EXPECT_EQ(early, (std::vector<std::string>{"(all) nap %delay", "0 | woke"}));
  }
  ASSERT_TRUE(t->wait_for("0 | woke\n1 | woke\n(all)", 20s)) << t->screen();
}

TEST_F(ConsoleSession, InterruptKeyGivesTheInterruptStateThenKquitInterruptsAndQuits)
{
  StartConsole();
  StartAgent(0);
  StartAgent(1);
  ASSERT_TRUE(t->wait_for("(all)", 20s)) << t->screen();
  Enter("nap 60");
  ASSERT_TRUE(Logged(1, ": all nap 60\n"));
  ASSERT_TRUE(InterruptKeyUntil("(all:int)")) << t->screen();
  Enter("date");
  ASSERT_TRUE(t->wait_for("CONSOLE: 2800-500  No client command in interrupt state. Error near: "
                          "date<END>\n(all:int)",
                          20s))
    << t->screen();
  Enter("kquit");
  ASSERT_TRUE(t->wait_for("Really want to quit? (y/n)", 20s)) << t->screen();
  Enter("y");
  ASSERT_TRUE(t->wait_for("EXIT=0", 20s)) << t->screen();
  for (int agentNo : {0, 1})
    EXPECT_TRUE(Logged(agentNo, ": all nap 60\nG ready \nI all\nQ all\n")) << agentNo;
}

TEST_F(ConsoleSession, KquitQuitsEveryAgent)
{
  StartConsole();
  StartAgent(0);
  StartAgent(1);
  ASSERT_TRUE(t->wait_for("(all)", 20s)) << t->screen();
  Enter("kq");
  ASSERT_TRUE(t->wait_for("Really want to quit? (y/n)", 20s)) << t->screen();
  Enter("Y");
  ASSERT_TRUE(t->wait_for("EXIT=0", 20s)) << t->screen();
  for (int agentNo : {0, 1}) {
    EXPECT_TRUE(Logged(agentNo, "G ready " + std::string(agentNo == 0 ? "0:1" : "2") + "\nQ all\n"))
      << agentNo;
    EXPECT_EQ(agents[static_cast<size_t>(agentNo)].wait(20s).exit_code, 0) << agentNo;
  }
}

struct Refusal {
  const char* name;
  int agentNo;
  int key;
  std::string text;
};

class ConsoleRefusal : public ConsoleSession, public ::testing::WithParamInterface<Refusal> {};

TEST_P(ConsoleRefusal, EndsTheConsoleWithItsMessage)
{
  StartConsole();
  StartAgent(GetParam().agentNo, GetParam().key);
  ASSERT_TRUE(t->wait_for(GetParam().text, 20s)) << t->screen();
  ASSERT_TRUE(t->wait_for("EXIT=0", 20s)) << t->screen();
}

INSTANTIATE_TEST_SUITE_P(
  Table, ConsoleRefusal,
  ::testing::Values(
    Refusal{"wrong_agent_number", 5, KEY, "2800-116  The new connection attempt has a wrong agent ID 5.\n [errno = "},
    Refusal{"wrong_session_key", 1, 99,
            "2800-117  The new connection attempt has a wrong session key 99 from agent 1.\n "
            "[errno = "}),
  [](const ::testing::TestParamInfo<Refusal>& info) { return std::string(info.param.name); });

TEST_F(ConsoleSession, ConnectionThatSaysNothingIsDroppedAndTheAgentsStillAccepted)
{
  StartConsole();
  // Connect once the console listens (the agents retry; this test does not).
  int silent = -1;
  for (int tries = 0; silent < 0 && tries < 100; ++tries) {
    try {
      silent = cluster::connect_tcp("127.0.0.1", PORT, 1s);
    } catch (...) {
      struct timespec pause = {0, 100000000};
      nanosleep(&pause, nullptr);
    }
  }
  ASSERT_GE(silent, 0);
  StartAgent(0);
  StartAgent(1);
  EXPECT_TRUE(t->wait_for("(all)", 40s)) << t->screen();
  close(silent);
}

TEST_F(ConsoleSession, LostAgentEndsTheConsole)
{
  StartConsole();
  StartAgent(0);
  StartAgent(1);
  ASSERT_TRUE(t->wait_for("(all)", 20s)) << t->screen();
  Enter("exit");
  ASSERT_TRUE(t->wait_for("CONSOLE: 2800-801  Connection terminated.\nEXIT=0", 20s))
    << t->screen();
}

// Without -n the console starts each agent through the remote shell (the
// stand-in runs the command here, detached from the terminal's input).
TEST_F(ConsoleSession, AgentsStartedThroughTheRemoteShell)
{
  StartConsole({"-r", RSH, "-P", FAKE_AGENT}, "host\n127.0.0.1\n127.0.0.2\n127.0.0.3\n",
               {"NUSK_RSH_RUN=1"}, true);
  ASSERT_TRUE(t->wait_for("(all)", 40s)) << t->screen();
  Enter("echo hi");
  ASSERT_TRUE(t->wait_for("0 | got echo hi\n1 | got echo hi\n2 | got echo hi\n(all)", 20s))
    << t->screen();
  Enter("kquit");
  ASSERT_TRUE(t->wait_for("Really want to quit? (y/n)", 20s)) << t->screen();
  Enter("y");
  ASSERT_TRUE(t->wait_for("EXIT=0", 20s)) << t->screen();
}

// The end of the console's input at the prompt quits the agents as kquit
// does. The input is a pipe whose writer has gone; the screen is the
// terminal.
TEST_F(ConsoleSession, EndOfInputAtThePromptActsAsKquit)
{
  std::string line = "mkfifo in; ";
  for (const std::string& word : ConsoleArgs(*c, {}, "host\n127.0.0.1\n127.0.0.2\n"))
    line += "'" + word + "' ";
  line += "< in; echo EXIT=$?; exec sleep 600";
  cluster::Command cmd;
  cmd.argv = {"sh", "-c", line};
  cmd.cwd = c->workdir();
  t = std::make_unique<Tmux>(*c, cmd, 100, 30);
  // The shell opens the pipe once this writer does; the line and then the
  // end of input wait in it.
  const cluster::Result writer =
    c->run({.argv = {"sh", "-c", "printf 'echo hi\\n' > in"}, .cwd = c->workdir()}, 20s);
  ASSERT_EQ(writer.exit_code, 0) << writer;
  StartAgent(0);
  StartAgent(1);
  ASSERT_TRUE(t->wait_for("(all) echo hi\n0 | got echo hi\n1 | got echo hi\n(all)\nEXIT=0", 20s))
    << t->screen();
  for (int agentNo : {0, 1})
    EXPECT_TRUE(Logged(agentNo, ": all echo hi\nQ all\n")) << agentNo;
}

// The line editor through the console: each row enters its earlier lines,
// then its keys and Enter; the one client runs the line and shows it.
struct Earlier {
  std::string line;
  std::string shown; // waited for; empty: the client's answer to the line
};

struct Step {
  std::string text; // typed first
  std::vector<std::string> keys;
};

struct Editing {
  const char* name;
  std::vector<Earlier> earlier;
  std::vector<Step> steps;
  std::string entered; // the line the client received
};

class ConsoleEditing : public ConsoleSession, public ::testing::WithParamInterface<Editing> {};

TEST_P(ConsoleEditing, KeysGiveTheLine)
{
  const Editing& e = GetParam();
  StartConsole({}, "host\n127.0.0.1\n");
  StartAgent(0);
  ASSERT_TRUE(t->wait_for("(all)", 20s)) << t->screen();
  for (const Earlier& earlier : e.earlier) {
    Enter(earlier.line);
    const std::string shown =
      earlier.shown.empty() ? "0 | got " + earlier.line + "\n(all)" : earlier.shown;
    ASSERT_TRUE(t->wait_for(shown, 20s)) << t->screen();
  }
  for (const Step& step : e.steps) {
    if (!step.text.empty())
      t->type(step.text);
    if (!step.keys.empty())
      t->send_keys(step.keys);
  }
  t->send_keys({"Enter"});
  EXPECT_TRUE(t->wait_for("0 | got " + e.entered + "\n(all)", 20s)) << t->screen();
  EXPECT_TRUE(Logged(0, ": all " + e.entered + "\n"));
}

const std::vector<Earlier> THREE_LINES = {{"echo ls", ""}, {"echo pwd", ""}, {"echo ls -l", ""}};

INSTANTIATE_TEST_SUITE_P(
  Table, ConsoleEditing,
  ::testing::Values(
    Editing{"typing", {}, {{"echo hello world", {}}}, "echo hello world"},
    Editing{"arrow_keys_and_delete_key", {}, {{"echo abXd", {"Left", "Left", "DC"}}, {"c", {}}},
            "echo abcd"},
    Editing{"home_end_and_backspace_keys",
            {},
            {{"bc", {"Home"}}, {"echo a", {"End", "BSpace"}}, {"z", {}}},
            "echo abz"},
    Editing{"insert_key_switches_to_overwrite", {}, {{"echo abc", {"Home", "IC"}}, {"X", {}}},
            "Xcho abc"},
    Editing{"control_keys",
            {},
            {{"echo hello world", {"C-a", "C-f", "C-f", "C-f", "C-f", "C-f", "C-f", "C-f", "C-f",
                                   "C-f", "C-f", "C-k"}}},
            "echo hello"},
    Editing{"history_recall_with_arrows", THREE_LINES, {{"", {"Up", "Up", "Down"}}, {" -a", {}}},
            "echo ls -l -a"},
    Editing{"history_recall_with_control_keys", THREE_LINES, {{"", {"C-p", "C-p"}}, {"X", {}}},
            "echo pwdX"},
    Editing{"history_search", THREE_LINES, {{"ls", {"C-r", "C-r"}}, {"2", {}}}, "echo ls2"},
    // The answer to the kquit question is a line of the history.
    Editing{"kquit_answer_enters_the_history",
            {{"kquit", "Really want to quit? (y/n)"}, {"n", "(y/n) n\n(all)"}},
            {{"", {"C-p", "C-a"}}, {"echo ", {}}},
            "echo n"}),
  [](const ::testing::TestParamInfo<Editing>& info) { return std::string(info.param.name); });

// Groups and the current group: each command reaches exactly the members
// of the current group as they are when it is sent, also after the group
// changed while it was current.
TEST_F(ConsoleSession, CommandsReachTheCurrentGroupAsItIsThen)
{
  StartConsole();
  StartAgent(0);
  StartAgent(1);
  ASSERT_TRUE(t->wait_for("(all)", 20s)) << t->screen();
  struct Row {
    std::string line;
    std::string shown;
  };
  const std::vector<Row> rows = {
    {"group a = 0 2", "a:  0 2\n(all)"},
    {"on a", "(all) on a\n(a)"},
    {"echo one", "0 | got echo one\n2 | got echo one\n(a)"},
    {"group a + 1", "a:  0:2\n(a)"},
    {"echo two", "0 | got echo two\n1 | got echo two\n2 | got echo two\n(a)"},
    {"group a - 0 2", "a:  1\n(a)"},
    {"echo three", "(a) echo three\n1 | got echo three\n(a)"},
    {"on 2", "(a) on 2\n(2)"},
    {"echo four", "(2) echo four\n2 | got echo four\n(2)"},
    {"group", "a:  1\nall:  0:2\nready:  0:2\n(2)"},
  };
  for (const Row& row : rows) {
    Enter(row.line);
    ASSERT_TRUE(t->wait_for(row.shown, 20s)) << row.line << "\n" << t->screen();
  }
  EXPECT_TRUE(Logged(0, ": a echo two\nG a 1\n: a echo three\n"));
  EXPECT_TRUE(Logged(1, ": a echo two\nG a \n: 2 echo four\n"));
}

// A signal that ends the console ends it by that signal, with the terminal
// put back as it was found.
struct Ending {
  const char* name;
  int sig;          // sent with kill; 0: the interrupt key; -1: kquit answered y
  bool atPrompt;    // else while the console waits for its agents
  std::string exit; // the shell's report of the status
};

class ConsoleEnding : public ConsoleSession, public ::testing::WithParamInterface<Ending> {};

TEST_P(ConsoleEnding, RestoresTheTerminalAndEndsBySignal)
{
  const Ending& e = GetParam();
  std::string line = "trap : INT; stty -g > before; sh -c 'echo PID=$$; exec";
  for (const std::string& word : ConsoleArgs(*c))
    line += " " + word;
  line += "'; echo EXIT=$?; stty -g > after; exec sleep 600";
  cluster::Command cmd;
  cmd.argv = {"sh", "-c", line};
  cmd.cwd = c->workdir();
  cmd.env = {"NUSK_FAKE_LOG=" + c->workdir()};
  t = std::make_unique<Tmux>(*c, cmd, 100, 30);
  ASSERT_TRUE(t->wait_for("PID=", 20s)) << t->screen();
  const std::string screen = t->screen();
  const pid_t pid = atoi(screen.c_str() + screen.find("PID=") + 4);
  if (e.atPrompt) {
    StartAgent(0);
    StartAgent(1);
    ASSERT_TRUE(t->wait_for("(all)", 20s)) << t->screen();
  } else {
    // Listening, and waiting for the agents.
    for (int tries = 0; tries < 100; ++tries) {
      try {
        close(cluster::connect_tcp("127.0.0.1", PORT, 1s));
        break;
      } catch (...) {
        struct timespec pause = {0, 100000000};
        nanosleep(&pause, nullptr);
      }
    }
  }
  if (e.sig == 0) {
    t->send_keys({"C-c"});
  } else if (e.sig == -1) {
    Enter("kquit");
    ASSERT_TRUE(t->wait_for("Really want to quit? (y/n)", 20s)) << t->screen();
    Enter("y");
  } else {
    kill(pid, e.sig);
  }
  ASSERT_TRUE(t->wait_for(e.exit, 20s)) << t->screen();
  // The agents were told to quit, or saw the console's connection close.
  ASSERT_TRUE(agents.empty() || Logged(0, e.sig == -1 ? "Q all\n" : "closed\n"));
  const cluster::Result r = c->run({.argv = {"cat", "before", "after"}});
  const std::string both = r.out;
  ASSERT_EQ(both.size() % 2, 0u) << both;
  EXPECT_EQ(both.substr(0, both.size() / 2), both.substr(both.size() / 2)) << both;
  EXPECT_NE(both.find(':'), std::string::npos) << both; // a real settings line
}

INSTANTIATE_TEST_SUITE_P(
  Table, ConsoleEnding,
  ::testing::Values(Ending{"kquit_at_the_prompt", -1, true, "EXIT=0"},
                    Ending{"interrupt_key_while_waiting_for_agents", 0, false, "EXIT=130"},
                    Ending{"terminate_at_the_prompt", SIGTERM, true, "EXIT=143"},
                    Ending{"hang_up_at_the_prompt", SIGHUP, true, "EXIT=129"}),
  [](const ::testing::TestParamInfo<Ending>& info) { return std::string(info.param.name); });

} // namespace
