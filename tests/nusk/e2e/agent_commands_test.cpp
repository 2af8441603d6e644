// The console's own commands over real agents and interactive shells:
// commands to a group and to one client, the interrupt key followed by
// interrupt or by leave, a help request for a client, and the enter key.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agent_session.h"

using namespace shelltest;

namespace {

bool Has(const std::vector<std::string>& rows, const std::string& row)
{
  return std::find(rows.begin(), rows.end(), row) != rows.end();
}

TEST_F(ShellSession, CommandsToAGroupAndToOneClientReachOnlyThem)
{
  StartConsole(SHELL_CONFIG, THREE_NODES);
  ASSERT_TRUE(t->wait_for("(all)", 60s)) << t->screen();
  Enter("group a = 0 2");
  Enter("on a");
  ASSERT_TRUE(t->wait_for("(a)", 20s)) << t->screen();
  Enter("echo in %id");
  ASSERT_TRUE(Shows(PerClient({0, 2}, {"in %id"}, true), "(a)")) << t->screen();
  EXPECT_FALSE(Has(Screen(), "1 | in 1")) << t->screen();
  Enter("on 1");
  ASSERT_TRUE(t->wait_for("(1)", 20s)) << t->screen();
  Enter("echo one %id");
  ASSERT_TRUE(Shows(PerClient({1}, {"one 1"}, true), "(1)")) << t->screen();
  EXPECT_FALSE(Has(Screen(), "0 | one 0")) << t->screen();
  EXPECT_FALSE(Has(Screen(), "2 | one 2")) << t->screen();
  Enter("on all");
  ASSERT_TRUE(t->wait_for("(all)", 20s)) << t->screen();
  Quit();
  EXPECT_TRUE(NoneLeft({"nuska", "/bin/sh -i"}));
}

// The interrupt key gives the interrupt state; interrupt then makes every
// agent stop its busy clients' foreground command, and the clients prompt
// again.
TEST_F(ShellSession, InterruptKeyThenInterruptStopsTheLongCommand)
{
  StartConsole(SHELL_CONFIG, THREE_NODES);
  ASSERT_TRUE(t->wait_for("(all)", 60s)) << t->screen();
  Enter("sleep 61");
  ASSERT_TRUE(Running("sleep 61", 3));
  t->send_keys({"C-c"});
  ASSERT_TRUE(t->wait_for("(all:int)", 20s)) << t->screen();
  Enter("interrupt");
  ASSERT_TRUE(Shows({}, "(all)")) << t->screen();
  EXPECT_TRUE(NoneLeft({"sleep 61"}, 10s));
  Enter("echo after %id");
  ASSERT_TRUE(Shows(PerClient({0, 1, 2}, {"after %id"}))) << t->screen();
  Quit();
  EXPECT_TRUE(NoneLeft({"nuska", "/bin/sh -i"}));
}

// leave takes the console out of the interrupt state without interrupting:
// the clients finish their command and the prompt comes after them.
TEST_F(ShellSession, LeaveWaitsForTheClientsAgainWithoutInterrupting)
{
  StartConsole(SHELL_CONFIG, THREE_NODES);
  ASSERT_TRUE(t->wait_for("(all)", 60s)) << t->screen();
  Enter("sleep 4 && echo slept %id");
  Running("sleep 4", 3); // the key comes while they run
  t->send_keys({"C-c"});
  ASSERT_TRUE(t->wait_for("(all:int)", 20s)) << t->screen();
  Enter("leave");
  // (The terminal echoes the key as ^C in front of the next output.)
  ASSERT_TRUE(Shows(PerClient({0, 1, 2}, {"slept %id"}))) << t->screen();
  Quit();
}

TEST_F(ShellSession, HelpRequestGoesToTheFirstClientOfTheGroupOnly)
{
  StartConsole(SHELL_CONFIG, THREE_NODES);
  ASSERT_TRUE(t->wait_for("(all)", 60s)) << t->screen();
  Enter("help cd");
  // dash has no help command: client 0 says so, and nobody else is asked.
  ASSERT_TRUE(Shows(PerClient({0}, {"/bin/sh: 1: help: not found"}, true))) << t->screen();
  const std::vector<std::string> rows = Screen();
  EXPECT_FALSE(Has(rows, "1 | " + NO_TTY)) << t->screen();
  EXPECT_FALSE(Has(rows, "2 | " + NO_TTY)) << t->screen();
  Quit();
}

TEST_F(ShellSession, EmptyLineSendsTheEnterKeyToEveryClient)
{
  StartConsole(SHELL_CONFIG + "key_enter=echo entered\n", THREE_NODES);
  ASSERT_TRUE(t->wait_for("(all)", 60s)) << t->screen();
  Enter("");
  ASSERT_TRUE(Shows(PerClient({0, 1, 2}, {"entered"}, true))) << t->screen();
  Quit();
}

} // namespace
