// The fixed files of a private node and the job the scripted launcher
// sends for the test user, shared by the daemon tests.
#pragma once

#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "daemon_harness.h"
#include "job_text.h"

namespace vaskd_test {

inline std::string host_name()
{
  char h[64] = {};
  gethostname(h, sizeof h - 1);
  return h;
}

#define SKIP_UNLESS_ROOT_AND_TEST_USER()                                        \
  do {                                                                        \
    if (geteuid() != 0)                                                       \
      GTEST_SKIP() << "needs root (private namespaces, the root daemon)";     \
    if (!test_user().found)                                                   \
      GTEST_SKIP() << "needs the test user " << TEST_USER;                    \
  } while (0)

// The fixed files of a node.
struct Node {
  std::optional<std::string> security = "COMPAT\n"; // /etc/rinq.security
  bool rhosts = true;                                // ~rinqtest/.rhosts
  bool zuva = false;                                 // the security stand-ins
  bool zuva_without_user_valid = false;
  bool plov = false;                                 // the checkpoint control stand-in
  std::optional<std::string> limits{};               // /etc/rinq.limits
};

inline void prepare(const Node& n)
{
  TestUser u = test_user();
  unlink("/etc/rinq.security");
  if (n.security)
    put_file("/etc/rinq.security", *n.security);
  put_file("/etc/hosts", read_file("/etc/hosts") + "10.9.9.9 elsewhere.example\n");
  std::string rhosts = u.home + "/.rhosts";
  unlink(rhosts.c_str());
  if (n.rhosts)
    put_file(rhosts, "localhost " + u.name + "\n", 0600, u.uid, u.gid);
  if (n.zuva || n.zuva_without_user_valid) {
    put_copy("/usr/lib/libzv_sec.so", STANDINS + (n.zuva_without_user_valid
                                                       ? "libzv_sec_standin_no_user_valid.so"
                                                       : "libzv_sec_standin.so"));
    put_copy("/usr/lib/libzv_cu.so", STANDINS + "libzv_cu_standin.so");
  }
  if (n.plov)
    put_copy("/usr/lib/libplov.so", STANDINS + "libplov_standin.so");
  unlink("/etc/rinq.limits");
  if (n.limits)
    put_file("/etc/rinq.limits", *n.limits);
}

// The network-services stand-in at the library's fixed path; its
// directory is a fresh tmpfs over /opt in the case's namespace.
inline void put_wexd_standin()
{
  ASSERT_EQ(private_fs::fresh_tmpfs("/opt", "mode=0755"), "");
  std::filesystem::create_directories(std::filesystem::path(PM_WEXD_LIB).parent_path());
  put_copy(PM_WEXD_LIB, TEST_BIN_DIR "/standins/libwexd_standin.so");
}

inline JobIdentity user_identity()
{
  TestUser u = test_user();
  return {"localhost", static_cast<int32_t>(u.uid), u.name, u.gid, u.group, u.home};
}

// The launcher's environment as the job carries it.
inline std::vector<std::string> job_env(std::vector<std::string> extra = {})
{
  TestUser u = test_user();
  std::vector<std::string> env = {"PATH=/usr/bin:/bin", "HOME=" + u.home, "LANG=C",
                                  "NLSPATH=" CATALOG_DIR "/%N"};
  // The tasks see the job's environment only.
  for (const char* keep : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"})
    if (const char* v = getenv(keep))
      env.push_back(std::string(keep) + "=" + v);
  env.insert(env.end(), extra.begin(), extra.end());
  return env;
}

inline JobLines job_lines(std::vector<std::string> extra_env = {}, JobIdentity id = user_identity())
{
  return standard_job(id, job_env(std::move(extra_env)));
}

} // namespace vaskd_test
