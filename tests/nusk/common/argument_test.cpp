/*
 * Exercises the table-driven command line parser on the agent's option table and on smaller tables
 * made for single points. Argv turns a list of words into the argc and argv that main would
 * receive, and constructing an Argument does the parsing, so a test builds both and then looks at
 * the options, the positional arguments or the raised Error. Parsed strings point back into the
 * Argv, which therefore has to outlive the Argument. Help and a bare command end the process, so
 * those cases run in a child process.
 */
#include "argument.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "message.h"

namespace {

// The agent's command line.
ArgDescription agentTable[] = {
    {ARG_STRING, 0, "server host", "Host where server is located."},
    {ARG_STRING, 0, "agent ID", "Either an integer or the name of an environment\n\t\t\tvariable "
                                "that specifies agent ID at runtime."},
    {ARG_INTEGER, 'f', "fan-out factor", "Fan-out factor for launching agents. Default: INT_MAX."},
    {ARG_BOOLEAN, 'h', "", "Show help information."},
    {ARG_INTEGER, 'i', "info level", "Information level for debug aid. Default: 0."},
    {ARG_INTEGER, 'k', "session key", "Session key for connection validation."},
    {ARG_INTEGER, 'p', "server port", "Server port to connect to."},
    {ARG_STRING, 'r', "remote shell", "Remote shell to launch clients. Default: 'rsh'."},
    {ARG_STRING, 'H', "host list", "To launch agents on more hosts."},
    {ARG_STRING, 'P', "'nuska' path", "Full path name to 'nuska' (NUSK agent) on remote hosts."},
    {ARG_NULL, 0, nullptr, nullptr},
};

// A positional integer, two booleans and an integer option.
ArgDescription fixtureTable[] = {
    {ARG_INTEGER, 0, "count", "How many."},
    {ARG_BOOLEAN, '1', "", "One."},
    {ARG_BOOLEAN, 'n', "", "No."},
    {ARG_INTEGER, 'p', "port", "Port."},
    {ARG_NULL, 0, nullptr, nullptr},
};

// Owns the words of one command line with the program name put in front: {"h", "3"} becomes nuska,
// h, 3 with an argc of 3. The pointers lead into this object's own strings, so it must stay in
// place while they are in use.
struct Argv {
  std::vector<std::string> words;
  std::vector<char*> pointers;
  explicit Argv(std::vector<std::string> w) : words(std::move(w)) {
    words.insert(words.begin(), "nuska");
    // The pointers are taken only after the insert, because inserting at the front moves the
    // strings and would invalidate earlier pointers.
    for (std::string& word : words)
      pointers.push_back(word.data());
    // As in main, argv ends with a null pointer, which argc leaves out because it counts the
    // words.
    pointers.push_back(nullptr);
  }
  int argc() const { return static_cast<int>(words.size()); }
  char** argv() { return pointers.data(); }
};

// The text of the Error a command line raises, or "" when it parses.
std::string Fault(std::vector<std::string> words, ArgDescription* table = agentTable) {
  Argv a(std::move(words));
  try {
    Argument parsed(a.argc(), a.argv(), table);
  } catch (Error& e) {
    return e.message;
  }
  return "";
}

// Gathers every value of a repeatable option, in the order the options container holds them; an
// option that was not given yields an empty vector.
std::vector<int> Integers(const Argument& parsed, char option) {
  std::vector<int> values;
  auto [from, to] = parsed.options.equal_range(option);
  for (auto i = from; i != to; ++i)
    values.push_back(static_cast<int>(Value(i->second)));
  return values;
}

// An unknown option wins over missing arguments ("-x" alone) and over a later -h. 2147483648 is
// one more than the largest int, and -1 is refused as a port. With fixtureTable, "-12" is not a
// number but the letters 1 and 2: 1 is a known boolean, so the message names -2.
TEST(Argument, BadCommandLinesRaiseTheirMessage) {
  struct {
    std::vector<std::string> words;
    ArgDescription* table;
    const char* message;
  } cases[] = {
      {{"h"}, agentTable, "2800-150  2 arguments are required to run 'nuska'.\n"},
      {{"h", "3", "-x", "-h"}, agentTable, "2800-151  'nuska' does not recognize option '-x'.\n"},
      {{"-x"}, agentTable, "2800-151  'nuska' does not recognize option '-x'.\n"},
      {{"h", "3", "-"}, agentTable, "2800-151  'nuska' does not recognize option '- '.\n"},
      {{"h", "3", "-p"}, agentTable, "2800-152  'nuska' requires <server port> after -p.\n"},
      {{"h", "3", "-p", "88a"}, agentTable, "2800-152  'nuska' requires <server port> after -p.\n"},
      {{"h", "3", "-p", "-1"}, agentTable, "2800-152  'nuska' requires <server port> after -p.\n"},
      {{"h", "3", "-p", "2147483648"}, agentTable,
       "2800-152  'nuska' requires <server port> after -p.\n"},
      {{"h", "3", "-r"}, agentTable, "2800-152  'nuska' requires <remote shell> after -r.\n"},
      {{"h", "3", "4"}, agentTable, "2800-153  Extra argument '4' to 'nuska'.\n"},
      {{"1a"}, fixtureTable, "2800-154  Argument <count> to 'nuska' must be an integer.\n"},
      {{"99999999999"}, fixtureTable, "2800-154  Argument <count> to 'nuska' must be an integer.\n"},
      {{"-12"}, fixtureTable, "2800-151  'nuska' does not recognize option '-2'.\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.words));
    EXPECT_EQ(Fault(c.words, c.table), c.message);
  }
}

// Options may stand before, between or after the positional words without changing them: "-p 1 h
// -p 2 3" still leaves h and 3 as the arguments, and both ports are kept in command line order.
TEST(Argument, OptionValuesFromTheNextWordOrTheRestOfTheWord) {
  struct {
    std::vector<std::string> words;
    std::vector<int> ports;
  } cases[] = {
      {{"h", "3", "-p", "8800"}, {8800}},
      {{"h", "3", "-p8800"}, {8800}},
      {{"h", "3", "-p", ""}, {0}},  // an empty value counts as 0
      {{"-p", "1", "h", "-p", "2", "3"}, {1, 2}},
      {{"h", "3", "-p", "2147483647"}, {2147483647}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.words));
    Argv a(c.words);
    Argument parsed(a.argc(), a.argv(), agentTable);
    EXPECT_EQ(Integers(parsed, 'p'), c.ports);
    ASSERT_EQ(parsed.arguments.size(), 2u);
    EXPECT_STREQ(static_cast<char*>(Value(parsed.arguments[0])), "h");
    EXPECT_STREQ(static_cast<char*>(Value(parsed.arguments[1])), "3");
  }
}

TEST(Argument, LastLetterTakesTheNextWordWhateverItLooksLike) {
  // The program name is argv[0], so "-r" is argv[3] and its value "-x" is argv[4]. Were "-x"
  // parsed as an option, it would raise 2800-151, as agentTable has no such letter.
  Argv a({"h", "3", "-r", "-x", "-k12"});
  Argument parsed(a.argc(), a.argv(), agentTable);
  ASSERT_EQ(parsed.options.count('r'), 1u);
  EXPECT_STREQ(static_cast<char*>(Value(parsed.options.find('r')->second)), "-x");
  EXPECT_EQ(Integers(parsed, 'k'), std::vector<int>{12});
  // Strings point into argv: nothing is copied.
  EXPECT_EQ(static_cast<char*>(Value(parsed.options.find('r')->second)), a.argv()[4]);
}

TEST(Argument, BooleansLetTheNextLetterFollow) {
  {
    // A boolean takes no value, so after 1 the parser goes on to n in the same word, where an
    // integer option would have taken "n" as its value.
    Argv a({"12", "-1n"});
    Argument parsed(a.argc(), a.argv(), fixtureTable);
    EXPECT_EQ(parsed.options.count('1'), 1u);
    EXPECT_EQ(parsed.options.count('n'), 1u);
    EXPECT_TRUE(static_cast<bool>(Value(parsed.options.find('n')->second)));
    ASSERT_EQ(parsed.arguments.size(), 1u);
    EXPECT_EQ(static_cast<int>(Value(parsed.arguments[0])), 12);
  }
  {
    // Here p is the last letter of its word and takes 8800 from the next one, which leaves 5 as
    // the positional count.
    Argv a({"-1p", "8800", "5"});
    Argument parsed(a.argc(), a.argv(), fixtureTable);
    EXPECT_EQ(parsed.options.count('1'), 1u);
    EXPECT_EQ(Integers(parsed, 'p'), std::vector<int>{8800});
    EXPECT_EQ(static_cast<int>(Value(parsed.arguments[0])), 5);
  }
}

TEST(Argument, PreprocessCountsRows) {
  Argv a({"h", "3"});
  Argument parsed(a.argc(), a.argv(), agentTable);
  // Rows with letter 0 are the required arguments and rows with a letter the optional ones; the
  // ARG_NULL row ends the table and is not counted. SearchOption gives the row index from 0 with
  // the required rows included, so p, behind two required rows and f, h, i and k, is row 6.
  EXPECT_EQ(parsed.numRequired, 2);
  EXPECT_EQ(parsed.numOptional, 8);
  EXPECT_EQ(parsed.SearchOption('p'), 6);
  EXPECT_EQ(parsed.SearchOption('z'), -1);
  EXPECT_STREQ(parsed.executable, "nuska");
}

// Help takes precedence over the argument count: "h -h" exits with 0, while "h" alone raises
// 2800-150. The empty pattern accepts whatever the child writes to stderr.
TEST(ArgumentDeathTest, HelpAndBareCommandPrintUsageAndExitZero) {
  struct {
    std::vector<std::string> words;
  } cases[] = {{{}}, {{"-h"}}, {{"h", "-h"}}, {{"h", "3", "-p", "1", "-h"}}};
  for (auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.words));
    EXPECT_EXIT(
        {
          Argv a(c.words);
          Argument parsed(a.argc(), a.argv(), agentTable);
        },
        testing::ExitedWithCode(0), "");
  }
}

TEST(Argument, UsageTextIsExact) {
  ArgDescription table[] = {
      {ARG_STRING, 0, "server host", "Host."},
      {ARG_BOOLEAN, 'h', "", "Show help information."},
      {ARG_INTEGER, 'p', "server port", "Port."},
      {ARG_NULL, 0, nullptr, nullptr},
  };
  Argv a({"alpha"});
  a.words[0] = "/usr/bin/nuska";
  // Assigning a new text may move the string's bytes, so the pointer taken by the constructor has
  // to be renewed.
  a.pointers[0] = a.words[0].data();
  Argument parsed(a.argc(), a.argv(), table);
  testing::internal::CaptureStdout();
  parsed.Usage();
  fflush(stdout);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "Usage: /usr/bin/nuska <server host>\n"
            "Required:\n"
            "     <server host>\t-- Host.\n"
            "Optional:\n"
            "  -h\t\t\t-- Show help information.\n"
            "  -p <server port>\t-- Port.\n");
}

}  // namespace
