// The launcher's start-up through the real binary: the manual page, and the
// environment that main has set up by the time it runs anything (seen by the
// pager that "-h" runs).
#include <gtest/gtest.h>

#include <map>
#include <sstream>

#include "cluster.h"
#include "pm_common_paths.h"

namespace {

using namespace std::chrono_literals;

// Runs "rinq -h" (plus args) with a pager that prints its arguments and
// environment; returns the pager's view.
struct PagerView {
  cluster::Result r;
  std::string args;
  // A name the pager did not see has no entry here. Reading it with [] yields an empty string and
  // also inserts it, so only count() can tell absent from empty.
  std::map<std::string, std::string> env;
};

// Writes a small shell script as the pager, points PAGER at it, and parses what the script prints
// on the launcher's standard output. The launcher's own result stays in r, so callers can check
// the exit code before trusting args and env.
PagerView run_help(cluster::Cluster& c, std::vector<std::string> env,
                   std::vector<std::string> extra = {})
{
  const std::string pager = c.workdir() + "/pager";
  c.write_user_file(pager, "#!/bin/sh\necho \"ARGS=$*\"\nenv\n", 0755);
  env.push_back("PAGER=" + pager);
  std::vector<std::string> argv = {RINQ_BIN, "-h"};
  // The extra words follow "-h", so a test can show whether they reach the pager.
  argv.insert(argv.end(), extra.begin(), extra.end());
  PagerView v;
  v.r = c.run({.argv = argv, .env = env}, 30s);
  std::istringstream in(v.r.out);
  std::string line;
  // Parsing goes line by line: a line with no '=' is dropped, and a value that spans lines keeps
  // just its first one. The split is at the first '=', so "A=b=c" gives A the value "b=c".
  while (std::getline(in, line)) {
    if (line.rfind("ARGS=", 0) == 0)
      v.args = line.substr(5);
    else if (auto eq = line.find('='); eq != std::string::npos)
      v.env[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return v;
}

TEST(RinqStartup, HelpRunsThePagerOnTheInstalledPage)
{
  CLUSTER_SKIP_UNLESS_AVAILABLE();
  cluster::Cluster c;
  c.place_copy(RINQ_MAN_PAGE, MAN_PAGE);
  auto v = run_help(c, {}, {"-procs", "3", "ignored"});
  EXPECT_EQ(v.r.exit_code, 0) << v.r;
  // The page's path is the pager's sole argument; "-procs 3 ignored" is not passed on.
  EXPECT_EQ(v.args, RINQ_MAN_PAGE);
  EXPECT_EQ(v.r.err, "");

  // Without a pager setting the default pager shows the page.
  auto r = c.run({.argv = {RINQ_BIN, "-h"}, .env = {"PAGER"}}, 30s);
  EXPECT_EQ(r.exit_code, 0) << r;
  EXPECT_NE(r.out.find("rinq"), std::string::npos) << r;

  // With the page gone, "-h" must fail with exit code 1 and a message.
  c.remove_file(RINQ_MAN_PAGE);
  auto missing = c.run({.argv = {RINQ_BIN, "-h"}}, 30s);
  EXPECT_EQ(missing.exit_code, 1) << missing;
  EXPECT_NE(missing.err.find("ERROR: 0031-001  "), std::string::npos) << missing;
}

TEST(RinqStartup, EnvironmentMainSetsUp)
{
  CLUSTER_SKIP_UNLESS_AVAILABLE();
  cluster::Cluster c;
  c.place_copy(RINQ_MAN_PAGE, MAN_PAGE);
  struct Row {
    const char* name;
    // A bare name such as "LANG" leaves that variable unset for the run; "NAME=value" sets it.
    std::vector<std::string> env;
    std::map<std::string, std::string> want; // "-" means absent
  } rows[] = {
      {"defaults for LANG and NLSPATH", {"LANG"},
       {{"LANG", "C"}, {"NLSPATH", "/usr/share/locale/%L/%N"}, {"MP_I_SAVED_ENV", ""}}},
      {"set values are kept", {"LANG=C.UTF-8", "NLSPATH=/x/%N"},
       {{"LANG", "C.UTF-8"}, {"NLSPATH", "/x/%N"}}},
      {"checkpointing needs the product's consent", {"CHECKPOINT=YES"},
       {{"CHECKPOINT", "no"}, {"MP_I_SAVED_ENV", ""}, {"MP_I_RINQ_DATFILE", "-"}}},
      {"batch job without a checkpoint job id",
       {"CHECKPOINT=yes", "MP_S_ALLOW_CORVANE=1", "BEXLABATCH=yes"},
       {{"CHECKPOINT", "no"}, {"MP_I_SAVED_ENV", ""}}},
      {"other values are not yes", {"CHECKPOINT=maybe"}, {{"CHECKPOINT", "maybe"}}},
  };
  for (auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto v = run_help(c, row.env);
    ASSERT_EQ(v.r.exit_code, 0) << v.r;
    EXPECT_EQ(v.env["MP_I_SAVED_ARGV"], std::string(RINQ_BIN) + " -h");
    // An expected "" also matches a variable that is absent, because [] returns an empty string
    // for it. Absence itself needs "-".
    for (auto& [k, want] : row.want) {
      if (want == "-")
        EXPECT_EQ(v.env.count(k), 0u) << k;
      else
        EXPECT_EQ(v.env[k], want) << k;
    }
  }
}

TEST(RinqStartup, CheckpointableRunWritesTheSavedEnvironmentScript)
{
  CLUSTER_SKIP_UNLESS_AVAILABLE();
  cluster::Cluster c;
  c.place_copy(RINQ_MAN_PAGE, MAN_PAGE);
  // The quote, the space and the $(x) in ODD test the script's quoting.
  auto v = run_help(c, {"CHECKPOINT=yes", "MP_S_ALLOW_CORVANE=1", "ODD=a'b $(x)"});
  ASSERT_EQ(v.r.exit_code, 0) << v.r;
  const std::string script = v.env["MP_I_SAVED_ENV"];
  ASSERT_EQ(script.rfind("/tmp/.rinq.", 0), 0u) << script;
  // 11 is the length of "/tmp/.rinq." and 4 that of ".env": "/tmp/.rinq.123.env" has 18
  // characters, so 3 remain, "123". The next check rebuilds the name to prove the suffix.
  const std::string pid = script.substr(11, script.size() - 11 - 4);
  EXPECT_EQ(script, "/tmp/.rinq." + pid + ".env");
  EXPECT_EQ(v.env["MP_I_RINQ_DATFILE"], "/tmp/.rinq." + pid + ".rstdat");
  EXPECT_EQ(v.env["MP_I_RINQ_MAPFILE"], "/tmp/.rinq." + pid + ".map");
  EXPECT_EQ(v.env["MP_I_RINQ_HFILE"], "/tmp/.rinq." + pid + ".hosts");
  EXPECT_EQ(v.env["MP_I_RINQ_JCFFILE"], "/tmp/.rinq." + pid + ".jcf");
  // The script holds the four file names and not the two later variables.
  auto r = c.run({.argv = {"cat", script}}, 10s);
  ASSERT_EQ(r.exit_code, 0) << r;
  EXPECT_NE(r.out.find("export 'MP_I_RINQ_DATFILE=/tmp/.rinq." + pid + ".rstdat'\n"),
            std::string::npos);
  // Within single quotes $(x) stays literal text. The embedded quote is written by closing the
  // string, adding \' and opening it again.
  EXPECT_NE(r.out.find("export 'ODD=a'\\''b $(x)'\n"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("MP_I_SAVED_ENV"), std::string::npos);
  EXPECT_EQ(r.out.find("MP_I_SAVED_ARGV"), std::string::npos);
}

} // namespace
