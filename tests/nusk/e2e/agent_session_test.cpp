// The whole distributed shell in a terminal: the real console starts the
// real agents through the remote shell (the stand-in, which runs the
// command here in a session of its own, as a remote host would) on the
// three node addresses, and each agent runs interactive shells as its
// clients.
#include <dirent.h>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agent_session.h"

using namespace shelltest;

namespace {

const std::vector<int> THREE = {0, 1, 2};

TEST_F(ShellSession, CommandsToAllShowEachClientsOutputBehindItsNumber)
{
  StartConsole(SHELL_CONFIG, THREE_NODES);
  ASSERT_TRUE(t->wait_for("(all)", 60s)) << t->screen();
  EXPECT_EQ(Screen(), (std::vector<std::string>{"(all)"}));
  Enter("echo hi %id");
  ASSERT_TRUE(Shows(PerClient(THREE, {"hi %id"}, true))) << t->screen();
  // The agents substitute each client's own variables.
  Enter("echo $((%id * 10)) on %host");
  std::vector<std::vector<std::string>> answers = {{"0 | 0 on 127.0.0.1"},
                                                    {"1 | 10 on 127.0.0.2"},
                                                    {"2 | 20 on 127.0.0.3"}};
  ASSERT_TRUE(Shows(answers)) << t->screen();
  Quit();
  EXPECT_TRUE(NoneLeft({"nuska", "/bin/sh -i"}));
}

TEST_F(ShellSession, PromptOnlyOnceEveryClientIsReady)
{
  StartConsole(SHELL_CONFIG, THREE_NODES);
  ASSERT_TRUE(t->wait_for("(all)", 60s)) << t->screen();
  Enter("sleep $((%id * 3)); echo done %id");
  ASSERT_TRUE(t->wait_for("0 | done 0", 30s)) << t->screen();
  const std::vector<std::string> early = Screen();
  if (std::find(early.begin(), early.end(), "2 | done 2") == early.end()) {
    // Client 2 still sleeps: output shown, no prompt.
    EXPECT_NE(early.back(), "(all)") << t->screen();
  }
  ASSERT_TRUE(Shows(PerClient(THREE, {"done %id"}))) << t->screen();
  Quit();
}

// The interrupt key gives the interrupt state while the clients are busy;
// kquit from there interrupts them before it ends them.
TEST_F(ShellSession, InterruptKeyDuringALongCommandThenKquitEndsEverything)
{
  StartConsole(SHELL_CONFIG, THREE_NODES);
  ASSERT_TRUE(t->wait_for("(all)", 60s)) << t->screen();
  Enter("sleep 61");
  ASSERT_TRUE(Running("sleep 61", 3));
  t->send_keys({"C-c"});
  ASSERT_TRUE(t->wait_for("(all:int)", 20s)) << t->screen();
  // The agents are not in the terminal's process group: only the console
  // took the key, and the clients still run their command.
  EXPECT_EQ(Processes("sleep 61").size(), 3u);
  Quit();
  EXPECT_TRUE(NoneLeft({"nuska", "/bin/sh -i", "sleep 61"}));
}

// A client that ends ends its agent, and a lost agent ends the console; the
// other agents then lose the console and end, killing their clients.
TEST_F(ShellSession, ClientThatExitsEndsItsAgentAndTheConsole)
{
  StartConsole(SHELL_CONFIG, THREE_NODES);
  ASSERT_TRUE(t->wait_for("(all)", 60s)) << t->screen();
  Enter("[ %id != 1 ] || exit");
  ASSERT_TRUE(t->wait_for("CONSOLE: 2800-801  Connection terminated.", 30s)) << t->screen();
  ASSERT_TRUE(t->wait_for("EXIT=0", 20s)) << t->screen();
  EXPECT_TRUE(NoneLeft({"nuska", "/bin/sh -i"}));
}

const std::string TWO_NODES = "host\n127.0.0.1\n127.0.0.2\n";

// An agent whose client cannot start reports it; the console shows what the
// client said (the cause) above the report behind the agent's host (the
// effect), and then loses that agent.
TEST_F(ShellSession, ClientThatCannotStartIsReportedByItsAgentBelowItsCause)
{
  StartConsole("client=/nonexistent/shell %id\nclient_prompt=nsk>\n", TWO_NODES);
  ASSERT_TRUE(t->wait_for("(all)", 60s)) << t->screen();
  Enter("echo hi");
  ASSERT_TRUE(t->wait_for("EXIT=0", 30s)) << t->screen();
  const std::vector<std::string> rows = Screen();
  int reports = 0;
  for (int id = 0; id < 2; ++id) {
    const std::string report = "127.0.0." + std::to_string(id + 1) +
                               ": 2800-141  Failed launching client '/nonexistent/shell " +
                               std::to_string(id) + "'.";
    if (std::find(rows.begin(), rows.end(), report) == rows.end())
      continue; // the console may end on the first agent's loss
    ++reports;
    EXPECT_TRUE(InOrder(rows, {"(all) echo hi",
                               std::to_string(id) +
                                 " | 2800-140  Client '/nonexistent/shell' not found.",
                               report, "CONSOLE: 2800-801  Connection terminated.", "EXIT=0"}))
      << t->screen();
  }
  EXPECT_GE(reports, 1) << t->screen();
  EXPECT_TRUE(NoneLeft({"nuska"}));
}

// Clients that never show their prompt: kquit does not wait for the first
// prompt that will never come.
const std::string SILENT_CLIENT = "client=/bin/cat -\n"
                                  "client_prompt=fc>\n"
                                  "interrupt_command=kill -INT %child_pid\n";

TEST_F(ShellSession, KquitWhileAgentsWaitForAFirstPromptEndsEverythingAtOnce)
{
  StartConsole(SILENT_CLIENT, TWO_NODES);
  ASSERT_TRUE(t->wait_for("(all)", 60s)) << t->screen();
  Enter("hello");
  ASSERT_TRUE(Running("/bin/cat -", 2));
  ASSERT_TRUE(InterruptKeyUntil("(all:int)")) << t->screen();
  Enter("kquit");
  ASSERT_TRUE(t->wait_for("Really want to quit? (y/n)", 20s)) << t->screen();
  Enter("y");
  EXPECT_TRUE(t->wait_for("EXIT=0", 5s)) << t->screen();
  EXPECT_TRUE(NoneLeft({"nuska", "/bin/cat -"}, 5s));
}

// An agent killed while the other waits for a first prompt: the console
// ends on the lost agent, and the other agent, which loses the console,
// kills its client and ends.
TEST_F(ShellSession, KilledAgentLeavesNoOtherAgentOrClient)
{
  StartConsole(SILENT_CLIENT, TWO_NODES);
  ASSERT_TRUE(t->wait_for("(all)", 60s)) << t->screen();
  Enter("hello");
  ASSERT_TRUE(Running("/bin/cat -", 2));
  const int agent = AgentPid(1);
  ASSERT_GT(agent, 0);
  ASSERT_EQ(c->run({.argv = {"kill", "-KILL", std::to_string(agent)}}).exit_code, 0);
  ASSERT_TRUE(t->wait_for("CONSOLE: 2800-801  Connection terminated.", 20s)) << t->screen();
  ASSERT_TRUE(t->wait_for("EXIT=0", 20s)) << t->screen();
  EXPECT_TRUE(NoneLeft({"nuska", "/bin/cat -"}, 5s));
}

// Agents that never connect (a wrong agent path) end the wait after a
// bound, with the agents and their hosts named.
TEST_F(ShellSession, AgentsThatNeverConnectAreNamedAfterTheBound)
{
  StartConsole(SHELL_CONFIG, TWO_NODES, {"-P", "/no/such/nuska"});
  ASSERT_TRUE(t->wait_for("EXIT=0", 120s)) << t->screen();
  EXPECT_EQ(Screen(), (std::vector<std::string>{
                        "CONSOLE: 2800-803  No connection within 60 seconds from agent 0 on "
                        "127.0.0.1, agent 1 on 127.0.0.2.",
                        "EXIT=0"}));
}

// Lines longer than the agent's pieces, from three clients at once: each is
// one screen line behind one label. A question without a newline is shown
// without waiting for the rest of its line, on a line of its own.
TEST_F(ShellSession, LongLinesOfSeveralClientsAreNotSplicedAndAQuestionIsShown)
{
  StartConsole(SHELL_CONFIG, "host\n127.0.0.1\n127.0.0.1\n127.0.0.2\n", {}, "setsid " + RSH,
               {"NUSK_RSH_RUN=1"}, 5100);
  ASSERT_TRUE(t->wait_for("(all)", 60s)) << t->screen();
  Enter("yes %id | head -n 5002 | tr -d '\\n'; echo");
  std::vector<std::vector<std::string>> lines;
  for (int id = 0; id < 3; ++id)
    lines.push_back({std::to_string(id) + " | " + NO_TTY,
                     std::to_string(id) + " | " + std::string(5002, static_cast<char>('0' + id))});
  ASSERT_TRUE(Shows(lines)) << t->screen();
  for (const std::string& row : Screen()) {
    if (!row.empty() && row[0] != '(') {
      EXPECT_EQ(row.find(" | ", row.find(" | ") + 1), std::string::npos) << row.substr(0, 80);
    }
  }

  Enter("printf 'Continue? [y/n] '; read answer");
  const auto asked = [&] {
    const std::vector<std::string> rows = Screen();
    for (int id = 0; id < 3; ++id)
      if (std::count(rows.begin(), rows.end(), std::to_string(id) + " | Continue? [y/n]") != 1)
        return false;
    return true;
  };
  for (int tries = 0; tries < 100 && !asked(); ++tries)
    t->wait_for("Continue? [y/n]", 100ms);
  ASSERT_TRUE(asked()) << t->screen();
  // The console's own prompt comes on a line of its own below.
  ASSERT_TRUE(InterruptKeyUntil("(all:int)")) << t->screen();
  const std::string last = Screen().back();
  EXPECT_TRUE(last == "(all:int)" || last == "^C(all:int)") << t->screen();
  Quit();
  EXPECT_TRUE(NoneLeft({"nuska", "/bin/sh -i"}));
}

struct FanOutRow {
  const char* name;
  std::vector<std::string> options;
  std::string instance;
  int clients;
  size_t calls;            // remote shell calls in all
  std::string firstCall;   // what the console's first call carries
};

class ShellFanOut : public ShellSession, public ::testing::WithParamInterface<FanOutRow> {};

std::vector<std::string> RecordedCommands(const std::string& dir)
{
  std::vector<std::string> commands;
  DIR* d = opendir(dir.c_str());
  if (d == nullptr)
    return commands;
  while (struct dirent* e = readdir(d)) {
    const std::string name = e->d_name;
    if (name.size() < 5 || name.substr(name.size() - 5) != ".argv")
      continue;
    std::ifstream f(dir + "/" + name);
    std::vector<std::string> argv;
    std::string word;
    while (std::getline(f, word, '\0'))
      argv.push_back(word);
    if (!argv.empty())
      commands.push_back(argv.back());
  }
  closedir(d);
  return commands;
}

TEST_P(ShellFanOut, MoreAgentsThanTheFactorAllServeTheirClients)
{
  const FanOutRow& row = GetParam();
  const std::string log = c->workdir() + "/rsh";
  ASSERT_TRUE(c->run({.argv = {"mkdir", log}}).exit_code == 0);
  StartConsole(SHELL_CONFIG, row.instance, row.options, "setsid " + RSH,
               {"NUSK_RSH_RUN=1", "NUSK_RSH_LOG=" + log});
  ASSERT_TRUE(t->wait_for("(all)", 60s)) << t->screen();
  std::vector<int> ids;
  for (int id = 0; id < row.clients; ++id)
    ids.push_back(id);
  Enter("echo hi %id");
  ASSERT_TRUE(Shows(PerClient(ids, {"hi %id"}, true))) << t->screen();
  const std::vector<std::string> calls = RecordedCommands(log);
  EXPECT_EQ(calls.size(), row.calls);
  EXPECT_EQ(std::count_if(calls.begin(), calls.end(),
                          [&](const std::string& call) {
                            return call.find(row.firstCall) != std::string::npos;
                          }),
            1)
    << row.firstCall;
  Quit();
  EXPECT_TRUE(NoneLeft({"nuska", "/bin/sh -i"}));
}

INSTANTIATE_TEST_SUITE_P(
  Table, ShellFanOut,
  ::testing::Values(
    // Agent 0 starts agent 1, which starts agent 2.
    FanOutRow{"chain_of_three_agents_with_fan_out_1", {"-f", "1"}, THREE_NODES, 3, 3,
              " 0 -p 18811 -k 5151 -i 0 -r \"setsid " + RSH + "\" -P " NUSKA_BIN
              " -H 127.0.0.2:127.0.0.3 -f 1 >&- 2>&- <&- &"},
    // Five agents in batches of two: 0 starts 1, 2 starts 3, 4 alone.
    FanOutRow{"one_agent_per_client_in_batches_of_two",
              {"-1", "-f", "2"},
              "host\n127.0.0.1\n127.0.0.2\n127.0.0.3\n127.0.0.1\n127.0.0.2\n",
              5,
              5,
              " 2 -p 18811 -k 5151 -i 0 -r \"setsid " + RSH + "\" -P " NUSKA_BIN
              " -H 127.0.0.1 -f 2 >&- 2>&- <&- &"}),
  [](const ::testing::TestParamInfo<FanOutRow>& info) { return std::string(info.param.name); });

} // namespace
