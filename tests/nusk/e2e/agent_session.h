// Helpers of the end-to-end tests of the whole distributed shell: the real
// console in a terminal (tmux), the real agents started through a remote
// shell on the three node addresses, and real client programs.
#pragma once

#include <algorithm>
#include <chrono>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "cluster.h"
#include "tmux_keys.h"

namespace shelltest {

using namespace std::chrono_literals;
using cluster::Cluster;
using cluster::Tmux;

constexpr int PORT = 18811;
constexpr int KEY = 5151;
const std::string RSH = TEST_BIN_DIR "/standins/nusk_rsh";
const std::string FAKECLIENT = SOURCE_DIR "/tests/nusk/remote/fakeclient";

/// An interactive shell as the client; its foreground command is what an
/// interrupt stops (the shell itself takes no interrupt).
const std::string SHELL_CONFIG = "client=env PS1=nsk> /bin/sh -i\n"
                                 "client_prompt=nsk>\n"
                                 "interrupt_command=kill -INT %child_pid\n";
/// What interactive dash says first when it has no terminal.
const std::string NO_TTY = "/bin/sh: 0: can't access tty; job control turned off";

const std::string THREE_NODES = "host\n127.0.0.1\n127.0.0.2\n127.0.0.3\n";


/// Whether `lines` appear among `rows` in this order (other rows may come
/// between them).
inline bool InOrder(const std::vector<std::string>& rows, const std::vector<std::string>& lines)
{
  size_t at = 0;
  for (const std::string& row : rows)
    if (at < lines.size() && row == lines[at])
      ++at;
  return at == lines.size();
}

class ShellSession : public ::testing::Test {
protected:
  std::unique_ptr<Cluster> c;
  std::unique_ptr<Tmux> t;

  void SetUp() override
  {
    CLUSTER_SKIP_UNLESS_AVAILABLE();
    c = std::make_unique<Cluster>();
  }
  void TearDown() override
  {
    t.reset();
    c.reset();
  }

  /// The console in a pane, starting its agents through `remoteShell`; a
  /// shell around it shows its exit status and keeps the pane alive.
  void StartConsole(const std::string& config, const std::string& instance,
                    std::vector<std::string> extra = {},
                    const std::string& remoteShell = "setsid " + RSH,
                    std::vector<std::string> env = {"NUSK_RSH_RUN=1"}, int cols = 120)
  {
    c->write_user_file(c->workdir() + "/t.cfg", config);
    c->write_user_file(c->workdir() + "/t.inst", instance);
    std::vector<std::string> args = {NUSK_BIN, "-p", std::to_string(PORT), "-k",
                                     std::to_string(KEY), "-H", "127.0.0.1", "-P", NUSKA_BIN,
                                     "-r", remoteShell, "-c", "t.cfg", "-t", "t.inst"};
    args.insert(args.end(), extra.begin(), extra.end());
    std::string line = "trap : INT; ";
    for (const std::string& word : args)
      line += "'" + word + "' ";
    line += "; echo EXIT=$?; exec sleep 600";
    cluster::Command cmd;
    cmd.argv = {"sh", "-c", line};
    cmd.cwd = c->workdir();
    cmd.env = std::move(env);
    t = std::make_unique<Tmux>(*c, cmd, cols, 50);
  }

  void Enter(const std::string& text)
  {
    t->type(text);
    t->send_keys({"Enter"});
  }

  void Quit()
  {
    Enter("kquit");
    ASSERT_TRUE(t->wait_for("Really want to quit? (y/n)", 20s)) << t->screen();
    Enter("y");
    ASSERT_TRUE(t->wait_for("EXIT=0", 30s)) << t->screen();
  }

  std::vector<std::string> Screen() { return t->rows(); }

  bool InterruptKeyUntil(const std::string& text) { return shelltest::InterruptKeyUntil(*t, text); }

  /// The process id of the test user's running agent `agentNo`, or 0.
  int AgentPid(int agentNo)
  {
    const cluster::Result r =
      c->run({.argv = {"ps", "-u", cluster::kTestUser, "-o", "pid=,stat=,args="}}, 20s);
    const std::string mark = " 127.0.0.1 " + std::to_string(agentNo) + " -p ";
    std::istringstream lines(r.out);
    std::string line;
    while (std::getline(lines, line)) {
      std::istringstream words(line);
      int pid = 0;
      std::string stat, args;
      words >> pid >> stat;
      std::getline(words >> std::ws, args);
      if (stat[0] != 'Z' && args.rfind(NUSKA_BIN + mark, 0) == 0)
        return pid;
    }
    return 0;
  }

  /// Waits until the screen shows each of `sequences` in its order (lines
  /// of different sequences may come in any order) with `prompt` as its
  /// last row.
  bool Shows(const std::vector<std::vector<std::string>>& sequences,
             const std::string& prompt = "(all)", std::chrono::seconds bound = 30s)
  {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    for (;;) {
      const std::vector<std::string> rows = Screen();
      bool all = !rows.empty() && rows.back() == prompt;
      for (const std::vector<std::string>& lines : sequences)
        all = all && InOrder(rows, lines);
      if (all)
        return true;
      if (std::chrono::steady_clock::now() > deadline)
        return false;
      t->wait_for(prompt, 1s);
      std::this_thread::sleep_for(100ms);
    }
  }

  /// The test user's running processes (not those that ended and wait to
  /// be reaped) whose program is `what`, or, when `what` holds a blank,
  /// whose command line holds it: "program args...".
  std::vector<std::string> Processes(const std::string& what)
  {
    const cluster::Result r =
      c->run({.argv = {"ps", "-u", cluster::kTestUser, "-o", "stat=,comm=,args="}}, 20s);
    std::vector<std::string> found;
    std::istringstream lines(r.out);
    std::string line;
    while (std::getline(lines, line)) {
      std::istringstream words(line);
      std::string stat, comm, args;
      words >> stat >> comm;
      std::getline(words >> std::ws, args);
      if (stat[0] == 'Z')
        continue;
      const bool match = what.find(' ') == std::string::npos ? comm == what
                                                              : args.find(what) != std::string::npos;
      if (match)
        found.push_back(comm + " " + args);
    }
    return found;
  }

  /// Waits until no process of the test user runs a command line holding
  /// any of `what`; false (with what is left) after the bound.
  ::testing::AssertionResult NoneLeft(const std::vector<std::string>& what,
                                      std::chrono::seconds bound = 30s)
  {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    for (;;) {
      std::vector<std::string> left;
      for (const std::string& w : what)
        for (const std::string& p : Processes(w))
          left.push_back(p);
      if (left.empty())
        return ::testing::AssertionSuccess();
      if (std::chrono::steady_clock::now() > deadline) {
        std::string text;
        for (const std::string& p : left)
          text += p + "\n";
        return ::testing::AssertionFailure() << "still running:\n" << text;
      }
      std::this_thread::sleep_for(200ms);
    }
  }

  /// Waits until `n` processes of the test user run `what` (as Processes).
  bool Running(const std::string& what, size_t n)
  {
    for (int tries = 0; tries < 300; ++tries) {
      if (Processes(what).size() == n)
        return true;
      std::this_thread::sleep_for(100ms);
    }
    return false;
  }

  /// For each of the clients `ids`: the shell's word about the terminal
  /// when `first`, then `lines` with %id replaced by the client's number,
  /// each behind that number.
  static std::vector<std::vector<std::string>> PerClient(const std::vector<int>& ids,
                                                         const std::vector<std::string>& lines,
                                                         bool first = false)
  {
    std::vector<std::vector<std::string>> sequences;
    for (int id : ids) {
      const std::string label = std::to_string(id) + " | ";
      std::vector<std::string> sequence;
      if (first)
        sequence.push_back(label + NO_TTY);
      for (std::string line : lines) {
        for (size_t at = line.find("%id"); at != std::string::npos; at = line.find("%id"))
          line.replace(at, 3, std::to_string(id));
        sequence.push_back(label + line);
      }
      sequences.push_back(sequence);
    }
    return sequences;
  }
};

} // namespace shelltest
