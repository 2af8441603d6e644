// Catalog search and opening, destinations and levels, the buffer cut, the
// identifier table, debug lines, checked formatting and signal re-entrancy
// of the message routines. Each case runs in a forked child, because the
// routines keep process-global state.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>

#include <cstring>
#include <regex>

#include "msg_format.h"
#include "pm_common.h"
#include "sayMessage.h"
#include "support/catalog_fixture.h"
#include "support/child.h"
#include "support/private_fs.h"
#include "support/text.h"

namespace {

using Env = std::vector<std::pair<std::string, std::string>>;

// Checks how a message catalog is found through NLSPATH and how sayMessage and the debug lines
// filter, format and deliver text. A typical case forks a child, which clears the environment with
// set_env so that the host's LANG or NLSPATH cannot interfere, opens the catalog with
// initMessage_noX, sets levels and destinations, and prints. The parent then compares the captured
// standard output, standard error and sometimes a log file. The environment must be set before the
// catalog is opened, because the search reads it. Catalog files are built once per fixture and
// shared by its tests.
void set_env(const Env& env)
{
  clearenv();
  for (auto& [k, v] : env)
    setenv(k.c_str(), v.c_str(), 1);
}

class CatalogSearch : public ::testing::Test {
protected:
  // The same catalogs under three roots: the temporary directory itself, and
  // two whose names hold what the rows' placeholder looks like.
  static void SetUpTestSuite()
  {
    dir = new TempDir;
    for (const std::string& d : roots()) {
      mkdirs(d + "/C");
      mkdirs(d + "/dir");
      // Here the catalog's name is itself a directory, so the retry with the name appended finds a
      // directory again and must give up.
      mkdirs(d + "/nest/kavrinq.cat");
      mkdirs(d + "/fifo");
      make_catalog(d + "/C/kavrinq.cat", {{73, "C text"}});
      make_catalog(d + "/kavrinq.cat", {{73, "plain text"}});
      make_catalog(d + "/dir/kavrinq.cat", {{73, "dir text"}});
      make_catalog(d + "/wrong.cat", {{73, "wrong"}});
      // Opening a fifo for reading would wait for a writer, so the search has to refuse it by file
      // type and not by trying it.
      mkfifo((d + "/fifo/kavrinq.cat").c_str(), 0600);
    }
  }
  static void TearDownTestSuite() { delete dir; }
  static std::vector<std::string> roots()
  {
    // "endsinD" followed by a slash and "holdsD/inside" both contain "D/". Expanding a row must
    // therefore not expand the inserted root a second time.
    return {dir->path(), dir->path() + "/endsinD", dir->path() + "/holdsD/inside"};
  }
  static TempDir* dir;
};
TempDir* CatalogSearch::dir = nullptr;

// @NLS@ and @TRIED@ are markers that not_found_tail replaces with the row's values.
const std::string kInitNotFound =
    "\nMessage catalog not found during Catalog Initialization Routine.\n"
    "Your NLSPATH is probably not set correctly. Message Catalog name = \"kavrinq.cat\".\n"
    "current NLSPATH = \"@NLS@\".\n"
    "NLSPATH strings after expansion of variables = \"@TRIED@\"\n"
    "If NLSPATH is set correctly, check LANG or LC_MESSAGES variables\n";

const std::string kCannotLocate =
    "ERROR : Cannot locate message catalog (kavrinq.cat) using current NLSPATH\n"
    "INFO  : If NLSPATH is set correctly and catalog exists, check LANG or LC_MESSAGES "
    "variables\n";

std::string not_found_tail(const std::string& mode, const std::string& nls, const std::string& tried)
{
  // The counts 5 and 7 are the lengths of the two markers. The value of nls goes in first, so it
  // must not contain the second marker.
  std::string t = kInitNotFound;
  t.replace(t.find("@NLS@"), 5, nls);
  t.replace(t.find("@TRIED@"), 7, tried);
  return "(" + mode + ") Opening of \"kavrinq.cat\" message catalog failed\n" + t;
}

TEST_F(CatalogSearch, SearchAndOpenFollowTheNlspathRules)
{
  const std::string dirmsg =
      "Message catalog path is a directory. Appending \"/kavrinq.cat\" and retrying\n";
  struct Row {
    const char* name;
    const char* nlspath; // nullptr: unset
    Env env;
    int found;
    // Paths that failed, a newline before each. The path that opened is not listed: "D/dir" leaves
    // "\nD/dir" although D/dir/kavrinq.cat was then used. Without an NLSPATH only the newline
    // remains.
    std::string tried;
    std::string err;
    std::string text73; // what message 73 prints when found
  } rows[] = {
      {"unset", nullptr, {}, 0, "\n",
       "ERROR : NLSPATH is not set\n" + not_found_tail("C", "", "\n"), ""},
      {"empty", "", {}, 0, "\n", "ERROR : NLSPATH is not set\n" + not_found_tail("C", "", "\n"), ""},
      {"lang C", "D/%L/%N", {{"LANG", "C"}}, 1, "", "", "C text"},
      {"no language drops %L and the slash", "D/%L/%N", {}, 1, "", "", "plain text"},
      {"LC_MESSAGES wins over LANG", "D/%L/%N", {{"LC_MESSAGES", "C"}, {"LANG", "xx"}}, 1, "", "",
       "C text"},
      {"directory retried with the name", "D/dir", {}, 1, "\nD/dir", dirmsg, "dir text"},
      {"second directory not extended", "D/nest", {}, 0, "\nD/nest\nD/nest/kavrinq.cat",
       dirmsg + "Message catalog found but not a regular file\n" + kCannotLocate +
           not_found_tail("C", "D/nest", "\nD/nest\nD/nest/kavrinq.cat"),
       ""},
      {"wrong base name", "D/wrong.cat", {}, 0, "\nD/wrong.cat",
       "Message catalog name does not match name in NLSPATH\n" + kCannotLocate +
           not_found_tail("C", "D/wrong.cat", "\nD/wrong.cat"),
       ""},
      {"fifo is not a regular file", "D/fifo/%N", {}, 0, "\nD/fifo/kavrinq.cat",
       "Message catalog found but not a regular file\n" + kCannotLocate +
           not_found_tail("C", "D/fifo/%N", "\nD/fifo/kavrinq.cat"),
       ""},
      {"first element missing", "D/missing/%N:D/%L/%N", {{"LANG", "C"}}, 1,
       "\nD/missing/kavrinq.cat", "", "C text"},
      {"NLS mode names the locale", "D/%L/%N", {{"LANG", "xx_YY"}}, 0, "\nD/xx_YY/kavrinq.cat",
       kCannotLocate + not_found_tail("NLS", "D/%L/%N", "\nD/xx_YY/kavrinq.cat"), ""},
  };
  for (const std::string& d : roots()) {
    SCOPED_TRACE(d);
    // "D/" stands for the root and its slash.
    auto D = [&](const std::string& s) { return replace_all(s, "D/", d + "/"); };
    for (auto& row : rows) {
      SCOPED_TRACE(row.name);
      // A copy, because the row is used again under the next root with another NLSPATH.
      Env env = row.env;
      // set_env starts from an empty environment, so adding nothing leaves NLSPATH unset, which is
      // a separate row from an empty one.
      if (row.nlspath != nullptr)
        env.push_back({"NLSPATH", D(row.nlspath)});
      auto r = run_in_child([&] {
        set_env(env);
        // A failed search still returns a handle, with found 0 and the tried paths filled in, so
        // it can be read without a null test.
        MsgCatalog* h = initMessage_noX("kavrinq.cat", 1, rinq_msgtbl);
        printf("found=%d\ntried=[%s]\n", h->found, h->tried);
        fflush(stdout);
        if (h->found)
          sayMessage(4, h, 73);
      });
      EXPECT_EQ(r.status, 0);
      EXPECT_EQ(r.out, "found=" + std::to_string(row.found) + "\ntried=[" + D(row.tried) + "]\n");
      // Anything the search reports comes first on standard error. Message 73 follows at severity
      // 4, which adds no prefix.
      std::string err = D(row.err);
      if (row.found)
        err += row.text73 + "\n";
      EXPECT_EQ(r.err, err);
    }
  }
}

// Without a language "%L/%N" leaves "/kavrinq.cat", looked for in the root:
// a root of the child's own, once without a catalog there and once with one.
TEST_F(CatalogSearch, ALeadingLanguageIsRemovedAloneAndTheRootSearched)
{
  for (bool present : {false, true}) {
    SCOPED_TRACE(present ? "a catalog at /kavrinq.cat" : "none at /kavrinq.cat");
    TempDir root;
    if (present)
      make_catalog(root / "kavrinq.cat", {{73, "root text"}});
    auto r = run_in_child([&] {
      set_env({{"NLSPATH", "%L/%N"}});
      std::string err = private_fs::enter_private_mounts();
      // The mount namespace is entered first, and a failure there skips the chroot. chroot does
      // not move the working directory, so chdir must follow it.
      if (err.empty() && (chroot(root.path().c_str()) != 0 || chdir("/") != 0))
        err = private_fs::failed("chroot " + root.path());
      if (!err.empty()) {
        // A setup failure goes to standard output, where the parent's comparison fails and shows
        // the reason.
        printf("SETUP %s\n", err.c_str());
        return;
      }
      MsgCatalog* h = initMessage_noX("kavrinq.cat", 1, rinq_msgtbl);
      printf("found=%d\ntried=[%s]\n", h->found, h->tried);
      fflush(stdout);
      if (h->found)
        sayMessage(4, h, 73);
    });
    EXPECT_EQ(r.status, 0);
    if (present) {
      EXPECT_EQ(r.out, "found=1\ntried=[]\n");
      EXPECT_EQ(r.err, "root text\n");
    } else {
      EXPECT_EQ(r.out, "found=0\ntried=[\n/kavrinq.cat]\n");
      EXPECT_EQ(r.err, kCannotLocate + not_found_tail("C", "%L/%N", "\n/kavrinq.cat"));
    }
  }
}

TEST_F(CatalogSearch, TriedPathsStopAt511Characters)
{
  // One path has 13 + 300 = 313 characters, 314 with its newline. Two make 628, so the list must
  // be cut.
  std::string longpath = "/nonexistent/" + std::string(300, 'x');
  auto r = run_in_child([&] {
    set_env({{"NLSPATH", longpath + ":" + longpath}});
    MsgCatalog* h = initMessage_noX("kavrinq.cat", 1, rinq_msgtbl);
    printf("%zu", strlen(h->tried));
  });
  EXPECT_EQ(r.out, "511");
}

TEST_F(CatalogSearch, LocaleModeOpensTheCatalogOfTheLocale)
{
  // A locale compiled into a private directory: the catalog service then
  // opens the en_US.UTF-8 catalog by name, not the C one.
  TempDir loc;
  std::string cmd = "localedef -i en_US -f UTF-8 '" + loc.path() + "/en_US.UTF-8' >/dev/null 2>&1";
  if (system(cmd.c_str()) != 0)
    GTEST_SKIP() << "localedef cannot build en_US.UTF-8 here";
  const std::string d = dir->path();
  // This adds a directory to the shared tree. The table's rows use only the languages C, xx and
  // xx_YY, so they do not meet it.
  mkdirs(d + "/en_US.UTF-8");
  make_catalog(d + "/en_US.UTF-8/kavrinq.cat", {{73, "locale text"}});
  auto r = run_in_child([&] {
    // LOCPATH lets the C library find the private locale; set_env has cleared everything else. The
    // same root also holds "C text", so the wrong catalog would show in the output.
    set_env({{"NLSPATH", d + "/%L/%N"}, {"LANG", "en_US.UTF-8"}, {"LOCPATH", loc.path()}});
    MsgCatalog* h = initMessage_noX("kavrinq.cat", 1, rinq_msgtbl);
    sayMessage(4, h, 73);
  });
  EXPECT_EQ(r.err, "locale text\n");
}

// ---- message output ----------------------------------------------------

class MessageOutput : public ::testing::Test {
protected:
  static void SetUpTestSuite()
  {
    dir = new TempDir;
    // 551 and 562 carry conversions that the callers' arguments do not match, and 73 is left out
    // on purpose. The identifier in a text follows from its number: 555 lies 23 after 532, which
    // is 0031-600, hence 0031-623.
    make_catalog(dir->path() + "/kavrinq.cat",
                 {{555, "0031-623  Task %d on host %s"},
                  {551, "0031-619  %n%s%s"},
                  {562, "0031-630  %s where an integer goes"},
                  {416, "0031-415  status %d%%"}});
  }
  static void TearDownTestSuite() { delete dir; }
  static TempDir* dir;

  // There is no %L in the path, so the language does not influence which catalog is found.
  static Env env() { return {{"NLSPATH", dir->path() + "/%N"}, {"LANG", "C"}}; }
};
TempDir* MessageOutput::dir = nullptr;

TEST_F(MessageOutput, SeverityLevelAndDestinationRules)
{
  struct Row {
    const char* name;
    unsigned severity;
    // A message passes when its severity is at least this level: attention (1) passes at level 1,
    // error (2) is dropped at level 3.
    unsigned level;
    // Sum of destinations: 1 is standard error, 4 the log file, 8 the caller's buffer. 12
    // therefore means log and buffer without standard error.
    int mask;
    int number; // 555 has a text, 73 has none
    std::string err;
    std::string log;    // without the time stamp line
    std::string buffer;
  } rows[] = {
      {"info hidden at level 1", 0, 1, 1, 555, "", "", ""},
      {"attention shown at level 1", 1, 1, 1, 555, "ATTENTION: 0031-623  Task 3 on host node2\n", "", ""},
      {"info shown at level 0", 0, 0, 1, 555, "INFO: 0031-623  Task 3 on host node2\n", "", ""},
      {"error prefix", 2, 3, 1, 555, "", "", ""},
      {"severe at level 3", 3, 3, 1, 555, "SEVERE: 0031-623  Task 3 on host node2\n", "", ""},
      {"severity 4 has no prefix", 4, 3, 1, 555, "0031-623  Task 3 on host node2\n", "", ""},
      {"other severities print ' : '", 5, 3, 1, 555, " : 0031-623  Task 3 on host node2\n", "", ""},
      {"log only", 2, 1, 4, 555, "", "ERROR: 0031-623  Task 3 on host node2\n", ""},
      {"buffer only", 2, 1, 8, 555, "", "", "ERROR: 0031-623  Task 3 on host node2\n"},
      {"log and buffer", 1, 1, 12, 555, "", "ATTENTION: 0031-623  Task 3 on host node2\n",
       "ATTENTION: 0031-623  Task 3 on host node2\n"},
      {"missing text shows the identifier", 2, 1, 1, 73,
       "ERROR: Message number 0031-072 not found in Message Catalog.\n\n", "", ""},
  };
  for (auto& row : rows) {
    SCOPED_TRACE(row.name);
    TempDir t;
    const std::string logpath = t / "log";
    auto r = run_in_child([&] {
      set_env(env());
      MsgCatalog* h = initMessage_noX("kavrinq.cat", 1, rinq_msgtbl);
      message_level = row.level;
      // Static storage starts as zeros, so printing it gives an empty string when the message
      // never reached the buffer.
      static char buf[1024];
      setMessageBuffer(buf, sizeof buf);
      // Log and buffer are registered in every row, so the mask alone decides which of them
      // receives text.
      setMessageFILE_noX(fopen(logpath.c_str(), "w"));
      setMessageDestination_noX(row.mask, 2);
      if (row.number == 555)
        sayMessage(row.severity, h, 555, 3, "node2");
      else
        sayMessage(row.severity, h, 73);
      printf("%s", buf);
    });
    std::string err = row.err;
    if (std::string(row.name) == "error prefix")
      err = ""; // severity 2 below level 3
    EXPECT_EQ(r.err, err);
    EXPECT_EQ(r.out, row.buffer);
    std::string log = read_file(logpath);
    if (row.log.empty()) {
      EXPECT_EQ(log, "");
    } else {
      // asctime text ("Mon Dec 21 04:14:29 2026\n"), a blank, the line.
      std::regex stamp("^[A-Z][a-z]{2} [A-Z][a-z]{2} [ 0-9][0-9] [0-9:]{8} [0-9]{4}\n (.*\n)$");
      std::smatch m;
      ASSERT_TRUE(std::regex_match(log, m, stamp)) << log;
      EXPECT_EQ(m[1].str(), row.log);
    }
  }
}

TEST_F(MessageOutput, MissingCatalogPrintsTheLongTextWhateverTheLevel)
{
  TempDir t;
  auto r = run_in_child([&] {
    set_env({{"NLSPATH", t.path() + "/%N"}, {"LANG", "C"}});
    MsgCatalog* h = initMessage_noX("kavrinq.cat", 1, rinq_msgtbl);
    // Level 3 would drop a severity 0 message, yet the missing-catalog text must still come out.
    message_level = 3;
    static char buf[2048];
    setMessageBuffer(buf, sizeof buf);
    setMessageDestination_noX(1 | 8, 2);
    // Opening the catalog has already written its own failure text. The marker separates that from
    // what sayMessage writes.
    fputs("--\n", stderr);
    fflush(stderr);
    sayMessage(0, h, 73);
    printf("%s", buf);
  });
  const std::string text = "Message catalog not found. Searching for message \"0031-072\".\n"
                           "Your NLSPATH is probably not set correctly. Message Catalog name = "
                           "\"kavrinq.cat\".\ncurrent NLSPATH = \"" +
                           t.path() + "/%N\".\nNLSPATH strings after expansion of variables = \"\n" +
                           t.path() +
                           "/kavrinq.cat\"\nIf NLSPATH is set correctly and catalog exists, check "
                           "LANG or LC_MESSAGES variables\n";
  EXPECT_EQ(r.out, text);
  ASSERT_NE(r.err.find("--\n"), std::string::npos);
  // On standard error the text has an extra newline in front; the buffer receives it without one.
  EXPECT_EQ(r.err.substr(r.err.find("--\n") + 3), "\n" + text);
}

TEST_F(MessageOutput, LongMessageIsCutToTheCallersBuffer)
{
  const std::string big(2000, 'x');
  for (int len : {1024, 16, 1, 0}) {
    SCOPED_TRACE(len);
    auto r = run_in_child([&] {
      set_env(env());
      MsgCatalog* h = initMessage_noX("kavrinq.cat", 1, rinq_msgtbl);
      static char buf[2048];
      // The filler shows whether the buffer was written at all; with zeros an untouched buffer
      // would look like an empty message.
      memset(buf, 'Z', sizeof buf);
      // A length of 0 goes with a null buffer. Length 1 has room for the terminating null alone,
      // and the test expects it to be treated like no buffer.
      setMessageBuffer(len == 0 ? nullptr : buf, len);
      setMessageDestination_noX(1 | 8, 2);
      fputs("--\n", stderr);
      fflush(stderr);
      sayMessage(2, h, 555, 7, big);
      if (len > 1) {
        // The cut keeps a closing newline: for length 16 the text has 15 characters, with the
        // newline at index 14 and the null at 15.
        printf("%zu|%d|%d", strlen(buf), buf[len - 2] == '\n', buf[len - 1] == 0);
      } else {
        printf("untouched=%d", buf[0] == 'Z');
      }
    });
    std::string err = r.err.substr(r.err.find("--\n") + 3);
    // 35 characters cover the prefix, the identifier, "Task 7 on host " and the first three x,
    // enough to show that standard error got the message itself and not the warning alone.
    EXPECT_EQ(err.substr(0, 35), "ERROR: 0031-623  Task 7 on host xxx");
    if (len > 1) {
      EXPECT_EQ(r.out, std::to_string(len - 1) + "|1|1");
      EXPECT_NE(err.find("ATTENTION : Message 0031-623 from catalog bigger than users buffer\n"),
                std::string::npos);
    } else {
      EXPECT_EQ(r.out, "untouched=1");
      EXPECT_EQ(err.find("bigger than users buffer"), std::string::npos);
    }
  }
}

TEST_F(MessageOutput, CatalogTextThatDoesNotMatchItsArgumentsIsNeverFormatted)
{
  auto r = run_in_child([&] {
    set_env(env());
    MsgCatalog* h = initMessage_noX("kavrinq.cat", 1, rinq_msgtbl);
    // %n would make a printf-style formatter store through an argument. Such a text is handled as
    // if the catalog had none, so only the identifier is printed.
    sayMessage(2, h, 551, "text");     // "%n%s%s"
    sayMessage(2, h, 562, 5);          // "%s" where an int comes
    sayMessage(2, h, 416, -1);         // "%d%%" matches
  });
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "ERROR: Message number 0031-619 not found in Message Catalog.\n\n"
                   "ERROR: Message number 0031-630 not found in Message Catalog.\n\n"
                   "ERROR: 0031-415  status -1%\n");
}

TEST(MessageIds, SixRangesOfIdentifiers)
{
  struct {
    int n;
    // Five gaps divide the numbers: after 531 the identifier jumps from 530 to 600, after 782 from
    // 850 to 900, after 833 to A400, after 841 from A407 to A409, and after 848 to B001. The rows
    // sit on the ends of these ranges.
    const char* id;
  } rows[] = {{1, "0031-000"},   {72, "0031-071"},  {531, "0031-530"},  {532, "0031-600"},
              {538, "0031-606"},  {782, "0031-850"},  {783, "0031-900"},  {790, "0031-907"},
              {833, "0031-950"},  {834, "0031-A400"}, {841, "0031-A407"}, {842, "0031-A409"},
              {848, "0031-A415"}, {849, "0031-B001"}, {948, "0031-B100"}};
  MsgCatalog h{};
  // The lookup gets a zeroed handle with only the table set, so it must work without an open
  // catalog.
  h.idtbl = rinq_msgtbl;
  for (auto& row : rows)
    EXPECT_STREQ(msg_identifier(&h, row.n), row.id) << row.n;
  // 0 and 949 lie just outside the numbered messages and must give the placeholder, not a read
  // outside the table.
  EXPECT_STREQ(msg_identifier(&h, 0), "0031-???");
  EXPECT_STREQ(msg_identifier(&h, 949), "0031-???");
}

TEST(MessageLevels, InfoLevelTable)
{
  // 0 to 2 lower the message level from 2 to 0 with debugging off; 3 to 6 keep it at 0 and raise
  // the debug level from 1 to 4. Values outside 0 to 6 act like 4.
  struct {
    int info;
    unsigned msg;
    int dbg;
  } rows[] = {{-1, 0, 2}, {0, 2, 0}, {1, 1, 0}, {2, 0, 0}, {3, 0, 1}, {4, 0, 2},
              {5, 0, 3},  {6, 0, 4}, {7, 0, 2}, {8, 0, 2}, {9, 0, 2}};
  for (auto& row : rows) {
    auto r = run_in_child([&] {
      pm_set_msglevels(row.info);
      printf("%u %d", message_level, debug_level);
    });
    EXPECT_EQ(r.out, std::to_string(row.msg) + " " + std::to_string(row.dbg)) << row.info;
  }
}

TEST(MessageLevels, EnvironmentLevelsAndSetters)
{
  auto r = run_in_child([] {
    set_env({{"MESSAGE_LEVEL", "7"}, {"DEBUG_LEVEL", "4"}, {"NLSPATH", "/nonexistent/%N"}});
    setMessageDestination_noX(0, 2); // keep the search quiet
    initMessage_noX("kavrinq.cat", 1, rinq_msgtbl);
    // The 7 from the environment is kept in user_message_level, while the level in force is capped
    // at 3.
    printf("%u %u %d|", message_level, user_message_level, debug_level);
    // Equal to the user's level: unchanged (then capped); different: taken.
    unsigned prev = setMessageLevel_noX(7);
    printf("%u %u|", prev, message_level);
    setMessageLevel_noX(1);
    printf("%u|", message_level);
    // As unsigned, -2 is a huge value and is capped at 3 too. The debug level has no such cap: 9
    // is stored as given.
    setMessageLevel_noX(static_cast<unsigned>(-2));
    printf("%u|", message_level);
    int was = setDebugLevel_noX(9);
    printf("%d %d|", was, debug_level);
  });
  EXPECT_EQ(r.out, "3 7 4|3 3|1|3|4 9|");
}

TEST(MessageLevels, DestinationModes)
{
  auto r = run_in_child([] {
    // The calls return the mask from before the change, so the printed numbers lag one step
    // behind. Separate printf calls keep their order fixed, which arguments of a single call would
    // not.
    printf("%d ", setMessageDestination_noX(4, 0)); // add: was 1
    printf("%d ", setMessageDestination_noX(1, 1)); // remove: was 5
    printf("%d ", setMessageDestination_noX(8, 2)); // set: was 4
    printf("%d ", setMessageDestination_noX(0, 3)); // query: 8
    printf("%d ", setMessageDestination_noX(1, 5)); // other mode: 0, unchanged
    printf("%d", setMessageDestination_noX(0, 3));
  });
  EXPECT_EQ(r.out, "1 5 4 8 0 8");
}

TEST(DebugLines, FormatAndFiltering)
{
  struct {
    // In mode 0 a line is shown when its level does not exceed dlevel. The mode 1 rows fit a test
    // for common bits: 3 & 2 is 2, so it is shown; 4 & 2 is 0, so it is hidden. That is also why 0
    // with 0 shows in mode 0 only.
    int mode, dlevel, line;
    bool shown;
  } rows[] = {{0, 2, 2, true}, {0, 1, 2, false}, {0, 0, 0, true},
              {1, 3, 2, true}, {1, 4, 2, false}, {1, 0, 0, false}};
  for (auto& row : rows) {
    auto r = run_in_child([&] {
      setDebugMode_noX(row.mode);
      setDebugLevel_noX(row.dlevel);
      _sayDebug_noX(row.line, "trace %s %d", "x", 5);
    });
    std::string want = row.shown ? "D" + std::to_string(row.line) + "<L" +
                                       std::to_string(row.dlevel) + ">: trace x 5\n"
                                 : "";
    EXPECT_EQ(r.err, want) << row.mode << " " << row.dlevel << " " << row.line;
  }
  // Only while standard error is a destination.
  auto r = run_in_child([] {
    setDebugLevel_noX(5);
    // Level 5 would let the line through; only the missing bit 1 in the mask keeps it back.
    setMessageDestination_noX(4, 2);
    _sayDebug_noX(1, "hidden");
  });
  EXPECT_EQ(r.err, "");
}

TEST_F(MessageOutput, ClosedOrMissingHandleReportsAnInternalError)
{
  auto r = run_in_child([&] {
    set_env(env());
    // Number and arguments are valid, so the null handle is the only cause of the report.
    sayMessage(2, nullptr, 555, 1, "h");
  });
  EXPECT_EQ(r.err, "INTERNAL ERROR : catalog was closed, or catalog was not initialized.\n"
                   " sayMessage will not print the error message.\n");
}

// A handler that prints while the main flow is inside a message must not
// deadlock on the message locks: the routines block signals while holding
// them.
volatile sig_atomic_t handler_runs = 0;
// A handler receives only the signal number, so the catalog has to reach it through a global.
MsgCatalog* handler_cat = nullptr;
void printing_handler(int)
{
  sayMessage(4, handler_cat, 555, 99, "handler");
  handler_runs = handler_runs + 1;
}

TEST_F(MessageOutput, HandlerPrintingDuringAMessageNeverDeadlocks)
{
  auto r = run_in_child(
      [&] {
        set_env(env());
        // The catalog must be open and stored before the timer starts, because the first alarm may
        // come at once and the handler uses it.
        handler_cat = initMessage_noX("kavrinq.cat", 1, rinq_msgtbl);
        struct sigaction sa {};
        sa.sa_handler = printing_handler;
        sigaction(SIGALRM, &sa, nullptr);
        // The first alarm comes after 100 microseconds and then at the same interval, so that some
        // arrive while the loop is inside sayMessage.
        itimerval it{{0, 100}, {0, 100}};
        setitimer(ITIMER_REAL, &it, nullptr);
        for (int i = 0; i < 20000; ++i)
          sayMessage(4, handler_cat, 555, i, "main");
        // A zero value disarms the timer, so no further alarms are generated while the result is
        // printed.
        itimerval off{};
        setitimer(ITIMER_REAL, &off, nullptr);
        // Shows that the handler really ran; without an alarm the test would prove nothing.
        printf("%d", handler_runs > 0);
      },
      60000);
  // A deadlock appears as a timeout of the child instead of hanging the test run.
  ASSERT_FALSE(r.timed_out);
  EXPECT_EQ(r.out, "1");
  std::regex whole("0031-623  Task [0-9]+ on host (main|handler)");
  size_t lines = 0, start = 0;
  for (size_t nl; (nl = r.err.find('\n', start)) != std::string::npos; start = nl + 1) {
    ++lines;
    // The whole line must match, so two messages mixed into one line fail here, not just missing
    // ones.
    ASSERT_TRUE(std::regex_match(r.err.substr(start, nl - start), whole))
        << r.err.substr(start, nl - start);
  }
  // The loop alone gives 20000 lines; those from the handler come on top, so the exact number is
  // not fixed.
  EXPECT_GE(lines, 20000u);
}

TEST(MsgFormat, AcceptsOnlyMatchingConversions)
{
  struct {
    const char* text;
    bool ok;
    // One letter per argument consumed. "%*d" takes two integers, width and value, hence "dd"; %%
    // takes none. Length modifiers and %x still give d.
    const char* kinds;
  } rows[] = {{"plain", true, ""},         {"%d and %s", true, "ds"},   {"%5.2f", true, "f"},
              {"%-10s|%+05d", true, "sd"}, {"%*d", true, "dd"},         {"%ld %lld %hd %x", true, "dddd"},
              {"%n", false, ""},           {"%1$s", false, ""},         {"%p", false, ""},
              {"%ls", false, ""},          {"trailing %", false, ""},   {"100%%", true, ""}};
  for (auto& row : rows) {
    std::string k;
    EXPECT_EQ(msg_text_kinds(row.text, k), row.ok) << row.text;
    // The kinds are compared only for accepted texts; nothing is expected of the string after a
    // refusal.
    if (row.ok) {
      EXPECT_EQ(k, row.kinds) << row.text;
    }
  }
  std::string out;
  const MsgArg a[] = {MsgArg(7), MsgArg("x")};
  EXPECT_TRUE(msg_format("%03d-%s", a, 2, out));
  EXPECT_EQ(out, "007-x");
  // Emptied so that the last check can show that the two refused calls appended nothing.
  out.clear();
  EXPECT_FALSE(msg_format("%s-%d", a, 2, out)); // kinds swapped
  EXPECT_FALSE(msg_format("%d", a, 2, out));    // too few conversions
  EXPECT_EQ(out, "");
}

} // namespace
