// Puts test files at fixed system paths without touching the host: for use
// inside a forked child (run_in_child), which enters a private mount
// namespace and lays a writable overlay over each named directory. The
// layers live on a tmpfs mounted over scratch, a directory the parent owns
// (an empty directory again once the child has gone).
#pragma once

#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

// Empty on success, else what failed.
inline std::string overlay_in_private_namespace(const std::string& scratch,
                                                const std::vector<std::string>& dirs)
{
  auto failed = [](const std::string& what) { return what + ": " + strerror(errno); };
  if (unshare(CLONE_NEWNS) != 0)
    return failed("unshare(CLONE_NEWNS) (the test needs root)");
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
    return failed("making / private");
  if (mount("tmpfs", scratch.c_str(), "tmpfs", 0, "mode=0755") != 0)
    return failed("tmpfs on " + scratch);
  for (size_t i = 0; i < dirs.size(); ++i) {
    std::string upper = scratch + "/u" + std::to_string(i);
    std::string work = scratch + "/w" + std::to_string(i);
    if (mkdir(upper.c_str(), 0755) != 0 || mkdir(work.c_str(), 0755) != 0)
      return failed("layers for " + dirs[i]);
    std::string opts = "lowerdir=" + dirs[i] + ",upperdir=" + upper + ",workdir=" + work;
    if (mount("overlay", dirs[i].c_str(), "overlay", 0, opts.c_str()) != 0)
      return failed("overlay on " + dirs[i]);
  }
  return "";
}
