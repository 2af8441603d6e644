// The launcher's start-up through the real rinq binary, and the
// saved-environment script.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <filesystem>

#include "pm_common_paths.h"
#include "pm_rinq.h"
#include "support/catalog_fixture.h"
#include "support/child.h"
#include "support/private_fs.h"

namespace {

// NLSPATH replaces %N with the catalog's name, so a run given these values finds the catalog in
// CATALOG_DIR. Tests that need the catalog to be missing point NLSPATH at /nonexistent instead.
const std::vector<std::string> kCatalogEnv = {"NLSPATH=" CATALOG_DIR "/%N", "LANG=C",
                                              "PATH=/usr/bin:/bin"};

TEST(RinqStartup, HelpWithoutTheManualPageFails)
{
  // An installed page is hidden under an empty directory of the child's own.
  const std::string pages = std::filesystem::path(RINQ_MAN_PAGE).parent_path();
  auto r = run_program(RINQ_BIN, {"-h", "more", "words"}, kCatalogEnv, "", 60000, [&] {
    std::string err = private_fs::enter_private_mounts();
    struct stat st;
    // The mount must follow the switch to private mounts, or it would hide the host's own pages.
    // If the directory doesn't exist, there is nothing to hide and the mount is skipped.
    if (err.empty() && stat(pages.c_str(), &st) == 0 &&
        mount("tmpfs", pages.c_str(), "tmpfs", 0, "mode=0755") != 0)
      err = private_fs::failed("tmpfs on " + pages);
    return err;
  });
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_NE(r.err.find("ERROR: 0031-001  "), std::string::npos) << r.err;
}

TEST(RinqStartup, SleepNoticeComesBeforeTheCatalogIsOpened)
{
  auto r = run_program(RINQ_BIN, {"-h"}, {"MP_RINQ_SLEEP=0", "NLSPATH=/nonexistent/%N", "LANG=C"});
  ASSERT_FALSE(r.timed_out);
  // With start position 0, rfind can match only at the very beginning, so a result of 0 means no
  // other text precedes the notice.
  EXPECT_EQ(r.err.rfind("RINQ about to sleep in main() for 0 seconds...\n", 0), 0u) << r.err;
  EXPECT_NE(r.err.find("Cannot locate message catalog (kavrinq.cat)"), std::string::npos);
}

TEST(RinqStartup, MissingCatalogShowsEveryMessageEvenSilentOnes)
{
  // Message 73 (severity 0, "not checkpointable") is hidden at info level 1,
  // but without a catalog every message prints its long explanation.
  auto r = run_program(RINQ_BIN, {"prog"}, {"NLSPATH=/nonexistent/%N", "LANG=C"});
  EXPECT_NE(r.err.find("Searching for message \"0031-072\""), std::string::npos) << r.err;
  // The same command with a readable catalog is the control: the message must now be absent.
  auto q = run_program(RINQ_BIN, {"prog"}, kCatalogEnv);
  EXPECT_EQ(q.err.find("0031-072"), std::string::npos) << q.err;
}

TEST(SavedEnvironment, ScriptRestoresHostileValuesExactly)
{
  if (system("command -v ksh >/dev/null") != 0)
    GTEST_SKIP() << "ksh is not installed";
  TempDir d;
  const std::string script = d / "saved.env";
  // Each value breaks a different quoting mistake. The two substitutions would leave the files
  // pwned and x behind if a shell ever evaluated them, and the empty value must still be exported.
  const std::vector<std::string> values = {
      "plain", "it's quoted", "$(touch " + d.path() + "/pwned)", "back`touch " + d.path() + "/x`tick",
      "two\nlines", "double\"quote", "semi;colon & amp", ""};
  auto r = run_in_child([&] {
    clearenv();
    for (size_t i = 0; i < values.size(); ++i)
      setenv(("V" + std::to_string(i)).c_str(), values[i].c_str(), 1);
    setenv("PATH", "/usr/bin:/bin", 1);
    // Leaving here prints nothing, so the parent's comparison with "0" fails. The directory
    // entered is the one the script's cd line must name.
    if (chdir(d.path().c_str()) != 0)
      _exit(3);
    printf("%d", pm_write_saved_env(script.c_str(), environ));
  });
  ASSERT_EQ(r.out, "0");
  struct stat st;
  ASSERT_EQ(stat(script.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  std::string text = read_file(script);
  EXPECT_EQ(text.rfind("#!/bin/ksh\n", 0), 0u);
  EXPECT_NE(text.find("\ncd '" + d.path() + "'\n$*\n"), std::string::npos);

  // The script runs its arguments last: let it print the environment.
  auto run = run_program("/usr/bin/ksh", {script, "/usr/bin/env", "-0"}, {});
  ASSERT_EQ(run.status, 0) << run.err;
  for (size_t i = 0; i < values.size(); ++i) {
    // env -0 ends entries with NUL, so a value containing a newline stays one entry. Including
    // that NUL also rejects trailing extras: the empty last value matches only as "V7=" directly
    // followed by NUL.
    std::string entry = "V" + std::to_string(i) + "=" + values[i] + '\0';
    EXPECT_NE(run.out.find(entry), std::string::npos) << values[i];
  }
  EXPECT_NE(access((d.path() + "/pwned").c_str(), F_OK), 0);
  EXPECT_NE(access((d.path() + "/x").c_str(), F_OK), 0);
}

TEST(SavedEnvironment, StaleFileAndLinkAreReplacedNotFollowed)
{
  TempDir d;
  const std::string script = d / "saved.env";
  const std::string target = d / "target";
  write_file(target, "keep");
  // A plain open for writing would go through this link and overwrite "keep" in the target.
  ASSERT_EQ(symlink(target.c_str(), script.c_str()), 0);
  auto r = run_in_child([&] {
    char* env[] = {const_cast<char*>("A=1"), nullptr};
    printf("%d", pm_write_saved_env(script.c_str(), env));
  });
  EXPECT_EQ(r.out, "0");
  EXPECT_EQ(read_file(target), "keep");
  struct stat st;
  // lstat examines the path itself; stat would follow a surviving link and report the regular
  // target.
  ASSERT_EQ(lstat(script.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
}

} // namespace
