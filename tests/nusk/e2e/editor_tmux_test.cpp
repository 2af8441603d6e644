// The console's line editor on a real terminal in tmux, through the editor
// driver (which reads lines the way the console does and prints each one as
// "[text]"): keys as tmux sends them for TERM=screen, and the terminal's
// settings before and after the program.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "cluster.h"

namespace {

using namespace std::chrono_literals;

const char* const DRIVER = TEST_BIN_DIR "/standins/nusk_editor_driver";
const char* const CONTEXT_LINE = "12   ptr->next->val = x;";

// The driver in a shell that records the terminal settings before and after
// in the work directory.
cluster::Command DriverInShell(cluster::Cluster& c) {
  return {.argv = {"sh", "-c",
                   "stty -g > before; \"$0\" \"$1\"; echo \"driver ended $?\"; stty -g > after",
                   DRIVER, CONTEXT_LINE},
          .cwd = c.workdir()};
}

std::string Slurp(const std::string& path) {
  std::ifstream f(path);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// One step of a script: literal text, then tmux key names.
struct Step {
  std::string text;
  std::vector<std::string> keys;
};

struct ScriptCase {
  const char* name;
  std::vector<std::string> earlier;  // lines entered first
  std::vector<Step> steps;           // Enter follows them
  std::string printed;               // what the driver prints for the line
};
void PrintTo(const ScriptCase& c, std::ostream* os) { *os << c.name; }

class EditorInTmux : public testing::TestWithParam<ScriptCase> {};

TEST_P(EditorInTmux, keys_give_line) {
  CLUSTER_SKIP_UNLESS_AVAILABLE();
  const ScriptCase& c = GetParam();
  cluster::Cluster cl;
  cluster::Tmux t(cl, DriverInShell(cl));
  ASSERT_TRUE(t.wait_for("driver pid", 20s) && t.wait_for("\n>", 20s)) << t.screen();
  for (const auto& line : c.earlier) {
    t.type(line);
    t.send_keys({"Enter"});
    ASSERT_TRUE(t.wait_for("[" + line + "]", 20s)) << t.screen();
  }
  for (const Step& s : c.steps) {
    if (!s.text.empty()) t.type(s.text);
    if (!s.keys.empty()) t.send_keys(s.keys);
  }
  t.send_keys({"Enter"});
  EXPECT_TRUE(t.wait_for(c.printed + "\n", 20s)) << t.screen();
  t.type("quit");
  t.send_keys({"Enter"});
  EXPECT_TRUE(t.wait_for("driver ended 0", 20s)) << t.screen();
}

INSTANTIATE_TEST_SUITE_P(
    Rows, EditorInTmux,
    testing::Values(
        ScriptCase{"typing", {}, {{"hello world", {}}}, "[hello world]"},
        ScriptCase{"arrow_keys_and_delete_key", {}, {{"abXd", {"Left", "Left", "DC"}}, {"c", {}}},
                   "[abcd]"},
        ScriptCase{"home_end_and_backspace_keys",
                   {},
                   {{"bc", {"Home"}}, {"a", {"End", "BSpace"}}, {"z", {}}},
                   "[abz]"},
        ScriptCase{"insert_key_switches_to_overwrite", {}, {{"abc", {"Home", "IC"}}, {"X", {}}},
                   "[Xbc]"},
        ScriptCase{"control_keys",
                   {},
                   {{"hello world", {"C-a", "C-f", "C-f", "C-f", "C-f", "C-f", "C-k"}}},
                   "[hello]"},
        ScriptCase{"history_recall_with_arrows",
                   {"ls", "pwd", "ls -l"},
                   {{"", {"Up", "Up", "Down"}}, {" -a", {}}},
                   "[ls -l -a]"},
        ScriptCase{"history_recall_with_control_keys",
                   {"ls", "pwd", "ls -l"},
                   {{"", {"C-p", "C-p"}}, {"X", {}}},
                   "[pwdX]"},
        ScriptCase{"history_search", {"ls", "pwd", "ls -l"}, {{"ls", {"C-r", "C-r"}}, {"2", {}}},
                   "[ls2]"},
        ScriptCase{"completion_from_client_output",
                   {},
                   {{"p = ne", {"Tab"}}},
                   "[p = ptr->next->val]"}),
    [](const testing::TestParamInfo<ScriptCase>& info) { return std::string(info.param.name); });

struct EndCase {
  const char* name;
  int signal;  // sent to the driver, else it is told to quit
  const char* ended;
};
void PrintTo(const EndCase& c, std::ostream* os) { *os << c.name; }

class TerminalRestoredInTmux : public testing::TestWithParam<EndCase> {};

TEST_P(TerminalRestoredInTmux, settings_after_equal_settings_before) {
  CLUSTER_SKIP_UNLESS_AVAILABLE();
  const EndCase& c = GetParam();
  cluster::Cluster cl;
  cluster::Tmux t(cl, DriverInShell(cl));
  ASSERT_TRUE(t.wait_for("driver pid", 20s) && t.wait_for("\n>", 20s)) << t.screen();
  if (c.signal) {
    std::smatch m;
    std::string screen = t.screen();
    ASSERT_TRUE(std::regex_search(screen, m, std::regex("driver pid ([0-9]+)"))) << screen;
    t.type("half a line");
    ASSERT_TRUE(t.wait_for("half a line", 20s)) << t.screen();
    ASSERT_EQ(kill(std::stoi(m[1]), c.signal), 0);
  } else {
    t.type("quit");
    t.send_keys({"Enter"});
  }
  ASSERT_TRUE(t.wait_for(c.ended, 20s)) << t.screen();
  ASSERT_TRUE(t.wait_ended(20s)) << t.screen();
  std::string before = Slurp(cl.workdir() + "/before");
  ASSERT_FALSE(before.empty());
  EXPECT_EQ(Slurp(cl.workdir() + "/after"), before);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, TerminalRestoredInTmux,
    testing::Values(EndCase{"after_quit", 0, "driver ended 0"},
                    EndCase{"after_a_handled_terminate_signal", SIGTERM, "driver ended 143"}),
    [](const testing::TestParamInfo<EndCase>& info) { return std::string(info.param.name); });

}  // namespace
