// Puts test files at fixed system paths without touching the host: for use
// inside a forked child (run_in_child), which enters a private mount
// namespace and lays a writable overlay over each named directory. The
// layers live on a tmpfs mounted over scratch, a directory the parent owns
// (an empty directory again once the child has gone).
#pragma once

#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "support/private_fs.h"

// Empty on success, else what failed.
inline std::string overlay_in_private_namespace(const std::string& scratch,
                                                const std::vector<std::string>& dirs)
{
  using private_fs::failed;
  if (geteuid() != 0)
    return "the test needs root (overlays on system directories)";
  std::string err = private_fs::enter_private_mounts();
  if (err.empty() && mount("tmpfs", scratch.c_str(), "tmpfs", 0, "mode=0755") != 0)
    err = failed("tmpfs on " + scratch);
  for (size_t i = 0; i < dirs.size() && err.empty(); ++i)
    err = private_fs::overlay_dir(dirs[i], scratch + "/" + std::to_string(i));
  return err;
}
