// The console's command interpreter through the real console, with both
// agents played by the test: every console command and its prefixes, client
// commands, the help texts, group edits and the destinations that follow
// them, and every error with its exact text and the place it points at.
//
// Each row types its lines at the first prompt and then ends the input,
// which quits the agents; the console's whole output and every message
// each agent received after its start are compared. The agents answer each
// command for their clients with every client ready, except "hang", which
// keeps the clients busy; the line "^C" in a row sends the interrupt signal
// until the console shows its next interrupt prompt.
#include <poll.h>

#include <chrono>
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

// Ten clients: 0 to 4 on agent 0 (127.0.0.1), 5 to 9 on agent 1 (127.0.0.2).
std::string TenClients()
{
  // The text starts with a header row naming its one column. A row follows for each client, and
  // its place gives the client's number, so the first row after the header is client 0.
  std::string instance = "host\n";
  // The rows of one node stay together, so agent 0 holds exactly the range 0 to 4 and agent 1 the
  // range 5 to 9. The shares expected below, such as [0,5) and [5,10), rest on this split.
  // Alternating the addresses would change nearly every expected group message.
  for (int i = 0; i < 10; ++i)
    instance += i < 5 ? "127.0.0.1\n" : "127.0.0.2\n";
  return instance;
}

// Message 800 for a mistyped command: the text and where it went wrong.
std::string Near(const std::string& text, const std::string& near)
{
  // The second argument runs from the token at fault to the end of the typed line, not just over
  // that token. For "group a / 1" it is "/ 1", for "group 1 = 2" it is "1 = 2", and for a bare
  // "on" it is empty, so that "<END>" follows the colon and blank directly.
  return "CONSOLE: " + text + " Error near: " + near + "<END>\n";
}

// Compared character for character, the padding of the name column included. The rows for "help",
// "h" and "he" share this one text, so a change to the console's overview needs one edit here.
const std::string HELP_OVERVIEW = "Commands:\n"
                                  "          help -- Show help information\n"
                                  "         group -- Group clients\n"
                                  "            on -- Switch client group\n"
                                  "     interrupt -- Interrupt the execution of clients\n"
                                  "         leave -- Leave interrupt state\n"
                                  "         kquit -- Kill clients and quit\n"
                                  "\n"
                                  "Topics:\n"
                                  "       general -- What is it?\n"
                                  "       editing -- Command editing\n"
                                  "        states -- States of NUSK and clients\n"
                                  "  restrictions -- Client commands/features to avoid\n"
                                  "\n"
                                  "Type 'help' followed by a command or a topic to see details.\n"
                                  "Commands starting with : are passed to client directly.\n"
                                  "All commands can be abbreviated by their prefixes.\n";

// Reached with "help gen". The shorter "help g" finds the group command instead, because commands
// are matched before topics, so a row for this text needs at least enough letters to rule out
// "group".
const std::string HELP_GENERAL =
  "What is it?\n\n"
  "NUSK provides an interactive control center for multiple distributed\n"
  "copies of a client. For example, multiple copies of Korn Shell can\n"
  "be launched on different nodes and controlled by NUSK, so a command\n"
  "like 'ls' can be broadcast to all shells and executed in parallel to\n"
  "get the file listing; then NUSK gathers shell output and presents it\n"
  "to the user. NUSK can be configured into a distributed shell, a\n"
  "parallel debugger or something else depending what client is in use.\n"
  "Refer to NUSK documentation for means of configuration.\n"
  "\n"
  "There are two types of commands: NUSK commands and client commands.\n"
  "NUSK commands provides the capability of managing clients in groups.\n"
  "Client commands are implemented by the client. Any command that NUSK\n"
  "does not understand is simply passed to the clients for\n"
  "interpretation. The availability of commands depends on the state\n"
  "of NUSK. Refer to 'states' topic for more information.\n"
  "\n"
  "Clients can be grouped into different groups and there is always a\n"
  "current group to work on. When the user types in a client command,\n"
  "it is broadcast to all members of the current group. By default, the\n"
  "current group is the 'all' group which includes all clients. The\n"
  "user can always switch to another group. Refer to 'group' command\n"
  "and 'on' command for grouping tasks and switching among groups.\n";

// The three examples at the end of this text are also run as a table row. Group a becomes 0:2 4, b
// becomes 3 plus a and is shown as 0:4, and adding b and 5:7 to a gives 0:7. Agent 0 then receives
// [0,5) for a and agent 1 receives [5,8).
const std::string HELP_GROUP =
  "Group clients\n\n"
  "group -- show all groups.\n"
  "group <name> -- show the group of <name>.\n"
  "group <name> = <clients> -- set group <name> to have <clients>.\n"
  "group <name> + <clients> -- add <clients> into group <name>.\n"
  "group <name> - <clients> -- delete <clients> from group <name>.\n"
  "\n"
  "<name>   : the name of a group.\n"
  "<clients>: list of clients separated by space. <client>:<client>\n"
  "           can be used for a range of clients. Group names can be\n"
  "           used in the list too.\n"
  "Predefined groups are:\n"
  "           0, 1, 2, ..., <num clients - 1> representing individual clients,\n"
  "           'all' containing all clients, and\n"
  "           'ready' containing all clients that have prompted for input.\n"
  "Examples:\n"
  "           group a = 0:2 4     -- Group a has clients 0,1,2,4\n"
  "           group b = 3 a       -- Group b has clients 0,1,2,3,4\n"
  "           group a + b 5:7     -- Group a has clients 0,1,2,3,4,5,6,7\n";

// Expected from "help kquit" at the ready prompt and from the prefix "help k" at the interrupt
// prompt, which shows that help on a command works in both states.
const std::string HELP_KQUIT =
  "Kill clients and quit\n\n"
  "kquit -- Kill all running clients by SIGKILL and quit.\n"
  "         This command should be used only if the client's quit/exit\n"
  "         command does not work. SIGKILL will be sent to all clients'\n"
  "         child processes and then to the clients.\n";

// Expected from "help r extra": one letter is enough to pick the topic, and the word after it is
// ignored without an error.
const std::string HELP_RESTRICTIONS =
  "Client commands/features to avoid\n\n"
  "NUSK relies on a predefined prompt for tracking client status. To\n"
  "avoid excessive parsing of client output, NUSK assumes that the\n"
  "client prompt will not change during a session and the prompt always\n"
  "starts from the beginning of a line. Client commands/features that\n"
  "conflict to the above assumption should be avoided.\n";

// The console shows ranges with both ends included, so ten clients are 0:9, while the messages to
// the agents use half-open ranges such as [0,5). This text holds only while every client is ready.
// The row that lists groups after a hang spells out its own text, in which "ready" has no members.
const std::string ALL_GROUPS = "all:  0:9\nready:  0:9\n";

// One row of the table: what is typed, and everything the console and both agents must show for
// it. The comparison is exact, so an extra message to an agent fails the row just as a missing one
// does.
struct CommandCase {
  // Also becomes the last part of the test's name through the generator at the end of the table.
  // GoogleTest takes only letters, digits and underscores there, and each name must be unique
  // within the table.
  const char* name;
  // Each entry is written with a newline added, so an empty string is an empty line. An entry
  // equal to "^C" is not written at all but turned into a signal.
  std::vector<std::string> lines; // typed at the first prompt; "^C" interrupts
  // Begins with the first typed line, because the test itself puts the first "(all) " in front. It
  // ends with the prompt at which the input ended, which is why rows close with "(all) \n" or
  // "(all:int) \n".
  std::string out;                // the console's output after the first prompt
  // In the order this agent received them, without the two start messages that the test checks for
  // itself. The order between the two agents is not compared.
  std::vector<std::string> agent0; // messages after the start, to the quit
  std::vector<std::string> agent1;
  // Extra console options, added after those every row uses. The default lets most rows leave the
  // field out; the rows on the empty line use it to set key_enter.
  std::vector<std::string> options = {};
};

// GoogleTest finds this overload through the type of its argument and uses it to print the
// parameter. Without it a failing row would be printed as raw bytes.
void PrintTo(const CommandCase& row, std::ostream* os) { *os << row.name; }

// What an agent receives when no typed line concerns it: just the quit sent at the end of the
// input. It also serves for "kquit" answered with "n" or an empty line, since the quit seen there
// still comes from the end of the input.
const std::vector<std::string> QUIT = {"Q all"};
// What a row that keeps the clients busy and interrupts them starts with.
const std::vector<std::string> HANG = {"hang", "^C"};
// The output that belongs to the two lines of HANG. It ends in the interrupt prompt with its
// blank, so the text of the next typed line can be appended directly.
const std::string HUNG = "hang\n(all:int) ";

// Puts the hang and the interrupt in front of a row's own lines, so Hung({"in", "ls"}) types
// "hang", interrupts, and then types "in" and "ls". Such rows start their expected output with
// HUNG and their messages with HungAgent.
std::vector<std::string> Hung(std::vector<std::string> more)
{
  std::vector<std::string> lines = HANG;
  lines.insert(lines.end(), more.begin(), more.end());
  return lines;
}

// The messages of an agent whose clients hung and were interrupted.
std::vector<std::string> HungAgent(std::vector<std::string> more)
{
  std::vector<std::string> messages = {": all hang", "G ready empty"};
  messages.insert(messages.end(), more.begin(), more.end());
  return messages;
}

// Holds the cluster and the console for one row, and plays both agents in Serve. Each row gets a
// cluster of its own, so no group or state passes from one row to the next.
class ConsoleCommand : public ::testing::TestWithParam<CommandCase> {
protected:
  std::unique_ptr<Cluster> c;
  // Started by the cluster, so it must not outlive it. Being declared after the cluster, it would
  // also be destroyed before it.
  std::unique_ptr<Process> console;

  void SetUp() override
  {
    CLUSTER_SKIP_UNLESS_AVAILABLE();
    c = std::make_unique<Cluster>();
  }
  void TearDown() override
  {
    // The console goes before the cluster it runs in. Both pointers may still be null if SetUp
    // returned early, and resetting a null pointer does nothing.
    console.reset();
    c.reset();
  }

  // Serves both agents until each has received quit; every message each
  // received, as Shown gives it.
  std::vector<std::vector<std::string>> Serve(std::vector<Peer*> peers)
  {
    // One list for each peer, in the order of the argument, so got[0] belongs to agent 0. A peer
    // that receives nothing keeps an empty list, which the caller must check before it indexes.
    std::vector<std::vector<std::string>> got(peers.size());
    // Set when a peer needs no more serving, whether it received quit or its connection was lost.
    // The check after the loop therefore reports only peers still open at the deadline, and a lost
    // one is not reported twice.
    std::vector<bool> done(peers.size(), false);
    // One limit for the whole exchange, not for each message, so a console that keeps sending but
    // never quits still ends the loop.
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    for (;;) {
      // Built anew on each pass from the peers still being served. Once agent 0 is done, agent 1
      // moves to fds[0], and index[0] is 1 to lead back to the right peer.
      std::vector<struct pollfd> fds;
      std::vector<size_t> index;
      for (size_t i = 0; i < peers.size(); ++i)
        if (!done[i]) {
          fds.push_back({peers[i]->fd(), POLLIN, 0});
          index.push_back(i);
        }
      // An empty set means that every peer is done. Polling it would only wait out the timeout.
      if (fds.empty() || std::chrono::steady_clock::now() > deadline)
        break;
      // The timeout of a second brings the loop back to the deadline check even when nothing
      // arrives. An error, such as a call interrupted by a signal, takes the same way and is
      // simply tried again.
      if (poll(fds.data(), fds.size(), 1000) <= 0)
        continue;
      for (size_t k = 0; k < fds.size(); ++k) {
        // Accepts whatever event was reported, not only readable data. A hangup or an error thus
        // also reaches Next, where it can show up as a lost connection.
        if (fds[k].revents == 0)
          continue;
        const size_t i = index[k];
        const Command command = peers[i]->Next();
        if (command.kind == 0) { // lost: already a failure
          done[i] = true;
          continue;
        }
        // Recorded before the kind is looked at, so the quit itself ends each list as "Q all".
        got[i].push_back(Shown(command));
        if (command.kind == MT_COMMAND_QUIT) {
          done[i] = true;
          // Closed as soon as its quit is in. The peer is already marked done, so its descriptor
          // is not polled again.
          peers[i]->Close();
        } else if ((command.kind == MT_COMMAND_CLIENT && command.text != "hang") ||
                   command.kind == MT_COMMAND_HELP || command.kind == MT_COMMAND_ENTER ||
                   command.kind == MT_COMMAND_INTERRUPT) {
          // Only the agent that got the command answers, and it reports all its clients ready.
          // Group changes need no answer. The exact text "hang" gets none, so those clients stay
          // busy until an interrupt is answered here.
          peers[i]->ReadyAll();
        }
      }
    }
    for (size_t i = 0; i < peers.size(); ++i)
      EXPECT_TRUE(done[i]) << "agent " << i << " got no quit";
    return got;
  }
};

// Types the whole row before either agent reads a message. The agents' messages wait in their
// connections until Serve runs, so a client command gets no answer while lines are still being
// typed. That is what keeps the console waiting when a "^C" comes, and it makes the outcome
// independent of how fast the agents are.
TEST_P(ConsoleCommand, OutputAndMessages)
{
  const CommandCase& row = GetParam();
  std::vector<std::string> options = {"-i", "1"};
  // The row's options come last, after the ones common to every row.
  options.insert(options.end(), row.options.begin(), row.options.end());
  cluster::Command cmd;
  cmd.argv = ConsoleArgs(*c, options, TenClients());
  // The lines are typed later through write_stdin, so the input must stay open after the start. It
  // ends only where the test closes it.
  cmd.keep_stdin_open = true;
  console = std::make_unique<Process>(c->start(cmd));
  // The peers must not join before the console has got this far. The wait looks at the error
  // stream, while the prompts and the output a row compares are read from the standard output.
  ASSERT_TRUE(console->wait_for_output("2800-810", 20s, Process::Stream::err))
    << console->out() << console->err();
  Peer a0, a1;
  a0.Join(0);
  a1.Join(1);
  // The first prompt comes after both agents have joined. Typing starts here, so every line of the
  // row falls behind the "(all) " that the comparison adds.
  ASSERT_TRUE(console->wait_for_output("(all) ", 20s)) << console->out();

  // Counts the interrupts of this row, so that a later "^C" is not satisfied by the prompt of an
  // earlier one. In the row with "leave", the first call passes 1 and the one after "leave" passes
  // 2.
  size_t interrupts = 0;
  for (const std::string& line : row.lines) {
    if (line == "^C") {
      ASSERT_TRUE(InterruptUntil(*console, ++interrupts)) << console->out();
    } else {
      ASSERT_TRUE(console->write_stdin(line + "\n"));
    }
  }
  // The end of the input is what makes the console quit its agents. It must come before Serve,
  // which returns early only when each peer has received quit or is lost, and would otherwise run
  // to its deadline.
  console->close_stdin();
  std::vector<std::vector<std::string>> got = Serve({&a0, &a1});
  // Waits only after both agents have been served, since the console cannot finish the row's
  // commands without their answers.
  const cluster::Result r = console->wait(20s);
  EXPECT_EQ(r.exit_code, 0) << r;
  EXPECT_EQ(Out(r.out), "(all) " + row.out) << r;

  // Every agent starts with the globals and its share of "ready".
  const std::vector<std::string> starts = {"G ready [0,5)", "G ready [5,10)"};
  const std::vector<std::vector<std::string>> expected = {row.agent0, row.agent1};
  for (size_t i = 0; i < got.size(); ++i) {
    // The two start messages are read by index and then skipped with begin() + 2, which would run
    // past the end of a shorter list. The assertion ends the test first.
    ASSERT_GE(got[i].size(), 2u) << i;
    EXPECT_EQ(got[i][0], "C all");
    EXPECT_EQ(got[i][1], starts[i]);
    // Compares everything after the start as one list, so order, number and text must all match.
    EXPECT_EQ(std::vector<std::string>(got[i].begin() + 2, got[i].end()), expected[i])
      << "agent " << i;
  }
}

// Builds the expected messages of a row that stays in or returns to the ready state: M("N all")
// gives "N all" and then "Q all". The quit is added here because the end of the input always
// brings it.
template <class... T>
std::vector<std::string> M(T... messages)
{
  return {messages..., "Q all"};
}

// An agent is sent a group's share only when its own part changes, and a client command only when
// it has members in the current group. With "group a = 1", agent 0 alone hears of a. Adding 6
// sends [6,7) to agent 1 and nothing to agent 0, and the next "ls" reaches both. Removing 1 sends
// agent 0 an empty share, and the last "ls" goes to agent 1 alone. A new row must list the
// messages of each agent by this rule.
INSTANTIATE_TEST_SUITE_P(
  Table, ConsoleCommand,
  ::testing::Values(
    // ---- Empty lines and client commands.
    CommandCase{"empty_line_without_key_enter_does_nothing", {""}, "\n(all) \n", QUIT, QUIT},
    CommandCase{"empty_line_prints_key_enter_and_sends_enter",
                {""},
                "\nq\n(all) \n",
                M("N all"),
                M("N all"),
                {"-d", "key_enter=q"}},
    CommandCase{"client_command_goes_as_typed", {"ls -l"}, "ls -l\n(all) \n", M(": all ls -l"),
                M(": all ls -l")},
    CommandCase{"leading_blanks_before_a_word_are_kept", {"  ls"}, "  ls\n(all) \n",
                M(": all   ls"), M(": all   ls")},
    CommandCase{"leading_colon_is_dropped", {":help", ":h x"}, ":help\n(all) :h x\n(all) \n",
                M(": all help", ": all h x"), M(": all help", ": all h x")},
    CommandCase{"symbol_line_goes_from_the_symbol", {"!date", "  =x"},
                "!date\n(all)   =x\n(all) \n", M(": all !date", ": all =x"),
                M(": all !date", ": all =x")},
    CommandCase{"number_line_is_a_client_command", {"7"}, "7\n(all) \n", M(": all 7"),
                M(": all 7")},
    CommandCase{"words_longer_than_a_command_are_client_commands", {"hello", "helpme", "kquitx"},
                "hello\n(all) helpme\n(all) kquitx\n(all) \n",
                M(": all hello", ": all helpme", ": all kquitx"),
                M(": all hello", ": all helpme", ": all kquitx")},

    // ---- help.
    CommandCase{"help_gives_the_overview", {"help"}, "help\n" + HELP_OVERVIEW + "(all) \n", QUIT,
                QUIT},
    CommandCase{"help_by_any_prefix", {"h", "he"},
                "h\n" + HELP_OVERVIEW + "(all) he\n" + HELP_OVERVIEW + "(all) \n", QUIT, QUIT},
    CommandCase{"help_topic_by_prefix", {"help gen"}, "help gen\n" + HELP_GENERAL + "(all) \n",
                QUIT, QUIT},
    // Commands come before topics: g is group, not general.
    CommandCase{"help_command_before_topic", {"help g"}, "help g\n" + HELP_GROUP + "(all) \n",
                QUIT, QUIT},
    CommandCase{"help_of_a_command_and_a_topic", {"help kquit", "help r extra"},
                "help kquit\n" + HELP_KQUIT + "(all) help r extra\n" + HELP_RESTRICTIONS +
                  "(all) \n",
                QUIT, QUIT},
    CommandCase{"help_unknown_topic_asks_the_first_client", {"help xyz more"},
                "help xyz more\n(all) \n", M("H all xyz more"), QUIT},
    CommandCase{"help_unknown_topic_asks_the_current_groups_first_client",
                {"on 6", "help xyz"},
                "on 6\n(6) help xyz\n(6) \n",
                QUIT,
                M("H 6 xyz")},
    CommandCase{"help_number_or_symbol_is_an_error", {"help 5", "help ="},
                "help 5\n" + Near("2800-530  Invalid help topic.", "5") + "(all) help =\n" +
                  Near("2800-530  Invalid help topic.", "=") + "(all) \n",
                QUIT, QUIT},

    // ---- group: showing groups.
    CommandCase{"group_shows_every_group", {"group", "g"},
                "group\n" + ALL_GROUPS + "(all) g\n" + ALL_GROUPS + "(all) \n", QUIT, QUIT},
    CommandCase{"group_of_one_client", {"group 3", "group all"},
                "group 3\n3:  3\n(all) group all\nall:  0:9\n(all) \n", QUIT, QUIT},
    CommandCase{"group_not_found_points_at_the_name", {"group nosuch", "group 10"},
                "group nosuch\n" + Near("2800-511  Group not found.", "nosuch") +
                  "(all) group 10\n" + Near("2800-511  Group not found.", "10") + "(all) \n",
                QUIT, QUIT},
    CommandCase{"group_name_must_not_be_a_symbol", {"group ="},
                "group =\n" + Near("2800-510  Invalid group name.", "=") + "(all) \n", QUIT, QUIT},
    CommandCase{"number_named_group_cannot_change", {"group 1 = 2"},
                "group 1 = 2\n" +
                  Near("2800-512  Cannot create or change a number-named group.", "1 = 2") +
                  "(all) \n",
                QUIT, QUIT},
    CommandCase{"predefined_groups_cannot_change", {"group all + 1", "group ready - 1"},
                "group all + 1\n" + Near("2800-513  Cannot change a predefined group.", "all + 1") +
                  "(all) group ready - 1\n" +
                  Near("2800-513  Cannot change a predefined group.", "ready - 1") + "(all) \n",
                QUIT, QUIT},
    CommandCase{"operation_must_be_set_add_or_remove", {"group a / 1", "group a 1"},
                "group a / 1\n" + Near("2800-514  Invalid group operation.", "/ 1") +
                  "(all) group a 1\n" + Near("2800-514  Invalid group operation.", "1") +
                  "(all) \n",
                QUIT, QUIT},

    // ---- group: changes, and the shares the agents receive.
    CommandCase{"group_of_ranges_and_groups",
                {"group a = 0:2 4", "group b = 3 a", "group a + b 5:7"},
                "group a = 0:2 4\na:  0:2 4\n(all) group b = 3 a\nb:  0:4\n"
                "(all) group a + b 5:7\na:  0:7\n(all) \n",
                M("G a [0,3) [4,5)", "G b [0,5)", "G a [0,5)"), M("G a [5,8)")},
    CommandCase{"operator_needs_no_blanks", {"group a=0:2 4"}, "group a=0:2 4\na:  0:2 4\n(all) \n",
                M("G a [0,3) [4,5)"), QUIT},
    CommandCase{"setting_replaces_the_members", {"group a = 1 6", "group a = 2"},
                "group a = 1 6\na:  1 6\n(all) group a = 2\na:  2\n(all) \n",
                M("G a [1,2)", "G a [2,3)"), M("G a [6,7)", "G a empty")},
    CommandCase{"removing_some_members", {"group a = 0:2 6", "group a - 1 6"},
                "group a = 0:2 6\na:  0:2 6\n(all) group a - 1 6\na:  0 2\n(all) \n",
                M("G a [0,3)", "G a [0,1) [2,3)"), M("G a [6,7)", "G a empty")},
    CommandCase{"removing_every_member_deletes_the_group",
                {"group a = 0:2 6", "group a - 0:7", "group"},
                "group a = 0:2 6\na:  0:2 6\n(all) group a - 0:7\n"
                "CONSOLE: 2800-600  Group a is empty and deleted.\n(all) group\n" +
                  ALL_GROUPS + "(all) \n",
                M("G a [0,3)", "G a empty"), M("G a [6,7)", "G a empty")},
    CommandCase{"setting_nothing_deletes_the_group", {"group a = 1", "group a =", "group c ="},
                "group a = 1\na:  1\n(all) group a =\n"
                "CONSOLE: 2800-600  Group a is empty and deleted.\n(all) group c =\n"
                "CONSOLE: 2800-601  Group c is empty and not added.\n(all) \n",
                M("G a [1,2)", "G a empty"), QUIT},
    CommandCase{"adding_nothing_to_a_missing_group", {"group c +"},
                "group c +\nCONSOLE: 2800-601  Group c is empty and not added.\n(all) \n", QUIT,
                QUIT},
    CommandCase{"removing_from_a_missing_group_points_at_the_operator", {"group zz - 1"},
                "group zz - 1\n" + Near("2800-511  Group not found.", "- 1") + "(all) \n", QUIT,
                QUIT},
    CommandCase{"list_errors_point_at_their_token",
                {"group a = 2:1", "group a = 1:", "group a = 1: all", "group a = :1",
                 "group a = 1 -2", "group a = 99", "group c + nosuch2"},
                "group a = 2:1\n" + Near("2800-516  Reversed range.", "1") + "(all) group a = 1:\n" +
                  Near("2800-518  Invalid open range.", ":") + "(all) group a = 1: all\n" +
                  Near("2800-518  Invalid open range.", ": all") + "(all) group a = :1\n" +
                  Near("2800-517  Invalid symbol.", ":1") + "(all) group a = 1 -2\n" +
                  Near("2800-517  Invalid symbol.", "-2") + "(all) group a = 99\n" +
                  Near("2800-515  Invalid client ID.", "99") + "(all) group c + nosuch2\n" +
                  Near("2800-511  Group not found.", "nosuch2") + "(all) \n",
                QUIT, QUIT},

    // ---- on: the current group, and commands that follow its members.
    CommandCase{"on_needs_an_existing_group", {"on", "on nosuch", "on 10"},
                "on\n" + Near("2800-550  Must specify an existing group.", "") + "(all) on nosuch\n" +
                  Near("2800-550  Must specify an existing group.", "nosuch") + "(all) on 10\n" +
                  Near("2800-550  Must specify an existing group.", "10") + "(all) \n",
                QUIT, QUIT},
    CommandCase{"on_a_client_sends_to_its_agent_alone", {"on 3 more", "ls"},
                "on 3 more\n(3) ls\n(3) \n", M(": 3 ls"), QUIT},
    CommandCase{"on_a_group_sends_to_the_agents_of_its_members", {"group a = 1 6", "on a", "ls"},
                "group a = 1 6\na:  1 6\n(all) on a\n(a) ls\n(a) \n", M("G a [1,2)", ": a ls"),
                M("G a [6,7)", ": a ls")},
    CommandCase{"commands_follow_the_members_of_the_current_group",
                {"group a = 1", "on a", "ls", "group a + 6", "ls", "group a - 1", "ls"},
                "group a = 1\na:  1\n(all) on a\n(a) ls\n(a) group a + 6\na:  1 6\n(a) ls\n"
                "(a) group a - 1\na:  6\n(a) ls\n(a) \n",
                M("G a [1,2)", ": a ls", ": a ls", "G a empty"), M("G a [6,7)", ": a ls", ": a ls")},
    CommandCase{"current_group_emptied_takes_no_client_command",
                {"group a = 1", "on a", "group a - 1", "ls", "help xyz", "on all", "ls"},
                "group a = 1\na:  1\n(all) on a\n(a) group a - 1\n"
                "CONSOLE: 2800-600  Group a is empty and deleted.\n(a) ls\n" +
                  Near("2800-550  Must specify an existing group.", "ls") + "(a) help xyz\n" +
                  Near("2800-550  Must specify an existing group.", "xyz") +
                  "(a) on all\n(all) ls\n(all) \n",
                M("G a [1,2)", "G a empty", ": all ls"), M(": all ls")},

    // ---- interrupt, leave and kquit in the ready state.
    CommandCase{"interrupt_in_the_ready_state_does_nothing", {"interrupt", "i now"},
                "interrupt\n(all) i now\n(all) \n", QUIT, QUIT},
    CommandCase{"leave_in_the_ready_state_is_a_client_command", {"leave", "  le x"},
                "leave\n(all)   le x\n(all) \n", M(": all leave", ": all le x"),
                M(": all leave", ": all le x")},
    CommandCase{"kquit_answered_no_or_nothing_does_nothing", {"kquit", "n", "k", ""},
                "kquit\nReally want to quit? (y/n) n\n(all) k\nReally want to quit? (y/n) \n"
                "(all) \n",
                QUIT, QUIT},

    // ---- The interrupt state.
    CommandCase{"interrupt_state_refuses_client_commands", Hung({"ls -l", "7", ":x"}),
                HUNG + "ls -l\n" + Near("2800-500  No client command in interrupt state.", "ls -l") +
                  "(all:int) 7\n" + Near("2800-500  No client command in interrupt state.", "7") +
                  "(all:int) :x\n" +
                  Near("2800-500  No client command in interrupt state.", ":x") + "(all:int) \n",
                HungAgent({"I all", "Q all"}), HungAgent({"I all", "Q all"})},
    CommandCase{"interrupt_state_ignores_the_empty_line_and_client_help", Hung({"", "help xyz"}),
                HUNG + "\n(all:int) help xyz\n(all:int) \n", HungAgent({"I all", "Q all"}),
                HungAgent({"I all", "Q all"}), {"-d", "key_enter=q"}},
    CommandCase{"interrupt_takes_no_words", Hung({"interrupt now"}),
                HUNG + "interrupt now\n" + Near("2800-540  Extra parameters.", "now") +
                  "(all:int) \n",
                HungAgent({"I all", "Q all"}), HungAgent({"I all", "Q all"})},
    CommandCase{"interrupt_interrupts_the_group_and_waits_for_it", Hung({"in", "ls"}),
                HUNG + "in\n(all) ls\n(all) \n",
                HungAgent({"I all", "G ready [0,5)", ": all ls", "Q all"}),
                HungAgent({"I all", "G ready [5,10)", ": all ls", "Q all"})},
    CommandCase{"leave_waits_for_the_group_again_without_sending", Hung({"leave", "^C", "int"}),
                HUNG + "leave\n(all:int) int\n(all) \n",
                HungAgent({"I all", "G ready [0,5)", "Q all"}),
                HungAgent({"I all", "G ready [5,10)", "Q all"})},
    CommandCase{"on_a_group_without_members_is_refused", Hung({"on ready", "group"}),
                HUNG + "on ready\n" + Near("2800-550  Must specify an existing group.", "ready") +
                  "(all:int) group\nall:  0:9\nready: \n(all:int) \n",
                HungAgent({"I all", "Q all"}), HungAgent({"I all", "Q all"})},
    CommandCase{"console_commands_work_in_the_interrupt_state", Hung({"group a = 1", "help k"}),
                HUNG + "group a = 1\na:  1\n(all:int) help k\n" + HELP_KQUIT + "(all:int) \n",
                HungAgent({"G a [1,2)", "I all", "Q all"}), HungAgent({"I all", "Q all"})}),
  [](const ::testing::TestParamInfo<CommandCase>& info) { return std::string(info.param.name); });

} // namespace
