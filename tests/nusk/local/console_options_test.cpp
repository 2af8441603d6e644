// The console's options, configuration file and instance file through the
// built program: the usage text, every error with its exact text, which
// definition wins, which value of a repeated option wins, and how clients
// are assigned to agents.
//
// The runs bind port 0 (any free port) and either end by themselves with
// an error or are stopped once the diagnostics the test needs are out.
#include <dirent.h>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "nusk/common/helpers.h"
#include "nusk_run.h"
#include "support/text.h"

using nuskrun::Outcome;
using nuskrun::Spec;
using nuskrun::RunNusk;
using testhelp::TempDir;

namespace {

// The path is also part of the expected diagnostics and of the pattern in Starts, so every test
// that starts agents must pass it with -r.
const std::string RSH = TEST_BIN_DIR "/standins/nusk_rsh";

// The argument vector the stand-in remote shell recorded in `dir`, its
// words joined by '|' (empty while there is none).
std::string RecordedArgv(const std::string& dir)
{
  std::string all;
  DIR* d = opendir(dir.c_str());
  // The directory gives its entries in no fixed order, so the result is predictable for a single
  // recorded call, which is what the test below makes.
  while (struct dirent* e = readdir(d)) {
    const std::string name = e->d_name;
    // The length check comes first because size() is unsigned: a shorter name such as "." would
    // wrap the start position and make substr throw.
    if (name.size() > 5 && name.substr(name.size() - 5) == ".argv") {
      FILE* f = fopen((dir + "/" + name).c_str(), "r");
      // The character is kept in an int so that EOF stays distinct from every byte. A zero byte
      // ends each recorded word, so the joined text ends with '|' as well.
      for (int c; (c = fgetc(f)) != EOF;)
        all += c == '\0' ? '|' : static_cast<char>(c);
      fclose(f);
    }
  }
  closedir(d);
  return all;
}

// The errno of an error report is the system's business: only its place.
std::string WithoutErrno(const std::string& text)
{
  // The number is replaced by N and the brackets stay, so a test still fails when the errno part
  // is missing or stands elsewhere.
  return std::regex_replace(text, std::regex(R"(\[errno = [0-9]+\])"), "[errno = N]");
}

// Gives each test a directory of its own holding one valid configuration and one instance file
// with a single host. The console runs inside it, which is why the tests can name their files
// without a path.
class ConsoleFiles : public ::testing::Test {
protected:
  TempDir dir;

  ConsoleFiles()
  {
    // Both variables matter: a configuration without client_prompt ends the run with message 171,
    // before the instance file is looked at.
    Write("good.cfg", "client=/bin/echo %host\nclient_prompt=fc>\n");
    Write("one.inst", "host\n127.0.0.1\n");
  }

  // Opening with "w" replaces a file of the same name, so a test can also overwrite the files of
  // the constructor.
  void Write(const std::string& name, const std::string& content)
  {
    FILE* f = fopen((dir / name).c_str(), "w");
    fputs(content.c_str(), f);
    fclose(f);
  }

  // The usual options of a run that starts no agent, then the row's own.
  std::vector<std::string> Args(std::vector<std::string> extra, bool withAgentPath = true)
  {
    // Port 0 and -n let runs go side by side without a port clash and without agents. Relative
    // file names are resolved in the run's directory.
    std::vector<std::string> args = {"-n", "-p", "0", "-H", "127.0.0.1", "-c", "good.cfg",
                                     "-t", "one.inst"};
    // Without -P the console has to search the paths for 'nuska', which is what the rows for
    // message 190 need.
    if (withAgentPath) {
      args.push_back("-P");
      args.push_back("/bin/true");
    }
    // The row's options go last because the last value of a repeated option wins: "-t two.inst"
    // here replaces "-t one.inst" above.
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
  }

  // Runs the console in the fixture's directory. With an empty `until` the run has to end by
  // itself, as it does after an error or the usage text; otherwise it is stopped once that text
  // has been put out.
  Outcome Nusk(std::vector<std::string> args, std::vector<std::string> env = {},
               std::string until = "")
  {
    Spec run;
    run.args = std::move(args);
    run.cwd = dir.path();
    run.env = std::move(env);
    run.until = std::move(until);
    return RunNusk(run);
  }
};

// ---- Errors: each ends the run with its text on standard output, status 0.

struct ErrorCase {
  const char* name;
  std::vector<std::string> args; // after the usual options
  std::vector<std::string> env;
  // False leaves -P out, so that the search for the agent program takes place.
  bool withAgentPath;
  std::string out; // with @ for the program's path
};

// The fixture already is a gtest Test, so the parameter comes in through WithParamInterface;
// TestWithParam would bring in a second Test base.
class ConsoleErrors : public ConsoleFiles, public ::testing::WithParamInterface<ErrorCase> {};

TEST_P(ConsoleErrors, EndTheRunWithTheirText)
{
  const ErrorCase& c = GetParam();
  // Each of these files has one defect and is read only by the row that names it with -c or -t, so
  // all of them can be written for every row.
  Write("noprompt.cfg", "client=/bin/echo\n");
  Write("badcmd.cfg", "client=/bin/echo %nosuch\nclient_prompt=fc>\n");
  Write("nohost.inst", "name dir\nalpha /a\n");
  // The blanks in front of "a b c" are deliberate: message 113 must repeat the line as it stands
  // in the file.
  Write("three.inst", "host dir\n   a b c\n");
  Write("odd.inst", "host\nh;reboot\n");
  Write("empty.inst", "# no clients\n");
  // The console names itself by the path it was started with, which depends on the build. Every @
  // is replaced, so no row can expect a literal one.
  const std::string expected = replace_all(c.out, "@", NUSK_BIN);

  const Outcome r = Nusk(Args(c.args, c.withAgentPath), c.env);
  EXPECT_EQ(WithoutErrno(r.out), expected);
  // Even a run that ends with an error exits with 0, so only the text tells the errors apart;
  // standard error is printed to help with a failure.
  EXPECT_EQ(r.exit_code, 0) << r.err;
}

// One character more than the 255 that are accepted, so the row tests the exact limit.
const std::string LONG_HOST(256, 'h');

// Message 152 covers three different faults: no value after -p, the value "88a" that is not wholly
// a number after -k, and a host name of 256 characters after -H. The rows that combine two faults
// fix the order of the checks: program search, then fan-out, then files.
INSTANTIATE_TEST_SUITE_P(
  Table, ConsoleErrors,
  ::testing::Values(
    ErrorCase{"fan_out_0", {"-f", "0"}, {}, true,
              "2800-119  Fanout factor must be greater than 0.\n [errno = N]\n"},
    ErrorCase{"no_agent_on_the_path", {}, {"PATH=/nonexistent"}, false,
              "2800-190  Cannot find program 'nuska' in the paths.\n [errno = N]\n"},
    // The program search comes before the fan-out check, also with -n.
    ErrorCase{"no_agent_on_the_path_before_fan_out", {"-f", "0"}, {"PATH=/nonexistent"}, false,
              "2800-190  Cannot find program 'nuska' in the paths.\n [errno = N]\n"},
    // The fan-out check comes before any file is read.
    ErrorCase{"fan_out_before_the_files", {"-f", "0", "-c", "/nonexistent"}, {}, true,
              "2800-119  Fanout factor must be greater than 0.\n [errno = N]\n"},
    ErrorCase{"missing_configuration_file", {"-c", "/nonexistent"}, {}, true,
              "2800-170  Cannot find configuration file '/nonexistent'.\n [errno = N]\n"},
    ErrorCase{"configuration_without_client_prompt", {"-c", "noprompt.cfg"}, {}, true,
              "2800-171  Configuration file must define 'client_prompt' variable.\n [errno = N]\n"},
    ErrorCase{"definition_without_equals", {"-d", "novalue"}, {}, true,
              "2800-172  Expect '=' in variable definition:\nnovalue\n [errno = N]\n"},
    ErrorCase{"definition_with_a_bad_name", {"-d", "a b=1"}, {}, true,
              "2800-173  Invalid variable name in definition:\na b=1\n [errno = N]\n"},
    ErrorCase{"missing_instance_file", {"-t", "none.inst"}, {}, true,
              "2800-110  Cannot find instance file 'none.inst'.\n [errno = N]\n"},
    ErrorCase{"instance_layout_without_host", {"-d", "instance_layout=dir"}, {}, true,
              "2800-111  A 'host' field must be defined in the 'instance_layout' variable.\n"
              " [errno = N]\n"},
    ErrorCase{"instance_file_without_host", {"-t", "nohost.inst"}, {}, true,
              "2800-112  A 'host' field must be defined in the instance file 'nohost.inst'.\n"
              " [errno = N]\n"},
    ErrorCase{"three_values_under_two_names", {"-t", "three.inst"}, {}, true,
              "2800-113  Wrong number of fields in the instance file at the following line:\n"
              "   a b c\n2 fields required but 3 presented.\n [errno = N]\n"},
    ErrorCase{"client_command_with_an_undefined_variable", {"-c", "badcmd.cfg"}, {}, true,
              "2800-114  Bad client command line: /bin/echo %nosuch.\n [errno = N]\n"},
    ErrorCase{"host_name_that_does_not_resolve", {"-t", "odd.inst"}, {}, true,
              "2800-115  Host 'h;reboot' is listed in the instance file 'odd.inst' but could not "
              "be resolved.\n [errno = N]\n"},
    ErrorCase{"instance_file_without_clients", {"-t", "empty.inst"}, {}, true,
              "2800-112  A 'host' field must be defined in the instance file 'empty.inst'.\n"
              " [errno = N]\n"},
    ErrorCase{"server_host_longer_than_255", {"-H", LONG_HOST}, {}, true,
              "2800-152  '@' requires <host name> after -H.\n [errno = N]\n"},
    ErrorCase{"unknown_option", {"-x"}, {}, true,
              "2800-151  '@' does not recognize option '-x'.\n [errno = N]\n"},
    ErrorCase{"integer_option_without_value", {"-p"}, {}, true,
              "2800-152  '@' requires <server port> after -p.\n [errno = N]\n"},
    ErrorCase{"integer_option_with_a_bad_value", {"-k", "88a"}, {}, true,
              "2800-152  '@' requires <session key> after -k.\n [errno = N]\n"},
    ErrorCase{"positional_argument", {"extra"}, {}, true,
              "2800-153  Extra argument 'extra' to '@'.\n [errno = N]\n"}),
  [](const ::testing::TestParamInfo<ErrorCase>& info) { return std::string(info.param.name); });

// ---- Usage.

TEST_F(ConsoleFiles, HelpPrintsTheUsageWithoutReadingFiles)
{
  // Neither file exists, so reading one before handling -h would give message 170 or 110 in place
  // of the usage text, even though -h comes last.
  const Outcome r = Nusk({"-c", "/nonexistent", "-t", "/nonexistent", "-h"});
  // The text is compared byte for byte, tabs and defaults included, so a new or reworded option
  // has to be entered here too. Only the program's path varies.
  EXPECT_EQ(r.out, std::string("Usage: ") + NUSK_BIN +
                     "\n"
                     "Optional:\n"
                     "  -c <config file>\t-- Configuration file. Default: ~/.nusk\n"
                     "  -d <variable=value>\t-- Define a global variable.\n"
                     "  -f <fan-out factor>\t-- Fan-out factor for launching agents. Default: "
                     "INT_MAX.\n"
                     "  -h\t\t\t-- Show help information.\n"
                     "  -i <info level>\t-- Information level for debug aid. Default: 0.\n"
                     "\t\t\t0 -- No extra information.\n"
                     "\t\t\t1 -- Independent of number of agents/clients.\n"
                     "\t\t\t2 -- Connections.\n"
                     "\t\t\t3 -- Commands.\n"
                     "  -k <session key>\t-- Key for connection. Default: NUSK process ID.\n"
                     "  -n\t\t\t-- Do not launch agents. Default: launch agents.\n"
                     "  -p <server port>\t-- Server port to listen for connections. Default: "
                     "8800.\n"
                     "  -r <remote shell>\t-- Remote shell to launch clients. Default: 'rsh'.\n"
                     "  -t <instance file>\t-- List of hosts to run clients on. Default: "
                     "'instances'.\n"
                     "  -1\t\t\t-- One agent per client. Default: one agent per node.\n"
                     "  -H <host name>\t-- Full server host name.\n"
                     "  -P <'nuska' path>\t-- Full path to 'nuska' (NUSK agent) on remote hosts.\n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.exit_code, 0);
}

// ---- Which definition and which option value wins, seen in the
// diagnostics of level 1: the global variables, then message 810.

struct WinnerCase {
  const char* name;
  std::vector<std::string> args; // after the usual options, which -n ends
  // Matched as a part of the diagnostics, so a row may give a whole line with its newline or just
  // the piece that matters.
  std::string err;               // a line the diagnostics must hold
  std::string notErr;            // and one they must not
};

// Each row repeats a definition or an option and reads the winner from what the console reports
// before it waits for agents.
class ConsoleWinners : public ConsoleFiles, public ::testing::WithParamInterface<WinnerCase> {};

TEST_P(ConsoleWinners, ShowInTheDiagnostics)
{
  const WinnerCase& c = GetParam();
  Write("two.inst", "host\n127.0.0.1\n127.0.0.2\n");
  // Level 1 is the lowest that prints the variables and message 810; at level 0 there would be
  // nothing to search.
  std::vector<std::string> args = Args({"-i", "1"});
  // The row's definitions stand behind "-c good.cfg" and still win over the file, so their place
  // among the options does not matter: "-d client=x" hides client=/bin/echo.
  args.insert(args.end(), c.args.begin(), c.args.end());
  // The variables are printed before message 810, so once that message is seen the lines the row
  // looks for are already in the captured text.
  const Outcome r = Nusk(args, {}, "2800-810");
  EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err << r.out;
  // An empty string is found at position 0 of any text, so without this check every row that
  // forbids nothing would fail.
  if (!c.notErr.empty()) {
    EXPECT_EQ(r.err.find(c.notErr), std::string::npos) << r.err;
  }
}

// Two opposite rules meet here. For definitions the first one stays, so a=1 beats a=2; for options
// the last one counts, so "-p 1 -p 0" listens on port 0. The port row sets the key to 7 because
// the default is the process ID, which could not be written into an expected line. The row in name
// order also shows interrupt_command, which neither good.cfg nor the options define.
INSTANTIATE_TEST_SUITE_P(
  Table, ConsoleWinners,
  ::testing::Values(
    WinnerCase{"definition_before_the_file_wins", {"-d", "client=x"}, "CONSOLE: client=x\n",
               "client=/bin/echo"},
    WinnerCase{"first_of_two_definitions_wins", {"-d", "a=1", "-d", "a=2"}, "CONSOLE: a=1\n",
               "a=2"},
    WinnerCase{"file_definitions_are_shown_in_name_order", {"-d", "zz=last"},
               "CONSOLE: client=/bin/echo %host\nCONSOLE: client_prompt=fc>\n"
               "CONSOLE: interrupt_command=kill -INT %client_pid\nCONSOLE: zz=last\n",
               ""},
    WinnerCase{"last_port_wins", {"-k", "7", "-p", "1", "-p", "0"},
               "CONSOLE: 2800-810  Listening on 127.0.0.1:0 for 1 agents. Session key is 7.\n", ""},
    WinnerCase{"last_session_key_wins", {"-k", "1", "-k", "7"}, "Session key is 7.\n", ""},
    WinnerCase{"last_instance_file_wins", {"-t", "two.inst"}, "for 2 agents.", ""},
    WinnerCase{"last_server_host_wins", {"-H", "localhost"}, "Listening on localhost:0 for", ""}),
  [](const ::testing::TestParamInfo<WinnerCase>& info) { return std::string(info.param.name); });

TEST_F(ConsoleFiles, DefaultConfigurationFileIsDotNuskInHome)
{
  // The prompt differs from the fc> of good.cfg, so finding home> proves which file was read. The
  // run gets no HOME of its own here, so the test relies on its home directory being the fixture's
  // directory.
  Write(".nusk", "client=/bin/echo\nclient_prompt=home>\n");
  const Outcome r = Nusk({"-n", "-p", "0", "-H", "127.0.0.1", "-P", "/bin/true", "-t", "one.inst",
                          "-i", "1"},
                         {}, "2800-810");
  EXPECT_NE(r.err.find("CONSOLE: client_prompt=home>\n"), std::string::npos) << r.err << r.out;
}

TEST_F(ConsoleFiles, WithoutHomeTheConfigurationFileIsNotFound)
{
  // The entry is a bare name without '=', unlike the PATH entries above. The home part of the
  // default path is then empty, which leaves '/.nusk' in the message.
  const Outcome r = Nusk({"-n", "-p", "0", "-H", "127.0.0.1", "-P", "/bin/true", "-t", "one.inst"},
                         {"HOME"});
  EXPECT_EQ(WithoutErrno(r.out),
            "2800-170  Cannot find configuration file '/.nusk'.\n [errno = N]\n");
  EXPECT_EQ(r.exit_code, 0);
}

TEST_F(ConsoleFiles, DefaultInstanceFileIsInstances)
{
  // Three hosts, while one.inst has one, so the count of 3 agents can only come from this file.
  Write("instances", "host\n127.0.0.1\n127.0.0.2\n127.0.0.3\n");
  const Outcome r = Nusk({"-n", "-p", "0", "-H", "127.0.0.1", "-P", "/bin/true", "-c", "good.cfg",
                          "-i", "1"},
                         {}, "2800-810");
  EXPECT_NE(r.err.find("for 3 agents."), std::string::npos) << r.err << r.out;
}

// ---- Assignment of clients to agents and the start of the agents, seen
// in the start commands at level 2 (the stand-in remote shell records and
// runs nothing).

struct AssignmentCase {
  const char* name;
  // Written to a.inst, header line included.
  std::string instance;
  std::vector<std::string> args;
  // In the order of the starts, and never empty, because the test waits for the last entry.
  std::vector<std::string> starts; // host and agent number of each start command
};

// Each row gives an instance file and the start commands that must follow from it; agents are
// numbered from 0 in the order in which their hosts first appear.
class ConsoleAssignment : public ConsoleFiles,
                          public ::testing::WithParamInterface<AssignmentCase> {};

// "<host> <agent number>" of every start command in the diagnostics.
std::vector<std::string> Starts(const std::string& err)
{
  std::vector<std::string> starts;
  // The pattern holds the agent path and server host that the callers pass, so it finds nothing in
  // runs with other values of -P or -H. It must be a named object, since the iterators refer to it
  // while they run.
  const std::regex start("CONSOLE: " + RSH + " (\\S+) -n '/bin/true 127.0.0.1 ([0-9]+) ");
  for (auto i = std::sregex_iterator(err.begin(), err.end(), start); i != std::sregex_iterator();
       ++i)
    starts.push_back((*i)[1].str() + " " + (*i)[2].str());
  return starts;
}

TEST_P(ConsoleAssignment, GivesOneStartPerAgent)
{
  const AssignmentCase& c = GetParam();
  Write("a.inst", c.instance);
  // Args is not used because it begins with -n, which would keep the console from starting any
  // agent.
  std::vector<std::string> args = {"-p", "0", "-H", "127.0.0.1", "-P", "/bin/true", "-c",
                                   "good.cfg", "-t", "a.inst", "-r", RSH, "-i", "2"};
  args.insert(args.end(), c.args.begin(), c.args.end());
  // The console then waits for its agents, which never come.
  const std::string& last = c.starts.back();
  const std::string lastHost = last.substr(0, last.find(' '));
  // The run is stopped at the last expected start, by which time the earlier ones have been
  // printed. The blank after the number keeps agent 1 from matching agent 10.
  const Outcome r = Nusk(args, {}, "CONSOLE: " + RSH + " " + lastHost + " -n '/bin/true 127.0.0.1 " +
                                     last.substr(lastHost.size() + 1) + " ");
  // The whole list is compared, so a missing or doubled start or a different order fails.
  EXPECT_EQ(Starts(r.err), c.starts) << r.err << r.out;
  // Message 810 comes once, before the first start.
  EXPECT_LT(r.err.find("2800-810"), r.err.find("CONSOLE: " + RSH)) << r.err;
  // The first and the last place where the message is found are the same, so it occurs once.
  EXPECT_EQ(r.err.find("2800-810"), r.err.rfind("2800-810")) << r.err;
}

INSTANTIATE_TEST_SUITE_P(
  Table, ConsoleAssignment,
  ::testing::Values(
    AssignmentCase{"clients_on_one_host_share_an_agent", "host dir\n127.0.0.1 /a\n127.0.0.1 /b\n",
                   {}, {"127.0.0.1 0"}},
    AssignmentCase{"one_agent_per_client", "host dir\n127.0.0.1 /a\n127.0.0.1 /b\n", {"-1"},
                   {"127.0.0.1 0", "127.0.0.1 1"}},
    AssignmentCase{"names_of_one_address_share_the_earlier_name", "host\nlocalhost\n127.0.0.1\n",
                   {}, {"localhost 0"}},
    AssignmentCase{"agents_follow_first_appearance",
                   "host\n127.0.0.2\n127.0.0.1\n127.0.0.2\n127.0.0.3\n", {},
                   {"127.0.0.2 0", "127.0.0.1 1", "127.0.0.3 2"}},
    AssignmentCase{"comment_before_the_header", "# hosts\nhost\n127.0.0.1\n", {},
                   {"127.0.0.1 0"}},
    // Seven agents in batches of 7 / 2 = 3: the console starts agents 0,
    // 3 and 6, each of the first two with the rest of its batch.
    AssignmentCase{"fan_out_starts_the_first_of_each_batch",
                   "host\n127.0.0.1\n127.0.0.2\n127.0.0.3\n127.0.0.4\n127.0.0.5\n127.0.0.6\n"
                   "127.0.0.7\n",
                   {"-f", "2"}, {"127.0.0.1 0", "127.0.0.4 3", "127.0.0.7 6"}}),
  [](const ::testing::TestParamInfo<AssignmentCase>& info) {
    return std::string(info.param.name);
  });

TEST_F(ConsoleFiles, FanOutStartCommandsCarryTheRestOfTheirBatch)
{
  Write("seven.inst", "host\n127.0.0.1\n127.0.0.2\n127.0.0.3\n127.0.0.4\n127.0.0.5\n127.0.0.6\n"
                      "127.0.0.7\n");
  const Outcome r = Nusk({"-p", "0", "-H", "127.0.0.1", "-P", "/bin/true", "-c", "good.cfg", "-t",
                          "seven.inst", "-r", RSH, "-i", "2", "-k", "5", "-f", "2"},
                         {}, "127.0.0.7 -n");
  const std::string head = "CONSOLE: " + RSH + " ";
  // The first batch is agents 0 to 2: the console starts agent 0 and names the hosts of 1 and 2
  // after -H, joined by ':'. The remote shell, the agent path and the fan-out factor go along,
  // since agent 0 needs them to start the others.
  EXPECT_NE(r.err.find(head + "127.0.0.1 -n '/bin/true 127.0.0.1 0 -p 0 -k 5 -i 2 -r \"" + RSH +
                       "\" -P /bin/true -H 127.0.0.2:127.0.0.3 -f 2 >&- <&- &' &\n"),
            std::string::npos)
    << r.err;
  EXPECT_NE(r.err.find(head + "127.0.0.4 -n '/bin/true 127.0.0.1 3 -p 0 -k 5 -i 2 -r \"" + RSH +
                       "\" -P /bin/true -H 127.0.0.5:127.0.0.6 -f 2 >&- <&- &' &\n"),
            std::string::npos)
    << r.err;
  // The last batch holds agent 6 alone. It has nobody left to start, so -r, -P, -H and -f are
  // absent and the redirections follow directly after the level.
  EXPECT_NE(r.err.find(head + "127.0.0.7 -n '/bin/true 127.0.0.1 6 -p 0 -k 5 -i 2 >&- <&- &' &\n"),
            std::string::npos)
    << r.err;
}

// At level 0 the start commands are not shown; the remote shell gets the
// command that also closes the agent's standard error.
TEST_F(ConsoleFiles, StartCommandAtLevel0ClosesStandardError)
{
  // A second directory keeps the recorded calls apart from the configuration files.
  TempDir log;
  Spec run;
  // There is no -i, so the level is 0, and -k makes the recorded command predictable.
  run.args = {"-p", "0", "-H", "127.0.0.1", "-P", "/bin/true", "-c", "good.cfg", "-t", "one.inst",
              "-r", RSH, "-k", "5"};
  run.cwd = dir.path();
  run.env = {"NUSK_RSH_LOG=" + log.path()};
  std::string recorded;
  run.done = [&](const Outcome&) {
    recorded = RecordedArgv(log.path());
    return !recorded.empty();
  };
  const Outcome r = RunNusk(run);
  EXPECT_EQ(r.err, "");
  // The shell has removed the quotes, so the agent's whole command arrives as one word between two
  // bars. Compared with level 2 it has "2>&-" added, and the final bar is the end of the last
  // word.
  EXPECT_EQ(recorded, RSH + "|127.0.0.1|-n|/bin/true 127.0.0.1 0 -p 0 -k 5 -i 0 >&- 2>&- <&- &|");
}

} // namespace
