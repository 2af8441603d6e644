// Groups and the current group with the whole distributed shell in a
// terminal: the real console, real agents on the three node addresses and
// interactive shells as clients. A command reaches exactly the members of
// the current group as they are when it is sent: after a change of the
// group while it is current, after `on ready`, and in the interrupt state.
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "agent_session.h"

using namespace shelltest;

namespace {

class ShellGroups : public ShellSession {
protected:
  // The prompt the next line is typed at.
  std::string prompt_ = "(all)";

  // The clients' answers to a command, each behind its number; a client
  // that starts with it first says that it has no terminal.
  std::vector<std::vector<std::string>> Answers(const std::vector<int>& started,
                                                const std::vector<int>& starting,
                                                const std::string& line)
  {
    std::vector<std::vector<std::string>> answers = PerClient(started, {line});
    for (const std::vector<std::string>& sequence : PerClient(starting, {line}, true))
      answers.push_back(sequence);
    return answers;
  }

  // Enters a line and waits for exactly these clients' answers behind it,
  // then the prompt.
  void Run(const std::string& line, const std::vector<int>& started,
           const std::vector<int>& starting, const std::string& answer, const std::string& prompt)
  {
    const size_t before = Screen().size();
    Enter(line);
    std::vector<std::vector<std::string>> sequences = Answers(started, starting, answer);
    sequences.push_back({prompt_ + " " + line});
    prompt_ = prompt;
    ASSERT_TRUE(Shows(sequences, prompt)) << line << "\n" << t->screen();
    // Nobody else answered.
    const std::vector<std::string> rows = Screen();
    size_t answers = 0;
    for (size_t i = before; i < rows.size(); ++i)
      if (rows[i].find(" | ") != std::string::npos)
        ++answers;
    EXPECT_EQ(answers, started.size() + 2 * starting.size()) << line << "\n" << t->screen();
  }

  // Enters a console command and waits for what it shows, then the prompt.
  void Console(const std::string& line, const std::vector<std::string>& shown,
               const std::string& prompt)
  {
    Enter(line);
    std::vector<std::string> rows = {prompt_ + " " + line};
    rows.insert(rows.end(), shown.begin(), shown.end());
    prompt_ = prompt;
    ASSERT_TRUE(Shows({rows}, prompt)) << line << "\n" << t->screen();
  }

  // Enters a line that keeps the group busy, then presses the interrupt
  // key until the console shows `prompt` as its last row. The console takes
  // the key only while it waits for the busy group.
  // The terminal echoes each key pressed while the console waits as "^C"
  // in front of the prompt.
  bool Interrupt(const std::string& line, const std::string& prompt)
  {
    Enter(line);
    for (int tries = 0; tries < 100; ++tries) {
      if (tries % 5 == 0)
        t->send_keys({"C-c"});
      std::this_thread::sleep_for(200ms);
      std::string last = Screen().back();
      while (last.rfind("^C", 0) == 0)
        last.erase(0, 2);
      if (last == prompt) {
        prompt_ = Screen().back();
        return true;
      }
    }
    return false;
  }
};

TEST_F(ShellGroups, CommandsReachTheCurrentGroupAsItIsWhenSent)
{
  StartConsole(SHELL_CONFIG, THREE_NODES);
  ASSERT_TRUE(t->wait_for("(all)", 60s)) << t->screen();
  Console("group a = 0 2", {"a:  0 2"}, "(all)");
  Console("on a", {}, "(a)");
  Run("echo one %id", {}, {0, 2}, "one %id", "(a)");
  // The group changes while it is current.
  Console("group a + 1", {"a:  0:2"}, "(a)");
  Run("echo two %id", {0, 2}, {1}, "two %id", "(a)");
  Console("group a - 0 2", {"a:  1"}, "(a)");
  Run("echo three %id", {1}, {}, "three %id", "(a)");
  Console("on 2", {}, "(2)");
  Run("echo four %id", {2}, {}, "four %id", "(2)");
  Console("group", {"a:  1", "all:  0:2", "ready:  0:2"}, "(2)");
  // The last member leaves: the group is gone, and so are its commands.
  Console("group a - 1", {"CONSOLE: 2800-600  Group a is empty and deleted."}, "(2)");
  Console("on a", {"CONSOLE: 2800-550  Must specify an existing group. Error near: a<END>"},
          "(2)");
  Console("on all", {}, "(all)");
  Run("echo five %id", {0, 1, 2}, {}, "five %id", "(all)");
  Quit();
  EXPECT_TRUE(NoneLeft({"nuska", "/bin/sh -i"}));
}

// "ready" holds the clients that were ready after the last wait; each agent
// knows its share of it, so a command for it reaches those clients alone.
TEST_F(ShellGroups, OnReadyReachesTheReadyClientsOnly)
{
  StartConsole(SHELL_CONFIG, THREE_NODES);
  ASSERT_TRUE(t->wait_for("(all)", 60s)) << t->screen();
  Run("echo up %id", {}, {0, 1, 2}, "up %id", "(all)");
  Console("on 1", {}, "(1)");
  ASSERT_TRUE(Interrupt("sleep 61", "(1:int)")) << t->screen();
  EXPECT_TRUE(Running("sleep 61", 1));
  Console("group ready", {"ready:  0 2"}, "(1:int)");
  // The group is ready, so the next wait leaves the interrupt state.
  Console("on ready", {}, "(ready)");
  Run("echo r %id", {0, 2}, {}, "r %id", "(ready)");
  EXPECT_EQ(Processes("sleep 61").size(), 1u);
  // Back on the busy client: interrupt it and wait for its prompt.
  ASSERT_TRUE(Interrupt("on 1", "(1:int)")) << t->screen();
  Console("interrupt", {}, "(1)");
  EXPECT_TRUE(Running("sleep 61", 0));
  Console("group ready", {"ready:  0:2"}, "(1)");
  Quit();
  EXPECT_TRUE(NoneLeft({"nuska", "/bin/sh -i", "sleep 61"}));
}

} // namespace
