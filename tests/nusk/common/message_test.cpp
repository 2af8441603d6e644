// Shell messages: the built-in table, the catalog looked up by position,
// Error, info and the texts of failed system calls.
#include <cerrno>
#include <clocale>
#include <regex>
#include <string>
#include <sys/stat.h>
#include <vector>

#include <gtest/gtest.h>

#include "helpers.h"
#include "message.h"
#include "syscall.h"
#include "tools.h"

using testhelp::Capture;
using testhelp::expect_in_fresh_process;

namespace {

// Every test of this program finds the built catalog, speaks the C locale
// and sees a write to a closed peer as an error, not as SIGPIPE.
struct TestProcess {
  // Works through a namespace-scope object, so the settings are in place before main starts the
  // tests. The last argument 1 of setenv replaces whatever values the calling shell exported. The
  // %N is left for catopen, which puts the catalog name there.
  TestProcess()
  {
    setenv("NLSPATH", CATALOG_DIR "/%N", 1);
    setenv("LANG", "C", 1);
    signal(SIGPIPE, SIG_IGN);
  }
} test_process;

// The order matters: the entry at index i has catalog position i + 1, so 200, the 28th entry, has
// position 28. A code inserted in the middle would shift the positions behind it, and a catalog
// built earlier would then return a neighbour's text.
const int ALL_CODES[] = {100, 101, 110, 111, 112, 113, 114, 115, 116, 117, 119, 130, 131, 140, 141,
                         142, 150, 151, 152, 153, 154, 170, 171, 172, 173, 174, 190, 200, 210, 500,
                         501, 510, 511, 512, 513, 514, 515, 516, 517, 518, 530, 540, 550, 600, 601,
                         800, 801, 802, 810, 820, 821, 830, 831, 832, 900, 901, 902, 903, 904, 905,
                         906, 907, 908, 909, 910, 911, 950, 951, 952, 953, 954, 955, 956, 957, 990};
// Codes added since, in the order added: each takes the next position.
const int LATER_CODES[] = {803};

// The test for an empty text comes first because back() on an empty string is undefined.
bool ends_in_newline(int code)
{
  const std::string t = message_catalog[code];
  return !t.empty() && t.back() == '\n';
}

// Builds a catalog with gencat from "number text" lines of set 1, in a
// directory of the build tree of its own (a fresh process of the test
// builds the same one again).
std::string make_catalog(const std::string& lines)
{
  const std::string dir = TEST_BIN_DIR "/nusk_common_catalog";
  mkdir(dir.c_str(), 0755);
  const std::string src = dir + "/orv_shell.msg", cat = dir + "/orv_shell.cat";
  FILE* f = fopen(src.c_str(), "w");
  // The $quote line makes the double quote the delimiter of the texts, so spaces inside them are
  // kept. The number at the start of each added line is a message number within set 1.
  fprintf(f, "$quote \"\n$set 1\n%s", lines.c_str());
  fclose(f);
  // gencat merges into a catalog that already exists, so without this unlink messages of an
  // earlier build would survive beside the new ones.
  unlink(cat.c_str());
  const std::string cmd = "gencat " + cat + " " + src;
  // An ASSERT macro returns without a value and would not compile in a function that returns a
  // string, hence EXPECT.
  EXPECT_EQ(system(cmd.c_str()), 0);
  // The result is a pattern for NLSPATH and not the path of the file. It leads to the new catalog
  // when the name put in for %N is the file name chosen above.
  return dir + "/%N";
}

} // namespace

// Positions count from 1 through ALL_CODES and go on into LATER_CODES. That is why 803 has
// position 76, although by its number it would stand between 802 and 810.
TEST(MessageTable, HoldsTheSeventyFiveCodesInOrderWithTheirPositions)
{
  // The loop below finds a listed code that the table lacks; this size check finds the opposite, a
  // table entry that neither list names.
  ASSERT_EQ(message_catalog.size(), std::size(ALL_CODES) + std::size(LATER_CODES));
  std::vector<int> codes(std::begin(ALL_CODES), std::end(ALL_CODES));
  codes.insert(codes.end(), std::begin(LATER_CODES), std::end(LATER_CODES));
  int ordinal = 0;
  for (int code : codes) {
    ++ordinal;
    // Stops the test here, before the lookups below use a code that is not in the table.
    ASSERT_EQ(message_catalog.count(code), 1u) << code;
    EXPECT_EQ(message_catalog.GetIndex(code), ordinal) << code;
    // The prefix is ten characters long: five for "2800-", three digits and two spaces. The same
    // ten are cut off by get_message for some codes.
    const std::string prefix = "2800-" + std::to_string(code) + "  ";
    EXPECT_EQ(std::string(message_catalog[code]).substr(0, 10), prefix) << code;
  }
  // These positions are written out as numbers on purpose. A code inserted before 200 in both the
  // table and ALL_CODES would pass the loop above, but 200 would then have position 29 and fail
  // here.
  EXPECT_EQ(message_catalog.GetIndex(200), 28);
  EXPECT_EQ(message_catalog.GetIndex(900), 55);
  EXPECT_EQ(message_catalog.GetIndex(901), 56);
  EXPECT_EQ(message_catalog.GetIndex(957), 74);
  EXPECT_EQ(message_catalog.GetIndex(990), 75);
  EXPECT_EQ(message_catalog.GetIndex(803), 76);
}

TEST(MessageTable, OnlyCommandErrorsMessage830AndHelpTitlesLackTheNewline)
{
  for (int code : ALL_CODES) {
    // From 900 to 956 the even codes are titles and the odd ones are the details that belong to
    // them. So 956 must not end in a newline while 957 must, and 990 lies outside the range and
    // needs one too.
    const bool title = code >= 900 && code <= 956 && code % 2 == 0;
    const bool bare = (code >= 500 && code <= 550) || code == 830 || title;
    EXPECT_EQ(ends_in_newline(code), !bare) << code;
  }
}

// These are the texts as stored. The table keeps the prefix for 800 and for the codes from 900 on
// as well, and get_message removes it later.
TEST(MessageTable, HoldsTheExactTextsOfSampleMessages)
{
  const struct {
    int code;
    const char* text;
  } rows[] = {
    {113, "2800-113  Wrong number of fields in the instance file at the following line:\n"
          "%s%d fields required but %d presented.\n"},
    {200, "2800-200  System call failed: %s.\n"},
    {800, "2800-800  %s Error near: %s<END>\n"},
    {830, "2800-830  Command to client %d: %s"},
    {910, "2800-910  Kill clients and quit"},
    {956, "2800-956  Client commands/features to avoid"},
    {990, "2800-990  Type 'help' followed by a command or a topic to see details.\n"
          "Commands starting with : are passed to client directly.\n"
          "All commands can be abbreviated by their prefixes.\n"},
  };
  for (const auto& row : rows)
    EXPECT_STREQ(message_catalog[row.code], row.text) << row.code;
}

TEST(GetMessage, WithoutACatalogGivesTheBuiltInTexts)
{
  // The catalog is opened by the first message of a process, so a changed NLSPATH takes effect
  // only where no message has been fetched yet. Of the five codes, 150 and 500 keep their prefix;
  // 800, 900 and 990 lose it.
  expect_in_fresh_process([] {
    setenv("NLSPATH", TEST_BIN_DIR "/no_catalog_here/%N", 1);
    return std::string(get_message(150)) + "|" + get_message(800) + "|" + get_message(900) + "|" +
           get_message(990) + "|" + get_message(500);
  },
  "2800-150  %d arguments are required to run '%s'.\n|"
                 "%s Error near: %s<END>\n|"
                 "Show help information|"
                 "Type 'help' followed by a command or a topic to see details.\n"
                 "Commands starting with : are passed to client directly.\n"
                 "All commands can be abbreviated by their prefixes.\n|"
                 "2800-500  No client command in interrupt state.");
}

TEST(GetMessage, TheGeneratedCatalogHoldsEveryBuiltInTextAtItsPosition)
{
  expect_in_fresh_process([] {
    std::string problems;
    std::vector<int> codes(std::begin(ALL_CODES), std::end(ALL_CODES));
    codes.insert(codes.end(), std::begin(LATER_CODES), std::end(LATER_CODES));
    for (int code : codes) {
      // Steps over the ten characters of the prefix for the codes that get_message returns without
      // it, so both pointers begin at the same part of the text.
      const char* builtin = message_catalog[code] + (code == 800 || code >= 900 ? 10 : 0);
      const char* text = get_message(code);
      // Compares addresses, not characters. The generated catalog holds the same words as the
      // table, so a fallback to the built-in text shows only in that the table's own pointer comes
      // back.
      if (text == builtin)
        problems += "not from the catalog: " + std::to_string(code) + "\n";
      if (strcmp(text, builtin) != 0)
        problems += "differs: " + std::to_string(code) + "\n";
    }
    // An empty string means success. Collecting the problems first lets one run name each code
    // that is wrong.
    return problems;
  }, "");
}

TEST(GetMessage, ReadsTheCatalogByPositionAndFallsBackPerMessage)
{
  // One row per rule: a catalog text that fits is used (by position, not by
  // code); one that is missing, takes other arguments, holds %n or is too
  // short to lose its prefix gives the built-in text.
  const std::string nlspath = make_catalog(

    "28 \"2800-200  Catalog: the call %s failed.\\n\"\n"      // 200, fits
    "17 \"2800-150  %s needs %s.\\n\"\n"                      // 150, other kinds
    "13 \"2800-131  Variable %s%n.\\n\"\n"                    // 131, %n
    "55 \"short\"\n"                                          // 900, too short
    "46 \"2800-800  Catalog %s near %s<END>\\n\"\n"           // 800, fits, prefix cut
    "57 \"2800-902  Gruppen\"\n");                            // 902, fits
  expect_in_fresh_process([&] {
    setenv("NLSPATH", nlspath.c_str(), 1);
    std::string r;
    // 101 has position 2, which the catalog above does not define, so it covers the missing
    // message.
    for (int code : {200, 150, 131, 900, 800, 902, 101})
      r += std::string(get_message(code)) + "|";
    return r;
  },
  "2800-200  Catalog: the call %s failed.\n|"
                 "2800-150  %d arguments are required to run '%s'.\n|"
                 "2800-131  Environment variable '%s' is not set.\n|"
                 "Show help information|"
                 "Catalog %s near %s<END>\n|"
                 "Gruppen|"
                 "2800-101  Duplicated connection from agent %d.\n|");
}

// Error records the errno of the failed call while it fetches its text. If opening the catalog
// changed errno, the first error of a process would report the wrong number.
TEST(GetMessage, KeepsErrnoAcrossTheFirstCatalogOpen)
{
  expect_in_fresh_process([] {
    errno = 111;
    get_message(100);
    return std::to_string(errno);
  }, "111");
}

TEST(ErrorTest, CodeConstructorFormatsThrowsAndTakesErrnoOfTheMoment)
{
  // Made as the first message of the process, so the catalog opens inside.
  expect_in_fresh_process([] {
    errno = 111;
    try {
      // The constructor itself throws, after it has formatted the text and saved errno.
      throw Error(130, 60);
    } catch (Error& e) {
      Capture out(1);
      // With true, the saved errno follows the message in brackets; with false, just a newline is
      // added. The text of 130 already ends in a newline, so the bracket lands on a line of its
      // own and the second call leaves an empty line.
      e.Show(true);
      e.Show(false);
      return out.Text() + "|" + std::to_string(e.errorNo) + "|" + std::to_string(int(e));
    }
    return std::string("not thrown");
  },
  "2800-130  Connection time-out after 60 seconds.\n [errno = 111]\n"
                 "2800-130  Connection time-out after 60 seconds.\n\n|111|0");
}

TEST(ErrorTest, FormatConstructorThrows)
{
  // The constructor copies errno into errorNo, so a value left by an earlier test would break the
  // check for 0.
  errno = 0;
  try {
    throw Error("%s and %d", "text", 7);
  } catch (Error& e) {
    EXPECT_STREQ(e.message, "text and 7");
    EXPECT_EQ(e.errorNo, 0);
    return;
  }
  FAIL() << "not thrown";
}

TEST(ErrorTest, AnErrorKeepsItsTextWhenALaterOneIsMade)
{
  Error first;
  try {
    throw Error(140, "ksh");
  } catch (Error& e) {
    // The copy must own its characters. If errors shared one buffer, making the error for "nuska"
    // or the empty one would change the text checked below.
    first = e;
  }
  try {
    throw Error(190, "nuska");
  } catch (Error&) {
  }
  Error empty;
  EXPECT_STREQ(first.message, "2800-140  Client 'ksh' not found.\n");
  EXPECT_STREQ(empty.message, "");
}

TEST(ErrorTest, EmptyErrorHasNoTextAndClearsErrno)
{
  errno = 5;
  Error e;
  // The default constructor resets the global errno as well as its own field, so creating an empty
  // Error destroys an errno that the caller still needs.
  EXPECT_EQ(errno, 0);
  EXPECT_EQ(e.errorNo, 0);
  EXPECT_STREQ(e.message, "");
  EXPECT_EQ(int(e), 0);
}

TEST(ErrorTest, TextIsCutAt1023Characters)
{
  // The fixed part of message 200 takes 30 characters, so 993 of the 3000 x fit before the limit
  // of 1023. The closing dot and newline are lost in the cut.
  const std::string longText(3000, 'x');
  try {
    throw Error(200, longText.c_str());
  } catch (Error& e) {
    EXPECT_EQ(strlen(e.message), 1023u);
    EXPECT_EQ(std::string(e.message).substr(0, 30), "2800-200  System call failed: ");
    return;
  }
  FAIL() << "not thrown";
}

// A message appears when its level is not above info_level. Levels above 0 go to stderr, 0 and
// below to stdout. So level 2 is silent at info_level 1 and goes to stderr at 2.
TEST(Info, PrintsByLevelToTheRightStreamBehindThePrefix)
{
  const struct {
    int infoLevel;
    int level;
    const char* expectOut;
    const char* expectErr;
  } rows[] = {
    {1, 2, "", ""},
    {2, 2, "", "AGENT 3: 2800-820  Connection from agent 4 on alpha.\n"},
    {3, 2, "", "AGENT 3: 2800-820  Connection from agent 4 on alpha.\n"},
    {0, 0, "AGENT 3: 2800-820  Connection from agent 4 on alpha.\n", ""},
    {0, -1, "AGENT 3: 2800-820  Connection from agent 4 on alpha.\n", ""},
  };
  // Both globals are shared with the other tests and are put back at the end. The checks between
  // use EXPECT, which does not leave the test early and so does not skip the restoring.
  const int savedLevel = info_level;
  const char* savedPrefix = info_prefix;
  info_prefix = "AGENT 3: ";
  for (const auto& row : rows) {
    info_level = row.infoLevel;
    Capture out(1), err(2);
    const int n = info(row.level, 820, 4, "alpha");
    const std::string o = out.Text(), e = err.Text();
    EXPECT_EQ(o, row.expectOut) << row.infoLevel << " " << row.level;
    EXPECT_EQ(e, row.expectErr) << row.infoLevel << " " << row.level;
    // The return value counts the characters printed, prefix included, and is 0 for a suppressed
    // message.
    EXPECT_EQ(n, static_cast<int>(o.size() + e.size()));
  }
  info_level = savedLevel;
  info_prefix = savedPrefix;
}

TEST(Info, FormatVariantAndAPercentInThePrefixStaysText)
{
  const int savedLevel = info_level;
  const char* savedPrefix = info_prefix;
  info_level = 0;
  // Were the prefix joined to the format, its %s would take "client" and shift the arguments
  // behind it. It has to be printed as plain data.
  info_prefix = "100%s ";
  Capture out(1);
  info(0, "%s=%s\n", "client", "ksh");
  info(0, 600, "g");
  EXPECT_EQ(out.Text(), "100%s client=ksh\n100%s 2800-600  Group g is empty and deleted.\n");
  info_level = savedLevel;
  info_prefix = savedPrefix;
}

TEST(SyscallText, FormatsNameArgumentsResultAndExpectation)
{
  try {
    // The text is built as name, arguments in brackets, "=", result and expectation. It then fills
    // the %s of message 200, which adds the final dot and newline.
    syscall_failed("listen", -1, EXPECT_RC_NOT_MINUS_1, 5, 8192);
  } catch (Error& e) {
    EXPECT_STREQ(e.message, "2800-200  System call failed: listen(5, 8192)=-1, expected rc !=-1.\n");
  }
  try {
    syscall_failed("popen", static_cast<const void*>(nullptr), EXPECT_RC_NOT_NULL,
                   "ps -eo pid,ppid", "r");
  } catch (Error& e) {
    EXPECT_STREQ(e.message,
                 "2800-200  System call failed: popen(ps -eo pid,ppid, r)=0, expected rc != NULL.\n");
  }
  // The buffer still holds the text after the throw, without the prefix and final dot that message
  // 200 adds.
  EXPECT_STREQ(_syscall.GetBuffer(), "popen(ps -eo pid,ppid, r)=0, expected rc != NULL");
}

TEST(SyscallText, ExpectationTextsAreExact)
{
  // Each text begins with a comma and a space because it is appended directly to the result of the
  // call.
  EXPECT_STREQ(EXPECT_RC_NOT_MINUS_1, ", expected rc !=-1");
  EXPECT_STREQ(EXPECT_RC_NOT_MINUS_1_OR_EINTR, ", expected rc !=-1 || errno==EINTR");
  EXPECT_STREQ(EXPECT_RC_NOT_MINUS_1_OR_REFUSED, ", expected rc !=-1 || errno==ECONNREFUSED");
  EXPECT_STREQ(EXPECT_RC_NOT_NULL, ", expected rc != NULL");
  EXPECT_STREQ(EXPECT_RC_NOT_MINUS_1_SPACED, ", expected rc != -1");
  EXPECT_STREQ(EXPECT_RC_ZERO, ", expected rc ==0");
}

// Both failures build their text in a buffer that outlives the throw. If it were not emptied in
// between, the second message would begin with the fcntl text.
TEST(SyscallText, TwoFailuresEachNameOnlyTheirOwnCallAndKeepErrno)
{
  std::string first, second;
  int firstErrno = 0;
  try {
    set_nonblocking(-1);
  } catch (Error& e) {
    first = e.message;
    firstErrno = e.errorNo;
  }
  try {
    // Signal 0 delivers nothing and just checks that the process exists. The call is made for its
    // errno, ESRCH, which syscall_failed has to preserve while it builds the message.
    kill(999999999, 0); // no such process: a failure text of its own
    syscall_failed("kill", -1, EXPECT_RC_ZERO, 999999999, 0);
  } catch (Error& e) {
    second = e.message;
    EXPECT_EQ(e.errorNo, ESRCH);
  }
  EXPECT_EQ(first, "2800-200  System call failed: fcntl(-1, 3)=-1, expected rc != -1.\n");
  EXPECT_EQ(firstErrno, EBADF);
  EXPECT_EQ(second, "2800-200  System call failed: kill(999999999, 0)=-1, expected rc ==0.\n");
}

TEST(AsciiBufferTest, AppendsEachKindAndCutsAtTheBufferEnd)
{
  AsciiBuffer b;
  int x = 0;
  // A null pointer is written as a plain 0 and any other pointer as 0x with hex digits, whose
  // value differs between runs; hence the pattern.
  b << 12 << ' ' << -3 << ' ' << 7u << ' ' << "name" << ' ' << std::string("str") << ' '
    << static_cast<const void*>(nullptr) << ' ' << static_cast<const void*>(&x);
  EXPECT_TRUE(std::regex_match(b.GetBuffer(), std::regex("12 -3 7 name str 0 0x[0-9a-f]+")))
    << b.GetBuffer();
  b.Flush();
  EXPECT_STREQ(b.GetBuffer(), "");
  const std::string big(2000, 'y');
  // The first string already fills the buffer, so "more" is dropped whole. The cursor stops at
  // index 1023, the place of the terminating null, and does not run on with the length of the
  // input.
  b << big.c_str() << "more";
  EXPECT_EQ(strlen(b.GetBuffer()), 1023u);
  EXPECT_EQ(b.cursor - b.buffer, 1023);
}

TEST(GetMessage, ACodeOutsideTheTableIsABrokenInvariant)
{
  // In this style the child process runs the test program again from its start instead of going on
  // from a fork, which avoids trouble with threads. The pattern below is matched against what the
  // child writes to stderr.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(get_message(999), "unknown shell message code 999");
}
