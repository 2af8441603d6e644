// Private views of the file system for tests: nothing the host has
// installed or left behind changes what a test sees, and nothing a test
// writes reaches the host.
//
//   enter_private_mounts  a mount namespace of the caller's own; without
//                         root, inside a user namespace of its own that maps
//                         only the caller's ids, so such tests need no root
//   fresh_tmpfs           an empty tmpfs over a directory (/tmp, /dev/shm),
//                         with the build and source trees that lie under it
//                         bound back at their own paths, so the programs and
//                         fixtures stay where the tests look for them
//   overlay_dir           a writable overlay over a directory, its layers
//                         in a directory given by the caller
//   closed_ancestors      the directories on the way to those trees that a
//                         user cannot pass (a clone in a mode-700 directory),
//                         for a harness to open inside its namespace
//
// Each returns what failed (empty on success) so that a harness can report
// it in its own way; they change only the calling process's namespaces.
#pragma once

#include <fcntl.h>
#include <grp.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

namespace private_fs {

inline std::string failed(const std::string& what) { return what + ": " + strerror(errno); }

inline bool is_below(const std::string& path, const std::string& dir)
{
  return path == dir || dir == "/" || path.rfind(dir + "/", 0) == 0;
}

// The build and source trees as real paths, a tree inside another left out.
inline std::vector<std::string> test_trees()
{
  std::vector<std::string> all;
  for (const char* tree : {TEST_BUILD_DIR, SOURCE_DIR}) {
    if (char* real = realpath(tree, nullptr)) {
      all.push_back(real);
      free(real);
    }
  }
  std::vector<std::string> outer;
  for (const std::string& t : all) {
    bool inside = std::any_of(all.begin(), all.end(),
                              [&](const std::string& o) { return o != t && is_below(t, o); });
    if (!inside && std::find(outer.begin(), outer.end(), t) == outer.end())
      outer.push_back(t);
  }
  return outer;
}

// Makes the missing directories of an absolute path, mode 0755.
inline std::string make_dirs(const std::string& path)
{
  for (size_t at = 1; at <= path.size(); ++at) {
    if (at < path.size() && path[at] != '/')
      continue;
    std::string part = path.substr(0, at);
    if (mkdir(part.c_str(), 0755) != 0 && errno != EEXIST)
      return failed("mkdir " + part);
  }
  return "";
}

inline std::string write_text(const std::string& path, const std::string& text)
{
  int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0)
    return failed("open " + path);
  ssize_t n = write(fd, text.data(), text.size());
  int saved = errno;
  close(fd);
  errno = saved;
  return n == static_cast<ssize_t>(text.size()) ? "" : failed("write " + path);
}

inline std::string enter_private_mounts()
{
  if (geteuid() != 0) {
    const std::string uid = std::to_string(geteuid()), gid = std::to_string(getegid());
    if (unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0)
      return failed("unshare(CLONE_NEWUSER | CLONE_NEWNS) (without root the test needs user "
                    "namespaces)");
    for (const auto& [file, text] : {std::pair<std::string, std::string>{"setgroups", "deny"},
                                     {"uid_map", uid + " " + uid + " 1"},
                                     {"gid_map", gid + " " + gid + " 1"}})
      if (std::string err = write_text("/proc/self/" + file, text); !err.empty())
        return err;
  } else if (unshare(CLONE_NEWNS) != 0) {
    return failed("unshare(CLONE_NEWNS)");
  }
  // Nothing mounted from here on propagates to the host.
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
    return failed("making / private");
  return "";
}

inline std::string fresh_tmpfs(const std::string& dir, const std::string& options = "mode=1777")
{
  // The trees are held open: once the tmpfs lies over dir, no path reaches them.
  std::vector<std::pair<std::string, int>> held;
  auto release = [&] {
    for (auto& h : held)
      close(h.second);
  };
  for (const std::string& tree : test_trees()) {
    if (tree == dir || !is_below(tree, dir))
      continue;
    int fd = open(tree.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
      std::string err = failed("open " + tree);
      release();
      return err;
    }
    held.emplace_back(tree, fd);
  }
  std::string err;
  if (mount("tmpfs", dir.c_str(), "tmpfs", 0, options.c_str()) != 0)
    err = failed("tmpfs on " + dir);
  for (auto& [tree, fd] : held) {
    if (err.empty())
      err = make_dirs(tree);
    const std::string from = "/proc/self/fd/" + std::to_string(fd);
    if (err.empty() && mount(from.c_str(), tree.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0)
      err = failed("binding " + tree + " back");
  }
  release();
  return err;
}

// The merged root keeps the directory's owner and mode, plus extra_mode.
// layers must not exist yet; its parent must.
inline std::string overlay_dir(const std::string& dir, const std::string& layers,
                               mode_t extra_mode = 0)
{
  struct stat st;
  if (stat(dir.c_str(), &st) != 0)
    return failed("stat " + dir);
  const std::string upper = layers + "/u", work = layers + "/w";
  for (const std::string& d : {layers, upper, work})
    if (mkdir(d.c_str(), 0700) != 0)
      return failed("mkdir " + d);
  if (chown(upper.c_str(), st.st_uid, st.st_gid) != 0 ||
      chmod(upper.c_str(), (st.st_mode & 07777) | extra_mode) != 0)
    return failed("owner and mode of " + upper);
  const std::string opts = "lowerdir=" + dir + ",upperdir=" + upper + ",workdir=" + work;
  if (mount("overlay", dir.c_str(), "overlay", 0, opts.c_str()) != 0)
    return failed("overlay on " + dir);
  return "";
}

// Judged as the kernel does: the owner's bits for the owner, the group's for
// a member, the others' for everyone else. The trees' own roots count.
inline std::vector<std::string> closed_ancestors(uid_t uid, const std::vector<gid_t>& groups)
{
  std::vector<std::string> closed;
  for (const std::string& tree : test_trees()) {
    for (size_t at = 1; at <= tree.size(); ++at) {
      if (at < tree.size() && tree[at] != '/')
        continue;
      const std::string dir = tree.substr(0, at);
      struct stat st;
      if (stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
        break;
      const bool member = std::find(groups.begin(), groups.end(), st.st_gid) != groups.end();
      const mode_t pass = st.st_uid == uid ? S_IXUSR : member ? S_IXGRP : S_IXOTH;
      if ((st.st_mode & pass) == 0 && std::find(closed.begin(), closed.end(), dir) == closed.end())
        closed.push_back(dir);
    }
  }
  return closed;
}

// A services file's text without any entry that names `name` (as its name
// or an alias), so that one a test adds is the only one.
inline std::string services_without(const std::string& services, const std::string& name)
{
  std::string kept;
  size_t start = 0;
  while (start < services.size()) {
    size_t end = services.find('\n', start);
    if (end == std::string::npos)
      end = services.size();
    const std::string line = services.substr(start, end - start);
    const std::string fields = line.substr(0, line.find('#'));
    bool names_it = false;
    int field = 0;
    for (size_t at = 0; (at = fields.find_first_not_of(" \t", at)) != std::string::npos; ++field) {
      size_t stop = fields.find_first_of(" \t", at);
      // The second field is the port and protocol.
      names_it = names_it || (field != 1 && fields.substr(at, stop - at) == name);
      at = stop;
    }
    if (!names_it)
      kept += line + "\n";
    start = end + 1;
  }
  return kept;
}

// Binds a copy of /etc/services without `name` (written to `copy`, a file
// of the caller's) over the host's, in the current mount namespace.
inline std::string hide_service(const std::string& name, const std::string& copy)
{
  int in = open("/etc/services", O_RDONLY | O_CLOEXEC);
  if (in < 0)
    return errno == ENOENT ? "" : failed("open /etc/services");
  std::string text;
  char buf[65536];
  for (ssize_t n; (n = read(in, buf, sizeof buf)) > 0;)
    text.append(buf, static_cast<size_t>(n));
  close(in);
  int out = open(copy.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (out < 0)
    return failed("create " + copy);
  close(out);
  if (std::string err = write_text(copy, services_without(text, name)); !err.empty())
    return err;
  if (mount(copy.c_str(), "/etc/services", nullptr, MS_BIND, nullptr) != 0)
    return failed("binding " + copy + " over /etc/services");
  return "";
}

// The user's groups, the primary one first.
inline std::vector<gid_t> groups_of(const char* user, gid_t gid)
{
  int n = 64;
  std::vector<gid_t> groups(static_cast<size_t>(n));
  if (getgrouplist(user, gid, groups.data(), &n) < 0) {
    groups.resize(static_cast<size_t>(n));
    getgrouplist(user, gid, groups.data(), &n);
  }
  groups.resize(static_cast<size_t>(n));
  return groups;
}

// What an opened directory adds to its mode: read and pass for everyone.
constexpr mode_t kOpenedMode = S_IRUSR | S_IXUSR | S_IRGRP | S_IXGRP | S_IROTH | S_IXOTH;

// enter_private_mounts, then an empty /tmp.
inline std::string enter_private_tmp()
{
  std::string err = enter_private_mounts();
  return err.empty() ? fresh_tmpfs("/tmp") : err;
}

} // namespace private_fs

// First statement of a test that must neither see nor touch the host's /tmp:
// the test process (and what it forks) stays in the private mount namespace.
#define ENTER_PRIVATE_TMP_OR_SKIP()                                              \
  do {                                                                           \
    if (std::string why_ = private_fs::enter_private_tmp(); !why_.empty())       \
      GTEST_SKIP() << "cannot make a private /tmp here: " << why_;               \
  } while (0)
