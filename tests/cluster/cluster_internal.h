// Pieces shared by the harness's source files; not for tests.
#pragma once

#include "cluster.h"

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

namespace cluster::detail {

using Clock = std::chrono::steady_clock;

// Throws std::runtime_error with "what: strerror(errno)".
[[noreturn]] void fail_errno(const std::string& what);
[[noreturn]] void fail(const std::string& what);

// A descriptor closed on destruction.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(o.release()) {}
  Fd& operator=(Fd&& o) noexcept;
  ~Fd();
  int get() const { return fd_; }
  int release();
  void reset(int fd = -1);

 private:
  int fd_ = -1;
};

// An inotify watch on a directory: wakes when a file in it is made or written.
class DirWatch {
 public:
  explicit DirWatch(const std::string& dir);
  int fd() const { return fd_.get(); }
  void drain();          // forget the events seen so far
  void wait(int ms);     // until an event or ms passes

 private:
  Fd fd_;
};

std::string read_file(const std::string& path);  // empty when unreadable
void write_file(const std::string& path, std::string_view content, mode_t mode);

// Milliseconds left until the deadline, at least 0, at most `cap`.
int remaining_ms(Clock::time_point deadline, int cap = 1 << 30);

// Everything a child needs, prepared before the fork.
struct SpawnSpec {
  std::string path;               // resolved program path
  std::vector<std::string> argv;
  std::vector<std::string> env;   // final environment
  std::string cwd;
  std::string input;
  bool keep_stdin_open = false;
  bool switch_user = false;
  uid_t uid = 0;
  gid_t gid = 0;
  std::vector<gid_t> groups;
  std::string out_path, err_path;
};

struct ProcessAccess {
  static Process make(const SpawnSpec& spec);
};

// The environment of Command: defaults, the test's sanitizer options, then `changes`.
std::vector<std::string> merge_env(std::vector<std::string> base,
                                   const std::vector<std::string>& changes);
std::vector<std::string> sanitizer_env();

// argv[0] as is when it holds a '/', else the first executable match in PATH of env.
std::string resolve_program(const std::string& name, const std::vector<std::string>& env);

}  // namespace cluster::detail
