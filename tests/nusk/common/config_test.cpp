/*
 * Checks how configuration variables are read from a file or a single definition, substituted into
 * commands, and sent over a connection. A Config behaves as a map from name to value; most tests
 * fill a fresh one and compare the resulting entries, command text or Error message. The file
 * tests go through Write and Read, which put a text on disk and turn a raised Error into a string.
 * The %child_pid test needs real processes, which Family starts and ends, and the wire tests use
 * both ends of a Connection from the fixture.
 */
#include "config.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "message.h"
#include "wire_fixture.h"

namespace {

// Gives each test its own temporary directory, in which every Write replaces the same file, conf.
class ConfigFile : public testing::Test {
protected:
  testhelp::TempDir dir;
  std::string Write(const std::string& text) {
    // The temporary stream is closed at the end of this statement, so the whole text is in the
    // file before its path is returned.
    std::ofstream(dir / "conf") << text;
    return dir / "conf";
  }
};

// Reads text as a configuration file into config; the Error's text or "".
std::string Read(Config& config, const std::string& path) {
  try {
    config.ReadConfiguration(path.c_str());
  } catch (Error& e) {
    return e.message;
  }
  return "";
}

// A file that leaves out interrupt_command gets the default shown in the first case. The check for
// required variables comes after reading, so the line without '=' raises 2800-172 although
// client_prompt is missing as well. Its message ends in two newlines, one from the line itself and
// one added by the message.
TEST_F(ConfigFile, FileRulesAndChecks) {
  const std::string longValue(300, 'k');
  struct {
    const char* what;
    std::string text;
    std::string error;
    std::vector<std::pair<std::string, std::string>> expected;
  } cases[] = {
      {"comment and trimmed prompt",
       "client=ksh\nclient_prompt=$ \n# c\n",
       "",
       {{"client", "ksh"}, {"client_prompt", "$"}, {"interrupt_command", "kill -INT %client_pid"}}},
      {"blanks around name and value",
       "  client = ksh  \n\n   \n\t# indented comment\nclient_prompt=>",
       "",
       {{"client", "ksh"}, {"client_prompt", ">"}}},
      {"first definition wins", "client=a\nclient=b\nclient_prompt=p\n", "", {{"client", "a"}}},
      {"own interrupt command kept", "client=a\nclient_prompt=p\ninterrupt_command=stop\n", "",
       {{"interrupt_command", "stop"}}},
      {"a long line is one definition", "client=" + longValue + "\nclient_prompt=p\n", "",
       {{"client", longValue}}},
      {"a long comment is skipped whole", "#" + std::string(400, '=') + "\nclient=a\nclient_prompt=p\n",
       "", {{"client", "a"}}},
      {"no prompt", "client=ksh\n", "2800-171  Configuration file must define 'client_prompt' variable.\n",
       {}},
      {"neither", "# empty\n", "2800-171  Configuration file must define 'client' variable.\n", {}},
      {"a line without '='", "client=a\nnoequals\n",
       "2800-172  Expect '=' in variable definition:\nnoequals\n\n", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Config config;
    EXPECT_EQ(Read(config, Write(c.text)), c.error);
    // Only the listed names are compared, so a case may leave other variables unmentioned, and the
    // error cases check the message alone.
    for (const auto& [name, value] : c.expected)
      EXPECT_EQ(config[name], value) << name;
  }
}

// Variables set before the file is read keep their values, and they count towards the required
// ones: this file lacks client_prompt, yet the earlier definition satisfies the check.
TEST_F(ConfigFile, EarlierDefinitionsWinAndCount) {
  Config config;
  config.AddVariable("client=a");
  config.AddVariable("client_prompt=q");
  EXPECT_EQ(Read(config, Write("client=b\n")), "");
  EXPECT_EQ(config["client"], "a");
  EXPECT_EQ(config["client_prompt"], "q");
}

TEST(Config, MissingFileRaises170) {
  Config config;
  EXPECT_EQ(Read(config, "/nonexistent/dir/.nusk"),
            "2800-170  Cannot find configuration file '/nonexistent/dir/.nusk'.\n");
}

// A run of equals signs splits once, so "a==b" gives b, while a later one belongs to the value. A
// missing name or a value of nothing but blanks raises 2800-172; a blank or a dot inside the name
// raises 2800-173. A leading digit is allowed.
TEST(Config, AddVariableSplitsAtTheFirstEquals) {
  struct {
    const char* definition;
    const char* name;  // nullptr: an error is expected
    const char* value;
    const char* error;
  } cases[] = {
      {"a==b", "a", "b", nullptr},
      {"name = a value = b", "name", "a value = b", nullptr},
      {"9lives=yes\n", "9lives", "yes", nullptr},
      {"name=", nullptr, nullptr, "2800-172  Expect '=' in variable definition:\nname=\n"},
      {"=value", nullptr, nullptr, "2800-172  Expect '=' in variable definition:\n=value\n"},
      {"name=   ", nullptr, nullptr, "2800-172  Expect '=' in variable definition:\nname=   \n"},
      {"my var=1", nullptr, nullptr, "2800-173  Invalid variable name in definition:\nmy var=1\n"},
      {"x.y=1", nullptr, nullptr, "2800-173  Invalid variable name in definition:\nx.y=1\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.definition);
    Config config;
    std::string error;
    try {
      config.AddVariable(c.definition);
    } catch (Error& e) {
      error = e.message;
    }
    if (c.name) {
      EXPECT_EQ(error, "");
      EXPECT_EQ(config.size(), 1u);
      EXPECT_EQ(config[c.name], c.value);
    } else {
      EXPECT_EQ(error, c.error);
      // A refused definition must leave no trace, not even a name with an empty value.
      EXPECT_TRUE(config.empty());
    }
  }
}

// References are replaced from left to right until one cannot be resolved; that one and the rest
// stay as they are and the result is false. So "echo %host %nope %host" becomes "echo alpha %nope
// %host". The longest possible name is taken, which makes "%hostname" undefined rather than alpha
// followed by "name", and a lone percent sign counts as unresolved.
TEST(Config, ParseCommandSubstitutesUntilAReferenceIsLeft) {
  struct {
    const char* command;
    const char* expected;
    bool result;
  } cases[] = {
      {"kill -INT %client_pid on %host", "kill -INT 100 on alpha", true},
      {"echo %nope %host", "echo %nope %host", false},
      {"echo 100%", "echo 100%", false},
      {"echo %% %host", "echo %% %host", false},
      {"echo % x", "echo % x", false},
      {"echo %host %nope %host", "echo alpha %nope %host", false},
      {"%host%host", "alphaalpha", true},
      {"%hostname", "%hostname", false},
      {"%ref", "%id", true},  // a value is never scanned again
      {"no references", "no references", true},
      {"", "", true},
  };
  Config config;
  config["client_pid"] = "100";
  config["host"] = "alpha";
  config["ref"] = "%id";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    std::string command = c.command;
    EXPECT_EQ(config.ParseCommand(command), c.result);
    EXPECT_EQ(command, c.expected);
  }
}

// A process with two children, all ended by the test (or by their alarm).
struct Family {
  pid_t parent = -1;
  // -1 marks a process that was not started. The destructor must skip it, because kill with -1
  // signals every process the caller is permitted to signal.
  pid_t children[2] = {-1, -1};

  // The two children are forked inside the parent process, so only it knows their ids and it sends
  // them back through the pipe. The read waits for that write, which comes after both forks, so
  // the family is complete when the constructor returns.
  Family() {
    int fds[2];
    if (pipe(fds) != 0)
      return;
    parent = fork();
    if (parent == 0) {
      alarm(60);
      for (pid_t& child : children) {
        child = fork();
        if (child == 0) {
          // Alarms are not inherited across fork, so each child sets its own; otherwise it would
          // linger if the test died before its destructor ran.
          alarm(60);
          pause();
          _exit(0);
        }
      }
      (void)!write(fds[1], children, sizeof children);
      pause();
      _exit(0);
    }
    // With this copy of the write end still open, the read below could never see the end of the
    // pipe if the parent process ended before writing.
    close(fds[1]);
    if (read(fds[0], children, sizeof children) != sizeof children)
      children[0] = children[1] = -1;
    close(fds[0]);
  }
  ~Family() {
    for (pid_t child : children)
      if (child > 0)
        kill(child, SIGKILL);
    // Only the parent process can be waited for here, since the other two are its children and not
    // the test's.
    if (parent > 0) {
      kill(parent, SIGKILL);
      waitpid(parent, nullptr, 0);
    }
  }
};

TEST(Config, ChildPidListsTheClientsChildren) {
  Family family;
  ASSERT_GT(family.children[0], 0);
  ASSERT_GT(family.children[1], 0);
  std::vector<pid_t> ids(family.children, family.children + 2);
  std::sort(ids.begin(), ids.end());  // the process list is in id order
  // Each id is followed by a space, the last one too: children 101 and 102 turn "kill %child_pid;"
  // into "kill 101 102 ;".
  const std::string list = std::to_string(ids[0]) + " " + std::to_string(ids[1]) + " ";

  struct {
    const char* what;
    std::string clientPid;  // "" leaves it undefined
    std::string expected;
    bool result;
  } cases[] = {
      {"two children", std::to_string(family.parent), "kill " + list + ";", true},
      {"no children", std::to_string(family.children[0]), "kill ;", true},
      {"undefined client_pid", "", "kill %child_pid;", false},
      // These would list the kernel's or init's children.
      {"client_pid 0", "0", "kill %child_pid;", false},
      {"client_pid 1", "1", "kill %child_pid;", false},
      {"not a number", "abc", "kill %child_pid;", false},
      {"negative", "-5", "kill %child_pid;", false},
      {"trailing text", std::to_string(family.parent) + "x", "kill %child_pid;", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Config config;
    // An empty string stands for no definition at all, so the variable is left out instead of
    // being set to an empty value.
    if (!c.clientPid.empty())
      config["client_pid"] = c.clientPid;
    std::string command = "kill %child_pid;";
    EXPECT_EQ(config.ParseCommand(command), c.result);
    EXPECT_EQ(command, c.expected);
  }
}

TEST(Config, ShowPrintsEachVariableAtItsLevel) {
  Config config;
  config["b"] = "2";
  config["a"] = "1";
  // info_level is a global shared with other tests, so it is put back at the end. At level 1,
  // Show(1) prints and Show(2) stays silent, which is why each variable appears once.
  const int saved = info_level;
  info_level = 1;
  testing::internal::CaptureStderr();
  config.Show(1);
  config.Show(2);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "a=1\nb=2\n");
  info_level = saved;
}

// A value among the candidates passes silently; otherwise the message lists the candidates in the
// order of the vector.
TEST(Config, CheckValueNamesTheCandidates) {
  Config config;
  config["mode"] = "y";
  std::vector<std::string> candidates{"x", "y"};
  EXPECT_NO_THROW(config.CheckValue("mode", candidates));
  candidates = {"x", "z"};
  std::string error;
  try {
    config.CheckValue("mode", candidates);
  } catch (Error& e) {
    error = e.message;
  }
  EXPECT_EQ(error, "2800-174  The value of variable 'mode' must be one of: x z\n");
}

TEST(Config, WireFormIsCountThenPairsInNameOrder) {
  Connection wire;
  Stream& out = *wire.out;
  Config config;
  config["b"] = "2";
  config["a"] = "";
  out << config << endl;
  // Numbers take four bytes, high byte first, and a string's length includes its closing zero, so
  // "a" has length 2 and the empty value length 1. That makes 4 + 6 + 5 + 6 + 6 bytes and the
  // newline, 28 in all. The length is passed because the text contains zeros, and "\0022" is
  // spelled with three octal digits to keep the character 2 out of the escape.
  EXPECT_EQ(wire.Sent(), std::string("\0\0\0\2" "\0\0\0\2a\0" "\0\0\0\1\0"
                                        "\0\0\0\2b\0" "\0\0\0\0022\0" "\n", 28));
}

// Reading merges into the existing variables: host is replaced, id is added and client, which was
// not sent, survives.
TEST(Config, WireReaderOverwritesAndKeepsTheRest) {
  Connection wire;
  Stream& out = *wire.out;
  Stream& in = *wire.in;
  Config sent;
  sent["host"] = "beta";
  sent["id"] = "7";
  out << sent << endl;
  Config received;
  received["host"] = "alpha";
  received["client"] = "ksh";
  in >> received >> endl;
  Config expected;
  expected["client"] = "ksh";
  expected["host"] = "beta";
  expected["id"] = "7";
  EXPECT_EQ(received, expected);
}

// Unlike a single Config, a list is replaced as a whole: the three old entries shrink to the two
// sent, and the stale variable must not survive in the first.
TEST(Config, WireListReaderClearsFirst) {
  Connection wire;
  Stream& out = *wire.out;
  Stream& in = *wire.in;
  std::vector<Config> sent(2);
  sent[0]["id"] = "0";
  sent[1]["id"] = "1";
  out << sent << endl;
  std::vector<Config> received(3);
  received[0]["stale"] = "x";
  in >> received >> endl;
  ASSERT_EQ(received.size(), 2u);
  EXPECT_EQ(received[0], sent[0]);
  EXPECT_EQ(received[1], sent[1]);
}

TEST(Config, WireReaderRefusesANegativeCount) {
  Connection wire;
  Stream& out = *wire.out;
  Stream& in = *wire.in;
  // A count of -1 must raise BrokenConnection instead of passing for an empty set of variables.
  out << -1 << endl;
  Config config;
  EXPECT_THROW(in >> config, BrokenConnection);
  out << -1 << endl;
  std::vector<Config> configs;
  EXPECT_THROW(in >> configs, BrokenConnection);
}

}  // namespace
