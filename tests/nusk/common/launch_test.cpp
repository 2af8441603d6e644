// launch_agents through the stand-in remote shell: the exact command each
// batch gets, the words the remote side sees, and refused host names.
#include <algorithm>
#include <dirent.h>
#include <map>
#include <string>
#include <sys/stat.h>
#include <vector>

#include <gtest/gtest.h>

#include "helpers.h"
#include "message.h"
#include "tools.h"

using testhelp::Capture;
using testhelp::ScopedEnv;
using testhelp::TempDir;

namespace {

const std::string RSH = TEST_BIN_DIR "/standins/nusk_rsh";

// The number in each name equals the host's place in the list, so the expected agent numbers can
// be read off the names.
std::vector<std::string> hosts(int n)
{
  std::vector<std::string> list;
  for (int i = 0; i < n; ++i)
    list.push_back("h" + std::to_string(i));
  return list;
}

// The argument vectors the stand-in recorded, by host, once `count` have
// arrived (the starts are detached) or 10 s have passed.
std::map<std::string, std::vector<std::string>> recorded(const TempDir& log, size_t count)
{
  std::map<std::string, std::vector<std::string>> byHost;
  for (int tries = 0; tries < 200; ++tries) {
    // Each try reads the whole directory again, so the result comes from one pass and not from a
    // mix of several.
    byHost.clear();
    DIR* d = opendir(log.path().c_str());
    while (struct dirent* e = readdir(d)) {
      const std::string name = e->d_name;
      // The length test comes first because size() - 5 would wrap around for shorter names such as
      // "." and "..".
      if (name.size() < 5 || name.substr(name.size() - 5) != ".argv")
        continue;
      FILE* f = fopen((log / name).c_str(), "r");
      std::string all;
      char buf[4096];
      size_t n;
      while ((n = fread(buf, 1, sizeof buf, f)) > 0)
        all.append(buf, n);
      fclose(f);
      std::vector<std::string> argv;
      size_t start = 0;
      // Each word ends in a NUL byte, so empty words are kept and an unterminated tail is dropped.
      for (size_t i = 0; i < all.size(); ++i)
        if (all[i] == '\0') {
          argv.push_back(all.substr(start, i - start));
          start = i + 1;
        }
      // The key is the first word after the program, which is the host unless the remote shell was
      // given words of its own.
      if (argv.size() > 1)
        byHost[argv[1]] = argv;
    }
    closedir(d);
    // A count of 0 is met at once, which makes the call a single look without waiting.
    if (byHost.size() >= count)
      break;
    usleep(50000);
  }
  return byHost;
}

class LaunchTest : public ::testing::Test {
protected:
  // The order of these members matters: logEnv needs the path of log, and destruction in reverse
  // restores the environment before the directory is removed.
  TempDir log;
  ScopedEnv logEnv{"NUSK_RSH_LOG", log.path().c_str()};
  ScopedEnv runEnv{"NUSK_RSH_RUN", nullptr};
  int savedLevel = info_level;
  ~LaunchTest() override { info_level = savedLevel; }

  // The agent number starts at the 0 passed here and rises by one for each host in the list.
  void Launch(std::vector<std::string> list, int fanOut, const char* agentPath = "/opt/nuska")
  {
    launch_agents(list, fanOut, RSH.c_str(), agentPath, "con", 0, 8800, 4242);
  }
};

} // namespace

TEST_F(LaunchTest, EachHostGetsItsOwnCommandWhenTheFanOutCoversTheList)
{
  info_level = 0;
  Launch(hosts(3), 3);
  const auto got = recorded(log, 3);
  ASSERT_EQ(got.size(), 3u);
  for (int k = 0; k < 3; ++k) {
    const std::string host = "h" + std::to_string(k);
    // Level 0 also closes standard error with 2>&-, which the commands expected at levels 1 and 2
    // leave open. A batch of one host carries no -r, -P, -H or -f.
    const std::vector<std::string> expected = {
      RSH, host, "-n", "/opt/nuska con " + std::to_string(k) + " -p 8800 -k 4242 -i 0 >&- 2>&- <&- &"};
    EXPECT_EQ(got.at(host), expected);
  }
}

TEST_F(LaunchTest, BatchesCarryTheRestOfTheirHostsForTheFirstAgent)
{
  info_level = 1;
  // 7 / 2 is 3 in integer division, which gives h0 to h2, h3 to h5 and h6 alone. The last batch
  // has no further hosts, so its command ends after -i.
  Launch(hosts(7), 2); // batches of 3: agents 0, 3 and 6 are started here
  const auto got = recorded(log, 3);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got.at("h0")[3], "/opt/nuska con 0 -p 8800 -k 4242 -i 1 -r \"" + RSH +
                               "\" -P /opt/nuska -H h1:h2 -f 2 >&- <&- &");
  EXPECT_EQ(got.at("h3")[3], "/opt/nuska con 3 -p 8800 -k 4242 -i 1 -r \"" + RSH +
                               "\" -P /opt/nuska -H h4:h5 -f 2 >&- <&- &");
  EXPECT_EQ(got.at("h6")[3], "/opt/nuska con 6 -p 8800 -k 4242 -i 1 >&- <&- &");
}

TEST_F(LaunchTest, BatchSizeIsTheHostCountDividedByTheFanOut)
{
  // 10 / 3 gives batches of 3 and therefore four starts, one more than the fan-out. 4 / 5 gives 0,
  // yet each host is still started, so a batch holds at least one.
  const struct {
    int hosts;
    int fanOut;
    std::vector<std::string> started;
  } rows[] = {
    {10, 3, {"h0", "h3", "h6", "h9"}},
    {3, 1, {"h0"}},
    {4, 5, {"h0", "h1", "h2", "h3"}},
  };
  for (const auto& row : rows) {
    // A directory for each row keeps the records of earlier rows out of this one; the inner
    // variable hides the fixture's until the row ends.
    TempDir rowLog;
    ScopedEnv env("NUSK_RSH_LOG", rowLog.path().c_str());
    Launch(hosts(row.hosts), row.fanOut);
    const auto got = recorded(rowLog, row.started.size());
    std::vector<std::string> started;
    for (const auto& entry : got)
      started.push_back(entry.first);
    EXPECT_EQ(started, row.started) << row.hosts << " hosts, fan-out " << row.fanOut;
  }
}

TEST_F(LaunchTest, TheCommandIsShownAtLevelTwo)
{
  info_level = 2;
  Capture err(2);
  Launch({"alpha"}, 1);
  EXPECT_EQ(err.Text(), RSH + " alpha -n '/opt/nuska con 0 -p 8800 -k 4242 -i 2 >&- <&- &' &\n");
}

TEST_F(LaunchTest, HostNamesThatAreNotPlainHostNamesAreRefusedAndNothingStarts)
{
  TempDir dir;
  const std::string marker = dir / "X";
  // Some entries would create the marker file if a shell or the remote shell acted on them; others
  // hold a character that would break up a word or, like the colon, the -H list.
  const std::string hostile[] = {
    "a;touch " + marker, "-oProxyCommand=touch " + marker, "", "a b", "h:1", "$(touch " + marker + ")",
    "a'b", "a\nb",
  };
  for (const std::string& bad : hostile) {
    // With fan-out 1 the three hosts form one batch, so the bad name would only travel in the -H
    // list. The second attempt puts it in the place of the host started directly.
    std::vector<std::string> list = {"good", "h1", bad};
    try {
      Launch(list, 1);
      ADD_FAILURE() << "accepted '" << bad << "'";
    } catch (Error& e) {
      const std::string start = "2800-100  Failed launching agent with the following command:\n" + RSH;
      EXPECT_EQ(std::string(e.message).substr(0, start.size()), start) << bad;
    }
    try {
      Launch({bad}, 1);
      ADD_FAILURE() << "accepted '" << bad << "'";
    } catch (Error&) {
    }
  }
  // Starts are detached, so a wrongly started one gets time to leave its record before the check.
  usleep(200000);
  EXPECT_TRUE(recorded(log, 0).empty());
  struct stat st;
  EXPECT_NE(stat(marker.c_str(), &st), 0);
}

TEST_F(LaunchTest, AMissingRemoteShellIsAFailedStart)
{
  std::vector<std::string> list = {"alpha"};
  try {
    launch_agents(list, 1, "/nonexistent/rsh", "/opt/nuska", "con", 0, 8800, 4242);
    FAIL() << "no error";
  } catch (Error& e) {
    // The text holds -i 0 and 2>&-, so this test relies on info_level being 0 when it begins.
    EXPECT_STREQ(e.message, "2800-100  Failed launching agent with the following command:\n"
                            "/nonexistent/rsh alpha -n '/opt/nuska con 0 -p 8800 -k 4242 -i 0 "
                            ">&- 2>&- <&- &' &\n");
    EXPECT_EQ(e.errorNo, ENOENT);
  }
}

TEST_F(LaunchTest, TheRemoteSideSeesExactlyTheIntendedWords)
{
  // The stand-in runs the command with a shell, as the remote host would;
  // the "agent" records the words it was given.
  TempDir dir;
  const std::string agent = dir / "it's an agent";
  const std::string words = dir / "words";
  FILE* f = fopen(agent.c_str(), "w");
  // The words go to a temporary name and are then renamed, so the polling loop below cannot read a
  // half-written file.
  fprintf(f, "#!/bin/sh\nfor w in \"$@\"; do printf '%%s\\n' \"$w\"; done > '%s.tmp'\n"
             "mv '%s.tmp' '%s'\n", words.c_str(), words.c_str(), words.c_str());
  fclose(f);
  chmod(agent.c_str(), 0755);
  ScopedEnv run("NUSK_RSH_RUN", "1");
  info_level = 1;
  std::vector<std::string> list = {"h0", "h1", "h2"};
  // The shell argument carries an extra word, the agent path has blanks and an apostrophe, and
  // $HOME has to arrive unexpanded. Numbering starts at 5 here.
  launch_agents(list, 1, (RSH + " -x").c_str(), agent.c_str(), "con$HOME", 5, 8800, 4242);
  std::string got;
  for (int tries = 0; tries < 200 && got.empty(); ++tries) {
    usleep(50000);
    FILE* w = fopen(words.c_str(), "r");
    if (w == nullptr)
      continue;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, w)) > 0)
      got.append(buf, n);
    fclose(w);
  }
  EXPECT_EQ(got, "con$HOME\n5\n-p\n8800\n-k\n4242\n-i\n1\n-r\n" + RSH + " -x\n-P\n" + agent +
                   "\n-H\nh1:h2\n-f\n1\n");
  // The extra -x takes the place after the program, so the record is filed under "-x" and the host
  // moves to index 2.
  const auto argv = recorded(log, 1);
  ASSERT_EQ(argv.count("-x"), 1u); // the remote shell's own words come first
  EXPECT_EQ(argv.at("-x")[2], "h0");
}
